/*
 * Checks the table of tunable resources, the snapshot that sets each row's stored preference
 * beside its live state, and the diff between two snapshots. The table tests look at descriptors
 * alone, the fixture tests write settings and then pick readings out of a fresh snapshot by id,
 * and the diff tests compare snapshots built by hand. Preference and live value meet in the
 * divergent flag, so several tests make the two agree and then disagree. The platform and
 * availability expectations are those of a Linux run. The worker pool test also changes
 * environment variables and a process-wide core mask, which it has to put back.
 */
#include <gtest/gtest.h>

#include "Foundation/SettingsOptions.h"
#include "Rack/RackEngine.h"
#include "Support/HomeTest.h"
#include "Tuning/CpuTopology.h"
#include "Tuning/RealtimeWorkerPool.h"
#include "Tuning/ResourceRegistry.h"
#include "Tuning/SystemTuning.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace ko
{
namespace
{
namespace rr = ResourceRegistry;

TEST (ResourceRegistryTable, RowsAreUniqueSortedAndConsistent)
{
    const auto& rows = rr::descriptors();
    // Fatal on purpose: front() and back() below are undefined on an empty table. The count and
    // the two end ids are pinned, so adding or removing a row means updating this test too.
    ASSERT_EQ (rows.size(), 34u);
    EXPECT_EQ (rows.front().id, "audio_buffer_size");
    EXPECT_EQ (rows.back().id, "working_set_hard_floor");

    std::set<juce::String> ids;
    int inert = 0;
    juce::StringArray windowsButHere;

    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& d = rows[i];
        // insert() returns a pair whose second is false when the id was already in the set, so a
        // duplicate fails here and is named.
        EXPECT_TRUE (ids.insert (d.id).second) << d.id;

        if (i > 0)
        {
            EXPECT_LT (rows[i - 1].id, d.id);
        }

        // A preference to compare exists exactly when there is a key to read it from.
        EXPECT_EQ (d.access == rr::Access::readWrite, d.settingsKey.isNotEmpty()) << d.id;
        EXPECT_TRUE (d.defaultValue.isNotEmpty()) << d.id;
        EXPECT_TRUE (d.howApplied.isNotEmpty()) << d.id;

        // Counted here and pinned after the loop to a single row, reserved_cpu_sets_aggressive. A
        // second inert row fails the count even if that one is unchanged.
        if (d.vitality == rr::Vitality::inert)
            ++inert;

        // A row may be Windows specific and still work on Linux. The snapshot tests treat such a
        // row as available, so the list of them is pinned below.
        if (d.windowsSpecific && d.linuxImplemented)
            windowsButHere.add (d.id);
    }

    EXPECT_EQ (inert, 1);
    EXPECT_EQ (rr::findDescriptor ("reserved_cpu_sets_aggressive")->vitality, rr::Vitality::inert);
    EXPECT_EQ (windowsButHere, juce::StringArray ("harden_pause_processes"));

    // Code point order: the shorter id sorts first, then '_' (0x5f) before 'd'.
    const auto at = [&] (const char* id)
    { return std::find_if (rows.begin(), rows.end(), [&] (const rr::Descriptor& d) { return d.id == id; }); };
    // Compares positions, since both iterators come from the same table. A missing id gives end():
    // on the left that fails the check, but on the right it would pass.
    EXPECT_LT (at ("reserve_ui_core"), at ("reserved_cpu_sets"));
}

// A lookup that finds nothing returns nullptr, with no trimming or case folding: upper case, an
// empty id and a trailing space all miss. The ids dereferenced directly in these tests are rows
// the table must have.
TEST (ResourceRegistryTable, FindIsExactAndCaseSensitive)
{
    const auto* topology = rr::findDescriptor ("cpu_topology");
    ASSERT_NE (topology, nullptr);
    EXPECT_EQ (topology->defaultValue, "hardware");
    EXPECT_EQ (rr::findDescriptor ("CPU_TOPOLOGY"), nullptr);
    EXPECT_EQ (rr::findDescriptor (""), nullptr);
    EXPECT_EQ (rr::findDescriptor ("cpu_topology "), nullptr);
    EXPECT_EQ (rr::findDescriptor ("process_priority_class")->applyLevel, rr::ApplyLevel::hot);
    EXPECT_EQ (rr::applyLevelText (rr::ApplyLevel::restartHost), "restart-host");
    EXPECT_EQ (rr::applyLevelText (rr::ApplyLevel::restartWindows), "restart-windows");
}

//==============================================================================
class ResourceSnapshotTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        // The storage parameters have to be set first, because getUserSettings() opens the file
        // from them. A failure here keeps the test body from running, which is what lets
        // settings() dereference the pointer unchecked.
        ASSERT_NE (properties.getUserSettings(), nullptr);
    }

    juce::PropertiesFile& settings() { return *properties.getUserSettings(); }

    // Takes a new snapshot on each call, so a test can change a setting and read again. The null
    // device manager means the audio rows have no device to observe.
    rr::Snapshot read() { return rr::readSnapshot (properties, nullptr); }

    static const rr::Reading& reading (const rr::Snapshot& s, const char* id)
    {
        const auto it
            = std::find_if (s.readings.begin(), s.readings.end(), [&] (const rr::Reading& r) { return r.id == id; });

        // ASSERT macros need a function returning void, so a missing id is recorded with
        // ADD_FAILURE and the caller goes on with a default reading.
        if (it == s.readings.end())
        {
            ADD_FAILURE() << "no reading " << id;
            static const rr::Reading none;
            return none;
        }

        return *it;
    }

    juce::ApplicationProperties properties;
};

