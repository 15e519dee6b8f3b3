#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace ko
{
class PluginScanManager;

/** Which of the plugin manager's lists: the whole catalogue ("All plugins"), My list or the
    Blacklist. Stored as an int where a value crosses a drag. */
enum PluginBucket : int
{
    catalogueBucket = 0,
    myListBucket = 1,
    blacklistBucket = 2
};

/** The order of the plugin manager's lists. Any value outside the named ones orders by name. */
enum PluginSortField : int
{
    sortByName = 0,
    sortByManufacturer = 1,
    sortByLatency = 2,
    sortByType = 3,
    sortByLookahead = 4
};

/** What a field order needs to know about a plugin beyond its description. Each function is
    called once per row, before sorting starts, never from inside a comparison: the answers can
    change under our feet (scans and loads store latencies from other threads), and a comparison
    that changes its mind half way through a sort is undefined behaviour. */
struct PluginOrderKeys
{
    std::function<int (const juce::PluginDescription&)> latencySamples; // -1 unknown, -2 unmeasurable
    std::function<bool (const juce::PluginDescription&)> hasLookahead;
};

/** The rows the manager's lists show for a search text (already trimmed by the caller).
    With text: only the rows the search ranking accepts, most relevant first; the field and
    direction play no part. Without: every row, ordered by the field in the given direction,
    ties falling back to the name ascending (letter case never counts). The input is left as
    it is. Message thread (it reads the scan manager's latencies and lookahead notes once per
    row). */
juce::Array<juce::PluginDescription> filterAndOrder (const juce::Array<juce::PluginDescription>& rows,
                                                     const juce::String& query, PluginSortField field, bool ascending,
                                                     PluginScanManager& manager);

/** The field order alone, with the per-row facts supplied by the caller. Reads each row's
    facts exactly once; an empty function reads as -1 or false. */
juce::Array<juce::PluginDescription> orderByField (const juce::Array<juce::PluginDescription>& rows,
                                                   PluginSortField field, bool ascending, const PluginOrderKeys& keys);
} // namespace ko
