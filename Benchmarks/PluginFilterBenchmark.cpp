// What the slot picker costs per keystroke, next to the plain filter a picker could use
// instead (keep the plugins whose name contains the text, in catalogue order, as rows).
// The search text is typed one character at a time into a picker over a synthetic
// 5,000-plugin catalogue; each keystroke ranks every candidate, keeps the matches, orders
// them and refreshes the table, and the plain filter builds the same kind of row list in the
// same run. Absolute times on shared machines are noise; read the ratio (goal: <= 2).
// Needs a display: run under xvfb-run.

#include "Catalogue/PluginRanking.h"
#include "UI/Plugins/PluginPickerDialog.h"

#include "SyntheticCatalogue.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace
{
using ko::bench::syntheticCatalogue;

// The baseline: a plain case-insensitive substring filter on the name, producing rows.
int substringFilter (const juce::Array<juce::PluginDescription>& catalogue, const juce::String& text,
                     juce::Array<juce::PluginDescription>& rows)
{
    rows.clearQuick();
    for (const auto& d : catalogue)
        if (d.name.containsIgnoreCase (text))
            rows.add (d);
    return rows.size();
}

using Clock = std::chrono::steady_clock;

double micros (Clock::duration d)
{
    return std::chrono::duration<double, std::micro> (d).count();
}

// Arguments: which search text is typed (0: a name, with the blank after the first word;
// 1: maker and name; 2: no match).
void PickerPerKeystroke (benchmark::State& state)
{
    static const auto catalogue = syntheticCatalogue (5000);
    const juce::String texts[] = { "tape echo", "kestrel delay mono", "zzz qqq" };
    const auto typed = texts[state.range (0)];

    ko::PluginPickerDialog picker (catalogue, {}, [] (const juce::PluginDescription& d) { return d.uniqueId & 1023; });
    picker.setPanelMode ("Load into slot 1");
    juce::Array<juce::PluginDescription> filtered;
    filtered.ensureStorageAllocated (catalogue.size());

    Clock::duration pickerTime {}, filterTime {}, rankTime {};
    size_t keystrokes = 0;

    for (auto _ : state)
    {
        for (int length = 1; length <= typed.length(); ++length)
        {
            const auto text = typed.substring (0, length);
            picker.getSearchField().setText (text, false);

            const auto start = Clock::now();
            picker.rebuildFilter();
            benchmark::DoNotOptimize (picker.getVisibleRows().size());
            const auto picked = Clock::now();
            benchmark::DoNotOptimize (substringFilter (catalogue, text, filtered));
            const auto plain = Clock::now();

            // Ranking alone, as the plugin lists use it, with the query prepared once.
            const ko::PreparedPluginQuery query (text);
            int matched = 0;
            for (const auto& d : catalogue)
                matched += ko::rankPlugin (d, query).matched ? 1 : 0;
            benchmark::DoNotOptimize (matched);
            const auto ranked = Clock::now();

            pickerTime += picked - start;
            filterTime += plain - picked;
            rankTime += ranked - plain;
            ++keystrokes;
        }
    }

    const auto perKeystroke = (double) std::max<size_t> (1, keystrokes);
    state.counters["plugins"] = catalogue.size();
    state.counters["picker_us_per_key"] = micros (pickerTime) / perKeystroke;
    state.counters["filter_us_per_key"] = micros (filterTime) / perKeystroke;
    state.counters["picker/filter"] = filterTime.count() > 0 ? micros (pickerTime) / micros (filterTime) : 0.0;
    state.counters["rank/filter"] = filterTime.count() > 0 ? micros (rankTime) / micros (filterTime) : 0.0;
    state.SetLabel (typed.toStdString());
}

BENCHMARK (PickerPerKeystroke)->ArgName ("text")->DenseRange (0, 2)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace
