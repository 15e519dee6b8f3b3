/*
 * Drives the plugin manager panel through its click handlers and compares button texts, status
 * line, log, alerts and manager state with what each action should leave behind. The first fixture
 * starts a manager without a plugin format, builds the panel over it and replaces the Shift query
 * and the alert box with test members. The second adds a VST3 format and a folder of linked
 * bundles, so that scans, measurements and validations work on real plugins. Panel and tests share
 * one manager, so a test seeds its lists, clicks, pumps messages until the panel's busy flag
 * drops, then checks.
 */
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/CatalogueFixture.h"
#include "Catalogue/CatalogueListCodec.h"
#include "Catalogue/PluginScanManager.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/X11Errors.h"
#include "UI/Plugins/PluginManagerComponent.h"

#include <map>
#include <mutex>
#include <optional>

namespace
{
using ko::PluginManagerComponent;
using ko::test::makePlugin;
namespace fx = ko::test::fixtures;

// The panel's actions on a catalogue manager of their own. Questions and alerts are caught,
// Shift is whatever the test says.
class PluginManagerActionsTest : public ko::test::CatalogueFixture
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        CatalogueFixture::SetUp();
        start();
        // Can only be set once start() has run, since the manager is used from that point on.
        manager->scanDefaultVst3Folder = false; // nothing of the machine's is scanned
    }

    void TearDown() override
    {
        // The panel holds a reference to the manager, so it goes first; the base TearDown comes
        // last, after the scanner thread has gone.
        panel.reset();
        if (manager != nullptr && manager->scannerThread != nullptr)
        {
            manager->scannerThread->signalThreadShouldExit();
            // Signalling only asks the thread to end. The wait pumps messages meanwhile, so that
            // work posted to the message thread can finish before the fixture is taken down.
            ko::test::pumpUntil ([this] { return manager->scannerThread == nullptr; }, 30000);
        }
        CatalogueFixture::TearDown();
    }

    PluginManagerComponent& build()
    {
        panel = std::make_unique<PluginManagerComponent> (*manager);
        // Reads the member at the time of the call, so a test can change shift after build() and
        // the next query sees it. The click handlers get their Shift state as an argument instead,
        // which is why a test can pass true while this member is false.
        panel->shiftHeldNow = [this] { return shift; };
        // The callback parameter is unnamed and never invoked, so no alert gets an answer. Each
        // one is stored as "title: message", the form the tests compare with, and the list grows
        // over the whole test, so indexes count from its start.
        panel->maintenanceAlertPresenter = [this] (const juce::MessageBoxOptions& o, std::function<void (int)>)
        { alerts.add (o.getTitle() + ": " + o.getMessage()); };
        return *panel;
    }

    void markScanning (bool on) { ko::test::markScanning (*manager, vst3, on); }

    // Clears and sets the selection of one list only; rows selected in the other buckets stay,
    // which the duplicate check in the measure test relies on. Names that are not in the list are
    // skipped without a failure, so a test that depends on them has to check the selection's size.
    void select (ko::PluginBucket bucket, const juce::StringArray& names)
    {
        auto* list = panel->getList (bucket);
        auto& box = list->getListBox();
        box.deselectAllRows();
        for (int i = 0; i < list->getItems().size(); ++i)
            if (names.contains (list->getItems()[i].name))
                box.selectRow (i, false, false);
    }

    // Looks for a substring in the whole log, not just in what the last action wrote, so the text
    // has to be specific to the step under test.
    bool logHas (const juce::String& text) const
    {
        for (const auto& line : manager->getLogLines())
            if (line.contains (text))
                return true;
        return false;
    }

    juce::VST3PluginFormat vst3;
    std::unique_ptr<PluginManagerComponent> panel;
    juce::StringArray alerts;
    bool shift = false;
};

