/*
 * Handles the upkeep of the plugin catalogue: choosing VST3 folders, dropping missing plugins,
 * resetting the scan, and blacklisting whole groups by latency, category or duplicate format. Each
 * sweep first asks sweepRefused, then collects matching plugins from the known list and hands them
 * to finishSweep, which moves them through moveToState and reports the count. Resets go through a
 * confirmation whose answer arrives later, so resetCatalogue tests the scan and lock state again
 * before clearing. Folder and threshold changes are written to the user settings, while catalogue
 * changes are saved by the scan manager.
 */
#include "UI/Plugins/PluginManagerComponent.h"

#include "Catalogue/LatencyDatabase.h"
#include "Catalogue/PluginFolders.h"
#include "Catalogue/PluginScanManager.h"
#include "Live/PerformanceMode.h"
#include "UI/Main/AlertKeys.h"
#include "UI/Main/MainCommands.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

namespace ko
{
namespace
{
juce::String managerStatus (const juce::String& message)
{
    return juce::translate ("Manager") + " - " + message;
}

// "/a//b/./c/../" -> "/a/b": the same folder always reads the same, so it is stored once.
// Only the text is tidied; links are left as the user typed them.
juce::String normalisedFolder (const juce::String& absolutePath)
{
    // Splitting on "/" gives empty parts for leading, doubled and trailing slashes, and these are
    // dropped along with ".". For "/a//b/./c/../" the list grows to a, b, c and the ".." takes c
    // away again, leaving a, b.
    juce::StringArray parts;
    for (const auto& part : juce::StringArray::fromTokens (absolutePath, "/", {}))
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            // A ".." with nothing left to remove is ignored, so "/../x" becomes "/x" and the
            // result cannot climb above the root.
            if (! parts.isEmpty())
                parts.remove (parts.size() - 1);
            continue;
        }
        parts.add (part);
    }
    return "/" + parts.joinIntoString ("/");
}

// A user may type "/" or a huge tree: the count of plugin entries shown after saving stops
// after this many visited entries rather than hold up the message thread.
constexpr int maxEntriesVisitedForCount = 20000;

// When complete is false the walk stopped early and entries is only a lower bound, which the
// status line shows with a "+".
struct Vst3Count
{
    int entries = 0;
    bool complete = true;
};

// Counts plugin entries below the given folders and skips those that are not directories. The
// visit counter and the set of seen folders are shared by all of them, so the limit applies to the
// whole count and not to each folder.
Vst3Count countVst3Entries (const juce::StringArray& folders)
{
    Vst3Count count;
    int visited = 0;
    std::unordered_set<std::string> seenFolders; // a link cycle ends at a folder already seen
    for (const auto& path : folders)
    {
        const juce::File folder (path);
        if (! folder.isDirectory())
            continue;
        PluginFolders::walkFolder (
            folder,
            [&count] (const juce::File& child, bool isFolder)
            {
                // A .vst3 can itself be a folder. It is counted as one entry and answers false
                // like a plain file, so its contents are not searched for more entries.
                if (child.getFileName().endsWithIgnoreCase (".vst3"))
                {
                    ++count.entries;
                    return false;
                }
                return isFolder;
            },
            seenFolders,
            [&visited, &count]
            {
                // The first 20000 visits pass; the next one marks the count incomplete and asks
                // the walk to stop.
                if (++visited <= maxEntriesVisitedForCount)
                    return false;
                count.complete = false;
                return true;
            });
    }
    return count;
}

bool isAudioUnit (const juce::PluginDescription& d)
{
    return d.pluginFormatName.containsIgnoreCase ("AudioUnit");
}

bool isVst3 (const juce::PluginDescription& d)
{
    return d.pluginFormatName.equalsIgnoreCase ("VST3");
}

