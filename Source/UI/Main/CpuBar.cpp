/*
 * Draws a load bar from two stored percentages, which setLoad cleans up and compares before it
 * asks for a repaint.
 */
#include "UI/Main/CpuBar.h"
#include "UI/Main/UIState.h"

#include <cfloat>
#include <cmath>

namespace ko
{
namespace
{
// A NaN from a failed measurement reads as no load instead of repainting on every tick.
float clampPercent (float value) noexcept
{
    return std::isnan (value) ? 0.0f : juce::jlimit (0.0f, 100.0f, value);
}
} // namespace

CpuBar::CpuBar() = default;
CpuBar::~CpuBar() = default;

void CpuBar::setLoad (float averagePercent, float peakPercent_)
{
    const auto avg = clampPercent (averagePercent);
    const auto peak = clampPercent (peakPercent_);

    // Returning before the store keeps the last accepted values as the reference, so a slow drift
    // is measured against them and not against the previous call.
    if (nearlyEqual (avg, avgPercent) && nearlyEqual (peak, peakPercent))
        return;

    avgPercent = avg;
    peakPercent = peak;
    repaint();
}

void CpuBar::paint (juce::Graphics& g)
{
    // The half-pixel offset with one pixel less in size puts the outline on pixel centres. In a
    // bar 101 pixels wide w is 100: an average of 50 fills from 0.5 to 50.5, and a peak of 90 puts
    // the tick at 90.5.
    const auto w = juce::jmax ((float) getWidth() - 1.0f, 0.0f);
    const auto h = juce::jmax ((float) getHeight() - 1.0f, 0.0f);

    g.setColour (juce::Colour (0xff20202c));
    g.fillRoundedRectangle (0.5f, 0.5f, w, h, 2.0f);

    const auto fillWidth = w * avgPercent / 100.0f;
    if (fillWidth > 0.5f)
    {
        const auto colour = avgPercent >= 80.0f ? juce::Colour (0xff9adfff)
            : avgPercent >= 50.0f               ? juce::Colour (0xff6bbeff)
                                                : juce::Colour (0xff4a90d9);
        g.setColour (colour);
        g.fillRoundedRectangle (0.5f, 0.5f, fillWidth, h, 2.0f);
    }

    if (peakPercent > 0.5f)
    {
        const auto x = w * peakPercent / 100.0f + 0.5f;
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xd9));
        g.drawLine (x, 1.5f, x, h - 0.5f, 1.5f);
    }

    // Drawn last so that the fill does not cover the frame.
    g.setColour (juce::Colour (0xff101018));
    g.drawRoundedRectangle (0.5f, 0.5f, w, h, 2.0f, 1.0f);
}
} // namespace ko
