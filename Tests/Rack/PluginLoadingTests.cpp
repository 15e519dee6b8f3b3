/*
 * Tests how plugins enter and leave a rack's slots: loading, refusal, replacement, reloading,
 * clearing, bypass and power, including plugins that fault inside a host call. Loads run through a
 * catalogue and a plugin format made for the tests; the format builds probe plugins that take
 * their behaviour from a shared queue and write what they saw to a shared record. The fixture
 * empties both before each test. Loads complete through the message loop, so a test starts one,
 * pumps messages and then compares the slot, the graph and the log. A second fixture puts
 * processors straight into slots to test the slot operations alone.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/LatencyDatabase.h"
#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/SehGuard.h"
#include "Foundation/SettingsOptions.h"
#include "Live/PerformanceMode.h"
#include "Rack/RackEngine.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/RealSignals.h"
#include "Support/TestPluginFormat.h"

#include "RackFixture.h"

#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace
{
using ko::RackChannel;

using ko::test::writeThroughNull;

// A stereo plugin of the in-test format, described the way its format lists it.
juce::PluginDescription describeTestPlugin (const juce::String& name, const juce::String& file, int uid)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = "KOTestFormat";
    d.manufacturerName = "Vornwick";
    d.fileOrIdentifier = file;
    // Both ids get the same value, so a comparison by the older or the newer id gives the same
    // answer.
    d.uniqueId = d.deprecatedUid = uid;
    d.numInputChannels = d.numOutputChannels = 2;
    return d;
}

/** A plugin instance whose bus set-up faults: its sidechain bus starts disabled, so
    enableAllBuses() has a layout to apply and asks the plugin whether it can. */
class BusFaultInstance : public ko::test::TestProcessor<juce::AudioPluginInstance>
{
public:
    BusFaultInstance()
        : ko::test::TestProcessor<juce::AudioPluginInstance> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::stereo(), true)
                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
                .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "BusFault"; }
    // The instance describes itself with the same function that fills the catalogue, so the two
    // descriptions cannot drift apart.
    void fillInPluginDescription (juce::PluginDescription& d) const override { d = describe(); }

    static juce::PluginDescription describe() { return describeTestPlugin ("BusFault", "busfault", 0x0b05); }

protected:
    bool canApplyBusesLayout (const BusesLayout&) const override
    {
        // Faults on each layout query, so enableAllBuses() cannot get through; the return value is
        // there for the signature.
        writeThroughNull();
        return true;
    }
};

bool insideFaultGuard()
{
    // Looks at the guard active at this moment, so it must be called from inside the plugin method
    // whose caller is being checked.
    return ko::SehGuard::detail::activeFaultGuard() != nullptr;
}

/** What GuardProbe instances saw, for the whole test. */
struct ProbeRecord
{
    juce::StringArray marksAtCreation; // "<file name>:<content>" of each numbered dead-man file
    // One entry for each prepareToPlay call over all instances, true when the call came under the
    // guard. The entry is made before any planned fault, so a faulting call is counted too.
    std::vector<bool> preparesGuarded;
    std::vector<bool> destructorsGuarded;
    // How each instance ended, in order: "release" / "destroy", "(unguarded)" appended
    // to a call made outside the fault guard.
    juce::StringArray endings;
};

/** How the next GuardProbe instance behaves. */
struct ProbeBehaviour
{
    // The tests fill this struct by position, as in { false, 0, true } for a faulting destructor,
    // so the fields must keep their order and a new one belongs at the end.
    bool failCreation = false;
    int faultAtPrepare = 0; // 1 = its first prepareToPlay faults; 0 = none does
    bool faultInDestructor = false;
    bool faultInRelease = false;
};

// Instances are created and destroyed by the host, out of the test's reach, so they report to one
// record for the whole process. SetUp() replaces it with an empty one to keep tests apart.
ProbeRecord& probeRecord()
{
    static ProbeRecord record;
    return record;
}

// First in, first out: each GuardProbe creation takes one entry, a failing creation included. With
// the queue empty a probe behaves normally, so a test queues only its exceptions.
std::deque<ProbeBehaviour>& nextProbes()
{
    static std::deque<ProbeBehaviour> queue;
    return queue;
}

/** A plugin instance that records whether the host calls its prepareToPlay and its
    destructor under the fault guard, and faults in them on demand. */
class GuardProbe : public ko::test::TestProcessor<juce::AudioPluginInstance>
{
public:
    explicit GuardProbe (ProbeBehaviour b)
        : ko::test::TestProcessor<juce::AudioPluginInstance> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::stereo(), true)
                .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          behaviour (b)
    {
    }

    ~GuardProbe() override
    {
        // Both notes are made before the planned fault, because nothing after the faulting write
        // can be relied on to run.
        probeRecord().destructorsGuarded.push_back (insideFaultGuard());
        probeRecord().endings.add (insideFaultGuard() ? "destroy" : "destroy (unguarded)");

        if (behaviour.faultInDestructor)
            writeThroughNull();
    }

    const juce::String getName() const override { return "GuardProbe"; }
    void fillInPluginDescription (juce::PluginDescription& d) const override { d = describe(); }

    void prepareToPlay (double, int) override
    {
        probeRecord().preparesGuarded.push_back (insideFaultGuard());

        // The count starts at 1 on the first call, so 0 never matches. With 2 the first call
        // passes and the second one faults, which lets a test choose the stage of loading that
        // fails.
        if (++prepares == behaviour.faultAtPrepare)
            writeThroughNull();
    }

    void releaseResources() override
    {
        probeRecord().endings.add (insideFaultGuard() ? "release" : "release (unguarded)");

        if (behaviour.faultInRelease)
            writeThroughNull();
    }

    static juce::PluginDescription describe() { return describeTestPlugin ("GuardProbe", "guardprobe", 0x9a2d); }

