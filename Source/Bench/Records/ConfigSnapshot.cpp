// The configuration keys of one capture, written from a registry snapshot and the engine's
// state. The key order below is the order of writing; the map keeps them in string order.

#include "Bench/Records/ConfigSnapshot.h"

#include "Bench/BenchText.h"
#include "Bench/RegistrySnapshotText.h"

#include <juce_cryptography/juce_cryptography.h>

#include <sys/stat.h>

namespace ko
{
namespace
{
namespace rr = ResourceRegistry;
using Map = std::map<juce::String, juce::String>;

// These texts are written into captures as the ".unavailable_reason" values. A code added here
// also has to be added to the list in reasonCodes, which is built by hand.
const char* const unobserved = "registry_unobserved";
const char* const notApplicable = "registry_not_applicable";
const char* const windowsOnly = "windows_only";
const char* const requiresHost = "requires_host_alive";
const char* const noDevice = "no_audio_device";
const char* const noGetter = "no_public_getter";
const char* const startOnly = "start_of_window_only";
const char* const noSessionFile = "no_session_file";

// Writes both halves of an unknown value. The key itself stays in the map with empty text, so
// computeDrift, which compares only keys held by both captures, still sees a value that turned
// from known to unknown. The reason key is skipped in that comparison.
void putUnknown (Map& map, const juce::String& key, const juce::String& reason)
{
    map[key] = {};
    map[key + ".unavailable_reason"] = reason;
}

juce::String flag (bool b)
{
    return b ? "1" : "0";
}

// Only the exact lower-case words are turned into flags; a number, a name or "True" passes through
// unchanged. This lets the named keys hold "1" or "0" while the "cfg.registry." rows keep the
// registry's own wording.
juce::String boolAsFlag (const juce::String& text)
{
    if (text == "true")
        return "1";
    if (text == "false")
        return "0";
    return text;
}

// Linear search in which the first reading with the id wins. The pointer refers into the
// snapshot's own list, so it is valid only while that snapshot lives and its readings are not
// changed.
const rr::Reading* findReading (const rr::Snapshot& snapshot, const juce::String& id)
{
    for (const auto& r : snapshot.readings)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Writes the preference side of one parameter under a named key. A missing reading and a reading
// without an effective preference both give an unknown value, but with different reasons.
void putRegistryPref (Map& map, const juce::String& key, const rr::Snapshot& snapshot, const juce::String& id)
{
    const auto* reading = findReading (snapshot, id);

    if (reading == nullptr)
        return putUnknown (map, key, unobserved);

    const auto value = rr::effectivePref (*reading);

    // Empty text has to be caught here, because a plain empty value without a reason would read as
    // known and empty.
    if (value.isEmpty())
        return putUnknown (map, key, notApplicable);

    map[key] = ConfigSnapshot::flatten (boolAsFlag (value));
}

/** The reason a live value that is not observed carries. */
juce::String liveReason (const rr::Reading& reading)
{
    // Both callers handle an observed value before they come here, so that case only completes the
    // switch. A value that does not apply is split by availability, so a parameter absent from
    // this platform reads "windows_only" and other ones read "registry_not_applicable".
    switch (reading.liveStatus)
    {
        case rr::LiveStatus::requiresHostAlive:
            return requiresHost;
        case rr::LiveStatus::notApplicable:
            return reading.availability == rr::Availability::notOnThisPlatform ? windowsOnly : notApplicable;
        case rr::LiveStatus::observed:
        case rr::LiveStatus::unavailable:
        default:
            return unobserved;
    }
}

void putRegistryLive (Map& map, const juce::String& key, const rr::Snapshot& snapshot, const juce::String& id)
{
    const auto* reading = findReading (snapshot, id);

    if (reading == nullptr)
        return putUnknown (map, key, unobserved);

    // The status decides, not the text: an observed live value that is empty is written as known
    // and empty.
    if (reading->liveStatus != rr::LiveStatus::observed)
        return putUnknown (map, key, liveReason (*reading));

    map[key] = ConfigSnapshot::flatten (boolAsFlag (reading->live));
}

// Writes the full row of one reading, whatever its status. Unlike the named keys, these values are
// not turned into flags and carry no reason key; "live_status" and "availability" tell how far
// "live" can be used.
void putReadingKeys (Map& map, const rr::Reading& r)
{
    const auto base = "cfg.registry." + r.id + ".";
    map[base + "pref_present"] = flag (r.prefPresent);
    map[base + "pref"] = ConfigSnapshot::flatten (rr::effectivePref (r));
    map[base + "live_status"] = rr::liveStatusKey (r.liveStatus);
    map[base + "live"] = ConfigSnapshot::flatten (r.live);
    map[base + "live_detail"] = ConfigSnapshot::flatten (r.liveDetail);
    map[base + "availability"] = rr::availabilityKey (r.availability);
    map[base + "divergent"] = flag (r.divergent);

    // The divergence text exists only for a divergent reading. When it appears in just one of two
    // captures, computeDrift passes over this key and the change shows through "divergent"
    // instead.
    if (r.divergent)
        map[base + "divergence"] = ConfigSnapshot::flatten (r.divergence);
}

// Brings preference and running class into the two forms that priorityMismatch compares: a flag
// and a hexadecimal class number. A preference of "realtime" with a live class "high" gives "1"
// and "0x00000080", which counts as agreement.
void putPriority (Map& map, const rr::Snapshot& snapshot)
{
    const auto* reading = findReading (snapshot, "process_priority_class");

    if (reading == nullptr)
    {
        putUnknown (map, "cfg.priority.pref", unobserved);
        putUnknown (map, "cfg.priority.effective", unobserved);
        return;
    }

    const auto pref = rr::effectivePref (*reading);

    // The two sides are judged separately, so an unknown preference does not stop the effective
    // class from being written.
    if (pref.isEmpty())
        putUnknown (map, "cfg.priority.pref", notApplicable);
    else
        map["cfg.priority.pref"] = flag (pref == "high" || pref == "realtime");

    if (reading->liveStatus != rr::LiveStatus::observed)
        return putUnknown (map, "cfg.priority.effective", liveReason (*reading));

    // An unexpected class name is kept as it reads, but on one line like every value.
    const auto& live = reading->live;
    map["cfg.priority.effective"] = live == "normal" ? juce::String ("0x00000020")
        : live == "high"                             ? juce::String ("0x00000080")
        : live == "realtime"                         ? juce::String ("0x00000100")
                                                     : ConfigSnapshot::flatten (live);
}

juce::String sha256Hex (const juce::String& text)
{
    const auto utf8 = text.toUTF8();
    // The byte size of a JUCE UTF-8 pointer includes the terminating null, so one is taken off to
    // hash the text alone. Without that the digest would not match one made from the same
    // characters by another tool.
    return juce::SHA256 (utf8.getAddress(), utf8.sizeInBytes() - 1).toHexString();
}

// Builds the text behind the plugin set hash, one line for each slot in rack order, such as
// "0/3=-" for an empty fourth slot of the first channel. Empty slots are written too, so moving a
// plugin to another slot changes the hash even though the set of names is the same. Changing this
// layout changes the hash of every rack that has a channel.
juce::String pluginSetText (const ConfigSnapshot::EngineState& state)
{
    juce::String text;

    for (size_t c = 0; c < state.slotNames.size(); ++c)
        for (size_t s = 0; s < 8; ++s)
        {
            const auto& name = state.slotNames[c][s];
            text << juce::String ((int) c) << "/" << juce::String ((int) s) << "=" << (name.isEmpty() ? "-" : name)
                 << "\n";
        }

    return text;
}

int occupiedSlots (const ConfigSnapshot::EngineState& state)
{
    int count = 0;

    for (const auto& channel : state.slotNames)
        for (const auto& name : channel)
            if (name.isNotEmpty())
                ++count;

    return count;
}

// Writes the file's modification time and content hash, which show a save or an outside edit while
// the path stays the same. The hash reads the whole file, so the cost grows with its size.
void putSessionFile (Map& map, const juce::String& path)
{
    struct stat info
    {
    };
    // The order matters: the mode in `info` is filled only after stat has succeeded, and an empty
    // path never reaches the call. Any existing path that is not a directory passes.
    const auto isRegularFile = path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && ! S_ISDIR (info.st_mode);

    if (! isRegularFile)
    {
        putUnknown (map, "cfg.session.mtime_utc", noSessionFile);
        putUnknown (map, "cfg.session.sha256", noSessionFile);
        return;
    }

    // The seconds are widened to 64 bits before the multiplication so that it cannot overflow a
    // 32-bit type. Nanoseconds are cut down to whole milliseconds: 5 s and 678900000 ns give 5678.
    const auto ms = (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000;
    map["cfg.session.mtime_utc"] = juce::Time (ms).toISO8601 (true);

    juce::FileInputStream in { juce::File (path) };

    // A file that can be found but not opened loses only its hash; the modification time written
    // above stays.
    if (in.failedToOpen())
        putUnknown (map, "cfg.session.sha256", noSessionFile);
    else
        map["cfg.session.sha256"] = juce::SHA256 (in).toHexString();
}
} // namespace

// Backslashes must be doubled first. If they came last, the backslash just added for a line feed
// would be doubled as well, and an escaped line feed could no longer be told from a literal
// backslash followed by "n".
juce::String ConfigSnapshot::flatten (const juce::String& text)
{
    return text.replace ("\\", "\\\\").replace ("\n", "\\n").replace ("\r", "\\r").replace ("\t", "\\t");
}

const juce::StringArray& ConfigSnapshot::reasonCodes()
{
    // Built once, on the first call, and shared by reference afterwards.
    static const juce::StringArray codes { unobserved, notApplicable, windowsOnly, requiresHost,
                                           noDevice,   noGetter,      startOnly,   noSessionFile };
    return codes;
}

// Matches whole texts after trimming and lower-casing, not numeric values, so "0x080" is not
// recognised. An unexpected class name that putPriority kept as it reads counts as not high.
bool ConfigSnapshot::priorityIsHigh (const juce::String& effective)
{
    const auto t = effective.trim().toLowerCase();
    return t == "0x00000080" || t == "0x80" || t == "128" || t == "0x00000100" || t == "0x100" || t == "256";
}

bool ConfigSnapshot::priorityMismatch (const juce::String& pref, const juce::String& effective)
{
    if (pref.trim().isEmpty() || effective.trim().isEmpty())
        return false;

    // The preference is a flag, and anything that does not parse to 1 counts as not raised. With
    // "1" and "0x00000020" the sides are true and false, a mismatch; with "1" and "0x00000100"
    // they agree.
    return priorityIsHigh (effective) != (pref.trim().getLargeIntValue() == 1);
}

// Works in one pass: the registry totals and rows first, then the named keys taken from the same
// snapshot and from the engine state. Each key is written on both sides of a branch, as a value or
// as unknown, so two captures can be compared key by key.
void ConfigSnapshot::fill (const ResourceRegistry::Snapshot& snapshot, const EngineState& state, Capture& capture,
                           bool atWindowStart)
{
    // The reset removes values and reason keys of an earlier capture, since putUnknown leaves a
    // reason that a later plain write would not erase. For the same reason `snapshot` must not
    // refer to the snapshot inside `capture`: it would be emptied before it is copied.
    capture = Capture {};
    capture.snapshot = snapshot;
    capture.registryAvailable = ! snapshot.readings.empty();
    auto& map = capture.values;

    if (capture.registryAvailable)
    {
        map["cfg.registry.available"] = "1";
        capture.registryText = rr::serialise (snapshot);
    }
    else
    {
        // An empty registry is not a failure that stops the capture. The counts become 0, the
        // fingerprint is still computed and the engine keys are written as usual.
        capture.registryError = noReadingsError;
        putUnknown (map, "cfg.registry.available", unobserved);
    }

    capture.registryParamCount = (std::int32_t) snapshot.readings.size();
    juce::StringArray divergentIds;

    for (const auto& r : snapshot.readings)
    {
        if (r.divergent)
            divergentIds.add (r.id);
        putReadingKeys (map, r);
    }

    capture.registryDivergentCount = (std::int32_t) divergentIds.size();
    capture.registryFingerprint = bench::registryFingerprint (snapshot);

    map["cfg.registry.schema_version"] = juce::String (snapshot.schemaVersion);
    map["cfg.registry.param_count"] = juce::String (capture.registryParamCount);
    map["cfg.registry.divergent_count"] = juce::String (capture.registryDivergentCount);
    // The ids keep the order of the readings, so a different reading order alone changes this
    // text.
    map["cfg.registry.divergent_keys"] = divergentIds.joinIntoString (",");
    map["cfg.registry.fingerprint"] = bench::formatFingerprint (capture.registryFingerprint);
    map["cfg.registry.captured_at_utc"] = snapshot.capturedAtUtc;
    map["cfg.host_version"] = flatten (snapshot.host);
    map["cfg.machine"] = flatten (snapshot.machine);
    map["cfg.cpu_model"] = flatten (snapshot.cpu);
    map["cfg.topology.num_cpus"] = juce::String (snapshot.logicalCores);
    map["cfg.topology.hybrid"] = flag (state.hybridTopology);
    map["cfg.topology.num_l3_groups"] = juce::String (state.l3Groups);

    // The registry's live device values are used only when the engine reports an open device.
    // Otherwise all six keys carry "no_audio_device", a more exact reason than the registry status
    // would give.
    if (state.deviceOpen)
    {
        putRegistryLive (map, "cfg.sample_rate", snapshot, "audio_sample_rate");
        putRegistryLive (map, "cfg.buffer_samples", snapshot, "audio_buffer_size");
        putRegistryLive (map, "cfg.device.name", snapshot, "audio_device_name");
        putRegistryLive (map, "cfg.device.type", snapshot, "audio_device_type");
        map["cfg.device.xrun_count"] = juce::String (juce::jmax ((std::int64_t) 0, state.xrunCount));
        // The object's address serves as its identity. A device reopened at another address
        // differs here even with the same name, rate and buffer, and computeDrift files that under
        // "device_changed".
        map["cfg.device.instance_id"]
            = "0x" + juce::String::toHexString ((juce::pointer_sized_int) state.deviceAddress);
    }
    else
    {
        for (const auto* key : { "cfg.sample_rate", "cfg.buffer_samples", "cfg.device.name", "cfg.device.type",
                                 "cfg.device.xrun_count", "cfg.device.instance_id" })
            putUnknown (map, key, noDevice);
    }

    // Written outside the branch because a lost device is a known fact also when no device is
    // open.
    map["cfg.device.lost"] = flag (state.deviceLost);
    map["cfg.driver_name"] = flatten (state.driverName);

    putRegistryPref (map, "cfg.affinity.pref", snapshot, "audio_thread_affinity_pin");
    putRegistryLive (map, "cfg.affinity.effective_flag", snapshot, "audio_thread_affinity_pin");
    putRegistryPref (map, "cfg.worker.pool_enabled_pref", snapshot, "parallel_worker_pool");
    putRegistryLive (map, "cfg.worker.pool_enabled_flag", snapshot, "parallel_worker_pool");
    putRegistryPref (map, "cfg.reserve_ui_core.pref", snapshot, "reserve_ui_core");
    putRegistryLive (map, "cfg.reserve_ui_core.flag", snapshot, "reserve_ui_core");
    map["cfg.affinity.forced_by_reservation"] = flag (state.forcedHostMask != 0);
    putPriority (map, snapshot);

    putRegistryPref (map, "cfg.rcs.pref_on", snapshot, "reserved_cpu_sets");
    // The kernel mask and the state below are fixed texts, and the values marked "windows_only"
    // are fixed unknowns. They keep the key table complete, while the host mask and the plan come
    // from the engine state.
    map["cfg.rcs.kernel_allocated_mask"] = bench::fmtMask (0);
    map["cfg.rcs.live_host_mask"] = bench::fmtMask (state.forcedHostMask);
    map["cfg.rcs.forced_mask_env"] = flatten (state.forcedMaskEnv.trim());
    putUnknown (map, "cfg.rcs.initialise_ran", windowsOnly);
    map["cfg.rcs.state"] = "NotApplicable";
    putUnknown (map, "cfg.rcs.state_summary", windowsOnly);
    map["cfg.rcs.plan_applicable"] = flag (state.planApplicable);
    map["cfg.rcs.plan_mask"] = bench::fmtMask (state.planMask);
    map["cfg.rcs.plan_reason"] = flatten (state.planReason);
    putUnknown (map, "cfg.process.affinity_mask", windowsOnly);

    map["cfg.audio_thread_core"] = juce::String (state.audioCore);
    map["cfg.session.channels"] = juce::String ((int) state.slotNames.size());
    map["cfg.click_detect"] = flag (state.clickDetect);
    map["cfg.diagnostics_active"] = flag (state.diagnosticsActive);
    map["cfg.lpt_enabled"] = flag (state.lptEnabled);
    map["cfg.tamer.active"] = flag (state.tamerActive);
    map["cfg.tamer.count"] = juce::String (state.tamerCount);
    // Every negative core becomes -1, so two different negative numbers do not look like a change.
    map["cfg.reserve_ui_core.effective"] = juce::String (state.uiCore < 0 ? -1 : state.uiCore);
    map["cfg.reserve_ui_core.env"] = flatten (state.reserveUiCoreEnv.trim());
    putUnknown (map, "cfg.cpu_metering_active", noGetter);
    map["cfg.perf_mode"] = state.liveMode ? "Live" : "Config";

    // The count has a value only in the opening capture. The closing one marks it unknown, which
    // is why computeDrift leaves this key out.
    if (atWindowStart)
        map["cfg.async_loads_pending_at_start"] = juce::String (state.asyncLoadsPending);
    else
        putUnknown (map, "cfg.async_loads_pending_at_start", startOnly);

    map["cfg.worker.pool_present"] = flag (state.poolPresent);
    // Without a pool the thread count is a known 0, whatever the state's field holds; the tuning
    // values below become unknown instead.
    map["cfg.worker.threads"] = juce::String (state.poolPresent ? state.poolThreads : 0);

    if (state.poolPresent)
    {
        // The largest 32-bit signed integer is written as 0, the same text as for a pool that has
        // no worker.
        const auto cap = state.poolFirstWorkerCap == 2147483647 ? 0 : state.poolFirstWorkerCap;
        map["cfg.worker.spin"] = juce::String (state.poolSpin);
        map["cfg.worker.join_spin"] = juce::String (state.poolJoinSpin);
        map["cfg.worker.sticky"] = flag (state.poolSticky);
        map["cfg.worker.wake_selective"] = flag (state.poolWakeSelective);
        map["cfg.worker.early_cap"] = juce::String (cap);
        map["cfg.worker.telemetry_enabled"] = flag (state.poolTelemetry);
    }
    else
    {
        for (const auto* key : { "cfg.worker.spin", "cfg.worker.join_spin", "cfg.worker.sticky",
                                 "cfg.worker.wake_selective", "cfg.worker.early_cap", "cfg.worker.telemetry_enabled" })
            putUnknown (map, key, requiresHost);
    }

    map["cfg.session.dirty"] = flag (state.sessionDirty);
    map["cfg.session.name"] = flatten (state.sessionName);
    map["cfg.session.path"] = flatten (state.sessionPath);
    putSessionFile (map, state.sessionPath);
    // The hash covers names and positions only, so a changed plugin setting does not show here. A
    // rack without channels hashes the empty text.
    map["cfg.session.plugin_set_sha256"] = sha256Hex (pluginSetText (state));
    map["cfg.plugins_loaded"] = juce::String (occupiedSlots (state));
}
} // namespace ko
