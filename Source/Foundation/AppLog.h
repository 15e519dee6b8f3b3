#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace ko::AppLog
{
constexpr juce::int64 maxInitialLogBytes = 262144;

/** Keeps only the last maxBytes of the file, from just after the first line break in
    them. A file without one (or unreadable) stays as it was. */
void trimToTail (const juce::File& log, juce::int64 maxBytes);

/** Opens "app.log" in the folder: trimmed to its last 256 KiB at a line break, the
    welcome block appended. The caller installs it as the current logger. When the file
    cannot be written, says so on standard error and returns null, so that with no
    current logger the log lines go to standard error. */
std::unique_ptr<juce::FileLogger> open (const juce::File& logFolder);

/** Replaces "startup-marker.txt": proof that the last start got past opening its log. */
void writeStartupMarker (const juce::File& logFolder);
} // namespace ko::AppLog
