/*
 * Runs the plugin manager panel against the fixture's scan manager, with no real scan behind it.
 * The tests write the state that a scan would publish (phase, fraction, current file, status line,
 * log lines), call timerCallback() by hand, and read back labels, buttons and bounds. SetUp fills
 * a small catalogue, build() then creates the panel from the manager, and TearDown drops the panel
 * before the rest. State that the constructor reads has to be set before build(). Clicks made with
 * triggerClick() and text change messages arrive through the message loop, so those steps pump
 * messages before checking, while direct onClick() calls need no pumping.
 */
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/CatalogueFixture.h"
#include "Catalogue/PluginScanManager.h"
#include "Live/WatchdogConfig.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Plugins/PluginManagerComponent.h"

#include <map>
#include <mutex>

namespace
{
using ko::PluginManagerComponent;
using ko::test::makePlugin;

// Shared setup plus small writers for the manager fields that the panel polls. A test calls one of
// the writers, then ticks the panel itself, so no check depends on when a real timer fires.
class PluginManagerPanelTest : public ko::test::CatalogueFixture
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        CatalogueFixture::SetUp();
        auto& m = start();
        // These two entries are the baseline behind every "All plugins (2)" check. Tests that need
        // the catalogue to grow add "Gamma Delay" as the third.
        m.knownList.addType (makePlugin ("Alpha Comp", "/opt/vst3/AlphaComp.vst3", 1));
        m.knownList.addType (makePlugin ("Beta Verb", "/opt/vst3/BetaVerb.vst3", 2));
    }

    void TearDown() override
    {
        // The panel was constructed from *manager, so it has to go while the manager still exists.
        panel.reset();
        // A test may end without calling markScanning (false), as the progress row test does, so
        // the thread object is dropped here before the base class tears down.
        if (manager != nullptr)
            manager->scannerThread.reset();
        CatalogueFixture::TearDown();
    }

    PluginManagerComponent& build()
    {
        // On a second call the new panel is constructed before the old one is destroyed, and
        // references returned earlier then dangle. A test that builds twice must take the new
        // reference.
        panel = std::make_unique<PluginManagerComponent> (*manager);
        return *panel;
    }

    void markScanning (bool on) { ko::test::markScanning (*manager, vst3, on); }

    void setProgress (int phase, float fraction, const juce::String& file)
    {
        // Phase and fraction are written outside the lock; progressLock guards the file string.
        manager->scanPhase = phase;
        manager->scanFraction = fraction;
        const std::lock_guard<std::mutex> lock (manager->progressLock);
        manager->scanCurrentItem = file;
    }

    // Sets the activity line. The flag decides whether the panel adds running seconds to the text,
    // and the text is stored first, with the lock released before the flag changes.
    void setItem (const juce::String& item, bool inProgress)
    {
        {
            const std::lock_guard<std::mutex> lock (manager->wavesStatusLock);
            manager->wavesStatusLine = item;
        }
        manager->wavesShellActive = inProgress;
    }

    juce::String progressText() const { return panel->progressLabel.getText(); }

    juce::VST3PluginFormat vst3;
    std::unique_ptr<PluginManagerComponent> panel;
};

