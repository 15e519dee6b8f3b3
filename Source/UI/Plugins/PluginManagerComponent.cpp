/*
 * Builds and drives the plugin manager panel: three plugin lists side by side, a search box and
 * sort order shared by them, and buttons that move selections, scan, measure or reset. Clicks
 * change either the panel's own sort and search state or the scan manager's lists, and then
 * refresh what is shown. Running scans and measurements are followed by polling: a timer reads the
 * scan manager's atomics and mutex-guarded strings, and puts the controls back once the work has
 * ended. Layout is computed in resized(), whose row heights getMinimumHeight() has to mirror.
 */
#include "UI/Plugins/PluginManagerComponent.h"

#include "Catalogue/PluginScanManager.h"
#include "Live/WatchdogConfig.h"
#include "UI/Plugins/MostUsedMenu.h"

#include <mutex>

namespace ko
{
// The order of construction matters. The three lists must exist before refreshLists() and before
// setSize(), the handlers must be installed before the check for running work, and setSize() comes
// last because it triggers resized(), which dereferences the list pointers.
PluginManagerComponent::PluginManagerComponent (PluginScanManager& manager)
    : scanManager (manager)
{
    statusLabel.setText (juce::translate ("Manager"), juce::dontSendNotification);
    statusLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    statusLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (statusLabel);

    searchBox.setFont (juce::Font (14.0f, juce::Font::plain));
    searchBox.setTextToShowWhenEmpty (juce::translate ("filter all three lists by name, manufacturer or category..."),
                                      juce::Colour (0xFF555555));
    searchBox.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xFF10101A));
    searchBox.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    // Runs on typed edits. Clearing through clearSearch() sends no text change, which is why that
    // method refreshes the lists and hides the button itself.
    searchBox.onTextChange = [this]
    {
        refreshLists();
        clearSearchButton.setVisible (searchBox.getText().isNotEmpty());
    };
    searchBox.onEscapeKey = [this] { clearSearch (false); };
    addAndMakeVisible (searchBox);

    clearSearchButton.setTooltip (juce::translate ("Clear the search"));
    clearSearchButton.onClick = [this] { clearSearch (true); };
    addChildComponent (clearSearchButton);

    addChildComponent (searchKeyboard);
    searchTapToggler.onTap = [this] { toggleSearchKeyboard(); };
    // The true also delivers events from nested children. A TextEditor's text area is a child
    // component, so a tap on the text would otherwise not reach the toggler.
    searchBox.addMouseListener (&searchTapToggler, true);

    orderByLabel.setText (juce::translate ("Order by:"), juce::dontSendNotification);
    orderByLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    orderByLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    orderByLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (orderByLabel);

    // Item ids are the PluginSortField values plus one, because a ComboBox reserves id 0 for
    // "nothing selected". sortFieldChanged() subtracts the one again, so a new item needs an id
    // and an enum value that keep this offset.
    orderByBox.addItem (juce::translate ("Name"), 1);
    orderByBox.addItem (juce::translate ("Manufacturer"), 2);
    orderByBox.addItem (juce::translate ("Latency"), 3);
    orderByBox.addItem (juce::translate ("Type (AU/VST3)"), 4);
    orderByBox.addItem ("Lookahead", 5);
    orderByBox.setSelectedId (1, juce::dontSendNotification);
    orderByBox.onChange = [this] { sortFieldChanged(); };
    addAndMakeVisible (orderByBox);

    directionButton.setButtonText (juce::translate ("Asc"));
    directionButton.setTooltip (juce::translate ("Toggle ascending / descending order."));
    directionButton.onClick = [this] { directionClicked(); };
    addAndMakeVisible (directionButton);

    for (auto* title : { &catalogueTitle, &myListTitle, &blacklistTitle })
    {
        title->setFont (juce::Font (15.0f, juce::Font::bold));
        title->setColour (juce::Label::textColourId, juce::Colours::white);
        title->setJustificationType (juce::Justification::centredLeft);
        addAndMakeVisible (*title);
    }

    // Each list gets a reference back to this panel and the bucket it stands for. getList() maps
    // the bucket back to the list.
    catalogueList = std::make_unique<PluginBucketList> (*this, catalogueBucket);
    myListList = std::make_unique<PluginBucketList> (*this, myListBucket);
    blacklistList = std::make_unique<PluginBucketList> (*this, blacklistBucket);
    for (auto* list : { catalogueList.get(), myListList.get(), blacklistList.get() })
        addAndMakeVisible (*list);

    // One row per move button: the list whose selection is read and the state those plugins are
    // sent to.
    struct MoveButton
    {
        juce::TextButton& button;
        juce::String text;
        juce::String tooltip;
        PluginBucket from;
        TargetState target;
    };
    // No row leads from the Blacklist straight to My list: a restored plugin goes back to the
    // catalogue and has to be added from there.
    const MoveButton moves[] = {
        { addToMyListButton, juce::translate ("Add to My list >"),
          juce::translate ("Move the selected plugins from the catalogue into My list (the set you load from)."),
          catalogueBucket, toMyList },
        { blacklistFromCatalogueButton, juce::translate ("Blacklist >"),
          juce::translate ("Ban the selected plugins: excluded from My list, scans and latency probing."),
          catalogueBucket, toBlacklist },
        { blacklistFromMyListButton, juce::translate ("Blacklist >"),
          juce::translate ("Ban the selected plugins from everything."), myListBucket, toBlacklist },
        { removeButton, juce::translate ("< Remove"),
          juce::translate ("Take the selected plugins out of My list (they stay in the catalogue)."), myListBucket,
          toCatalogue },
        { restoreButton, juce::translate ("< Restore"),
          juce::translate ("Un-blacklist the selected plugins back into the catalogue (not into My list)."),
          blacklistBucket, toCatalogue },
    };
    for (const auto& move : moves)
    {
        move.button.setButtonText (move.text);
        move.button.setTooltip (move.tooltip);
        // The bucket and target are captured by value because the table is a local array that is
        // gone by the time a button is clicked.
        move.button.onClick = [this, from = move.from, target = move.target] { moveSelection (from, target); };
        addAndMakeVisible (move.button);
    }

    // Has to run before the check for running work below: it sets the normal button texts, and
    // would otherwise overwrite the "Stop" and "Stop scan" captions set there.
    installActionHandlers();

    logView.setMultiLine (true, false);
    logView.setReadOnly (true);
    logView.setScrollbarsShown (true);
    logView.setCaretVisible (false);
    logView.setFont (juce::Font (15.0f, juce::Font::plain));
    logView.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xFF10101A));
    logView.setColour (juce::TextEditor::textColourId, juce::Colours::lightgrey);
    addAndMakeVisible (logView);
    logView.addMouseListener (&logTapToggler, true);
    addChildComponent (numberPad);
    thresholdTapToggler.onTap = [this] { toggleNumberPad(); };
    thresholdEditor.addMouseListener (&thresholdTapToggler, true);

    activityLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    activityLabel.setColour (juce::Label::textColourId, juce::Colour (0xFF9CD2FF));
    addAndMakeVisible (activityLabel);

    progressLabel.setText (juce::translate ("Idle"), juce::dontSendNotification);
    progressLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    progressLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    progressLabel.setJustificationType (juce::Justification::centredLeft);
    progressLabel.setMinimumHorizontalScale (1.0f);
    addAndMakeVisible (progressLabel);

    progressBar.setPercentageDisplay (true);
    addChildComponent (progressBar);

    refreshLists();
    refreshLog();

    // A panel opened while the scan manager is busy picks up the display of that work.
    if (scanManager.scannerThread != nullptr)
    {
        // Also starts the polling timer, so a panel opened in mid-scan follows it to the end and
        // then returns to idle by itself.
        enterScanningUi();
    }
    else if (scanManager.inHostMeasureRunning.load (std::memory_order_acquire))
    {
        // With this flag set, timerCallback() watches inHostMeasureRunning and calls
        // finalizeMeasureUi() once it turns false, just as for a measurement started from this
        // panel.
        measuring = true;
        measureButton.setButtonText (juce::translate ("Stop"));
        scanAllButton.setEnabled (false);
        resetScanButton.setEnabled (false);
        updateMoveButtonsEnabled();
        progressLabel.setText (juce::translate ("Measuring latency..."), juce::dontSendNotification);
        startTimer (timerPeriodMs);
    }

    setSize (1040, 760);
}

