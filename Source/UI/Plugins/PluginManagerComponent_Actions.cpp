/*
 * Drives the panel's long jobs (scanning, latency measurement, validation) and writes a diagnostic
 * dump. A click on a job's button checks the preconditions, sets flags and button texts, hands the
 * work to the scan manager and returns; a completion callback later brings the display back to
 * idle. Clicking the same button while its job runs only requests a stop, and the job's own
 * completion path does the clean-up. The callbacks hold a SafePointer, so a panel deleted
 * meanwhile is not touched. Measurement has two stages joined by inHostQueue, while validation
 * hands one shared run record from probe to probe. The dump runs synchronously to its end.
 */
#include "UI/Plugins/PluginManagerComponent.h"

#include "Catalogue/CatalogueListCodec.h"
#include "Catalogue/PluginScanManager.h"
#include "Live/PerformanceMode.h"
#include "Scanning/HeavyPluginTests.h"

#include <set>

namespace ko
{
namespace
{
// Translates only the leading word, so callers pass a message that is already translated:
// "stopping" becomes "Manager - stopping".
juce::String managerLine (const juce::String& message)
{
    return juce::translate ("Manager") + " - " + message;
}

void setTextIfChanged (juce::Button& button, const juce::String& text)
{
    if (button.getButtonText() != text)
        button.setButtonText (text);
}
} // namespace

// The thread pointer is the only sign of a running scan. A scan that was told to stop still counts
// as running until the manager lets go of its thread.
bool PluginManagerComponent::scanManagerScanning() const noexcept
{
    return scanManager.scannerThread != nullptr;
}

//==============================================================================
// Scanning

void PluginManagerComponent::onScanAllClicked (bool shiftHeld)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;

    // A click while a scan runs only asks it to stop: what it found so far is kept, and the
    // panel returns to idle when the scan's own completion arrives. Never refused, not even live.
    if (scanManagerScanning())
    {
        // This only raises the thread's exit flag and does not wait, so the message thread is not
        // blocked while the scanner winds down.
        m.scannerThread->signalThreadShouldExit();
        setTextIfChanged (scanAllButton, juce::translate ("Stopping..."));
        // Disabled because the stop is already requested; it also keeps updateDeepLabel from
        // replacing "Stopping...".
        scanAllButton.setEnabled (false);
        statusLabel.setText (managerLine (juce::translate ("stopping scan, keeping what was found...")),
                             juce::dontSendNotification);
        return;
    }

    if (! shiftHeld)
    {
        doScan();
        return;
    }

    // Deep re-scan: forget everything that lets a scan skip a file, then scan.
    if (measuring || m.inHostMeasureRunning.load (std::memory_order_acquire))
        return;
    // The same conditions are tested again in doScan, but they must hold before anything is
    // cleared here. Otherwise a refused deep re-scan would already have thrown away the failure
    // records and fingerprints.
    if (m.liveModeLocked.load())
    {
        refuseWhileLocked (juce::translate ("Plugin scanning"));
        return;
    }

    // Read before the clear, because the log line below reports how many entries were removed.
    const int failedEntries = m.knownList.getBlacklistedFiles().size();
    m.knownList.clearBlacklistedFiles();
    {
        // The lock covers just these four containers and is released at the end of the block,
        // before the crash markers, the log and the save are dealt with.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.scannedFileFingerprints.clear();
        m.scanFailedFiles.clear();
        m.dawLockedFiles.clear();
        m.auComponentVersions.clear();
    }
    m.clearInHostCrashMarkers();
    m.appendLog ("Blacklist cleared (" + juce::String (failedEntries) + " entries removed)");
    // Stores the emptied records before the scan begins, so they do not depend on how that scan
    // ends.
    m.saveToProperties();
    doScan();
}

void PluginManagerComponent::doScan()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;
    // A running scan or measurement makes this return silently, whereas Live mode gives the user a
    // message. The in-host flag is tested besides `measuring` because it belongs to the manager,
    // not to this panel.
    if (scanManagerScanning() || measuring || m.inHostMeasureRunning.load (std::memory_order_acquire))
        return;
    if (m.liveModeLocked.load())
    {
        refuseWhileLocked (juce::translate ("Plugin scanning"));
        return;
    }

    // Drops the stamp of an earlier scan before the timer starts polling; 0 means none.
    startStampMs = 0;
    enterScanningUi();

    // The scan can outlive the panel. The SafePointer turns null when the panel is deleted, and
    // the completion then does nothing.
    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    m.scanAsync (m.getConfiguredSearchPaths(),
                 [panel] (PluginScanManager::ScanProgress progress)
                 {
                     if (panel == nullptr)
                         return;
                     // Goes first because it writes a status text of its own, which the fuller
                     // summary then replaces.
                     panel->finalizeScanUi();
                     panel->statusLabel.setText (scanSummary (juce::translate ("Manager"), progress.totalKnown,
                                                              progress.newlyAdded, progress.failed,
                                                              progress.filtered),
                                                 juce::dontSendNotification);
                 });
}

