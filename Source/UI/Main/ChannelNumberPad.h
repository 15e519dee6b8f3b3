#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko
{
/** Picks one device channel out of a long list by typing its number on an on-screen
    pad; shown by the main component as an overlay next to the control that asked.
    The number typed for an entry is its 0-based channel value plus 1. Two or three typed
    digits that name exactly one entry pick it at once; a single digit never does. */
class ChannelNumberPad : public juce::Component, public juce::ListBoxModel
{
public:
    ChannelNumberPad (const juce::String& title, const juce::StringArray& entryNames,
                      const juce::Array<int>& channelIds, std::function<void (int)> onPick);
    ~ChannelNumberPad() override;

    /** Called when the pad is finished (a pick was made, or "X"); always after onPick.
        The owner must not delete the pad from inside this call: post the deletion. */
    std::function<void()> onClose;

    /** Filters the list by the typed digits, updates the display, and picks a unique
        exact match of two or more digits. */
    void refresh();

    /** One tap on the key labelled `label` ("0".."9", "C" or "<"). */
    void pressKey (const juce::String& label);

    const juce::String& getTypedDigits() const noexcept { return typedDigits; }
    const juce::Array<int>& getFilteredRows() const noexcept { return filteredRows; }
    juce::String getDisplayText() const { return displayLabel.getText(); }
    juce::TextButton* findKey (const juce::String& label) const noexcept;
    juce::Button& getCloseButton() noexcept { return closeButton; }
    juce::ListBox& getMatchList() noexcept { return matchList; }

    /** Top-left corner for a pad of padWidth x padHeight inside an owner of ownerWidth x
        ownerHeight, beside the control at `target` (in the owner's coordinates): to its
        right and a little above it, kept 8 pixels inside the owner. */
    static juce::Point<int> placementFor (juce::Rectangle<int> target, int ownerWidth, int ownerHeight, int padWidth,
                                          int padHeight) noexcept;

    void paint (juce::Graphics&) override;
    void resized() override;

    int getNumRows() override;
    void paintListBoxItem (int rowNumber, juce::Graphics&, int width, int height, bool rowIsSelected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;

private:
    juce::StringArray entryNames;
    juce::Array<int> channelIds;
    std::function<void (int)> onPick;
    juce::String typedDigits;

    juce::Label titleLabel;
    juce::TextButton closeButton { "X" };
    juce::Label displayLabel;
    juce::OwnedArray<juce::TextButton> keyButtons;
    juce::ListBox matchList;
    juce::Array<int> filteredRows;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelNumberPad)
};
} // namespace ko
