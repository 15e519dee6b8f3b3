/*
 * Checks the text exchange between a host and its measure child at two levels. The first tests
 * call MeasureChildFiles directly and start no process. The fixture tests launch the real
 * executable: prepare() saves a plugin catalogue and an input file in the test's HOME, runChild()
 * starts the child and waits for it, and the assertions read what it left on disk. prepare() has
 * to run first, because it creates the folders and files the child works from.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "App/MeasureChildFiles.h"
#include "Support/HomeTest.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"

#include <cstdlib>

namespace
{
using ko::MeasureChildFiles;

TEST (MeasureChildInput, FirstLineGivesRateAndBlockAndTheRestIdentifiers)
{
    // Rate and block are judged apart, so a bad token costs only its own default: "1e400 64" falls
    // back to 48000 but keeps 64, while "44100 99999999999" keeps the rate and falls back to 256.
    struct Case
    {
        const char* text;
        double rate;
        int block;
        juce::StringArray identifiers;
    };
    const Case cases[] = {
        { "44100 64\nVST3-A-1", 44100.0, 64, { "VST3-A-1" } },
        { "44100\nVST3-A-1", 48000.0, 256, { "VST3-A-1" } }, // one token: both defaults
        { "0 0", 48000.0, 256, {} },
        { "44100  64", 44100.0, 256, {} }, // two blanks: the second token is empty
        { "-5 abc", 48000.0, 256, {} },
        { "1e400 64", 48000.0, 64, {} },         // no exponents: this one read as infinity
        { "4.41e4 64", 48000.0, 64, {} },
        { "44100 99999999999", 44100.0, 256, {} }, // more digits than an int holds
        { "44100 64abc", 44100.0, 64, {} },
        { "768000 16384", 768000.0, 16384, {} }, // the largest accepted
        { "768001 16385", 48000.0, 256, {} },
        { "1e300 2147483647", 48000.0, 256, {} },
        { "96000 128\r\n  a  \r\n\r\nb\rb\n", 96000.0, 128, { "a", "b", "b" } }, // any line end, duplicates kept
        { "", 48000.0, 256, {} },
    };

    for (const auto& c : cases)
    {
        // Line ends are escaped so that a failing row shows its text on one line.
        SCOPED_TRACE (juce::String (c.text).replace ("\r", "\\r").replace ("\n", "\\n"));
        const auto request = MeasureChildFiles::parse (c.text);
        // Exact comparison is fine here: the expected rates are whole numbers that a double holds
        // exactly.
        EXPECT_EQ (request.sampleRate, c.rate);
        EXPECT_EQ (request.blockSize, c.block);
        EXPECT_EQ (request.identifiers, c.identifiers);
    }
}

TEST (MeasureChildInput, FileNamesCarryThePoolId)
{
    const juce::File folder ("/logs");
    EXPECT_EQ (MeasureChildFiles::inputFile (folder, "3").getFileName(), "measure-child-in-3.txt");
    EXPECT_EQ (MeasureChildFiles::outputFile (folder, "3").getFileName(), "measure-child-out-3.txt");
    // An empty pool id drops the hyphen along with the id.
    EXPECT_EQ (MeasureChildFiles::inputFile (folder, {}).getFileName(), "measure-child-in.txt");
    EXPECT_EQ (MeasureChildFiles::outputFile (folder, {}).getFileName(), "measure-child-out.txt");
}


/** The real executable as a measure child with pool id 3, in the test's own HOME, beside
    a host whose settings name the plugins the child may measure. */
class MeasureChild : public ko::test::HomeTest
{
protected:
    juce::File logFolder() const { return home.logFolder(); }
    // The 3 here and in the names below must match the "pool3" argument in runChild().
    juce::File input() const { return logFolder().getChildFile ("measure-child-in-3.txt"); }
    juce::File output() const { return logFolder().getChildFile ("measure-child-out-3.txt"); }
    // Holds the identifier of the plugin being probed; it outlives a child that dies and is gone
    // after a run that finishes.
    juce::File childDeadMan() const { return logFolder().getChildFile ("probe-deadmansfile-3.txt"); }
    juce::File probeLog() const { return home.settingsFile().getSiblingFile ("latency-probe.log"); }
    // Reads the file afresh on each call, so call it after the child has ended. A missing file
    // gives an empty string.
    juce::String appLog() const { return logFolder().getChildFile ("app.log").loadFileAsString(); }

