// Reading one snapshot of the resource registry: the preference of each row from the user
// settings, its live value from this process and the machine.

#include "Tuning/CpuTopology.h"
#include "Tuning/RackCorePlacement.h"
#include "Tuning/ResourceRegistry.h"

#include <algorithm>
#include <set>

namespace ko::ResourceRegistry
{
namespace
{
// Shared by the UI rows in readLive, whose state this reader has no way to observe.
const char* const uiOnlyDetail
    = "sin fuente independiente: el estado aplicado solo lo conoce la capa de UI que lo consume";

// The default text alone marks a row as boolean. A default spelled any other way than lower-case
// "true" or "false" would let a stored "1" through readPref unchanged, and checkDivergence would
// then see it as different from a live "true".
bool isBooleanRow (const Descriptor& d)
{
    return d.defaultValue == "true" || d.defaultValue == "false";
}

// Brings the stored text to the spelling the live values use, since checkDivergence compares plain
// strings. Each early return leaves the reading without a preference, so effectivePref falls back
// to the descriptor's default.
void readPref (juce::ApplicationProperties& settings, const Descriptor& d, Reading& reading)
{
    if (d.settingsKey.isEmpty())
        return;

    auto* user = settings.getUserSettings();

    if (user == nullptr)
        return;

    // Tells a key that was never stored from one stored empty; getValue gives an empty string for
    // both. A missing boolean takes its default, while an empty one counts as "false" below.
    if (! user->containsKey (d.settingsKey))
    {
        reading.prefPresent = false;
        return;
    }

    reading.prefPresent = true;
    reading.pref = user->getValue (d.settingsKey);

    if (isBooleanRow (d))
    {
        // A stored "1" becomes "true"; "0" and blank text become "false".
        reading.pref
            = reading.pref.trim().isEmpty() ? "false" : (user->getBoolValue (d.settingsKey, false) ? "true" : "false");
        return;
    }

    reading.pref = reading.pref.trim();

    if (reading.pref.isEmpty())
    {
        // Blank text in a non-boolean row counts as nothing stored, so the default applies.
        reading.prefPresent = false;
        return;
    }

    if (d.id == "process_priority_class")
    {
        // 2 gives "realtime", 0 gives "normal" and any other number "high". The key is known to
        // exist here, so the fallback 1 is not what decides for odd text: text without a leading
        // number parses as 0 and gives "normal".
        const auto level = user->getIntValue (d.settingsKey, 1);
        reading.pref = level == 2 ? "realtime" : (level == 0 ? "normal" : "high");
    }
}

// Infers the live state from the list of suspended processes kept in the settings; it does not ask
// the system whether those processes exist or are stopped.
void readPausedProcesses (juce::ApplicationProperties& settings, Reading& reading)
{
    juce::String stored;

    if (auto* user = settings.getUserSettings())
        stored = user->getValue ("harden.procs.suspendedPids");

    int count = 0;

    // Blank entries are skipped, so "120, ,340" counts as 2 and a lone comma as 0.
    for (const auto& entry : juce::StringArray::fromTokens (stored, ",", {}))
        if (entry.trim().isNotEmpty())
            ++count;

    if (count >= 1)
    {
        reading.liveStatus = LiveStatus::observed;
        reading.live = "true";
        reading.liveDetail = "suspendedPids=" + juce::String (count) + " (prueba de aplicacion)";
    }
    else
    {
        // An empty list is not reported as "false": that would make checkDivergence flag an
        // enabled preference when there was merely nothing to suspend.
        reading.liveStatus = LiveStatus::requiresHostAlive;
        reading.liveDetail
            = "sin PIDs suspendidos: indistinguible entre feature apagada y feature aplicada sin objetivos presentes";
    }
}

void readTopology (Reading& reading)
{
    const auto& cores = CpuTopology::getLogicalCoresOrderedByPerformance();
    std::set<int> physical;
    int performance = 0, efficiency = 0;

    for (const auto& core : cores)
    {
        // Logical cores that share a physical core insert the same number, so the set's size is
        // the count of physical cores.
        physical.insert (core.physicalCore);

        // The split is at class 0. If every core reports 0, all of them land in the efficiency
        // count and the performance count is 0.
        if (core.efficiencyClass > 0)
            ++performance;

        if (core.efficiencyClass < 1)
            ++efficiency;
    }

    const auto n = (int) cores.size();
    const auto p = (int) physical.size();

    reading.liveStatus = LiveStatus::observed;
    reading.live = juce::String (n) + " logical / " + juce::String (p) + " physical";
    // With 16 logical cores on 8 physical ones, n > p holds and smt is "true"; with equal counts
    // it is "false".
    reading.liveDetail = "performanceClassCores=" + juce::String (performance) + " efficiencyClassCores="
        + juce::String (efficiency) + " hybrid=" + (CpuTopology::hasHybridTopology() ? "true" : "false")
        + " smt=" + (n > p ? "true" : "false") + " l3Groups=" + juce::String (CpuTopology::getNumL3Groups());
}

// The rack's pool as the rack builds it: the same choice from the same machine facts,
// environment and host core reservation. The detail names its workers, their cores and the
// audio callback's core for a person reading the snapshot; a diff of two snapshots compares
// only the live value, so a placement that moves with the same pool on or off does not
// show there. The preference is not consulted: the rack always builds its pool where a
// core is left for it.
void readWorkerPool (Reading& reading)
{
    const auto placement = RackCorePlacement::choose (RackCorePlacement::fromSystem());
    reading.liveStatus = LiveStatus::observed;

    // An empty choice is still an observed "false", so it can diverge from a preference of "true".
    if (placement.workerCores.empty())
    {
        reading.live = "false";
        reading.liveDetail = "sin cores libres para workers: el rack procesa en serie";
        return;
    }

    juce::StringArray cores;

    for (const auto core : placement.workerCores)
        cores.add (juce::String (core));

    reading.live = "true";
    reading.liveDetail = "workers=" + juce::String ((int) placement.workerCores.size()) + " cores=["
        + cores.joinIntoString (",") + "] audioCore=" + juce::String (placement.audioCore);
}

void readAudioDevice (const Descriptor& d, juce::AudioDeviceManager* manager, Reading& reading)
{
    // A missing manager and a manager without an open device end the same way, as a value that
    // cannot be read now.
    auto* device = manager != nullptr ? manager->getCurrentAudioDevice() : nullptr;

    if (device == nullptr)
    {
        reading.liveStatus = LiveStatus::requiresHostAlive;
        reading.liveDetail = "sin device de audio abierto";
        return;
    }

    reading.liveStatus = LiveStatus::observed;

    // The last branch serves audio_device_type. It may use the manager without a check because a
    // non-null device can only have come from it.
    if (d.id == "audio_buffer_size")
        reading.live = juce::String (device->getCurrentBufferSizeSamples());
    else if (d.id == "audio_sample_rate")
        reading.live = juce::String (device->getCurrentSampleRate());
    else if (d.id == "audio_device_name")
        reading.live = device->getName();
    else
        reading.live = manager->getCurrentAudioDeviceType();
}

// Picks the source by id. An id without a branch leaves liveStatus at notApplicable, which
// readSnapshot then rewrites, so a new descriptor needs a branch here to show a live value.
void readLive (juce::ApplicationProperties& settings, juce::AudioDeviceManager* manager, const Descriptor& d,
               Reading& reading)
{
    const auto& id = d.id;

    if (id == "harden_pause_processes")
    {
        readPausedProcesses (settings, reading);
    }
    else if (id == "ui_scale_percent" || id == "meter_plugin_avg" || id == "meter_plugin_peak"
             || id == "meter_channel_avg" || id == "meter_channel_peak")
    {
        reading.liveStatus = LiveStatus::requiresHostAlive;
        reading.liveDetail = uiOnlyDetail;
    }
    else if (id == "parallel_dispatch_gate")
    {
        // This is fixed text, not a measurement: it must be edited by hand if the rule it
        // describes changes.
        reading.liveStatus = LiveStatus::observed;
        reading.live = "channelsWithWork > 1";
        reading.liveDetail = "umbral fijo en RackEngine; por debajo NO se usa el worker pool";
    }
    else if (id == "plugin_time_bypass")
    {
        reading.liveStatus = LiveStatus::requiresHostAlive;
        reading.liveDetail = "agregado por-plugin: requiere el catalogo cargado en el host";
    }
    else if (id == "cpu_topology")
    {
        readTopology (reading);
    }
    else if (id == "audio_buffer_size" || id == "audio_sample_rate" || id == "audio_device_name"
             || id == "audio_device_type")
    {
        readAudioDevice (d, manager, reading);
    }
    else if (id == "parallel_worker_pool")
    {
        readWorkerPool (reading);
    }
}

// Needs readPref and readLive to have run first. Rows that are read-only, inert or without an
// observed value are never marked divergent.
void checkDivergence (const Descriptor& d, Reading& reading)
{
    if (d.access != Access::readWrite || d.vitality != Vitality::active || reading.liveStatus != LiveStatus::observed)
        return;

    // The default counts as a preference: with nothing stored, a default of "true" against a live
    // "false" is divergent.
    const auto pref = effectivePref (reading);

    if (pref.isEmpty() || pref == reading.live)
        return;

    reading.divergent = true;
    reading.divergence = "pref='" + pref + "' vs vivo='" + reading.live + "'";
    // The apply level tells the reader how to take the mismatch: a hot row should already agree,
    // while the others may just be waiting for a restart.
    reading.divergence += d.applyLevel == ApplyLevel::hot
        ? juce::String (" | nivel 'hot': deberian coincidir YA")
        : " | nivel '" + applyLevelText (d.applyLevel) + "': puede estar pendiente de reinicio";

    if (reading.liveDetail.isNotEmpty())
        reading.divergence += " [" + reading.liveDetail + "]";
}
} // namespace

// Handles each descriptor on its own, in a fixed order: preference, live value, then the
// comparison that needs both.
Snapshot readSnapshot (juce::ApplicationProperties& settings, juce::AudioDeviceManager* deviceManager)
{
    Snapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.host = JUCE_APPLICATION_VERSION_STRING;
    snapshot.platform = "linux";
    snapshot.machine = juce::SystemStats::getComputerName();
    snapshot.cpu = juce::SystemStats::getCpuModel().trim(); // "model name" of /proc/cpuinfo
    snapshot.logicalCores = juce::SystemStats::getNumCpus();
    snapshot.capturedAtUtc = juce::Time::getCurrentTime().toISO8601 (true);
    snapshot.hostProcessAlive = true;

    for (const auto& d : descriptors())
    {
        Reading reading;
        reading.id = d.id;
        // A row that is Windows-specific and not implemented here still shows its stored
        // preference, but skips the live read and the comparison, so it keeps notApplicable and is
        // not divergent.
        reading.availability
            = d.windowsSpecific && ! d.linuxImplemented ? Availability::notOnThisPlatform : Availability::available;
        readPref (settings, d, reading);

        if (reading.availability == Availability::available)
        {
            readLive (settings, deviceManager, d, reading);

            // No branch of readLive answered for this row. After this step notApplicable is left
            // only on rows that do not exist on this platform.
            if (reading.liveStatus == LiveStatus::notApplicable)
                reading.liveStatus = LiveStatus::requiresHostAlive;

            checkDivergence (d, reading);
        }

        snapshot.readings.push_back (std::move (reading));
    }

    // Keeps the order promised by Snapshot independent of the order of the descriptor table.
    std::sort (snapshot.readings.begin(), snapshot.readings.end(),
               [] (const Reading& a, const Reading& b) { return a.id < b.id; });
    return snapshot;
}
} // namespace ko::ResourceRegistry
