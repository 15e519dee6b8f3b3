/*
 * Exercises the upkeep commands of the plugin manager panel: the blacklist sweeps, the latency
 * threshold, the folders dialog, the removal of missing entries and the two resets. Each test
 * fills a manager with invented catalogue entries, opens a panel on it and calls the panel's
 * handlers directly. Message boxes are not shown but recorded together with their callbacks, so a
 * test decides when and how each is answered; the folders dialog is a real window. Many tests also
 * count writes of the settings file, because a command should save once when it changed something
 * and not at all otherwise.
 */
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/CatalogueFixture.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/SettingsOptions.h"
#include "Support/MessagePump.h"
#include "Support/SettingsWriteCounter.h"
#include "Support/X11Errors.h"
#include "UI/Plugins/PluginManagerComponent.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <vector>

namespace
{
using ko::PluginManagerComponent;
using ko::test::makePlugin;
using ko::test::SettingsWriteCounter;

// A plugin row of the sweep fixture: format, facts and whether it starts blacklisted.
struct Row
{
    const char* name;
    const char* maker;
    const char* format;
    const char* category;
    int latency; // stored as measured; 0 and below as given
    int minimum; // reachable minimum; below -10: none recorded
    bool banned; // user-blacklisted before the sweep
};

// The value that marks a row without a reachable minimum. fillSweepCatalogue records a minimum
// when it is greater than this, so the 0 of "SwitchOff" is a real one.
constexpr int noMinimum = -100;

// Each group has rows that just qualify and rows that just don't. At 48 kHz, 60 ms is 2880
// samples, so "At60" is on the limit and stays while "Over60" goes. "SwitchOff" and "ReachesTen"
// measure 100 ms but can get down to 0 and 10 ms, so they stay too. A changed row may alter the
// expected lists of several sweeps, since each sweep sees the whole table.
const Row sweepRows[] = {
    // high latency (60 ms threshold)
    { "At60", "Lat", "VST3", "Fx", 2880, noMinimum, false },
    { "Over60", "Lat", "VST3", "Fx", 2881, noMinimum, false },
    { "Unknown", "Lat", "VST3", "Fx", -1, noMinimum, false },
    { "Unmeasurable", "Lat", "VST3", "Fx", -2, noMinimum, false },
    { "Zero", "Lat", "VST3", "Fx", 0, noMinimum, false },
    { "SwitchOff", "Lat", "VST3", "Fx", 4800, 0, false },
    { "ReachesTen", "Lat", "VST3", "Fx", 4800, 480, false },
    { "BannedSlow", "Lat", "VST3", "Fx", 9000, noMinimum, true },
    // instruments
    { "Synth A", "Inst", "VST3", "Instrument|Synth", -1, noMinimum, false },
    { "Piano B", "Inst", "VST3", "  instrument ", -1, noMinimum, false },
    { "Trigger", "Inst", "VST3", "Fx|Instrument", -1, noMinimum, false },
    { "Synthish", "Inst", "VST3", "Synth", -1, noMinimum, false },
    // format twins
    { "Comp (m->s)", "Maker", "AudioUnit", "Fx", -1, noMinimum, false },
    { "Comp Mono/Stereo", " maker ", "VST3", "Fx", -1, noMinimum, false },
    { "Gate (M)", "Maker", "AudioUnit", "Fx", -1, noMinimum, false }, // upper-case ending: not mapped
    { "Gate Mono", "Maker", "VST3", "Fx", -1, noMinimum, false },
    { "Tilt (M)", "Maker", "AudioUnit", "Fx", -1, noMinimum, false },
    { "tilt (m)", "MAKER", "VST3", "Fx", -1, noMinimum, false },
    { "Verb (m)", "Maker", "AudioUnit", "Fx", -1, noMinimum, false },
    { "Verb Mono", "Maker", "VST3", "Fx", -1, noMinimum, true }, // twin not usable
    { "Delay (s)", "Maker", "AudioUnit", "Fx", -1, noMinimum, false },
    { "Delay (s)", "Maker", "AudioUnit", "Fx", -1, noMinimum, false }, // a second copy
    { "Delay Stereo", "Maker", "VST3", "Fx", -1, noMinimum, false },
};

// Adds a panel and a record of its message boxes to the catalogue fixture, with helpers to fill
// the sweep catalogue and to work the real folders dialog.
class PluginMaintenanceTest : public ko::test::CatalogueFixture
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors(); // the folders dialog is a real alert window
        CatalogueFixture::SetUp();
        start();
    }

    // Modal windows go first, then the panel, and the base comes last because the panel refers to
    // the manager the base looks after.
    void TearDown() override
    {
        closeModals();
        panel.reset();
        CatalogueFixture::TearDown();
    }

    // Opens a new panel on the current manager and forgets earlier alerts, so the indexes into
    // alerts and answers start again from 0.
    void makePanel()
    {
        panel = std::make_unique<PluginManagerComponent> (*manager);
        alerts.clear();
        answers.clear();
        // Stands in for the message box: the options are kept for checking and the callback for
        // later. A test answers by calling it, with 1 to accept and 0 to cancel.
        panel->maintenanceAlertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> cb)
        {
            alerts.push_back (options);
            answers.push_back (std::move (cb));
        };
    }

    // Turns the table into catalogue entries with their latency, minimum and blacklist state, and
    // saves at the end.
    void fillSweepCatalogue()
    {
        // The running number gives each entry its own path and id. Without it the two "Delay (s)"
        // rows would be one and the same plugin.
        int uid = 1;
        for (const auto& r : sweepRows)
        {
            auto d
                = makePlugin (r.name, juce::String ("/opt/p/") + juce::String (uid) + ".vst3", uid, r.maker, r.format);
            // An Audio Unit is named by an identifier and not by a file, so the made-up path is
            // replaced.
            if (juce::String (r.format) == "AudioUnit")
                d.fileOrIdentifier = "AudioUnit:Effects/aufx," + juce::String (uid);
            d.category = r.category;
            ++uid;
            manager->knownList.addType (d);
            if (r.latency >= 1)
                manager->setReportedLatencySamples (d, r.latency, 48000);
            else
            {
                // Zero and the negative values go straight into the map, which keeps them exactly
                // as the table gives them. The map belongs to the manager's shared state, hence
                // the lock.
                const std::lock_guard<std::mutex> lock (manager->listMutex);
                manager->reportedLatencies[d.createIdentifierString().toStdString()] = r.latency;
            }
            if (r.minimum > noMinimum)
                manager->latencyDb.setUserMin (d, r.minimum, "lookahead off", 48000);
            if (r.banned)
                manager->setUserBlacklisted (d, true, "kept");
        }
        // Done before a test starts its write counter, so that filling the catalogue isn't charged
        // to a sweep.
        manager->saveToProperties();
    }

    // Rows blacklisted now that did not start so, by name in sorted order.
    juce::StringArray newlyBanned()
    {
        // The comparison goes by name, which would also hide another entry sharing the name of a
        // row that started banned. A name is listed once per entry, so both copies of "Delay (s)"
        // appear.
        juce::StringArray names;
        for (const auto& d : manager->knownList.getTypes())
        {
            bool startedBanned = false;
            for (const auto& r : sweepRows)
                if (d.name == r.name && r.banned)
                    startedBanned = true;
            if (manager->isUserBlacklisted (d) && ! startedBanned)
                names.add (d.name);
        }
        // With false the order is case-sensitive: capitals come before small letters, and "tilt
        // (m)" therefore ends up last.
        names.sort (false);
        return names;
    }

    // Takes back what the previous sweep did, so that each case begins with the same catalogue.
    // Rows that started banned keep their ban and its reason.
    void unbanAllButTheStartingOnes()
    {
        ko::PluginScanManager::ScopedExclusionBatch batch (*manager);
        for (const auto& d : manager->knownList.getTypes())
        {
            bool startedBanned = false;
            for (const auto& r : sweepRows)
                if (d.name == r.name && r.banned)
                    startedBanned = true;
            if (! startedBanned && manager->isUserBlacklisted (d))
                manager->setUserBlacklisted (d, false, {});
        }
    }

    // Waits for the dialog, which may open a little after the call that asked for it. The result
    // is null if nothing modal appears in time or if it isn't an alert window.
    juce::AlertWindow* openDialog()
    {
        ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 2000);
        return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    }

    // Ends the dialog with the given result, 1 for OK and 0 for Cancel. The window must not be
    // used afterwards.
    void closeDialog (juce::AlertWindow& window, int result)
    {
        window.exitModalState (result);
        ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 2000);
        // The dialog's callback runs from the message loop, so this gives it time to store the
        // choice or to ask again.
        ko::test::pumpMessagesFor (20);
    }

    // Cancels whatever is still open, so a test that stopped half-way leaves no window behind for
    // the next one.
    void closeModals()
    {
        while (auto* modal = juce::Component::getCurrentlyModalComponent())
        {
            modal->exitModalState (0);
            ko::test::pumpMessagesFor (20);
        }
    }

    juce::String setting (const juce::String& key) { return settings().getValue (key); }

    std::unique_ptr<PluginManagerComponent> panel;
    std::vector<juce::MessageBoxOptions> alerts;
    // Parallel to alerts: the callback at an index answers the alert at the same index.
    std::vector<std::function<void (int)>> answers;
};

