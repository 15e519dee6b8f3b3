/*
 * Runs the scan manager's in-host latency batch on stub plugins and a few real ones, then checks
 * its results, records, log and dead-man file. A test first sets stub behaviours by unique id in
 * world(), then calls measure(), which starts the batch and pumps the message loop until the
 * completion has run. Meanwhile the stub format and its instances append events to world(), each
 * with what the dead-man file held at that moment. The test then compares the outcome, those
 * events and the log. SetUp empties world(), so behaviours must be set after it.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/SehGuard.h"
#include "Foundation/SettingsOptions.h"
#include "Catalogue/LatencyDatabase.h"
#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/RealSignals.h"
#include "Support/TestProcessor.h"
#include "Support/TestPluginFormat.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace
{
using ko::test::writeThroughNull;

//==============================================================================
// An in-test plugin format whose plugins misbehave the way a test asks, keyed by unique id.

struct StubBehaviour
{
    int latencyAtPrepare = 0;
    int latencyFromThirdBlock = -1; // set after the third block when 0 or more
    bool faultInPrepare = false;
    bool faultInDestructor = false;
    bool failCreation = false;
};

// A snapshot taken while plugin code runs. The dead-man file changes from plugin to plugin and is
// gone after the batch, so its content has to be caught at the moment of the event.
struct StubEvent
{
    juce::String what; // "create", "prepare", "destroy"
    juce::String name;
    juce::String deadMan; // the probe dead-man file's content then ("<none>" when absent)
    bool guarded = false;
    int liveInstances = 0; // before this event
    // Filled for "prepare" only, as rate/block and inputs x outputs, for example "48000/256 2x2".
    juce::String detail;
};

// Shared by the tests, the format and the instances. The batch creates and destroys the instances
// itself, so this is how a test steers them beforehand and learns afterwards what happened to
// them.
struct StubWorld
{
    std::map<int, StubBehaviour> behaviours;
    std::vector<StubEvent> events;
    // Goes up in the StubInstance constructor and down in its destructor, so an instance abandoned
    // after a fault stays counted.
    int live = 0;

    // Keeps the order in which the events happened and any repeated names, so tests can compare
    // whole sequences.
    juce::StringArray eventsOf (const juce::String& what) const
    {
        juce::StringArray names;
        for (const auto& e : events)
            if (e.what == what)
                names.add (e.name);
        return names;
    }
};

StubWorld& world()
{
    static StubWorld w;
    return w;
}

juce::String deadManContent()
{
    const auto file = ko::DiagnosticsPaths::getProbeDeadMansFile();
    return file.existsAsFile() ? file.loadFileAsString() : juce::String ("<none>");
}

bool insideFaultGuard()
{
    return ko::SehGuard::detail::activeFaultGuard() != nullptr;
}

// The format name must equal StubFormat::getName(), because JUCE picks the format by it. Name,
// file and uid all go into createIdentifierString(), by which the tests tell plugins apart. The
// channel counts are only what the description claims; the instance itself starts out as stereo in
// and out.
juce::PluginDescription describeStub (const juce::String& name, const juce::String& file, int uid, int ins = 2,
                                      int outs = 2)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = "KOStubFormat";
    d.manufacturerName = "Vornwick";
    d.fileOrIdentifier = file;
    d.uniqueId = d.deprecatedUid = uid;
    d.numInputChannels = ins;
    d.numOutputChannels = outs;
    return d;
}

// A plugin that records its life in world() and reports latency or faults as its StubBehaviour
// says. Each event is pushed before the fault, since nothing after the null write in the same
// function runs.
class StubInstance : public ko::test::TestProcessor<juce::AudioPluginInstance>
{
public:
    explicit StubInstance (const juce::PluginDescription& d)
        : ko::test::TestProcessor<juce::AudioPluginInstance> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::stereo(), true)
                .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          description (d),
          behaviour (world().behaviours[d.uniqueId])
    {
        ++world().live;
    }

    ~StubInstance() override
    {
        world().events.push_back (
            { "destroy", description.name, deadManContent(), insideFaultGuard(), world().live, {} });
        // Counted down before the fault, so an instance that crashes in its destructor still
        // counts as gone. The event above was taken earlier and includes this instance.
        --world().live;
        if (behaviour.faultInDestructor)
            writeThroughNull();
    }

    const juce::String getName() const override { return description.name; }
    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description; }
    // No layout is refused, so the channel counts the measurement asks for reach prepareToPlay,
    // where the event records them.
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    void prepareToPlay (double rate, int block) override
    {
        world().events.push_back ({ "prepare", description.name, deadManContent(), insideFaultGuard(), world().live,
                                    juce::String (rate) + "/" + juce::String (block) + " "
                                        + juce::String (getTotalNumInputChannels()) + "x"
                                        + juce::String (getTotalNumOutputChannels()) });
        if (behaviour.faultInPrepare)
            writeThroughNull();
        // Not reached when prepare faults, so a faulting plugin does not set a latency here.
        setLatencySamples (behaviour.latencyAtPrepare);
    }

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        // The equality makes the change happen once in an instance's life. The counter is not
        // reset by prepareToPlay, so a further prepare goes back to latencyAtPrepare and stays
        // there once three blocks have passed.
        if (++blocks == 3 && behaviour.latencyFromThirdBlock >= 0)
            setLatencySamples (behaviour.latencyFromThirdBlock);
    }

private:
    juce::PluginDescription description;
    // A copy taken at construction, so later changes in world() do not reach a living instance.
    // The map's operator[] adds a default entry for an id without one: such a plugin reports 0 and
    // does not fault.
    StubBehaviour behaviour;
    int blocks = 0;
};

class StubFormat : public ko::test::TestPluginFormat
{
public:
    juce::String getName() const override { return "KOStubFormat"; }

private:
    // Calls back before it returns, with either an instance or an error text. The "create" event
    // comes first, so a failed creation is recorded too and its dead-man content can be checked.
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        world().events.push_back ({ "create", d.name, deadManContent(), insideFaultGuard(), world().live, {} });
        if (world().behaviours[d.uniqueId].failCreation)
            callback (nullptr, "no such module");
        else
            callback (std::make_unique<StubInstance> (d), {});
    }
};


//==============================================================================
/** A catalogue with the VST3 and the stub formats, in a home of its own. */
class InHostMeasure : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        // Drops the behaviours and events of the test before, and also its live count, which an
        // abandoned instance leaves above 0.
        world() = {};
        formats.addFormat (new juce::VST3PluginFormat());
        formats.addFormat (new StubFormat());
        properties.setStorageParameters (ko::settingsOptions());
        // The batch writes its log into an existing folder only.
        ASSERT_TRUE (probeLogFile().getParentDirectory().createDirectory().wasOk());
        manager = std::make_unique<ko::PluginScanManager> (formats, properties);
    }

    // Destroys the manager while the formats and properties it was built from still exist, and
    // before the base class is torn down.
    void TearDown() override { manager.reset(); }

    static juce::File probeLogFile()
    {
        return ko::PluginDefaultsManager::getDefaultsDir().getSiblingFile ("latency-probe.log");
    }

    /** The log's entries without their time stamps; fails the test on a malformed stamp. */
    static juce::StringArray probeLog()
    {
        juce::StringArray entries;
        const auto text = probeLogFile().loadFileAsString();
        // A log that does not exist reads as empty text, which is accepted and gives no entries;
        // otherwise the last line must be ended too.
        EXPECT_TRUE (text.isEmpty() || text.endsWith ("\r\n"));
        for (const auto& line : juce::StringArray::fromTokens (text.trimCharactersAtEnd ("\r\n"), "\r\n", {}))
        {
            // fromTokens splits at each break character by itself, so every CR LF pair leaves an
            // empty token between its two characters.
            if (line.isEmpty())
                continue;
            // The stamp takes ten characters: eight for the time and two spaces. "12:34:56  BATCH
            // START  n=0" passes and is cut to "BATCH START  n=0"; a stamp with nothing after it
            // fails.
            const bool stamped = line.length() > 10 && line.substring (0, 8).containsOnly ("0123456789:")
                && line[2] == ':' && line[5] == ':' && line.substring (8, 10) == "  ";
            EXPECT_TRUE (stamped) << line;
            entries.add (line.substring (10));
        }
        return entries;
    }

    // Gives the first match, or -1 when there is none. JUCE's StringArray returns an empty string
    // for an index out of range, so log[-1] in a caller fails its comparison instead of crashing.
    static int indexOfEntryStarting (const juce::StringArray& entries, const juce::String& start)
    {
        for (int i = 0; i < entries.size(); ++i)
            if (entries[i].startsWith (start))
                return i;
        return -1;
    }

    // The counts start at -1, which no completion reports, so a batch that never finished cannot
    // pass for one with 0 successes or 0 failures.
    struct Outcome
    {
        bool finished = false;
        int ok = -1;
        int failed = -1;
        juce::StringArray progress;                        // "k/n name"
        std::vector<std::pair<juce::String, int>> results; // identity, samples
    };

    /** Starts a batch and runs the message loop until its completion ran. */
    std::shared_ptr<Outcome> start (const juce::Array<juce::PluginDescription>& plugins, double rate = 48000.0,
                                    int block = 256, std::function<void (int)> onProgress = {})
    {
        // Shared with every callback below, so it stays valid if measure() gives up waiting and a
        // callback runs later.
        auto outcome = std::make_shared<Outcome>();
        // Must be set before the batch starts. It is set anew each time because a finished batch
        // clears it, as the empty batch test checks.
        manager->onLatencyMeasured
            = [outcome] (juce::String id, int samples) { outcome->results.emplace_back (id, samples); };
        manager->measureSelectedLatenciesAsync (
            plugins, rate, block,
            [outcome, onProgress] (int k, int n, juce::String name)
            {
                outcome->progress.add (juce::String (k) + "/" + juce::String (n) + " " + name);
                if (onProgress)
                    onProgress (k);
            },
            [outcome] (int ok, int failed)
            {
                outcome->finished = true;
                outcome->ok = ok;
                outcome->failed = failed;
            });
        return outcome;
    }

    Outcome measure (const juce::Array<juce::PluginDescription>& plugins, double rate = 48000.0, int block = 256,
                     std::function<void (int)> onProgress = {})
    {
        auto outcome = start (plugins, rate, block, std::move (onProgress));
        // Waits at most 60 seconds. On a timeout the test fails but goes on with a copy of
        // whatever had arrived by then.
        EXPECT_TRUE (ko::test::pumpUntil ([outcome] { return outcome->finished; }, 60000));
        return *outcome;
    }

    // Maps sample rate to latency. An empty map means nothing was recorded, which differs from a
    // recorded 0 or a recorded failure of -2.
    std::map<int, int> recordedByRate (const juce::PluginDescription& d) const
    {
        const auto records = manager->latencyDb.getUserRecords();
        const auto found = records.find (ko::LatencyDatabase::keyFor (d));
        return found == records.end() ? std::map<int, int>() : found->second.lat;
    }

    // The manager is built from the two members above it, so it is declared last.
    juce::AudioPluginFormatManager formats;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::PluginScanManager> manager;
};
} // namespace

