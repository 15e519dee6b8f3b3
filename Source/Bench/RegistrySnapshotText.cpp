/*
 * Turns a registry snapshot into two texts with different uses. serialise builds the line form
 * from a copy sorted by id, so the stored order of distinct ids does not show in it.
 * registryFingerprintRows keeps the stored order, and registryFingerprint reduces those rows to
 * one number, so reordering readings changes the rows it is computed from. Both forms take their
 * status and availability words from the same two switches, and the functions keep no state.
 */
#include "Bench/RegistrySnapshotText.h"

#include "Bench/Crc32.h"

#include <algorithm>

namespace ko::ResourceRegistry
{
juce::String escapeValue (const juce::String& value)
{
    // Backslashes must be doubled first. If line feeds were replaced earlier, the backslash of the
    // new "\n" would be doubled too, and the result would read as a literal backslash followed by
    // n.
    return value.replace ("\\", "\\\\").replace ("\n", "\\n").replace ("\r", "\\r");
}

juce::String liveStatusText (LiveStatus status)
{
    switch (status)
    {
        case LiveStatus::observed:
            return "observed";
        case LiveStatus::notApplicable:
            return "not-applicable";
        case LiveStatus::requiresHostAlive:
            return "requires-host-alive";
        // Leaves the switch to share the final return with values outside the enumeration. Without
        // a default label, compilers can still warn when a new enumerator is not handled.
        case LiveStatus::unavailable:
            break;
    }

    return "unavailable";
}

juce::String liveStatusKey (LiveStatus status)
{
    // Derived from the text form so that the two vocabularies cannot drift apart:
    // "requires-host-alive" becomes "requires_host_alive".
    return liveStatusText (status).replaceCharacter ('-', '_');
}

juce::String availabilityText (Availability availability)
{
    switch (availability)
    {
        case Availability::notOnThisPlatform:
            return "not-on-this-platform";
        case Availability::notApplicableHere:
            return "not-applicable-here";
        case Availability::available:
            break;
    }

    return "available";
}

juce::String availabilityKey (Availability availability)
{
    return availabilityText (availability).replaceCharacter ('-', '_');
}

juce::String serialise (const Snapshot& snapshot)
{
    const auto flag = [] (bool b) { return juce::String (b ? "true" : "false"); };

    juce::StringArray lines;
    lines.add ("KOSB-RESOURCE-SNAPSHOT v" + juce::String (snapshot.schemaVersion));
    lines.add ("@host " + snapshot.host);
    lines.add ("@platform " + snapshot.platform);
    lines.add ("@machine " + snapshot.machine);
    lines.add ("@cpu " + snapshot.cpu);
    lines.add ("@logicalCores " + juce::String (snapshot.logicalCores));
    lines.add ("@capturedAtUtc " + snapshot.capturedAtUtc);
    lines.add ("@hostProcessAlive " + flag (snapshot.hostProcessAlive));

    auto readings = snapshot.readings;
    // Ids compare as text, so "a.10" comes before "a.2". The stable sort keeps readings with equal
    // ids in stored order, which makes the output repeatable.
    std::stable_sort (readings.begin(), readings.end(),
                      [] (const Reading& a, const Reading& b) { return a.id < b.id; });

    for (const auto& r : readings)
    {
        lines.add (r.id + ".prefPresent = " + flag (r.prefPresent));
        lines.add (r.id + ".pref = " + escapeValue (r.pref));
        lines.add (r.id + ".liveStatus = " + liveStatusText (r.liveStatus));
        lines.add (r.id + ".live = " + escapeValue (r.live));
        lines.add (r.id + ".liveDetail = " + escapeValue (r.liveDetail));
        lines.add (r.id + ".availability = " + availabilityText (r.availability));
        lines.add (r.id + ".divergent = " + flag (r.divergent));

        if (r.divergent)
            lines.add (r.id + ".divergence = " + escapeValue (r.divergence));
    }

    return lines.joinIntoString ("\n") + "\n";
}
} // namespace ko::ResourceRegistry

namespace ko::bench
{
juce::String registryFingerprintRows (const ResourceRegistry::Snapshot& snapshot)
{
    using namespace ResourceRegistry;
    juce::String rows;

    for (const auto& r : snapshot.readings)
    {
        // The column order, the separators and the key words all feed the checksum, so changing
        // one of them changes the fingerprint of an unchanged configuration.
        rows << r.id << '\t' << (r.prefPresent ? "1" : "0") << '\t' << effectivePref (r) << '\t'
             << liveStatusKey (r.liveStatus) << '\t' << r.live << '\t' << availabilityKey (r.availability) << '\t'
             << (r.divergent ? "1" : "0") << '\n';
    }

    return rows;
}

std::uint32_t registryFingerprint (const ResourceRegistry::Snapshot& snapshot)
{
    const auto rows = registryFingerprintRows (snapshot);
    // No readings give 0 whatever crc32 returns for empty text. A CRC can also be 0 for real rows,
    // so 0 alone does not prove that the snapshot was empty.
    return rows.isEmpty() ? 0u : crc32 (rows);
}

juce::String formatFingerprint (std::uint32_t fingerprint)
{
    return "0x" + hex8 (fingerprint);
}
} // namespace ko::bench