// Manufacturer and name, trimmed and lower-cased; an Audio Unit's "(m)", "(s)" and "(m->s)"
// endings read as the "Mono", "Stereo" and "Mono/Stereo" its VST3 twin is named with.
juce::String formatDuplicateKeyFor (const juce::PluginDescription& d, bool audioUnit)
{
    auto name = d.name.trim();
    if (audioUnit)
        if (const auto variant = LatencyDatabase::wavesVariantNormalised (name); variant.isNotEmpty())
            name = variant;
    // The separator keeps manufacturer and name apart. An Audio Unit "Comp (m)" and a VST3 "Comp
    // Mono", both by "Acme", end up with the key "acme|comp mono".
    return (d.manufacturerName.trim() + "|" + name).toLowerCase();
}

// The whole number the text starts with (blanks and a sign allowed before it), 0 when there
// is none; "12.7" reads 12. Saturates instead of overflowing on long digit runs.
juce::int64 leadingInteger (const juce::String& text)
{
    // Reads blanks, then one optional sign, then digits up to the first other character: " -12.7"
    // gives -12.
    auto p = text.getCharPointer();
    while (p.isWhitespace())
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');
    juce::int64 value = 0;
    // The cap is applied after every digit, so value is at most 1000000000 before the next
    // multiplication and the product stays far inside 64 bits.
    for (; juce::CharacterFunctions::isDigit (*p); ++p)
        value = std::min<juce::int64> (value * 10 + (*p - '0'), 1000000000);
    return negative ? -value : value;
}

// Looks only at the part before the first "|", or at the whole text when there is none.
// "Instrument|Synth" matches, "Fx|Instrument" does not.
bool isInstrumentCategory (const juce::String& category)
{
    return category.upToFirstOccurrenceOf ("|", false, false).trim().equalsIgnoreCase ("Instrument");
}
} // namespace

//==============================================================================
void PluginManagerComponent::presentMaintenanceAlert (const juce::MessageBoxOptions& options,
                                                      std::function<void (int)> onResult)
{
    presentAlert (maintenanceAlertPresenter, options, std::move (onResult));
}

// Shows the standard locked message for the named feature. The empty callback means nothing
// follows from the answer, so callers return straight after it.
void PluginManagerComponent::refuseWhileLocked (const juce::String& featureName)
{
    presentMaintenanceAlert (PerformanceMode::lockedAlertOptions (featureName), {});
}

//==============================================================================
void PluginManagerComponent::onFoldersClicked()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (locked)
        return;
    showFoldersDialog (scanManager.scanDefaultVst3Folder.load(), scanManager.getCustomSearchFolders());
}

