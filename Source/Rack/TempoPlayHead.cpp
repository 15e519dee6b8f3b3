/*
 * Keeps a running song position and gives plugins a snapshot of it. advance converts each block to
 * beats at the tempo of that moment, so a tempo change alters only later blocks and the position
 * doesn't jump.
 */
#include "Rack/TempoPlayHead.h"

#include <cmath>

namespace ko
{
juce::Optional<juce::AudioPlayHead::PositionInfo> TempoPlayHead::getPosition() const
{
    PositionInfo info;
    // Loaded first: the acquire pairs with the release store ending advance, so the samples and
    // rate read next are at least as new as this beat position.
    const auto ppq = ppqPosition.load (std::memory_order_acquire);
    const auto samples = timeInSamples.load (std::memory_order_relaxed);
    const auto rate = sampleRate.load (std::memory_order_relaxed);

    info.setIsPlaying (true);
    info.setBpm (static_cast<double> (bpm.load (std::memory_order_relaxed)));
    info.setTimeSignature (TimeSignature { 4, 4 });
    info.setPpqPosition (ppq);
    // Beat 9.5 gives bar start 8.
    info.setPpqPositionOfLastBarStart (std::floor (ppq / 4.0) * 4.0);
    info.setTimeInSamples (samples);

    // Before the first block there is no rate to turn samples into seconds.
    if (rate > 0.0)
        info.setTimeInSeconds (static_cast<double> (samples) / rate);

    return info;
}

void TempoPlayHead::advance (int numSamples, double blockSampleRate) noexcept
{
    if (blockSampleRate <= 0.0)
        return;

    sampleRate.store (blockSampleRate, std::memory_order_relaxed);
    timeInSamples.fetch_add (numSamples, std::memory_order_relaxed);
    // 480 samples at 48000 Hz and 120 bpm: 0.01 s times 2 beats per second, 0.02 beats.
    const auto beats = (static_cast<double> (numSamples) / blockSampleRate)
                       * (static_cast<double> (bpm.load (std::memory_order_relaxed)) / 60.0);
    ppqPosition.store (ppqPosition.load (std::memory_order_relaxed) + beats, std::memory_order_release);
}
} // namespace ko