// Cuts the callbacks that lead back into the panel before its members are destroyed.
PluginManagerComponent::~PluginManagerComponent()
{
    // Cleared first, because a button state change during teardown would otherwise call
    // onScanAllHoverChanged() on a panel that is already being destroyed.
    scanAllButton.onStateChange = nullptr;
    shiftWatcher->stopTimer();
    // The togglers are members, like the editors that hold raw pointers to them. Unregistering
    // here makes the order in which these members are destroyed irrelevant.
    searchBox.removeMouseListener (&searchTapToggler);
    logView.removeMouseListener (&logTapToggler);
    thresholdEditor.removeMouseListener (&thresholdTapToggler);
    stopTimer();
}

// Called once, from the constructor. Texts and tooltips come from a table, and the click handlers
// are attached separately below it, so a new button needs an entry in both places.
void PluginManagerComponent::installActionHandlers()
{
    // One row per button. The literals are kept untranslated here and go through juce::translate
    // when the table is applied.
    struct Action
    {
        juce::Button& button;
        const char* text;
        const char* tooltip; // nullptr: none
        // False adds the button as a hidden child. The secondary display toggle stays that way
        // until setSecondaryDisplayPreference() shows it.
        bool shown;
    };
    const Action actions[] = {
        { scanAllButton, "Scan All",
          "Scans everything: new installs, updates, AND known plugins whose file changed - unchanged plugins are "
          "skipped from the cache, so it's fast. Hold SHIFT and this button becomes 'Deep re-scan': it drops the "
          "caches and the failed markers and re-reads EVERY plugin from disk (slow; use after repairing a licence). "
          "It starts immediately, with no confirmation.",
          true },
        { resetScanButton, "Reset Scan",
          "Empties the scanned catalogue so 'Scan All' rebuilds it from zero. Your My list, your Blacklist and the "
          "measured latencies are KEPT. Hold SHIFT to reset EVERYTHING instead (catalogue + My list + Blacklist). To "
          "empty only My list or only the Blacklist, use the small 'Reset' button on top of each of those lists.",
          true },
        { removeMissingButton, "Remove missing", nullptr, true },
        { foldersButton, "VST3 folders...",
          "Add up to 3 extra folders to scan for VST3 plugins, besides the system default which is always scanned. "
          "Use this if you keep plugins in a custom location. Run a scan after changing the folders.",
          true },
        { diagnoseButton, "Diagnose",
          "Dump a full report into the log: folders, files on disk, blacklist, known plugins. Use it to figure out "
          "why a specific plugin doesn't show up.",
          true },
        { closeButton, "Close", nullptr, true },
        { measureButton, "Measure latency (selected)",
          "Measure the latency of the plugins you selected in the lists (select several, or select all). Light "
          "plugins are measured in parallel without pausing the app. Waves/PACE plugins are measured in-host, one at "
          "a time (the app may pause ~90 s per new Waves shell - you're warned first). Values are cached - plugins "
          "already measured (or that failed before) are skipped. Shift+click retries the failed ones.",
          true },
        { blacklistInstrumentButton, "Blacklist Instrument",
          "Sends every virtual instrument (synths, pianos, samplers, drum machines) to the Blacklist NOW, leaving an "
          "effects-only rack. Amp simulators, drum triggers and other effects meant for instruments are NOT touched. "
          "One pass over the plugins known right now: it is not remembered, so press it again after scanning new "
          "plugins. Anything swept by mistake comes back from 'Show: Blacklisted'.",
          true },
        { editMostUsedButton, "Edit most-used plugins...",
          "The slot picker shows your 5 most-used plugins first (until you type in its search box). Opens the list "
          "so you can remove one of them, or all. They are added automatically as you load plugins.",
          true },
        { blacklistHighLatencyButton, "Blacklist high latency",
          "Sends every plugin whose MEASURED latency is above the ms value on the right to the Blacklist NOW, so it "
          "never loads into a live channel. Only covers plugins you have already measured. Plugins whose latency can "
          "be switched off (the ones labelled 'Lookahead' in the list) are judged by their reachable minimum, so they "
          "are NOT blacklisted. One pass: it is not remembered, so press it again after measuring more plugins.",
          true },
        { blacklistAuDuplicatesButton, "Blacklist AU duplicates (keep VST3)",
          "Finds every plugin installed as BOTH Audio Unit and VST3 (same manufacturer and name; Waves '(m)' / '(s)' "
          "/ '(m->s)' variants match their 'Mono' / 'Stereo' / 'Mono/Stereo' VST3 twins) and sends the AU copy to "
          "the Blacklist NOW, keeping the VST3. A copy is only blacklisted while its twin is usable (not "
          "blacklisted), so you never lose both. One pass over the plugins known right now: it is not remembered, so "
          "press it again after scanning new plugins.",
          true },
        { blacklistVst3DuplicatesButton, "Blacklist VST3 duplicates (keep AU)",
          "Finds every plugin installed as BOTH Audio Unit and VST3 (same manufacturer and name; Waves '(m)' / '(s)' "
          "/ '(m->s)' variants match their 'Mono' / 'Stereo' / 'Mono/Stereo' VST3 twins) and sends the VST3 copy to "
          "the Blacklist NOW, keeping the Audio Unit. A copy is only blacklisted while its twin is usable (not "
          "blacklisted), so you never lose both. One pass over the plugins known right now: it is not remembered, so "
          "press it again after scanning new plugins.",
          true },
        { validateButton, "Validate (selected)",
          "Loads each selected plugin in an isolated subprocess, at the sample rate and buffer this host is using, "
          "and checks it survives being prepared and fed half a second of audio. The verdict is remembered and shown "
          "next to the plugin (OK / FAILED / n-a). A FAILED plugin is NOT blocked: you decide whether to blacklist "
          "it. Waves cannot be validated outside the host, so they are reported as 'n-a', not as a failure. While it "
          "runs this button becomes 'Stop': everything validated up to that point is kept, and a later run only "
          "tests what is still untested. Shift+click re-tests plugins that already have a verdict.",
          true },
        { nanInfToggle, "Auto-silence & flag a plugin producing corrupted audio (NaN/Inf)",
          "If a plugin outputs corrupted samples (NaN/Inf), the host silences just that slot so it can't poison the "
          "rest of the chain, and marks the slot RED so you can spot and bypass/remove it. Tiny CPU cost. See Help "
          "for details.",
          true },
        { secondaryDisplayToggle, "Open plugin windows on the secondary display", nullptr, false },
    };
    for (const auto& a : actions)
    {
        // The English literal doubles as the translation key. Rewording it in the table without
        // updating the translations makes the button fall back to English.
        a.button.setButtonText (juce::translate (a.text));
        if (a.tooltip != nullptr)
            a.button.setTooltip (juce::translate (a.tooltip));
        if (a.shown)
            addAndMakeVisible (a.button);
        else
            addChildComponent (a.button);
    }

    // Added hidden. resized() reserves room for it in the bottom row only while it is visible, so
    // showing it later needs a new layout pass.
    helpButton.setButtonText ("Help");
    helpButton.setTooltip (juce::translate ("Open the help window."));
    addChildComponent (helpButton);

    // At most six characters, digits and the dot only, so a minus sign cannot be typed.
    thresholdEditor.setInputRestrictions (6, "0123456789.");
    thresholdEditor.setJustification (juce::Justification::centred);
    // The false suppresses the change notification: this only displays the value the scan manager
    // already holds.
    thresholdEditor.setText (juce::String (scanManager.highLatencyThresholdMs.load()), false);
    thresholdEditor.setTooltip (
        juce::translate ("Latency threshold in milliseconds. Plugins measured above this get blacklisted."));
    addAndMakeVisible (thresholdEditor);

    msLabel.setText (juce::translate ("ms"), juce::dontSendNotification);
    msLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (msLabel);

    shiftWatcher = std::make_unique<ShiftWatcher>();

    // Reads the physical key state at the moment of the call, not the modifiers stored with the
    // last mouse or key event. The scan, measure and validate clicks go through this function
    // object to decide between the normal and the Shift variant.
    shiftHeldNow = [] { return juce::ModifierKeys::getCurrentModifiersRealtime().isShiftDown(); };
    shiftWatcher->onTick = [this] { updateDeepLabel(); };
    scanAllButton.onClick = [this] { onScanAllClicked (shiftHeldNow()); };
    // The true counts the pointer as over the button when it is over one of the button's children
    // as well.
    scanAllButton.onStateChange = [this] { onScanAllHoverChanged (scanAllButton.isMouseOver (true)); };
    measureButton.onClick = [this] { onMeasureLatencyClicked (shiftHeldNow()); };
    validateButton.onClick = [this] { onValidateSelectedClicked (shiftHeldNow()); };
    diagnoseButton.onClick = [this] { onDiagnoseClicked(); };
    closeButton.onClick = [this] { onCloseClicked(); };
    foldersButton.onClick = [this] { onFoldersClicked(); };
    removeMissingButton.onClick = [this] { removeMissingPlugins(); };
    resetScanButton.onClick
        = [this] { onResetScanClicked (juce::ModifierKeys::getCurrentModifiersRealtime().isShiftDown()); };
    // The number pad floats over the panel, so it is hidden before the pass runs.
    blacklistHighLatencyButton.onClick = [this]
    {
        numberPad.setVisible (false);
        blacklistHighLatencyPlugins();
    };
    blacklistInstrumentButton.onClick = [this] { blacklistInstrumentPlugins(); };
    // The argument picks the copy that goes to the Blacklist: true for the Audio Unit, false for
    // the VST3.
    blacklistAuDuplicatesButton.onClick = [this] { applyDuplicateFormatFilter (true); };
    blacklistVst3DuplicatesButton.onClick = [this] { applyDuplicateFormatFilter (false); };
    onCatalogueReset = [this]
    {
        // No real count equals -1, so the next full timer pass sees a difference and refreshes the
        // lists again, even if the catalogue has the same number of entries as before the reset.
        lastSeenCatalogueCount = -1;
        refreshLists();
        refreshLog();
    };
    logTapToggler.onTap = [this] { toggleLogExpanded(); };
    thresholdEditor.onReturnKey = [this] { onHighLatencyThresholdChanged(); };
    // Return and loss of focus both commit the threshold, so clicking elsewhere after typing a
    // value does not drop it. Pressing Return and then leaving the field runs the handler twice.
    thresholdEditor.onFocusLost = [this] { onHighLatencyThresholdChanged(); };
    nanInfToggle.onClick = [this] { onNanInfToggled(); };
    editMostUsedButton.onClick = [this] { MostUsedMenu::show (editMostUsedButton); };
    helpButton.onClick = [this]
    {
        // The callback is optional, and calling an empty std::function would throw.
        if (helpCallback)
            helpCallback();
    };
}

