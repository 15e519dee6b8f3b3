// The out-of-process latency pass: the plugins the user selected are probed in parallel
// scanner children, one file group per worker at a time, so a plugin that crashes or hangs
// costs a child and never the host.

#include "Catalogue/PluginScanManager.h"

#include "Foundation/DiagnosticsPaths.h"
#include "Scanning/HeavyPluginTests.h"
#include "Scanning/LatencyProbeWorker.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScannerChildren.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace ko
{
namespace
{
// A plugin probe that has not answered in this long is taken for hung.
constexpr int probeAnswerLimitMs = 90000;

// After this many failures in a row within one file, the rest of the file is given up.
constexpr int failuresBeforeGivingUp = 3;

// The state the worker threads share. candidates and groups are filled before the first thread
// starts and are only read afterwards, so they need no lock; the two mutexes guard the next group
// to hand out and the finished results.
struct LightPass
{
    juce::Array<juce::PluginDescription> candidates;
    std::vector<std::pair<int, int>> groups; // [first, end) runs of one file

    std::mutex groupLock;
    size_t nextGroup = 0; // guarded by groupLock

    std::mutex resultLock;
    // A candidate without an entry was not reached before a stop, which is different from -1
    // (failed or given up).
    std::unordered_map<std::string, int> results; // identity -> samples, -1 not measured

    std::atomic<int> done { 0 };
};

int workerCount (int candidates)
{
    // hardware_concurrency may answer 0 when the count is unknown; the floor of 4 covers that. On
    // 8 hardware threads, 20 candidates give 8 workers and 3 give 3; no candidates still give 1,
    // which finds no group and returns.
    const auto hardware = (int) std::thread::hardware_concurrency();
    const int cap = hardware > 4 ? hardware : 4;
    return std::max (1, std::min (candidates, cap));
}
} // namespace

void PluginScanManager::measureSelectedLatenciesLightAsync (const juce::Array<juce::PluginDescription>& plugins,
                                                            double sampleRate, int blockSize,
                                                            std::function<void (ScanProgress)> onDone)
{
    // One scanner thread at a time: a request made while one exists is dropped without calling
    // onDone.
    if (scannerThread != nullptr)
        return;

    if (formatManager.getNumFormats() == 0 || plugins.isEmpty())
    {
        if (onDone)
            onDone ({ knownList.getNumTypes(), 0, 0, 0, 0, 0 });
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (logMutex);
        logLines.clear();
    }

    auto completion = [this, onDone = std::move (onDone)] (ScanProgress progress) {
        // Released before onDone is called, so that the callback can start another scan; the test
        // on scannerThread above would refuse it otherwise.
        scannerThread.reset();
        saveToProperties();
        if (onDone)
            onDone (progress);
    };

    scannerThread = std::make_unique<ScannerThread> (
        *this, *formatManager.getFormat (0), juce::FileSearchPath(),
        DiagnosticsPaths::getLogDirectory().getChildFile ("scan-deadmansfile.txt"), std::move (completion), true, true,
        plugins, sampleRate, blockSize);
    scannerThread->startThread (juce::Thread::Priority::normal);
}

// Collects the candidates, lets the workers fill pass.results and joins them, then passes the
// latencies to the manager from this one thread. A stop request only shortens the probing: the
// results gathered so far are still stored and the completion is still posted.
void PluginScanManager::ScannerThread::runLatencyOnlyPass()
{
    auto& m = scanManager;
    const auto startMs = juce::Time::getMillisecondCounter();
    const auto setItem = [&m] (const juce::String& item) {
        const std::lock_guard<std::mutex> lock (m.progressLock);
        m.scanCurrentItem = item;
    };

    m.scanPhase.store (2);
    m.scanFraction.store (0.0f);
    setItem ({});
    m.appendLog ("=== Measure latencies (on-demand, PARALLEL, per-plugin) ===");

    // Heavy and copy-protected plugins are measured in the host afterwards; the others of
    // one file stand together so that one child serves the whole file.
    LightPass pass;
    for (const auto& d : givenPlugins)
        if (! m.isUserBlacklisted (d) && ! isHeavyOrPace (d))
            pass.candidates.add (d);
    // Sorting and grouping must both ignore case, or a file spelled in two ways could split into
    // several groups. Stability keeps the given order within a file. Files a.vst3, B.vst3, A.vst3
    // become a, A, B with the groups [0, 2) and [2, 3).
    std::stable_sort (pass.candidates.begin(), pass.candidates.end(),
                      [] (const juce::PluginDescription& a, const juce::PluginDescription& b) {
                          return a.fileOrIdentifier.compareIgnoreCase (b.fileOrIdentifier) < 0;
                      });
    for (int i = 0; i < pass.candidates.size();)
    {
        int end = i + 1;
        while (end < pass.candidates.size()
               && pass.candidates.getReference (end).fileOrIdentifier.equalsIgnoreCase (
                   pass.candidates.getReference (i).fileOrIdentifier))
            ++end;
        pass.groups.emplace_back (i, end);
        i = end;
    }

    const int total = pass.candidates.size();
    m.appendLog ("  " + juce::String (total) + " light plugin(s) to measure out-of-process in "
                 + juce::String ((int) pass.groups.size())
                 + " file group(s) (heavy Waves/PACE shells are measured live on load)");

    // Workers are counted by plugins, not by groups: with fewer groups than workers, the surplus
    // threads find none left and return before a child is started for them.
    const int workers = workerCount (total);
    m.appendLog ("  measuring OUT-OF-PROCESS with " + juce::String (workers)
                 + " parallel scanner subprocesses (each loads on ITS message thread; host safe; hung workers killed "
                   "by PID)...");

    const auto formatName = pluginFormat.getName();
    const int rate = (int) sampleRate;
    const auto stopping = [this] { return threadShouldExit(); };

    // Captures by reference, which holds because the threads are joined before these locals go.
    // The coordinator belongs to one thread, starts empty and is kept from group to group, so a
    // healthy child can serve several files; it is destroyed when the worker returns.
    const auto worker = [&] {
        std::unique_ptr<PluginScannerCoordinator> coordinator;
        for (;;)
        {
            std::pair<int, int> group;
            {
                const std::lock_guard<std::mutex> lock (pass.groupLock);
                if (pass.nextGroup >= pass.groups.size())
                    return;
                group = pass.groups[pass.nextGroup++];
            }

            int failuresInARow = 0;
            bool givenUp = false;
            for (int i = group.first; i < group.second; ++i)
            {
                if (stopping())
                    return;

                const auto& d = pass.candidates.getReference (i);
                const auto id = d.createIdentifierString().toStdString();
                int latency = -1;

                if (! givenUp)
                {
                    setItem (d.name);
                    m.scanFraction.store ((float) pass.done.load() / (float) std::max (total, 1));

                    const auto exchange = probePlugin (
                        coordinator, m.scannerChildExecutable,
                        ScannerProtocol::probeRequest (formatName, d.fileOrIdentifier, d.createIdentifierString(), rate,
                                                       blockSize),
                        probeAnswerLimitMs, stopping);

                    using Outcome = ProbeExchange::Outcome;
                    switch (exchange.outcome)
                    {
                        case Outcome::stopped:
                            // Leaves no entry for this plugin, so the loop after the join passes
                            // it over and sets nothing for it.
                            return;
                        case Outcome::timedOut:
                            // A hung plugin: the rest of its file would most likely hang too.
                            givenUp = true;
                            break;
                        case Outcome::notSent:
                        case Outcome::lost:
                            // Failures must be consecutive: lost, lost, 64 samples, lost leaves
                            // the count at 1, whereas three lost in a row skip the remaining
                            // plugins of the file, which are then recorded as -1 without a probe.
                            givenUp = ++failuresInARow >= failuresBeforeGivingUp;
                            break;
                        case Outcome::answered:
                            // An answer that is not ok gives -1 here; it neither adds to the
                            // failures in a row nor resets them.
                            latency = exchange.latency();
                            if (latency >= 0)
                            {
                                failuresInARow = 0;
                                if (exchange.reply.minLatency >= 0)
                                    m.latencyDb.setUserMin (d, exchange.reply.minLatency, exchange.reply.minVia, rate);
                            }
                            break;
                    }
                }

                {
                    const std::lock_guard<std::mutex> lock (pass.resultLock);
                    pass.results[id] = latency;
                }
                ++pass.done;
            }
        }
    };

    {
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i)
            threads.emplace_back (worker);
        // Once all threads are joined no worker runs, so pass.results can be read below without
        // its lock.
        for (auto& t : threads)
            t.join();
    }

    if (const int reaped = killOrphanScannerWorkers ({}, m.scannerChildExecutable); reaped > 0)
        m.appendLog ("  reaped " + juce::String (reaped) + " leftover scanner worker(s)");

    int measured = 0, notMeasured = 0;
    for (const auto& d : pass.candidates)
    {
        const auto it = pass.results.find (d.createIdentifierString().toStdString());
        if (it == pass.results.end())
            continue;
        if (it->second >= 0)
        {
            m.setReportedLatencySamples (d, it->second, rate);
            m.appendLog ("  probe '" + d.name + "' latency = " + juce::String (it->second) + " samples");
            ++measured;
        }
        else
        {
            // The internal -1 is not passed on: a failed probe goes to the manager as -2 with rate
            // 0.
            m.setReportedLatencySamples (d, -2, 0);
            ++notMeasured;
        }
    }

    m.scanFraction.store (1.0f);
    const int known = m.knownList.getNumTypes();
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        m.flushSaveNow();

    m.appendLog ("=== Done: latencies " + juce::String (measured) + " ok, " + juce::String (notMeasured)
                 + " could not be measured out-of-process (live on load)  [t: "
                 + juce::String ((juce::Time::getMillisecondCounter() - startMs) / 1000) + " s] ===");

    // Phase and item are cleared before the completion is posted, so that its receiver does not
    // find the pass still shown as running.
    m.scanPhase.store (0);
    setItem ({});
    postCompletion ({ known, 0, 0, 0, measured, notMeasured });
}
} // namespace ko