// Zero counts of filtered and failed plugins are left out, while the new count is shown even at 0.
// With total 120, newlyAdded 3, filtered 0 and failed 2 the text is "Manager - 120 plugins (3 new,
// 2 failed)".
juce::String PluginManagerComponent::scanSummary (const juce::String& managerWord, int total, int newlyAdded,
                                                  int failed, int filtered)
{
    auto text = managerWord + " - " + juce::String (total) + " " + juce::translate ("plugins") + " ("
                + juce::String (newlyAdded) + " " + juce::translate ("new");
    if (filtered > 0)
        text << ", " << filtered << " " << juce::translate ("filtered");
    if (failed > 0)
        text << ", " << failed << " " << juce::translate ("failed");
    return text + ")";
}

void PluginManagerComponent::onScanAllHoverChanged (bool pointerOver)
{
    if (pointerOver)
    {
        // The running timer doubles as the "pointer is over the button" state, so a repeated enter
        // or leave has no effect.
        if (shiftWatcher->isTimerRunning())
            return;
        shiftWatcher->startTimer (shiftWatchPeriodMs);
        // Called once by hand so that Shift already held on entry shows at once instead of after
        // the first 500 ms tick.
        updateDeepLabel();
        return;
    }

    if (! shiftWatcher->isTimerRunning())
        return;
    shiftWatcher->stopTimer();
    // During a scan the button's text belongs to the scanning display, so leaving the button must
    // not put "Scan All" back.
    if (scanManagerScanning() || ! deepLabel)
        return;
    deepLabel = false;
    scanAllButton.setButtonText (juce::translate ("Scan All"));
}

void PluginManagerComponent::updateDeepLabel()
{
    // The label is only a hint: the click reads Shift itself. "Stop scan" and a disabled
    // button are never relabelled.
    if (scanManagerScanning() || ! scanAllButton.isEnabled())
        return;
    // Without a shiftHeldNow function Shift counts as not held, and the label stays "Scan All".
    const bool shift = shiftHeldNow ? shiftHeldNow() : false;
    if (shift == deepLabel)
        return;
    deepLabel = shift;
    scanAllButton.setButtonText (juce::translate (shift ? "Deep re-scan" : "Scan All"));
}

//==============================================================================
// Latency measurement

PluginManagerComponent::MeasureConfig PluginManagerComponent::effectiveMeasureConfig() const
{
    MeasureConfig config;
    if (measureConfigProvider)
        config = measureConfigProvider();
    // Rate and block size are replaced as a pair: 96000 Hz with a block size of 0 gives 48000 and
    // 256, not 96000 and 256. The negated comparison also catches a NaN rate, which `<= 0.0` would
    // let through.
    if (! (config.sampleRate > 0.0) || config.blockSize < 1)
        config = { 48000.0, 256 };
    return config;
}

void PluginManagerComponent::showSelectionNeededAlert (const juce::String& title)
{
    // The empty callback is enough here, since nothing depends on how the message is dismissed.
    presentMaintenanceAlert (
        juce::MessageBoxOptions()
            .withIconType (juce::MessageBoxIconType::InfoIcon)
            .withTitle (title)
            .withMessage (juce::translate ("Select one or more plugins in the lists first (you can select them all)."))
            .withButton (juce::translate ("OK")),
        {});
}

juce::Array<juce::PluginDescription> PluginManagerComponent::gatherSelection() const
{
    juce::Array<juce::PluginDescription> selection;
    // Holds the identifier strings already taken. insert() reports whether the string was new, so
    // a plugin selected in both the catalogue and My list is added once, at its catalogue
    // position.
    std::set<juce::String> taken;
    for (auto bucket : { catalogueBucket, myListBucket, blacklistBucket })
        if (auto* list = getList (bucket))
            for (const auto& d : list->getSelectedDescriptions())
                if (taken.insert (d.createIdentifierString()).second)
                    selection.add (d);
    return selection;
}