//==============================================================================
TEST_F (PluginMaintenanceTest, EachSweepBlacklistsExactlyItsRowsWithOneSave)
{
    // The catalogue is filled before the panel opens, so the panel starts with the complete list.
    fillSweepCatalogue();
    makePanel();

    struct Case
    {
        const char* what;
        std::function<void (PluginManagerComponent&)> sweep;
        double sampleRate; // 0: no provider installed
        const char* expected;
        const char* status;
    };
    // "Piano B" shows that the category is trimmed and compared without case, while "Trigger"
    // stays because Instrument isn't its first part. Among the twins, "(m->s)" matches
    // "Mono/Stereo" and "(s)" matches "Stereo". "Gate (M)" finds no partner, and "Verb (m)" stays
    // because its partner is itself blacklisted. "BannedSlow" is far over the limit but was banned
    // already, so it isn't counted.
    const Case cases[] = {
        { "high latency", [] (PluginManagerComponent& p) { p.blacklistHighLatencyPlugins(); }, 0.0, "Over60",
          "Manager - 1 high-latency plugin(s) blacklisted" },
        // 2881 samples are 30 ms at 96 kHz.
        { "high latency at 96k", [] (PluginManagerComponent& p) { p.blacklistHighLatencyPlugins(); }, 96000.0, "",
          "Manager - 0 high-latency plugin(s) blacklisted" },
        { "instruments", [] (PluginManagerComponent& p) { p.blacklistInstrumentPlugins(); }, 0.0, "Piano B|Synth A",
          "Manager - 2 virtual instrument(s) blacklisted" },
        { "AU twins", [] (PluginManagerComponent& p) { p.applyDuplicateFormatFilter (true); }, 0.0,
          "Comp (m->s)|Delay (s)|Delay (s)|Tilt (M)", "Manager - 4 AU duplicate(s) blacklisted" },
        { "VST3 twins", [] (PluginManagerComponent& p) { p.applyDuplicateFormatFilter (false); }, 0.0,
          "Comp Mono/Stereo|Delay Stereo|tilt (m)", "Manager - 3 VST3 duplicate(s) blacklisted" },
    };

    SettingsWriteCounter counter (home.settingsFile());
    for (const auto& c : cases)
    {
        // Done before the write count is taken, so that saving the unbans isn't mistaken for the
        // sweep's own save.
        unbanAllButTheStartingOnes();
        ASSERT_TRUE (newlyBanned().isEmpty()) << c.what;
        panel->measureConfigProvider = nullptr;
        if (c.sampleRate > 0.0)
            panel->measureConfigProvider = [rate = c.sampleRate] {
                // The rate decides how long a number of samples lasts. With no provider 2881
                // samples come out just above 60 ms, as at 48 kHz; at 96 kHz even the 4800 of
                // "SwitchOff" are just 50 ms.
                return PluginManagerComponent::MeasureConfig { rate, 256 };
            };

        const int before = counter.writes();
        c.sweep (*panel);
        EXPECT_EQ (newlyBanned().joinIntoString ("|"), c.expected) << c.what;
        EXPECT_EQ (panel->getStatusText(), c.status) << c.what;
        // One write however many rows change: the AU sweep bans four and still saves once. A sweep
        // that finds nothing leaves the file alone.
        EXPECT_EQ (counter.writes() - before, juce::String (c.expected).isEmpty() ? 0 : 1) << c.what;
    }
    EXPECT_TRUE (alerts.empty());
}

