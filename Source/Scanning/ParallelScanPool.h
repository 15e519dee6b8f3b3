#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace ko
{
class PluginScannerCoordinator;

/** Scans a list of plugin files in parallel, each file in a scanner child, one host
    thread per child. A child that crashes or hangs on a file costs that file only: the
    file's result says so and the slot gets a fresh child. The children are started in
    the constructor and serve file after file until the pool is destroyed. */
class ParallelSubprocessScanPool
{
public:
    struct Result
    {
        struct MeasuredLatency
        {
            juce::String identifier; ///< "id", empty when absent
            int latency = -1;
            int minLatency = -1;
            juce::String minVia;
        };

        enum Status
        {
            answered = 0,
            timedOut = 1,
            crashed = 2 ///< the child died before answering, no child could be reached, or the reply was malformed
        };

        juce::String file; ///< exactly as in the list
        bool ok = false;   ///< the child answered
        int status = answered;
        juce::OwnedArray<juce::PluginDescription> descriptions; ///< only those described for this file and format
        int latencySamples = -1;                                ///< "latency" of the last LIST
        bool factoryEmpty = false;                              ///< "factoryEmpty" of the last LIST
        std::vector<MeasuredLatency> latencies;                 ///< one per LAT, in arrival order
        int dbKnown = 0;                                        ///< "dbKnown" of DONE
    };

    using ResultFunction = std::function<void (Result&)>;
    using CancelFunction = std::function<bool()>;
    using ProgressFunction = std::function<void (int done, int total, const juce::String& file)>;

    /** Starts n children (at least 1) of this executable, or of childExecutable when it
        is given (tests use the host binary). */
    explicit ParallelSubprocessScanPool (int n, const juce::File& childExecutable = {});

    /** Kills every child, last first. */
    ~ParallelSubprocessScanPool();

    ParallelSubprocessScanPool (const ParallelSubprocessScanPool&) = delete;
    ParallelSubprocessScanPool& operator= (const ParallelSubprocessScanPool&) = delete;

    /** Per-file limit in ms; with lightTimeoutMs in force it applies only to heavyFiles. */
    int timeoutMs = 500000;
    /** When above 0, the limit for every file not in heavyFiles. */
    int lightTimeoutMs = 0;
    /** Lower-cased paths that keep timeoutMs. */
    std::set<juce::String> heavyFiles;
    /** Send "SCANRICH" requests. */
    bool richScan = false;
    /** Send "SCANPROBE" requests (ignored when richScan is set). */
    bool probeLatencies = false;

    /** Multiplies every limit above. 1 in the product; the environment variable named by
        timeLimitScaleVariable sets it at construction, so that a test's hanging plugin
        costs seconds instead of minutes. */
    double timeLimitScale = 1.0;
    static constexpr const char* timeLimitScaleVariable = "KO_SCAN_TIME_LIMIT_SCALE";

    /** The limit that applies to a file, scale included. */
    int limitForFile (const juce::String& file) const;

    /** Blocks until every file has a result or shouldCancel returned true. onResult is
        called once per file, never twice at once; shouldCancel and onProgress may be
        empty and are called from several threads at once. A cancelled file gets no
        result. */
    void scanAllSync (const juce::String& formatName, const juce::StringArray& files, const ResultFunction& onResult,
                      const CancelFunction& shouldCancel = {}, const ProgressFunction& onProgress = {});

    /** The children's process ids (-1 for a slot without one); for diagnostics and tests. */
    std::vector<int> childPids() const;

private:
    struct SharedScan;
    void runSlot (size_t slot, const juce::String& formatName, SharedScan& shared);
    std::unique_ptr<PluginScannerCoordinator> makeCoordinator() const;

    juce::File executable;
    std::vector<std::unique_ptr<PluginScannerCoordinator>> coordinators;
};
} // namespace ko
