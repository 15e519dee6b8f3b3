#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <limits>
#include <vector>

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
    Indices count code points. No side effects, no lock; any thread. This form trims the
    query on every call (a copy when it has blanks around it): to rank many plugins against
    one text, prepare it once (PreparedPluginQuery below).

    Callers keep the matched plugins and order them by tier, then position, then name without
    regard to case. */
PluginSearchRank rankPlugin (const juce::PluginDescription& plugin, const juce::String& query);

/** A search text made ready once per keystroke for ranking many plugins: trimmed, split into
    its words, and with a table that rejects most non-matching starting characters without a
    case conversion. Ranking with it gives exactly what rankPlugin (plugin, text) gives, and
    allocates nothing per plugin. Holds its own reference to the text (the needles point into
    it; copies share it); immutable after construction, so any number of threads may rank
    with one. */
class PreparedPluginQuery
{
public:
    explicit PreparedPluginQuery (const juce::String& query);

    bool isEmpty() const noexcept { return text.isEmpty(); }
    const juce::String& getTrimmedText() const noexcept { return text; }

    /** One run of code points of the trimmed text, ready for a search. */
    struct Needle
    {
        juce::String::CharPointerType start { nullptr };
        int length = 0;
        juce::juce_wchar first = 0;
        // For each ASCII character: whether it equals `first` ignoring case.
        std::array<bool, 128> asciiStartsMatch {};
    };

    const Needle& getWhole() const noexcept { return whole; }
    const std::vector<Needle>& getWords() const noexcept { return words; }

private:
    juce::String text;
    Needle whole;
    std::vector<Needle> words;
};

PluginSearchRank rankPlugin (const juce::PluginDescription& plugin, const PreparedPluginQuery& query) noexcept;
} // namespace ko
