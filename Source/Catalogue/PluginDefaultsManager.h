#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
/** The user's own starting state per plugin ("my default"): one small XML file per plugin
    in the "plugin-defaults" folder of the library folder. A default exists exactly while
    its file exists; nothing is held in memory, so one empty instance serves the whole rack.
    To remove a default, delete the file fileFor() names. Message thread only. */
class PluginDefaultsManager
{
public:
    struct DefaultData
    {
        juce::MemoryBlock state; // decoded plugin state; empty = no usable default
        int windowWidth = 0;     // stored editor size, 0 when none
        int windowHeight = 0;
    };

    /** Creates the defaults folder (whatever the outcome). */
    PluginDefaultsManager();

    /** <user application data>/Corradine/KOStagebay/plugin-defaults. Only names it. */
    static juce::File getDefaultsDir();

    /** The plugin's default file: format-manufacturer-name-hexid made a legal file name,
        plus ".xml", always a direct child of getDefaultsDir(). */
    static juce::File fileFor (const juce::PluginDescription&);

    /** True when the plugin's default file exists as a file. */
    bool hasDefault (const juce::PluginDescription&) const;

    /** The stored state and window size; an empty state when there is no usable default
        (missing file, larger than maxFileBytes, not a default document, nested too deep,
        damaged Base64). */
    DefaultData loadDefaultData (const juce::PluginDescription&) const;

    /** Captures the running instance's state (under the fault guard) and writes it as the
        plugin's default. Width or height below 1 keep the size the previous default recorded.
        False when the plugin faulted, gave an empty state or the file could not be written;
        an earlier default then stays as it was. */
    bool saveDefault (const juce::PluginDescription&, juce::AudioPluginInstance& instance, int windowWidth,
                      int windowHeight);

    /** The largest default file that is read (a plugin state, Base64-encoded). */
    static constexpr juce::int64 maxFileBytes = 128 * 1024 * 1024;

    /** The root tag of a default file. */
    static constexpr const char* rootTag = "KOPluginDefault";
};
} // namespace ko