TEST_F (ResourceSnapshotTest, HeaderDescribesThisHostAndEveryRowIsRead)
{
    const auto s = read();
    EXPECT_EQ (s.schemaVersion, 1);
    EXPECT_EQ (s.host, JUCE_APPLICATION_VERSION_STRING);
    EXPECT_EQ (s.platform, "linux");
    EXPECT_EQ (s.machine, juce::SystemStats::getComputerName());
    // Equal to its own trimmed form, so the processor name carries no spaces at either end,
    // whatever the machine calls itself.
    EXPECT_EQ (s.cpu, s.cpu.trim());
    EXPECT_EQ (s.logicalCores, juce::SystemStats::getNumCpus());
    EXPECT_TRUE (s.hostProcessAlive);
    // fromISO8601 gives a default Time for text it cannot parse, so this checks that the stamp is
    // well formed, not that it is recent.
    EXPECT_NE (juce::Time::fromISO8601 (s.capturedAtUtc), juce::Time());

    // Readings and descriptors are walked by one index below, so a difference in size has to stop
    // the test. The id check inside the loop is fatal for the same reason: once the order slips,
    // later rows would be compared with the wrong descriptor.
    ASSERT_EQ (s.readings.size(), rr::descriptors().size());

    for (size_t i = 0; i < s.readings.size(); ++i)
    {
        const auto& r = s.readings[i];
        const auto& d = rr::descriptors()[i];
        ASSERT_EQ (r.id, d.id);

        // Nothing stored: no preference, and an effective one only from the default.
        EXPECT_FALSE (r.prefPresent) << r.id;
        EXPECT_EQ (rr::effectivePref (r), d.defaultValue) << r.id;

        // Rows with no Linux implementation still appear in the snapshot, but with no live value
        // and no divergence.
        if (d.windowsSpecific && ! d.linuxImplemented)
        {
            EXPECT_EQ (r.availability, rr::Availability::notOnThisPlatform) << r.id;
            EXPECT_EQ (r.liveStatus, rr::LiveStatus::notApplicable) << r.id;
            EXPECT_TRUE (r.live.isEmpty() && ! r.divergent) << r.id;
        }
        else
        {
            EXPECT_EQ (r.availability, rr::Availability::available) << r.id;
            // Both states are allowed because this snapshot has no device manager: the audio rows
            // report requiresHostAlive, while rows such as cpu_topology can be observed.
            EXPECT_TRUE (r.liveStatus == rr::LiveStatus::observed || r.liveStatus == rr::LiveStatus::requiresHostAlive)
                << r.id;
        }

        // Whether an available row diverges can depend on the machine, so the test pins the link
        // between the flag and its text, not the flag itself.
        EXPECT_EQ (r.divergent, r.divergence.isNotEmpty()) << r.id;
    }
}