    /** The host's catalogue, as the host saved it, and the child's input file. */
    void prepare (const juce::Array<juce::PluginDescription>& catalogue, const juce::String& inputText)
    {
        // A failed ASSERT only leaves this helper, not the test, which is why callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE (home.settingsFile().getParentDirectory().createDirectory().wasOk());
        juce::KnownPluginList list;
        for (const auto& d : catalogue)
            list.addType (d);
        juce::PropertiesFile settings (home.settingsFile(), {});
        settings.setValue ("knownPlugins", list.createXml().get());
        // The child is another process and sees only what is on disk, so the settings must be
        // written out before it starts.
        ASSERT_TRUE (settings.save());

        ASSERT_TRUE (logFolder().createDirectory().wasOk());
        ASSERT_TRUE (input().replaceWithText (inputText));
    }

    // Gives nullopt when the child could not be started, which equals no expected status, and
    // leaves childOutput untouched in that case.
    std::optional<int> runChild (juce::String& childOutput)
    {
        ko::test::Subprocess child;
        auto environment = home.environment();
        environment.push_back ("KO_FIXTURE_CRASH_ON_LOAD"); // the crash fixture crashes in every child
        if (! child.start (
                { ko::test::hostExecutable().getFullPathName().toStdString(), "KOStagebayMeasureChild:pool3" },
                environment))
            return std::nullopt;
        const auto status = child.waitForExit (60000);
        childOutput = child.output();
        return status;
    }
};
} // namespace

TEST_F (MeasureChild, MeasuresTheNamedPluginAndWritesOneLineWithoutTouchingTheHostSettings)
{
    const auto zam = ko::test::describeFirstPlugin (ko::test::zamPlugin ("ZaMaximX2"));
    const auto other = ko::test::describeFirstPlugin (ko::test::zamPlugin ("ZamCompX2"));
    ASSERT_TRUE (zam.name.isNotEmpty() && other.name.isNotEmpty());
    // Only one plugin is both catalogued and asked for: "other" is catalogued but not requested,
    // and VST3-Nothing-0 is requested but not catalogued.
    ASSERT_NO_FATAL_FAILURE (
        prepare ({ other, zam }, "44100 64\r\n" + zam.createIdentifierString() + "\r\nVST3-Nothing-0\r\n"));
    const auto settingsBefore = home.settingsFile().loadFileAsString();

    juce::String childOutput;
    ASSERT_EQ (runChild (childOutput), std::optional<int> (0)) << childOutput << appLog();

    // A result line is identifier, tab, number and CRLF. The unknown identifier gets no line.
    EXPECT_EQ (output().loadFileAsString(), zam.createIdentifierString() + "\t480\r\n");
    const auto log = appLog();
    // 44100 differs from the default 48000, so this also shows that the rate from the input file
    // reached the child.
    EXPECT_TRUE (log.contains ("[MeasureChild] measuring 1 plugin(s) in-host at 44100")) << log;
    EXPECT_TRUE (log.contains ("[MeasureChild] chunk done ok=1 fail=0")) << log;
    // The match stops at "inst=", leaving the text after it open.
    EXPECT_TRUE (probeLog().loadFileAsString().contains ("      DONE '" + zam.name + "'  inst="));

    // A measure child reads the host's records and never writes them.
    EXPECT_EQ (home.settingsFile().loadFileAsString(), settingsBefore);
    EXPECT_FALSE (home.settingsFile().getSiblingFile ("latency-db.json").exists());
    EXPECT_FALSE (childDeadMan().exists());
}

