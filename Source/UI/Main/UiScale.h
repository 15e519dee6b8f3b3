#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace ko::UiScale
{
/** The scale for a stored "uiScalePercent": p / 100 clamped to 0.5 .. 1.5 for p of 1
    or more; 0 or less asks for automaticScale of the main display. */
float scaleForPercent (int percent);

/** The scale that fits the interface on a display whose user area, measured at a
    global scale of 1, is the given size: min (w / 1440, h / 820, 1), at least 0.6.
    An empty area gives 1. */
float automaticScale (juce::Rectangle<int> userAreaAtUnitScale);

/** The main display's user area as it would be at a global scale of 1; empty when
    there is no display. */
juce::Rectangle<int> mainDisplayUserArea();

/** Reads "uiScalePercent" (0 without a user settings file) and makes its scale the
    global scale factor; an approximately equal factor is left alone. Message thread. */
void apply (juce::ApplicationProperties& settings);
} // namespace ko::UiScale