// Two kinds of refusal: Live mode explains itself with an alert for each attempt, whereas a
// measurement in progress makes the sweeps return without a word. Neither may touch the blacklist
// or the file.
TEST_F (PluginMaintenanceTest, SweepsRefuseInLiveModeAndStayQuietWhileBusy)
{
    fillSweepCatalogue();
    makePanel();
    SettingsWriteCounter counter (home.settingsFile());
    const int before = counter.writes();

    const std::function<void (PluginManagerComponent&)> sweeps[] = {
        [] (PluginManagerComponent& p) { p.blacklistHighLatencyPlugins(); },
        [] (PluginManagerComponent& p) { p.blacklistInstrumentPlugins(); },
        [] (PluginManagerComponent& p) { p.applyDuplicateFormatFilter (true); },
        [] (PluginManagerComponent& p) { p.applyDuplicateFormatFilter (false); },
    };

    panel->locked = true;
    // A marker text that no sweep would write; finding it again at the end proves that none of
    // them reached its report.
    panel->statusLabel.setText ("untouched", juce::dontSendNotification);
    for (const auto& sweep : sweeps)
        sweep (*panel);
    ASSERT_EQ (alerts.size(), 4u);
    for (const auto& alert : alerts)
        EXPECT_TRUE (alert.getMessage().startsWith ("Plugin blacklist ")) << alert.getMessage();

    alerts.clear();
    panel->locked = false;
    // The two signs of being busy, one in the manager and one in the panel, are set one after the
    // other and never together, so each has to stop the sweeps by itself.
    manager->inHostMeasureRunning = true;
    for (const auto& sweep : sweeps)
        sweep (*panel);
    manager->inHostMeasureRunning = false;
    panel->measuring = true;
    for (const auto& sweep : sweeps)
        sweep (*panel);
    panel->measuring = false;

    EXPECT_TRUE (alerts.empty());
    EXPECT_EQ (panel->getStatusText(), "untouched");
    EXPECT_TRUE (newlyBanned().isEmpty());
    EXPECT_EQ (counter.writes() - before, 0);
}