// A bucket can arrive as a plain int from a drag, so values outside the enum are possible. They
// give nullptr, which callers have to check.
PluginBucketList* PluginManagerComponent::getList (PluginBucket bucket) const noexcept
{
    switch (bucket)
    {
        case catalogueBucket:
            return catalogueList.get();
        case myListBucket:
            return myListList.get();
        case blacklistBucket:
            return blacklistList.get();
        default:
            return nullptr;
    }
}

// Acts on the selection of the source list only, whatever is selected in the other two. An unknown
// bucket or an empty selection does nothing.
void PluginManagerComponent::moveSelection (PluginBucket from, TargetState target)
{
    auto* list = getList (from);
    if (list == nullptr)
        return;
    const auto selected = list->getSelectedDescriptions();
    if (! selected.isEmpty())
        moveToState (selected, target);
}

void PluginManagerComponent::sortFieldChanged()
{
    const int id = orderByBox.getSelectedId();
    // Ids 2 to 5 become fields 1 to 4: "Latency" has id 3 and gives 2, which is sortByLatency. Id
    // 1, and the 0 a ComboBox returns when nothing is selected, both fall back to the name order.
    sortField = (id >= 2 && id <= 5) ? static_cast<PluginSortField> (id - 1) : sortByName;
    refreshLists();
}

