/*
 * Sets the typeface, text sizes and alert boxes of the JUCE widgets that use this look, on top of
 * the dark V4 scheme. The constructor picks the font family once; the framework then calls the
 * overrides as it measures and paints. Alerts take two steps: createAlertWindow adds the key and
 * size handling when the window is made, and drawAlertBox paints it, using alertIconColumn, as
 * alertIconArea does, to keep icon and text apart.
 */
#include "UI/Main/KOLookAndFeel.h"

#include "UI/Main/AlertFit.h"
#include "UI/Main/AlertKeys.h"

namespace ko
{
KOLookAndFeel::KOLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
    // Arial, or where it is not installed its metric twin: JUCE's Linux fallback face,
    // rendered without hinting, merges the dot of a bold "i" into its stem at the strips'
    // sizes, and "Guitar" reads as "Gultar" from across a stage.
    const auto families = juce::Font::findAllTypefaceNames();
    // The first installed family wins, so Arial goes before its twin; with neither installed the
    // framework's default stays.
    for (const auto* family : { "Arial", "Liberation Sans" })
        if (families.contains (family))
        {
            setDefaultSansSerifTypefaceName (family);
            break;
        }
}

juce::AlertWindow* KOLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                     const juce::String& button1, const juce::String& button2,
                                                     const juce::String& button3, juce::MessageBoxIconType iconType,
                                                     int numButtons, juce::Component* associatedComponent)
{
    // The base class must finish first: it adds the buttons that keepReturnSafe looks up and
    // settles the size and button positions that keepWhole records. An AlertWindow constructed
    // directly does not pass through this method and gets neither treatment from it.
    auto* window = juce::LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType,
                                                            numButtons, associatedComponent);

    if (window != nullptr)
    {
        AlertKeys::keepReturnSafe (*window);
        // The watch made here deletes itself with the window, so the caller has only the window to
        // look after.
        AlertFit::keepWhole (*window);
    }

    return window;
}

juce::Font KOLookAndFeel::getTextButtonFont (juce::TextButton& button, int buttonHeight)
{
    const auto& properties = button.getProperties();
    // A button can set its own size through this property; the value is used as the font height as
    // it stands, outside the limits below.
    if (properties.contains ("koFontPt"))
        return juce::Font ((float) (double) properties["koFontPt"], juce::Font::plain);

    const auto height = (float) buttonHeight;
    // Text with a line break gets a smaller share of the height, since two lines have to fit: a
    // button 40 high gives 14.4 here, while a single line would reach 18 and be held at 17.
    if (button.getButtonText().containsChar ('\n'))
        return juce::Font (juce::jlimit (12.0f, 15.0f, height * 0.36f), juce::Font::plain);

    return juce::Font (juce::jlimit (14.0f, 17.0f, height * 0.45f), juce::Font::plain);
}

void KOLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool shouldDrawButtonAsHighlighted,
                                      bool shouldDrawButtonAsDown)
{
    // At a height of 40 the font is capped at 17, the tick box is 18.7 wide from x = 4, and the
    // text starts at 27, which leaves about 4 pixels between them.
    const auto fontSize = juce::jlimit (14.0f, 17.0f, (float) button.getHeight() * 0.5f);
    const auto tickWidth = fontSize * 1.1f;

    drawTickBox (g, button, 4.0f, ((float) button.getHeight() - tickWidth) * 0.5f, tickWidth, tickWidth,
                 button.getToggleState(), button.isEnabled(), shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (fontSize);

    // Has to follow setColour, which would otherwise replace the reduced opacity with the colour's
    // own.
    if (! button.isEnabled())
        g.setOpacity (0.5f);

    const auto textX = juce::roundToInt (tickWidth) + 8;
    // Long text wraps onto up to ten lines; the final 0 selects the framework's default limit for
    // squeezing text horizontally.
    g.drawFittedText (button.getButtonText(), textX, 0, juce::jmax (button.getWidth() - textX - 2, 0), button.getHeight(),
                      juce::Justification::centredLeft, 10, 0.0f);
}

juce::Font KOLookAndFeel::getAlertWindowTitleFont() { return juce::Font (22.0f, juce::Font::bold); }
juce::Font KOLookAndFeel::getAlertWindowMessageFont() { return juce::Font (17.0f, juce::Font::plain); }
juce::Font KOLookAndFeel::getAlertWindowFont() { return juce::Font (17.0f, juce::Font::plain); }
juce::Font KOLookAndFeel::getPopupMenuFont() { return juce::Font (17.0f, juce::Font::plain); }

void KOLookAndFeel::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                               int& idealWidth, int& idealHeight)
{
    juce::LookAndFeel_V4::getIdealPopupMenuItemSize (text, isSeparator, standardMenuItemHeight, idealWidth,
                                                     idealHeight);
    // Separators keep the framework's height; only real entries are raised to at least 38.
    if (! isSeparator)
        idealHeight = juce::jmax (idealHeight, 38);
}

