#pragma once

#include <juce_core/juce_core.h>

namespace ko::DiagnosticsPaths
{
/** Replaces the folder the log folder lives in. Start-up sets it once, before the log opens. */
void setLogBaseDirectory (const juce::File& base);

/** "KO Stagebay Logs" inside the base folder when it is an existing folder, else on the
    Desktop. Created on every call; a failure to create it is ignored. Any thread. */
juce::File getLogDirectory();

/** The current local time as every diagnostic stamp shows it (24-hour clock, seconds). */
juce::String timeText();
} // namespace ko::DiagnosticsPaths