// The caption names the order now in force, not the one a click would switch to.
void PluginManagerComponent::directionClicked()
{
    ascending = ! ascending;
    const auto text = ascending ? juce::translate ("Asc") : juce::translate ("Desc");
    if (directionButton.getButtonText() != text)
        directionButton.setButtonText (text);
    refreshLists();
}

// Shared by Escape, which passes false, and the clear button, which passes true because clicking
// it can take the focus out of the box.
void PluginManagerComponent::clearSearch (bool focusBox)
{
    searchBox.clear();
    refreshLists();
    // JUCE asserts when focus is requested for a component that is not on screen, hence the
    // isShowing() test.
    if (focusBox && searchBox.isShowing())
        searchBox.grabKeyboardFocus();
    clearSearchButton.setVisible (false);
}

// The open keyboard adds 246 pixels to getMinimumHeight(). The panel is first laid out at its
// current size, then the callback tells the owner that the minimum has changed so it can adapt the
// window.
void PluginManagerComponent::toggleSearchKeyboard()
{
    searchKeyboard.setVisible (! searchKeyboard.isVisible());
    resized();
    if (onMinimumHeightChanged)
        onMinimumHeightChanged();
}

//==============================================================================
void PluginManagerComponent::onCloseClicked()
{
    // Works only inside a DialogWindow. When the panel is embedded in some other parent, the
    // lookup returns nullptr and the click does nothing.
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState (0);
}

// Switches the log between 30 and 110 pixels. The minimum height moves by the same 80, so the
// owner is notified here as well.
void PluginManagerComponent::toggleLogExpanded()
{
    logExpanded = ! logExpanded;
    resized();
    if (onMinimumHeightChanged)
        onMinimumHeightChanged();
}

// The pad is drawn over the other controls and takes no row of its own, so the minimum height
// stays the same and no callback is needed. resized() positions it only while it is visible.
void PluginManagerComponent::toggleNumberPad()
{
    numberPad.setVisible (! numberPad.isVisible());
    resized();
}

