#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "UI/Main/TouchKeyboard.h"
#include "UI/Plugins/PluginBucketList.h"
#include "UI/Plugins/PluginListOrdering.h"
#include "UI/Plugins/TouchNumPad.h"

#include <functional>
#include <memory>

namespace ko
{
class PluginScanManager;
struct WatchdogConfig;

/** The plugin manager: the scan manager's catalogue shown as three lists ("All plugins",
    "My list", "Blacklist") with a search box and sort controls above them, the move buttons
    below them, then the activity line, the progress row, the scan log, the bulk tools and the
    action buttons; the status line sits at the top left. The panel only displays what the scan manager
    holds and asks it for changes; every change of the lists goes through moveToState.

    Every move, drag, drop and editor is refused while `locked` is set (the host is in Live
    mode). Message thread only. */
class PluginManagerComponent : public juce::Component, public juce::DragAndDropContainer, public juce::Timer
{
public:
    /** The state a move puts plugins into. */
    enum TargetState : int
    {
        toMyList = 0,
        toCatalogue = 1, // out of My list, not blacklisted, the file's failed-scan records cleared
        toBlacklist = 2
    };

    /** The audio settings latencies are measured and shown at; see measureConfigProvider. */
    struct MeasureConfig
    {
        double sampleRate = 0.0;
        int blockSize = 0;
    };

    static constexpr int timerPeriodMs = 100;
    static constexpr int shiftWatchPeriodMs = 500;
    static constexpr int validationProbeTimeoutMs = 8000;

    explicit PluginManagerComponent (PluginScanManager& scanManager);
    ~PluginManagerComponent() override;

    //==============================================================================
    /** Rebuilds the three lists from the scan manager, filtered and ordered by the search box
        and the sort controls, and sets their titles and the move buttons. */
    void refreshLists();

    /** Enables the move and sweep buttons only while nothing is locked, scanning or
        measuring; the measure button also while a measurement runs (it stops it then). */
    void updateMoveButtonsEnabled();

    /** Puts the plugins into the target state in one catalogue batch (one save), refreshes
        the lists and reports refused My list additions. Nothing while locked or empty. */
    void moveToState (const juce::Array<juce::PluginDescription>& plugins, TargetState target);

    /** Moves the selected rows of one list; nothing without a selection. */
    void moveSelection (PluginBucket from, TargetState target);

    /** The row menu of one plugin, shown asynchronously at the mouse. */
    void showRowContextMenu (PluginBucket bucket, const juce::PluginDescription& description);
    /** The row menu's items for one plugin, and what choosing one does. */
    juce::PopupMenu buildRowMenu (PluginBucket bucket, const juce::PluginDescription& description);
    void runRowMenuChoice (int itemId, const juce::PluginDescription& description);
    /** The time-bypass and blacklist-reason dialogs; both return at once. */
    void editTimeBypass (const juce::PluginDescription& description);
    void editBlacklistReason (const juce::PluginDescription& description);

    /** The sample rate latencies are shown at: the provider's when it gives a usable setting,
        else 48000. */
    double displaySampleRate() const;

    /** A row standing for a file that failed to scan or belongs to a DAW rather than for a
        plugin: its state text takes the manufacturer's place. */
    static juce::PluginDescription makeFileRow (const juce::String& storedPath, const juce::String& stateText,
                                                bool allowAudioUnit);

    PluginBucketList* getList (PluginBucket bucket) const noexcept;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    /** The height below which the lists would get too short to use: every row of the panel
        (the touch keyboard and the expanded log while they show) and lists of
        `minimumListHeight`. A host that scrolls the panel keeps it at least this tall. */
    int getMinimumHeight() const;
    static constexpr int minimumListHeight = 120;

    /** Called after the touch keyboard or the log changed the minimum height. */
    std::function<void()> onMinimumHeightChanged;

    //==============================================================================
    // Read and written by the lists, the settings window and tests.

    juce::Array<juce::PluginDescription> dragItems; // the rows of the drag in progress
    PluginBucket dragSourceBucket = catalogueBucket;

    PluginScanManager& scanManager;

