/*
 * Checks how a configuration capture turns a resource registry snapshot and an engine state into a
 * map of "cfg." keys, and how two such captures are compared for drift. The in-memory tests start
 * from the same baseline, built by registry() and engineState(), change a fresh copy, pass it
 * through fillWith() and read the result with value() and reason(). An unknown is an empty value
 * plus a second key holding a reason code, so tests usually look at both. The drift tests compare
 * a start capture with an end capture and expect exact key and class lists. The last fixture runs
 * the same checks against a live engine instead of hand-built inputs.
 */
#include "../Session/SessionFixture.h"

#include "Bench/Records/ConfigSnapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace ko
{
namespace
{
namespace rr = ResourceRegistry;
using Capture = ConfigSnapshot::Capture;
using State = ConfigSnapshot::EngineState;

// Sets only the id, the status and the live text. The preference and divergence fields keep their
// defaults, which is what makes a baseline row count as "no preference stored" and "not
// divergent".
rr::Reading observed (const juce::String& id, const juce::String& live)
{
    rr::Reading r;
    r.id = id;
    r.liveStatus = rr::LiveStatus::observed;
    r.live = live;
    return r;
}

// Returns a reference into the readings vector, so edits change the snapshot itself, and erasing
// or clearing readings invalidates it. An unmatched id records a test failure and then yields the
// first reading so that the caller can go on; the vector must therefore hold at least one reading.
rr::Reading& find (rr::Snapshot& s, const juce::String& id)
{
    for (auto& r : s.readings)
        if (r.id == id)
            return r;
    ADD_FAILURE() << "no reading " << id;
    return s.readings.front();
}

// The readings the capture looks up by id, all observed, no preference stored (so each
// falls back to its descriptor's default), plus one Windows-only row.
rr::Snapshot registry()
{
    rr::Snapshot s;
    s.host = "1.2.3";
    s.platform = "linux";
    s.machine = "rig";
    s.cpu = "Some CPU";
    s.logicalCores = 8;
    s.capturedAtUtc = "2026-01-02T03:04:05.006Z";
    s.hostProcessAlive = true;
    // Nine rows, which is the "9" expected for cfg.registry.param_count. Adding or removing a row
    // here means changing that expectation too.
    s.readings = { observed ("audio_buffer_size", "256"),          observed ("audio_device_name", "Desk"),
                   observed ("audio_device_type", "Fake"),         observed ("audio_sample_rate", "48000"),
                   observed ("audio_thread_affinity_pin", "true"), observed ("parallel_worker_pool", "true"),
                   observed ("process_priority_class", "high"),    observed ("reserve_ui_core", "false"),
                   observed ("reserved_cpu_sets", "false") };
    // This row stays in the list and still counts towards the total, but it has no live text. Its
    // status and availability are later expected as "not_applicable" and "not_on_this_platform".
    auto& rcs = find (s, "reserved_cpu_sets");
    rcs.liveStatus = rr::LiveStatus::notApplicable;
    rcs.live = {};
    rcs.availability = rr::Availability::notOnThisPlatform;
    return s;
}

// An open device, two channels and a running pool. Fields not set here keep their defaults, such
// as the forced masks and the session path, and several expectations rely on that.
State engineState()
{
    State s;
    s.deviceOpen = true;
    s.xrunCount = 3;
    s.deviceAddress = 0x7f00ab;
    s.driverName = "Fake";
    s.l3Groups = 1;
    s.planReason = "no aplicable";
    s.audioCore = 1;
    // Two channels whose slots are all empty: cfg.session.channels becomes "2" while
    // cfg.plugins_loaded stays "0".
    s.slotNames.resize (2);
    s.lptEnabled = true;
    s.poolPresent = true;
    s.poolThreads = 4;
    s.poolSpin = 100;
    // The largest 32-bit signed integer means that no cap is set; the capture writes it as "0" in
    // cfg.worker.early_cap.
    s.poolFirstWorkerCap = 2147483647;
    s.sessionName = "Untitled";
    return s;
}

// The capture is given a stale key before it is filled, so a fill that only added to the map would
// be noticed. With atStart false the capture plays the end of a window, where the count of pending
// async loads is reported as unknown.
Capture fillWith (const rr::Snapshot& snapshot, const State& state, bool atStart = true)
{
    Capture c;
    c.values["cfg.left_over"] = "x"; // a capture starts from nothing
    ConfigSnapshot::fill (snapshot, state, c, atStart);
    return c;
}

// Keeps an absent key apart from a key written with empty text. The difference matters because an
// unknown is written as an empty value, and comparing with "" must fail when the key was not
// written at all.
juce::String value (const Capture& c, const juce::String& key)
{
    const auto it = c.values.find (key);
    return it == c.values.end() ? juce::String ("<missing>") : it->second;
}

// Reads the companion key of an unknown, for example "cfg.sample_rate.unavailable_reason" for
// "cfg.sample_rate". A key with a known value gives "<missing>" here.
juce::String reason (const Capture& c, const juce::String& key)
{
    return value (c, key + ".unavailable_reason");
}

// Rows written for every capture whatever the registry, device or pool say.
const char* const fixedKeys[] = {
    "cfg.registry.available",
    "cfg.registry.schema_version",
    "cfg.registry.param_count",
    "cfg.registry.divergent_count",
    "cfg.registry.divergent_keys",
    "cfg.registry.fingerprint",
    "cfg.registry.captured_at_utc",
    "cfg.host_version",
    "cfg.machine",
    "cfg.cpu_model",
    "cfg.topology.num_cpus",
    "cfg.topology.hybrid",
    "cfg.topology.num_l3_groups",
    "cfg.sample_rate",
    "cfg.buffer_samples",
    "cfg.device.name",
    "cfg.device.type",
    "cfg.device.xrun_count",
    "cfg.device.instance_id",
    "cfg.device.lost",
    "cfg.driver_name",
    "cfg.affinity.pref",
    "cfg.affinity.effective_flag",
    "cfg.worker.pool_enabled_pref",
    "cfg.worker.pool_enabled_flag",
    "cfg.reserve_ui_core.pref",
    "cfg.reserve_ui_core.flag",
    "cfg.affinity.forced_by_reservation",
    "cfg.priority.pref",
    "cfg.priority.effective",
    "cfg.rcs.pref_on",
    "cfg.rcs.kernel_allocated_mask",
    "cfg.rcs.live_host_mask",
    "cfg.rcs.forced_mask_env",
    "cfg.rcs.initialise_ran",
    "cfg.rcs.state",
    "cfg.rcs.state_summary",
    "cfg.rcs.plan_applicable",
    "cfg.rcs.plan_mask",
    "cfg.rcs.plan_reason",
    "cfg.process.affinity_mask",
    "cfg.audio_thread_core",
    "cfg.session.channels",
    "cfg.click_detect",
    "cfg.diagnostics_active",
    "cfg.lpt_enabled",
    "cfg.tamer.active",
    "cfg.tamer.count",
    "cfg.reserve_ui_core.effective",
    "cfg.reserve_ui_core.env",
    "cfg.cpu_metering_active",
    "cfg.perf_mode",
    "cfg.async_loads_pending_at_start",
    "cfg.worker.pool_present",
    "cfg.worker.threads",
    "cfg.worker.spin",
    "cfg.worker.join_spin",
    "cfg.worker.sticky",
    "cfg.worker.wake_selective",
    "cfg.worker.early_cap",
    "cfg.worker.telemetry_enabled",
    "cfg.session.dirty",
    "cfg.session.name",
    "cfg.session.path",
    "cfg.session.mtime_utc",
    "cfg.session.sha256",
    "cfg.session.plugin_set_sha256",
    "cfg.plugins_loaded",
};

//==============================================================================
// The shape every capture has: all keys, each on one line, each unknown with a reason.

TEST (ConfigSnapshotCapture, EveryKeyIsWrittenSortedOnOneLineAndEveryUnknownHasAReason)
{
    // Each case alters a fresh baseline, and the same shape checks then run on the result, so a
    // new kind of input needs only a new row.
    struct Case
    {
        const char* what;
        std::function<void (rr::Snapshot&, State&)> change;
        bool atStart;
    };

    const Case cases[] = {
        { "device, pool and registry", [] (rr::Snapshot&, State&) {}, true },
        { "end of window", [] (rr::Snapshot&, State&) {}, false },
        { "nothing available",
          [] (rr::Snapshot& s, State& e)
          {
              // Both sources are emptied: no registry rows and a default engine state. The fixed
              // keys must still be there, with reasons wherever a value is unknown.
              s.readings.clear();
              e = State {};
          },
          false },
        { "control characters everywhere",
          [] (rr::Snapshot& s, State& e)
          {
              // Tabs, line breaks and backslashes go into text that comes from both the registry
              // and the engine, since either route could otherwise break the rule of one line per
              // key.
              s.machine = "a\tb\nc";
              find (s, "audio_device_name").live = "De\\sk\r\n";
              find (s, "audio_device_name").liveDetail = "x\ty";
              find (s, "process_priority_class").live = "odd\tclass";
              e.sessionName = "Show\n2";
              e.planReason = "r\tr";
              e.forcedMaskEnv = " 0x\t1 ";
          },
          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto snapshot = registry();
        auto state = engineState();
        c.change (snapshot, state);
        const auto capture = fillWith (snapshot, state, c.atStart);

        // Only presence is checked here. An unknown key passes as well, because it is written with
        // an empty value rather than left out.
        for (const auto* key : fixedKeys)
            EXPECT_TRUE (capture.values.count (key) == 1) << key;

        // Starting from the empty string means the first key must also compare greater, which
        // rules out an empty key.
        const char* previous = "";

        for (const auto& [key, text] : capture.values)
        {
            // The comparison is by bytes and strict, so upper case sorts before lower case. The
            // drift lists follow another order, one that ignores case. The saved pointer refers to
            // the key inside the map, which outlives the loop step.
            EXPECT_LT (std::strcmp (previous, key.toRawUTF8()), 0) << key;
            previous = key.toRawUTF8();
            EXPECT_TRUE (key.startsWith ("cfg.")) << key;
            EXPECT_FALSE (text.containsAnyOf ("\t\r\n")) << key << " = " << text;

            if (key.endsWith (".unavailable_reason"))
            {
                // 19 is the length of ".unavailable_reason", so
                // "cfg.sample_rate.unavailable_reason" is cut back to "cfg.sample_rate".
                const auto base = key.dropLastCharacters (19);
                // Fails both when the base key holds a value and when it is absent, since an
                // absent key reads as "<missing>". A reason may only accompany an empty value.
                EXPECT_EQ (value (capture, base), "") << base;
                EXPECT_TRUE (ConfigSnapshot::reasonCodes().contains (text)) << key << " = " << text;
            }
        }
    }
}

TEST (ConfigSnapshotCapture, ValuesOfARunningEngine)
{
    auto snapshot = registry();
    // Two divergent rows, one with a wording and one without. The count must be 2 whether or not a
    // wording exists, and the line break in the wording must come out as a backslash followed by
    // n.
    find (snapshot, "reserve_ui_core").divergent = true;
    find (snapshot, "reserve_ui_core").divergence = "pref vs\nlive";
    find (snapshot, "audio_buffer_size").divergent = true;
    auto state = engineState();
    // One non-zero mask drives two keys: cfg.rcs.live_host_mask, padded to sixteen hex digits, and
    // cfg.affinity.forced_by_reservation, which turns to "1".
    state.forcedHostMask = 0xf0;
    const auto c = fillWith (snapshot, state);

    // The same reading can appear in two forms. Under cfg.registry.<id> the registry's own text is
    // kept, such as "false", while the short keys map it, such as "true" to "1" and the class
    // "high" to "0x00000080".
    const std::pair<const char*, const char*> expected[] = {
        { "cfg.registry.available", "1" },
        { "cfg.registry.param_count", "9" },
        { "cfg.registry.divergent_count", "2" },
        { "cfg.registry.divergent_keys", "audio_buffer_size,reserve_ui_core" },
        { "cfg.registry.reserve_ui_core.divergence", "pref vs\\nlive" },
        { "cfg.registry.reserve_ui_core.pref", "false" }, // the descriptor's default, not mapped to a flag
        { "cfg.registry.reserved_cpu_sets.live_status", "not_applicable" },
        { "cfg.registry.reserved_cpu_sets.availability", "not_on_this_platform" },
        { "cfg.sample_rate", "48000" },
        { "cfg.device.xrun_count", "3" },
        { "cfg.device.instance_id", "0x7f00ab" },
        { "cfg.affinity.pref", "1" },           // default "true"
        { "cfg.affinity.effective_flag", "1" }, // live "true"
        { "cfg.priority.pref", "1" },
        { "cfg.priority.effective", "0x00000080" },
        { "cfg.rcs.live_host_mask", "0x00000000000000f0" },
        { "cfg.affinity.forced_by_reservation", "1" },
        { "cfg.worker.threads", "4" },
        { "cfg.worker.early_cap", "0" }, // no cap
        { "cfg.async_loads_pending_at_start", "0" },
        { "cfg.session.channels", "2" },
        { "cfg.plugins_loaded", "0" },
        { "cfg.reserve_ui_core.effective", "-1" },
    };

    for (const auto& [key, text] : expected)
        EXPECT_EQ (value (c, key), text) << key;

    // The sample rate row does not diverge, so its divergence key is left out altogether instead
    // of being written empty.
    EXPECT_EQ (c.values.count ("cfg.registry.audio_sample_rate.divergence"), 0u);
    EXPECT_EQ (c.registryDivergentCount, 2);
    EXPECT_TRUE (c.registryText.startsWith ("KOSB-RESOURCE-SNAPSHOT v1\n"));
    EXPECT_NE (c.registryFingerprint, 0u);
    // The text is "0x" and at least eight digits, padded with zeros on the left: a fingerprint of
    // 0xabc would read "0x00000abc". It must agree with the number kept in the capture.
    EXPECT_EQ (value (c, "cfg.registry.fingerprint"),
               "0x" + juce::String::toHexString ((juce::int64) c.registryFingerprint).paddedLeft ('0', 8));
    // The stale key planted by fillWith() must be gone.
    EXPECT_EQ (c.values.count ("cfg.left_over"), 0u);
}

TEST (ConfigSnapshotCapture, UnknownsCarryTheirReason)
{
    // Besides the keys that become unknown, a case can name neighbours that must keep a value.
    // This shows that a missing source affects only the keys that depend on it.
    struct Case
    {
        const char* what;
        std::function<void (rr::Snapshot&, State&)> change;
        bool atStart;
        std::vector<std::pair<const char*, const char*>> reasons; // key, reason
        std::vector<std::pair<const char*, const char*>> values;  // key, value still written
    };

    // Builds a change that removes one row. The closure copies only the pointer, so the id must
    // outlive it; the callers pass string literals, which do.
    const auto noReading = [] (const char* id)
    {
        return [id] (rr::Snapshot& s, State&)
        {
            s.readings.erase (std::remove_if (s.readings.begin(), s.readings.end(),
                                              [id] (const rr::Reading& r) { return r.id == id; }),
                              s.readings.end());
        };
    };

    const Case cases[] = {
        { "no open device",
          [] (rr::Snapshot&, State& e)
          {
              // The registry rows for the device are still observed in this case. The keys must
              // turn unknown all the same, so the closed device takes precedence over the
              // readings, while the lost flag and driver name come from the engine state and stay.
              e.deviceOpen = false;
              e.deviceLost = true;
          },
          true,
          { { "cfg.sample_rate", "no_audio_device" },
            { "cfg.buffer_samples", "no_audio_device" },
            { "cfg.device.name", "no_audio_device" },
            { "cfg.device.type", "no_audio_device" },
            { "cfg.device.xrun_count", "no_audio_device" },
            { "cfg.device.instance_id", "no_audio_device" } },
          { { "cfg.device.lost", "1" }, { "cfg.driver_name", "Fake" } } },
        { "no worker pool",
          [] (rr::Snapshot&, State& e) { e.poolPresent = false; },
          true,
          { { "cfg.worker.spin", "requires_host_alive" },
            { "cfg.worker.join_spin", "requires_host_alive" },
            { "cfg.worker.sticky", "requires_host_alive" },
            { "cfg.worker.wake_selective", "requires_host_alive" },
            { "cfg.worker.early_cap", "requires_host_alive" },
            { "cfg.worker.telemetry_enabled", "requires_host_alive" } },
          { { "cfg.worker.pool_present", "0" }, { "cfg.worker.threads", "0" } } },
        { "end of window",
          [] (rr::Snapshot&, State&) {},
          false,
          { { "cfg.async_loads_pending_at_start", "start_of_window_only" } },
          {} },
        { "fixed unknowns",
          [] (rr::Snapshot&, State&) {},
          true,
          { { "cfg.rcs.initialise_ran", "windows_only" },
            { "cfg.rcs.state_summary", "windows_only" },
            { "cfg.process.affinity_mask", "windows_only" },
            { "cfg.cpu_metering_active", "no_public_getter" } },
          { { "cfg.rcs.state", "NotApplicable" }, { "cfg.rcs.kernel_allocated_mask", "0x0000000000000000" } } },
        { "live status by status and availability",
          [] (rr::Snapshot& s, State&)
          {
              // Each row gets a different live status, and the reason follows from it. Only the
              // live side is lost: the preference of a row can still be read.
              find (s, "audio_thread_affinity_pin").liveStatus = rr::LiveStatus::requiresHostAlive;
              find (s, "parallel_worker_pool").liveStatus = rr::LiveStatus::notApplicable;
              find (s, "reserve_ui_core").liveStatus = rr::LiveStatus::unavailable;
              // A status cast from a bare number gets the same reason as an unavailable one,
              // registry_unobserved, and the live text "48000" still in the row is not used.
              find (s, "audio_sample_rate").liveStatus = (rr::LiveStatus) 7;
          },
          true,
          { { "cfg.affinity.effective_flag", "requires_host_alive" },
            { "cfg.worker.pool_enabled_flag", "registry_not_applicable" },
            { "cfg.reserve_ui_core.flag", "registry_unobserved" },
            { "cfg.sample_rate", "registry_unobserved" } },
          { { "cfg.rcs.pref_on", "0" } } }, // a preference is read whatever the live side says
        { "preference set but empty",
          [] (rr::Snapshot& s, State&)
          {
              // A preference that is present but empty is not replaced by the descriptor's
              // default. It is reported as unknown, unlike an absent preference, which does take
              // the default.
              find (s, "parallel_worker_pool").prefPresent = true;
              find (s, "process_priority_class").prefPresent = true;
          },
          true,
          { { "cfg.worker.pool_enabled_pref", "registry_not_applicable" },
            { "cfg.priority.pref", "registry_not_applicable" } },
          { { "cfg.priority.effective", "0x00000080" } } },
        { "no reading for the parameter",
          [noReading] (rr::Snapshot& s, State& e)
          {
              // Without a row not even the default preference is used, so the preference and live
              // keys both become unknown. The closures are called directly on the snapshot being
              // changed.
              noReading ("process_priority_class") (s, e);
              noReading ("audio_device_type") (s, e);
              noReading ("reserve_ui_core") (s, e);
          },
          true,
          { { "cfg.priority.pref", "registry_unobserved" },
            { "cfg.priority.effective", "registry_unobserved" },
            { "cfg.device.type", "registry_unobserved" },
            { "cfg.reserve_ui_core.pref", "registry_unobserved" },
            { "cfg.reserve_ui_core.flag", "registry_unobserved" } },
          {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto snapshot = registry();
        auto state = engineState();
        c.change (snapshot, state);
        const auto capture = fillWith (snapshot, state, c.atStart);

        for (const auto& [key, code] : c.reasons)
        {
            // Both checks are needed: the first proves the key is present and empty, the second
            // that the right reason goes with it.
            EXPECT_EQ (value (capture, key), "") << key;
            EXPECT_EQ (reason (capture, key), code) << key;
        }

        for (const auto& [key, text] : c.values)
            EXPECT_EQ (value (capture, key), text) << key;
    }
}

TEST (ConfigSnapshotCapture, PreferenceAndLiveTextForms)
{
    // One reading feeds two output keys, so each case states the preference text, the live text
    // and what both are expected to become.
    struct Case
    {
        const char* id;
        bool prefPresent;
        const char* pref;
        const char* live;
        const char* prefKey;
        const char* expectedPref;
        const char* liveKey;
        const char* expectedLive;
    };

    // Flags map only from the exact lower-case words: "true" gives "1", but "True" passes through
    // unchanged. For the priority preference "high" and "realtime" give "1" and other texts here
    // give "0", including "High". A live class with no number in the mapping, such as "idle", is
    // kept as text. Unmapped text is escaped, the backslash included, so an escaped tab cannot be
    // confused with a literal backslash and t.
    const Case cases[] = {
        { "audio_thread_affinity_pin", true, "true", "false", "cfg.affinity.pref", "1", "cfg.affinity.effective_flag",
          "0" },
        { "audio_thread_affinity_pin", true, "True", "TRUE", "cfg.affinity.pref", "True", "cfg.affinity.effective_flag",
          "TRUE" },
        { "reserve_ui_core", false, "", "a\tb\\c\r\nd", "cfg.reserve_ui_core.pref", "0", "cfg.reserve_ui_core.flag",
          "a\\tb\\\\c\\r\\nd" },
        { "process_priority_class", true, "High", "normal", "cfg.priority.pref", "0", "cfg.priority.effective",
          "0x00000020" },
        { "process_priority_class", true, "realtime", "realtime", "cfg.priority.pref", "1", "cfg.priority.effective",
          "0x00000100" },
        { "process_priority_class", true, "normal", "idle", "cfg.priority.pref", "0", "cfg.priority.effective",
          "idle" },
        { "process_priority_class", false, "", "high", "cfg.priority.pref", "1", "cfg.priority.effective",
          "0x00000080" }, // the descriptor's default is "high"
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " pref=" + c.pref + " live=" + c.live);
        auto snapshot = registry();
        // Taken by reference so that the three assignments below reach the snapshot passed to the
        // capture.
        auto& r = find (snapshot, c.id);
        r.prefPresent = c.prefPresent;
        r.pref = c.pref;
        r.live = c.live;
        const auto capture = fillWith (snapshot, engineState());
        EXPECT_EQ (value (capture, c.prefKey), c.expectedPref);
        EXPECT_EQ (value (capture, c.liveKey), c.expectedLive);
    }
}

TEST (ConfigSnapshotCapture, WithoutRegistryReadingsTheRegistryKeysSayZero)
{
    auto snapshot = registry();
    snapshot.readings.clear();
    const auto c = fillWith (snapshot, engineState());

    // The failure is reported in the capture's own fields as well as in its keys, and the registry
    // text stays empty.
    EXPECT_FALSE (c.registryAvailable);
    EXPECT_EQ (c.registryError, "ResourceRegistry::readSnapshot returned no readings");
    EXPECT_EQ (c.registryText, "");
    // An unreadable registry gives an empty value with a reason, not "0". The counts, in contrast,
    // are real zeros and the fingerprint is written as all zeros.
    EXPECT_EQ (value (c, "cfg.registry.available"), "");
    EXPECT_EQ (reason (c, "cfg.registry.available"), "registry_unobserved");
    EXPECT_EQ (value (c, "cfg.registry.param_count"), "0");
    EXPECT_EQ (value (c, "cfg.registry.divergent_count"), "0");
    EXPECT_EQ (value (c, "cfg.registry.divergent_keys"), "");
    EXPECT_EQ (value (c, "cfg.registry.fingerprint"), "0x00000000");

    // Only the summary keys: no "cfg.registry.<id>." key at all.
    for (const auto& [key, text] : c.values)
    {
        // The available key is skipped because its reason key has one more dot and would fail the
        // check. A row key such as "cfg.registry.audio_sample_rate.live" would be cut to
        // "cfg.registry.audio_sample_rate" and be caught.
        if (key.startsWith ("cfg.registry.") && ! key.startsWith ("cfg.registry.available"))
        {
            EXPECT_EQ (key.upToLastOccurrenceOf (".", false, false), "cfg.registry") << key;
        }
    }

    // With no readings the device keys have nothing to read either.
    EXPECT_EQ (reason (c, "cfg.sample_rate"), "registry_unobserved");
}

TEST (ConfigSnapshotCapture, PluginSetHashAndCount)
{
    auto state = engineState();
    state.slotNames.clear();
    auto c = fillWith (registry(), state);
    EXPECT_EQ (value (c, "cfg.session.channels"), "0");
    EXPECT_EQ (value (c, "cfg.plugins_loaded"), "0");
    // With no channels there are no lines to hash, yet the key holds the digest of empty input
    // instead of being marked unknown.
    EXPECT_EQ (value (c, "cfg.session.plugin_set_sha256"),
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // "0/0=Comp\n0/1=-\n" ... "0/7=-\n"
    state.slotNames.resize (1);
    // The first index is the channel and the second the slot, both from zero. Empty slots
    // contribute a line with a dash, so the hash covers all eight slots of the channel and not
    // just the filled one.
    state.slotNames[0][0] = "Comp";
    c = fillWith (registry(), state);
    EXPECT_EQ (value (c, "cfg.session.plugin_set_sha256"),
               "87a1ae67937a5497947181126e0fd771112b625641b26995c4866a53b248dc22");
    EXPECT_EQ (value (c, "cfg.plugins_loaded"), "1");

    // The same plugin one slot further is another plugin set.
    state.slotNames[0][0] = {};
    state.slotNames[0][1] = "Comp";
    // The capture in c still describes the plugin in slot 0. Its name now stands on the line for
    // "0/1", so the hash must differ although the plugin count is the same.
    EXPECT_NE (value (fillWith (registry(), state), "cfg.session.plugin_set_sha256"),
               value (c, "cfg.session.plugin_set_sha256"));
}

TEST (ConfigSnapshotCapture, SessionFileIsStampedAndHashedOrUnknown)
{
    // This only picks an unused name in the temporary folder; the directory itself is made by the
    // next call.
    const auto folder = juce::File::createTempFile ("cfg-session");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("show.kosn");
    ASSERT_TRUE (file.replaceWithText ("abc"));
    // The framework sets whole seconds only; the stamp keeps milliseconds, the nanoseconds
    // below them are dropped.
    const juce::Time stamp (2026, 0, 2, 3, 4, 5, 678);
    timespec times[2] {};
    // Leaves the access time as it is; only the modification time, the second entry, is set.
    times[0].tv_nsec = UTIME_OMIT;
    // Integer division drops the 678 milliseconds, which go into the nanosecond field instead.
    times[1].tv_sec = (time_t) (stamp.toMilliseconds() / 1000);
    // 678 milliseconds plus 999999 nanoseconds, just below the next millisecond. Rounding would
    // give 679, so the expected stamp of 678 shows that the rest is cut off.
    times[1].tv_nsec = 678999999;
    ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);

    auto state = engineState();
    state.sessionPath = file.getFullPathName();
    auto c = fillWith (registry(), state);
    // The digest of the file's three bytes, "abc".
    EXPECT_EQ (value (c, "cfg.session.sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ (value (c, "cfg.session.mtime_utc"), stamp.toISO8601 (true));
    EXPECT_EQ (value (c, "cfg.session.path"), file.getFullPathName());

    // No path, a path to a directory and a path to nothing all count as having no session file.
    // The path key still repeats what the engine holds, and the session name does not depend on
    // the file.
    for (const auto& path :
         { juce::String(), folder.getFullPathName(), folder.getChildFile ("gone").getFullPathName() })
    {
        SCOPED_TRACE (path);
        state.sessionPath = path;
        c = fillWith (registry(), state);
        EXPECT_EQ (reason (c, "cfg.session.sha256"), "no_session_file");
        EXPECT_EQ (reason (c, "cfg.session.mtime_utc"), "no_session_file");
        EXPECT_EQ (value (c, "cfg.session.path"), path);
        EXPECT_EQ (value (c, "cfg.session.name"), "Untitled");
    }

    folder.deleteRecursively();
}

//==============================================================================
// The priority check of a run: the realtime class counts as high.

TEST (ConfigSnapshotPriority, RealtimeRunningMatchesARaisedPreference)
{
    // Both sides are given as capture text, because the check works on the written values and not
    // on the registry's words.
    struct Case
    {
        const char* pref;
        const char* effective;
        bool mismatch;
    };

    // The effective class may be hex or decimal, with or without leading zeros, with an upper-case
    // X or surrounding spaces: 256 equals 0x100 and 128 equals 0x80. If either side is empty,
    // nothing can be compared and there is no mismatch. Text that is not a number, such as "idle",
    // does not satisfy a raised preference.
    const Case cases[] = {
        { "1", "0x00000100", false }, // realtime preference, realtime running
        { "1", "0x100", false },      { "1", "256", false },       { "1", "0x00000080", false },
        { "1", " 0X80 ", false },     { "1", "128", false },       { "0", "0x00000020", false },
        { "0", "0x00000100", true },  { "0", "0x00000080", true }, { "1", "0x00000020", true },
        { "1", "idle", true },        { "", "0x00000020", false }, { "1", "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ConfigSnapshot::priorityMismatch (c.pref, c.effective), c.mismatch)
            << "pref=" << c.pref << " effective=" << c.effective;

    // End to end from the registry: a realtime preference with the realtime class running.
    auto snapshot = registry();
    // Both sides are set to realtime, which the capture turns into "1" and "0x00000100". This ties
    // the forms that fill() writes to the forms the check can read.
    auto& priority = find (snapshot, "process_priority_class");
    priority.prefPresent = true;
    priority.pref = "realtime";
    priority.live = "realtime";
    const auto capture = fillWith (snapshot, engineState());
    EXPECT_FALSE (ConfigSnapshot::priorityMismatch (value (capture, "cfg.priority.pref"),
                                                    value (capture, "cfg.priority.effective")));
}

//==============================================================================
// Drift between a window's start and end captures.

TEST (ConfigSnapshotDrift, ChangesGiveTheirKeysAndClasses)
{
    // The lists are compared whole, so an extra key or class fails a case just as a missing one
    // does.
    struct Case
    {
        const char* what;
        std::function<void (rr::Snapshot&, State&)> change;
        std::vector<const char*> keys;    // exactly these, in this order
        std::vector<const char*> classes; // exactly these, in this order
    };

    const Case cases[] = {
        { "nothing changed", [] (rr::Snapshot&, State&) {}, {}, {} },
        { "only the xrun count and the capture time",
          [] (rr::Snapshot& s, State& e)
          {
              // These three values change without counting as drift: the xrun count, the capture
              // time and the detail wording of a reading. The fingerprint must not move for them
              // either, or it would appear in the key list.
              e.xrunCount = 40;
              s.capturedAtUtc = "2026-01-02T03:09:05.006Z";
              find (s, "audio_device_name").liveDetail = "other wording";
          },
          {},
          {} },
        { "sample rate",
          [] (rr::Snapshot& s, State&) { find (s, "audio_sample_rate").live = "44100"; },
          { "cfg.registry.audio_sample_rate.live", "cfg.registry.fingerprint", "cfg.sample_rate" },
          { "rate_changed", "registry_changed" } },
        { "two worker knobs give one class",
          [] (rr::Snapshot&, State& e)
          {
              // Both knobs differ from the baseline, so two keys are listed, but a class is named
              // once however many of its keys changed.
              e.poolSpin = 0;
              e.poolSticky = true;
          },
          { "cfg.worker.spin", "cfg.worker.sticky" },
          { "worker_pool_changed" } },
        { "device and session",
          [] (rr::Snapshot&, State& e)
          {
              // The plugin placed in the second channel changes both the loaded count and the
              // plugin set hash, which together give one session_changed.
              e.deviceAddress = 0x1234;
              e.slotNames[1][3] = "Gate";
          },
          { "cfg.device.instance_id", "cfg.plugins_loaded", "cfg.session.plugin_set_sha256" },
          { "device_changed", "session_changed" } },
        { "scheduling, reservation and the rest",
          [] (rr::Snapshot&, State& e)
          {
              // Going from no mask to 0x4 changes the mask and also the flag derived from it.
              e.forcedHostMask = 0x4;
              e.lptEnabled = false;
          },
          { "cfg.affinity.forced_by_reservation", "cfg.lpt_enabled", "cfg.rcs.live_host_mask" },
          { "config_changed", "reservation_changed", "scheduling_changed" } },
        { "a preference going from the default to the same value set",
          [] (rr::Snapshot& s, State&)
          {
              // The default is already "high", so the preference text and cfg.priority.pref stay
              // the same. Only the note that a preference is stored changes, and the fingerprint
              // with it.
              find (s, "process_priority_class").prefPresent = true;
              find (s, "process_priority_class").pref = "high";
          },
          { "cfg.registry.fingerprint", "cfg.registry.process_priority_class.pref_present" },
          { "registry_changed" } },
        { "a row becoming divergent",
          [] (rr::Snapshot& s, State&)
          {
              // The count goes from 0 to 1. The wording key is not listed because it exists only
              // in the end capture.
              find (s, "reserve_ui_core").divergent = true;
              find (s, "reserve_ui_core").divergence = "pref vs live";
          },
          { "cfg.registry.divergent_count", "cfg.registry.divergent_keys", "cfg.registry.fingerprint",
            "cfg.registry.reserve_ui_core.divergent" },
          { "divergence_appeared", "registry_changed" } },
    };

    // Captured as the start of a window, while each case is captured as the end. The pending async
    // loads key therefore differs in every case, "0" against empty, and even the unchanged case
    // proves that this is ignored.
    const auto start = fillWith (registry(), engineState(), true);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto snapshot = registry();
        auto state = engineState();
        c.change (snapshot, state);
        const auto drift = ConfigSnapshot::computeDrift (start, fillWith (snapshot, state, false));

        // The flag must agree with the lists: set when there is something to report and clear when
        // both are empty.
        EXPECT_EQ (drift.drifted, ! c.keys.empty() || ! c.classes.empty());
        EXPECT_EQ (drift.changedClasses, juce::StringArray (c.classes.data(), (int) c.classes.size()));

        EXPECT_EQ (drift.changedKeys, juce::StringArray (c.keys.data(), (int) c.keys.size()));
    }
}

TEST (ConfigSnapshotDrift, RegistryUnreadableAtTheEnd)
{
    auto unreadable = registry();
    unreadable.readings.clear();
    const auto start = fillWith (registry(), engineState(), true);
    const auto drift = ConfigSnapshot::computeDrift (start, fillWith (unreadable, engineState(), false));

    EXPECT_TRUE (drift.drifted);
    // These keys exist in both captures even without readings, so they can be compared: the count
    // goes from "9" to "0" and the availability from "1" to empty.
    for (const auto* key : { "cfg.registry.available", "cfg.registry.param_count", "cfg.registry.fingerprint" })
        EXPECT_TRUE (drift.changedKeys.contains (key)) << key;
    for (const auto* kind : { "registry_changed", "registry_read_failed" })
        EXPECT_TRUE (drift.changedClasses.contains (kind)) << kind;

    // Rows missing at the end are not listed one by one: the fingerprint carries them.
    EXPECT_FALSE (drift.changedKeys.contains ("cfg.registry.reserve_ui_core.live"));

    // The other way round too.
    EXPECT_TRUE (ConfigSnapshot::computeDrift (fillWith (unreadable, engineState()), start)
                     .changedClasses.contains ("registry_read_failed"));
}

TEST (ConfigSnapshotDrift, OnlySharedKeysCountAndListsSortIgnoringCase)
{
    // The keys cfg.gone and cfg.new each exist on one side only and are not drift, and neither is
    // a changed detail text. By bytes "Zed" would come before "alpha"; the expected order has
    // alpha first. Keys without a class of their own fall under config_changed.
    Capture start, end;
    start.values = { { "cfg.Zed", "1" }, { "cfg.alpha", "1" }, { "cfg.gone", "1" }, { "cfg.x.live_detail", "a" } };
    end.values = { { "cfg.Zed", "2" }, { "cfg.alpha", "2" }, { "cfg.new", "1" }, { "cfg.x.live_detail", "b" } };
    const auto drift = ConfigSnapshot::computeDrift (start, end);

    EXPECT_EQ (drift.changedKeys, juce::StringArray ("cfg.alpha", "cfg.Zed"));
    EXPECT_EQ (drift.changedClasses, juce::StringArray ("config_changed"));
    EXPECT_TRUE (drift.drifted);

    // Neither side read the registry: it adds nothing.
    EXPECT_FALSE (ConfigSnapshot::computeDrift (Capture {}, Capture {}).drifted);
}

//==============================================================================
// A capture of a real engine (no device): two captures of an unchanged engine agree.

class ConfigSnapshotEngine : public test::SessionTest
{
};

// Uses the engine supplied by the session fixture, so the values come from capture() reading live
// objects instead of a prepared state.
TEST_F (ConfigSnapshotEngine, CapturesOfAnUnchangedEngineShowNoDrift)
{
    makeChannels (3);
    Capture start, end;
    ConfigSnapshot::capture (*engine, start, true);
    ConfigSnapshot::capture (*engine, end, false);

    // The registry can be read although no audio device is open; only the device keys become
    // unknown.
    EXPECT_TRUE (start.registryAvailable);
    EXPECT_EQ (value (start, "cfg.session.channels"), "3");
    EXPECT_EQ (reason (start, "cfg.sample_rate"), "no_audio_device");
    // The expected value is taken from the rack, because whether a pool exists is not fixed by
    // this test. The same goes for the audio core below.
    EXPECT_EQ (value (start, "cfg.worker.pool_present"), rack().workerPool != nullptr ? "1" : "0");
    EXPECT_EQ (value (start, "cfg.audio_thread_core"), juce::String (rack().audioCore));
    EXPECT_EQ (reason (start, "cfg.session.sha256"), "no_session_file");
    EXPECT_EQ (value (start, "cfg.async_loads_pending_at_start"), "0");

    const auto drift = ConfigSnapshot::computeDrift (start, end);
    EXPECT_FALSE (drift.drifted) << drift.changedKeys.joinIntoString (" ") << " / "
                                 << drift.changedClasses.joinIntoString (" ");

    // Changes a single setting on the live engine to show that a real difference is still found,
    // and that it brings no other key with it. The end capture is reused for this, while start
    // remains the reference.
    rack().lptEnabled.store (false);
    ConfigSnapshot::capture (*engine, end, false);
    EXPECT_EQ (ConfigSnapshot::computeDrift (start, end).changedKeys, juce::StringArray ("cfg.lpt_enabled"));
}
} // namespace
} // namespace ko