// Shows the dialog with the given values instead of reading the stored ones, so applyFolderChoice
// can reopen it with rejected input. The array may hold fewer than two texts, because a JUCE
// StringArray returns an empty string for an index out of range.
void PluginManagerComponent::showFoldersDialog (bool scanDefaultFolder, const juce::StringArray& texts)
{
    const auto defaults = PluginScanManager::getDefaultVST3SearchPaths();
    const auto firstDefault = defaults.getNumPaths() > 0 ? defaults[0].getFullPathName() : juce::String();

    auto* window = new juce::AlertWindow (
        juce::translate ("VST3 folders"),
        juce::translate ("Folder 1 is the DEFAULT VST3 folder - untick it if you do NOT want to scan there. Folders 2 "
                         "and 3 are extra folders of your own (one full path per box; leave empty to clear). The "
                         "host's bundled plugins are always scanned. Run a scan after saving."),
        juce::MessageBoxIconType::NoIcon, nullptr);

    // The toggle is a member used again each time the dialog opens, so its text and state are set
    // anew here. The window only displays it and does not own it.
    defaultFolderToggle.setButtonText (juce::translate ("Folder 1 (default)") + ":   " + firstDefault);
    defaultFolderToggle.setToggleState (scanDefaultFolder, juce::dontSendNotification);
    defaultFolderToggle.setSize (560, 26);
    window->addCustomComponent (&defaultFolderToggle);
    window->addTextEditor ("folder1", texts[0], juce::translate ("Folder") + " " + "2");
    window->addTextEditor ("folder2", texts[1], juce::translate ("Folder") + " " + "3");
    window->addButton (juce::translate ("Save"), 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton (juce::translate ("Cancel"), 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertKeys::focusFieldsFirst (*window);

    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    window->enterModalState (true,
                             juce::ModalCallbackFunction::create (
                                 [panel, window] (int result)
                                 {
                                     // Frees the window on every way out of this callback,
                                     // including the early returns.
                                     std::unique_ptr<juce::AlertWindow> owned (window);
                                     if (panel == nullptr)
                                         return;
                                     // The toggle is the panel's: take it back before the window goes.
                                     owned->removeChildComponent (&panel->defaultFolderToggle);
                                     if (result != 1)
                                         return;

                                     // The texts are copied out here because the editors go away
                                     // with the window when the callback ends.
                                     juce::StringArray typed;
                                     for (const auto* name : { "folder1", "folder2" })
                                         typed.add (owned->getTextEditorContents (name));
                                     panel->applyFolderChoice (panel->defaultFolderToggle.getToggleState(), typed);
                                 }));
}

// Checks all typed folders before storing anything, then updates the scan flag, writes the
// settings and reports the result. One relative path rejects the whole entry, including the tick
// box.
void PluginManagerComponent::applyFolderChoice (bool scanDefaultFolder, const juce::StringArray& typedFolders)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::StringArray folders, notFullPaths;
    for (const auto& typed : typedFolders)
    {
        const auto text = typed.trim();
        // An empty box is not an error: it adds no folder, and saving then clears what was stored
        // for it.
        if (text.isEmpty())
            continue;
        // A relative folder would depend on where the host happened to start.
        if (! text.startsWithChar ('/'))
        {
            notFullPaths.add (text);
            continue;
        }
        // Two folders at most are kept. Normalising first lets "/a/b/" and "/a//b" count as the
        // same folder, so they are stored once.
        if (folders.size() < 2)
            folders.addIfNotAlreadyThere (normalisedFolder (text));
    }

    if (! notFullPaths.isEmpty())
    {
        // Nothing is stored; the dialog comes back with what was typed so it is not lost.
        statusLabel.setText (managerStatus (juce::translate ("folders not saved: type full paths starting with /")
                                            + " (" + notFullPaths.joinIntoString (", ") + ")"),
                             juce::dontSendNotification);
        // The old window still exists at this point, but its callback has already taken the toggle
        // out, so the new dialog can use it.
        if (! locked)
            showFoldersDialog (scanDefaultFolder, typedFolders);
        return;
    }

    scanManager.scanDefaultVst3Folder.store (scanDefaultFolder);

    bool saved = false;
    if (auto* settings = scanManager.appProperties.getUserSettings())
    {
        settings->setValue ("scanDefaultVst3Folder", scanDefaultFolder);
        // Both folders go into one setting, separated by a line break.
        settings->setValue ("vst3SearchPaths", folders.joinIntoString ("\n"));
        // saved stays false when there is no settings file as well as when writing fails, so the
        // single check below covers both.
        saved = settings->saveIfNeeded();
    }

    if (! saved)
    {
        scanManager.appendLog ("[WARN] VST3 folders could not be written to the settings file");
        statusLabel.setText (managerStatus (juce::translate ("folders could not be saved: the settings file is "
                                                             "not available")),
                             juce::dontSendNotification);
        return;
    }

    auto status = juce::translate ("folders saved - run Scan All to pick them up");
    if (! folders.isEmpty())
    {
        // The folders are walked only after a successful save. The count is information for the
        // user; nothing is added to the catalogue until a scan runs.
        const auto count = countVst3Entries (folders);
        status << " (" << juce::String (count.entries) << (count.complete ? "" : "+") << " "
               << juce::translate ("plugin entries found in your folders") << ")";
    }
    statusLabel.setText (managerStatus (status), juce::dontSendNotification);
}

//==============================================================================
void PluginManagerComponent::removeMissingPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;

    std::set<juce::String> installedAudioUnits;
    for (auto* format : m.formatManager.getFormats())
    {
        if (format == nullptr || ! format->getName().containsIgnoreCase ("AudioUnit"))
            continue;
        // Identifiers are lower-cased here and again at the lookup, so a difference in letter case
        // does not make an installed Audio Unit look missing.
        for (const auto& id : format->searchPathsForPlugins (format->getDefaultLocationsToSearch(), true, false))
            installedAudioUnits.insert (id.toLowerCase());
    }

    int removed = 0;
    // getTypes returns a copy of the list, so removing entries from knownList inside the loop does
    // not disturb the iteration.
    for (const auto& d : m.knownList.getTypes())
    {
        const auto& where = d.fileOrIdentifier;
        bool missing = false;
        if (isAudioUnit (d) || where.startsWithIgnoreCase ("AudioUnit:"))
        {
            // Without any installed Audio Unit to compare with, none is judged missing.
            missing = ! installedAudioUnits.empty() && installedAudioUnits.count (where.toLowerCase()) == 0;
        }
        else
        {
            // Any other entry needs a full path: one that does not start with "/" counts as
            // missing without a look at the disk.
            missing = ! where.startsWithChar ('/') || PluginFolders::kindOf (where) == PluginFolders::Kind::missing;
        }

        if (missing)
        {
            m.knownList.removeType (d);
            ++removed;
        }
    }

    // Saving is skipped when nothing was removed; the status line still reports 0.
    if (removed > 0)
        m.saveToProperties();

    statusLabel.setText (managerStatus (juce::String (removed) + " " + juce::translate ("missing plugin(s) removed")),
                         juce::dontSendNotification);
    refreshLists();
}