//==============================================================================
TEST_F (PluginManagerPanelTest, ConstructionBuildsEveryControlIdle)
{
    auto& p = build();
    EXPECT_EQ (p.getWidth(), 1040);
    EXPECT_EQ (p.getHeight(), 760);

    // One expected row per button. isVisible() reads the component's own flag, so the result does
    // not depend on the panel being on screen.
    struct Control
    {
        juce::Button* button;
        const char* text;
        bool visible;
        bool hasTooltip;
    };
    const Control controls[] = {
        { &p.clearSearchButton, "X", false, true },
        { &p.directionButton, "Asc", true, true },
        { &p.addToMyListButton, "Add to My list >", true, true },
        { &p.blacklistFromCatalogueButton, "Blacklist >", true, true },
        { &p.blacklistFromMyListButton, "Blacklist >", true, true },
        { &p.removeButton, "< Remove", true, true },
        { &p.restoreButton, "< Restore", true, true },
        { &p.scanAllButton, "Scan All", true, true },
        { &p.resetScanButton, "Reset Scan", true, true },
        { &p.removeMissingButton, "Remove missing", true, false },
        { &p.foldersButton, "VST3 folders...", true, true },
        { &p.diagnoseButton, "Diagnose", true, true },
        { &p.closeButton, "Close", true, false },
        { &p.helpButton, "Help", false, true },
        { &p.measureButton, "Measure latency (selected)", true, true },
        { &p.blacklistInstrumentButton, "Blacklist Instrument", true, true },
        { &p.editMostUsedButton, "Edit most-used plugins...", true, true },
        { &p.blacklistHighLatencyButton, "Blacklist high latency", true, true },
        { &p.blacklistAuDuplicatesButton, "Blacklist AU duplicates (keep VST3)", true, true },
        { &p.blacklistVst3DuplicatesButton, "Blacklist VST3 duplicates (keep AU)", true, true },
        { &p.validateButton, "Validate (selected)", true, true },
        { &p.nanInfToggle, "Auto-silence & flag a plugin producing corrupted audio (NaN/Inf)", true, true },
        { &p.secondaryDisplayToggle, "Open plugin windows on the secondary display", false, false },
    };
    for (const auto& c : controls)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (c.button->getParentComponent(), &p);
        EXPECT_EQ (c.button->getButtonText(), c.text);
        EXPECT_EQ (c.button->isVisible(), c.visible);
        EXPECT_EQ (c.button->getTooltip().isNotEmpty(), c.hasTooltip);
    }
    // This toggle has no parent after construction, so it cannot be a row in the table above,
    // which requires the panel as parent.
    EXPECT_EQ (p.defaultFolderToggle.getParentComponent(), nullptr);

    EXPECT_EQ (p.getStatusText(), "Manager");
    EXPECT_EQ (p.progressLabel.getText(), "Idle");
    EXPECT_TRUE (p.activityLabel.getText().isEmpty());
    EXPECT_FALSE (p.progressBar.isVisible());
    EXPECT_EQ (p.progressBar.getParentComponent(), &p);
    EXPECT_FALSE (p.isTimerRunning());
    EXPECT_FALSE (p.searchKeyboard.isVisible());
    EXPECT_EQ (p.orderByBox.getNumItems(), 5);
    EXPECT_EQ (p.orderByBox.getSelectedId(), 1);
    // Item indexes start at 0 while the selected id above is 1 for the first entry, so index 4 is
    // the last of the five.
    EXPECT_EQ (p.orderByBox.getItemText (4), "Lookahead");
    EXPECT_EQ (p.thresholdEditor.getText(), juce::String (manager->highLatencyThresholdMs.load()));
    EXPECT_EQ (p.msLabel.getText(), "ms");
    EXPECT_EQ (p.catalogueTitle.getText(), "All plugins (2)");
    EXPECT_TRUE (p.logView.isReadOnly());
    EXPECT_TRUE (p.logView.isMultiLine());

    // Passing true makes the editor send its change message, which is what shows the "X" button.
    // That message is posted, not called directly, hence the pump before the check.
    p.searchBox.setText ("alpha", true);
    ko::test::pumpMessagesFor (20);
    EXPECT_TRUE (p.clearSearchButton.isVisible());
    p.clearSearchButton.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_FALSE (p.clearSearchButton.isVisible());
}