private:
    ProbeBehaviour behaviour;
    int prepares = 0;
};

/** A plugin format with two in-test plugins, BusFault and GuardProbe. */
class TestFormat : public ko::test::TestPluginFormat
{
public:
    juce::String getName() const override { return "KOTestFormat"; }
    // An unknown identifier adds nothing, which is how a format says that a file holds no plugin
    // of its kind.
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file) override
    {
        if (file == "busfault")
            results.add (new juce::PluginDescription (BusFaultInstance::describe()));
        else if (file == "guardprobe")
            results.add (new juce::PluginDescription (GuardProbe::describe()));
    }
    bool fileMightContainThisPluginType (const juce::String& file) override
    {
        return file == "busfault" || file == "guardprobe";
    }

private:
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        if (d.fileOrIdentifier == "busfault")
        {
            // Returns before the probe code below, so a BusFault creation neither uses up a queued
            // behaviour nor adds to the marks on record.
            callback (std::make_unique<BusFaultInstance>(), {});
            return;
        }

        // The dead-man files are read here because this is the moment of creation: a mark written
        // just before it and removed just after can be seen only from inside. Files are visited in
        // number order, which fixes the order of the record.
        for (int n = 0; n < ko::DiagnosticsPaths::numNumberedProbeDeadManFiles; ++n)
            if (const auto mark = ko::DiagnosticsPaths::getNumberedProbeDeadManFile (n); mark.existsAsFile())
                probeRecord().marksAtCreation.add (mark.getFileName() + ":" + mark.loadFileAsString());

        ProbeBehaviour behaviour;

        if (! nextProbes().empty())
        {
            behaviour = nextProbes().front();
            nextProbes().pop_front();
        }

        // A clean failure hands back null with a reason, and the load is expected to pass that
        // text on unchanged.
        if (behaviour.failCreation)
            callback (nullptr, "no such module");
        else
            callback (std::make_unique<GuardProbe> (behaviour), {});
    }
};

/** A gain processor with a bypass parameter, a latency, and optionally MIDI input. */
class BypassableProcessor : public ko::test::GainProcessor
{
public:
    explicit BypassableProcessor (int latency = 0, bool midi = false) : GainProcessor (2), takesMidi (midi)
    {
        // addParameter takes ownership, so the member is only a borrowed pointer that lives as
        // long as the processor.
        addParameter (bypass = new juce::AudioParameterBool ("bypass", "Bypass", false));
        setLatencySamples (latency);
    }

    juce::AudioProcessorParameter* getBypassParameter() const override { return bypass; }
    bool acceptsMidi() const override { return takesMidi; }

    juce::AudioParameterBool* bypass = nullptr;
    bool takesMidi;
};

/** A processor whose reset() faults. */
class ResetFaultProcessor : public ko::test::GainProcessor
{
public:
    ResetFaultProcessor() : GainProcessor (2) {}
    // Keeps the name "Gain" of its base class, which is why the log line for this fault speaks of
    // 'Gain'.
    void reset() override { writeThroughNull(); }
};

using ko::test::describeZam;

/** While it exists, what this process writes to its standard output and standard error
    (plugin code included, which writes to the descriptors) goes to a file of its own. */
