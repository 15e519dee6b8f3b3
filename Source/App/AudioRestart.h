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
    it is, edits not yet saved included, and the next start opens it as it was, in the
    mode it was in, without the welcome panel: the show goes on. Message thread only. */
struct AudioRestart
{
    /** The note the restart leaves for the next image: "audio-restart.xml" in the log folder. */
    static juce::File noteFile();

    /** The rack as it played, for the next image: "audio-restart-session.kosn" in the log
        folder. The only state file a note is ever taken with. */
    static juce::File stateFile();

    /** What writeNote left for the next image. */
    struct Written
    {
        /** The note is on disk, synced and read back: the next image takes it up. */
        bool note = false;
        /** The rack as it plays is on disk beside it, synced and read back. */
        bool state = false;
    };

    /** Writes the session state and then the note for the next image, each durably and
        read back. When the note cannot be had, neither is left on disk (logged). Separate
        from the replacing, for tests. recoveryCandidate: the session of a crashed run that
        the user is still being asked about (empty when none); the next image asks again,
        since the marker it came from was deleted before the question. */
    static Written writeNote (AudioEngine& engine, const juce::String& why,
                              const juce::File& recoveryCandidate = {});

    /** Writes the note, the state and the settings, ends the host's child processes and
        replaces this process by a new start of the executable. Returns only when the new
        start could not be made: the note and the state are gone again, and the engine is
        told (AudioEngine::jackRestartFailed), which says so on screen and tries again. */
    static void restartOntoOpenSession (AudioEngine& engine, juce::ApplicationProperties& properties,
                                        const juce::String& why, const juce::File& recoveryCandidate = {});

    /** What a start found of the image before it. */
    struct Resumed
    {
        /** This start is the restart of this process's previous image: it took up its note. */
        bool restarted = false;
        /** The session the note named, whatever became of it (empty: the session was untitled). */
        juce::File session;
        /** The session that note named is open now under its own file. */
        bool sessionOpen = false;
        /** The session had changes not yet saved (an untitled rack always counts as one). */
        bool hadUnsavedChanges = false;
        /** The rack came back as it played, those changes included. */
        bool rackAsItPlayed = false;
        /** The session file that could not be opened, as the Open flow tells it
            (SessionManager::lastLoadFailure); empty when none. */
        juce::File notOpened;
        /** The previous image was in Live mode, and this one is again. */
        bool live = false;
        /** This start is the restart of this process's previous image, but its note could
            not be taken up (its age, on the clock that does not step, is not that of a
            restart just made): nothing came back from it, and the start goes on as any. */
        bool notTakenUp = false;
        /** The session of a crashed run that the previous image was still asking about,
            when it is still a session file to offer (the marker's checks); empty when none. */
        juce::File recoveryCandidate;

        explicit operator bool() const noexcept { return restarted; }
    };

    /** At a normal start: takes up the note only when this process's previous image wrote
        it (same process, same start, within minutes on the clock that does not step), opens
        the session as it was (its file, its unsaved edits, its modified flag, its mode),
        keeps trying the device of the settings until it opens. A note of the previous image
        that is not taken up is told (notTakenUp), and the device is tried likewise. The note
        and the state are removed whatever they held. */
    static Resumed resumeAfterRestart (AudioEngine& engine);

    /** What the band says after the restart: which session came back, and whether its
        unsaved changes did. */
    static juce::String describe (const Resumed& resumed);

    /** Installs the engine's hooks for a JACK call that will not return: the probe child
        (this executable with the probe switch), the notice (showNotice puts it on
        screen), and the restart when the engine says (AudioEngine::delayBeforeRestartMs):
        a moment after the notice is up, or at the pace of the tries after a failed one.
        unansweredRecoveryCandidate tells, at the moment of the restart, which crashed
        session the user is still being asked about (empty when none). */
    static void install (AudioEngine& engine, juce::ApplicationProperties& properties,
                         std::function<void (const juce::String&)> showNotice,
                         std::function<juce::File()> unansweredRecoveryCandidate);
};
} // namespace ko