TEST_F (InHostMeasure, RealPluginsAreMeasuredRecordedAndTheirLookaheadMinimumStored)
{
    const auto zam = ko::test::describeFirstPlugin (ko::test::zamPlugin ("ZaMaximX2"));
    const auto fixture = ko::test::describeFirstPlugin (ko::test::fixturePlugin (ko::test::fixtures::latency));
    ASSERT_TRUE (zam.name.isNotEmpty() && fixture.name.isNotEmpty());

    const auto outcome = measure ({ zam, fixture });

    EXPECT_EQ (outcome.ok, 2);
    EXPECT_EQ (outcome.failed, 0);
    EXPECT_EQ (manager->getReportedLatencySamples (zam), 480);
    // The reported value stays the one at default settings, 512, although a setting with 0 was
    // found; that lower value is kept apart as the minimum.
    EXPECT_EQ (manager->getReportedLatencySamples (fixture), 512);
    EXPECT_EQ (recordedByRate (zam), (std::map<int, int> { { 48000, 480 } }));

    // The fixture's "Look-Ahead" switch brings it to 0, and the setting is kept with it.
    EXPECT_EQ (manager->latencyDb.findMin (fixture), 0);
    EXPECT_TRUE (manager->latencyDb.findMinVia (fixture).startsWith ("Look-Ahead"))
        << manager->latencyDb.findMinVia (fixture);

    // Collected into a map because the batch measures in an order of its own, so the results need
    // not come in the caller's order.
    std::map<juce::String, int> results (outcome.results.begin(), outcome.results.end());
    EXPECT_EQ (results,
               (std::map<juce::String, int> { { zam.createIdentifierString(), 480 },
                                              { fixture.createIdentifierString(), 512 } }));

    const auto log = probeLog();
    const int lookahead = indexOfEntryStarting (log, "      LOOKAHEAD '" + fixture.name + "'  min=0  via=Look-Ahead");
    const int done = indexOfEntryStarting (log, "      DONE '" + fixture.name + "'  inst=");
    EXPECT_GE (lookahead, 0) << log.joinIntoString ("\n");
    EXPECT_GT (done, lookahead);
    EXPECT_TRUE (log[done].endsWith ("ms  lat=512")) << log[done];
    EXPECT_EQ (log[log.size() - 1], "BATCH DONE  ok=2  fail=0");
    EXPECT_FALSE (ko::DiagnosticsPaths::getProbeDeadMansFile().exists());
}