void PluginManagerComponent::onNanInfToggled()
{
    // Without a config there is nothing to switch: the tick box changes its look, but no setting
    // is stored.
    if (watchdogConfig == nullptr)
        return;
    const bool on = nanInfToggle.getToggleState();
    // The running detection is switched first and does not depend on the settings file. If no
    // settings are available, the choice still applies but is not saved.
    watchdogConfig->nanInfDetection.store (on, std::memory_order_release);
    if (watchdogConfig->settings != nullptr)
        if (auto* file = watchdogConfig->settings->getUserSettings())
        {
            file->setValue ("watchdogNanInfDetection", on);
            // Writes the file now instead of waiting for a later save.
            file->saveIfNeeded();
        }
}

void PluginManagerComponent::confirmResetMyList()
{
    // The question is asynchronous and the panel can be closed while it is open. The SafePointer
    // then turns null and the answer is ignored, where a captured raw this would dangle.
    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    juce::AlertWindow::showAsync (
        juce::MessageBoxOptions()
            .withIconType (juce::MessageBoxIconType::QuestionIcon)
            .withTitle (juce::translate ("Reset My list"))
            .withMessage (juce::translate (
                "This empties My list. The catalogue and the Blacklist are kept, so you can build the list again "
                "from All plugins.\n\nSessions already saved keep working: loading a session does not require the "
                "plugin to be in My list."))
            .withButton (juce::translate ("Empty My list"))
            .withButton (juce::translate ("Cancel")),
        [panel] (int result)
        {
            // Result 1 is the first button, "Empty My list". Cancel returns a different value and
            // leaves the list as it is, so the order of the withButton() calls matters.
            if (result == 1 && panel != nullptr)
                panel->applyResetMyList();
        });
}

// Nothing changes until the user answers. The Blacklist is emptied in applyResetBlacklist(), and
// only for the first button.
void PluginManagerComponent::confirmResetBlacklist()
{
    juce::Component::SafePointer<PluginManagerComponent> panel (this);
    juce::AlertWindow::showAsync (
        juce::MessageBoxOptions()
            .withIconType (juce::MessageBoxIconType::QuestionIcon)
            .withTitle (juce::translate ("Reset Blacklist"))
            .withMessage (juce::translate (
                "This un-bans every blacklisted plugin (and forgets the reasons you wrote). They go back to All "
                "plugins.\n\nThey are NOT added to My list: add the ones you want from All plugins. The catalogue "
                "and My list are kept."))
            .withButton (juce::translate ("Empty Blacklist"))
            .withButton (juce::translate ("Cancel")),
        [panel] (int result)
        {
            if (result == 1 && panel != nullptr)
                panel->applyResetBlacklist();
        });
}

// Does the work without asking. The question belongs to confirmResetMyList().
void PluginManagerComponent::applyResetMyList()
{
    {
        // The inner braces release the mutex before saving and refreshing. std::mutex is not
        // recursive, so code reached from either call that locks listMutex would deadlock if it
        // were still held here.
        const std::lock_guard<std::mutex> lock (scanManager.listMutex);
        scanManager.myListPlugins.clear();
        // Marked as migrated, the emptied list is not refilled from the catalogue at the next start.
        scanManager.myListMigrated = true;
    }
    scanManager.saveToProperties();
    refreshLists();
}

// Only the Blacklist is cleared. My list is not touched, so the freed plugins do not enter it. As
// in applyResetMyList(), the lock ends before the save and the refresh.
void PluginManagerComponent::applyResetBlacklist()
{
    {
        const std::lock_guard<std::mutex> lock (scanManager.listMutex);
        scanManager.userBlacklistedPlugins.clear();
    }
    scanManager.saveToProperties();
    refreshLists();
}

// Makes the hidden secondary display option available. The settings pointer is kept but not owned,
// so it must stay valid for as long as the toggle can be clicked. It may be null: the toggle then
// starts from its current state and a click saves nothing.
void PluginManagerComponent::setSecondaryDisplayPreference (juce::ApplicationProperties* props,
                                                            std::function<void()> onChanged)
{
    preferenceSettings = props;
    preferenceChanged = std::move (onChanged);

    if (props != nullptr)
        if (auto* file = props->getUserSettings())
            secondaryDisplayToggle.setToggleState (file->getBoolValue ("pluginsOnSecondaryDisplay", false),
                                                   juce::dontSendNotification);

    // With a single display the option stays visible but disabled, and the tooltip says what is
    // needed.
    if (juce::Desktop::getInstance().getDisplays().displays.size() < 2)
    {
        secondaryDisplayToggle.setEnabled (false);
        secondaryDisplayToggle.setTooltip (juce::translate ("Connect a second display to use this option."));
    }

    secondaryDisplayToggle.onClick = [this]
    {
        // The new value is stored before the callback runs, so a callback that reads the setting
        // sees the new choice.
        if (preferenceSettings != nullptr)
            if (auto* file = preferenceSettings->getUserSettings())
            {
                file->setValue ("pluginsOnSecondaryDisplay", secondaryDisplayToggle.getToggleState());
                file->saveIfNeeded();
            }
        if (preferenceChanged)
            preferenceChanged();
    };

    secondaryDisplayToggle.setVisible (true);
    // resized() skips the toggle while it is hidden, so it has no bounds until this call.
    resized();
}

