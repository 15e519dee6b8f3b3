/*
 * Measures plugin latencies through scanner child processes, so that plugin code runs outside this
 * one. Each worker loop claims the next index from a shared job, publishes progress, sends one
 * probe request and waits for its outcome, then stores the latency under the plugin's identifier.
 * The index, the results and the progress text each have their own lock, held only briefly and
 * never during a probe, while the child connection belongs to one worker alone.
 */
#include "Scanning/LatencyProbeWorker.h"

#include "Catalogue/PluginScanManager.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScannerProtocol.h"

#include <memory>

namespace ko
{
namespace
{
void publishProgress (LatencyProbeJob& job, const juce::PluginDescription& description)
{
    if (job.manager == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> lock (job.manager->progressLock);
        job.manager->scanCurrentItem = description.name;
    }
    // Counts finished plugins, so with 2 of 8 done it shows 0.25 while the next one runs; the
    // lower bound of 1 avoids dividing by zero.
    job.manager->scanFraction = (float) job.done.load() / (float) juce::jmax (job.total, 1);
}
} // namespace

int ProbeExchange::latency() const noexcept
{
    // Anything but a successful probe reply gives -1. A negative value inside a good reply becomes
    // 0, so it cannot be mistaken for a failure.
    if (outcome != Outcome::answered || reply.kind != ScannerProtocol::Reply::Kind::probe || ! reply.ok)
        return -1;
    return juce::jmax (0, reply.latency);
}

ProbeExchange probePlugin (std::unique_ptr<PluginScannerCoordinator>& coordinator, const juce::File& childExecutable,
                           const ScannerProtocol::Request& request, int timeoutMs,
                           const std::function<bool()>& shouldStop)
{
    ProbeExchange exchange;

    // A child is started only when the caller holds none. Every outcome except an answer resets
    // the pointer, so the next call starts a new child and cannot receive a late reply to this
    // request.
    if (coordinator == nullptr)
        coordinator = std::make_unique<PluginScannerCoordinator> (
            childExecutable != juce::File() ? childExecutable
                                            : juce::File::getSpecialLocation (juce::File::currentExecutableFile));

    if (! coordinator->sendMessageToWorker (ScannerProtocol::writeRequest (request)))
    {
        coordinator.reset();
        exchange.outcome = ProbeExchange::Outcome::notSent;
        return exchange;
    }

    const auto sentMs = juce::Time::getMillisecondCounter();
    // The unsigned difference stays right when the millisecond counter wraps: sent at 4294967290
    // and read at 10 gives 16. A negative timeout is treated as 0.
    while (juce::Time::getMillisecondCounter() - sentMs <= (juce::uint32) juce::jmax (0, timeoutMs))
    {
        if (shouldStop && shouldStop())
        {
            coordinator.reset();
            exchange.outcome = ProbeExchange::Outcome::stopped;
            return exchange;
        }

        auto response = coordinator->waitForResponse();
        if (response.kind == PluginScannerCoordinator::Response::none)
            continue;

        if (response.kind == PluginScannerCoordinator::Response::lost)
        {
            coordinator.reset();
            exchange.outcome = ProbeExchange::Outcome::lost;
            return exchange;
        }

        exchange.outcome = ProbeExchange::Outcome::answered;
        exchange.reply = ScannerProtocol::readReply (response.xml.get(), request.fileOrIdentifier, request.formatName);
        return exchange;
    }

    coordinator.reset();
    exchange.outcome = ProbeExchange::Outcome::timedOut;
    return exchange;
}

void latencyProbeWorker (LatencyProbeJob& job)
{
    // An empty callback means the job is never asked to stop.
    const auto stopping = [&job] { return job.shouldStop && job.shouldStop(); };

    // One child serves this worker's plugins one after another; a child that is lost,
    // cannot be written to or does not answer in time is replaced for the next plugin.
    std::unique_ptr<PluginScannerCoordinator> coordinator;

    while (! stopping())
    {
        int index = 0;
        {
            // Reading and advancing the index under one lock keeps two workers from taking the
            // same plugin. Both limits are checked, since the total is stored apart from the list.
            const std::lock_guard<std::mutex> lock (job.indexLock);
            index = job.nextIndex;
            if (index >= job.total || index >= job.descriptions.size())
                break;
            job.nextIndex = index + 1;
        }

        const auto description = job.descriptions[index];
        publishProgress (job, description);

        // No rate or block size: the child probes at its defaults.
        const auto exchange = probePlugin (coordinator, job.childExecutable,
                                           ScannerProtocol::probeRequest (job.formatName, description.fileOrIdentifier,
                                                                          description.createIdentifierString()),
                                           job.answerTimeoutMs, stopping);
        if (exchange.outcome == ProbeExchange::Outcome::stopped)
            return; // nothing is recorded for a plugin whose probe was stopped

        {
            const std::lock_guard<std::mutex> lock (job.resultsLock);
            // Failures are stored as -1, including a request that could not be sent, and are not
            // retried here. A repeated identifier overwrites the earlier entry.
            job.results[description.createIdentifierString().toStdString()] = exchange.latency();
        }
        // Raised after the result is stored, so the count does not run ahead of the results.
        ++job.done;
    }
}
} // namespace ko
