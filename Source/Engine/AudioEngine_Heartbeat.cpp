#include "Engine/AudioEngine.h"

#include "Platform/HostClock.h"

namespace ko
{
void AudioEngine::HeartbeatCallback::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs,
                                                                        int numOutputs, int numSamples,
                                                                        const juce::AudioIODeviceCallbackContext&)
{
    // The device manager adds this callback's output to the device's: contribute silence.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);

    counter->fetch_add (1);

    if (auto awaited = awaitingFirstBlock; firstBlock->load (std::memory_order_relaxed) == awaited)
        firstBlock->compare_exchange_strong (awaited, platform::nowNanos(), std::memory_order_relaxed);
}

void AudioEngine::logFirstBlockAfterRecovery()
{
    const auto first = firstBlockAfterRecovery.load();
    if (first <= HeartbeatCallback::awaitingFirstBlock)
        return;

    // A device that opens is not yet one that plays: this says when it played again.
    firstBlockAfterRecovery = 0;
    const auto ms = [] (std::uint64_t from, std::uint64_t to)
    { return juce::String (to > from ? (juce::int64) ((to - from) / 1000000) : 0); };
    juce::Logger::writeToLog ("[AUDIO] Heartbeat: audio callbacks running again, the first "
                              + ms (recoveredAtNanos, first) + " ms after the device recovered ("
                              + ms (first, platform::nowNanos()) + " ms ago).");
}
} // namespace ko
