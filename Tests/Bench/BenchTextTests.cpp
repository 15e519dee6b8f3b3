/*
 * Checks the small text helpers used for bench output: labels made fit for file names, fixed-point
 * numbers, hex masks and ISO times. Each is compared with exact texts. The time test first puts
 * the process in a known zone through FixedZone, since the local form depends on it.
 */
#include "Bench/BenchText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ko
{
namespace
{
TEST (BenchText, SanitizeLabelKeepsFileNameCharactersAndCollapsesTheRest)
{
    // In the first row the run " / " becomes a single "-", and the one that ")" leaves at the end
    // is trimmed. A leading dot stays, trailing dots and dashes go, and a label with nothing left
    // becomes "unnamed".
    const struct
    {
        juce::String in;
        juce::String out;
    } cases[] = {
        { "Rack A / 48k (test)", "Rack-A-48k-test" },
        { "", "unnamed" },
        { "-", "unnamed" },
        { "...", "unnamed" },
        { ".x", ".x" },
        { "x.", "x" },
        { "--a-.-.", "a" },
        { juce::CharPointer_UTF8 ("caf\xc3\xa9 cr\xc3\xa8me"), "caf-cr-me" },
        { juce::String::repeatedString ("a", 60), juce::String::repeatedString ("a", 48) },
        // Cut at 48, then the "-" and "." the cut left at the end go as well.
        { juce::String::repeatedString ("a", 46) + ". b", juce::String::repeatedString ("a", 46) },
        { "_under_score", "_under_score" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (bench::sanitizeLabel (c.in), c.out) << c.in;
}

TEST (BenchText, FmtFixedUsesADotNoNegativeZeroAndNamesNonFiniteValues)
{
    EXPECT_EQ (bench::fmtFixed (-0.0, 3), "0.000");
    EXPECT_EQ (bench::fmtFixed (1.5, 3), "1.500");
    EXPECT_EQ (bench::fmtFixed (-0.25, 4), "-0.2500");
    EXPECT_EQ (bench::fmtFixed (std::nan (""), 3), "nan");
    EXPECT_EQ (bench::fmtFixed (HUGE_VAL, 3), "inf");
    EXPECT_EQ (bench::fmtFixed (-HUGE_VAL, 3), "-inf");
}

TEST (BenchText, FmtMaskIsSixteenLowerCaseHexDigits)
{
    EXPECT_EQ (bench::fmtMask (0), "0x0000000000000000");
    EXPECT_EQ (bench::fmtMask (5), "0x0000000000000005");
    // 0xABC takes 12 bits, and 12 + 52 is 64, so it lands in the top digits with nothing shifted
    // out.
    EXPECT_EQ (bench::fmtMask (0xABCull << 52), "0xabc0000000000000");
    EXPECT_EQ (bench::fmtMask (~0ull), "0xffffffffffffffff");
}

// Puts the process in a fixed time zone for the test's lifetime.
class FixedZone
{
public:
    explicit FixedZone (const char* zone)
    {
        // The text is copied because the pointer from getenv may no longer be good once setenv
        // changes the variable.
        if (const auto* old = std::getenv ("TZ"))
            previous = old;
        ::setenv ("TZ", zone, 1);
        ::tzset();
    }
    ~FixedZone()
    {
        // A variable that was not set before is removed again, since an empty TZ is not the same
        // as none. tzset then makes the C library take up the change.
        if (previous)
            ::setenv ("TZ", previous->c_str(), 1);
        else
            ::unsetenv ("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous;
};

TEST (BenchText, IsoTimesInLocalAndUtc)
{
    const FixedZone zone ("XYZ-2"); // two hours east of UTC, no daylight saving
    const juce::Time t (2026, 2, 14, 10, 30, 5, 999, true); // 14 March, local

    EXPECT_EQ (bench::nowIso8601Local (t), "2026-03-14T10:30:05");
    EXPECT_EQ (bench::nowIso8601Utc (t), "2026-03-14T08:30:05Z");
}
} // namespace
} // namespace ko
