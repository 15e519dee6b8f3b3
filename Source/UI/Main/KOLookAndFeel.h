#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** The program's look-and-feel: fonts and sizes; colours are set per component. */
class KOLookAndFeel : public juce::LookAndFeel_V4
{
public:
    KOLookAndFeel();

    /** Plain, 0.55 of the box height, kept between 14 and 17 so routing texts stay legible. */
    juce::Font getComboBoxFont (juce::ComboBox&) override;
};
} // namespace ko
