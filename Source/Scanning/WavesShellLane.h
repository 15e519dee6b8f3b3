#pragma once

#include "Catalogue/CatalogueListCodec.h"
#include "Scanning/ParallelScanPool.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <unordered_map>

namespace ko
{
class PluginScanManager;

/** What reading one vendor shell came to. */
struct WavesShellOutcome
{
    int plugins = 0;
    bool timedOut = false;
    bool budgetSpent = false;
    bool crashed = false;
    bool factoryEmpty = false;

    /** Answered with nothing, without a time-out, a spent budget or a crash. */
    bool isCleanEmpty() const noexcept { return plugins == 0 && ! timedOut && ! budgetSpent && ! crashed; }
};

/** What the shell readers share with the scan: where results go, the stop flag, and the
    number of shell plugins exposed in this scan. */
struct WavesLaneContext
{
    PluginScanManager& manager; ///< status line, active flag and log
    juce::String formatName;
    std::function<bool()> shouldStop;
    std::function<void (const ParallelSubprocessScanPool::Result&)> handleResult;
    juce::File childExecutable; ///< empty: this executable

    int pluginTotal = 0; ///< written by the lane thread (or the scanner thread) only

    int attemptLimitMs = 600000; ///< the one-child pool's per-file limit
    int shellBudgetMs = 600000;  ///< no new attempt after this
    int laneBudgetMs = 900000;   ///< no new shell after this
    int retryPauseMs = 800;
};

/** Reads one shell alone in a one-child pool, up to three attempts. Blocks the caller. */
WavesShellOutcome scanWavesShell (WavesLaneContext& lane, const juce::String& path, const juce::String& label);

/** What the scan gives the lane thread. The lists belong to the scan and are read by it
    only after the lane thread has been joined. */
struct WavesLaneJob
{
    juce::StringArray shells;
    WavesLaneContext& lane;
    juce::StringArray& retryAlone;
    juce::StringArray& answeredEmpty;
    const CatalogueKeySet& filesWithEntriesBefore;
    int shellsSkippedEmpty = 0;
    int shellsUnchanged = 0;
    std::atomic<bool>& laneDone;
};

/** Body of the lane thread. */
void wavesLane (WavesLaneJob job);

/** Sorts shells (stable): catalogued ones first, more catalogue entries first, then the
    larger file-system size, then the path ignoring case. entriesPerFile is keyed by the
    lower-cased path. */
void sortShells (juce::StringArray& shells, const std::unordered_map<std::string, int>& entriesPerFile);

/** The "N shell(s) skipped ..." part of the status line; empty for 0. */
juce::String wavesSkippedText (int shellsSkippedEmpty);

/** The status line after the shells were read: plugins loaded, catalogue kept, skipped, or
    the hint to check the licences. */
juce::String wavesSummaryLine (int pluginTotal, int shellsUnchanged, int shellsSkippedEmpty);
} // namespace ko