TEST_F (ResourceSnapshotTest, StoredPreferencesAreNormalised)
{
    // Each case pairs the raw text in the settings file with what the reading must report. Blank
    // text depends on the kind of row: for the priority or the scale it counts as no preference,
    // for a boolean it is a stored 0. A priority outside the known values, 7, still counts as
    // present and reads as "high".
    const struct
    {
        const char* key;
        const char* stored;
        const char* id;
        bool present;
        const char* pref;
    } cases[] = {
        { "processPriorityClass", "2", "process_priority_class", true, "realtime" },
        { "processPriorityClass", "0", "process_priority_class", true, "normal" },
        { "processPriorityClass", "7", "process_priority_class", true, "high" },
        { "processPriorityClass", "  ", "process_priority_class", false, "" },
        // Booleans read as the host itself reads them: a number, where "true" counts as 0.
        { "reserveUiCore", "", "reserve_ui_core", true, "false" },
        { "reserveUiCore", "1", "reserve_ui_core", true, "true" },
        { "reserveUiCore", "true", "reserve_ui_core", true, "false" },
        { "showPluginAvgMeter", " 3 ", "meter_plugin_avg", true, "true" },
        { "uiScalePercent", " 125 ", "ui_scale_percent", true, "125" },
        { "uiScalePercent", "", "ui_scale_percent", false, "" },
    };

    for (const auto& c : cases)
    {
        // Starts each case from an empty file, so the key under test is the only one stored.
        settings().clear();
        settings().setValue (c.key, c.stored);
        const auto r = reading (read(), c.id);
        EXPECT_EQ (r.prefPresent, c.present) << c.key << "='" << c.stored << "'";
        EXPECT_EQ (r.pref, c.pref) << c.key << "='" << c.stored << "'";
    }

    // The priority row is Windows only: its preference is reported, never compared.
    settings().setValue ("processPriorityClass", "2");
    const auto& priority = reading (read(), "process_priority_class");
    EXPECT_EQ (priority.availability, rr::Availability::notOnThisPlatform);
    EXPECT_EQ (priority.liveStatus, rr::LiveStatus::notApplicable);
    EXPECT_FALSE (priority.divergent);
}

TEST_F (ResourceSnapshotTest, PausedProcessesShowWhetherPausingWasApplied)
{
    // The tail a hot row adds to its divergence text: a hot setting should match at once, while a
    // restart-host row may be waiting for a restart.
    const char* const hotLevel = " | nivel 'hot': deberian coincidir YA";

    settings().setValue ("hardenPauseProcesses", false);
    // The live value is worked out from this stored list, not by looking at processes. Two PIDs
    // count as evidence that pausing was applied, so live is "true" against a preference of false,
    // and the text ends with suspendedPids=2.
    settings().setValue ("harden.procs.suspendedPids", "812,913");
    {
        const auto r = reading (read(), "harden_pause_processes");
        EXPECT_EQ (r.availability, rr::Availability::available);
        EXPECT_EQ (r.liveStatus, rr::LiveStatus::observed);
        EXPECT_EQ (r.live, "true");
        EXPECT_TRUE (r.divergent);
        EXPECT_EQ (r.divergence,
                   juce::String ("pref='false' vs vivo='true'") + hotLevel
                       + " [suspendedPids=2 (prueba de aplicacion)]");
    }

    // The PID list is unchanged, so live is still "true" and now agrees with the preference.
    settings().setValue ("hardenPauseProcesses", true);
    EXPECT_FALSE (reading (read(), "harden_pause_processes").divergent);

    // Separators and blanks hold no PID. With no evidence either way the row gives no live value
    // and does not diverge, even though the preference is true.
    settings().setValue ("harden.procs.suspendedPids", " , ,");
    {
        const auto r = reading (read(), "harden_pause_processes");
        EXPECT_EQ (r.liveStatus, rr::LiveStatus::requiresHostAlive);
        EXPECT_TRUE (r.liveDetail.startsWith ("sin PIDs suspendidos"));
        EXPECT_TRUE (r.live.isEmpty());
        EXPECT_FALSE (r.divergent);
    }
}

