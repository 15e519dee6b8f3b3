/*
 * Reduces catalogue entries that describe the same plugin to one apiece. reduce groups entries by
 * duplicateKey, which leaves the version out, and asks prefers to settle each clash. That
 * comparison ranks the number in the file name first, then the modification time, then the path
 * text. Nothing is stored between calls, but the disk is consulted when two ranks are equal, so
 * results can change with the files.
 */
#include "Catalogue/CatalogueDuplicates.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace ko
{
namespace
{
// Only the name counts: "Plugins 2/Comp.vst3" must not rank as version 2.
juce::String nameWithoutExtension (const juce::String& path)
{
    // lastIndexOfChar gives -1 without a slash, so the name then starts at 0. Dropping the
    // extension matters: the 3 in "Comp.vst3" would otherwise rank as 3000000.
    const auto lastSlash = path.lastIndexOfChar ('/') + 1;
    const auto lastDot = path.lastIndexOfChar ('.');
    return lastDot > lastSlash ? path.substring (lastSlash, lastDot) : path.substring (lastSlash);
}

bool isAsciiDigit (juce::juce_wchar c)
{
    return c >= '0' && c <= '9';
}

// Reads up to maxDigits digits at text[pos], advancing pos.
juce::int64 readDigits (const juce::String& text, int& pos, int maxDigits)
{
    juce::int64 value = 0;
    // The digit limit keeps the rank far inside 64 bits. Digits past it stay unread at pos, so the
    // caller's loop takes them as a new number.
    for (int n = 0; n < maxDigits && pos < text.length() && isAsciiDigit (text[pos]); ++n, ++pos)
        value = value * 10 + (text[pos] - '0');
    return value;
}

bool dotThenDigitAt (const juce::String& text, int pos)
{
    return pos + 1 < text.length() && text[pos] == '.' && isAsciiDigit (text[pos + 1]);
}
} // namespace

juce::int64 CatalogueDuplicates::versionRankFromPath (const juce::String& path)
{
    const auto name = nameWithoutExtension (path);
    juce::int64 best = -1;

    for (int pos = 0; pos < name.length();)
    {
        if (! isAsciiDigit (name[pos]))
        {
            ++pos;
            continue;
        }

        const auto major = readDigits (name, pos, 6);
        juce::int64 minor = 0, patch = 0;

        if (dotThenDigitAt (name, pos))
        {
            ++pos;
            minor = readDigits (name, pos, 6);

            if (dotThenDigitAt (name, pos))
            {
                ++pos;
                patch = readDigits (name, pos, 6);
            }
        }

        // "Synth 2.10.3" gives 2 * 1000000 + 10 * 1000 + 3 = 2010003 and beats "Synth 2.9" at
        // 2009000, which a plain text comparison would order the other way.
        best = std::max (best, major * 1000000 + minor * 1000 + patch);
    }

    return best;
}

juce::String CatalogueDuplicates::duplicateKey (const juce::PluginDescription& d)
{
    // Each part trimmed: a stray blank in one vendor's metadata must not make a second entry.
    return (d.name.trim() + "|" + d.manufacturerName.trim() + "|" + d.pluginFormatName.trim()).toLowerCase();
}

juce::int64 CatalogueDuplicates::modificationMs (const juce::String& fileOrIdentifier)
{
    // Audio Unit identifiers and other non-paths have no file: they count as time 0.
    if (! juce::File::isAbsolutePath (fileOrIdentifier))
        return 0;
    const juce::File file (fileOrIdentifier);
    return file.exists() ? file.getLastModificationTime().toMilliseconds() : 0;
}

bool CatalogueDuplicates::prefers (const juce::PluginDescription& candidate, const juce::PluginDescription& kept)
{
    // A name without digits ranks -1, so it loses to a numbered one before the disk is touched.
    const auto candidateRank = versionRankFromPath (candidate.fileOrIdentifier);
    const auto keptRank = versionRankFromPath (kept.fileOrIdentifier);
    if (candidateRank != keptRank)
        return candidateRank > keptRank;

    const auto candidateTime = modificationMs (candidate.fileOrIdentifier);
    const auto keptTime = modificationMs (kept.fileOrIdentifier);
    if (candidateTime != keptTime)
        return candidateTime > keptTime;

    // Strictly greater: paths equal but for case leave the earlier entry in place.
    return candidate.fileOrIdentifier.compareNatural (kept.fileOrIdentifier, false) > 0;
}

juce::Array<juce::PluginDescription> CatalogueDuplicates::reduce (const juce::Array<juce::PluginDescription>& entries)
{
    if (entries.size() < 2)
        return entries;

    // Flags by index, not removals, keep the input order. For A v1, B, A v2 the flags end as
    // false, true, true, giving B, A v2.
    std::vector<bool> keep ((size_t) entries.size(), true);
    std::unordered_map<juce::String, int> keptIndexByKey;

    for (int i = 0; i < entries.size(); ++i)
    {
        const auto key = duplicateKey (entries.getReference (i));
        const auto found = keptIndexByKey.find (key);

        if (found == keptIndexByKey.end())
        {
            keptIndexByKey.emplace (key, i);
            continue;
        }

        if (prefers (entries.getReference (i), entries.getReference (found->second)))
        {
            // Clear the old winner's flag before its index is overwritten.
            keep[(size_t) found->second] = false;
            found->second = i;
        }
        else
        {
            keep[(size_t) i] = false;
        }
    }

    juce::Array<juce::PluginDescription> result;
    for (int i = 0; i < entries.size(); ++i)
        if (keep[(size_t) i])
            result.add (entries.getReference (i));
    return result;
}
} // namespace ko