//==============================================================================
TEST (PluginManagerScanSummary, CountsAppearOnlyWhenTheyMatter)
{
    struct Case
    {
        // The order here is failed, then filtered, while the text prints filtered first: { 412, 3,
        // 2, 5 } reads "5 filtered, 2 failed".
        int total, added, failed, filtered;
        const char* expected;
    };
    // The new count is printed even at zero or below, as in "(-1 new)". The filtered and failed
    // counts are left out unless positive, so -4 and -2 disappear from the last case.
    const Case cases[] = {
        { 412, 3, 0, 0, "Manager - 412 plugins (3 new)" },
        { 412, 3, 2, 5, "Manager - 412 plugins (3 new, 5 filtered, 2 failed)" },
        { 0, 0, 0, 0, "Manager - 0 plugins (0 new)" },
        { 7, -1, -4, -2, "Manager - 7 plugins (-1 new)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PluginManagerComponent::scanSummary ("Manager", c.total, c.added, c.failed, c.filtered),
                   c.expected);
}

TEST_F (PluginManagerActionsTest, DeepRescanForgetsWhatLetsAScanSkipThenScans)
{
    auto& m = *manager;
    m.knownList.addToBlacklist ("/opt/vst3/Broken.vst3");
    m.knownList.addToBlacklist ("/opt/vst3/Other.vst3");
    {
        // The braces matter: std::mutex cannot be locked twice by one thread, so the lock has to
        // be released before the click runs code that may take it.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.scanFailedFiles.insert ("/opt/vst3/broken.vst3");
        m.dawLockedFiles.insert ("/opt/daw/x.vst3");
        m.scannedFileFingerprints["/opt/vst3/alpha.vst3"] = {};
        m.auComponentVersions["AudioUnit:x"] = 3;
        // The control value: membership of My List is the user's choice and not a reason to skip a
        // file, so it has to survive the clearing.
        m.myListPlugins.insert ("kept");
    }
    auto& p = build();

    shift = true;
    p.onScanAllClicked (true);

    // The 2 counts the blacklist entries added above; the failed and locked files are cleared as
    // well but do not add to the number.
    EXPECT_TRUE (logHas ("Blacklist cleared (2 entries removed)"));
    EXPECT_EQ (m.knownList.getBlacklistedFiles().size(), 0);
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        EXPECT_TRUE (m.scanFailedFiles.empty());
        EXPECT_TRUE (m.dawLockedFiles.empty());
        EXPECT_TRUE (m.scannedFileFingerprints.empty());
        EXPECT_TRUE (m.auComponentVersions.empty());
        EXPECT_EQ (m.myListPlugins.count ("kept"), 1u);
    }

    // Without a plugin format the scan ends at once and reports on the status line.
    EXPECT_FALSE (p.scanningDisplay);
    EXPECT_EQ (p.getStatusText(), "Manager - 0 plugins (0 new)");
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");
    EXPECT_TRUE (p.scanAllButton.isEnabled());
}

TEST_F (PluginManagerActionsTest, DeepRescanLogsEvenNothingClearedAndIsRefusedWhenBusyOrLive)
{
    auto& m = *manager;
    auto& p = build();

    // Busy measuring: nothing at all happens.
    p.measuring = true;
    p.onScanAllClicked (true);
    EXPECT_TRUE (m.getLogLines().isEmpty());
    EXPECT_TRUE (alerts.isEmpty());
    EXPECT_EQ (m.scannerThread, nullptr);
    p.measuring = false;

    // Live mode: the locked alert names the feature, and nothing is forgotten.
    m.knownList.addToBlacklist ("/opt/vst3/Broken.vst3");
    m.liveModeLocked = true;
    p.onScanAllClicked (true);
    p.onScanAllClicked (false);
    // One alert for the deep click and one for the plain click: both are refused in live mode. The
    // blacklist entry still being there shows that the refusal comes before the clearing.
    ASSERT_EQ (alerts.size(), 2);
    EXPECT_TRUE (alerts[0].contains ("Plugin scanning")) << alerts[0];
    EXPECT_EQ (m.knownList.getBlacklistedFiles().size(), 1);
    m.liveModeLocked = false;

    // Shift with nothing failed: the line says 0 and the scan still runs.
    m.knownList.clearBlacklistedFiles();
    p.onScanAllClicked (true);
    EXPECT_TRUE (logHas ("Blacklist cleared (0 entries removed)"));
    EXPECT_EQ (p.getStatusText(), "Manager - 0 plugins (0 new)");
}