TEST_F (PluginManagerPanelTest, LayoutAtTheDefaultSize)
{
    auto& p = build();
    // Puts the bottom row into a known state: no "Close", but "Help" and the secondary display
    // toggle shown. Passing a null settings pointer is enough to make that toggle visible.
    // resized() is then called by hand so the layout takes the new visibility into account.
    p.closeButton.setVisible (false);
    p.setSecondaryDisplayPreference (nullptr, {});
    p.helpButton.setVisible (true);
    p.resized();

    using R = juce::Rectangle<int>;
    // The numbers follow from a 10 px margin on a 1040 px panel, which leaves x from 10 to 1030.
    // The three lists share 1020 - 2 * 8 = 1004 px: two get 334 and the last takes the remainder,
    // 336, so it ends exactly at 694 + 336 = 1030. A change to a margin or gap shifts many rows at
    // once.
    const std::pair<juce::Component*, R> expected[] = {
        { &p.statusLabel, R (10, 10, 330, 32) },
        { &p.searchBox, R (348, 10, 350, 32) },
        { &p.clearSearchButton, R (700, 13, 26, 26) },
        { &p.orderByLabel, R (738, 10, 70, 32) },
        { &p.orderByBox, R (814, 10, 150, 32) },
        { &p.directionButton, R (970, 10, 60, 32) },
        { &p.catalogueTitle, R (10, 48, 334, 22) },
        { &p.myListTitle, R (352, 48, 334, 22) },
        { &p.blacklistTitle, R (694, 48, 336, 22) },
        { p.catalogueList.get(), R (10, 74, 334, 342) },
        { p.myListList.get(), R (352, 74, 334, 342) },
        { p.blacklistList.get(), R (694, 74, 336, 342) },
        { &p.addToMyListButton, R (10, 420, 165, 34) },
        { &p.blacklistFromCatalogueButton, R (179, 420, 165, 34) },
        { &p.removeButton, R (352, 420, 165, 34) },
        { &p.blacklistFromMyListButton, R (521, 420, 165, 34) },
        { &p.restoreButton, R (694, 420, 336, 34) },
        { &p.activityLabel, R (10, 460, 1020, 22) },
        { &p.progressLabel, R (10, 484, 1020, 22) },
        { &p.progressBar, R (850, 484, 180, 22) },
        { &p.logView, R (10, 510, 1020, 30) },
        { &p.nanInfToggle, R (14, 548, 321, 38) },
        { &p.secondaryDisplayToggle, R (14, 586, 321, 38) },
        { &p.editMostUsedButton, R (359, 549, 190, 36) },
        { &p.diagnoseButton, R (359, 587, 190, 36) },
        { &p.removeMissingButton, R (359, 625, 190, 36) },
        { &p.blacklistInstrumentButton, R (704, 549, 190, 36) },
        { &p.blacklistHighLatencyButton, R (704, 587, 190, 36) },
        { &p.thresholdEditor, R (900, 589, 90, 32) },
        { &p.msLabel, R (994, 587, 24, 36) },
        { &p.blacklistAuDuplicatesButton, R (704, 625, 190, 36) },
        { &p.blacklistVst3DuplicatesButton, R (704, 663, 190, 36) },
        { &p.foldersButton, R (10, 712, 120, 38) },
        { &p.helpButton, R (136, 712, 70, 38) },
        { &p.measureButton, R (212, 712, 200, 38) },
        { &p.validateButton, R (418, 712, 150, 38) },
        { &p.scanAllButton, R (814, 712, 125, 38) },
        { &p.resetScanButton, R (945, 712, 85, 38) },
    };
    for (const auto& [component, bounds] : expected)
        EXPECT_EQ (component->getBounds(), bounds) << component->getName() << " / " << bounds.toString();

    // Without "Help" the measure button moves into its place; "Close" pushes the right group left.
    p.helpButton.setVisible (false);
    // "Close" is 70 px wide with a 6 px gap, so the right group moves by 76: "Reset Scan" goes
    // from 945 to 869, ends at 954, and "Close" starts at 960. "Help" has the same width and gap,
    // which is why the measure button drops from 212 to 136.
    p.closeButton.setVisible (true);
    p.resized();
    EXPECT_EQ (p.measureButton.getX(), 136);
    EXPECT_EQ (p.closeButton.getBounds(), R (960, 712, 70, 38));
    EXPECT_EQ (p.resetScanButton.getX(), 945 - 76);
    EXPECT_EQ (p.scanAllButton.getX(), 814 - 76);

    // The expanded log takes its 80 px from the lists, not from the tools.
    p.toggleLogExpanded();
    // The bottom edge stays at 540 in both states: 510 + 30 collapsed, 430 + 110 expanded. That is
    // why the tools underneath do not move.
    EXPECT_EQ (p.logView.getBounds(), R (10, 430, 1020, 110));
    EXPECT_EQ (p.catalogueList->getHeight(), 342 - 80);
    EXPECT_EQ (p.blacklistInstrumentButton.getBounds(), R (704, 549, 190, 36));

    // The on-screen keyboard takes its strip below the top row.
    p.toggleLogExpanded();
    // The log is collapsed again first, so only the keyboard affects the positions. It is centred,
    // (1040 - 560) / 2 = 240, and its 240 px height plus a 6 px gap pushes the titles from 48 to
    // 294.
    p.searchKeyboard.setVisible (true);
    p.resized();
    EXPECT_EQ (p.searchKeyboard.getBounds(), R (240, 48, 560, 240));
    EXPECT_EQ (p.catalogueTitle.getY(), 48 + 246);

    // A panel squeezed to nothing lays out without negative sizes.
    p.setSize (30, 20);
    for (auto* child : p.getChildren())
        EXPECT_GE (child->getWidth(), 0);
}

