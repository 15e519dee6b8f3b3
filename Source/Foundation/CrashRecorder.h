#pragma once

#include <juce_core/juce_core.h>

namespace ko::CrashRecorder
{
/** Makes the application crash handler and the terminate hook record fatal crashes
    into "app.log" and "crash.log" of the log folder. Everything the handler needs is
    prepared here, so that inside the signal handler it only formats into stack
    buffers and writes with write(2). The calling thread gets an alternate signal stack,
    so that its stack overflowing is recorded as well. */
void install (const juce::File& logFolder, const juce::String& crashRecordName = "crash.log");

/** The handler itself, as JUCE's crash dispatcher calls it. */
void onApplicationCrash (void*);

/** Reads and deletes the crash record of the previous run. Returns its text (empty
    when the file could not be read), or nothing when there was no record. */
std::optional<juce::String> takePreviousCrashRecord (const juce::File& logFolder);
} // namespace ko::CrashRecorder
