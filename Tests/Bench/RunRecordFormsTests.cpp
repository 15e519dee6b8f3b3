/*
 * Pins down the exact text of the numbers, flags, ordinals and build date that go into a run
 * record. Most tests are tables of input and expected text. One rule runs through them: a value
 * that is missing or makes no sense becomes an empty string, while a real zero stays visible where
 * zero is a valid value.
 */
#include "Bench/Crc32.h"
#include "Bench/Records/RunRecordBuildFacts.h"
#include "Bench/Records/RunRecordForms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ko
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Replaces each digit with "d" and keeps the other characters, so text that changes from build to
// build can be checked for its layout.
juce::String digitShape (const juce::String& text)
{
    juce::String shape;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        shape << (juce::CharacterFunctions::isDigit (*p) ? juce::juce_wchar ('d') : *p);
    return shape;
}

TEST (RunRecordForms, FixedDpRoundsHalfUpOnTheMagnitudeWithoutSignOnZero)
{
    // Rounding works on the magnitude: -0.05 with one decimal becomes 0.1 and then gets its sign
    // back. A result that rounds to zero loses the sign, as -0.0004 does. 999.9995 carries into a
    // new leading digit. NaN is empty, but infinity stays visible.
    const struct
    {
        double value;
        int d;
        const char* text;
    } cases[] = {
        { 1.23456, 3, "1.235" },
        { 2.0, 3, "2.000" },
        { 0.0005, 3, "0.001" },
        { -0.0004, 3, "0.000" },
        { -0.0, 3, "0.000" },
        { -2.5, 1, "-2.5" },
        { 12.0, 4, "12.0000" },
        { 999.9995, 3, "1000.000" },
        { 0.00005, 4, "0.0001" },
        { 0.0125, 4, "0.0125" },
        { 1234.5678, 3, "1234.568" },
        { -0.05, 1, "-0.1" },
        { 0.07, 2, "0.07" },
        { 123456789.0, 1, "123456789.0" },
        { nan, 3, "" },
        { inf, 3, "inf" },
        { -inf, 2, "-inf" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (recordform::fixedDp (c.value, c.d), c.text) << c.value << " d=" << c.d;
}

TEST (RunRecordForms, FixedDpBeyondIntegerRoundingIsStillPlainDecimal)
{
    // JUCE's own rendering takes over there; it may cut the digits, but never uses an
    // exponent or a locale's mark.
    const struct
    {
        double value;
        // Only the leading digits are compared, since later ones may be cut. With three decimals,
        // -9.5e15 scales to -9.5e18, just outside the signed 64-bit range of about 9.22e18.
        const char* start;
    } cases[] = { { 1e300, "1000000000000000" }, { -9.5e15, "-9500000000000000" } };
    for (const auto& c : cases)
    {
        const auto text = recordform::fixedDp (c.value, 3);
        EXPECT_TRUE (text.startsWith (c.start)) << text;
        EXPECT_FALSE (text.containsAnyOf ("eE,")) << text;
    }
}

TEST (RunRecordForms, FrequencyWholeRatesAsIntegersOthersWithThreeDecimals)
{
    // A rate a hair above a whole number is written as an integer. One a hair below is not:
    // 47999.9999999 takes the three-decimal form and rounds up to "48000.000". Zero, negative and
    // NaN rates give an empty string.
    const struct
    {
        double hz;
        const char* text;
    } cases[] = {
        { 48000.0, "48000" },
        { 48000.0000005, "48000" },
        { 47999.9999999, "48000.000" },
        { 44100.5, "44100.500" },
        { 1.0e9, "1000000000" },
        { 0.0, "" },
        { -48000.0, "" },
        { nan, "" },
        { inf, "inf" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (recordform::frequency (c.hz), c.text) << c.hz;
}

TEST (RunRecordForms, IntegerFormsOrd2Hex8AndOptionalValues)
{
    // Two digits are a minimum width and not a limit, so 123 passes unchanged.
    EXPECT_EQ (recordform::ord2 (0), "00");
    EXPECT_EQ (recordform::ord2 (9), "09");
    EXPECT_EQ (recordform::ord2 (10), "10");
    EXPECT_EQ (recordform::ord2 (123), "123");
    EXPECT_EQ (recordform::ord2 (-1), "");

    EXPECT_EQ (bench::hex8 (0), "00000000");
    EXPECT_EQ (bench::hex8 (255), "000000ff");
    EXPECT_EQ (bench::hex8 (0xDEADBEEFu), "deadbeef");

    // In the optional forms -1 stands for "no value" and gives an empty string, whereas 0 is a
    // real value and is written out.
    EXPECT_EQ (recordform::intOpt (-1), "");
    EXPECT_EQ (recordform::intOpt (0), "0");
    EXPECT_EQ (recordform::intOpt (65536), "65536");
    EXPECT_EQ (recordform::numOpt (-1.0), "");
    EXPECT_EQ (recordform::numOpt (nan), "");
    EXPECT_EQ (recordform::numOpt (0.0), "0.000");
    EXPECT_EQ (recordform::flag (true), "1");
    EXPECT_EQ (recordform::flag (false), "0");
}

TEST (RunRecordForms, CompileDateReadsTheCompilerDateText)
{
    // An unknown month or a year of 0 empties the whole result, even though the time part is
    // usable.
    const struct
    {
        const char* date;
        const char* text;
    } cases[] = {
        { "Dec 17 2026", "2026-12-17 10:11:12" },
        { "Jan  5 2027", "2027-01-05 10:11:12" }, // the compiler pads a one-digit day with a blank
        { "Foo 17 2026", "" },
        { "Mar 17 0", "" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (recordbuild::compileDateText (c.date, "10:11:12"), c.text) << c.date;

    // The real build date differs with each build, so only its layout can be compared.
    EXPECT_EQ (digitShape (recordbuild::facts().date), "dddd-dd-dd dd:dd:dd");
}
} // namespace
} // namespace ko