TEST_F (PluginManagerPanelTest, LiveLockDisablesWhatChangesTheCatalogue)
{
    auto& p = build();
    // What the settings window does for a panel built in Live mode.
    p.locked = true;
    for (auto* b : std::initializer_list<juce::Component*> {
             &p.scanAllButton, &p.resetScanButton, &p.removeMissingButton, &p.foldersButton, &p.diagnoseButton,
             &p.validateButton, &p.secondaryDisplayToggle })
        b->setEnabled (false);
    p.updateMoveButtonsEnabled();

    for (auto* b : { &p.addToMyListButton, &p.blacklistFromCatalogueButton, &p.blacklistFromMyListButton,
                     &p.removeButton, &p.restoreButton, &p.blacklistHighLatencyButton, &p.blacklistInstrumentButton,
                     &p.blacklistAuDuplicatesButton, &p.blacklistVst3DuplicatesButton, &p.measureButton })
        EXPECT_FALSE (b->isEnabled()) << b->getButtonText();

    // Searching, sorting, the threshold, the most-used list and the NaN/Inf switch stay usable
    // under the lock.
    for (auto* c :
         std::initializer_list<juce::Component*> { &p.searchBox, &p.orderByBox, &p.directionButton, &p.thresholdEditor,
                                                   &p.editMostUsedButton, &p.nanInfToggle })
        EXPECT_TRUE (c->isEnabled());

    // Ending a scan or a measurement display keeps the lock's buttons disabled.
    p.enterScanningUi();
    EXPECT_TRUE (p.scanAllButton.isEnabled()); // it is the stop button now
    // Without the lock, leaving the scan display enables "Reset Scan" again. Here both finalize
    // calls have to respect the flag, or ending a scan would quietly undo the lock.
    p.finalizeScanUi();
    EXPECT_FALSE (p.scanAllButton.isEnabled());
    EXPECT_FALSE (p.resetScanButton.isEnabled());
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");
    p.finalizeMeasureUi();
    EXPECT_FALSE (p.resetScanButton.isEnabled());
    EXPECT_FALSE (p.addToMyListButton.isEnabled());
}

//==============================================================================
TEST_F (PluginManagerPanelTest, APanelBuiltWhileBusyResumesItsDisplay)
{
    // Set before build(), because the constructor is what picks up a scan already in progress and
    // starts the timer.
    markScanning (true);
    {
        auto& p = build();
        EXPECT_TRUE (p.scanningDisplay);
        EXPECT_EQ (p.scanAllButton.getButtonText(), "Stop scan");
        EXPECT_TRUE (p.scanAllButton.isEnabled());
        EXPECT_FALSE (p.resetScanButton.isEnabled());
        EXPECT_EQ (p.getStatusText(), "Manager - scanning... (Stop scan keeps found)");
        EXPECT_TRUE (p.isTimerRunning());
        EXPECT_EQ (p.getTimerInterval(), 100);
        EXPECT_FALSE (p.addToMyListButton.isEnabled());
    }
    // Cleared before the second panel is built, so that one finds only the measurement running and
    // not a scan as well.
    markScanning (false);

    manager->inHostMeasureRunning = true;
    auto& p = build();
    EXPECT_TRUE (p.measuring);
    EXPECT_EQ (p.measureButton.getButtonText(), "Stop");
    EXPECT_EQ (p.progressLabel.getText(), "Measuring latency...");
    EXPECT_FALSE (p.scanAllButton.isEnabled());
    EXPECT_FALSE (p.resetScanButton.isEnabled());
    EXPECT_FALSE (p.addToMyListButton.isEnabled());
    EXPECT_TRUE (p.isTimerRunning());
    EXPECT_EQ (p.getTimerInterval(), 100);

    // While the in-host measurement runs a tick touches nothing; once it ends the display goes idle.
    p.timerCallback();
    EXPECT_EQ (p.progressLabel.getText(), "Measuring latency...");
    manager->inHostMeasureRunning = false;
    p.timerCallback();
    EXPECT_FALSE (p.measuring);
    EXPECT_FALSE (p.isTimerRunning());
    EXPECT_EQ (p.progressLabel.getText(), "Idle");
    EXPECT_EQ (p.measureButton.getButtonText(), "Measure latency (selected)");
    EXPECT_TRUE (p.resetScanButton.isEnabled());
    EXPECT_TRUE (p.addToMyListButton.isEnabled());
}