//==============================================================================
void PluginManagerComponent::enterScanningUi()
{
    // Changes the display only and starts no scan. The scan button turns into the stop button, so
    // it has to be enabled even if it was disabled before.
    scanningDisplay = true;
    scanAllButton.setEnabled (true);
    scanAllButton.setButtonText (juce::translate ("Stop scan"));
    resetScanButton.setEnabled (false);
    statusLabel.setText (juce::translate ("Manager - scanning... (Stop scan keeps found)"), juce::dontSendNotification);
    // A measurement may already have the timer running, and starting it again would restart its
    // current interval.
    if (! isTimerRunning())
        startTimer (timerPeriodMs);
}

// Reached from timerCallback() once the scanner thread pointer is null. It returns the controls to
// idle and stops the polling.
void PluginManagerComponent::finalizeScanUi()
{
    scanningDisplay = false;
    stopTimer();

    progressValue = 0.0;
    progressBar.setVisible (false);
    progressLabel.setText (juce::translate ("Idle"), juce::dontSendNotification);

    // Shows the last status line without the running seconds, since no further tick will update
    // them.
    activityLabel.setText (copyCurrentItem(), juce::dontSendNotification);
    startStampMs = 0;

    // A locked panel keeps both buttons disabled after the scan has ended too.
    scanAllButton.setEnabled (! locked);
    resetScanButton.setEnabled (! locked);
    scanAllButton.setButtonText (juce::translate ("Scan All"));
    // Reset together with the caption above, so the flag does not claim a deep re-scan label that
    // is no longer shown.
    deepLabel = false;

    statusLabel.setText (juce::translate ("Manager") + " - " + juce::String (knownCount()) + " "
                             + juce::translate ("plugins"),
                         juce::dontSendNotification);

    // The timer is stopped by now, so this is the last chance to show plugins and log lines that
    // arrived after the previous tick.
    refreshLists();
    refreshLog();
}

// Counterpart of finalizeScanUi() for a measurement. It also drops in-host work still queued and
// clears a pending stop request, so neither carries over into the next run.
void PluginManagerComponent::finalizeMeasureUi()
{
    measuring = false;
    measureStopRequested = false;
    inHostQueue.clear();

    // A scan shown at the same time keeps polling.
    if (! scanningDisplay)
        stopTimer();

    progressBar.setVisible (false);
    progressValue = 0.0;
    progressLabel.setText (juce::translate ("Idle"), juce::dontSendNotification);

    measureButton.setButtonText (juce::translate ("Measure latency (selected)"));
    scanAllButton.setEnabled (! locked);
    resetScanButton.setEnabled (! locked);

    // Called after measuring has been cleared, so the buttons are worked out from the new state.
    // The constructor likewise calls it after setting the flag.
    updateMoveButtonsEnabled();
}

// Replaces the whole text and sends no change notification. Moving the caret to the end brings the
// newest line into view, which matters while the log is collapsed to 30 pixels.
void PluginManagerComponent::refreshLog()
{
    const auto text = scanManager.getLogLines().joinIntoString ("\n");
    logView.setText (text, false);
    logView.moveCaretToEnd();
}

juce::String PluginManagerComponent::copyCurrentItem() const
{
    // The lock is held until the returned copy has been made, so the caller gets a string that
    // other threads cannot change under it.
    const std::lock_guard<std::mutex> lock (scanManager.wavesStatusLock);
    return scanManager.wavesStatusLine;
}

int PluginManagerComponent::knownCount() const
{
    return scanManager.knownList.getNumTypes();
}

// One polling step. A measurement without a scan is only watched for its end, a scan that has just
// ended is wrapped up, and otherwise the scan's progress is drawn. If both were running and the
// scan ends first, the first branch waits for the measurement, finalizeMeasureUi() leaves the
// timer on because scanningDisplay is still set, and the next tick reaches finalizeScanUi().
void PluginManagerComponent::timerCallback()
{
    const bool scanning = scanManager.scannerThread != nullptr;

    if (measuring && ! scanning)
    {
        if (! scanManager.inHostMeasureRunning.load (std::memory_order_acquire))
            finalizeMeasureUi();
        return;
    }

    if (scanningDisplay && ! scanning)
    {
        finalizeScanUi();
        return;
    }

    const double fraction = scanManager.scanFraction.load();
    // A negative fraction means no known progress and becomes -1, which hides the bar below.
    // Values above 1 are capped: 0.4 stays 0.4, 1.2 becomes 1.
    progressValue = fraction < 0.0 ? -1.0 : juce::jmin (1.0, fraction);

    const int phase = scanManager.scanPhase.load();
    juce::String currentFile;
    {
        // Only the copy is made under the lock. The text is built from the local string
        // afterwards, so the scanning side is not held up by UI work.
        const std::lock_guard<std::mutex> lock (scanManager.progressLock);
        currentFile = scanManager.scanCurrentItem;
    }

    progressBar.setVisible (phase != 0 && progressValue >= 0.0);

    // Phase 0 is idle, 1 scanning, 2 measuring latency. Any other value leaves the prefix empty
    // and shows just the item.
    juce::String prefix;
    if (phase == 0)
        prefix = juce::translate ("Idle");
    else if (phase == 1)
        prefix = juce::translate ("Scanning: ");
    else if (phase == 2)
        prefix = juce::translate ("Measuring latency: ");

    // The item need not be an absolute path, and the File constructor asserts on strings that are
    // not. This factory takes the string as it is, and getFileName() returns the part after the
    // last separator.
    const auto fileName = currentFile.isNotEmpty()
        ? juce::File::createFileWithoutCheckingPath (currentFile).getFileName()
        : juce::String();
    const auto now = juce::Time::getMillisecondCounter();

    juce::String text;
    if (phase != 0)
    {
        // The stamp restarts when the item changes, so the seconds show how long the current one
        // has taken as seen by this panel. Whole seconds only: 3500 ms reads "(3s)". A count that
        // keeps growing points to a plugin that is slow or stuck.
        if (currentFile != lastCurrentFile)
        {
            lastCurrentFile = currentFile;
            fileStampMs = now;
        }
        text = fileName;
        if (currentFile.isNotEmpty())
            text << " (" << juce::String ((now - fileStampMs) / 1000) << "s)";
    }
    else
    {
        // Forgotten while idle, so a later run that begins with the same file counts from zero
        // again.
        lastCurrentFile.clear();
        text = fileName;
    }
    progressLabel.setText (prefix + text, juce::dontSendNotification);

    const auto item = copyCurrentItem();
    if (phase != 0 && item.isNotEmpty() && scanManager.wavesShellActive.load (std::memory_order_acquire))
    {
        // Zero means that no count is running. The first tick with an active shell sets the stamp,
        // so a panel opened late counts from its own opening: stamped at 10000, a tick at 14200
        // shows "(4s)".
        if (startStampMs == 0)
            startStampMs = now;
        activityLabel.setText (item + "  (" + juce::String ((now - startStampMs) / 1000) + "s)",
                               juce::dontSendNotification);
    }
    else
    {
        // Resetting here makes the next active shell start its own count.
        startStampMs = 0;
        activityLabel.setText (item, juce::dontSendNotification);
    }

    refreshLog();

    const int count = knownCount();
    // Refilling three lists on each tick would be wasteful, so it happens only when the number of
    // known plugins changes. A change that leaves the number equal shows up at the latest with the
    // refresh in finalizeScanUi().
    if (count != lastSeenCatalogueCount)
    {
        lastSeenCatalogueCount = count;
        refreshLists();
    }
}

