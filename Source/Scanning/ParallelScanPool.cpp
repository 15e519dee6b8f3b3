/*
 * Scans plugin files in a fixed set of child processes, with one host thread for each child.
 * scanAllSync puts the file queue and the caller's callbacks into a SharedScan on its stack, runs
 * runSlot once per coordinator and joins the threads. A slot takes a file, sends the request,
 * gathers the replies until one ends the file, and hands over the result. A thread touches only
 * its own coordinator, so these need no lock; the public options are read without one and must not
 * change during a scan.
 */
#include "Scanning/ParallelScanPool.h"

#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScannerProtocol.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace ko
{
// What the slot threads of one scanAllSync call share. The three pointers refer to the caller's
// functions and stay valid because the call joins its threads before it returns.
struct ParallelSubprocessScanPool::SharedScan
{
    std::mutex queueLock;
    std::deque<juce::String> queue;
    std::mutex resultLock;
    std::atomic<int> done { 0 };
    int total = 0;
    const ResultFunction* onResult = nullptr;
    const CancelFunction* shouldCancel = nullptr;
    const ProgressFunction* onProgress = nullptr;

    bool cancelled() const { return *shouldCancel && (*shouldCancel)(); }
};

namespace
{
double scaleFromEnvironment()
{
    if (const char* text = std::getenv (ParallelSubprocessScanPool::timeLimitScaleVariable))
    {
        // Text that is not a number reads as 0 and is ignored, as are negative values, so the
        // limits then keep their normal length.
        const double scale = juce::String (text).getDoubleValue();
        if (scale > 0.0)
            return scale;
    }
    return 1.0;
}
} // namespace

ParallelSubprocessScanPool::ParallelSubprocessScanPool (int n, const juce::File& childExecutable)
    : timeLimitScale (scaleFromEnvironment()),
      executable (childExecutable != juce::File() ? childExecutable
                                                  : juce::File::getSpecialLocation (juce::File::currentExecutableFile))
{
    // Children start here, before the first file is queued: their start-up is paid
    // once per pass.
    for (int i = 0; i < std::max (1, n); ++i)
        coordinators.push_back (makeCoordinator());
}

ParallelSubprocessScanPool::~ParallelSubprocessScanPool()
{
    // Popped one by one because a vector's own destructor promises no order.
    while (! coordinators.empty())
        coordinators.pop_back();
}

std::unique_ptr<PluginScannerCoordinator> ParallelSubprocessScanPool::makeCoordinator() const
{
    return std::make_unique<PluginScannerCoordinator> (executable);
}

std::vector<int> ParallelSubprocessScanPool::childPids() const
{
    std::vector<int> pids;
    for (const auto& coordinator : coordinators)
        pids.push_back (coordinator != nullptr ? (int) coordinator->getChildPid() : -1);
    return pids;
}

int ParallelSubprocessScanPool::limitForFile (const juce::String& file) const
{
    int limit = timeoutMs;
    // Only the file's path is lower-cased here, so an entry of heavyFiles with capitals would
    // never match.
    if (lightTimeoutMs > 0 && heavyFiles.count (file.toLowerCase()) == 0)
        limit = lightTimeoutMs;

    // With a scale of 0.01, 500000 ms become 5000 ms; the limit never falls below 1 ms.
    return (int) std::max (1.0, (double) limit * timeLimitScale);
}

void ParallelSubprocessScanPool::scanAllSync (const juce::String& formatName, const juce::StringArray& files,
                                              const ResultFunction& onResult, const CancelFunction& shouldCancel,
                                              const ProgressFunction& onProgress)
{
    if (files.isEmpty() || coordinators.empty())
        return;

    SharedScan shared;
    for (const auto& file : files)
        shared.queue.push_back (file);
    shared.total = files.size();
    shared.onResult = &onResult;
    shared.shouldCancel = &shouldCancel;
    shared.onProgress = &onProgress;

    std::vector<std::thread> threads;
    for (size_t slot = 0; slot < coordinators.size(); ++slot)
        threads.emplace_back ([this, slot, &formatName, &shared] { runSlot (slot, formatName, shared); });

    for (auto& thread : threads)
        thread.join();
}

// Serves one slot until the queue is empty or the scan is cancelled. Apart from a cancelled file,
// each file taken from the queue is reported once, whatever became of its child.
void ParallelSubprocessScanPool::runSlot (size_t slot, const juce::String& formatName, SharedScan& shared)
{
    auto& coordinator = coordinators[slot];

    // The coordinator object stays but is no longer connected, so the next send on this slot fails
    // and brings in a new child.
    const auto killChild = [&coordinator]
    {
        if (coordinator != nullptr)
            coordinator->killWorkerProcess();
    };

    const auto replaceChild = [this, &coordinator]
    {
        // Reset first, so that the old child is gone before the new one starts; a plain assignment
        // would start the new one first.
        coordinator.reset();
        coordinator = makeCoordinator();
    };

    juce::String command;
    if (richScan)
        command = ScannerProtocol::commandScanRich;
    else if (probeLatencies)
        command = ScannerProtocol::commandScanProbe;

    for (;;)
    {
        if (shared.cancelled())
        {
            killChild();
            return;
        }

        juce::String file;
        {
            const std::lock_guard<std::mutex> lock (shared.queueLock);
            if (shared.queue.empty())
                return;
            file = shared.queue.front();
            shared.queue.pop_front();
        }

        if (*shared.onProgress)
            (*shared.onProgress) (shared.done.load(), shared.total, file);

        Result result;
        result.file = file;

        // The lock keeps onResult from running twice at once; done is raised only after the
        // callback has returned.
        const auto report = [&shared, &result]
        {
            {
                const std::lock_guard<std::mutex> lock (shared.resultLock);
                (*shared.onResult) (result);
            }
            ++shared.done;
        };

        const auto request = ScannerProtocol::writeRequest (ScannerProtocol::scanRequest (formatName, file, command));

        // The send also fails when the child was killed or lost after an earlier file, so a fresh
        // child gets one more try before the file counts as crashed.
        if (coordinator == nullptr || ! coordinator->sendMessageToWorker (request))
        {
            replaceChild();
            if (! coordinator->sendMessageToWorker (request))
            {
                result.ok = false;
                result.status = Result::crashed;
                report();
                continue;
            }
        }

        // The clock starts once the request is sent. The unsigned difference survives the
        // counter's wrap: from 4294967000 to 704 it gives 1000 ms.
        const auto started = juce::Time::getMillisecondCounter();
        const auto limit = (juce::uint32) limitForFile (file);
        // Set only for SCANPROBE, where LAT replies and a DONE follow the LIST. From then on a
        // time-out or a lost child still counts as answered and keeps the latencies received so
        // far.
        bool listSeen = false;
        bool cancelledWhileWaiting = false;

        for (;;)
        {
            if (shared.cancelled())
            {
                cancelledWhileWaiting = true;
                break;
            }

            if (juce::Time::getMillisecondCounter() - started > limit)
            {
                replaceChild();
                result.ok = listSeen;
                result.status = listSeen ? Result::answered : Result::timedOut;
                break;
            }

            auto response = coordinator->waitForResponse();

            // The wait lasts about 100 ms at most, so cancellation and the limit are tested again
            // at that pace.
            if (response.kind == PluginScannerCoordinator::Response::none)
                continue;

            if (response.kind == PluginScannerCoordinator::Response::lost)
            {
                // A dead child is reaped now, not when its slot is next used; after a
                // LIST the slot gets its new child at once.
                if (listSeen)
                    replaceChild();
                else
                    killChild();
                result.ok = listSeen;
                result.status = listSeen ? Result::answered : Result::crashed;
                break;
            }

            // A reply is untrusted: it names modules the host may load later.
            const auto reply = ScannerProtocol::readReply (response.xml.get(), file, formatName);

            if (reply.isMalformed())
            {
                result.ok = false;
                result.status = Result::crashed;
                break;
            }

            const bool fileBound = reply.kind == ScannerProtocol::Reply::Kind::list
                || reply.kind == ScannerProtocol::Reply::Kind::lat || reply.kind == ScannerProtocol::Reply::Kind::done;
            if (fileBound && ! reply.fileMatches)
                continue; // the answer to an earlier request that ran out of time

            if (reply.kind == ScannerProtocol::Reply::Kind::lat)
            {
                result.latencies.push_back ({ reply.pluginId, reply.latency, reply.minLatency, reply.minVia });
                continue;
            }

            if (reply.kind == ScannerProtocol::Reply::Kind::done)
            {
                result.dbKnown = reply.dbKnown;
                result.ok = listSeen;
                result.status = listSeen ? Result::answered : Result::crashed;
                break;
            }

            if (reply.kind == ScannerProtocol::Reply::Kind::list)
            {
                result.latencySamples = reply.latency;
                result.factoryEmpty = reply.factoryEmpty;
                for (const auto& description : reply.plugins)
                    result.descriptions.add (new juce::PluginDescription (description));

                if (probeLatencies && ! richScan)
                {
                    listSeen = true;
                    continue;
                }
            }

            // A LIST ends a discovery request; a PROBE reply to a discovery request is
            // answered but describes nothing.
            result.ok = true;
            result.status = Result::answered;
            break;
        }

        // The child may still be busy with the file, so it is killed; the file is neither reported
        // nor counted as done.
        if (cancelledWhileWaiting)
        {
            killChild();
            return;
        }

        report();
    }
}
} // namespace ko
