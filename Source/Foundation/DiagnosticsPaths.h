#pragma once

#include <juce_core/juce_core.h>

namespace ko::DiagnosticsPaths
{
/** Replaces the folder the log folder lives in. Start-up sets it once, before the log opens. */
void setLogBaseDirectory (const juce::File& base);

/** "KO Stagebay Logs" inside the base folder when it is an existing folder, else on the
    Desktop. Created on every call; a failure to create it is ignored. Any thread. */
juce::File getLogDirectory();

/** The in-host latency probe's dead-man file: "probe-deadmansfile.txt" in the log folder,
    or "probe-deadmansfile-<suffix>.txt" when `gDeadmanSuffix` is set (a measure child, so
    that parallel children never share one). A suffix holding anything but letters, digits,
    '_' and '-' has those characters replaced by '_', so it can never leave the folder. */
juce::File getProbeDeadMansFile();

/** "probe-deadman-<n>.txt" in the log folder, n = 0..63: the host writes one around each
    plugin instantiation of a slot load (DeadmanRecovery::LoadMark), so that a plugin that
    takes the host down while it is created is known at the next start. */
juce::File getNumberedProbeDeadManFile (int n);

/** How many numbered probe dead-man files there can be. */
constexpr int numNumberedProbeDeadManFiles = 64;

/** "scan-deadmansfile.txt" in the log folder: the dead-man file each scan is handed. */
juce::File getScanDeadMansFile();

/** The current local time as every diagnostic stamp shows it (24-hour clock, seconds). */
juce::String timeText();
} // namespace ko::DiagnosticsPaths
