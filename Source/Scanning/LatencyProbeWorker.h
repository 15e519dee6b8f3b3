#pragma once

#include "Scanning/ScannerProtocol.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ko
{
class PluginScanManager;
class PluginScannerCoordinator;

/** The work shared by the threads of a scan's latency probe: each thread takes the next
    plugin, has its own scanner child instantiate it ("PROBE") and records the latency. */
struct LatencyProbeJob
{
    std::function<bool()> shouldStop;  ///< the scanner thread's stop flag
    PluginScanManager* manager = nullptr; ///< receives the progress; may be null
    juce::String formatName;
    juce::Array<juce::PluginDescription> descriptions;
    int total = 0;

    std::mutex indexLock;
    int nextIndex = 0; // guarded by indexLock

    std::atomic<int> done { 0 };

    std::mutex resultsLock;
    std::unordered_map<std::string, int> results; ///< identity -> samples, or -1 for a failed probe

    juce::File childExecutable; ///< empty: this executable
    int answerTimeoutMs = 180000; ///< per plugin
};

/** Body of one probe thread; returns when the list is done or the stop flag is seen. */
void latencyProbeWorker (LatencyProbeJob& job);

/** How one PROBE exchange with a scanner child ended. */
struct ProbeExchange
{
    enum class Outcome
    {
        answered, ///< a reply arrived (reply says what it holds; malformed when it did not read)
        notSent,  ///< no child could be reached or the request could not be written
        lost,     ///< the child died before answering
        timedOut, ///< no answer within the limit; the child was killed
        stopped   ///< the stop test answered true while waiting; the child was killed
    };

    Outcome outcome = Outcome::notSent;
    ScannerProtocol::Reply reply;

    /** The latency of an "ok" PROBE reply (0 when it gives none or a negative one); -1 for
        any other ending. */
    int latency() const noexcept;
};

/** Sends one PROBE request through the coordinator (starting a child of childExecutable,
    or of this executable, when there is none) and waits for its answer in steps of the
    coordinator's wait, up to timeoutMs. Every ending but an answer leaves the coordinator
    destroyed (its child killed), so the next call starts a fresh child. */
ProbeExchange probePlugin (std::unique_ptr<PluginScannerCoordinator>& coordinator, const juce::File& childExecutable,
                           const ScannerProtocol::Request& request, int timeoutMs,
                           const std::function<bool()>& shouldStop);
} // namespace ko
