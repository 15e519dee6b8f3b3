#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** Small horizontal load bar: a fill for the average load whose colour steps up with
    the load, and a thin tick at the peak. Shown in the toolbar and in every insert slot;
    the owner feeds it and sets its tooltip. */
class CpuBar : public juce::Component, public juce::SettableTooltipClient
{
public:
    CpuBar();
    ~CpuBar() override;

    /** Both in percent, each clamped to 0..100; repaints only when a value changed. */
    void setLoad (float averagePercent, float peakPercent);

    float getAvgPercent() const noexcept { return avgPercent; }
    float getPeakPercent() const noexcept { return peakPercent; }

    void paint (juce::Graphics&) override;

private:
    float avgPercent = 0.0f;
    float peakPercent = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CpuBar)
};
} // namespace ko
