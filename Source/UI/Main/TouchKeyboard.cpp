/*
 * Builds a grid of buttons that edit the bound text editor directly from their click callbacks.
 * The constructor creates the keys in reading order and records where each letter row begins, and
 * resized() depends on that order to place them. Backspace, Clear and blank are created after the
 * letters and placed through their own pointers.
 */
#include "UI/Main/TouchKeyboard.h"

namespace ko
{
TouchKeyboard::TouchKeyboard (juce::TextEditor& editorToFill)
    : editor (editorToFill)
{
    // rowStarts[0] stays 0 and the loop fills in 10, 20, 29 and 36, so row r holds the keys from
    // rowStarts[r] up to, but not including, rowStarts[r + 1].
    int row = 1;
    for (const auto* letters : { "1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM" })
    {
        for (auto* c = letters; *c != 0; ++c)
        {
            const juce::String label = juce::String::charToString ((juce::juce_wchar) (juce::uint8) *c);
            makeKey (label, [this, text = label.toLowerCase()] { editor.insertTextAtCaret (text); });
        }

        // The fourth row's end is recorded after its letters; backspace joins it in the layout.
        rowStarts[row++] = keys.size();
    }

    backspaceKey = &makeKey ("<", [this] { editor.deleteBackwards (false); });
    clearKey = &makeKey (TRANS ("Clear"), [this] { editor.setText ({}, true); });
    spaceKey = &makeKey (" ", [this] { editor.insertTextAtCaret (" "); });
}

TouchKeyboard::~TouchKeyboard()
{
    for (int i = keys.size(); --i >= 0;)
        keys.remove (i);
}

// The array owns the button and holds it by pointer, so the returned reference stays valid as more
// keys are added.
juce::TextButton& TouchKeyboard::makeKey (const juce::String& label, std::function<void()> action)
{
    auto* key = keys.add (new juce::TextButton (label));
    // Keys never take focus, so the editor keeps its caret and selection while tapping.
    key->setWantsKeyboardFocus (false);
    key->setMouseClickGrabsKeyboardFocus (false);
    key->onClick = std::move (action);
    addAndMakeVisible (key);
    return *key;
}

// The match is case-sensitive: letter keys are labelled in upper case though they type lower case,
// so "Q" is found and "q" gives null.
juce::TextButton* TouchKeyboard::findKey (const juce::String& label) const noexcept
{
    for (auto* key : keys)
        if (key->getButtonText() == label)
            return key;
    return nullptr;
}

void TouchKeyboard::paint (juce::Graphics& g)
{
    g.setColour (juce::Colour (0xff1a1a24));
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 6.0f);
}

void TouchKeyboard::resized()
{
    const int innerX = 6;
    const int innerY = 5;
    const int innerW = juce::jmax (getWidth() - 12, 0);
    const int innerH = juce::jmax (getHeight() - 10, 0);
    // Four key rows plus the row with Clear and blank.
    const int rowHeight = innerH / 5;

    int top = innerY;
    int remaining = innerH;

    const auto placeKey = [] (juce::TextButton* key, int x, int y, int w, int h)
    { key->setBounds (x, y, juce::jmax (w, 0), juce::jmax (h, 0)); };

    for (int row = 0; row < 4; ++row)
    {
        const int height = juce::jmin (rowHeight, remaining);
        const int first = rowStarts[row];
        const int letterEnd = rowStarts[row + 1];
        const int cells = letterEnd - first + (row == 3 ? 1 : 0);
        const int cellWidth = innerW / cells;
        // Centres what the integer division leaves over: at width 400, innerW is 388, ten cells of
        // 38 take 380 and the row starts at x = 10.
        const int startX = innerX + (innerW - cells * cellWidth) / 2;

        for (int cell = 0; cell < cells; ++cell)
        {
            auto* key = (row == 3 && cell == cells - 1) ? backspaceKey : keys[first + cell];
            placeKey (key, startX + cell * cellWidth + 2, top + 2, cellWidth - 4, height - 4);
        }

        top += height;
        remaining -= height;
    }

    const int height = juce::jmin (rowHeight, remaining);
    // At width 400, Clear is 77 - 4 = 73 pixels wide and blank 307, with a 4 pixel gap between
    // them.
    const int clearWidth = juce::jmin (innerW, innerW / 5);
    placeKey (clearKey, 8, top + 2, clearWidth - 4, height - 4);
    placeKey (spaceKey, innerX + clearWidth + 2, top + 2, innerW - clearWidth - 4, height - 4);
}

//==============================================================================
TouchKeyboard::TapToggler::TapToggler() = default;
TouchKeyboard::TapToggler::~TapToggler() = default;

void TouchKeyboard::TapToggler::mouseDown (const juce::MouseEvent& e)
{
    // Mouse and pen users type on their keyboard; only a finger asks for the on-screen one.
    if (onTap && e.source.isTouch())
        onTap();
}
} // namespace ko
