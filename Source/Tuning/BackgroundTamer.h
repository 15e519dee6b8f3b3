#pragma once

#include "Tuning/ForeignProcessMonitor.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <unordered_map>

namespace ko
{

/** Keeps CPU-hungry processes of the current user away from the audio: while
    running, it samples the busiest processes every period and gives each one at
    or above the CPU threshold the weakest nice value (19), remembering its
    original value; stopping puts every one back.

    The tamed processes are also kept in the user settings under
    "tamer.tamedPids", so a run that ended without stopping the tamer is undone
    at the next start: when the tamer gets the settings (constructor or
    setSettings) it restores what an earlier run left there.

    Entry format: "pid:originalNice:startTime", entries joined with ",".
    startTime is the process's start time in clock ticks since boot (field 22
    of /proc/<pid>/stat). A process is only ever touched while its id, owner and
    start time all still match, since ids get reused. A reader of the older
    "pid:value" form still finds the id before the first ":".

    Raising a priority again (lowering a nice value) needs CAP_SYS_NICE or a
    matching RLIMIT_NICE; where the system refuses it, the restore logs a
    "[Tamer] ..." line and forgets the process.

    Everything runs on the message thread. */
class BackgroundTamer : public juce::Timer
{
public:
    /** With settings, undoes what an earlier run left tamed. */
    explicit BackgroundTamer (juce::ApplicationProperties* settings = nullptr);

    /** Stops the timer and restores every tamed process (no stop line). */
    ~BackgroundTamer() override;

    /** Gives the tamer the settings store (or null). New settings are first
        cleared of an earlier run's leftovers (restoreEarlierRunLeftovers);
        what this tamer has tamed so far is then written to them. */
    void setSettings (juce::ApplicationProperties* settings);

    /** Restores the processes an earlier run recorded in the settings and left
        tamed (only those whose id, owner and start time still match), removes
        the record, saves, and logs it. Nothing recorded: does nothing. The
        constructor with settings and setSettings call it already; calling it
        again finds nothing left. */
    void restoreEarlierRunLeftovers();

    /** Stores the threshold, starts running, scans at once, then every
        rescanSeconds (at least every millisecond), and logs the start line. */
    void start (float cpuThresholdPercent, int rescanSeconds);

    /** Stops scanning, restores every tamed process and logs the stop line. */
    void stop();

    /** One scan; does nothing unless running. */
    void scanOnce();

    /** Restores every tamed process, forgets them and removes the setting. */
    void restoreAllNow();

    bool isRunning() const noexcept { return running; }
    int getTamedCount() const noexcept { return (int) tamed.size(); }
    float getThreshold() const noexcept { return threshold; }

    /** Restricts which processes a scan may tame (default: any): a scan then
        looks at the busiest processes the filter accepts, and never touches
        the others. Lets a test keep the tamer to the processes it started. */
    void setCandidateFilter (std::function<bool (int pid)> accepts);

    void timerCallback() override;

    static constexpr const char* settingsKey = "tamer.tamedPids";

    /** How many of the busiest processes one scan looks at. */
    static constexpr int maxCandidates = 12;

    /** One tamed process as remembered. */
    struct TamedProcess
    {
        int originalNice = 0;
        std::uint64_t startTime = 0;
    };

    /** The setting's text for a set of tamed processes. */
    static juce::String formatEntries (const std::unordered_map<int, TamedProcess>& processes);

    /** Reads the setting's text; entries that are not "pid:nice:startTime" with
        a positive pid are dropped. */
    static std::unordered_map<int, TamedProcess> parseEntries (const juce::String& text);

private:
    juce::PropertiesFile* userSettings() const;
    bool restoreOne (int pid, const TamedProcess& process);
    void writeSetting();
    void removeSetting();

    ForeignProcessMonitor monitor;
    juce::ApplicationProperties* settings = nullptr;
    std::unordered_map<int, TamedProcess> tamed;
    std::function<bool (int)> candidateFilter;
    bool running = false;
    float threshold = 8.0f;

    JUCE_DECLARE_NON_COPYABLE (BackgroundTamer)
};

} // namespace ko
