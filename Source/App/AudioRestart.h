#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>

namespace ko
{
class AudioEngine;

/** Starting the host again onto the open session, when a libjack call of this process
    will not return (the server answers other clients, but this process's library waits
    on a lock that nobody will release). Only a new process has the library back.

    The process image is replaced in place (same process id, same command line): a
    supervisor or a script waiting for the host keeps waiting for the same process, and
    the JACK client of the old image goes with it. Before that, the session is written as
    it is, edits not yet saved included, and the next start opens it as it was, without
    the welcome panel: the show goes on. Message thread only. */
struct AudioRestart
{
    /** The note the restart leaves for the next start: "audio-restart.xml" in the log folder. */
    static juce::File noteFile();

    /** Writes the session state and the settings, ends the host's child processes and
        replaces this process by a new start of the executable. Returns only when the new
        start could not be made (logged). */
    static void restartOntoOpenSession (AudioEngine& engine, juce::ApplicationProperties& properties,
                                        const juce::String& why);

    /** At a normal start: when the previous image restarted, opens the session as it
        was (its file, its unsaved edits, its modified flag), keeps trying the device of
        the settings until it opens, and returns true. */
    static bool resumeAfterRestart (AudioEngine& engine);

    /** Writes the note and the session state for the next start; false when nothing
        could be written (logged). Separate from the replacing, for tests. */
    static bool writeNote (AudioEngine& engine, const juce::String& why);

    /** Installs the engine's hooks for a JACK call that will not return: the probe child
        (this executable with the probe switch), the notice (showNotice puts it on
        screen), and the restart a moment after the notice is up. */
    static void install (AudioEngine& engine, juce::ApplicationProperties& properties,
                         std::function<void (const juce::String&)> showNotice);

    /** How long the notice stands before the process is replaced, so that it is seen. */
    static constexpr int noticeBeforeRestartMs = 1500;
};
} // namespace ko
