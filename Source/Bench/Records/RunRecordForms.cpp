/*
 * Renders numbers as text, with fixedDp doing the rounding in 64-bit integers. frequency and
 * numOpt first turn away the values they treat as unknown, then hand the rest to it with three
 * decimals.
 */
#include "Bench/Records/RunRecordForms.h"

#include <cmath>

namespace ko::recordform
{
juce::String fixedDp (double value, int d)
{
    if (std::isnan (value))
        return {};
    if (std::isinf (value))
        return value > 0 ? "inf" : "-inf";

    d = juce::jlimit (1, 4, d);
    static constexpr std::uint64_t scales[] = { 10, 100, 1000, 10000 };
    const auto scale = scales[d - 1];
    const auto a = std::abs (value) * (double) scale;

    // Beyond this the rounded magnitude no longer fits the integer path.
    if (a >= 9.0e18)
        return juce::String (value, d).replaceCharacter (',', '.');

    // For 2.0456 with d = 3, a is 2045.6 and q becomes 2046, which splits into 2 and 46. The
    // padding restores "046"; without it the text would read 2.46.
    const auto q = (std::uint64_t) (a + 0.5);
    auto text = juce::String ((juce::uint64) (q / scale)) + "."
        + juce::String ((juce::uint64) (q % scale)).paddedLeft ('0', d);
    return value < 0 && q != 0 ? "-" + text : text;
}

juce::String frequency (double hz)
{
    if (std::isnan (hz) || hz <= 0.0)
        return {};
    if (hz < 9.0e18 && hz - std::floor (hz) < 0.000001)
        return juce::String ((juce::int64) std::floor (hz + 0.5));
    return fixedDp (hz, 3);
}

juce::String ord2 (int value)
{
    if (value < 0)
        return {};
    return juce::String (value).paddedLeft ('0', 2);
}

juce::String intOpt (std::int64_t value)
{
    return value < 0 ? juce::String() : juce::String ((juce::int64) value);
}

juce::String numOpt (double value)
{
    return std::isnan (value) || value < 0 ? juce::String() : fixedDp (value, 3);
}
} // namespace ko::recordform
