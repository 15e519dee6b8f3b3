#include "UI/Main/UiScale.h"

namespace ko::UiScale
{
float scaleForPercent (int percent)
{
    if (percent >= 1)
        return juce::jlimit (0.5f, 1.5f, (float) percent / 100.0f);

    return automaticScale (mainDisplayUserArea());
}

float automaticScale (juce::Rectangle<int> userAreaAtUnitScale)
{
    if (userAreaAtUnitScale.isEmpty())
        return 1.0f;

    const auto fit = juce::jmin ((float) userAreaAtUnitScale.getWidth() / 1440.0f,
                                 (float) userAreaAtUnitScale.getHeight() / 820.0f, 1.0f);
    return juce::jmax (fit, 0.6f);
}

juce::Rectangle<int> mainDisplayUserArea()
{
    auto& desktop = juce::Desktop::getInstance();
    const auto* display = desktop.getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return {};

    // The display list is in logical units, which shrink and grow with the global scale
    // itself: measured as they stand, a small display would fit at one call and need
    // shrinking again at the next.
    return (display->userArea.toFloat() * desktop.getGlobalScaleFactor()).toNearestInt();
}

void apply (juce::ApplicationProperties& settings)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* user = settings.getUserSettings();
    const auto scale = scaleForPercent (user != nullptr ? user->getIntValue ("uiScalePercent", 0) : 0);

    auto& desktop = juce::Desktop::getInstance();
    if (! juce::approximatelyEqual (scale, desktop.getGlobalScaleFactor()))
        desktop.setGlobalScaleFactor (scale);
}
} // namespace ko::UiScale
