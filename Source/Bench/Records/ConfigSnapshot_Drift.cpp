// What changed in the configuration while a measurement window was open: the keys whose
// values differ between the start and end captures, and the kinds of change the validity
// check turns into reasons.

#include "Bench/Records/ConfigSnapshot.h"

#include <algorithm>

namespace ko
{
namespace
{
/** Keys that move on their own during a healthy window. The xrun count is judged from the
    run's own figures; the capture time always differs; the pending-load count is written
    only at the window start, so comparing it would flag every run. */
bool isSkipped (const juce::String& key)
{
    return key.endsWith (".live_detail") || key.endsWith (".unavailable_reason") || key == "cfg.device.xrun_count"
        || key == "cfg.registry.captured_at_utc" || key == "cfg.async_loads_pending_at_start";
}

juce::String classOf (const juce::String& key)
{
    if (key == "cfg.device.name" || key == "cfg.device.type" || key == "cfg.device.instance_id"
        || key == "cfg.driver_name" || key == "cfg.device.lost")
        return "device_changed";
    if (key == "cfg.sample_rate")
        return "rate_changed";
    if (key == "cfg.buffer_samples")
        return "buffer_changed";
    if (key.startsWith ("cfg.session.") || key == "cfg.plugins_loaded")
        return "session_changed";
    if (key.startsWith ("cfg.rcs."))
        return "reservation_changed";
    if (key.startsWith ("cfg.worker."))
        return "worker_pool_changed";
    if (key.startsWith ("cfg.affinity.") || key.startsWith ("cfg.priority.") || key.startsWith ("cfg.reserve_ui_core."))
        return "scheduling_changed";
    if (key.startsWith ("cfg.registry."))
        return "registry_changed";
    return "config_changed";
}

void sortIgnoringCase (juce::StringArray& list)
{
    std::stable_sort (list.begin(), list.end(),
                      [] (const juce::String& a, const juce::String& b) { return a.compareIgnoreCase (b) < 0; });
}

void compareRegistry (const ConfigSnapshot::Capture& start, const ConfigSnapshot::Capture& end,
                      ConfigSnapshot::Drift& drift)
{
    // Header differences and rows present on one side only are left to the fingerprint.
    const auto diff = ResourceRegistry::diff (start.snapshot, end.snapshot);

    for (const auto& change : diff.changes)
    {
        const auto suffix = change.field == "live" ? "live" : (change.field == "divergence" ? "divergent" : "pref");
        drift.changedKeys.addIfNotAlreadyThere ("cfg.registry." + change.readingId + "." + suffix);
        drift.changedClasses.addIfNotAlreadyThere ("registry_changed");
    }

    if (start.registryFingerprint != end.registryFingerprint)
    {
        drift.changedKeys.addIfNotAlreadyThere ("cfg.registry.fingerprint");
        drift.changedClasses.addIfNotAlreadyThere ("registry_changed");
    }

    if (end.registryDivergentCount > start.registryDivergentCount)
        drift.changedClasses.addIfNotAlreadyThere ("divergence_appeared");
}
} // namespace

ConfigSnapshot::Drift ConfigSnapshot::computeDrift (const Capture& start, const Capture& end)
{
    Drift drift;

    for (const auto& [key, value] : start.values)
    {
        if (isSkipped (key))
            continue;

        const auto other = end.values.find (key);

        if (other == end.values.end() || other->second == value)
            continue;

        drift.changedKeys.addIfNotAlreadyThere (key);
        drift.changedClasses.addIfNotAlreadyThere (classOf (key));
    }

    if (start.registryAvailable && end.registryAvailable)
        compareRegistry (start, end, drift);
    else if (start.registryAvailable != end.registryAvailable)
        drift.changedClasses.addIfNotAlreadyThere ("registry_read_failed");

    sortIgnoringCase (drift.changedKeys);
    sortIgnoringCase (drift.changedClasses);
    drift.drifted = ! drift.changedKeys.isEmpty() || ! drift.changedClasses.isEmpty();
    return drift;
}
} // namespace ko
