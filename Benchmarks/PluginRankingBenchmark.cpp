// What ranking the catalogue for a search box costs per keystroke, next to the plain
// filter it replaces (keep the plugins whose name contains the text, in catalogue order).
// The search text is typed one character at a time; every keystroke ranks the whole
// synthetic 5,000-plugin catalogue, keeps the matches and orders them as the plugin lists
// do (tier, position, name). Absolute times on shared machines are noise; read the ratio.

#include "Catalogue/PluginRanking.h"

#include "SyntheticCatalogue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace
{
using ko::bench::syntheticCatalogue;

struct Ranked
{
    int index;
    ko::PluginSearchRank rank;
};

// One keystroke as the plugin lists handle it.
size_t rankAndOrder (const juce::Array<juce::PluginDescription>& catalogue, const juce::String& text,
                     std::vector<Ranked>& out)
{
    out.clear();
    for (int i = 0; i < catalogue.size(); ++i)
        if (const auto rank = ko::rankPlugin (catalogue.getReference (i), text); rank.matched)
            out.push_back ({ i, rank });

    std::sort (
        out.begin(), out.end(),
        [&catalogue] (const Ranked& a, const Ranked& b)
        {
            if (a.rank.tier != b.rank.tier)
                return a.rank.tier < b.rank.tier;
            if (a.rank.position != b.rank.position)
                return a.rank.position < b.rank.position;
            return catalogue.getReference (a.index).name.compareIgnoreCase (catalogue.getReference (b.index).name) < 0;
        });
    return out.size();
}

// The baseline: a plain case-insensitive substring filter on the name.
size_t substringFilter (const juce::Array<juce::PluginDescription>& catalogue, const juce::String& text,
                        std::vector<int>& out)
{
    out.clear();
    for (int i = 0; i < catalogue.size(); ++i)
        if (catalogue.getReference (i).name.containsIgnoreCase (text))
            out.push_back (i);
    return out.size();
}

// Arguments: which search text is typed (0: a name, 1: maker and name, 2: no match).
void RankPerKeystroke (benchmark::State& state)
{
    static const auto catalogue = syntheticCatalogue (5000);
    const juce::String texts[] = { "tape echo", "kestrel delay mono", "zzz qqq" };
    const auto typed = texts[state.range (0)];

    std::vector<Ranked> ranked;
    std::vector<int> filtered;
    ranked.reserve ((size_t) catalogue.size());
    filtered.reserve ((size_t) catalogue.size());

    using Clock = std::chrono::steady_clock;
    Clock::duration rankTime {}, filterTime {};
    size_t keystrokes = 0;

    for (auto _ : state)
    {
        for (int length = 1; length <= typed.length(); ++length)
        {
            const auto text = typed.substring (0, length);

            const auto start = Clock::now();
            benchmark::DoNotOptimize (rankAndOrder (catalogue, text, ranked));
            const auto ranking = Clock::now();
            benchmark::DoNotOptimize (substringFilter (catalogue, text, filtered));
            const auto end = Clock::now();

            rankTime += ranking - start;
            filterTime += end - ranking;
            ++keystrokes;
        }
    }

    const auto micros = [] (Clock::duration d) { return std::chrono::duration<double, std::micro> (d).count(); };
    const auto perKeystroke = (double) std::max<size_t> (1, keystrokes);
    state.counters["plugins"] = catalogue.size();
    state.counters["rank_us_per_key"] = micros (rankTime) / perKeystroke;
    state.counters["filter_us_per_key"] = micros (filterTime) / perKeystroke;
    state.counters["rank/filter"] = filterTime.count() > 0 ? micros (rankTime) / micros (filterTime) : 0.0;
    state.SetLabel (typed.toStdString());
}

BENCHMARK (RankPerKeystroke)->ArgName ("text")->DenseRange (0, 2)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace

