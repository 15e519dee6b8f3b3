// What reading the installed VST3 bundles in scanner children costs, next to reading the
// same bundles in this process with JUCE's own VST3 scan (which the host never does: a
// plugin that crashes at load would take the host with it).
//
// The children side is one pass of the scan's main pool: as many children as the scan would
// start for these files, started, fed every file and ended again, all inside the timed
// region. The in-process side asks JUCE's VST3 format for each file in turn.
//
// JUCE keeps every module it opened for the rest of the process, and the loader does not
// run a library's start-up twice, so a second in-process pass over the same files would
// only measure a cache. Each iteration therefore scans fresh copies of the bundles (new
// files, so both sides really load them); the copying is outside the timed regions.
// Absolute times on shared machines are noise; read the ratio.

#include "Scanning/ParallelScanPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace
{
juce::File hostExecutable()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("KO_HOST_EXECUTABLE", {});
    return juce::File (fromEnvironment.isNotEmpty() ? fromEnvironment : juce::String (KO_BENCH_HOST_EXECUTABLE));
}

juce::Array<juce::File> zamBundles()
{
    juce::Array<juce::File> bundles;
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/usr/lib/vst3"), false, "Za*.vst3", juce::File::findDirectories))
        bundles.add (entry.getFile());
    bundles.sort();
    return bundles;
}

// The scan's cap on parallel children: the hardware threads, with the scan's floor.
int workerCap()
{
    const auto threads = (int) std::thread::hardware_concurrency();
    if (threads == 0)
        return 4;
    return threads <= 2 ? 2 : threads;
}

// Fresh copies of the bundles in a new folder; the paths of the copies.
juce::StringArray copyBundles (const juce::Array<juce::File>& bundles, const juce::File& folder)
{
    juce::StringArray copies;
    folder.createDirectory();
    for (const auto& bundle : bundles)
    {
        const auto copy = folder.getChildFile (bundle.getFileName());
        if (bundle.copyDirectoryTo (copy))
            copies.add (copy.getFullPathName());
    }
    return copies;
}

// A new folder under the temporary folder, removed with everything in it.
struct ScratchFolder
{
    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getNonexistentChildFile ("ko-scan-bench", {}, false);
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

void ScanZamBundles (benchmark::State& state)
{
    const auto executable = hostExecutable();
    const auto bundles = zamBundles();
    if (bundles.isEmpty() || ! executable.existsAsFile())
    {
        state.SkipWithError ("needs the zam-plugins bundles in /usr/lib/vst3 and the host executable");
        return;
    }

    const ScratchFolder scratch;
    juce::VST3PluginFormat format;
    const int children = std::min (bundles.size(), workerCap());

    using Clock = std::chrono::steady_clock;
    Clock::duration poolTime {}, inProcessTime {};
    Clock::duration startTime {}, endTime {}; // children starting, and ending after the last file
    int passes = 0;
    std::atomic<int> poolFound { 0 }, poolFailed { 0 };
    int inProcessFound = 0;

    for (auto _ : state)
    {
        const auto files = copyBundles (bundles, scratch.folder.getChildFile (juce::String (passes)));
        if (files.size() != bundles.size())
        {
            state.SkipWithError ("could not copy the bundles");
            break;
        }

        const auto start = Clock::now();
        {
            ko::ParallelSubprocessScanPool pool (children, executable);
            const auto started = Clock::now();
            pool.scanAllSync ("VST3", files,
                              [&] (ko::ParallelSubprocessScanPool::Result& result)
                              {
                                  poolFound += result.descriptions.size();
                                  if (! result.ok)
                                      ++poolFailed;
                              });
            startTime += started - start;
            endTime -= Clock::now() - start;
        } // the children end here: part of a pass
        const auto poolDone = Clock::now();

        for (const auto& file : files)
        {
            juce::OwnedArray<juce::PluginDescription> types;
            format.findAllTypesForFile (types, file);
            inProcessFound += types.size();
        }
        const auto end = Clock::now();

        poolTime += poolDone - start;
        endTime += poolDone - start;
        inProcessTime += end - poolDone;
        state.SetIterationTime (std::chrono::duration<double> (end - start).count());
        ++passes;
    }

    if (passes == 0)
        return;
    if (poolFailed.load() > 0 || poolFound.load() != inProcessFound)
        state.SkipWithError ("the two scans did not find the same plugins");

    const auto ms
        = [passes] (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count() / passes; };
    state.counters["files"] = bundles.size();
    state.counters["children"] = children;
    state.counters["plugins"] = (double) inProcessFound / passes;
    state.counters["children_ms"] = ms (poolTime);
    state.counters["start_ms"] = ms (startTime);
    state.counters["end_ms"] = ms (endTime);
    state.counters["in_process_ms"] = ms (inProcessTime);
    state.counters["children/in_process"] = inProcessTime.count() > 0 ? ms (poolTime) / ms (inProcessTime) : 0.0;
}
} // namespace

BENCHMARK (ScanZamBundles)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