void PluginManagerComponent::onMeasureLatencyClicked (bool shiftHeld)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;

    // Tested before the Live mode check, so a running measurement can still be stopped after Live
    // mode was switched on.
    if (measuring)
    {
        // The stop has to reach whichever stage is active. The flag and the emptied queue keep
        // onLightMeasureDone from starting the in-host stage, the thread signal ends the
        // out-of-process stage, and the atomic flag asks a running in-host stage to end.
        // `measuring` stays set until finalizeMeasureUi is reached.
        measureStopRequested = true;
        inHostQueue.clear();
        if (scanManagerScanning())
            m.scannerThread->signalThreadShouldExit();
        m.inHostMeasureStopRequested.store (true, std::memory_order_release);
        setTextIfChanged (measureButton, juce::translate ("Stopping..."));
        measureButton.setEnabled (false);
        return;
    }

    if (locked || m.liveModeLocked.load())
    {
        refuseWhileLocked (juce::translate ("Latency measurement"));
        return;
    }
    if (scanManagerScanning() || m.inHostMeasureRunning.load (std::memory_order_acquire))
        return;

    const auto selection = gatherSelection();
    if (selection.isEmpty())
    {
        showSelectionNeededAlert (juce::translate ("Measure latency"));
        return;
    }

    if (shiftHeld)
    {
        // Has to happen before the measurement starts, so that the earlier failures are already
        // forgotten when it runs.
        const int forgotten = m.clearUnmeasurableLatencies (selection);
        statusLabel.setText (managerLine (juce::String (forgotten) + " "
                                          + juce::translate ("failed measurement(s) queued for retry")),
                             juce::dontSendNotification);
    }

    // Splits the selection in two: heavy plugins wait in the member queue until the light ones are
    // done, and the light ones go out in this call.
    inHostQueue.clear();
    juce::Array<juce::PluginDescription> light;
    for (const auto& d : selection)
    {
        if (isHeavyOrPace (d))
            inHostQueue.add (d);
        else
            light.add (d);
    }

    const auto config = effectiveMeasureConfig();
    // Set before updateMoveButtonsEnabled below, which reads it to disable the move buttons while
    // keeping the measure button usable as "Stop".
    measuring = true;
    measureStopRequested = false;

    measureButton.setButtonText (juce::translate ("Stop"));
    scanAllButton.setEnabled (false);
    resetScanButton.setEnabled (false);
    updateMoveButtonsEnabled();

    progressValue = -1.0;
    progressBar.setVisible (! light.isEmpty());
    progressLabel.setText (juce::translate ("Measuring latency..."), juce::dontSendNotification);
    if (! isTimerRunning())
        startTimer (timerPeriodMs);

    // With only heavy plugins selected there is no asynchronous stage to wait for, so its
    // completion step is called directly and both cases continue along the same path.
    if (light.isEmpty())
    {
        onLightMeasureDone();
        return;
    }

    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    m.measureSelectedLatenciesLightAsync (light, config.sampleRate, config.blockSize,
                                          [panel] (PluginScanManager::ScanProgress)
                                          {
                                              if (panel != nullptr)
                                                  panel->onLightMeasureDone();
                                          });
}

// Joins the two stages: it shows the light results, then either ends the measurement or goes on to
// the heavy plugins. A stop during the light stage ends here even if heavy plugins had been
// waiting.
void PluginManagerComponent::onLightMeasureDone()
{
    stopTimer();
    refreshLists();
    if (measureStopRequested || inHostQueue.isEmpty())
        finalizeMeasureUi();
    else
        runInHostHeavyMeasure();
}