TEST_F (PluginManagerActionsTest, StopWhileScanningAsksTheScanToEndAndDisablesTheButton)
{
    auto& p = build();
    // Puts the manager into the scanning state and the next call does the same for the panel, so
    // the stop path can be checked without a real scan. The test ends the state itself, before
    // TearDown looks for a scanner thread.
    markScanning (true);
    p.enterScanningUi();

    shift = true; // a Shift-click while a scan runs stops it, it never starts a deep re-scan
    manager->knownList.addToBlacklist ("/opt/vst3/Broken.vst3");
    p.onScanAllClicked (true);
    EXPECT_TRUE (manager->scannerThread->threadShouldExit());
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Stopping...");
    EXPECT_FALSE (p.scanAllButton.isEnabled());
    EXPECT_EQ (p.getStatusText(), "Manager - stopping scan, keeping what was found...");
    // The entry is the witness: had the click been taken as a deep re-scan, the blacklist would be
    // empty by now.
    EXPECT_EQ (manager->knownList.getBlacklistedFiles().size(), 1);
    markScanning (false);
}

TEST_F (PluginManagerActionsTest, ShiftOverTheButtonReadsDeepRescanOnlyWhileItCouldStartOne)
{
    auto& p = build();
    shift = true;
    p.onScanAllHoverChanged (true);
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Deep re-scan");
    EXPECT_TRUE (p.shiftWatcher->isTimerRunning());

    shift = false;
    // Called directly, so the test does not depend on when the timer fires.
    p.updateDeepLabel(); // the watcher's tick
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");
    shift = true;
    p.updateDeepLabel();
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Deep re-scan");

    // Leaving the button turns it back, Shift still held.
    p.onScanAllHoverChanged (false);
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");
    EXPECT_FALSE (p.shiftWatcher->isTimerRunning());

    // "Stop scan" and a disabled button are never relabelled.
    markScanning (true);
    p.enterScanningUi();
    p.onScanAllHoverChanged (true);
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Stop scan");
    p.onScanAllHoverChanged (false);
    markScanning (false);
    p.finalizeScanUi();

    p.scanAllButton.setEnabled (false);
    p.onScanAllHoverChanged (true);
    p.updateDeepLabel();
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");
}

//==============================================================================
TEST_F (PluginManagerActionsTest, MeasureRefusalsAndTheSelectionItTakes)
{
    auto& m = *manager;
    m.knownList.addType (makePlugin ("Alpha Comp", "/opt/vst3/AlphaComp.vst3", 1));
    m.knownList.addType (makePlugin ("Beta Verb", "/opt/vst3/BetaVerb.vst3", 2));
    // Puts the same plugin into a second list, so that one description can be selected twice
    // further down.
    m.setInMyList (makePlugin ("Alpha Comp", "/opt/vst3/AlphaComp.vst3", 1), true);
    auto& p = build();

    // Nothing selected: the information alert, no state change.
    p.onMeasureLatencyClicked (false);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0], "Measure latency: Select one or more plugins in the lists first (you can select them all).");
    EXPECT_FALSE (p.measuring);

    // The same plugin selected in two lists is taken once, in list order.
    select (ko::catalogueBucket, { "Alpha Comp", "Beta Verb" });
    select (ko::myListBucket, { "Alpha Comp" });
    // Three rows are selected, but Alpha Comp is in both lists, so two descriptions come back,
    // with the catalogue's order kept.
    const auto selection = p.gatherSelection();
    ASSERT_EQ (selection.size(), 2);
    EXPECT_EQ (selection[0].name, "Alpha Comp");
    EXPECT_EQ (selection[1].name, "Beta Verb");

    // A scan running: nothing, silently. Live mode: the locked alert.
    markScanning (true);
    p.onMeasureLatencyClicked (false);
    EXPECT_FALSE (p.measuring);
    markScanning (false);
    m.liveModeLocked = true;
    p.onMeasureLatencyClicked (false);
    // Index 1 also checks the step before: the click during the scan added no alert, so the live
    // mode alert is the second one after "Select one or more plugins".
    EXPECT_TRUE (alerts[1].contains ("Latency measurement")) << alerts[1];
    m.liveModeLocked = false;

    // Shift forgets the unmeasurable marks of the selection first and says how many.
    m.setReportedLatencySamples (selection[1], -2, 48000);
    select (ko::catalogueBucket, { "Alpha Comp", "Beta Verb" });
    p.onMeasureLatencyClicked (true);
    EXPECT_TRUE (p.getStatusText().startsWith ("Manager - 1 failed measurement(s) queued for retry"))
        << p.getStatusText();
    EXPECT_NE (m.getReportedLatencySamples (selection[1]), -2);

    // Measuring: the button is the stop button; a stop is never refused.
    ko::test::pumpUntil ([&] { return ! p.measuring; }, 60000);
    EXPECT_EQ (p.measureButton.getButtonText(), "Measure latency (selected)");
    EXPECT_EQ (p.progressLabel.getText(), "Idle");
}