TEST_F (InHostMeasure, EachPluginIsCreatedUnderItsDeadManFileAndMeasuredByItsHighestLatency)
{
    auto& behaviours = world().behaviours;
    // The values fill StubBehaviour in field order: latency at prepare, latency from the third
    // block, fault in prepare, fault in destructor, failed creation. Fields left out keep their
    // defaults.
    behaviours[1] = { 0, 1024 };                   // 0 once prepared, 1024 from its third block
    behaviours[2] = { -5 };                        // negative throughout
    behaviours[3] = { 0, -1, true };               // faults in prepareToPlay
    behaviours[4] = { 0, -1, false, false, true }; // cannot be created
    behaviours[5] = { 7 };

    const auto settles = describeStub ("Settles", "f1", 1);
    const auto negative = describeStub ("Negative", "f2", 2);
    const auto faulty = describeStub ("Faulty", "f3", 3);
    const auto missing = describeStub ("Missing", "f4", 4);
    const auto wide = describeStub ("Wide", "f5", 5, 0, 64);

    // The fault is a real signal, so the handlers must be installed before the batch. Where real
    // signals are not allowed the fault is switched off, and the plugin is measured like any
    // other.
    if (ko::test::realSignalsAllowed)
        ko::SehGuard::installProcessFaultHandlers();
    else
        behaviours[3].faultInPrepare = false;

    // Rate and block size of 0 mean the defaults.
    const auto outcome = measure ({ settles, negative, faulty, missing, wide }, 0.0, 0);
    const bool faultRan = ko::test::realSignalsAllowed;

    // With the fault, Settles, Negative and Wide succeed while Faulty and Missing fail: 3 and 2.
    // Without it Faulty succeeds as well: 4 and 1.
    EXPECT_EQ (outcome.ok, faultRan ? 3 : 4);
    EXPECT_EQ (outcome.failed, faultRan ? 2 : 1);
    EXPECT_EQ (outcome.progress,
               juce::StringArray ({ "1/5 Settles", "2/5 Negative", "3/5 Faulty", "4/5 Missing", "5/5 Wide" }));

    struct Expected
    {
        juce::PluginDescription d;
        std::map<int, int> byRate;
    };
    // Settles shows that the highest value counts, 1024 and not the 0 after prepare. A latency of
    // -5 is stored as 0, so it cannot be mistaken for the -2 that marks a failure.
    for (const auto& e : { Expected { settles, { { 48000, 1024 } } }, Expected { negative, { { 48000, 0 } } },
                           Expected { missing, { { 48000, -2 } } }, Expected { wide, { { 48000, 7 } } } })
    {
        SCOPED_TRACE (e.d.name);
        EXPECT_EQ (recordedByRate (e.d), e.byRate);
        EXPECT_EQ (manager->getReportedLatencySamples (e.d), e.byRate.begin()->second);
    }

    // Every creation happened while the dead-man file named exactly that plugin.
    for (const auto& e : world().events)
        if (e.what == "create")
        {
            // Events carry only the name, so it is mapped back to the description whose identifier
            // the file should have held.
            const auto expected = e.name == "Settles" ? settles
                : e.name == "Negative"                ? negative
                : e.name == "Faulty"                  ? faulty
                : e.name == "Missing"                 ? missing
                                                      : wide;
            EXPECT_EQ (e.deadMan, expected.createIdentifierString()) << e.name;
        }

    for (const auto& e : world().events)
        if (e.what == "prepare")
        {
            EXPECT_TRUE (e.guarded) << e.name;
            // Described with 0 inputs and 64 outputs: 2 and at most 32.
            EXPECT_EQ (e.detail, e.name == "Wide" ? "48000/256 2x32" : "48000/256 2x2") << e.name;
        }

    const auto log = probeLog();
    EXPECT_GE (indexOfEntryStarting (log, "      DONE 'Missing'  inst="), 0);
    // The error text is the one StubFormat passed to its callback. No instance came into being, so
    // preparing and settling both took 0 ms.
    EXPECT_TRUE (log[indexOfEntryStarting (log, "      DONE 'Missing'")].endsWith (
        "ms  prep=0ms  settle=0ms  lat=FAIL  err=no such module"))
        << log.joinIntoString ("\n");

    if (faultRan)
    {
        EXPECT_EQ (recordedByRate (faulty), (std::map<int, int> { { 48000, -2 } }));
        // Abandoned where it faulted: its destructor never runs, not even at the batch's end.
        EXPECT_FALSE (world().eventsOf ("destroy").contains ("Faulty"));
        // The one left is Faulty: its constructor counted it and no destructor took it off. All
        // other instances were destroyed.
        EXPECT_EQ (world().live, 1);
    }
    else
    {
        EXPECT_EQ (world().live, 0);
    }
    EXPECT_FALSE (ko::DiagnosticsPaths::getProbeDeadMansFile().exists());
}