//==============================================================================
void PluginManagerComponent::onResetScanClicked (bool shiftHeld)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (scanManager.scannerThread != nullptr)
        return;
    if (locked || scanManager.liveModeLocked.load())
    {
        refuseWhileLocked (juce::translate ("Reset plugin database"));
        return;
    }

    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    if (! shiftHeld)
    {
        presentMaintenanceAlert (
            juce::MessageBoxOptions()
                .withIconType (juce::MessageBoxIconType::QuestionIcon)
                .withTitle (juce::translate ("Reset scan"))
                .withMessage (juce::translate (
                    "This empties the scanned catalogue so the next 'Scan All' rebuilds it from zero.\n\nYour My "
                    "list, your Blacklist and the measured latencies are KEPT: they are stored per plugin, so every "
                    "plugin gets its state back after the rescan."))
                .withButton (juce::translate ("Reset scan"))
                .withButton (juce::translate ("Cancel")),
            [panel] (int result)
            {
                if (panel != nullptr)
                    panel->confirmResetScanOnly (result);
            });
        return;
    }

    presentMaintenanceAlert (
        juce::MessageBoxOptions()
            .withIconType (juce::MessageBoxIconType::WarningIcon)
            .withTitle (juce::translate ("Reset plugin database"))
            .withMessage (juce::translate (
                "This deletes the ENTIRE plugin scan: the catalogue, your My list, the blacklist and every per-plugin "
                "setting (latency, time-bypass). You start from zero.\n\nUse 'Scan All' afterwards to rebuild. This "
                "can't be undone."))
            .withButton (juce::translate ("Reset everything"))
            .withButton (juce::translate ("Cancel")),
        [panel] (int result)
        {
            if (panel != nullptr)
                panel->confirmResetEverything (result);
        });
}

// Only result 1 goes ahead. Any other answer, such as Cancel or a closed alert, leaves the
// catalogue alone.
void PluginManagerComponent::confirmResetScanOnly (int result)
{
    if (result == 1)
        resetCatalogue (false);
}

void PluginManagerComponent::confirmResetEverything (int result)
{
    if (result == 1)
        resetCatalogue (true);
}