// The reading and a rack built beside it, under the overrides the rack reads when it is
// built, on whatever cores this process is given (a cpuset, taskset).
TEST_F (ResourceSnapshotTest, WorkerPoolReadingIsThePoolTheRackBuilds)
{
    // Kept in performance order, not by core number: front() is the fastest core and the last two
    // entries are the slowest.
    std::vector<int> cores;

    for (const auto& entry : CpuTopology::getLogicalCoresOrderedByPerformance())
        cores.push_back (entry.logicalCore);

    // Bit n stands for logical core n, so cores 6 and 7 give 0xC0. With fewer than two cores the
    // mask stays 0 and the last case repeats the automatic one.
    std::uint64_t lastTwo = 0;

    if (cores.size() >= 2)
        for (auto it = cores.end() - 2; it != cores.end(); ++it)
            lastTwo |= std::uint64_t { 1 } << *it;

    struct Case
    {
        const char* what;
        juce::String audioCoreVariable; // empty = unset
        // Null leaves KO_USE_CPU0 unset.
        const char* useCpu0Variable;
        std::uint64_t reservedMask;
    };

    const Case cases[] = {
        { "automatic", {}, nullptr, 0 },
        { "workers allowed onto core 0", {}, "1", 0 },
        { "audio callback on the fastest core", juce::String (cores.front()), nullptr, 0 },
        { "host confined to the last two cores", {}, nullptr, lastTwo },
    };

    // The environment and the mask belong to the whole process, so they are reset before each case
    // and once more after the loop. Otherwise one case's override would leak into the next, or
    // into later tests.
    const auto clear = []
    {
        ::unsetenv ("KO_AUDIO_CORE");
        ::unsetenv ("KO_USE_CPU0");
        SystemTuning::reservedHostCoreMaskFlag() = 0;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        clear();

        if (c.audioCoreVariable.isNotEmpty())
            ::setenv ("KO_AUDIO_CORE", c.audioCoreVariable.toRawUTF8(), 1);

        if (c.useCpu0Variable != nullptr)
            ::setenv ("KO_USE_CPU0", c.useCpu0Variable, 1);

        SystemTuning::reservedHostCoreMaskFlag() = c.reservedMask;

        // Taken before the rack exists, and readSnapshot is given no rack. The reading therefore
        // has to reach the pool layout from the same overrides the rack is about to read, and the
        // checks below compare the two.
        const auto r = reading (read(), "parallel_worker_pool");
        juce::AudioPluginFormatManager formats;
        const RackEngine rack (formats);

        EXPECT_EQ (r.liveStatus, rr::LiveStatus::observed);

        // No pool is a valid outcome, for instance when no core is left for workers. The reading
        // still counts as observed, with live "false" and the reason in its detail.
        if (rack.workerPool == nullptr)
        {
            EXPECT_EQ (r.live, "false");
            EXPECT_EQ (r.liveDetail, "sin cores libres para workers: el rack procesa en serie");
            continue;
        }

        // Listed in worker order, which the detail text must follow. Two workers on cores 2 and 3
        // with the audio callback on 1 give "workers=2 cores=[2,3] audioCore=1".
        juce::StringArray workerCores;

        for (int i = 0; i < rack.workerPool->getNumWorkers(); ++i)
            workerCores.add (juce::String (rack.workerPool->getWorkerCore (i)));

        EXPECT_EQ (r.live, "true");
        EXPECT_EQ (r.liveDetail,
                   "workers=" + juce::String (rack.workerPool->getNumWorkers()) + " cores=["
                       + workerCores.joinIntoString (",") + "] audioCore=" + juce::String (rack.audioCore));
    }

    // The loop uses EXPECT and no ASSERT, so a failed case cannot return early and skip this.
    clear();
}

TEST_F (ResourceSnapshotTest, WorkerPoolPreferenceIsComparedWithWhatTheRackDoes)
{
    // What the rack does depends on the machine, so the live value is read first and the
    // preference chosen against it. That way both the divergent and the matching case are tested
    // on any core count.
    const auto live = reading (read(), "parallel_worker_pool").live;
    ASSERT_TRUE (live == "true" || live == "false") << live;

    // Store the opposite of what the rack does on this machine.
    const auto opposite = live == "true" ? juce::String ("false") : juce::String ("true");
    settings().setValue ("useParallelWorkerPool", opposite == "true");
    const auto r = reading (read(), "parallel_worker_pool");
    EXPECT_EQ (r.pref, opposite);
    EXPECT_TRUE (r.divergent);
    // Compares the start alone, which leaves room for detail after the level note. With live
    // "true" it begins "pref='false' vs vivo='true'".
    EXPECT_TRUE (r.divergence.startsWith ("pref='" + opposite + "' vs vivo='" + live
                                          + "' | nivel 'restart-host': puede estar pendiente de reinicio"))
        << r.divergence;

    settings().setValue ("useParallelWorkerPool", live == "true");
    EXPECT_FALSE (reading (read(), "parallel_worker_pool").divergent);
}

