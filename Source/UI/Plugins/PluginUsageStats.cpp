/*
 * Counts how often each plugin has been loaded and keeps the counts in the user settings as text,
 * one line per plugin: count, TAB, identifier, TAB, name. load() must come first, since it
 * supplies the settings object and replaces the entries in memory; after that recordLoad() raises
 * a count and saves at once. topEntries() ranks the entries for display.
 */
#include "UI/Plugins/PluginUsageStats.h"

#include "Foundation/TextNumbers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace ko
{

namespace
{
const char* const usageCountsKey = "pluginUsageCounts";

// Lines end at LF, CR LF or a lone CR.
juce::StringArray splitLines (const juce::String& text)
{
    juce::StringArray lines;
    auto p = text.getCharPointer();
    auto lineStart = p;

    for (;;)
    {
        const auto c = *p;

        if (c == 0 || c == '\n' || c == '\r')
        {
            lines.add (juce::String (lineStart, p));

            if (c == 0)
                break;

            ++p;
            // Reading the next character is valid because c was not the terminator. CR LF counts
            // as one break, so it yields no empty line in between.
            if (c == '\r' && *p == '\n')
                ++p;

            lineStart = p;
            continue;
        }

        ++p;
    }

    return lines;
}

// Empty fields are kept: n TABs give n + 1 fields, and an empty line gives a single empty one.
juce::StringArray splitAtTabs (const juce::String& line)
{
    juce::StringArray fields;
    int start = 0;

    for (;;)
    {
        const int tab = line.indexOfChar (start, '\t');

        if (tab < 0)
        {
            fields.add (line.substring (start));
            return fields;
        }

        fields.add (line.substring (start, tab));
        start = tab + 1;
    }
}

// A TAB or line break inside a name or identifier would split its record when read back.
juce::String oneField (const juce::String& text)
{
    // The two strings pair up character by character, so they must stay equally long.
    return text.containsAnyOf ("\t\r\n") ? text.replaceCharacters ("\t\r\n", "   ") : text;
}

} // namespace

PluginUsageStats& PluginUsageStats::get()
{
    static PluginUsageStats instance;
    return instance;
}

// Skips a line with fewer than two fields, a count below 1 or a blank identifier. A missing name
// becomes empty, and for a repeated identifier the last line wins.
std::map<juce::String, PluginUsageStats::Entry> PluginUsageStats::parse (const juce::String& text)
{
    std::map<juce::String, Entry> parsed;

    for (const auto& line : splitLines (text))
    {
        const auto fields = splitAtTabs (line);

        if (fields.size() < 2)
            continue;

        const int count = leadingInteger (fields[0]);
        const auto identifier = fields[1].trim();

        if (count < 1 || identifier.isEmpty())
            continue;

        parsed[identifier] = { identifier, fields.size() > 2 ? fields[2] : juce::String(), count };
    }

    return parsed;
}

// Each record ends in a line break, so splitLines() returns one empty line at the end, which
// parse() skips.
juce::String PluginUsageStats::format (const std::map<juce::String, Entry>& entries)
{
    juce::String text;

    for (const auto& [key, entry] : entries)
        text << juce::String (entry.count) << "\t" << oneField (entry.identifier) << "\t" << oneField (entry.name)
             << "\n";

    return text;
}

void PluginUsageStats::load (juce::ApplicationProperties& applicationSettings)
{
    JUCE_ASSERT_MESSAGE_THREAD
    settings = &applicationSettings;
    entries.clear();

    if (auto* userSettings = settings->getUserSettings())
        entries = parse (userSettings->getValue (usageCountsKey, {}));
}

void PluginUsageStats::recordLoad (const juce::PluginDescription& description)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto identifier = description.createIdentifierString();
    auto& entry = entries[identifier];

    entry.identifier = identifier;
    entry.name = description.name;
    // Stops at the largest int, since signed overflow is undefined.
    if (entry.count < INT_MAX)
        ++entry.count;

    save();
}

void PluginUsageStats::save()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* userSettings = settings != nullptr ? settings->getUserSettings() : nullptr;

    // Before load() has run there is nowhere to write, and the counts live in memory only.
    if (userSettings == nullptr)
        return;

    userSettings->setValue (usageCountsKey, format (entries));
    userSettings->saveIfNeeded();
}

// Counts a 3, b 3 and c 9 come out as c, a, b. Zero or a negative n gives an empty array, and a
// large n gives every entry.
juce::Array<PluginUsageStats::Entry> PluginUsageStats::topEntries (int n) const
{
    std::vector<Entry> sorted = allEntries();

    // The map already yields identifier order; a stable sort by count keeps it
    // among equal counts.
    std::stable_sort (sorted.begin(), sorted.end(), [] (const Entry& a, const Entry& b) { return a.count > b.count; });

    juce::Array<Entry> top;

    for (std::size_t i = 0; i < sorted.size() && static_cast<int> (i) < n; ++i)
        top.add (sorted[i]);

    return top;
}

std::vector<PluginUsageStats::Entry> PluginUsageStats::allEntries() const
{
    std::vector<Entry> all;
    all.reserve (entries.size());

    for (const auto& [key, entry] : entries)
        all.push_back (entry);

    return all;
}

// Changes only the map, and an unknown identifier is ignored; the stored text follows at the next
// save().
void PluginUsageStats::remove (const juce::String& identifier)
{
    JUCE_ASSERT_MESSAGE_THREAD
    entries.erase (identifier);
}

void PluginUsageStats::removeAll()
{
    JUCE_ASSERT_MESSAGE_THREAD
    entries.clear();
}

} // namespace ko
