#include "Scanning/LatencyProbeWorker.h"

#include "Catalogue/PluginScanManager.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScannerProtocol.h"

#include <memory>

namespace ko
{
namespace
{
/** The latency a probe reply stands for: the reported samples (0 when it gives none) of an
    "ok" PROBE, -1 for anything else, a reply that did not parse included. */
int latencyFromReply (const juce::XmlElement* reply, const LatencyProbeJob& job, const juce::String& file)
{
    const auto read = ScannerProtocol::readReply (reply, file, job.formatName);
    if (read.kind != ScannerProtocol::Reply::Kind::probe || ! read.ok)
        return -1;
    return juce::jmax (0, read.latency);
}

void publishProgress (LatencyProbeJob& job, const juce::PluginDescription& description)
{
    if (job.manager == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> lock (job.manager->progressLock);
        job.manager->scanCurrentItem = description.name;
    }
    job.manager->scanFraction = (float) job.done.load() / (float) juce::jmax (job.total, 1);
}
} // namespace

void latencyProbeWorker (LatencyProbeJob& job)
{
    const auto stopping = [&job] { return job.shouldStop && job.shouldStop(); };

    // One child serves this worker's plugins one after another; a child that is lost,
    // cannot be written to or does not answer in time is replaced for the next plugin.
    std::unique_ptr<PluginScannerCoordinator> coordinator;

    while (! stopping())
    {
        int index = 0;
        {
            const std::lock_guard<std::mutex> lock (job.indexLock);
            index = job.nextIndex;
            if (index >= job.total || index >= job.descriptions.size())
                break;
            job.nextIndex = index + 1;
        }

        const auto description = job.descriptions[index];
        publishProgress (job, description);

        if (coordinator == nullptr)
            coordinator = std::make_unique<PluginScannerCoordinator> (
                job.childExecutable != juce::File()
                    ? job.childExecutable
                    : juce::File::getSpecialLocation (juce::File::currentExecutableFile));

        // No rate or block size: the child probes at its defaults.
        const auto request = ScannerProtocol::writeRequest (ScannerProtocol::probeRequest (
            job.formatName, description.fileOrIdentifier, description.createIdentifierString()));

        int latency = -1;
        if (! coordinator->sendMessageToWorker (request))
        {
            coordinator.reset();
        }
        else
        {
            const auto sentMs = juce::Time::getMillisecondCounter();
            bool settled = false;

            while (juce::Time::getMillisecondCounter() - sentMs <= (juce::uint32) juce::jmax (0, job.answerTimeoutMs))
            {
                if (stopping())
                    return; // the coordinator's destructor ends the child; nothing is recorded

                auto response = coordinator->waitForResponse();
                if (response.kind == PluginScannerCoordinator::Response::none)
                    continue;

                if (response.kind == PluginScannerCoordinator::Response::lost)
                    coordinator.reset();
                else
                    latency = latencyFromReply (response.xml.get(), job, description.fileOrIdentifier);

                settled = true;
                break;
            }

            if (! settled)
                coordinator.reset(); // no answer in time: the child is killed
        }

        {
            const std::lock_guard<std::mutex> lock (job.resultsLock);
            job.results[description.createIdentifierString().toStdString()] = latency;
        }
        ++job.done;
    }
}
} // namespace ko
