#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko::AlertKeys
{
/** Puts the prompt's text fields ahead of its buttons in the keyboard focus order, so the
    first field holds the focus when the prompt opens and whenever its window gets the
    focus back. Call it once the fields and buttons are added. */
void focusFieldsFirst (juce::AlertWindow& prompt);
} // namespace ko::AlertKeys