class StandardOutputCapture
{
public:
    StandardOutputCapture()
    {
        // Text still waiting in the stdio buffers belongs to the time before the capture; without
        // the flush it would end up in the file.
        std::fflush (stdout);
        std::fflush (stderr);
        // O_APPEND makes each write go to the current end of the file. clear() depends on it:
        // after the file is cut to length 0, the next write lands at 0 and not at the old offset
        // behind a gap of zero bytes.
        const int fd = ::open (file.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        for (const int target : { 1, 2 })
        {
            // The copy keeps the original destination open while the descriptor points at the
            // file. Descriptor 1 is kept in saved[0] and descriptor 2 in saved[1].
            saved[target - 1] = ::dup (target);
            ::dup2 (fd, target);
        }
        ::close (fd);
    }

    ~StandardOutputCapture()
    {
        // Flushed before the descriptors are switched back, so that text written during the
        // capture still reaches the file and is not printed out of order.
        std::fflush (stdout);
        std::fflush (stderr);
        for (const int target : { 1, 2 })
        {
            ::dup2 (saved[target - 1], target);
            ::close (saved[target - 1]);
        }

        // Shown after all, as it would have been.
        std::cerr << earlier << text();
    }

    juce::String text() const
    {
        // What was printed may still sit in the stdio buffers, so a read without these flushes
        // could miss the latest lines.
        std::fflush (stdout);
        std::fflush (stderr);
        return file.getFile().loadFileAsString();
    }

    /** Starts the text afresh (what was there is still shown at the end). */
    void clear()
    {
        // text() flushes first, so nothing printed earlier can arrive after the cut. Descriptor 2
        // stands for the captured file as long as this object exists, which is why cutting it
        // empties the file.
        earlier << text();
        [[maybe_unused]] const auto truncated = ::ftruncate (2, 0);
    }

private:
    juce::TemporaryFile file;
    juce::String earlier;
    int saved[2] {};
};

/** A rack with no device running (rate 0), a catalogue and a defaults folder of its own. */
class PluginLoadingTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        // The order of set-up follows the dependencies: the formats and the settings location must
        // be in place before the catalogue is built from them, and the rack is given plain
        // pointers to the catalogue and the defaults, which it does not own.
        formats.addFormat (new juce::VST3PluginFormat());
        formats.addFormat (new TestFormat());
        properties.setStorageParameters (ko::settingsOptions());
        catalogue = std::make_unique<ko::PluginScanManager> (formats, properties);
        rack = std::make_unique<ko::RackEngine> (formats);
        rack->scanManager = catalogue.get();
        rack->pluginDefaults = &defaults;
        channel = rack->channels[rack->addChannel (RackChannel::stereo)];
        probeRecord() = {};
        nextProbes().clear();
    }

    void TearDown() override
    {
        // The rack goes first because it holds a plain pointer to the catalogue. A test may
        // already have destroyed the rack, in which case this reset does nothing.
        rack.reset();
        catalogue.reset();
    }

    /** The catalogue as the next start builds it from what this one saved. */
    void restartCatalogue()
    {
        // The rack's pointer is cleared before the catalogue goes, so it never points at a
        // destroyed one. The old catalogue is gone before its successor is built, so the two never
        // share the settings.
        rack->scanManager = nullptr;
        catalogue.reset();
        catalogue = std::make_unique<ko::PluginScanManager> (formats, properties);
        rack->scanManager = catalogue.get();
    }

    juce::PluginDescription catalogueProbe()
    {
        // Puts the description straight into the known list with no scan, because the load path
        // refuses a plugin the catalogue does not list.
        const auto d = GuardProbe::describe();
        catalogue->knownList.addType (d);
        return d;
    }

    juce::PluginDescription catalogueZam (const juce::String& name)
    {
        const auto d = describeZam (name);
        catalogue->knownList.addType (d);
        return d;
    }

    /** Starts a load and pumps the message loop until its completion ran. */
    std::optional<juce::String> load (int slot, const juce::PluginDescription& d)
    {
        // Shared with the completion, so that one arriving after the wait has run out still writes
        // to live memory and not to a finished stack frame.
        auto done = std::make_shared<std::optional<juce::String>>();
        channel->loadPluginInSlot (slot, d, [done] (const juce::String& text) { *done = text; }, false);
        // A timeout is not reported here: the result then stays empty, and callers turn it into
        // "none", which differs from the empty text of a successful load.
        ko::test::pumpUntil ([done] { return done->has_value(); }, 20000);
        return *done;
    }

    // Members are destroyed in reverse order, so the formats, settings and defaults outlive the
    // catalogue and the rack that use them.
    juce::AudioPluginFormatManager formats;
    juce::ApplicationProperties properties;
    ko::PluginDefaultsManager defaults;
    std::unique_ptr<ko::PluginScanManager> catalogue;
    std::unique_ptr<ko::RackEngine> rack;
    // Borrowed from the rack: removing the channel or destroying the rack leaves it dangling, and
    // a test that goes on must set it again.
    RackChannel* channel = nullptr;
};

TEST_F (PluginLoadingTest, CataloguedPluginLoadsWithItsLatencyRecordedAtTheRateUsed)
{
    const auto zam = catalogueZam ("ZaMaximX2");
    ASSERT_EQ (zam.name, "ZaMaximX2");
    ASSERT_LE (rack->getSampleRate(), 0.0); // no device: made and warmed up at 48 kHz
    // Starts from a wrong record of 0 samples, so the 480 found later can only have come from the
    // load itself, which also logs the change from 0 to 480.
    catalogue->setReportedLatencySamples (zam, 0, 48000);

    // The request differs from the catalogue outside the identity: the catalogue's own is loaded.
    auto requested = zam;
    requested.manufacturerName = "Somebody Else";

    ko::test::LogCapture log;
    const auto text = load (0, requested);

    ASSERT_TRUE (text.has_value());
    EXPECT_EQ (*text, "");
    EXPECT_EQ (rack->pluginsLoading.load(), 0);
    EXPECT_EQ (channel->getSlotPluginName (0), "ZaMaximX2");
    EXPECT_NE (channel->slots[0].nodeId, 0u);
    // The slot and the graph each keep the node's id, and the two must agree, since either may be
    // used to find the plugin.
    EXPECT_EQ (channel->slots[0].nodeId, channel->graph->slotNodeIds[0].uid);
    EXPECT_EQ (channel->slots[0].description.manufacturerName, zam.manufacturerName);
    EXPECT_EQ (channel->graph->getTotalChainLatencySamples(), 480);
    EXPECT_EQ (catalogue->getReportedLatencySamples (zam), 480);
    EXPECT_FALSE (channel->hasOnlyZeroLatencyPlugins());
    EXPECT_EQ (channel->graph->timeBypassRemaining[0].load(), 0);
    EXPECT_TRUE (log.contains ("[F3-measure] loaded 'ZaMaximX2' in"));
    EXPECT_TRUE (log.contains ("[Latency] live-on-load updated 'ZaMaximX2': 0 -> 480 samples"));

    // Stored under the rate the plugin ran at, not under "any rate".
    const auto records = catalogue->latencyDb.getUserRecords();
    const auto record = records.find (ko::LatencyDatabase::keyFor (zam));
    ASSERT_NE (record, records.end());
    EXPECT_EQ (record->second.lat.count (0), 0u);
    ASSERT_EQ (record->second.lat.count (48000), 1u);
    EXPECT_EQ (record->second.lat.at (48000), 480);

    // Loading again replaces the node in one step; the old id goes to onNodeRemoved.
    std::vector<juce::uint32> removed;
    // The callback refers to a vector local to this test, while the rack lives on until
    // TearDown(). It is therefore detached at the end, before a later removal could write to a
    // dead vector.
    rack->onNodeRemoved = [&removed] (juce::AudioProcessorGraph::NodeID id) { removed.push_back (id.uid); };
    const auto first = channel->slots[0].nodeId;
    EXPECT_EQ (load (0, zam).value_or ("none"), "");
    EXPECT_EQ (removed, std::vector<juce::uint32> { first });
    EXPECT_NE (channel->slots[0].nodeId, first);
    EXPECT_EQ (channel->graph->getTotalChainLatencySamples(), 480);
    rack->onNodeRemoved = nullptr;
}