TEST_F (PluginManagerPanelTest, ProgressRowShowsPhaseFileAndSecondsOnIt)
{
    auto& p = build();
    // The scanning mark has to stay set during all the ticks below. A tick that finds no scanner
    // ends the scan display and resets the row to "Idle".
    markScanning (true);
    p.enterScanningUi();

    struct Case
    {
        int phase;
        // The fractions that reach the bar unchanged, 0.25 and 0.5, are exact in float, so they
        // still compare equal after widening to double.
        float fraction;
        const char* file;
        const char* row;
        double value;
        bool barShown;
    };
    // Each row covers a rule of the display. The path is cut to its file name. A fraction above 1
    // is capped, 1.7 giving 1.0, and a negative one becomes -1.0 and hides the bar. An empty file
    // shows no seconds. Phase 0 shows neither seconds nor bar, even with a fraction of 0.5. A
    // phase without a label, such as 7, leaves the prefix out but keeps the seconds and the bar.
    const Case cases[] = {
        { 1, 0.25f, "/opt/vst3/Foo.vst3", "Scanning: Foo.vst3 (0s)", 0.25, true },
        { 1, 1.7f, "/opt/vst3/Foo.vst3", "Scanning: Foo.vst3 (0s)", 1.0, true },
        { 1, -0.5f, "", "Scanning: ", -1.0, false },
        { 2, 0.5f, "/opt/vst3/Bar.vst3", "Measuring latency: Bar.vst3 (0s)", 0.5, true },
        { 0, 0.5f, "/opt/vst3/Bar.vst3", "IdleBar.vst3", 0.5, false },
        { 7, 0.5f, "/opt/vst3/Baz.vst3", "Baz.vst3 (0s)", 0.5, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.row);
        setProgress (c.phase, c.fraction, c.file);
        p.timerCallback();
        EXPECT_EQ (progressText(), c.row);
        EXPECT_DOUBLE_EQ (p.progressValue, c.value);
        EXPECT_EQ (p.progressBar.isVisible(), c.barShown);
    }

    // The seconds count from the moment the file first appeared and restart with the next file.
    setProgress (1, 0.5f, "/opt/vst3/Foo.vst3");
    p.timerCallback();
    // Moving the stamp back by 3000 ms stands in for waiting three seconds. The tick before it is
    // needed, since that is when the stamp for this file is taken.
    p.fileStampMs -= 3000;
    p.timerCallback();
    EXPECT_EQ (progressText(), "Scanning: Foo.vst3 (3s)");
    setProgress (1, 0.6f, "/opt/vst3/Qux.vst3");
    p.timerCallback();
    EXPECT_EQ (progressText(), "Scanning: Qux.vst3 (0s)");
    EXPECT_TRUE (p.isTimerRunning());
}

TEST_F (PluginManagerPanelTest, ActivityLineCountsSecondsOnlyWhileTheItemRuns)
{
    auto& p = build();
    // A phase other than 0 is needed here, because the activity line leaves out its seconds in
    // phase 0.
    setProgress (1, 0.1f, "/opt/vst3/Foo.vst3");

    setItem ("Waves shell: WaveShell1 (retry 2)", true);
    p.timerCallback();
    EXPECT_EQ (p.activityLabel.getText(), "Waves shell: WaveShell1 (retry 2)  (0s)");
    p.startStampMs -= 2000;
    p.timerCallback();
    EXPECT_EQ (p.activityLabel.getText(), "Waves shell: WaveShell1 (retry 2)  (2s)");

    setItem ("Waves shell: WaveShell1 done", false);
    p.timerCallback();
    EXPECT_EQ (p.activityLabel.getText(), "Waves shell: WaveShell1 done");
    // A stamp of 0 means no item is being timed. Without this reset the next running item would
    // carry on from the old start time instead of showing 0s.
    EXPECT_EQ (p.startStampMs, 0u);

    // The next running item counts from zero; in phase 0 no seconds are shown.
    setItem ("Waves shell: WaveShell2", true);
    p.timerCallback();
    EXPECT_EQ (p.activityLabel.getText(), "Waves shell: WaveShell2  (0s)");
    setProgress (0, 0.0f, "");
    p.timerCallback();
    EXPECT_EQ (p.activityLabel.getText(), "Waves shell: WaveShell2");
}