TEST_F (ResourceSnapshotTest, AudioRowsWithoutADeviceAndTopology)
{
    juce::AudioDeviceManager closed; // never initialised: no current device

    // The cast gives both entries of the braced list the same pointer type, without which it could
    // not be deduced. No manager and a manager with no open device must read alike.
    for (auto* manager : { (juce::AudioDeviceManager*) nullptr, &closed })
    {
        const auto s = rr::readSnapshot (properties, manager);

        for (const auto* id : { "audio_buffer_size", "audio_sample_rate", "audio_device_name", "audio_device_type" })
        {
            const auto& r = reading (s, id);
            EXPECT_EQ (r.liveStatus, rr::LiveStatus::requiresHostAlive) << id;
            EXPECT_EQ (r.liveDetail, "sin device de audio abierto") << id;
            EXPECT_FALSE (r.divergent) << id;
        }
    }

    const auto& cores = CpuTopology::getLogicalCoresOrderedByPerformance();
    const auto& topology = reading (read(), "cpu_topology");
    EXPECT_EQ (topology.liveStatus, rr::LiveStatus::observed);
    // The logical count is pinned to the topology's own list, while the physical count is left
    // open because it varies by machine.
    EXPECT_TRUE (topology.live.startsWith (juce::String ((int) cores.size()) + " logical / ")) << topology.live;
    EXPECT_TRUE (topology.live.endsWith (" physical"));
    // The stars stand for figures that depend on the machine; the names, their order and the
    // number of L3 groups are fixed. The final false keeps the match case sensitive.
    EXPECT_TRUE (
        topology.liveDetail.matchesWildcard ("performanceClassCores=* efficiencyClassCores=* hybrid=* smt=* l3Groups="
                                                 + juce::String (CpuTopology::getNumL3Groups()),
                                             false))
        << topology.liveDetail;
}

// A device that opens with whatever it is asked for and runs no thread: enough for the
// manager to hold a current device whose settings the snapshot reads.
class StillDevice : public juce::AudioIODevice
{
public:
    // These names must agree with the ones StillDeviceType lists and with the live values
    // AudioRowsReadTheOpenDevice expects.
    StillDevice()
        : juce::AudioIODevice ("Still Out", "Still")
    {
    }
    juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    // The device manager replaces a rate or buffer size the device does not list, so the 48000 and
    // 256 requested below have to appear in these two lists.
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 128, 256 }; }
    int getDefaultBufferSize() override { return 128; }
    // Keeps the requested rate and size for the getters to report, which is how they reach the
    // snapshot. An empty string means success.
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double rate, int size) override
    {
        sampleRate = rate;
        bufferSize = size;
        isOpenNow = true;
        return {};
    }
    void close() override { isOpenNow = false; }
    bool isOpen() override { return isOpenNow; }
    // The callback is ignored, so no audio is ever pulled through it; only the playing flag
    // changes.
    void start (juce::AudioIODeviceCallback*) override { playing = true; }
    void stop() override { playing = false; }
    bool isPlaying() override { return playing; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    // A bit mask: 3 is binary 11, so output channels 0 and 1 are active.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    // The starting values differ from the 48000 and 256 requested in the test, so a snapshot that
    // missed the opened settings would show.
    double sampleRate = 44100.0;
    int bufferSize = 128;
    bool isOpenNow = false, playing = false;
};

// Offers one output device and no inputs. The list is fixed, so scanning has nothing to do.
class StillDeviceType : public juce::AudioIODeviceType
{
public:
    StillDeviceType()
        : juce::AudioIODeviceType ("Still")
    {
    }
    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? juce::StringArray() : juce::StringArray ("Still Out");
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* d, bool asInput) const override
    {
        // An index into getDeviceNames() for the same direction: 0 for the single output, -1 for
        // an input or no device.
        return d != nullptr && ! asInput ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& out, const juce::String&) override
    {
        // The caller takes ownership of the new device. Any other name, the empty one included,
        // gives nullptr.
        return out == "Still Out" ? new StillDevice() : nullptr;
    }
};

