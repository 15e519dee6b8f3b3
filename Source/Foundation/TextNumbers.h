#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** The leading integer of a text as C's atoi reads it (leading blanks, an optional sign,
    digits up to the first other character; no digits read 0), but held to int's range
    instead of overflowing. For numbers in stored texts that a person may have edited. */
int leadingInteger (const juce::String& text) noexcept;

/** The leading decimal number of a text, read the way JUCE's getDoubleValue reads it
    (leading blanks, an optional sign, digits with a point and an exponent; no number
    reads 0), but without JUCE's exponent arithmetic, which overflows a signed int on a
    long exponent. Beyond double's range a number reads as infinity, below it as 0, as
    strtod reads them ("1e99999999999" is infinity, "1e-99999999999" is 0). */
double leadingDouble (const juce::String& text) noexcept;
} // namespace ko
