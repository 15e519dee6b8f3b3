#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <limits>

namespace ko
{
/** How well a plugin matches a search text. Smaller tiers and positions are more relevant;
    both are INT_MAX when the plugin does not match. */
struct PluginSearchRank
{
    static constexpr int noMatch = std::numeric_limits<int>::max();

    /** The position of a match that lies outside the plugin's name. */
    static constexpr int outsideName = 1000000;

    bool matched = false;
    int tier = noMatch;
    int position = noMatch;
};

/** Rates a plugin against the text typed into a plugin search box, looking only at its name
    and manufacturer. Tiers, the first that applies wins (letter case never counts):
      0  empty query (after trimming), or the name starts with it        position 0
      1  the manufacturer starts with it                                 position 1000000
      2  the name contains it                                            index of the first occurrence
      3  the manufacturer contains it                                    position 1000000
      4  two or more blank-separated words, each in the name or the
         manufacturer                                                    smallest index of a word in the
                                                                         name, else 1000000
    Indices count code points. No side effects, no lock, allocates nothing unless the query
    has blanks around it; any thread.

    Callers keep the matched plugins and order them by tier, then position, then name without
    regard to case. */
PluginSearchRank rankPlugin (const juce::PluginDescription& plugin, const juce::String& query);
} // namespace ko