TEST_F (PluginManagerActionsTest, HeavyOnlySelectionGoesStraightToTheInHostPassAndStopEndsIt)
{
    auto& m = *manager;
    auto shell = makePlugin ("Shell Thing", "/opt/vst3/WaveShell1-VST3 14.0_x64.vst3", 9, "Waves");
    m.knownList.addType (shell);
    auto& p = build();
    select (ko::catalogueBucket, { "Shell Thing" });

    p.onMeasureLatencyClicked (false);
    EXPECT_TRUE (p.measuring);
    EXPECT_EQ (p.measureButton.getButtonText(), "Stop");
    EXPECT_FALSE (p.scanAllButton.isEnabled());
    EXPECT_TRUE (p.progressBar.isVisible());
    EXPECT_FALSE (p.isTimerRunning());

    // The same handler with the same argument now means stop, because measuring is true. No
    // messages are pumped between the two clicks, so the run cannot have finished through the
    // message loop in between.
    p.onMeasureLatencyClicked (false);
    EXPECT_EQ (p.measureButton.getButtonText(), "Stopping...");
    EXPECT_FALSE (p.measureButton.isEnabled());
    EXPECT_TRUE (m.inHostMeasureStopRequested.load());
    ko::test::pumpUntil ([&] { return ! p.measuring; }, 60000);
    EXPECT_FALSE (m.inHostMeasureRunning.load());
    EXPECT_EQ (p.measureButton.getButtonText(), "Measure latency (selected)");
    EXPECT_TRUE (p.measureButton.isEnabled());
}