// The cases run in order and build on one another, as the stored threshold carries over. After
// "45", both "0" and the empty text leave 45 in force, "12.7" is cut to 12 and "999999" is held at
// 100000.
TEST_F (PluginMaintenanceTest, ThresholdEditorStoresWholeMillisecondsWithinLimits)
{
    makePanel();
    struct Case
    {
        const char* typed;
        int stored; // threshold in force afterwards
        bool written;
    };
    const Case cases[] = {
        { "45", 45, true },         { "0", 45, false },          { "", 45, false },       { "12.7", 12, true },
        { "999999", 100000, true }, { "100000", 100000, false }, { ".5", 100000, false },
    };

    SettingsWriteCounter counter (home.settingsFile());
    for (const auto& c : cases)
    {
        const int before = counter.writes();
        panel->thresholdEditor.setText (c.typed, false);
        // Called directly, as no Return key or loss of focus is simulated for these cases.
        panel->onHighLatencyThresholdChanged();
        EXPECT_EQ (manager->highLatencyThresholdMs.load(), c.stored) << c.typed;
        // Whatever was typed, the editor ends up showing the number in force, so refused or
        // trimmed input doesn't stay on screen.
        EXPECT_EQ (panel->thresholdEditor.getText(), juce::String (c.stored)) << c.typed;
        // Typing "100000" while 100000 is in force is valid but changes nothing, so it isn't
        // written either.
        EXPECT_EQ (counter.writes() - before, c.written ? 1 : 0) << c.typed;
        EXPECT_EQ (settings().getIntValue ("highLatencyThresholdMs"), c.stored) << c.typed;
    }

    // Locked: the editor shows the threshold in force again and nothing is stored. Return
    // and then the focus loss the alert causes refuse once.
    panel->locked = true;
    panel->thresholdEditor.setText ("7", false);
    panel->thresholdEditor.onReturnKey();
    panel->thresholdEditor.onFocusLost();
    EXPECT_EQ (manager->highLatencyThresholdMs.load(), 100000);
    EXPECT_EQ (panel->thresholdEditor.getText(), "100000");
    // Return and the loss of focus both ran the handler, yet there is a single alert.
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_TRUE (alerts[0].getMessage().startsWith ("Plugin blacklist ")) << alerts[0].getMessage();
}