    juce::Label statusLabel;
    juce::TextEditor searchBox;
    juce::TextButton clearSearchButton { "X" };
    TouchKeyboard searchKeyboard { searchBox };
    TouchKeyboard::TapToggler searchTapToggler;
    juce::Label orderByLabel;
    juce::ComboBox orderByBox;
    juce::TextButton directionButton;
    PluginSortField sortField = sortByName;
    bool ascending = true;

    juce::Label catalogueTitle, myListTitle, blacklistTitle;
    std::unique_ptr<PluginBucketList> catalogueList, myListList, blacklistList;

    juce::TextButton addToMyListButton, blacklistFromCatalogueButton, blacklistFromMyListButton, removeButton,
        restoreButton;

    juce::TextEditor logView;
    bool logExpanded = false; // 110 px instead of 30
    TouchKeyboard::TapToggler logTapToggler;
    juce::Label activityLabel;
    juce::Label progressLabel;
    double progressValue = 0.0; // below 0: no fraction known
    juce::ProgressBar progressBar { progressValue };

    juce::TextButton scanAllButton;

    /** Polls the modifier keys for the Shift-dependent label of "Scan All". */
    struct ShiftWatcher : public juce::Timer
    {
        std::function<void()> onTick;
        void timerCallback() override
        {
            if (onTick)
                onTick();
        }
    };
    std::unique_ptr<ShiftWatcher> shiftWatcher;
    bool deepLabel = false;

    juce::TextButton resetScanButton;
    juce::TextButton removeMissingButton;
    juce::TextButton foldersButton;
    juce::TextButton helpButton;
    std::function<void()> helpCallback; // may be empty; "Help" is shown only while set
    juce::TextButton measureButton;
    juce::TextButton diagnoseButton;
    juce::TextButton closeButton;
    juce::ToggleButton defaultFolderToggle; // shown by the folders dialog only

    juce::TextButton blacklistHighLatencyButton, blacklistInstrumentButton, editMostUsedButton,
        blacklistAuDuplicatesButton, blacklistVst3DuplicatesButton;
    juce::TextEditor thresholdEditor;
    juce::Label msLabel;
    TouchNumPad numberPad { thresholdEditor };
    TouchKeyboard::TapToggler thresholdTapToggler;

    juce::TextButton validateButton;
    bool validating = false;
    bool validationStopRequested = false;
    juce::ToggleButton nanInfToggle;
    WatchdogConfig* watchdogConfig = nullptr;

    juce::ToggleButton secondaryDisplayToggle;
    juce::ApplicationProperties* preferenceSettings = nullptr;
    std::function<void()> preferenceChanged;

    // What the timer saw last (millisecond-counter stamps, 0 = none).
    int lastSeenCatalogueCount = -1;
    juce::String lastCurrentFile;
    juce::uint32 fileStampMs = 0;
    juce::uint32 startStampMs = 0;
    bool scanningDisplay = false;

    std::function<MeasureConfig()> measureConfigProvider; // may be empty
    juce::Array<juce::PluginDescription> inHostQueue;

    bool measuring = false;
    bool measureStopRequested = false;
    bool locked = false;

    //==============================================================================
    /** The scanning display: "Scan All" becomes "Stop scan", "Reset Scan" is disabled and the
        timer polls the scan manager. */
    void enterScanningUi();
    /** Back to idle after a scan; the status line reports the catalogue size. */
    void finalizeScanUi();
    /** Back to idle after a measurement; the status line is left as it is. */
    void finalizeMeasureUi();
    /** Replaces the log view's text with the scan log and shows its last line. */
    void refreshLog();

    /** The questions behind the "Reset" buttons of My list and the Blacklist; both return at
        once and apply the reset only when confirmed while the panel still exists. */
    void confirmResetMyList();
    void confirmResetBlacklist();
    /** What a confirmed reset does. */
    void applyResetMyList();
    void applyResetBlacklist();

    /** Keeps the settings and the callback behind the secondary-display toggle, and shows it. */
    void setSecondaryDisplayPreference (juce::ApplicationProperties* props, std::function<void()> onChanged);

    void onNanInfToggled();
    /** "Close": ends the dialog the panel is shown in, if any. */
    void onCloseClicked();
    /** A tap on the log view switches it between one and several lines. */
    void toggleLogExpanded();
    /** A tap on the threshold editor shows or hides the number pad. */
    void toggleNumberPad();

