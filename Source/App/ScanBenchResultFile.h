#pragma once

#include <juce_core/juce_core.h>

#include "Catalogue/PluginScanManager.h"

namespace ko
{
/** The text file a scan-bench run leaves for people to read: a few key=value lines about
    the scan, then the scan's own log. Lines end with CR LF so the file reads the same in
    every editor the results are passed around in. */
struct ScanBenchResultFile
{
    /** The process's exit status after a scan-bench run. */
    enum ExitStatus
    {
        written = 0,
        noEngine = 2,
        watchdogFired = 3,
        notWritten = 4 ///< the scan ended but its result could not be stored
    };

    /** The whole file: header, counts, whole seconds (elapsedMs / 1000, rounded down), the
        shell lane's status, a blank line, then every scan log line in order. */
    static juce::String compose (const juce::String& version, const PluginScanManager::ScanProgress& progress,
                                 juce::uint32 elapsedMs, const juce::String& wavesStatus,
                                 const juce::StringArray& scanLog);

    /** Writes text to a new file beside target and renames it over target, so a reader
        sees the old file or the new one, never half of one. Creates target's folder when
        missing. On failure target is unchanged and the result says why. */
    static juce::Result replace (const juce::File& target, const juce::String& text);

    /** Appends "WATCHDOG TIMEOUT" and CR LF, keeping whatever the file held. False when the
        file cannot be opened or written. */
    static bool appendWatchdogLine (const juce::File& target);
};
} // namespace ko