//==============================================================================
TEST_F (PluginMaintenanceTest, FoldersDialogStoresNormalisedFullPathsOnly)
{
    makePanel();
    const auto plugins = home.root().getChildFile ("plugins");
    // Makes one plugin as a bundle folder and, below, one as a plain file in a subfolder; these
    // are the two entries the final status text counts.
    ASSERT_TRUE (plugins.getChildFile ("Comp.vst3/Contents").createDirectory());
    ASSERT_TRUE (plugins.getChildFile ("deeper").createDirectory());
    ASSERT_TRUE (plugins.getChildFile ("deeper/Gate.vst3").replaceWithText ("x"));
    // A link back up the tree: the walk must end and count each plugin once.
    ASSERT_EQ (::symlink ("..", plugins.getChildFile ("deeper/loop").getFullPathName().toRawUTF8()), 0);

    // Opens the dialog three times: an entry that is refused, the corrected one, and a cancel. The
    // settings are compared after each, and at the end the locked panel must open none.
    panel->onFoldersClicked();
    auto* window = openDialog();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getTextEditorContents ("folder1"), "");
    EXPECT_TRUE (panel->defaultFolderToggle.getToggleState());
    // Outer spaces, the doubled slash and "deeper/.." all have to go, which leaves the plain
    // plugins folder.
    window->getTextEditor ("folder1")->setText ("  " + plugins.getFullPathName() + "//deeper/../ ");
    window->getTextEditor ("folder2")->setText ("relative/folder");
    panel->defaultFolderToggle.setToggleState (false, juce::dontSendNotification);
    closeDialog (*window, 1);

    // A relative folder stores nothing and asks again with what was typed.
    EXPECT_EQ (setting ("vst3SearchPaths"), "");
    // The switch was turned off in the dialog, but one bad folder rejects the whole choice, so the
    // manager still scans the default folder.
    EXPECT_TRUE (manager->scanDefaultVst3Folder.load());
    EXPECT_TRUE (panel->getStatusText().startsWith ("Manager - folders not saved")) << panel->getStatusText();
    // The first window is finished, so the pointer is fetched again for the dialog that opened in
    // its place.
    window = openDialog();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getTextEditorContents ("folder2"), "relative/folder");
    EXPECT_FALSE (panel->defaultFolderToggle.getToggleState());
    // Now the same folder as the first field apart from the trailing slash, so the two must merge
    // into one entry.
    window->getTextEditor ("folder2")->setText (plugins.getFullPathName() + "/");
    closeDialog (*window, 1);

    // The same folder typed twice is stored once, tidied.
    EXPECT_EQ (setting ("vst3SearchPaths"), plugins.getFullPathName());
    // The fallback is true, so reading false shows that the value really was written.
    EXPECT_FALSE (settings().getBoolValue ("scanDefaultVst3Folder", true));
    EXPECT_FALSE (manager->scanDefaultVst3Folder.load());
    EXPECT_EQ (panel->getStatusText(),
               "Manager - folders saved - run Scan All to pick them up (2 plugin entries found in your folders)");

    // Cancel changes nothing.
    panel->onFoldersClicked();
    window = openDialog();
    ASSERT_NE (window, nullptr);
    // Opened afresh, the dialog shows the tidied path from the settings and not the text that was
    // typed.
    EXPECT_EQ (window->getTextEditorContents ("folder1"), plugins.getFullPathName());
    window->getTextEditor ("folder1")->setText ("");
    closeDialog (*window, 0);
    EXPECT_EQ (setting ("vst3SearchPaths"), plugins.getFullPathName());

    // Locked: no dialog at all.
    panel->locked = true;
    panel->onFoldersClicked();
    // Gives a dialog that was wrongly opened the time to appear before its absence is checked.
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

// The panel must not claim a save that failed, though the choice still applies to the running
// manager.
TEST_F (PluginMaintenanceTest, FoldersThatCannotBeWrittenAreNotReportedAsSaved)
{
    // The settings folder cannot be made: a file stands where it should go.
    manager.reset();
    // A plain file with the name of the folder that the settings path needs, so the folder can't
    // be created.
    const auto blocker = home.root().getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    auto options = ko::settingsOptions();
    options.folderName = "blocker/settings";
    // Replaced after the old manager is gone and before start is called, so the next manager works
    // with the unusable location.
    properties = std::make_unique<juce::ApplicationProperties>();
    properties->setStorageParameters (options);
    start();
    makePanel();

    // Calls the step behind the dialog directly, as the dialog itself has no part in this case.
    panel->applyFolderChoice (false, { "/opt/plugins" });
    EXPECT_EQ (panel->getStatusText(), "Manager - folders could not be saved: the settings file is not available");
    EXPECT_FALSE (manager->scanDefaultVst3Folder.load()); // this run still follows the switch
    EXPECT_EQ (blocker.loadFileAsString(), "not a folder");
}