    /** The status line's text. */
    juce::String getStatusText() const { return statusLabel.getText(); }

private:
    void sortFieldChanged();
    void directionClicked();
    void clearSearch (bool focusBox);
    void toggleSearchKeyboard();
    void installActionHandlers();
    juce::String copyCurrentItem() const;
    int knownCount() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManagerComponent)

    // ---- maintenance and sweeps
public:
    /** "VST3 folders...": the default-folder switch and two folders of the user's own, asked
        for in a dialog. Only full paths are accepted; nothing while locked. */
    void onFoldersClicked();
    /** What the dialog's Save does with the texts typed into it (also used by the dialog). */
    void applyFolderChoice (bool scanDefaultFolder, const juce::StringArray& typedFolders);

    /** "Remove missing": drops catalogue entries whose plugin is no longer installed. */
    void removeMissingPlugins();

    /** "Reset Scan": asks before emptying the catalogue; with Shift, the whole database. */
    void onResetScanClicked (bool shiftHeld);
    void confirmResetScanOnly (int result);
    void confirmResetEverything (int result);

    /** The sweeps: each blacklists the plugins known right now that match, in one batch. */
    void blacklistHighLatencyPlugins();
    void blacklistInstrumentPlugins();
    void applyDuplicateFormatFilter (bool blacklistAudioUnits);
    /** Return or focus loss in the threshold editor: stores a new threshold (1..100000 ms)
        and shows the one in force. */
    void onHighLatencyThresholdChanged();

    /** Shows an alert or question; the callback gets the button's result. Empty: JUCE's
        asynchronous alert window. Tests answer questions through it. */
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> maintenanceAlertPresenter;
    /** Called after a reset emptied the catalogue, so the panel re-reads it and its log;
        without one the reset refreshes the lists and the log itself. */
    std::function<void()> onCatalogueReset;

private:
    void presentMaintenanceAlert (const juce::MessageBoxOptions&, std::function<void (int)>);
    void showFoldersDialog (bool scanDefaultFolder, const juce::StringArray& texts);
    void refuseWhileLocked (const juce::String& featureName);
    bool sweepRefused();
    void finishSweep (const juce::Array<juce::PluginDescription>& collected, const juce::String& what);
    void resetCatalogue (bool everything);
    // ---- end maintenance and sweeps

    // ---- scan, measure, validate and diagnose
public:
    /** Whether Shift is held right now; tests replace it. */
    std::function<bool()> shiftHeldNow;

    /** "Scan All": stops a running scan (keeping what it found); with Shift a deep re-scan
        that first forgets every reason a scan may skip a file; else a normal scan. */
    void onScanAllClicked (bool shiftHeld);
    /** Starts a normal scan unless one runs, a measurement runs or Live mode refuses it. */
    void doScan();
    /** What a finished scan reports on the status line. */
    static juce::String scanSummary (const juce::String& managerWord, int total, int newlyAdded, int failed,
                                     int filtered);
    /** The Scan All button's pointer-over changes and the Shift watcher's tick: the button reads
        "Deep re-scan" while the pointer rests on it with Shift held. */
    void onScanAllHoverChanged (bool pointerOver);
    void updateDeepLabel();

    /** "Measure latency (selected)": Stop while measuring; otherwise the selection is measured,
        light plugins out of process first, then the heavy ones in the host. */
    void onMeasureLatencyClicked (bool shiftHeld);
    void onLightMeasureDone();
    void runInHostHeavyMeasure();

    /** "Validate (selected)": Stop while validating; otherwise probes each untested selected
        plugin in a child process, one after another. */
    void onValidateSelectedClicked (bool shiftHeld);
    /** The selected rows of the three lists, each plugin once (its first occurrence wins). */
    juce::Array<juce::PluginDescription> gatherSelection() const;

    /** "Diagnose": writes folders, files on disk, failed files and catalogue entries into the log. */
    void onDiagnoseClicked();

private:
    MeasureConfig effectiveMeasureConfig() const;
    void showSelectionNeededAlert (const juce::String& title);
    struct ValidationRun;
    void runValidationStep (std::shared_ptr<ValidationRun> run);
    void endValidationRun (const ValidationRun& run);
    bool scanManagerScanning() const noexcept;
    // ---- end scan, measure, validate and diagnose
};
} // namespace ko