TEST_F (InHostMeasure, DestructorsRunUnderTheFaultGuardWhileTheDeadManFileNamesThePlugin)
{
    if (! ko::test::realSignalsAllowed)
        GTEST_SKIP() << "raises a real SIGSEGV";
    ko::SehGuard::installProcessFaultHandlers();

    // Two plugins of one file: the first is kept until the file changes, the second is
    // destroyed right after it was measured; both crash on the way out.
    world().behaviours[11] = { 0, -1, false, true };
    // The fourth value is faultInDestructor, so both plugins measure normally and crash only when
    // they are destroyed.
    world().behaviours[12] = { 0, -1, false, true };
    const auto first = describeStub ("KeptCrasher", "shell", 11);
    const auto second = describeStub ("DroppedCrasher", "shell", 12);
    // Sorts after "shell", so it is measured last, and its different file is what makes the batch
    // let go of KeptCrasher.
    const auto next = describeStub ("Next", "zz-other", 13);

    const auto outcome = measure ({ first, second, next });

    // The process survived both, and the batch went on.
    EXPECT_EQ (outcome.ok, 3);
    // All three count as measured, because a crash in the destructor comes after the latency was
    // taken. The map keeps what the dead-man file held as each one was destroyed.
    std::map<juce::String, juce::String> deadManAtDestruction;
    for (const auto& e : world().events)
        if (e.what == "destroy")
        {
            EXPECT_TRUE (e.guarded) << e.name;
            deadManAtDestruction[e.name] = e.deadMan;
        }

    // KeptCrasher dies long after its own measurement, when other plugins have had their turn. The
    // file must name it again by then, or the crash would be blamed on the wrong plugin.
    EXPECT_EQ (deadManAtDestruction["KeptCrasher"], first.createIdentifierString());
    EXPECT_EQ (deadManAtDestruction["DroppedCrasher"], second.createIdentifierString());
    EXPECT_EQ (deadManAtDestruction["Next"], next.createIdentifierString());
    EXPECT_FALSE (ko::DiagnosticsPaths::getProbeDeadMansFile().exists());
}