// Empties the catalogue and the scan records; with everything set it also clears the time
// bypasses, exclusions, My list and user blacklist. The order is to clear in memory, save, then
// refresh the view.
void PluginManagerComponent::resetCatalogue (bool everything)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;
    // The answer may come after a scan started or Live mode began: emptying the catalogue
    // under a running scan would mix two catalogues.
    if (m.scannerThread != nullptr || locked || m.liveModeLocked.load())
        return;

    // Counted before clearing, because the log and status messages below need the old number.
    const int removed = m.knownList.getNumTypes();
    m.knownList.clear();
    m.knownList.clearBlacklistedFiles();
    {
        // The two mutexes are taken one after the other in separate blocks and never held
        // together, so no lock order has to be kept between them.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.reportedLatencies.clear();
        m.scannedFileFingerprints.clear();
        m.scanFailedFiles.clear();
        m.dawLockedFiles.clear();
        m.auComponentVersions.clear();
        if (everything)
        {
            m.pluginTimeBypass.clear();
            m.excludedPlugins.clear();
            m.myListPlugins.clear();
            m.userBlacklistedPlugins.clear();
            // Otherwise the next start would fill My list from the catalogue again.
            m.myListMigrated = true;
        }
    }
    {
        const std::lock_guard<std::mutex> lock (m.preflightMutex);
        m.preflightValidatedCache.clear();
    }
    m.clearInHostCrashMarkers();

    if (everything)
        m.appendLog ("Plugin database reset (" + juce::String (removed)
                     + " plugins removed). Use Scan All to rebuild.");
    else
        m.appendLog ("Scan reset (" + juce::String (removed)
                     + " plugins removed). My list and Blacklist kept. Use Scan All to rebuild.");

    // Both saves come after all the clearing, and outside the locks, so what is written is the
    // emptied state.
    m.saveToProperties();
    m.savePreflightCache();

    if (everything)
        statusLabel.setText (managerStatus (juce::String (removed) + " "
                                            + juce::translate ("plugins removed - use Scan All to rebuild")),
                             juce::dontSendNotification);

    lastSeenCatalogueCount = -1; // the timer re-reads the emptied catalogue
    // When a handler is set it takes over the refresh, and the two calls below are skipped.
    // Without one the panel refreshes itself.
    if (onCatalogueReset)
    {
        onCatalogueReset();
        return;
    }
    refreshLists();
    refreshLog();
}

//==============================================================================
bool PluginManagerComponent::sweepRefused()
{
    if (locked || scanManager.liveModeLocked.load())
    {
        refuseWhileLocked (juce::translate ("Plugin blacklist"));
        return true;
    }
    return scanManager.scannerThread != nullptr || measuring || scanManager.inHostMeasureRunning.load();
}

void PluginManagerComponent::finishSweep (const juce::Array<juce::PluginDescription>& collected,
                                          const juce::String& what)
{
    // moveToState writes its own status text, so the count has to be set after it. With nothing
    // collected no move is made and the line reports 0.
    if (! collected.isEmpty())
        moveToState (collected, toBlacklist);
    statusLabel.setText (managerStatus (juce::String (collected.size()) + " " + what), juce::dontSendNotification);
}

// Collects plugins whose latency in milliseconds lies above the threshold. At 48000 Hz, 4800
// samples are exactly 100 ms, so with a threshold of 100 that plugin stays and one with 4801
// samples is swept.
void PluginManagerComponent::blacklistHighLatencyPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (sweepRefused())
        return;

    auto& m = scanManager;
    const double rate = displaySampleRate();
    const int thresholdMs = m.highLatencyThresholdMs.load();

    juce::Array<juce::PluginDescription> collected;
    for (const auto& d : m.knownList.getTypes())
    {
        int samples = m.getReportedLatencySamples (d);
        if (samples < 1) // unknown, unmeasurable or none
            continue;
        // A plugin whose latency can be switched off is judged by what it can reach.
        const int minimum = m.latencyDb.findMin (d);
        // A minimum of 0 spares the plugin altogether. A positive minimum replaces the reported
        // figure when it is smaller, and a negative one leaves the reported figure to decide.
        if (minimum == 0)
            continue;
        if (minimum > 0)
            samples = std::min (samples, minimum);

        if (static_cast<double> (samples) * 1000.0 / rate > static_cast<double> (thresholdMs)
            && ! m.isUserBlacklisted (d))
            collected.add (d);
    }
    finishSweep (collected, juce::translate ("high-latency plugin(s) blacklisted"));
}