TEST_F (PluginManagerPanelTest, TicksMirrorTheLogAndRefreshListsWhenTheCatalogueGrows)
{
    auto& p = build();
    // -1 can never equal a real catalogue size, so the first tick sees a difference and refreshes
    // the lists.
    EXPECT_EQ (p.lastSeenCatalogueCount, -1);

    // A plugin the lists have not seen yet: the first tick refreshes them.
    manager->knownList.addType (makePlugin ("Gamma Delay", "/opt/vst3/GammaDelay.vst3", 3));
    EXPECT_EQ (p.catalogueTitle.getText(), "All plugins (2)");
    // Five lines more than the log holds, so the limit of 1000 checked below is really reached.
    for (int i = 0; i < 1005; ++i)
        manager->appendLog ("line " + juce::String (i));
    p.timerCallback();
    EXPECT_EQ (p.catalogueTitle.getText(), "All plugins (3)");
    EXPECT_EQ (p.lastSeenCatalogueCount, 3);

    const auto lines = manager->getLogLines();
    ASSERT_EQ (lines.size(), 1000);
    EXPECT_EQ (p.logView.getText(), lines.joinIntoString ("\n"));
    EXPECT_EQ (p.logView.getCaretPosition(), p.logView.getTotalNumChars());
    EXPECT_TRUE (p.logView.getHighlightedRegion().isEmpty());

    // A user who moved the caret up is taken back to the newest line by the next tick.
    p.logView.setCaretPosition (0);
    // No log line was added since the last tick, so this shows that the caret is moved even when
    // the text is unchanged.
    p.timerCallback();
    EXPECT_EQ (p.logView.getCaretPosition(), p.logView.getTotalNumChars());
}

TEST_F (PluginManagerPanelTest, LeavingTheScanDisplayReportsTheCatalogue)
{
    auto& p = build();
    markScanning (true);
    p.enterScanningUi();
    EXPECT_FALSE (p.resetScanButton.isEnabled());
    setProgress (1, 0.5f, "/opt/vst3/Foo.vst3");
    // Stays on the activity line after the scan display ends, whereas the progress row goes back
    // to "Idle".
    setItem ("item", false);
    p.timerCallback();
    EXPECT_TRUE (p.progressBar.isVisible());

    // A measurement ending during the scan leaves the timer to the scan display.
    p.measuring = true;
    p.finalizeMeasureUi();
    EXPECT_TRUE (p.isTimerRunning());
    EXPECT_FALSE (p.measuring);

    // The scanner is gone: the next tick ends the display.
    markScanning (false);
    // Added just before the closing tick, so the 3 in the status text and in the title shows that
    // both are counted at the end of the scan.
    manager->knownList.addType (makePlugin ("Gamma Delay", "/opt/vst3/GammaDelay.vst3", 3));
    p.timerCallback();
    EXPECT_FALSE (p.scanningDisplay);
    EXPECT_FALSE (p.isTimerRunning());
    EXPECT_EQ (p.progressLabel.getText(), "Idle");
    EXPECT_FALSE (p.progressBar.isVisible());
    EXPECT_EQ (p.progressValue, 0.0);
    EXPECT_EQ (p.activityLabel.getText(), "item");
    EXPECT_EQ (p.scanAllButton.getButtonText(), "Scan All");
    EXPECT_TRUE (p.resetScanButton.isEnabled());
    EXPECT_EQ (p.getStatusText(), "Manager - 3 plugins");
    EXPECT_EQ (p.catalogueTitle.getText(), "All plugins (3)");
}