TEST_F (InHostMeasure, OnlyTheFirstInstanceOfAFileIsHeldAndLaterStartsSaySo)
{
    // Caller order is not measuring order: heavy shells first, then by file ignoring case,
    // equal files in the caller's order.
    const auto b = describeStub ("B", "b-file", 21);
    // Differs from "a-file" only in case, so the two tie in sorting and keep the caller's order:
    // A1, A2, A3. Shelled goes before them for its shell name, and B comes last.
    const auto upper = describeStub ("A1", "A-file", 22);
    const auto shell = describeStub ("Shelled", "WaveShell-stub", 23);
    const auto lower = describeStub ("A2", "a-file", 24);
    const auto lower2 = describeStub ("A3", "a-file", 25);

    const auto outcome = measure ({ b, upper, shell, lower, lower2 });
    ASSERT_EQ (outcome.ok, 5);

    const auto log = probeLog();
    const auto start = indexOfEntryStarting (log, "BATCH START  n=5");
    // At least 1, because the ruler line checked next stands before the start entry.
    ASSERT_GE (start, 1);
    EXPECT_EQ (log[start - 1], juce::String::repeatedString ("=", 56));
    EXPECT_EQ (log[start + 1], "  queued[0] 'Shelled'  file=WaveShell-stub");
    EXPECT_EQ (log[start + 2], "  queued[1] 'A1'  file=A-file");
    EXPECT_EQ (log[start + 3], "  queued[2] 'A2'  file=a-file");
    EXPECT_EQ (log[start + 4], "  queued[3] 'A3'  file=a-file");
    EXPECT_EQ (log[start + 5], "  queued[4] 'B'  file=b-file");

    // "A-file" and "a-file" are different files: the held instance is compared exactly.
    juce::StringArray starts;
    for (const auto& entry : log)
        if (entry.contains ("] START '"))
            starts.add (entry);
    EXPECT_EQ (
        starts,
        juce::StringArray ({ "[1/5] START 'Shelled'  shellAlreadyLoaded=no", "[2/5] START 'A1'  shellAlreadyLoaded=no",
                             "[3/5] START 'A2'  shellAlreadyLoaded=no", "[4/5] START 'A3'  shellAlreadyLoaded=YES",
                             "[5/5] START 'B'  shellAlreadyLoaded=no" }));

    // A3 is destroyed right after its measurement; A2 lives until B's file comes.
    EXPECT_EQ (world().eventsOf ("destroy"), juce::StringArray ({ "Shelled", "A1", "A3", "A2", "B" }));
    EXPECT_EQ (world().live, 0);
}

