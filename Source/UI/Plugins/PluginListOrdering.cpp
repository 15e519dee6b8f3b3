/*
 * Puts a list of plugins in order in one of two ways. With an empty query the rows are sorted by
 * the chosen field and direction; with a query only the matching rows are kept and their rank
 * orders them, so field and direction have no effect. Both ways sort small records that hold an
 * index into the rows, then copy the plugins out in that order, leaving the given rows as they
 * were.
 */
#include "UI/Plugins/PluginListOrdering.h"

#include "Catalogue/PluginRanking.h"
#include "Catalogue/PluginScanManager.h"

#include <algorithm>
#include <vector>

namespace ko
{
namespace
{
// A row that matched the query, with its rank: lower tiers come first, and lower positions within
// a tier.
struct Scored
{
    int index = 0;
    int tier = 0;
    int position = 0;
};

// A row's sort keys, read ahead of the sort. The defaults stand for an unknown latency and no
// lookahead, and remain when the field doesn't need the key or the caller gave no function for it.
struct Keyed
{
    int index = 0;
    int latency = -1;
    bool lookahead = false;
};

// Three-way comparison of two rows by the field; negative when a goes first. Works only on
// values read before the sort, so it is the same answer every time it is asked.
int compareKeyed (const juce::PluginDescription& da, const Keyed& a, const juce::PluginDescription& db, const Keyed& b,
                  PluginSortField field, bool ascending)
{
    const auto flip = [ascending] (int r) { return ascending ? r : -r; };
    const auto byName = [&] { return da.name.compareIgnoreCase (db.name); };

    switch (field)
    {
        case sortByManufacturer:
        {
            const auto r = da.manufacturerName.compareIgnoreCase (db.manufacturerName);
            // Only the field is reversed, not the tie-break: in descending order the manufacturers
            // run Z to A, but the plugins of each still run A to Z.
            return r != 0 ? flip (r) : byName();
        }
        case sortByLatency:
        {
            const bool aUnknown = a.latency < 0, bUnknown = b.latency < 0;
            if (aUnknown != bUnknown)
                return aUnknown ? 1 : -1; // known latencies first, whatever the direction
            // A pair with one unknown latency has returned above, so if a is unknown here, b is
            // too.
            if (aUnknown || a.latency == b.latency)
                return byName();
            // With latencies of 64, unknown and 512, ascending gives 64, 512, unknown and
            // descending gives 512, 64, unknown.
            return flip (a.latency < b.latency ? -1 : 1);
        }
        case sortByType:
        {
            const auto r = da.pluginFormatName.compareIgnoreCase (db.pluginFormatName);
            return r != 0 ? flip (r) : byName();
        }
        case sortByLookahead:
            if (a.lookahead == b.lookahead)
                return byName();
            // Ascending puts the plugins with lookahead first.
            return flip (a.lookahead ? -1 : 1);
        case sortByName:
        default:
            return flip (byName());
    }
}
} // namespace

juce::Array<juce::PluginDescription> orderByField (const juce::Array<juce::PluginDescription>& rows,
                                                   PluginSortField field, bool ascending, const PluginOrderKeys& keys)
{
    if (rows.size() < 2)
        return rows;

    std::vector<Keyed> keyed ((size_t) rows.size());
    for (int i = 0; i < rows.size(); ++i)
    {
        auto& k = keyed[(size_t) i];
        k.index = i;
        // Each key is read once per row, and only for the field in use. Asking from inside the
        // comparison would repeat the lookup many times, and an answer that changed midway would
        // break the consistent order std::sort relies on.
        if (field == sortByLatency && keys.latencySamples)
            k.latency = keys.latencySamples (rows.getReference (i));
        if (field == sortByLookahead && keys.hasLookahead)
            k.lookahead = keys.hasLookahead (rows.getReference (i));
    }

    std::sort (
        keyed.begin(), keyed.end(),
        [&] (const Keyed& a, const Keyed& b) {
            return compareKeyed (rows.getReference (a.index), a, rows.getReference (b.index), b, field, ascending) < 0;
        });

    juce::Array<juce::PluginDescription> result;
    result.ensureStorageAllocated (rows.size());
    for (const auto& k : keyed)
        result.add (rows.getReference (k.index));
    return result;
}

juce::Array<juce::PluginDescription> filterAndOrder (const juce::Array<juce::PluginDescription>& rows,
                                                     const juce::String& query, PluginSortField field, bool ascending,
                                                     PluginScanManager& manager)
{
    if (query.isEmpty())
    {
        // Both functions hold the manager by reference, which is enough because orderByField calls
        // them before it returns and doesn't keep them.
        PluginOrderKeys keys;
        keys.latencySamples
            = [&manager] (const juce::PluginDescription& d) { return manager.getReportedLatencySamples (d); };
        keys.hasLookahead
            = [&manager] (const juce::PluginDescription& d) { return manager.latencyDb.findMinVia (d).isNotEmpty(); };
        return orderByField (rows, field, ascending, keys);
    }

    // Prepared once per refresh (once per keystroke), not once per plugin.
    const PreparedPluginQuery prepared (query);
    std::vector<Scored> scored;
    scored.reserve ((size_t) rows.size());
    for (int i = 0; i < rows.size(); ++i)
    {
        const auto rank = rankPlugin (rows.getReference (i), prepared);
        if (rank.matched)
            scored.push_back ({ i, rank.tier, rank.position });
    }

    std::sort (scored.begin(), scored.end(),
               [&rows] (const Scored& a, const Scored& b)
               {
                   // The tier outweighs the position: tier 0 at position 5 comes before tier 1 at
                   // position 0. The name decides only when both are equal.
                   if (a.tier != b.tier)
                       return a.tier < b.tier;
                   if (a.position != b.position)
                       return a.position < b.position;
                   return rows.getReference (a.index).name.compareIgnoreCase (rows.getReference (b.index).name) < 0;
               });

    juce::Array<juce::PluginDescription> result;
    result.ensureStorageAllocated ((int) scored.size());
    for (const auto& s : scored)
        result.add (rows.getReference (s.index));
    return result;
}
} // namespace ko
