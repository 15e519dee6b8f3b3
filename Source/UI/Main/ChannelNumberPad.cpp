/*
 * Filters a list of channels by typed digits and reports the chosen one through callbacks. Key
 * taps change typedDigits in pressKey, which hands over to refresh; that rebuilds filteredRows,
 * the table that turns a visible row into an index shared by entryNames and channelIds. A pick
 * comes either from refresh, on a unique exact match, or from a click on a row, and both paths
 * call onPick before onClose.
 */
#include "UI/Main/ChannelNumberPad.h"

namespace ko
{
namespace
{
const juce::Colour teal (0xff008080);

juce::String noDigitsText()
{
    return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94")); // an em dash
}
} // namespace

ChannelNumberPad::ChannelNumberPad (const juce::String& title, const juce::StringArray& names,
                                    const juce::Array<int>& ids, std::function<void (int)> pickCallback)
    : entryNames (names),
      channelIds (ids),
      onPick (std::move (pickCallback))
{
    titleLabel.setText (title, juce::dontSendNotification);
    titleLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    addAndMakeVisible (titleLabel);

    closeButton.onClick = [this]
    {
        if (onClose)
            onClose();
    };
    addAndMakeVisible (closeButton);

    displayLabel.setJustificationType (juce::Justification::centred);
    displayLabel.setFont (juce::Font (26.0f, juce::Font::bold));
    displayLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (displayLabel);

    // The order matters: resized places these keys by index, three to a row, so "C", "0" and "<"
    // form the bottom row.
    for (const auto* label : { "1", "2", "3", "4", "5", "6", "7", "8", "9", "C", "0", "<" })
    {
        auto* key = keyButtons.add (new juce::TextButton (label));
        key->onClick = [this, text = juce::String (label)] { pressKey (text); };
        addAndMakeVisible (key);
    }

    matchList.setModel (this);
    matchList.setRowHeight (34);
    matchList.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff23232e));
    addAndMakeVisible (matchList);

    refresh();
    setSize (236, 448);
}

ChannelNumberPad::~ChannelNumberPad()
{
    // The pad is the list's model, and filteredRows is destroyed before matchList because it is
    // declared after it. Detaching first keeps the list from asking a half-destroyed model for
    // rows.
    matchList.setModel (nullptr);
}

void ChannelNumberPad::pressKey (const juce::String& label)
{
    if (label == "C")
        typedDigits.clear();
    else if (label == "<")
        typedDigits = typedDigits.dropLastCharacters (1);
    else if (typedDigits.length() <= 2)
        typedDigits += label;

    refresh();
}

// Matches by prefix on the channel value plus 1. With values 0, 9, 10 and 11, typing "1" keeps all
// four rows (1, 10, 11, 12); adding "2" leaves only value 11, which is picked as 12. If value 119
// were listed too, "12" would also match 120, so nothing is picked until the user taps a row.
void ChannelNumberPad::refresh()
{
    filteredRows.clearQuick();
    for (int i = 0; i < channelIds.size(); ++i)
        if (typedDigits.isEmpty() || juce::String (channelIds[i] + 1).startsWith (typedDigits))
            filteredRows.add (i);

    displayLabel.setText (typedDigits.isEmpty() ? noDigitsText() : typedDigits, juce::dontSendNotification);

    // The repaint covers a filter change that swaps the rows but leaves their number the same.
    matchList.updateContent();
    matchList.repaint();

    // One typed digit never picks by itself: channel 1 would be taken before 12 could be typed.
    if (filteredRows.size() == 1 && typedDigits.length() >= 2
        && juce::String (channelIds[filteredRows[0]] + 1) == typedDigits)
    {
        const int channel = channelIds[filteredRows[0]];
        if (onPick)
            onPick (channel);
        if (onClose)
            onClose();
    }
}

juce::TextButton* ChannelNumberPad::findKey (const juce::String& label) const noexcept
{
    for (auto* key : keyButtons)
        if (key->getButtonText() == label)
            return key;
    return nullptr;
}

