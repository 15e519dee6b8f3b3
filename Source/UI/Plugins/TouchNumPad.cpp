/*
 * Fills the grid with keys in reading order and turns each press into one edit of the editor:
 * clear, delete or insert. A key's text selects its action and is what getKey looks for; its index
 * in the array decides its place, so the order of keyTexts is also the layout.
 */
#include "UI/Plugins/TouchNumPad.h"

namespace ko
{
namespace
{
constexpr const char* keyTexts[12] = { "1", "2", "3", "4", "5", "6", "7", "8", "9", "C", "0", "<" };
} // namespace

TouchNumPad::TouchNumPad (juce::TextEditor& editorToUse)
    : editor (editorToUse)
{
    for (const auto* text : keyTexts)
    {
        auto* key = keys.add (new juce::TextButton (text));
        key->setWantsKeyboardFocus (false);
        // Refusing the focus is not enough: a click could still pass it on to a parent component.
        key->setMouseClickGrabsKeyboardFocus (false);
        key->onClick = [this, keyText = juce::String (text)] { press (keyText); };
        addAndMakeVisible (key);
    }
}

TouchNumPad::~TouchNumPad()
{
    while (! keys.isEmpty())
        keys.removeLast();
}

juce::TextButton* TouchNumPad::getKey (const juce::String& text) const
{
    for (auto* key : keys)
        if (key->getButtonText() == text)
            return key;
    return nullptr;
}

void TouchNumPad::press (const juce::String& keyText)
{
    // Clearing notifies the editor's listeners; "<" removes the selection, or one character when
    // nothing is selected.
    if (keyText == "C")
        editor.setText ({}, true);
    else if (keyText == "<")
        editor.deleteBackwards (false);
    else
        editor.insertTextAtCaret (keyText); // through the editor's input filter
}

void TouchNumPad::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (juce::Colour (0xF01A1A24));
    g.fillRoundedRectangle (bounds, 6.0f);
    g.setColour (juce::Colour (0x80008080));
    g.drawRoundedRectangle (bounds.getX() + 0.5f, bounds.getY() + 0.5f, juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                            juce::jmax (0.0f, bounds.getHeight() - 1.0f), 6.0f, 1.0f);
}

void TouchNumPad::resized()
{
    auto area = getLocalBounds().reduced (6);
    const int rowHeight = area.getHeight() / 4;
    for (int row = 0; row < 4; ++row)
    {
        // Each width is taken from what is left, so the last key absorbs the rounding: a strip of
        // 100 px splits into 33, 33 and 34.
        auto strip = area.removeFromTop (rowHeight);
        const int first = strip.getWidth() / 3;
        keys[row * 3]->setBounds (strip.removeFromLeft (first).reduced (2));
        const int second = strip.getWidth() / 2;
        keys[row * 3 + 1]->setBounds (strip.removeFromLeft (second).reduced (2));
        keys[row * 3 + 2]->setBounds (strip.reduced (2));
    }
}
} // namespace ko