TEST_F (PluginLoadingTest, PluginArrivingInABypassedChannelComesInBypassedAndHeldBack)
{
    rack->prepareToPlay (48000.0, 256);
    const auto zam = catalogueZam ("ZaMaximX2");
    {
        // The time-bypass table is changed under the catalogue's list mutex, and any other code
        // that touches it should take the same lock.
        const std::lock_guard<std::mutex> lock (catalogue->listMutex);
        catalogue->pluginTimeBypass[zam.createIdentifierString().toStdString()] = 0.5;
    }

    channel->setChannelBypassed (true);
    EXPECT_EQ (load (2, zam).value_or ("none"), "");

    // The plugin is held bypassed by its channel while the slot's own flag stays false. Copying
    // the channel's state into that flag would leave the plugin bypassed after the channel is
    // switched back on.
    EXPECT_TRUE (channel->isSlotPluginBypassed (2));
    EXPECT_FALSE (channel->slots[2].bypassed);
    // Half a second at 48000 Hz is 24000 samples. No audio block is processed in this test, so the
    // count is still whole.
    EXPECT_EQ (channel->graph->timeBypassRemaining[2].load(), 24000);

    channel->setChannelBypassed (false);
    EXPECT_FALSE (channel->isSlotPluginBypassed (2));
}

TEST_F (PluginLoadingTest, RefusedRequestsLeaveTheRackUnchanged)
{
    const auto blacklisted = catalogueZam ("ZaMaximX2");
    // This plugin is catalogued as well as blacklisted, so the blacklist alone can be the reason
    // for its refusal.
    catalogue->setUserBlacklisted (blacklisted, true, "hum");
    const auto uncatalogued = describeZam ("ZamCompX2");
    ASSERT_EQ (uncatalogued.name, "ZamCompX2");

    struct Case
    {
        juce::PluginDescription request;
        juce::String text;
        juce::String logLine;
    };

    // The Spanish texts hold accented letters as UTF-8 bytes, and juce::String takes a plain char
    // pointer as ASCII, so CharPointer_UTF8 is needed for the comparison to work.
    const Case cases[] = {
        { blacklisted, juce::String (juce::CharPointer_UTF8 ("Plugin 'ZaMaximX2' est\xc3\xa1 en la blacklist del usuario - hum")),
          juce::String (juce::CharPointer_UTF8 ("RackChannel: rechazo de carga - 'ZaMaximX2' est\xc3\xa1 en user blacklist (raz\xc3\xb3n: hum)")) },
        { uncatalogued, "Plugin 'ZamCompX2' not loaded - This plugin is not in the plugin catalogue.",
          "RackChannel: load refused - 'ZamCompX2': This plugin is not in the plugin catalogue." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request.name);
        ko::test::LogCapture log;
        auto done = std::make_shared<std::optional<juce::String>>();
        channel->loadPluginInSlot (1, c.request, [done] (const juce::String& t) { *done = t; }, false);

        EXPECT_FALSE (done->has_value()); // posted, never called from inside the request
        // A refused request must not leave the count of running loads raised, even before its
        // completion has been delivered.
        EXPECT_EQ (rack->pluginsLoading.load(), 0);
        ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->has_value(); }, 5000));
        EXPECT_TRUE (done->value().startsWith (c.text)) << done->value();
        EXPECT_TRUE (log.contains (c.logLine));
        EXPECT_EQ (channel->slots[1].nodeId, 0u);
        EXPECT_EQ (channel->graph->slotNodes[1], nullptr);
    }
}

TEST_F (PluginLoadingTest, FaultInBusSetUpLeavesTheSlotAsItWas)
{
    // The fault in this test raises a real signal. Where a sanitizer handles those signals, the
    // guard could not catch it and the run would end, so the test is skipped.
    if (! ko::test::realSignalsAllowed)
        GTEST_SKIP() << "the sanitizers own the fault signals";

    ko::SehGuard::installProcessFaultHandlers();
    catalogue->knownList.addType (BusFaultInstance::describe());
    // A working processor goes in first, so that "unchanged" can be checked against a real node id
    // and name and not just an empty slot.
    ko::test::putInSlot (*rack, *channel, 0, std::make_unique<ko::test::GainProcessor> (2, 0.5f));
    const auto before = channel->slots[0].nodeId;

    ko::test::LogCapture log;
    const auto text = load (0, BusFaultInstance::describe());

    EXPECT_EQ (text.value_or ("none"), "Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.");
    EXPECT_TRUE (log.contains ("[Watchdog] enableAllBuses() crashed for 'BusFault': "));
    EXPECT_TRUE (log.contains (" - plugin not loaded."));
    EXPECT_EQ (channel->slots[0].nodeId, before);
    EXPECT_EQ (channel->getSlotPluginName (0), "Gain");
    EXPECT_EQ (rack->pluginsLoading.load(), 0);
}

