#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
class PluginScanManager;

/** Turns the dead-man files a crashed run left in the log folder into in-host crasher marks,
    so that a plugin that brought the host down while being measured or created inside it
    is never measured or loaded there again. Each file found is removed, so one crash is
    reported once.

    A file's content only ever names a plugin: it is never used as a path.

    A measure child (settings writes suppressed) reads and removes only its own probe
    dead-man file; the host's numbered and scan dead-man files are the host's records and
    are left alone. */
class DeadmanRecovery
{
public:
    /** Runs once, while the manager is built, before any scan or measurement can start. */
    static void recover (PluginScanManager& manager);

    /** The identifier a dead-man file names: the first line of its trimmed content,
        trimmed; empty when the file is missing, a folder, or unreadable. */
    static juce::String readIdentifier (const juce::File& file);

    /** Brackets the creation of one plugin instance in the host: the plugin's identifier
        (and, on a second line, "loading " and its name) goes into the first free numbered
        dead-man file, written and synced to disk before the constructor returns, and the
        file is removed when the mark is destroyed. A plugin that takes the process down
        meanwhile leaves the file behind, and the next start's recovery makes it an in-host
        crasher, which the load path refuses.

        A log folder that cannot take the file costs only the mark (logged): the load goes
        on. Message thread. */
    class LoadMark
    {
    public:
        LoadMark (const juce::String& identifier, const juce::String& pluginName);
        ~LoadMark();

        /** The file written; juce::File() when none could be. */
        const juce::File& getFile() const noexcept { return file; }

    private:
        juce::File file;

        JUCE_DECLARE_NON_COPYABLE (LoadMark)
    };
};
} // namespace ko