//==============================================================================
TEST_F (PluginMaintenanceTest, RemoveMissingDropsOnlyEntriesWithoutFiles)
{
    // One entry per kind of location: a file, a bundle folder, a path with nothing there, an empty
    // path and an Audio Unit identifier. The two without anything on disk behind them go, and the
    // bundle shows that a folder counts as present.
    const auto file = home.root().getChildFile ("here.vst3");
    const auto bundle = home.root().getChildFile ("bundle.vst3");
    ASSERT_TRUE (file.replaceWithText ("x"));
    ASSERT_TRUE (bundle.createDirectory());
    const auto here = makePlugin ("Here", file.getFullPathName(), 1);
    const auto folder = makePlugin ("Bundle", bundle.getFullPathName(), 2);
    const auto gone = makePlugin ("Gone", home.root().getChildFile ("gone.vst3").getFullPathName(), 3);
    const auto empty = makePlugin ("Empty", "", 4);
    const auto au = makePlugin ("AU", "AudioUnit:Effects/aufx,abcd", 5, "Maker", "AudioUnit");
    for (const auto& d : { here, folder, gone, empty, au })
        manager->knownList.addType (d);
    // Puts the entry that is about to be dropped on My list, to show below that losing the
    // catalogue entry doesn't cost it its place there.
    manager->setInMyList (gone, true);
    manager->saveToProperties();
    makePanel();

    SettingsWriteCounter counter (home.settingsFile());
    int before = counter.writes();
    panel->removeMissingPlugins();
    EXPECT_EQ (panel->getStatusText(), "Manager - 2 missing plugin(s) removed");
    EXPECT_EQ (counter.writes() - before, 1);
    juce::StringArray left;
    for (const auto& d : manager->knownList.getTypes())
        left.add (d.name);
    left.sort (false);
    // No Audio Unit is installed here to compare with, so none is judged missing.
    EXPECT_EQ (left.joinIntoString ("|"), "AU|Bundle|Here");
    EXPECT_TRUE (manager->isInMyList (gone)); // its per-plugin state stays
    EXPECT_EQ (panel->catalogueTitle.getText(), "All plugins (3)");

    // A second run finds nothing to remove, so it reports zero and must not write the file.
    before = counter.writes();
    panel->removeMissingPlugins();
    EXPECT_EQ (panel->getStatusText(), "Manager - 0 missing plugin(s) removed");
    EXPECT_EQ (counter.writes() - before, 0);
}