//==============================================================================
TEST_F (PluginManagerPanelTest, NumberPadTypesIntoTheThresholdThroughItsFilter)
{
    auto& p = build();
    auto& pad = p.numberPad;
    EXPECT_FALSE (pad.isVisible());

    // Presses the keys one character at a time by calling their handlers directly. getKey()
    // returns null for a key the pad does not have, so pass only characters that exist on it.
    const auto press = [&pad] (const char* keys)
    {
        for (const auto* k = keys; *k != 0; ++k)
            pad.getKey (juce::String::charToString (*k))->onClick();
    };
    p.thresholdEditor.setText ({}, false);
    press ("125");
    EXPECT_EQ (p.thresholdEditor.getText(), "125");
    press ("<");
    EXPECT_EQ (p.thresholdEditor.getText(), "12");
    press ("C");
    EXPECT_EQ (p.thresholdEditor.getText(), "");
    press ("1234567"); // the editor takes six characters at most
    EXPECT_EQ (p.thresholdEditor.getText(), "123456");
    // There is no decimal key, so the pad can enter whole milliseconds only.
    EXPECT_EQ (pad.getKey ("."), nullptr);

    // Shown by a tap, above the editor and right-aligned with it; keys 52 x 42 from (8, 8).
    p.toggleNumberPad();
    ASSERT_TRUE (pad.isVisible());
    const auto editor = p.thresholdEditor.getBounds();
    // The offset of 202 is the pad's height of 196 plus a 6 px gap. For an editor at (900, 589)
    // that is 90 px wide, the pad lands at (990 - 180, 589 - 202) = (810, 387).
    EXPECT_EQ (pad.getBounds(), juce::Rectangle<int> (editor.getRight() - 180, editor.getY() - 202, 180, 196));
    EXPECT_EQ (pad.getKey ("1")->getBounds(), juce::Rectangle<int> (8, 8, 52, 42));
    for (auto* key : pad.getChildren())
    {
        EXPECT_EQ (key->getWidth(), 52);
        EXPECT_EQ (key->getHeight(), 42);
        // A key that took keyboard focus would pull it away from the field being edited.
        EXPECT_FALSE (key->getWantsKeyboardFocus());
        EXPECT_FALSE (key->getMouseClickGrabsKeyboardFocus());
    }
    // The last child is drawn on top, so the open pad is not covered by the controls it overlaps.
    EXPECT_EQ (p.getIndexOfChildComponent (&pad), p.getNumChildComponents() - 1);

    // Near the top-left corner the pad goes to (8, 8) instead of off the panel.
    p.setSize (60, 300);
    // These two checks make sure the corner case is really hit. With a right edge below 188 = 180
    // + 8 the usual position would start left of x = 8, and with a top of at most 210 = 202 + 8 it
    // would not lie below y = 8.
    ASSERT_LT (p.thresholdEditor.getRight(), 188);
    ASSERT_LE (p.thresholdEditor.getY(), 210);
    EXPECT_EQ (pad.getPosition(), juce::Point<int> (8, 8));

    // A second tap hides it; "Blacklist high latency" hides it too.
    p.toggleNumberPad();
    EXPECT_FALSE (pad.isVisible());
    p.toggleNumberPad();
    p.blacklistHighLatencyButton.onClick();
    EXPECT_FALSE (pad.isVisible());
}

//==============================================================================
// The lists' "Reset" buttons ask first, work in Live mode too, and touch only their own list.
TEST_F (PluginManagerPanelTest, ListResetsAskThenEmptyOnlyTheirList)
{
    auto& m = *manager;
    m.knownList.addType (makePlugin ("Gamma Delay", "/opt/vst3/GammaDelay.vst3", 3));
    // A copy of the descriptions, so it can still be used after the restart further down.
    const auto types = m.knownList.getTypes();
    ASSERT_EQ (types.size(), 3);
    m.setInMyList (types[0], true);
    m.setInMyList (types[1], true);
    m.setUserBlacklisted (types[2], true, "needs a licence");

    auto& p = build();
    p.locked = true;
    auto& mine = *p.getList (ko::myListBucket);
    auto& banned = *p.getList (ko::blacklistBucket);
    EXPECT_EQ (p.getList (ko::catalogueBucket)->getResetButton().getParentComponent(), nullptr);
    EXPECT_EQ (mine.getResetButton().getTooltip(), "Empties My list. The catalogue and the Blacklist are kept.");
    EXPECT_TRUE (banned.getResetButton().getTooltip().startsWith ("Empties the Blacklist"));

    // Answers the open question box: 1 confirms, any test passing 0 cancels. It waits for the box
    // because triggerClick() only posts the click. A failed ASSERT in here returns from the
    // lambda, not from the test.
    const auto answer = [] (int result)
    {
        ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 2000);
        auto* window = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        ASSERT_NE (window, nullptr);
        window->exitModalState (result);
        ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 2000);
        ko::test::pumpMessagesFor (20); // the result callback runs after the window left the stack
    };

    // Cancelled: nothing changes.
    mine.getResetButton().triggerClick();
    answer (0);
    EXPECT_EQ (mine.getNumRows(), 2);

    mine.getResetButton().triggerClick();
    answer (1);
    EXPECT_EQ (mine.getNumRows(), 0);
    EXPECT_EQ (banned.getNumRows(), 1);
    EXPECT_EQ (p.getList (ko::catalogueBucket)->getNumRows(), 3);
    EXPECT_TRUE (m.getUserBlacklistReason (types[2]) == "needs a licence");

    // The emptied list stays empty across a restart.
    panel.reset();
    auto& restarted = restart();
    // Looks up the entry by name in the restarted catalogue. An unknown name gives an empty
    // description instead of a failure, so the number of types is asserted before the first
    // lookup.
    const auto named = [&restarted] (const juce::String& name)
    {
        for (const auto& d : restarted.knownList.getTypes())
            if (d.name == name)
                return d;
        return juce::PluginDescription();
    };
    ASSERT_EQ (restarted.knownList.getNumTypes(), 3);
    EXPECT_FALSE (restarted.isInMyList (named (types[0].name)));
    EXPECT_FALSE (restarted.isInMyList (named (types[1].name)));
    restarted.setUserBlacklisted (named ("Gamma Delay"), true, "needs a licence");

    auto& q = build();
    q.getList (ko::blacklistBucket)->getResetButton().triggerClick();
    answer (1);
    const auto gamma = named ("Gamma Delay");
    EXPECT_FALSE (restarted.isUserBlacklisted (gamma));
    // The reset has to clear the stored reason along with the flag, and the plugin must not end up
    // in My list as a result.
    EXPECT_TRUE (restarted.getUserBlacklistReason (gamma).isEmpty());
    EXPECT_FALSE (restarted.isInMyList (gamma));
    EXPECT_EQ (q.getList (ko::blacklistBucket)->getNumRows(), 0);
    EXPECT_EQ (q.getList (ko::catalogueBucket)->getNumRows(), 3);

    // Answered after the panel is gone: ignored.
    restarted.setUserBlacklisted (gamma, true, "again");
    q.getList (ko::blacklistBucket)->getResetButton().triggerClick();
    // The box must be open before the panel is destroyed, otherwise the posted click would vanish
    // with its button and the late answer would not be tested. The box outlives the panel, so
    // answer() still finds it.
    ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }, 2000);
    panel.reset();
    answer (1);
    EXPECT_TRUE (restarted.isUserBlacklisted (gamma));
}

