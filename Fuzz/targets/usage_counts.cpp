// The plugin usage counts ("pluginUsageCounts" in the user settings) as the application
// loads them at start. Afterwards every entry has a count of at least one and an identifier,
// and the entries saved by the store itself read back the same at the next start.

#include "HostFolders.h"

#include "Foundation/BoundedInput.h"
#include "UI/Plugins/PluginUsageStats.h"

namespace
{
juce::String describe (const std::vector<ko::PluginUsageStats::Entry>& entries)
{
    juce::String out;
    for (const auto& e : entries)
        out << e.count << " [" << e.identifier << "] [" << e.name << "]\n";
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace ko;
    fuzz::freshHome();
    auto& stats = PluginUsageStats::get();

    juce::String first;
    {
        auto properties = fuzz::openProperties();
        // The value reaches the store as the settings file's text does: the host refuses a
        // settings file that is not UTF-8 before JUCE reads it.
        const auto text = BoundedInput::readTextFile (fuzz::writeInput ("counts.txt", data, size), 1 << 20);
        if (! text.ok)
            return 0;
        properties->getUserSettings()->setValue ("pluginUsageCounts", text.text);
        stats.load (*properties);

        const auto entries = stats.allEntries();
        for (const auto& e : entries)
            KO_FUZZ_CHECK (e.count >= 1 && e.identifier.trim().isNotEmpty() && e.identifier == e.identifier.trim(),
                           "an entry has a count and an identifier: " + describe ({ e }));
        KO_FUZZ_CHECK (stats.topEntries ((int) entries.size()).size() == (int) entries.size(),
                       "every entry is among the top ones when all are asked for");

        first = describe (entries);
        stats.save();
    }

    auto properties = fuzz::openProperties();
    stats.load (*properties);
    const auto second = describe (stats.allEntries());
    KO_FUZZ_CHECK (first == second, "the saved counts read back the same:\n" + first + "\n---\n" + second);
    return 0;
}