juce::Font KOLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return juce::Font (juce::jlimit (14.0f, 17.0f, (float) box.getHeight() * 0.55f), juce::Font::plain);
}

juce::Font KOLookAndFeel::getLabelFont (juce::Label& label)
{
    // Works on a copy: small text is drawn at 14, while the label's own font setting stays as it
    // was.
    auto font = label.getFont();
    if (font.getHeight() < 14.0f)
        font.setHeight (14.0f);
    return font;
}

juce::Rectangle<int> KOLookAndFeel::alertIconArea (juce::Rectangle<int> bounds)
{
    // The alert window lays its text out from alertIconColumn whatever the look: the
    // framework's icon, 130 pixels wide from a negative origin, ran into the first words.
    constexpr int margin = 12;
    // The margin is taken off both sides, so the icon stays inside the column and the text that
    // starts at alertIconColumn cannot touch it.
    constexpr int side = alertIconColumn - 2 * margin;
    return { bounds.getX() + margin, bounds.getY() + 20, side, side };
}

void KOLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                  juce::TextLayout& textLayout)
{
    constexpr float cornerSize = 4.0f;

    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    // The background is filled one pixel inside the window, over the inner part of the outline
    // just drawn; only the outer edge of the line stays visible. The clip keeps the icon and text
    // off that edge too.
    const auto bounds = alert.getLocalBounds().reduced (1);
    g.reduceClipRegion (bounds);

    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    // Stays 0 for an alert without an icon, so its text may use the full width.
    int iconSpaceUsed = 0;
    const auto type = alert.getAlertType();

    if (type != juce::MessageBoxIconType::NoIcon)
    {
        const auto iconRect = alertIconArea (bounds).toFloat();
        juce::Path icon;
        // The mark and colour set here are those of the warning triangle; the other icon types
        // replace both below.
        char character = '!';
        juce::Colour colour (0x66ff2a00);

        if (type == juce::MessageBoxIconType::WarningIcon)
        {
            icon.addTriangle (iconRect.getCentreX(), iconRect.getY(), iconRect.getRight(), iconRect.getBottom(),
                              iconRect.getX(), iconRect.getBottom());
            icon = icon.createPathWithRoundedCorners (5.0f);
        }
        else
        {
            colour = juce::Colour (0xff00b0b9).withAlpha (0.4f);
            character = type == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
            icon.addEllipse (iconRect);
        }

        // The mark sits in the lower part of the triangle, where it is wide enough.
        const auto markArea = type == juce::MessageBoxIconType::WarningIcon
                                  ? iconRect.withTrimmedTop (iconRect.getHeight() * 0.3f)
                                  : iconRect;
        juce::GlyphArrangement glyphs;
        glyphs.addFittedText (juce::Font (markArea.getHeight() * 0.8f, juce::Font::bold),
                              juce::String::charToString ((juce::juce_wchar) (juce::uint8) character), markArea.getX(),
                              markArea.getY(), markArea.getWidth(), markArea.getHeight(),
                              juce::Justification::centred, false);
        glyphs.createPath (icon);
        // Shape and mark are in one path, and even-odd filling leaves out the areas where they
        // overlap. The mark therefore shows as a hole with the background behind it, and needs no
        // colour of its own.
        icon.setUsingNonZeroWinding (false);

        g.setColour (colour);
        g.fillPath (icon);
        iconSpaceUsed = alertIconColumn;
    }

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    // The text starts 30 pixels from the top and its height leaves out the button row. The area
    // the framework passes in is ignored in favour of this one.
    const juce::Rectangle<int> textBounds (bounds.getX() + iconSpaceUsed, 30, bounds.getWidth() - iconSpaceUsed,
                                           bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    textLayout.draw (g, textBounds.toFloat());
}
} // namespace ko
