/*
 * Reads a leading integer digit by digit in 64 bits and clamps it to int's range at the end.
 */
#include "App/TextNumbers.h"

#include <climits>

namespace ko
{
int leadingInteger (const juce::String& text) noexcept
{
    auto p = text.getCharPointer();
    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (p.getAndAdvance() == '-');

    juce::int64 value = 0;
    while (juce::CharacterFunctions::isDigit (*p))
    {
        value = value * 10 + (juce::int64) (p.getAndAdvance() - '0');
        // The cap is one above INT_MAX so that -2147483648 still comes out exactly, and ten times
        // the cap stays far inside 64 bits.
        if (value > (juce::int64) INT_MAX + 1)
            value = (juce::int64) INT_MAX + 1; // more digits cannot change the clamped answer
    }

    if (negative)
        value = -value;
    return (int) juce::jlimit ((juce::int64) INT_MIN, (juce::int64) INT_MAX, value);
}
} // namespace ko