TEST_F (ResourceSnapshotTest, AudioRowsReadTheOpenDevice)
{
    juce::AudioDeviceManager manager;
    // The type has to be registered before the next call can select it by name.
    manager.addAudioDeviceType (std::make_unique<StillDeviceType>());
    manager.setCurrentAudioDeviceType ("Still", true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = "Still Out";
    setup.sampleRate = 48000.0;
    setup.bufferSize = 256;
    // Lets the manager choose the output channels, since the setup names none itself.
    setup.useDefaultOutputChannels = true;
    // setAudioDeviceSetup returns an error message, so an empty string means the device opened.
    ASSERT_EQ (manager.setAudioDeviceSetup (setup, true), juce::String());
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);

    const auto s = rr::readSnapshot (properties, &manager);
    const struct
    {
        const char* id;
        const char* live;
    } cases[] = {
        { "audio_buffer_size", "256" },
        { "audio_sample_rate", "48000" },
        { "audio_device_name", "Still Out" },
        { "audio_device_type", "Still" },
    };

    for (const auto& c : cases)
    {
        const auto& r = reading (s, c.id);
        EXPECT_EQ (r.liveStatus, rr::LiveStatus::observed) << c.id;
        EXPECT_EQ (r.live, c.live) << c.id;
        // Nothing is stored for these rows, so an open device must not count as diverging from a
        // preference.
        EXPECT_FALSE (r.divergent) << c.id;
    }

    manager.closeAudioDevice();
}

//==============================================================================
rr::Reading makeReading (const char* id, const char* live, bool divergent = false)
{
    // The preference fields keep their defaults, so a reading made here has no stored preference
    // unless the test adds one.
    rr::Reading r;
    r.id = id;
    r.live = live;
    r.liveStatus = rr::LiveStatus::observed;
    r.divergent = divergent;
    return r;
}

TEST (ResourceSnapshotDiff, ReportsHeaderRowAndMembershipChanges)
{
    rr::Snapshot before;
    before.host = "1.0";
    before.machine = "stage";
    before.capturedAtUtc = "earlier";
    before.readings = { makeReading ("audio_buffer_size", "256"), makeReading ("reserve_ui_core", "false"),
                        makeReading ("gone", "x") };

    // A snapshot compared with itself gives an empty diff, so whatever is reported further down
    // comes from the edits.
    EXPECT_TRUE (rr::diff (before, before).isEmpty());

    auto after = before;
    after.machine = "stage-2";
    after.capturedAtUtc = "later"; // not compared
    after.logicalCores = 16;       // not compared
    after.readings[0].live = "512";
    after.readings[0].liveDetail = "changed prose"; // not compared
    after.readings[1].divergent = true;
    after.readings[1].prefPresent = true;
    after.readings[1].pref = "true";
    // The new row lands at index 2, where "gone" was. Rows must therefore be paired by id: pairing
    // by position would report a change between two unrelated rows instead of one missing and one
    // added.
    after.readings.erase (after.readings.begin() + 2);
    after.readings.push_back (makeReading ("new_row", "y"));

    const auto d = rr::diff (before, after);
    EXPECT_EQ (d.headerChanges, juce::StringArray ("machine: 'stage' -> 'stage-2'"));
    // Three field changes in row order, with pref before divergence inside a row. The removed and
    // added rows appear in the two id lists and add nothing here.
    ASSERT_EQ (d.changes.size(), 3u);
    // The four parts are joined into one string so that a failure shows the whole change at once.
    EXPECT_EQ (d.changes[0].readingId + "|" + d.changes[0].field + "|" + d.changes[0].before + "|" + d.changes[0].after,
               "audio_buffer_size|live|256|512");
    // The absent preference compares as the default, so "false" -> "true".
    EXPECT_EQ (d.changes[1].readingId + "|" + d.changes[1].field + "|" + d.changes[1].before + "|" + d.changes[1].after,
               "reserve_ui_core|pref|false|true");
    // The divergence entry compares the flag and writes it as "false" or "true".
    EXPECT_EQ (d.changes[2].readingId + "|" + d.changes[2].field + "|" + d.changes[2].before + "|" + d.changes[2].after,
               "reserve_ui_core|divergence|false|true");
    EXPECT_EQ (d.onlyInBefore, juce::StringArray ("gone"));
    EXPECT_EQ (d.onlyInAfter, juce::StringArray ("new_row"));
}

TEST (ResourceSnapshotDiff, StoringTheDefaultIsNoChange)
{
    rr::Snapshot before;
    before.readings = { makeReading ("reserve_ui_core", "") };
    auto after = before;
    // The presence flag does change here, but diff compares effective preferences: the default
    // "false" before and the stored "false" after are equal.
    after.readings[0].prefPresent = true;
    after.readings[0].pref = "false"; // the row's default

    EXPECT_TRUE (rr::diff (before, after).isEmpty());
}
} // namespace
} // namespace ko