//==============================================================================
TEST_F (PluginManagerActionsTest, ValidationRunsUntestedPluginsOneByOneAndStopKeepsTheRest)
{
    auto& m = *manager;
    // Shell plugins are answered at once as not applicable: the run's bookkeeping without children.
    for (int i = 1; i <= 3; ++i)
        m.knownList.addType (makePlugin ("Shell " + juce::String (i), "/opt/WaveShell" + juce::String (i) + ".vst3", i,
                                         "Waves"));
    auto& p = build();

    p.onValidateSelectedClicked (false);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts[0].startsWith ("Validate: ")) << alerts[0];

    select (ko::catalogueBucket, { "Shell 1", "Shell 2", "Shell 3" });
    p.onValidateSelectedClicked (false);
    EXPECT_TRUE (p.validating);
    EXPECT_EQ (p.validateButton.getButtonText(), "Stop");
    EXPECT_EQ (p.getStatusText(), "Manager - validating 1/3: Shell 1");

    p.onValidateSelectedClicked (false); // Stop: the probe in flight still completes
    EXPECT_EQ (p.validateButton.getButtonText(), "Stopping...");
    EXPECT_FALSE (p.validateButton.isEnabled());
    ko::test::pumpUntil ([&] { return ! p.validating; }, 10000);
    // The three add up: Shell 1 was in flight and completes as the 1 OK, Shell 2 and Shell 3 are
    // the 2 not tested. The next run therefore starts at "1/2: Shell 2".
    EXPECT_EQ (p.getStatusText(),
               "Manager - validation stopped: 1 OK, 0 failed - 2 not tested (already-validated ones are kept)");
    EXPECT_EQ (p.validateButton.getButtonText(), "Validate (selected)");
    EXPECT_TRUE (p.validateButton.isEnabled());

    // A later run tests only what is untested; then everything has a verdict.
    select (ko::catalogueBucket, { "Shell 1", "Shell 2", "Shell 3" });
    p.onValidateSelectedClicked (false);
    EXPECT_EQ (p.getStatusText(), "Manager - validating 1/2: Shell 2");
    ko::test::pumpUntil ([&] { return ! p.validating; }, 10000);
    EXPECT_EQ (p.getStatusText(), "Manager - validation done: 2 OK, 0 failed");

    select (ko::catalogueBucket, { "Shell 1", "Shell 2", "Shell 3" });
    p.onValidateSelectedClicked (false);
    EXPECT_FALSE (p.validating);
    EXPECT_EQ (p.getStatusText(), "Manager - 3 already validated (Shift+click to re-test)");

    // Shift re-tests all of them.
    select (ko::catalogueBucket, { "Shell 1", "Shell 2", "Shell 3" });
    p.onValidateSelectedClicked (true);
    EXPECT_EQ (p.getStatusText(), "Manager - validating 1/3: Shell 1");
    ko::test::pumpUntil ([&] { return ! p.validating; }, 10000);
    EXPECT_EQ (p.getStatusText(), "Manager - validation done: 3 OK, 0 failed");

    m.liveModeLocked = true;
    p.onValidateSelectedClicked (false);
    EXPECT_TRUE (alerts.strings.getLast().contains ("Plugin validation"));
}

