#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "UI/Plugins/PluginListOrdering.h"

namespace ko
{
class PluginManagerComponent;

/** One of the plugin manager's three lists: a header row ("Select all", and "Reset" for My list
    and the Blacklist) above a list box of two-line plugin rows. Rows are dragged between the
    lists through the panel, which holds the dragged plugins; a drop asks the panel to move them
    into the state of the list they land on. Message thread only. */
class PluginBucketList : public juce::Component, public juce::ListBoxModel, public juce::DragAndDropTarget
{
public:
    PluginBucketList (PluginManagerComponent& owner, PluginBucket bucket);
    ~PluginBucketList() override;

    /** Replaces the rows (already filtered and ordered) and clears the selection. */
    void setItems (juce::Array<juce::PluginDescription> items);

    /** Copies of the selected rows, in row order. */
    juce::Array<juce::PluginDescription> getSelectedDescriptions() const;

    const juce::Array<juce::PluginDescription>& getItems() const noexcept { return rows; }
    PluginBucket getBucket() const noexcept { return bucket; }
    juce::ListBox& getListBox() noexcept { return listBox; }
    juce::TextButton& getSelectAllButton() noexcept { return selectAllButton; }
    juce::TextButton& getResetButton() noexcept { return resetButton; }
    bool isDropHighlighted() const noexcept { return dropHover; }

    //==============================================================================
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    juce::var getDragSourceDescription (const juce::SparseSet<int>& selectedRows) override;

    bool isInterestedInDragSource (const SourceDetails&) override;
    void itemDragEnter (const SourceDetails&) override;
    void itemDragExit (const SourceDetails&) override;
    void itemDropped (const SourceDetails&) override;

    void selectedRowsChanged (int lastRowSelected) override;

    /** The second line of a row, as painted (the Blacklist's reason replaces it when set). */
    juce::String detailText (const juce::PluginDescription&) const;

private:
    void updateSelectAllText();

    PluginManagerComponent& owner;
    const PluginBucket bucket;
    juce::ListBox listBox;
    juce::TextButton selectAllButton;
    juce::TextButton resetButton;
    const bool hasResetButton;
    juce::Array<juce::PluginDescription> rows;
    bool dropHover = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginBucketList)
};
} // namespace ko
