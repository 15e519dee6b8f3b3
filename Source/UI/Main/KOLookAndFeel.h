#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** The program's look-and-feel: one typeface and the font sizes the stage needs, with
    floors so nothing drops below what reads from a few metres away. Colours are set per
    component. Sizes are font heights in pixels. */
class KOLookAndFeel : public juce::LookAndFeel_V4
{
public:
    KOLookAndFeel();

    /** "koFontPt" (a number) on a button fixes its height; otherwise two-line texts get
        0.36 of the button height within 12..15, single-line texts 0.45 within 14..17. */
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;

    /** Tick box 1.1 times the font (0.5 of the height within 14..17), text after it. */
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                           bool shouldDrawButtonAsDown) override;

    /** The framework's alert window, except that Return never gives the first of two
        answers when it discards something (AlertKeys::keepReturnSafe), and that it keeps
        the size it was laid out for, buttons included (AlertFit::keepWhole). */
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    juce::Font getPopupMenuFont() override;

    /** The framework's size, with items (not separators) at least 38 pixels high for fingers. */
    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override;

    /** Plain, 0.55 of the box height, kept between 14 and 17 so routing texts stay legible. */
    juce::Font getComboBoxFont (juce::ComboBox&) override;

    /** The label's own font, raised to 14 when smaller. */
    juce::Font getLabelFont (juce::Label&) override;

    /** The framework's box, but with the icon kept inside its own column left of the text. */
    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                       juce::TextLayout&) override;

    /** Where drawAlertBox puts the icon of an alert whose outline is bounds: left of the
        column the alert window reserves for it, so it never reaches the message. */
    static juce::Rectangle<int> alertIconArea (juce::Rectangle<int> bounds);

    /** Width of the icon column the alert window leaves before its text. */
    static constexpr int alertIconColumn = 80;
};
} // namespace ko
