#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <map>
#include <vector>

namespace ko
{

/** How often each plugin has been loaded into an insert slot, kept in the user
    settings as "pluginUsageCounts": one line per plugin, in identifier order,
    "count TAB identifier TAB name LF"; a TAB, CR or LF inside a name or identifier is
    written as a blank so that it cannot split its record. The most-loaded plugins head
    the picker.
    Message thread only. */
class PluginUsageStats
{
public:
    struct Entry
    {
        juce::String identifier; // juce::PluginDescription::createIdentifierString
        juce::String name;       // display name at the most recent load
        int count = 0;
    };

    static PluginUsageStats& get();

    /** Binds the settings and replaces every entry with those stored in them.
        Malformed lines are skipped. Does not save. */
    void load (juce::ApplicationProperties& settings);

    /** Counts one more load of the plugin, takes its current name, and saves. */
    void recordLoad (const juce::PluginDescription& description);

    /** Writes the whole store and saves the settings file at once. Does nothing
        while unbound or without a user settings file. */
    void save();

    /** Up to n entries, most loaded first; equal counts by identifier. */
    juce::Array<Entry> topEntries (int n) const;

    /** Every entry in identifier order. */
    std::vector<Entry> allEntries() const;

    /** Forgets one plugin (nothing when unknown) or all. Neither saves. */
    void remove (const juce::String& identifier);
    void removeAll();

    /** The stored text read into entries, by the rules load applies. */
    static std::map<juce::String, Entry> parse (const juce::String& text);

    /** The entries written as the stored text. */
    static juce::String format (const std::map<juce::String, Entry>& entries);

private:
    PluginUsageStats() = default;

    juce::ApplicationProperties* settings = nullptr;
    std::map<juce::String, Entry> entries; // juce::String's < is code-point order
};

} // namespace ko
