#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** The leading integer of a text as C's atoi reads it (leading blanks, an optional sign,
    digits up to the first other character; no digits read 0), but held to int's range
    instead of overflowing. For numbers in stored texts that a person may have edited. */
int leadingInteger (const juce::String& text) noexcept;
} // namespace ko

namespace ko
{
/** The leading decimal number of a text, read the way JUCE's getDoubleValue reads it
    (leading blanks, an optional sign, digits with a point and an exponent; no number
    reads 0), but without JUCE's exponent arithmetic, which overflows on a long exponent.
    A number beyond double's range reads 0, as a value nobody could have meant. */
double leadingDouble (const juce::String& text) noexcept;
} // namespace ko