void PluginManagerComponent::blacklistInstrumentPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (sweepRefused())
        return;

    juce::Array<juce::PluginDescription> collected;
    for (const auto& d : scanManager.knownList.getTypes())
        if (isInstrumentCategory (d.category) && ! scanManager.isUserBlacklisted (d))
            collected.add (d);
    finishSweep (collected, juce::translate ("virtual instrument(s) blacklisted"));
}

// Blacklists one format of each plugin that exists in both: Audio Units when the argument is true,
// VST3 otherwise. The first pass gathers the keys of the copies to keep and the second collects
// the other format's entries with a matching key. Both passes read the same copy of the list.
void PluginManagerComponent::applyDuplicateFormatFilter (bool blacklistAudioUnits)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (sweepRefused())
        return;

    auto& m = scanManager;
    const auto plugins = m.knownList.getTypes();
    const auto isKept = [blacklistAudioUnits] (const juce::PluginDescription& d)
    { return blacklistAudioUnits ? isVst3 (d) : isAudioUnit (d); };
    const auto isSwept = [blacklistAudioUnits] (const juce::PluginDescription& d)
    { return blacklistAudioUnits ? isAudioUnit (d) : isVst3 (d); };

    // Only a usable twin protects: a copy whose twin is blacklisted stays, so both are never lost.
    std::set<juce::String> keepers;
    for (const auto& d : plugins)
        if (isKept (d) && ! m.isUserBlacklisted (d))
            keepers.insert (formatDuplicateKeyFor (d, isAudioUnit (d)));

    juce::Array<juce::PluginDescription> collected;
    // A plugin that exists only in the swept format finds no keeper and stays.
    for (const auto& d : plugins)
        if (isSwept (d) && ! m.isUserBlacklisted (d) && keepers.count (formatDuplicateKeyFor (d, isAudioUnit (d))) > 0)
            collected.add (d);

    finishSweep (collected,
                 blacklistAudioUnits ? juce::translate ("AU duplicate(s) blacklisted")
                                     : juce::translate ("VST3 duplicate(s) blacklisted"));
}

// Stores a new threshold from the text field, or puts the field back to the value in force. The
// settings file is touched only when the number really changes.
void PluginManagerComponent::onHighLatencyThresholdChanged()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& m = scanManager;
    // The false argument sets the text without a change message, so restoring the field does not
    // announce itself as an edit.
    const auto showCurrent
        = [this, &m] { thresholdEditor.setText (juce::String (m.highLatencyThresholdMs.load()), false); };

    // Return, then the loss of focus the refusal's alert causes, both land here: only a
    // text that differs from the threshold in force is a change to refuse or store.
    if (thresholdEditor.getText() == juce::String (m.highLatencyThresholdMs.load()))
        return;

    if (locked || m.liveModeLocked.load())
    {
        // The field is restored before the alert opens, so when the alert takes the focus and this
        // method runs again, the text already equals the threshold and no second alert appears.
        showCurrent();
        refuseWhileLocked (juce::translate ("Plugin blacklist"));
        return;
    }

    const auto typed = leadingInteger (thresholdEditor.getText());
    // Zero, negative numbers and text without a leading number are ignored, and the field returns
    // to the old value.
    if (typed > 0)
    {
        // Limited to 1 to 100000 before narrowing to 32 bits: "250000" stores 100000, "12.7"
        // stores 12.
        const auto value = static_cast<juce::int32> (juce::jlimit<juce::int64> (1, 100000, typed));
        // Text can differ while the number is the same, as with "050" and 50; then nothing is
        // written.
        if (value != m.highLatencyThresholdMs.load())
        {
            m.highLatencyThresholdMs.store (value);
            auto* settings = m.appProperties.getUserSettings();
            if (settings != nullptr)
                settings->setValue ("highLatencyThresholdMs", static_cast<int> (value));
            if (settings == nullptr || ! settings->saveIfNeeded())
                m.appendLog ("[WARN] the latency threshold could not be written to the settings file");
        }
    }
    // Shows the number actually in force, so a limited or shortened entry is corrected on screen.
    showCurrent();
}
} // namespace ko