TEST_F (PluginLoadingTest, ReloadMakesAFreshInstanceAndKeepsThePowerSettings)
{
    juce::String text = "none";
    // An empty slot is answered from inside the call, so the text can be compared at once and
    // capturing a local by reference is sound here. The reload further down finishes later and
    // needs shared storage.
    channel->reloadSlot (4, false, [&text] (const juce::String& t) { text = t; });
    EXPECT_EQ (text, "Slot is empty");

    const auto zam = catalogueZam ("ZaMaximX2");
    ASSERT_EQ (load (0, zam).value_or ("none"), "");
    const auto first = channel->slots[0].nodeId;
    {
        // This setting is a plain value in the graph, read below without load(), so it is changed
        // under the callback lock to keep the audio thread out meanwhile.
        const juce::ScopedLock lock (rack->getCallbackLock());
        channel->graph->setSlotLatencyReleasedWhenOff (0, true);
    }
    channel->setSlotPoweredOff (0, true);

    auto done = std::make_shared<std::optional<juce::String>>();
    channel->reloadSlot (0, false, [done] (const juce::String& t) { *done = t; });
    ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->has_value(); }, 20000));

    EXPECT_EQ (done->value(), "");
    // A new node id shows that another instance was made, while the two checks after the name show
    // that the power settings stayed with the slot.
    EXPECT_NE (channel->slots[0].nodeId, first);
    EXPECT_EQ (channel->getSlotPluginName (0), "ZaMaximX2");
    EXPECT_TRUE (channel->graph->slotPoweredOff[0].load());
    EXPECT_TRUE (channel->graph->slotReleaseLatencyWhenOff[0]);
    EXPECT_EQ (rack->pluginsLoading.load(), 0);
}

TEST_F (PluginLoadingTest, WithoutACatalogueNothingIsLoaded)
{
    const auto zam = catalogueZam ("ZaMaximX2");
    // The catalogue object still exists; only the rack's link to it is cut, and a null link must
    // refuse the load instead of letting it through unchecked.
    rack->scanManager = nullptr;

    ko::test::LogCapture log;
    EXPECT_EQ (load (0, zam).value_or ("none"), "Plugin 'ZaMaximX2' not loaded - no plugin catalogue to check it against.");
    EXPECT_TRUE (log.contains ("RackChannel: load refused - 'ZaMaximX2'"));
    EXPECT_EQ (channel->graph->slotNodes[0], nullptr);
    EXPECT_EQ (rack->pluginsLoading.load(), 0);
}

TEST_F (PluginLoadingTest, CreationIsBracketedByADeadManFileThatTheNextStartTurnsIntoARefusal)
{
    const auto probe = catalogueProbe();
    const auto id = probe.createIdentifierString();
    const auto logs = ko::DiagnosticsPaths::getLogDirectory();
    // An earlier crash's mark that no catalogue has read yet is left alone.
    logs.getChildFile ("probe-deadman-0.txt").replaceWithText ("Unread");

    EXPECT_EQ (load (0, probe).value_or ("none"), "");
    // The expected mark holds the plugin's identifier on its first line and what was being done on
    // the second. Number 0 is taken by the unread file, so the load must use number 1.
    const auto mark = "probe-deadman-1.txt:" + id + "\nloading GuardProbe\n";
    juce::StringArray seen;
    seen.add ("probe-deadman-0.txt:Unread");
    seen.add (mark);
    EXPECT_EQ (probeRecord().marksAtCreation, seen);
    EXPECT_FALSE (logs.getChildFile ("probe-deadman-1.txt").exists());
    EXPECT_EQ (logs.getChildFile ("probe-deadman-0.txt").loadFileAsString(), "Unread");

    // A creation that fails cleanly takes its mark away too.
    nextProbes().push_back ({ true, 0, false });
    EXPECT_EQ (load (1, probe).value_or ("none"), "no such module");
    EXPECT_FALSE (logs.getChildFile ("probe-deadman-1.txt").exists());
    EXPECT_EQ (channel->graph->slotNodes[1], nullptr);

    // What a crash during the creation leaves behind: the next start makes the plugin an
    // in-host crasher, says so once, and the load path refuses it from then on.
    logs.getChildFile ("probe-deadman-5.txt").replaceWithText (mark.fromFirstOccurrenceOf (":", false, false));
    ko::test::LogCapture log;
    restartCatalogue();
    EXPECT_TRUE (log.contains ("RECOVERY: the host crashed while creating 'GuardProbe' (" + id
                               + ") for a slot last run - it will not be loaded or measured in the host again."));
    EXPECT_FALSE (logs.getChildFile ("probe-deadman-5.txt").exists());

    // The format adds marks on each probe creation, and the file "Unread" alone was enough for one
    // so far. An unchanged count after the load therefore means the refusal came before the format
    // was asked.
    const auto creations = probeRecord().marksAtCreation.size();
    const auto refused = load (2, probe).value_or ("none");
    EXPECT_EQ (refused, "Plugin 'GuardProbe' not loaded - This plugin crashed the host while it was being loaded.");
    EXPECT_TRUE (log.contains ("RackChannel: load refused - 'GuardProbe': "));
    EXPECT_EQ (channel->graph->slotNodes[2], nullptr);
    EXPECT_EQ (probeRecord().marksAtCreation.size(), creations); // no instance was made
}

