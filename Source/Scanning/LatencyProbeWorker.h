#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ko
{
class PluginScanManager;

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
} // namespace ko