//==============================================================================
void PluginManagerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1E1E2E));
}

// The smallest height at which the lists still get minimumListHeight. With the keyboard hidden and
// the log collapsed, the fixed rows add up to 418 pixels; the keyboard adds 246 and the expanded
// log 80. A row height changed in resized() has to be changed here too, or the lists lose the
// difference.
int PluginManagerComponent::getMinimumHeight() const
{
    // The rows resized() stacks around the lists, top to bottom: margin, search row, the
    // keyboard, list titles, the move buttons, activity, progress, log, tools, bottom
    // buttons, margin.
    const int keyboard = searchKeyboard.isVisible() ? 240 + 6 : 0;
    const int log = logExpanded ? 110 : 30;
    return 10 + 32 + 6 + keyboard + 22 + 4 + minimumListHeight + 4 + 34 + 6 + 22 + 2 + 22 + 4 + log + 8 + 158 + 44
           + 10;
}

// Cuts strips off the edges, fixed rows first, and the lists take what is left in the middle. Each
// removeFrom call shrinks the rectangle, so the order of the calls is the layout.
void PluginManagerComponent::resized()
{
    auto area = getLocalBounds().reduced (10);

    auto top = area.removeFromTop (32);
    statusLabel.setBounds (top.removeFromLeft (330));
    top.removeFromLeft (8);
    directionButton.setBounds (top.removeFromRight (60));
    top.removeFromRight (6);
    orderByBox.setBounds (top.removeFromRight (150));
    top.removeFromRight (6);
    orderByLabel.setBounds (top.removeFromRight (70));
    top.removeFromRight (12);
    clearSearchButton.setBounds (top.removeFromRight (26).reduced (0, 3));
    top.removeFromRight (2);
    // The box takes the width the fixed controls leave over. At the default 1040 pixels that is
    // 350.
    searchBox.setBounds (top);
    area.removeFromTop (6);

    if (searchKeyboard.isVisible())
    {
        auto strip = area.removeFromTop (240);
        // Centred and at most 560 wide, so the keys do not stretch across a wide panel.
        searchKeyboard.setBounds (strip.withSizeKeepingCentre (juce::jmin (560, area.getWidth()), strip.getHeight()));
        area.removeFromTop (6);
    }

    auto bottom = area.removeFromBottom (44);
    bottom.removeFromTop (6);
    foldersButton.setBounds (bottom.removeFromLeft (120));
    bottom.removeFromLeft (6);
    // A hidden Help button takes no space and its neighbours move left. The Close button below
    // works the same way from the right.
    if (helpButton.isVisible())
    {
        helpButton.setBounds (bottom.removeFromLeft (70));
        bottom.removeFromLeft (6);
    }
    measureButton.setBounds (bottom.removeFromLeft (200));
    bottom.removeFromLeft (6);
    validateButton.setBounds (bottom.removeFromLeft (150));
    bottom.removeFromLeft (6);
    if (closeButton.isVisible())
    {
        closeButton.setBounds (bottom.removeFromRight (70));
        bottom.removeFromRight (6);
    }
    resetScanButton.setBounds (bottom.removeFromRight (85));
    bottom.removeFromRight (6);
    scanAllButton.setBounds (bottom.removeFromRight (125));

    // A 6 pixel gap plus four rows of 38 make 158. The third column uses all four rows, so a fifth
    // one would need a taller strip here and in getMinimumHeight().
    auto tools = area.removeFromBottom (158);
    tools.removeFromBottom (6);
    {
        // The 32 are two gaps of 16. The third column takes the remainder, so rounding loses no
        // pixels: of 1020, two columns get 329 and the last 330. The lower limit of 0 covers a
        // panel narrower than the gaps.
        const int columnWidth = juce::jmax (0, (tools.getWidth() - 32) / 3);
        auto column1 = tools.removeFromLeft (columnWidth);
        tools.removeFromLeft (16);
        auto column2 = tools.removeFromLeft (columnWidth);
        tools.removeFromLeft (16);
        auto column3 = tools;

        nanInfToggle.setBounds (column1.removeFromTop (38).reduced (4, 0));
        if (secondaryDisplayToggle.isVisible())
            secondaryDisplayToggle.setBounds (column1.removeFromTop (38).reduced (4, 0));

        // Limits a button to 198 pixels before trimming the edges, which gives 190 by 36 in a wide
        // column and leaves room beside it.
        const auto buttonIn
            = [] (juce::Rectangle<int> row) { return row.withWidth (juce::jmin (row.getWidth(), 198)).reduced (4, 1); };

        editMostUsedButton.setBounds (buttonIn (column2.removeFromTop (38)));
        // The catalogue's own upkeep, which has no place of its own in the bottom row.
        diagnoseButton.setBounds (buttonIn (column2.removeFromTop (38)));
        removeMissingButton.setBounds (buttonIn (column2.removeFromTop (38)));

        blacklistInstrumentButton.setBounds (buttonIn (column3.removeFromTop (38)));
        const auto thresholdRow = column3.removeFromTop (38);
        const auto highLatency = buttonIn (thresholdRow);
        blacklistHighLatencyButton.setBounds (highLatency);
        // Placed relative to the button, not the column. In a 330 pixel column the button ends at
        // 194, the editor covers 200 to 290 and the "ms" label 294 to 318, so a wider button would
        // push the label out.
        const auto editor
            = juce::Rectangle<int> (highLatency.getRight() + 6, thresholdRow.getY(), 90, thresholdRow.getHeight())
                  .reduced (0, 3);
        thresholdEditor.setBounds (editor);
        msLabel.setBounds (
            juce::Rectangle<int> (editor.getRight() + 4, thresholdRow.getY(), 24, thresholdRow.getHeight())
                .reduced (0, 1));
        blacklistAuDuplicatesButton.setBounds (buttonIn (column3.removeFromTop (38)));
        blacklistVst3DuplicatesButton.setBounds (buttonIn (column3.removeFromTop (38)));
    }

    area.removeFromBottom (8);
    logView.setBounds (area.removeFromBottom (logExpanded ? 110 : 30));
    area.removeFromBottom (4);

    const auto progressRow = area.removeFromBottom (22);
    progressLabel.setBounds (progressRow);
    // The bar lies over the right end of the label, at most 180 pixels wide. The label keeps the
    // whole row, so a long file name has the full width while the bar is hidden.
    progressBar.setBounds (progressRow.withLeft (progressRow.getRight() - juce::jmin (progressRow.getWidth(), 180)));
    area.removeFromBottom (2);

    activityLabel.setBounds (area.removeFromBottom (22));
    area.removeFromBottom (6);

    auto titles = area.removeFromTop (22);
    area.removeFromTop (4);
    auto buttons = area.removeFromBottom (34);
    area.removeFromBottom (4);

    const int listWidth = juce::jmax (0, (area.getWidth() - 16) / 3);
    juce::Label* titleLabels[] = { &catalogueTitle, &myListTitle, &blacklistTitle };
    PluginBucketList* lists[] = { catalogueList.get(), myListList.get(), blacklistList.get() };
    juce::Rectangle<int> buttonColumns[3];
    for (int i = 0; i < 3; ++i)
    {
        // The last column takes what remains after two widths and two gaps, so no pixels are lost
        // to rounding: 1020 splits into 334, 334 and 336. Titles, lists and buttons are cut with
        // the same widths and gaps, which keeps each column aligned.
        const int width = i < 2 ? listWidth : area.getWidth();
        titleLabels[i]->setBounds (titles.removeFromLeft (width));
        lists[i]->setBounds (area.removeFromLeft (width));
        buttonColumns[i] = buttons.removeFromLeft (width);
        if (i < 2)
        {
            titles.removeFromLeft (8);
            area.removeFromLeft (8);
            buttons.removeFromLeft (8);
        }
    }

    // Splits a column into two buttons with a gap of 4: a width of 334 gives 165, 4 and 165. With
    // an odd width the right button gets the extra pixel.
    const auto splitPair = [] (juce::Rectangle<int> column, juce::Button& left, juce::Button& right)
    {
        const int w = column.getWidth();
        left.setBounds (column.removeFromLeft (juce::jmin (w, w / 2 - 2)));
        column.removeFromLeft (4);
        right.setBounds (column);
    };
    splitPair (buttonColumns[0], addToMyListButton, blacklistFromCatalogueButton);
    splitPair (buttonColumns[1], removeButton, blacklistFromMyListButton);
    restoreButton.setBounds (buttonColumns[2]);

    if (numberPad.isVisible())
    {
        // Above the threshold editor, right-aligned with it, kept inside the panel.
        const auto editor = thresholdEditor.getBounds();
        const int width = getWidth();
        // 188 is the pad's width of 180 plus a margin of 8. At the default size the editor ends at
        // 990, so x is 810 and the right edges line up; an editor nearer the border is limited by
        // width - 188.
        int x = juce::jmin (editor.getRight() - 180, width <= 196 ? 8 : width - 188);
        if (editor.getRight() < 188)
            x = 8;
        // 202 is the pad's height of 196 plus a gap of 6, so an editor at 589 puts the pad at 387.
        // Up to 210 the result would be 8 or less, so it is pinned to 8.
        const int y = editor.getY() <= 210 ? 8 : editor.getY() - 202;
        numberPad.setBounds (x, y, 180, 196);
        // Raised above its siblings because it overlaps them. The false keeps it from taking the
        // keyboard focus, whose loss would make the threshold editor commit its value.
        numberPad.toFront (false);
    }
}
} // namespace ko
