#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

namespace ko
{
/** A looped buffer the bench hands to the rack for test signal 4 (the reference signal
    of a measurement run). The owner fills `buffer` and `startFrame` first and then
    raises `generation` with release order; the rack, seeing a new generation, restarts
    at `startFrame` modulo the length and reports where in `adoptedStartFrame`. Only
    the first channel is played. */
struct RackLoopSource
{
    juce::AudioBuffer<float> buffer;
    std::int64_t startFrame = 0;
    std::atomic<int> generation { 0 };
    std::atomic<std::int64_t> adoptedStartFrame { 0 };
    std::atomic<int> wrapCount { 0 };
};
} // namespace ko