void PluginManagerComponent::runInHostHeavyMeasure()
{
    if (inHostQueue.isEmpty())
    {
        finalizeMeasureUi();
        return;
    }

    // Asked for again rather than carried over from the light stage, so audio settings changed in
    // between apply to the heavy plugins.
    const auto config = effectiveMeasureConfig();
    progressBar.setVisible (true);
    progressValue = -1.0;
    progressLabel.setText (juce::translate ("Measuring Waves / PACE latency (in-host; app may pause)..."),
                           juce::dontSendNotification);

    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    scanManager.measureSelectedLatenciesAsync (
        inHostQueue, config.sampleRate, config.blockSize,
        [panel] (int current, int total, juce::String)
        {
            if (panel == nullptr)
                return;
            // Progress 3 of 12 gives 0.25. A total below 1 gives -1.0, meaning no known fraction,
            // and avoids a division by zero.
            panel->progressValue = total < 1 ? -1.0 : juce::jlimit (0.0, 1.0, (double) current / (double) total);
            panel->progressLabel.setText (juce::translate ("Measuring Waves / PACE latency") + "  ("
                                              + juce::String (current) + "/" + juce::String (total) + ")",
                                          juce::dontSendNotification);
        },
        [panel] (int, int)
        {
            if (panel == nullptr)
                return;
            panel->refreshLists();
            panel->finalizeMeasureUi();
        });
}

//==============================================================================
// Validation

struct PluginManagerComponent::ValidationRun
{
    // Plugins whose probe has not started; each is removed just before its probe begins.
    juce::Array<juce::PluginDescription> queue;
    // The queue's size at the start, kept for the "n/total" text while the queue shrinks.
    int total = 0;
    // Number of finished probes, equal to passed + failed between steps.
    int index = 0;
    int passed = 0;
    int failed = 0;
};

void PluginManagerComponent::onValidateSelectedClicked (bool shiftHeld)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;

    // The stop takes effect between probes: the one in flight still finishes or times out and is
    // counted, and the next runValidationStep ends the run.
    if (validating)
    {
        validationStopRequested = true;
        setTextIfChanged (validateButton, juce::translate ("Stopping..."));
        validateButton.setEnabled (false);
        return;
    }
    if (locked || m.liveModeLocked.load())
    {
        refuseWhileLocked (juce::translate ("Plugin validation"));
        return;
    }
    if (scanManagerScanning())
        return;

    const auto selection = gatherSelection();
    if (selection.isEmpty())
    {
        showSelectionNeededAlert (juce::translate ("Validate"));
        return;
    }

    // Forgetting the verdicts first makes the filter below see the selected plugins as untested,
    // so they are probed again.
    if (shiftHeld)
        m.clearPreflightVerdicts (selection);

    // Shared because each probe's completion callback holds the record after this method has
    // returned; it is freed with the last callback that refers to it.
    auto run = std::make_shared<ValidationRun>();
    for (const auto& d : selection)
        if (m.getPreflightVerdict (d) == PluginScanManager::PreflightVerdict::None)
            run->queue.add (d);

    if (run->queue.isEmpty())
    {
        statusLabel.setText (managerLine (juce::String (selection.size()) + " "
                                          + juce::translate ("already validated (Shift+click to re-test)")),
                             juce::dontSendNotification);
        refreshLists();
        return;
    }

    validating = true;
    validationStopRequested = false;
    validateButton.setButtonText (juce::translate ("Stop"));
    updateMoveButtonsEnabled();
    run->total = run->queue.size();
    runValidationStep (run);
}

// Does one step of the run: either ends it or starts one probe whose completion calls this method
// again. Three queued plugins therefore take four calls, the last of which finds the queue empty
// and reports the result.
void PluginManagerComponent::runValidationStep (std::shared_ptr<ValidationRun> run)
{
    if (run->queue.isEmpty() || validationStopRequested)
    {
        endValidationRun (*run);
        return;
    }

    // Taken out before the probe starts, so a plugin in flight when a stop is requested is not
    // reported as untested.
    const auto plugin = run->queue.removeAndReturn (0);
    statusLabel.setText (managerLine (juce::translate ("validating") + " " + juce::String (run->index + 1) + "/"
                                      + juce::String (run->total) + ": " + plugin.name),
                         juce::dontSendNotification);

    // One probe of a run is in flight at a time: the next plugin starts from this completion.
    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    scanManager.probePluginAsync (
        plugin,
        [panel, run] (bool passed, const juce::String&)
        {
            if (panel == nullptr)
                return;
            // The result is counted before the next step, since that step may end the run and
            // report these numbers.
            run->index += 1;
            (passed ? run->passed : run->failed) += 1;
            panel->refreshLists();
            panel->runValidationStep (run);
        },
        validationProbeTimeoutMs);
}

