/*
 * Checks how the text of a bench spec becomes settings: parse splits it into a table of keys, read
 * turns the table into typed values with defaults and limits, and readFile supplies the text from
 * disk. Most tests feed text straight in through settingsOf and need no files. The last one goes
 * through real files to cover encodings, unreadable files and the size limit. Path and marker-name
 * handling is tested apart, since those take a single value and not a table.
 */
#include "Bench/BenchSpec.h"

#include "Support/HomeTest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace ko
{
namespace
{
BenchSpec::Settings settingsOf (const juce::String& text)
{
    return BenchSpec::read (BenchSpec::parse (text));
}

TEST (BenchSpec, LinesCommentsCaseAndRepeatedKeys)
{
    // CR-only line ends, a BOM-less comment, blanks around "=", "#" inside a value, a
    // line without "=", a line starting with "=" and a repeated key in another case.
    const auto table = BenchSpec::parse ("# comment\r  Mode = AB # fast \rsession\r=ignored\rlabel=first\rLABEL= second\r");

    // The three are mode, session and label: "=ignored" has no key and is dropped, and LABEL
    // replaces label instead of adding a fourth.
    EXPECT_EQ (table.size(), 3);
    EXPECT_EQ (BenchSpec::get (table, "mode", "x"), "AB # fast");
    EXPECT_TRUE (BenchSpec::has (table, "SESSION"));
    // A key without "=" is present with an empty value, so the fallback "x" is not used; the
    // fallback is for absent keys such as passes below.
    EXPECT_EQ (BenchSpec::get (table, "session", "x"), "");
    EXPECT_EQ (BenchSpec::get (table, "label", "x"), "second");
    EXPECT_EQ (BenchSpec::get (table, "passes", "5"), "5");
    EXPECT_FALSE (BenchSpec::has (table, "# comment"));
}

TEST (BenchSpec, DriverKeysTakeTheirDefaultsAndLimits)
{
    const auto defaults = settingsOf ("");
    EXPECT_EQ (defaults.mode, "runs");
    EXPECT_EQ (defaults.passes, 5);
    EXPECT_EQ (defaults.secs, 20);
    EXPECT_EQ (defaults.settle, 3);
    EXPECT_EQ (defaults.pairs, 3);
    EXPECT_EQ (defaults.signal, 1);
    EXPECT_EQ (defaults.knob, "spin0");
    EXPECT_TRUE (defaults.diagInstrumentation);
    EXPECT_FALSE (defaults.tame || defaults.click || defaults.policyTest || defaults.regTest || defaults.protocolMode);

    // The key's presence switches protocol mode on, even with an empty value. It also changes two
    // other defaults: secs goes from 20 to 60 and diagInstrumentation is off.
    const auto protocol = settingsOf ("protocol=");
    EXPECT_TRUE (protocol.protocolMode);
    EXPECT_EQ (protocol.secs, 60);
    EXPECT_FALSE (protocol.diagInstrumentation);

    // A pointer to member lets one table check different int fields of Settings.
    const struct
    {
        const char* text;
        int BenchSpec::Settings::*field;
        int expected;
    } cases[] = {
        { "passes=100", &BenchSpec::Settings::passes, 40 }, { "passes=0", &BenchSpec::Settings::passes, 1 },
        { "passes=-3", &BenchSpec::Settings::passes, 1 },   { "passes=x", &BenchSpec::Settings::passes, 1 },
        { "passes=", &BenchSpec::Settings::passes, 1 },     { "passes=12abc", &BenchSpec::Settings::passes, 12 },
        { "secs=2", &BenchSpec::Settings::secs, 5 },        { "secs=1000", &BenchSpec::Settings::secs, 300 },
        { "secs=99999999999999", &BenchSpec::Settings::secs, 300 },
        { "settle=0", &BenchSpec::Settings::settle, 1 },    { "pairs=9", &BenchSpec::Settings::pairs, 6 },
        { "pairs=1", &BenchSpec::Settings::pairs, 2 },      { "signal=Impulses", &BenchSpec::Settings::signal, 3 },
        { "signal=impulse", &BenchSpec::Settings::signal, 3 }, { "signal=", &BenchSpec::Settings::signal, 1 },
        { "signal=off", &BenchSpec::Settings::signal, 0 },  { "signal=sine", &BenchSpec::Settings::signal, 2 },
    };
    // A key that is present but not a number counts as 0 and is then raised to the lower limit:
    // "passes=x" gives 1, not the default 5. Leading digits count, so "12abc" is 12. The very long
    // secs value is too big for an int and must still end at 300, not wrap round.
    for (const auto& c : cases)
        EXPECT_EQ (settingsOf (c.text).*(c.field), c.expected) << c.text;

    // The switch is read as a number, so "yes" is off and any non-zero number such as 2 is on.
    EXPECT_FALSE (settingsOf ("tame=yes").tame);
    EXPECT_TRUE (settingsOf ("tame=2").tame);
    EXPECT_EQ (settingsOf ("Mode=AB").mode, "ab");
    EXPECT_EQ (settingsOf ("knob= SPIN500 ").knob, "spin500");
}

TEST (BenchSpec, PathsAndMarkerNames)
{
    // The quotes at the two ends need not match: a double one in front and a single one behind are
    // both removed.
    EXPECT_EQ (BenchSpec::toPath ("\"/tmp/a b/s.kosn'"), juce::File ("/tmp/a b/s.kosn"));
    EXPECT_EQ (BenchSpec::toPath ("~/show"),
               juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("show"));
    EXPECT_EQ (BenchSpec::toPath ("rel/x"), juce::File::getCurrentWorkingDirectory().getChildFile ("rel/x"));
    EXPECT_EQ (BenchSpec::toPath (""), juce::File());

    juce::String error;
    EXPECT_EQ (BenchSpec::markerName ("'m.txt'", error), "m.txt");
    EXPECT_TRUE (error.isEmpty());
    // An empty name is allowed and means no marker, so callers must look at error to tell it from
    // a refusal, which also returns an empty text.
    EXPECT_EQ (BenchSpec::markerName ("", error), "");
    EXPECT_TRUE (error.isEmpty());

    // Only a bare file name is accepted. Two dots are refused even in the middle of a name, and a
    // backslash is refused although it is an ordinary character in Linux file names.
    for (const auto* refused : { "/tmp/m.txt", "sub/m.txt", "..", "a..b", "..\\m", "." })
    {
        EXPECT_EQ (BenchSpec::markerName (refused, error), "") << refused;
        EXPECT_TRUE (error.isNotEmpty()) << refused;
    }
}

class BenchSpecFile : public test::HomeTest
{
};

TEST_F (BenchSpecFile, ReadsUtf8AndUtf16AndSaysWhyAFileCannotBeRead)
{
    const auto utf8 = home.root().getChildFile ("a.spec");
    ASSERT_TRUE (utf8.replaceWithText ("passes=7\n", false, true)); // with a byte order mark
    EXPECT_EQ (settingsOf (BenchSpec::readFile (utf8).text).passes, 7);

    const auto utf16 = home.root().getChildFile ("b.spec");
    // The two flags ask for UTF-16 and a byte order mark. The accented letters show that the text
    // is really converted and that not just its ASCII part survives.
    ASSERT_TRUE (utf16.replaceWithText (juce::CharPointer_UTF8 ("passes=9\r\nlabel=\xc3\xa9t\xc3\xa9\r\n"), true, true));
    const auto read16 = BenchSpec::readFile (utf16);
    ASSERT_TRUE (read16.ok) << read16.error;
    EXPECT_EQ (settingsOf (read16.text).passes, 9);
    EXPECT_EQ (settingsOf (read16.text).label, juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")));

    const auto locked = home.root().getChildFile ("c.spec");
    ASSERT_TRUE (locked.replaceWithText ("passes=2\n"));
    ASSERT_EQ (::chmod (locked.getFullPathName().toRawUTF8(), 0), 0);
    const auto unreadable = BenchSpec::readFile (locked);
    if (::geteuid() != 0) // root reads it anyway
    {
        EXPECT_FALSE (unreadable.ok);
        EXPECT_TRUE (unreadable.error.startsWith ("cannot be read")) << unreadable.error;
    }

    const auto huge = home.root().getChildFile ("d.spec");
    // One byte past the limit; a single comment line would otherwise be a harmless spec, so only
    // the size can cause the refusal.
    ASSERT_TRUE (huge.replaceWithText (juce::String::repeatedString ("#", (int) BenchSpec::maxFileBytes + 1)));
    EXPECT_FALSE (BenchSpec::readFile (huge).ok);
}
} // namespace
} // namespace ko