//==============================================================================
TEST_F (PluginManagerActionsTest, DiagnoseReportsFoldersFilesFailuresAndEntries)
{
    auto& m = *manager;
    const auto folder = home.root().getChildFile ("vst");
    // A bundle is a directory, and an empty Contents folder is enough for it to be listed.
    // createDirectory() makes the parent folders too.
    for (const auto* name : { "Alpha.vst3", "Broken.vst3", "Lost.vst3" })
        folder.getChildFile (name).getChildFile ("Contents").createDirectory();
    const auto missing = home.root().getChildFile ("gone");
    ASSERT_TRUE (m.getCustomSearchFolders().isEmpty());
    auto& p = build();
    p.applyFolderChoice (false, { folder.getFullPathName(), missing.getFullPathName() });

    const auto alpha = folder.getChildFile ("Alpha.vst3").getFullPathName();
    const auto broken = folder.getChildFile ("Broken.vst3").getFullPathName();
    const auto lost = folder.getChildFile ("Lost.vst3").getFullPathName();
    m.knownList.addType (makePlugin ("Alpha Comp", alpha, 1));
    // The second type in the same file: the file's status counts both, even though Alpha Gate is
    // excluded below.
    m.knownList.addType (makePlugin ("Alpha Gate", alpha, 2));
    m.knownList.addToBlacklist (broken);
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        // The set holds keys made by the codec from the identifier string, not plugin names. A
        // description built from the same arguments gives the same key as the one in the
        // catalogue.
        m.excludedPlugins.insert (
            ko::CatalogueListCodec::toKey (makePlugin ("Alpha Gate", alpha, 2).createIdentifierString()));
    }
    // Marks where the dump starts, so that lines logged earlier are cut off before the comparison.
    const int before = m.getLogLines().size();
    p.onDiagnoseClicked();

    auto lines = m.getLogLines();
    lines.removeRange (0, before);
    // Files in discovery order, entries in catalogue order: both are the manager's own.
    const auto onDisk = ko::PluginScanManager::listVst3EntriesOnDisk (m.getConfiguredSearchPaths());
    ASSERT_EQ (onDisk.size(), 3);
    // Keyed by path because the discovery order is not fixed. at() throws for a path that is not
    // here, so an unexpected entry fails the test.
    const std::map<juce::String, juce::String> statusOf { { alpha, "OK (2 plugin type(s) registered)" },
                                                          { broken, "BLACKLISTED" },
                                                          { lost, "UNSEEN by the scanner" } };
    juce::StringArray expected { "",
                                 "===================== DIAGNOSE BEGIN =====================",
                                 "Search paths (2):",
                                 "  [0] " + folder.getFullPathName() + "  (exists=yes)",
                                 "  [1] " + missing.getFullPathName() + "  (exists=no)",
                                 "",
                                 ".vst3 entries on disk: 3" };
    for (const auto& f : onDisk)
        expected.add ("  " + f);
    expected.addArray ({ "", "Blacklist (1 entries):", "  " + broken, "", "Known plugin types (2):" });
    for (const auto& t : m.knownList.getTypes())
        expected.add ((t.name == "Alpha Gate" ? "  [excluded] " : "  [included]  ") + t.manufacturerName + " / "
                      + t.name + "    file=" + alpha);
    expected.addArray ({ "", "Per-file status:" });
    for (const auto& f : onDisk)
        expected.add ("  " + f + "  ->  " + statusOf.at (f));
    expected.addArray ({ "====================== DIAGNOSE END ======================", "" });
    // Joined into one string, so a missing, extra or misplaced line fails and the message shows
    // both dumps whole.
    EXPECT_EQ (lines.joinIntoString ("\n"), expected.joinIntoString ("\n"));
    EXPECT_EQ (p.getStatusText(), "Manager - Diagnostic dump appended to the log below");
    EXPECT_TRUE (p.logView.getText().contains ("DIAGNOSE END"));
}

//==============================================================================
// The panel over a real scan of zam-plugins and the fixtures, with the host binary as the
// scanner child.
class PluginManagerScanTest : public PluginManagerActionsTest
{
protected:
    void SetUp() override
    {
        ::setenv ("KO_SCAN_TIME_LIMIT_SCALE", "0.03", 1);
        ko::test::tolerateXErrors();
        // Skips the parent's SetUp on purpose: that one calls start() at once, and here the format
        // has to be added first. The format manager takes ownership of the new format.
        CatalogueFixture::SetUp();
        formats.addFormat (new juce::VST3PluginFormat());
        start();
        manager->scannerChildExecutable = ko::test::hostExecutable();
        folder = home.root().getChildFile ("plugins");
        folder.createDirectory();
        for (const auto& entry :
             juce::RangedDirectoryIterator (ko::test::zamPluginFolder(), false, "*.vst3", juce::File::findDirectories))
            link (entry.getFile());
        for (const auto* name : { fx::gain, fx::latency, fx::crashAtModuleLoad })
            link (ko::test::fixturePlugin (name));
        // The panel is built here, so tests use the existing one; another build() would replace
        // it.
        build().applyFolderChoice (false, { folder.getFullPathName() });
    }

    void TearDown() override
    {
        // Ends a running scan first, then removes the variable, which belongs to the whole process
        // and would otherwise reach later tests.
        PluginManagerActionsTest::TearDown();
        ::unsetenv ("KO_SCAN_TIME_LIMIT_SCALE");
    }

    void link (const juce::File& bundle)
    {
        // The link is created in the test's folder and points to the bundle, so the folder must be
        // set and created before the first call.
        EXPECT_TRUE (bundle.createSymbolicLink (folder.getChildFile (bundle.getFileName()), true));
    }

    void scanToTheEnd()
    {
        panel->onScanAllClicked (false);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE (panel->scanningDisplay);
        ko::test::pumpUntil ([&] { return ! panel->scanningDisplay && manager->scannerThread == nullptr; }, 180000);
        // Gives messages still queued when the scan ended a chance to arrive before the caller
        // reads the lists.
        ko::test::pumpMessagesFor (50);
    }

