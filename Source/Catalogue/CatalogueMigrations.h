#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
class PluginScanManager;
class CatalogueStore;

/** Brings data of older program states up to date while the catalogue loads, and removes
    one kind of duplicate from the catalogue. Runs on the constructing thread, before the
    manager is shared. */
class CatalogueMigrations
{
public:
    /** Once: moves the legacy per-identifier latencies of "pluginLatencies" into the run and
        into the latency database, keyed by plugin and version, and (once) drops legacy zeros,
        which meant "not measured yet" as often as "no latency". Marks itself done in
        "latencyDatabaseMigrated" / "latencyTriStateMigrated" only when the latency file was
        written. Nothing while settings writes are suppressed. */
    static void migrateLegacyLatencies (PluginScanManager& manager, CatalogueStore& store,
                                        const juce::File& latencyFile);

    /** name (lower case) | unique id (else the deprecated id) in hex | version. */
    static juce::String purgeKey (const juce::PluginDescription& plugin);

    /** The ".vst3" bundle folder that encloses a file, looking at most 64 folders up; a
        default File when there is none. */
    static juce::File enclosingBundle (const juce::String& fileOrIdentifier);

    /** Removes catalogue entries whose file lies inside a ".vst3" bundle that the catalogue
        also holds, as the same plugin, under the bundle itself; asks for a full save when it
        removed any. Returns how many it removed. */
    static int purgeBundleInnerDuplicates (PluginScanManager& manager);

    /** Once, when the catalogue is not empty: puts every catalogued plugin that is not user
        blacklisted into My list, switches "show all plugins" off and saves. Nothing while
        settings writes are suppressed. */
    static void seedMyList (PluginScanManager& manager, CatalogueStore& store);
};
} // namespace ko
