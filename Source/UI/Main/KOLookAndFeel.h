#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** The program's look-and-feel: fonts and sizes; colours are set per component. */
class KOLookAndFeel : public juce::LookAndFeel_V4
{
public:
    KOLookAndFeel();
};
} // namespace ko
