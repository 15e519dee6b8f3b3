#include "UI/Main/KOLookAndFeel.h"

namespace ko
{
KOLookAndFeel::KOLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
    // Arial, or where it is not installed its metric twin: JUCE's Linux fallback face,
    // rendered without hinting, merges the dot of a bold "i" into its stem at the strips'
    // sizes, and "Guitar" reads as "Gultar" from across a stage.
    const auto families = juce::Font::findAllTypefaceNames();
    for (const auto* family : { "Arial", "Liberation Sans" })
        if (families.contains (family))
        {
            setDefaultSansSerifTypefaceName (family);
            break;
        }
}

juce::Font KOLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return juce::Font (juce::jlimit (14.0f, 17.0f, (float) box.getHeight() * 0.55f), juce::Font::plain);
}
} // namespace ko