TEST_F (MeasureChild, NoCataloguedIdentifierEndsWithStatusThreeAndAnEmptiedOutput)
{
    const auto zam = ko::test::describeFirstPlugin (ko::test::zamPlugin ("ZaMaximX2"));
    ASSERT_NO_FATAL_FAILURE (prepare ({ zam }, "48000 256\nVST3-Unknown-deadbeef\n"));
    // Without old content, a child that left earlier results in place would go unnoticed.
    ASSERT_TRUE (output().replaceWithText ("stale line of an earlier run\r\n"));

    juce::String childOutput;
    EXPECT_EQ (runChild (childOutput), std::optional<int> (3)) << childOutput;
    // Needed beside the size check, since getSize() also gives 0 for a missing file.
    EXPECT_TRUE (output().existsAsFile());
    EXPECT_EQ (output().getSize(), 0);
    EXPECT_TRUE (appLog().contains ("[MeasureChild] no matching descriptions - abort"));
}

TEST_F (MeasureChild, PluginThatKilledAChildIsSkippedByTheNextWithTheSamePoolId)
{
    // Described once with its crash switched off, as a scan that once went well left it.
    ::setenv ("KO_FIXTURE_CRASH_ON_LOAD", "off", 1);
    const auto crasher = ko::test::describeFirstPlugin (ko::test::fixturePlugin (ko::test::fixtures::crashOnLoad));
    ::unsetenv ("KO_FIXTURE_CRASH_ON_LOAD");
    ASSERT_TRUE (crasher.name.isNotEmpty());
    const auto id = crasher.createIdentifierString();
    ASSERT_NO_FATAL_FAILURE (prepare ({ crasher }, "48000 256\n" + id + "\n"));
    const auto settingsBefore = home.settingsFile().loadFileAsString();

    // The host's own records, which no child may consume or overwrite.
    const auto hostCrashRecord = logFolder().getChildFile ("crash.log");
    // Same kind of record as childDeadMan(), but without a pool id in its name.
    const auto hostDeadMan = logFolder().getChildFile ("probe-deadmansfile.txt");
    ASSERT_TRUE (hostCrashRecord.replaceWithText ("Crashed at yesterday"));
    ASSERT_TRUE (hostDeadMan.replaceWithText ("VST3-HostsOwn-1"));

    juce::String childOutput;
    const auto died = runChild (childOutput);
    // Guards the dereference below, as a child that never started has no status.
    ASSERT_TRUE (died.has_value());
    // Any non-zero status will do; how the crash ends the process is left open.
    EXPECT_NE (*died, 0) << childOutput;
    // This leftover record is what the next run recovers from, so nothing may clear it between the
    // two runs.
    EXPECT_EQ (childDeadMan().loadFileAsString(), id);
    EXPECT_TRUE (logFolder().getChildFile ("crash-measure-child-3.log").existsAsFile());
    EXPECT_EQ (output().getSize(), 0);

    // Same catalogue, same input and the crash still switched on: status 0 is reached because the
    // plugin is skipped this time.
    EXPECT_EQ (runChild (childOutput), std::optional<int> (0)) << childOutput << appLog();
    EXPECT_TRUE (appLog().contains ("RECOVERY: previous run crashed while probing '" + id + "'")) << appLog();
    EXPECT_TRUE (probeLog().loadFileAsString().contains ("[1/1] SKIP (in-host crasher from a prior run) '"
                                                         + crasher.name + "'"));
    // A skipped plugin still gets its line, with -2 in place of a measurement.
    EXPECT_EQ (output().loadFileAsString(), id + "\t-2\r\n");
    EXPECT_FALSE (childDeadMan().exists());

    EXPECT_EQ (hostCrashRecord.loadFileAsString(), "Crashed at yesterday");
    EXPECT_EQ (hostDeadMan.loadFileAsString(), "VST3-HostsOwn-1");
    EXPECT_EQ (home.settingsFile().loadFileAsString(), settingsBefore);
}