TEST_F (InHostMeasure, InHostCrasherIsSkippedWithoutBeingCreated)
{
    // Described once with its crash switched off; from here on creating it kills the process.
    ::setenv ("KO_FIXTURE_CRASH_ON_LOAD", "off", 1);
    const auto crasher = ko::test::describeFirstPlugin (ko::test::fixturePlugin (ko::test::fixtures::crashOnLoad));
    ::unsetenv ("KO_FIXTURE_CRASH_ON_LOAD");
    ASSERT_TRUE (crasher.name.isNotEmpty());

    {
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        // The key is the identifier in lower case; the same form is needed for the batch to find
        // it. The list is changed under the manager's listMutex.
        manager->inHostProbeCrashers.insert (crasher.createIdentifierString().toLowerCase().toStdString());
    }
    const auto stub = describeStub ("Stub", "stub", 31);

    const auto outcome = measure ({ crasher, stub });

    EXPECT_EQ (outcome.ok, 1);
    EXPECT_EQ (outcome.failed, 1);
    // A skipped plugin still reports progress and a result of -2, so the caller sees the count
    // reach its end. The fixture's absolute path begins with a slash and sorts before "stub".
    EXPECT_EQ (outcome.progress[0], "1/2 " + crasher.name);
    ASSERT_EQ (outcome.results.size(), 2u);
    EXPECT_EQ (outcome.results[0], std::make_pair (crasher.createIdentifierString(), -2));
    // A skip is recorded under rate 0, whereas a failed creation is recorded under the rate of the
    // batch, as with Missing at 48000.
    EXPECT_EQ (recordedByRate (crasher), (std::map<int, int> { { 0, -2 } }));

    const auto log = probeLog();
    EXPECT_TRUE (log.contains ("[1/2] SKIP (in-host crasher from a prior run) '" + crasher.name + "'"))
        << log.joinIntoString ("\n");
    EXPECT_EQ (indexOfEntryStarting (log, "[1/2] START"), -1);
    // Only stub creations show up here. Had the crasher been created, the whole test process would
    // have ended.
    EXPECT_EQ (world().eventsOf ("create"), juce::StringArray ("Stub"));
    EXPECT_FALSE (ko::DiagnosticsPaths::getProbeDeadMansFile().exists());
}

