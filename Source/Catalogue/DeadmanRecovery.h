#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
class PluginScanManager;

/** Turns the dead-man files a crashed run left in the log folder into in-host crasher marks,
    so that a plugin that brought the host down while being measured inside it is never
    measured there again. Each file found is removed, so one crash is reported once.

    A file's content only ever names a plugin: it is never used as a path.

    A measure child (settings writes suppressed) reads and removes only its own probe
    dead-man file; the host's numbered and scan dead-man files are the host's records and
    are left alone. */
class DeadmanRecovery
{
public:
    /** Runs once, while the manager is built, before any scan or measurement can start. */
    static void recover (PluginScanManager& manager);

    /** The trimmed content of a dead-man file; empty when it is missing, a folder, or
        unreadable. */
    static juce::String readIdentifier (const juce::File& file);
};
} // namespace ko