    juce::File folder;
};

TEST_F (PluginManagerScanTest, ScanAllFromThePanelThenMeasureAndValidateTheSelection)
{
    auto& p = *panel;
    auto& m = *manager;

    // A scan stopped as soon as it found something keeps what it found.
    p.onScanAllClicked (false);
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Stop scan");
    EXPECT_EQ (p.getStatusText(), "Manager - scanning... (Stop scan keeps found)");
    // The second condition ends the wait if the scan finishes without finding anything.
    ko::test::pumpUntil ([&] { return m.knownList.getNumTypes() > 0 || m.scannerThread == nullptr; }, 120000);
    p.onScanAllClicked (false);
    const int foundAtStop = m.knownList.getNumTypes();
    ko::test::pumpUntil ([&] { return ! p.scanningDisplay && m.scannerThread == nullptr; }, 120000);
    ko::test::pumpMessagesFor (50);
    // At least, not equal: the file being scanned when Stop was clicked may still add its plugins.
    EXPECT_GE (m.knownList.getNumTypes(), foundAtStop);
    EXPECT_GT (m.knownList.getNumTypes(), 0);
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");

    // A whole scan: the status line counts the catalogue and the failed crash fixture.
    scanToTheEnd();
    const int total = m.knownList.getNumTypes();
    EXPECT_TRUE (p.getStatusText().startsWith ("Manager - " + juce::String (total) + " plugins (")) << p.getStatusText();
    EXPECT_TRUE (p.getStatusText().contains (" failed)")) << p.getStatusText();
    const auto crash = folder.getChildFile (juce::String (fx::crashAtModuleLoad) + ".vst3").getFullPathName();
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        // Failed files are stored under their lower-case path, so the lookup has to convert it the
        // same way.
        EXPECT_EQ (m.scanFailedFiles.count (crash.toLowerCase().toStdString()), 1u);
    }
    bool crashRow = false;
    for (const auto& row : p.getList (ko::blacklistBucket)->getItems())
        crashRow = crashRow || row.fileOrIdentifier.containsIgnoreCase (fx::crashAtModuleLoad);
    EXPECT_TRUE (crashRow) << "the failed file is listed in the Blacklist";

    // Measuring the selection stores ZaMaximX2's look-ahead and shows it in its row.
    select (ko::catalogueBucket, { "ZaMaximX2", "KOFixtureGain" });
    // Guards against a plugin missing from the catalogue, which select() would pass over silently.
    ASSERT_EQ (p.gatherSelection().size(), 2);
    p.onMeasureLatencyClicked (false);
    EXPECT_EQ (p.measureButton.getButtonText(), "Stop");
    ko::test::pumpUntil ([&] { return ! p.measuring; }, 120000);
    std::optional<juce::PluginDescription> maxim;
    for (const auto& row : p.getList (ko::catalogueBucket)->getItems())
        if (row.name == "ZaMaximX2")
            maxim = row;
    ASSERT_TRUE (maxim.has_value());
    // 480 samples are 10.0 ms at 48000 Hz (480 / 48000 = 0.01 s), the text the row has to show.
    EXPECT_EQ (m.getReportedLatencySamples (*maxim), 480);
    EXPECT_TRUE (p.getList (ko::catalogueBucket)->detailText (*maxim).contains ("10.0 ms"))
        << p.getList (ko::catalogueBucket)->detailText (*maxim);

    // Validation of the selection ends with its summary line.
    select (ko::catalogueBucket, { "ZaMaximX2", "KOFixtureGain" });
    p.onValidateSelectedClicked (false);
    ko::test::pumpUntil ([&] { return ! p.validating; }, 120000);
    EXPECT_EQ (p.getStatusText(), "Manager - validation done: 2 OK, 0 failed");
    EXPECT_TRUE (logHas ("[Preflight] 'ZaMaximX2' PASSED"));
}
} // namespace