TEST_F (InHostMeasure, EmptyBatchLogsStartAndDoneAndCompletesWithoutProgress)
{
    const auto outcome = measure ({});

    EXPECT_EQ (outcome.ok, 0);
    EXPECT_EQ (outcome.failed, 0);
    EXPECT_TRUE (outcome.progress.isEmpty());
    const juce::StringArray expected { juce::String::repeatedString ("=", 56), "BATCH START  n=0",
                                       "BATCH DONE  ok=0  fail=0" };
    // Exactly three entries, with no queue or plugin lines between them. The completion runs even
    // with nothing to measure, or measure() would wait in vain.
    EXPECT_EQ (probeLog(), expected);
    EXPECT_FALSE (manager->inHostMeasureRunning.load());
    EXPECT_EQ (manager->onLatencyMeasured, nullptr);
}

TEST_F (InHostMeasure, StopEndsTheBatchAfterThePluginBeingMeasured)
{
    juce::Array<juce::PluginDescription> plugins;
    // The files file1 to file4 sort in the caller's order, so P2 is certain to be the second one
    // measured.
    for (int i = 0; i < 4; ++i)
        plugins.add (describeStub ("P" + juce::String (i + 1), "file" + juce::String (i + 1), 41 + i));

    // Stop pressed while the second plugin is under way.
    const auto outcome = measure (plugins, 48000.0, 256,
                                  [this] (int k)
                                  {
                                      if (k == 2)
                                          manager->inHostMeasureStopRequested.store (true);
                                  });

    // The stop does not cut P2 short: it counts as a success and delivers its result, while P3 and
    // P4 are never created.
    EXPECT_EQ (outcome.ok, 2);
    EXPECT_EQ (outcome.results.size(), 2u);
    EXPECT_EQ (world().eventsOf ("create"), juce::StringArray ({ "P1", "P2" }));
    // -1 means no latency is known, so a plugin the batch never reached is not marked as failed,
    // which would be -2.
    EXPECT_EQ (manager->getReportedLatencySamples (plugins[2]), -1);
    EXPECT_EQ (probeLog().strings.getLast(), "BATCH DONE  ok=2  fail=0  (STOPPED)");
}

TEST_F (InHostMeasure, OneBatchAtATimeAndTheCompletionMayStartTheNext)
{
    const auto one = describeStub ("One", "one", 51);
    const auto two = describeStub ("Two", "two", 52);

    auto first = start ({ one, two });
    // The start returns while the batch is still under way, and the flag is already set, so the
    // second call below meets a running batch.
    ASSERT_TRUE (manager->inHostMeasureRunning.load());

    // Refused while the first runs: neither of its functions is ever called.
    bool refusedCalled = false;
    manager->measureSelectedLatenciesAsync (
        { two }, 48000.0, 256, [&] (int, int, juce::String) { refusedCalled = true; },
        [&] (int, int) { refusedCalled = true; });

    ASSERT_TRUE (ko::test::pumpUntil ([first] { return first->finished; }, 30000));
    EXPECT_EQ (first->ok, 2);

    bool chainedDone = false;
    // The completion starts another batch from inside itself. This works only if the manager no
    // longer counts the old batch as running by then; otherwise the inner call would be refused
    // and chainedDone would stay false.
    manager->measureSelectedLatenciesAsync ({ one }, 48000.0, 256, {},
                                            [&] (int, int) {
                                                manager->measureSelectedLatenciesAsync ({ two }, 48000.0, 256, {},
                                                                                        [&] (int ok, int)
                                                                                        { chainedDone = ok == 1; });
                                            });
    EXPECT_TRUE (ko::test::pumpUntil ([&] { return chainedDone; }, 30000));
    EXPECT_FALSE (refusedCalled);
    // Four creations: two from the first batch and one from each chained batch. Had the refused
    // call run or been queued, "Two" would appear a third time.
    EXPECT_EQ (world().eventsOf ("create"), juce::StringArray ({ "One", "Two", "One", "Two" }));
}
