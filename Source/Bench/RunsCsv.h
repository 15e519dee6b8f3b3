#pragma once

#include "Tuning/SystemCpuSampler.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace ko
{
/** The runs mode's file "bench_runs.csv" in the log folder (one row of 28 fields per
    measured pass, CR LF line ends, no quoting) and the console lines logged after each
    row. Message thread. */
struct RunsCsv
{
    static constexpr const char* fileName = "bench_runs.csv";

    /** The current column set; a file whose first line lacks "lateArr" is an older one. */
    static constexpr const char* header
        = "timestamp,version,label,session,signal,pass,secs,blocks,mean%,p50%,p95%,p99%,max%,jitter%,overDeadline,"
          "xruns,clicks,lateArr,worstLateMs,hostCpu%,coresAvg%,coreMax%,coreMaxIdx,dpcMax%,channels,spin,cap,lpt";

    /** One measured pass. */
    struct Pass
    {
        std::int32_t pass = 0;
        double meanPct = 0, p50Pct = 0, p95Pct = 0, p99Pct = 0, maxPct = 0, jitterPct = 0;
        std::uint64_t blocks = 0;
        std::uint64_t overDeadline = 0;
        std::int32_t xruns = 0;
        std::int32_t clicks = 0;
        std::uint32_t lateArrivals = 0;
        float worstLateMs = 0.0f;
        SystemCpuSampler::Result cpu;
    };

    /** What a row takes from outside the pass. */
    struct Context
    {
        juce::String version = "?";
        juce::String label;
        juce::String session; ///< the session file's name without extension; empty for none
        int signal = 1;
        int secs = 20;
        int channels = 0;
        int spin = 0;
        int cap = 0; ///< 0 for no cap
        bool lpt = true;
    };


    /** The 28 fields of one row, without the line end. */
    static juce::String formatRow (const Pass& pass, const Context& context, juce::Time now);

    /** Moves a "bench_runs.csv" of an older column set aside to the first free
        "bench_runs_v<N>.csv" (N from 1; an earlier archive is never replaced). Nothing to
        do, or done: empty; else why the file stayed. */
    static juce::String rotateOldFile (const juce::File& folder);

    /** Rotates, then appends the row (the header first when the file is new).
        Failed when the row could not be written, saying why. */
    static juce::Result appendRow (const juce::File& folder, const juce::String& row);

    /** "[HeadlessBench] pass n/N  p99=..%  max=..%  xruns=..  late=..  blocks=.." */
    static juce::String passLine (const Pass& pass, int passes);

    /** The core and worker that last ran each channel (at most 48 listed). */
    static juce::String attributionLine (const std::vector<std::pair<int, int>>& coreAndWorker);

    /** The channel with the largest share of the block budget (at most 48 considered). */
    static juce::String headroomLine (const std::vector<float>& lastProcessMs, double budgetMs);

    static constexpr int maxListedChannels = 48;
};
} // namespace ko
