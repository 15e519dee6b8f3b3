#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** The leading integer of a text as C's atoi reads it (leading blanks, an optional sign,
    digits up to the first other character; no digits read 0), but held to int's range
    instead of overflowing. For numbers in stored texts that a person may have edited. */
int leadingInteger (const juce::String& text) noexcept;
} // namespace ko