juce::Point<int> ChannelNumberPad::placementFor (juce::Rectangle<int> target, int ownerWidth, int ownerHeight,
                                                 int padWidth, int padHeight) noexcept
{
    // With a 1000 x 700 owner, a 236 x 448 pad and a target whose right edge is 300 and top 200, x
    // is min(756, 308) = 308 and y is min(244, 160) = 160. The inner jmax with 16 keeps the corner
    // at 8 when the pad is larger than its owner.
    const int x
        = target.getRight() < 0 ? 8 : juce::jmin (juce::jmax (ownerWidth - padWidth, 16) - 8, target.getRight() + 8);
    const int y
        = target.getY() < 48 ? 8 : juce::jmin (juce::jmax (ownerHeight - padHeight, 16) - 8, target.getY() - 40);
    return { x, y };
}

void ChannelNumberPad::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (juce::Colour (0xf01e1e28));
    g.fillRoundedRectangle (bounds, 8.0f);

    g.setColour (teal.withAlpha ((juce::uint8) 0x99));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 8.0f, 1.5f);
}

void ChannelNumberPad::resized()
{
    const int x = 8;
    const int w = juce::jmax (getWidth() - 16, 0);
    int y = 6;
    int remaining = juce::jmax (getHeight() - 12, 0);

    // Cuts the next full-width strip off the top and never hands out more than is left, so a pad
    // that is too short gets empty strips at the bottom instead of negative heights. Calls whose
    // result is ignored are gaps. At 236 x 448 the fixed strips use 258 of 436 pixels and the list
    // gets 178.
    const auto take = [&] (int wanted)
    {
        const int height = juce::jmin (remaining, wanted);
        const int top = y;
        y += height;
        remaining -= height;
        return juce::Rectangle<int> (x, top, w, height);
    };

    auto top = take (26);
    closeButton.setBounds (top.removeFromRight (juce::jmin (w, 30)));
    titleLabel.setBounds (top);

    displayLabel.setBounds (take (44));
    take (4);

    auto grid = take (176);
    for (int row = 0; row < 4; ++row)
    {
        auto rowArea = grid.removeFromTop (juce::jmin (grid.getHeight(), 44));
        const int first = w / 3;
        const int second = (w - first) / 2;
        // The last column takes the rounding remainder: a width of 220 splits into 73, 73 and 74.
        const int widths[3] { first, second, w - first - second };

        for (int col = 0; col < 3; ++col)
        {
            const auto cell = rowArea.removeFromLeft (widths[col]);
            keyButtons[row * 3 + col]->setBounds (cell.getX() + 2, cell.getY() + 2, juce::jmax (cell.getWidth() - 4, 0),
                                                  juce::jmax (cell.getHeight() - 4, 0));
        }
    }

    take (8);
    matchList.setBounds (take (remaining));
}

int ChannelNumberPad::getNumRows()
{
    return filteredRows.size();
}

void ChannelNumberPad::paintListBoxItem (int rowNumber, juce::Graphics& g, int width, int height, bool rowIsSelected)
{
    // A list box may paint rows past the end of its content, so the index is checked before the
    // lookup.
    if (! juce::isPositiveAndBelow (rowNumber, filteredRows.size()))
        return;

    if (rowIsSelected)
    {
        g.setColour (teal.withAlpha ((juce::uint8) 0x66));
        g.fillRect (0, 0, width, height);
    }

    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (16.0f, juce::Font::plain));
    g.drawText (entryNames[filteredRows[rowNumber]], 10, 0, width - 14, height, juce::Justification::centredLeft, true);
}

void ChannelNumberPad::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    if (! juce::isPositiveAndBelow (row, filteredRows.size()))
        return;

    const int channel = channelIds[filteredRows[row]];
    if (onPick)
        onPick (channel);
    if (onClose)
        onClose();
}
} // namespace ko
