#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace ko
{
/** Set in a measure child: every settings, journal and latency-file write of the
    catalogue becomes nothing, so a child never touches the host's records. */
extern std::atomic<bool> gSettingsWritesSuppressed;

/** Set in a measure child: names the child's own probe dead-man file. */
extern juce::String gDeadmanSuffix;

/** What the command line asks this process to be. Every test is a plain substring
    test on the whole command line. */
struct ProcessMode
{
    bool scannerChildRequested = false;
    bool releaseCpuReservation = false;
    bool measureChildMode = false;
    juce::String measureChildPoolId;
    bool measureChildPoolIdValid = true;
    bool benchMode = false;
    juce::File benchSpecFile;
    bool scanBenchMode = false;
    juce::File scanBenchResultFile;

    bool isHeadless() const noexcept { return measureChildMode || benchMode || scanBenchMode; }

    /** What the start runs once the message loop does: the first of these the command
        line asks for, in this order. */
    enum class StartAction
    {
        measureChild,
        scanBench,
        bench,
        normal
    };

    StartAction startAction() const noexcept
    {
        return measureChildMode ? StartAction::measureChild
             : scanBenchMode    ? StartAction::scanBench
             : benchMode        ? StartAction::bench
                                : StartAction::normal;
    }

    static ProcessMode parse (const juce::String& commandLine);

    /** True when the command line carries any switch of a second process (the five
        mode tokens and the CPU-reservation switches). */
    static bool allowsMoreThanOneInstance (const juce::String& commandLine);

    /** A pool id becomes part of file names: only letters, digits, "_" and "-", 1 to 32. */
    static bool isValidPoolId (const juce::String& poolId);
};
} // namespace ko