TEST_F (PluginLoadingTest, PluginCodeOnTheLoadReplaceAndClearPathsRunsUnderTheFaultGuard)
{
    rack->prepareToPlay (48000.0, 256);
    const auto probe = catalogueProbe();

    ASSERT_EQ (load (0, probe).value_or ("none"), "");
    // Two loads with two prepares each give the 4 entries expected below. The replacement and the
    // clearing each destroy one instance, which gives the 2.
    ASSERT_EQ (load (0, probe).value_or ("none"), ""); // replaces the first instance
    channel->clearSlot (0);

    // Each instance is prepared twice (its warm-up, then as a staged node of the graph)
    // and destroyed once, all inside a guarded call.
    EXPECT_EQ (probeRecord().preparesGuarded, std::vector<bool> (4, true));
    EXPECT_EQ (probeRecord().destructorsGuarded, std::vector<bool> (2, true));
}

TEST_F (PluginLoadingTest, EveryWayOutOfTheRackReleasesAPluginBeforeItIsDestroyed)
{
    rack->prepareToPlay (48000.0, 256);
    const auto probe = catalogueProbe();
    ASSERT_EQ (load (0, probe).value_or ("none"), "");

    struct Case
    {
        const char* way;
        std::function<void()> run;
    };

    // The last case destroys the rack, which the top of the loop still needs for the others, so
    // any new case has to go before it.
    const Case cases[] = {
        { "replaced", [&] { EXPECT_EQ (load (0, probe).value_or ("none"), ""); } },
        { "slot cleared", [&] { channel->clearSlot (0); } },
        { "channel removed", [&] { rack->removeChannel (0); } },
        { "rack destroyed", [&] { rack.reset(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.way);

        // A probe in the first slot of the rack's first channel.
        if (rack->channels.isEmpty())
            channel = rack->channels[rack->addChannel (RackChannel::stereo)];
        // The previous case may have emptied the slot or removed the channel, so each round
        // refills whatever is absent before the plugin's ending is recorded.
        if (channel->graph->slotNodes[0] == nullptr)
        {
            ASSERT_EQ (load (0, probe).value_or ("none"), "");
        }

        // Drops what earlier rounds and the refill left behind, so that the record compared below
        // belongs to this way out alone.
        probeRecord().endings.clear();
        c.run();
        EXPECT_EQ (probeRecord().endings.joinIntoString (", "), "release, destroy");
    }
}

// DPF's VST3 plugins (the zam plugins) print on standard error when the host deletes
// one while it still holds a part of it ("... still active"): every way a plugin leaves
// the rack must end it as its format expects.
TEST_F (PluginLoadingTest, ZamPluginsLeaveTheRackWithoutSayingTheyWereDeletedWhileActive)
{
    juce::StringArray names { "ZamComp", "ZamEQ2", "ZamGateX2", "ZamTube", "ZaMaximX2" };
    std::vector<juce::PluginDescription> zams;
    for (const auto& name : names)
    {
        zams.push_back (catalogueZam (name));
        ASSERT_EQ (zams.back().name, name);
    }

    // Two stereo channels need 2 x 2 = 4 device channels in each direction. No device is running,
    // so the counts are set by hand.
    rack->deviceInputs = rack->deviceOutputs = 4;
    rack->deviceCountsKnown = true;
    rack->prepareToPlay (48000.0, 256);
    auto* second = rack->channels[rack->addChannel (RackChannel::stereo)];

    StandardOutputCapture output;
    const auto loadInto = [this] (RackChannel* target, int slot, const juce::PluginDescription& d)
    {
        // load() works on the fixture's channel, so the target is swapped in for the call and the
        // old one put back afterwards. The parameter is a copy, so the caller's pointer is
        // untouched.
        std::swap (channel, target);
        const auto result = load (slot, d);
        std::swap (channel, target);
        return result.value_or ("none");
    };

    for (int slot = 0; slot < 3; ++slot)
    {
        // The first channel gets plugins 0 to 2 and the second gets 1 to 3, so some plugins are
        // loaded twice at once. Plugin 4 is kept back for the replacement case.
        ASSERT_EQ (loadInto (channel, slot, zams[(size_t) slot]), "");
        ASSERT_EQ (loadInto (second, slot, zams[(size_t) slot + 1]), "");
    }

    const auto warnings = [&output]
    {
        // Returns the matching lines themselves, so a failed comparison with "" shows what was
        // printed.
        juce::StringArray found;
        for (const auto& line : juce::StringArray::fromLines (output.text()))
            if (line.contains ("still active") || line.containsIgnoreCase ("deleted while active"))
                found.add (line);
        return found.joinIntoString ("\n");
    };
    // Checked before any plugin is taken out, so a message caused by loading is not blamed on the
    // first way of leaving.
    ASSERT_EQ (warnings(), "") << "while loading";

    struct Case
    {
        const char* way;
        std::function<void()> run;
    };

    // The cases build on each other: after the clearing and the replacement, removing channel 1
    // takes the second channel with its three plugins, and the rack's end takes the two still left
    // in the first.
    const Case cases[] = {
        { "a slot cleared", [&] { channel->clearSlot (0); } },
        { "a plugin replaced", [&] { EXPECT_EQ (loadInto (channel, 1, zams[4]), ""); } },
        { "a channel removed", [&] { rack->removeChannel (1); } },
        { "the rack destroyed", [&] { rack.reset(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.way);
        c.run();
        EXPECT_EQ (warnings(), "");
        // Each way starts with an empty text, so one warning fails the case that caused it and not
        // those after it.
        output.clear();
    }
}

TEST_F (PluginLoadingTest, AFaultWhileLoadingReplacingOrClearingCostsThatPluginOnly)
{
    if (! ko::test::realSignalsAllowed)
        GTEST_SKIP() << "the sanitizers own the fault signals";

    ko::SehGuard::installProcessFaultHandlers();
    rack->prepareToPlay (48000.0, 256);
    const auto probe = catalogueProbe();
    ko::test::putInSlot (*rack, *channel, 0, std::make_unique<ko::test::GainProcessor> (2, 0.5f));
    // Taken with the gain processor in place; a staged node left behind by a failed load would
    // raise this count.
    const auto nodes = channel->graph->getNumNodes();

    struct Case
    {
        int faultAtPrepare;
        juce::String text, logLine;
    };

    // The number of the faulting prepare picks the stage: the first call belongs to the warm-up,
    // the second to the staged node. Each stage has its own message, and both must leave the gain
    // processor in its slot.
    const Case cases[] = {
        { 1, "Plugin crashed while warming up. Not loaded - your rack is unchanged.",
          "[Warmup] processBlock dummy crashed for 'GuardProbe': " },
        { 2, "Plugin crashed while being prepared. Not loaded - your rack is unchanged.",
          "[Watchdog] prepareToPlay() crashed for 'GuardProbe': " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.faultAtPrepare);
        nextProbes().push_back ({ false, c.faultAtPrepare, false });
        ko::test::LogCapture log;
        EXPECT_EQ (load (0, probe).value_or ("none"), c.text);
        EXPECT_TRUE (log.contains (c.logLine));
        EXPECT_EQ (channel->getSlotPluginName (0), "Gain");
        EXPECT_EQ (channel->graph->getNumNodes(), nodes);
        EXPECT_EQ (rack->pluginsLoading.load(), 0);
    }

    // A faulting destructor, when its plugin is replaced and when its slot is cleared.
    nextProbes().push_back ({ false, 0, true });
    ASSERT_EQ (load (0, probe).value_or ("none"), "");
    ko::test::LogCapture log;
    EXPECT_EQ (load (0, probe).value_or ("none"), "");
    EXPECT_TRUE (log.contains ("[Watchdog] destructor crashed for 'GuardProbe' while it was replaced: "));
    EXPECT_EQ (channel->getSlotPluginName (0), "GuardProbe");

    nextProbes().push_back ({ false, 0, true });
    ASSERT_EQ (load (1, probe).value_or ("none"), "");
    channel->clearSlot (1);
    EXPECT_TRUE (log.contains ("[Watchdog] destructor crashed for 'GuardProbe' while its slot was cleared: "));
    EXPECT_EQ (channel->graph->slotNodes[1], nullptr);
    // Equal to the first count although the gain processor is gone: one probe has taken its place
    // in slot 0, and slot 1 is empty again.
    EXPECT_EQ (channel->graph->getNumNodes(), nodes);

    // A release that faults: nothing of the plugin is called again, its destructor included.
    nextProbes().push_back ({ false, 0, false, true });
    ASSERT_EQ (load (2, probe).value_or ("none"), "");
    probeRecord().endings.clear();
    channel->clearSlot (2);
    EXPECT_TRUE (log.contains ("[Watchdog] releaseResources() crashed for 'GuardProbe' before it was deleted: "));
    // The instance stays undestroyed on purpose in this case, so "destroy" must be absent, yet its
    // slot and its node in the graph must still be given up.
    EXPECT_EQ (probeRecord().endings.joinIntoString (", "), "release");
    EXPECT_EQ (channel->graph->slotNodes[2], nullptr);
    EXPECT_EQ (channel->graph->getNumNodes(), nodes);
}

//==============================================================================
/** Slot operations on in-test processors in a rack prepared like a device. */
class SlotOperationsTest : public ko::test::RackFixture
{
protected:
    void SetUp() override
    {
        RackFixture::SetUp();
        // The base set-up has to come first because it makes the rack this channel is added to.
        channel = &ko::test::addRoutedChannel (*rack, RackChannel::stereo, 0, 0);
    }

    BypassableProcessor& put (int slot, std::unique_ptr<BypassableProcessor> p)
    {
        // The reference is taken before the move, which empties the pointer. It stays valid only
        // until the slot is cleared or given another processor.
        auto& ref = *p;
        ko::test::putInSlot (*rack, *channel, slot, std::move (p));
        return ref;
    }

    RackChannel* channel = nullptr;
};

TEST_F (SlotOperationsTest, ClearSlotEmptiesTheSlotAndLeavesEmptyOnesAlone)
{
    put (0, std::make_unique<BypassableProcessor> (1024, true));
    put (1, std::make_unique<BypassableProcessor> (64));
    // Brings the flag up to date by hand for this check. After clearSlot() the test makes no such
    // call, so there the operation must do it by itself.
    channel->recomputeHasMidiAcceptingSlot();
    EXPECT_TRUE (channel->hasMidiAcceptingSlot.load());

    // An empty slot keeps its flags.
    channel->slots[3].bypassed = true;
    // Gives the empty slot settings that differ from a new one's, so that a clearing which reset
    // them would be noticed.
    channel->slots[3].sidechain.store (ko::SidechainRoute { 0, ko::SidechainRoute::preAll });
    channel->clearSlot (3);
    EXPECT_TRUE (channel->slots[3].bypassed);
    EXPECT_EQ (channel->slots[3].sidechain.load().sourceChannel, 0);

    std::vector<juce::uint32> removed;
    rack->onNodeRemoved = [&removed] (juce::AudioProcessorGraph::NodeID id) { removed.push_back (id.uid); };
    const auto id = channel->slots[0].nodeId;
    channel->slots[0].bypassed = true;
    channel->clearSlot (0);

    EXPECT_EQ (removed, std::vector<juce::uint32> { id });
    EXPECT_EQ (channel->slots[0].nodeId, 0u);
    EXPECT_FALSE (channel->slots[0].bypassed);
    EXPECT_EQ (channel->graph->slotNodes[0], nullptr);
    // The chain had 1024 + 64 samples of latency; with slot 0 empty only the 64 of slot 1 are
    // left. Outside Live mode the total may drop like this.
    EXPECT_EQ (channel->graph->getTotalChainLatencySamples(), 64);
    EXPECT_EQ (channel->graph->latencyReserveSamples.load(), 0); // Config mode: no reserve
    EXPECT_FALSE (channel->hasMidiAcceptingSlot.load());
    EXPECT_FALSE (channel->hasOnlyZeroLatencyPlugins());

    // Detached before the next clearing, since the vector it fills is local to this test and has
    // already been compared.
    rack->onNodeRemoved = nullptr;
    channel->clearSlot (1);
    EXPECT_TRUE (channel->hasOnlyZeroLatencyPlugins());

    // Audio still flows through the emptied chain.
    auto block = deviceBlock (256, 0.25f);
    process (block);
}

TEST_F (SlotOperationsTest, ClearSlotInLiveModeKeepsTheShowsLatency)
{
    // The mode is built on settings, so it gets a home folder of its own for the length of the
    // test.
    ko::test::TempHome home;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    ko::PerformanceMode mode (properties);
    mode.setMode (ko::PerformanceMode::Live);
    rack->performanceMode = &mode;

    put (0, std::make_unique<BypassableProcessor> (1024));
    put (1, std::make_unique<BypassableProcessor> (64));

    ko::test::LogCapture log;
    channel->clearSlot (0);

    // The reserve is the chain's whole former latency, 64 + 1024 = 1088, and not just the part
    // that left, so the channel's timing need not jump during a show. The log counts slots from 1,
    // so slot 0 appears as slot 1.
    EXPECT_EQ (channel->graph->latencyReserveSamples.load(), 64 + 1024);
    EXPECT_TRUE (log.contains ("[Latency] slot 1 quitado en Live - live=1024 cached=-1 nominalPropio=1024 -> reserva canal=1088"));
    // The mode is a local object and the rack outlives it, so the pointer has to be cleared before
    // the test ends.
    rack->performanceMode = nullptr;
}

TEST_F (SlotOperationsTest, ChannelBypassDrivesTheBypassParameterAndTheNode)
{
    auto& plugin = put (2, std::make_unique<BypassableProcessor>());

    channel->setChannelBypassed (true);
    // Channel bypass has to reach two places: the plugin's own parameter and the graph node. A
    // plugin without such a parameter would have only the node.
    EXPECT_EQ (plugin.bypass->get(), true);
    EXPECT_TRUE (channel->graph->slotNodes[2]->isBypassed());
    EXPECT_TRUE (channel->isSlotPluginBypassed (2));

    channel->setChannelBypassed (false);
    EXPECT_EQ (plugin.bypass->get(), false);
    EXPECT_FALSE (channel->graph->slotNodes[2]->isBypassed());

    // The slot's own bypass survives the channel's.
    channel->slots[2].bypassed = true;
    channel->setChannelBypassed (true);
    channel->setChannelBypassed (false);
    // Switching the channel back on must restore each slot's own choice, so the parameter stays
    // true here while in the first half of the test it went back to false.
    EXPECT_TRUE (plugin.bypass->get());
}

TEST_F (SlotOperationsTest, PowerOffAndOn)
{
    put (0, std::make_unique<BypassableProcessor> (128));
    channel->setSlotPoweredOff (0, true);
    // Switching off twice is deliberate: the second call must not overwrite the remembered
    // latency, which has to stay at the plugin's 128 samples.
    channel->setSlotPoweredOff (0, true);
    EXPECT_TRUE (channel->graph->slotPoweredOff[0].load());
    EXPECT_EQ (channel->graph->slotOffLatency[0], 128);

    channel->setSlotPoweredOff (0, false);
    EXPECT_FALSE (channel->graph->slotPoweredOff[0].load());

    // Returns instead of skipping, because the checks above have run and their result should
    // count.
    if (! ko::test::realSignalsAllowed)
        return;

    ko::SehGuard::installProcessFaultHandlers();
    ko::test::putInSlot (*rack, *channel, 1, std::make_unique<ResetFaultProcessor>());
    channel->setSlotPoweredOff (1, true);
    ko::test::LogCapture log;
    channel->setSlotPoweredOff (1, false);
    // A fault in reset() must not leave the slot stuck in the off state: the switch still takes
    // effect and the fault goes to the log.
    EXPECT_FALSE (channel->graph->slotPoweredOff[1].load());
    EXPECT_TRUE (log.contains ("[Watchdog] warmup/reset() crashed for 'Gain' while switching the plugin ON: "));
}
} // namespace
