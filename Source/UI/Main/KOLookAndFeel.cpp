#include "UI/Main/KOLookAndFeel.h"

namespace ko
{
KOLookAndFeel::KOLookAndFeel()
    : juce::LookAndFeel_V4 (juce::LookAndFeel_V4::getDarkColourScheme())
{
}
} // namespace ko
