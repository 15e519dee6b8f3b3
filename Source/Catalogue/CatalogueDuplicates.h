#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
/** Picks one entry among catalogue entries that are the same plugin in the same format
    installed more than once (an old and a new version side by side), so the load menus
    offer each plugin once: the newest version by file name, then the newest file. */
class CatalogueDuplicates
{
public:
    /** The highest version number in the file's name (extension removed): each number is
        read as major[.minor[.patch]] with at most 6 digits per part and ranks
        major * 1000000 + minor * 1000 + patch. -1 when the name holds no ASCII digit. */
    static juce::int64 versionRankFromPath (const juce::String& path);

    /** name|manufacturer|format, each trimmed, lower-cased: what makes two entries the same. */
    static juce::String duplicateKey (const juce::PluginDescription&);

    /** Keeps one entry per duplicate key, each survivor at its own place in the input order. */
    static juce::Array<juce::PluginDescription> reduce (const juce::Array<juce::PluginDescription>& entries);

private:
    /** True when candidate should replace kept (higher rank, later file, greater name). */
    static bool prefers (const juce::PluginDescription& candidate, const juce::PluginDescription& kept);
    static juce::int64 modificationMs (const juce::String& fileOrIdentifier);
};
} // namespace ko
