#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "UI/Main/TouchKeyboard.h"
#include "UI/Plugins/PluginBucketList.h"
#include "UI/Plugins/PluginListOrdering.h"

#include <functional>
#include <memory>

namespace ko
{
class PluginScanManager;
struct WatchdogConfig;

/** The plugin manager: the scan manager's catalogue shown as three lists ("All plugins",
    "My list", "Blacklist") with a search box and sort controls above them, the move buttons
    below them and the panel's status line. The panel only displays what the scan manager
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

    juce::TextButton measureButton;
    juce::TextButton blacklistHighLatencyButton, blacklistInstrumentButton, blacklistAuDuplicatesButton,
        blacklistVst3DuplicatesButton;

    WatchdogConfig* watchdogConfig = nullptr;
    std::function<MeasureConfig()> measureConfigProvider; // may be empty

    bool measuring = false;
    bool measureStopRequested = false;
    bool locked = false;

    /** The status line's text. */
    juce::String getStatusText() const { return statusLabel.getText(); }

private:
    void sortFieldChanged();
    void directionClicked();
    void clearSearch (bool focusBox);
    void toggleSearchKeyboard();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManagerComponent)
};
} // namespace ko