//==============================================================================
TEST_F (PluginMaintenanceTest, ResetsAskFirstAndKeepWhatTheySay)
{
    // One plugin is on My list with a latency and a time bypass, the other is blacklisted with a
    // reason. This gives each kind of state that a reset may keep or drop something to show.
    const auto a = makePlugin ("Alpha", "/opt/p/a.vst3", 1);
    const auto b = makePlugin ("Beta", "/opt/p/b.vst3", 2);
    manager->knownList.addType (a);
    manager->knownList.addType (b);
    manager->setInMyList (a, true);
    manager->setUserBlacklisted (b, true, "noisy");
    manager->setReportedLatencySamples (a, 64, 48000);
    {
        // These are set directly in the manager's shared containers, so the list lock is held, in
        // a block of its own that ends before saveToProperties is called.
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        manager->pluginTimeBypass[a.createIdentifierString().toStdString()] = 4.0;
        manager->scanFailedFiles.insert ("/opt/p/broken.vst3");
    }
    manager->saveToProperties();
    makePanel();
    int resets = 0;
    panel->onCatalogueReset = [&resets] { ++resets; };

    // Cancel first: nothing changes.
    panel->onResetScanClicked (false);
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].getTitle(), "Reset scan");
    EXPECT_EQ (alerts[0].getIconType(), juce::MessageBoxIconType::QuestionIcon);
    // The callback gets 0 for Cancel, and the catalogue must still hold both plugins.
    answers[0](0);
    EXPECT_EQ (manager->knownList.getNumTypes(), 2);

    // Reset scan keeps My list, the blacklist with its reason, time bypass and the latency records.
    panel->onResetScanClicked (false);
    ASSERT_EQ (alerts.size(), 2u);
    // The alerts were not cleared since the cancelled attempt, so this second question is at index
    // 1.
    answers[1](1);
    EXPECT_EQ (manager->knownList.getNumTypes(), 0);
    EXPECT_TRUE (manager->isInMyList (a));
    EXPECT_EQ (manager->getUserBlacklistReason (b), "noisy");
    EXPECT_EQ (manager->getTimeBypassSeconds (a), 4.0);
    EXPECT_EQ (manager->getReportedLatencySamples (a), 64); // found again in the latency records
    {
        // The quick lookup table and the list of failed files are emptied, while the latency read
        // just above still came out as 64.
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        EXPECT_TRUE (manager->reportedLatencies.empty());
        EXPECT_TRUE (manager->scanFailedFiles.empty());
    }
    EXPECT_EQ (manager->getLogLines()[manager->getLogLines().size() - 1],
               "Scan reset (2 plugins removed). My list and Blacklist kept. Use Scan All to rebuild.");
    // -1 can't equal the size of any catalogue, not even an empty one.
    EXPECT_EQ (panel->lastSeenCatalogueCount, -1);
    // Two questions were asked but one was cancelled, so the owner hears of a single reset.
    EXPECT_EQ (resets, 1);

    // Survives a restart: the catalogue stays empty and the lists stay.
    panel.reset();
    // Builds the manager's state from the saved settings again. The panel is dropped first because
    // it refers to the manager.
    restart();
    EXPECT_EQ (manager->knownList.getNumTypes(), 0);
    EXPECT_TRUE (manager->isInMyList (a));
    // The catalogue came back empty, so one plugin is added to give the full reset something to
    // remove; its message then counts 1.
    manager->knownList.addType (a);
    makePanel();

    // Shift: everything goes, with a warning first, and My list is not filled again at the next start.
    panel->onResetScanClicked (true);
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].getTitle(), "Reset plugin database");
    EXPECT_EQ (alerts[0].getIconType(), juce::MessageBoxIconType::WarningIcon);
    // makePanel cleared the record, so this question is at index 0 again.
    answers[0](1);
    EXPECT_EQ (panel->getStatusText(), "Manager - 1 plugins removed - use Scan All to rebuild");
    EXPECT_FALSE (manager->isInMyList (a));
    EXPECT_FALSE (manager->isUserBlacklisted (b));
    EXPECT_EQ (manager->getTimeBypassSeconds (a), 0.0);
    EXPECT_EQ (manager->getLogLines()[manager->getLogLines().size() - 1],
               "Plugin database reset (1 plugins removed). Use Scan All to rebuild.");
    panel.reset();
    restart();
    // A plugin is added and saved so that the next start finds a catalogue that isn't empty. Even
    // then My list must stay as the reset left it, without the plugin.
    manager->knownList.addType (a);
    manager->saveToProperties();
    restart();
    EXPECT_FALSE (manager->isInMyList (a));
}

// The lock is checked twice, when the reset is asked for and when the answer comes, because the
// mode can change while the question is open.
TEST_F (PluginMaintenanceTest, ResetIsRefusedInLiveModeAndAnAnswerAfterLiveModeDoesNothing)
{
    manager->knownList.addType (makePlugin ("Alpha", "/opt/p/a.vst3", 1));
    makePanel();

    // This sets the lock on the manager, where the sweep test sets the panel's own flag.
    manager->liveModeLocked = true;
    panel->onResetScanClicked (true);
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].getTitle(), "Locked in Live Mode");
    EXPECT_TRUE (alerts[0].getMessage().startsWith ("Reset plugin database ")) << alerts[0].getMessage();

    // Asked in Config mode, answered after Live mode began.
    manager->liveModeLocked = false;
    panel->onResetScanClicked (false);
    ASSERT_EQ (alerts.size(), 2u);
    manager->liveModeLocked = true;
    // The user says yes, but Live mode has begun since the question was asked, so the plugin must
    // still be there.
    answers[1](1);
    EXPECT_EQ (manager->knownList.getNumTypes(), 1);

    // An answer after the panel is gone does nothing.
    manager->liveModeLocked = false;
    panel->onResetScanClicked (false);
    ASSERT_EQ (alerts.size(), 3u);
    // A copy of the callback outlives the panel, like a message box answered after the panel was
    // closed. Calling it then must neither reach the destroyed panel nor reset the catalogue.
    auto answer = answers[2];
    panel.reset();
    answer (1);
    EXPECT_EQ (manager->knownList.getNumTypes(), 1);
}
} // namespace