void PluginManagerComponent::endValidationRun (const ValidationRun& run)
{
    // Cleared before the buttons are updated, so that they are judged by the idle state.
    validating = false;
    validationStopRequested = false;
    setTextIfChanged (validateButton, juce::translate ("Validate (selected)"));
    validateButton.setEnabled (! locked);
    updateMoveButtonsEnabled();

    // What is left in the queue decides the wording, not the stop flag: a stop requested during
    // the last probe still reads "validation done:". Five plugins stopped during the second probe,
    // with one pass and one failure, give "1 OK, 1 failed" and 3 not tested.
    const int remaining = run.queue.size();
    auto message = juce::translate (remaining > 0 ? "validation stopped:" : "validation done:") + " "
                   + juce::String (run.passed) + " OK, " + juce::String (run.failed) + " " + juce::translate ("failed");
    if (remaining > 0)
        message << " - " << remaining << " " << juce::translate ("not tested (already-validated ones are kept)");
    statusLabel.setText (managerLine (message), juce::dontSendNotification);
    refreshLists();
    refreshLog();
}

//==============================================================================
// Diagnose

void PluginManagerComponent::onDiagnoseClicked()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;
    const auto log = [&m] (const juce::String& line) { m.appendLog (line); };

    log ({});
    log ("===================== DIAGNOSE BEGIN =====================");

    const auto paths = m.getConfiguredSearchPaths();
    log ("Search paths (" + juce::String (paths.getNumPaths()) + "):");
    for (int i = 0; i < paths.getNumPaths(); ++i)
    {
        const auto folder = paths[i];
        log ("  [" + juce::String (i) + "] " + folder.getFullPathName()
             + "  (exists=" + (folder.isDirectory() ? "yes" : "no") + ")");
    }
    log ({});

    // Listed once and used for both the plain listing and the per-file status, so the two sections
    // describe the same set of files.
    const auto entries = PluginScanManager::listVst3EntriesOnDisk (paths);
    log (".vst3 entries on disk: " + juce::String (entries.size()));
    for (const auto& entry : entries)
        log ("  " + entry);
    log ({});

    const auto failedFiles = m.knownList.getBlacklistedFiles();
    log ("Blacklist (" + juce::String (failedFiles.size()) + " entries):");
    for (const auto& file : failedFiles)
        log ("  " + file);
    log ({});

    const auto types = m.knownList.getTypes();
    log ("Known plugin types (" + juce::String (types.size()) + "):");
    for (const auto& t : types)
    {
        bool excluded;
        {
            // Locked for this single lookup only, so the log line below is written without holding
            // the mutex.
            const std::lock_guard<std::mutex> lock (m.listMutex);
            // The set is keyed by the codec's form of the identifier, so the raw identifier string
            // has to be converted before the lookup.
            excluded = m.excludedPlugins.count (CatalogueListCodec::toKey (t.createIdentifierString())) > 0;
        }
        log (juce::String ("  ") + (excluded ? "[excluded] " : "[included]  ") + t.manufacturerName + " / " + t.name
             + "    file=" + t.fileOrIdentifier);
    }
    log ({});

    log ("Per-file status:");
    for (const auto& entry : entries)
    {
        juce::String status;
        // A failed-scan record takes precedence: such a file is reported as BLACKLISTED even if
        // the catalogue still holds types from it.
        if (failedFiles.contains (entry))
        {
            status = "BLACKLISTED";
        }
        else
        {
            // Counts types rather than files, because one plugin file can register several.
            int registered = 0;
            for (const auto& t : types)
            {
                // Besides an equal path, a type counts when its file name occurs in the entry,
                // ignoring case: "/A/Foo.vst3" also matches the entry "/B/foo.vst3". The name is
                // empty when the path ends in a slash, and is then skipped because an empty text
                // is contained in every entry.
                const auto fileName = t.fileOrIdentifier.fromLastOccurrenceOf ("/", false, false);
                if (t.fileOrIdentifier.equalsIgnoreCase (entry)
                    || (fileName.isNotEmpty() && entry.containsIgnoreCase (fileName)))
                    ++registered;
            }
            status = registered > 0 ? "OK (" + juce::String (registered) + " plugin type(s) registered)"
                                    : juce::String ("UNSEEN by the scanner");
        }
        log ("  " + entry + "  ->  " + status);
    }
    log ("====================== DIAGNOSE END ======================");
    log ({});

    // Done once after the last line, so the log view shows the complete dump.
    refreshLog();
    statusLabel.setText (managerLine (juce::translate ("Diagnostic dump appended to the log below")),
                         juce::dontSendNotification);
}
} // namespace ko
