#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace ko
{

/** Process-wide switches that make the machine quieter during a live show.
    Start-up binds the settings and sets the applied flags; shutdown reads them
    and undoes what was applied. */
class LiveHardening
{
public:
    static LiveHardening& get();

    /** The application's settings; null until start-up binds them. The user
        settings file is taken from it at each use. */
    juce::ApplicationProperties* settings = nullptr;

    bool powerPlanApplied = false;
    bool schedulingApplied = false;
    bool pauseApplied = false;

    /** Stops (SIGSTOP) this user's background applications on the fixed list
        (sync, chat, music, game launchers, browsers, updaters), records them in
        the user settings and saves at once. Message thread only. */
    void applyPauseProcesses();

    /** Continues (SIGCONT) the recorded processes that are still the very
        processes that were stopped, then forgets the records and saves.
        Does nothing when nothing is recorded. Message thread only. */
    void restorePauseProcesses();

    /** True when a lower-cased executable file name is on the pause list. */
    static bool isPausableName (const juce::String& lowerCaseName);

private:
    LiveHardening() = default;
};

} // namespace ko
