/*
 * Checks that a number at the start of a text is read, that a text without one gives zero, and
 * that values out of range end at a limit, at infinity or at zero.
 */
#include <gtest/gtest.h>

#include "Bench/BenchSpec.h"
#include "Bench/HeadlessBench.h"
#include "Foundation/TextNumbers.h"

#include <climits>
#include <limits>

namespace ko::test
{
TEST (TextNumbers, LeadingNumbersOfEditedTextsStayInRange)
{
    // In "+3.5e2x" the integer stops at the point and gives 3, while the double takes the
    // exponent, 3.5 * 100 = 350, and stops at the x.
    const struct { const char* text; int integer; double real; } cases[] = {
        { "  42 dB", 42, 42.0 },
        { "-7", -7, -7.0 },
        { "+3.5e2x", 3, 350.0 },
        { ".25", 0, 0.25 },
        { "abc", 0, 0.0 },
        { "", 0, 0.0 },
        { "inf", 0, 0.0 },
        { "nan", 0, 0.0 },
        { "99999999999999999999", INT_MAX, 1e20 },
        { "-99999999999999999999", INT_MIN, -1e20 },
        // An exponent long enough to overflow JUCE's own exponent arithmetic.
        { "333e3333333330000001081", 333, std::numeric_limits<double>::infinity() },
        { "-1e999", -1, -std::numeric_limits<double>::infinity() },
        { "1e-400", 1, 0.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (leadingInteger (c.text), c.integer) << c.text;
        EXPECT_DOUBLE_EQ (leadingDouble (c.text), c.real) << c.text;
    }
}

TEST (TextNumbers, AFrequencyBandWithAnOverlongExponentIsRefused)
{
    // Sends the number through the spec parser and the settings reader, where it must clear
    // freqbandOk.
    const auto settings = HeadlessBench::readProtocolSettings (
        BenchSpec::parse ("protocol=single\nfreqband=333e3333333330000001081-2000\n"));
    EXPECT_FALSE (settings.freqbandOk);
}
} // namespace ko::test
