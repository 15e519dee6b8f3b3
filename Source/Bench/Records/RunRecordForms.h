#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** The value forms of a run record's key/value rendering. Every form gives a text; a value
    the form cannot stand for (a negative sentinel, NaN) gives the empty text, so a key is
    always written and an unknown value reads as empty. Pure; any thread. */
namespace ko::recordform
{
/** Fixed point with d decimals (1 to 4; other counts are kept within that range), "." as
    the mark, rounded half up on the magnitude, no exponent and no separators; a value
    that rounds to zero has no sign; NaN gives "", infinities "inf" and "-inf". Magnitudes
    too large for 64-bit integer rounding fall back to JUCE's fixed rendering. */
juce::String fixedDp (double value, int d);

/** A rate in Hz: whole numbers (within a millionth) as plain digits, anything else with
    three decimals; "" for 0, negatives and NaN. */
juce::String frequency (double hz);

/** Two digits at least (7 gives "07", 123 stays "123"); "" when negative. */
juce::String ord2 (int value);

/** Decimal digits; "" when negative. */
juce::String intOpt (std::int64_t value);

/** "1" or "0". */
inline juce::String flag (bool value)
{
    return value ? "1" : "0";
}

/** fixedDp (value, 3), or "" when negative or NaN. */
juce::String numOpt (double value);
} // namespace ko::recordform