TEST_F (PluginManagerPanelTest, SecondaryDisplayAndNanInfTogglesStoreTheirSettings)
{
    auto& p = build();
    // Stored before the preference is handed over, since setSecondaryDisplayPreference() reads the
    // value into the toggle.
    settings().setValue ("pluginsOnSecondaryDisplay", true);

    int changes = 0;
    p.setSecondaryDisplayPreference (properties.get(), [&] { ++changes; });
    EXPECT_TRUE (p.secondaryDisplayToggle.isVisible());
    EXPECT_TRUE (p.secondaryDisplayToggle.getToggleState());
    // Depends on the machine running the test, so the disabled state is checked only when fewer
    // than two displays are connected.
    if (juce::Desktop::getInstance().getDisplays().displays.size() < 2)
    {
        EXPECT_FALSE (p.secondaryDisplayToggle.isEnabled());
        EXPECT_EQ (p.secondaryDisplayToggle.getTooltip(), "Connect a second display to use this option.");
    }

    p.secondaryDisplayToggle.setToggleState (false, juce::dontSendNotification);
    // Called directly because a posted click has no effect on a disabled button, and the toggle is
    // disabled on a machine with one display.
    p.secondaryDisplayToggle.onClick();
    // The default is the opposite of the expected value, so false can only come from what was
    // stored. The watchdog check at the end does the same with the values swapped.
    EXPECT_FALSE (settings().getBoolValue ("pluginsOnSecondaryDisplay", true));
    EXPECT_EQ (changes, 1);

    // Without a settings file nothing is stored, but the callback still runs.
    p.setSecondaryDisplayPreference (nullptr, [&] { ++changes; });
    p.secondaryDisplayToggle.onClick();
    EXPECT_EQ (changes, 2);

    // NaN/Inf: without a watchdog only the toggle changes; with one, the switch and its setting.
    p.nanInfToggle.triggerClick();
    ko::test::pumpMessagesFor (20);
    ko::WatchdogConfig watchdog (*properties);
    p.watchdogConfig = &watchdog;
    // The click above already flipped the toggle, so its state is set explicitly.
    // onNanInfToggled() then copies that state to the watchdog and to the settings.
    p.nanInfToggle.setToggleState (true, juce::dontSendNotification);
    p.onNanInfToggled();
    EXPECT_TRUE (watchdog.nanInfDetection.load());
    EXPECT_TRUE (settings().getBoolValue ("watchdogNanInfDetection", false));
}
} // namespace
