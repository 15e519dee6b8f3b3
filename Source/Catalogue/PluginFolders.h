#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "Catalogue/CatalogueListCodec.h"

#include <functional>
#include <string>
#include <unordered_set>

namespace ko
{
/** Where VST3 plugins live on disk: the folders searched, the entries under them, and the
    fingerprint (size and modification time) that tells an unchanged plugin file from a
    replaced one. Touches no shared state; any thread. */
class PluginFolders
{
public:
    /** The folders VST3 plugins are installed to here: ~/.vst3, /usr/lib/vst3 and
        /usr/local/lib/vst3, in that order. */
    static juce::FileSearchPath getDefaultVst3SearchPaths();

    /** The user's own folders from "vst3SearchPaths" (one per line): trimmed, blank lines
        dropped, duplicates dropped ignoring case (the first stays), at most the first two.
        Empty without a settings file. */
    static juce::StringArray getCustomSearchFolders (juce::PropertiesFile* settings);

    /** The defaults (when includeDefaults) followed by the custom folders, each folder once.
        A custom folder that is not an absolute path is left out. */
    static juce::FileSearchPath getConfiguredSearchPaths (bool includeDefaults, const juce::StringArray& customFolders);

    /** Every entry whose name ends in ".vst3" (any case) under the path's existing folders, file
        or bundle folder, by full path, in the order the file system lists them, folder by
        folder depth first. A ".vst3" entry is not entered. Folders reached through symbolic
        links are walked like folders, but each real folder at most once, so a link cycle
        ends. */
    static juce::StringArray listVst3EntriesOnDisk (const juce::FileSearchPath& path);

    /** Size and modification time (ms since 1970) of a plugin file; for a bundle, of its
        binary in Contents/<arch>-linux: "<Name>.so", else the first non-hidden file there
        by path ignoring case; for a bundle without one, of the folder itself. Both 0 for a
        missing path. */
    static FileFingerprint fingerprintOfFile (const juce::String& path);

    /** The folder of a bundle that holds its binary here, e.g. "x86_64-linux". */
    static juce::String bundleArchitectureFolder();

    //==============================================================================
    /** Visits the children of folder depth first, in the order the file system lists them,
        hidden ones included. visit (child, isFolder) returns true to enter a folder child.
        A folder is entered only when its canonical path is not in visited yet (and is then
        added), so links can never make the walk go round. shouldStop is asked before every
        child; the walk ends when it returns true. */
    using Visitor = std::function<bool (const juce::File& child, bool isFolder)>;
    static void walkFolder (const juce::File& folder, const Visitor& visit, std::unordered_set<std::string>& visited,
                            const std::function<bool()>& shouldStop = {});

    /** The canonical path of an existing folder (links and ".." resolved); empty when it
        cannot be resolved. */
    static std::string canonicalPath (const juce::File& folder);

    /** Existence and kind of a path, following links. */
    enum class Kind
    {
        missing,
        file,
        folder
    };
    static Kind kindOf (const juce::String& path, juce::int64* size = nullptr, juce::int64* modificationMs = nullptr);
};
} // namespace ko
