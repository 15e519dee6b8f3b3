#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <thread>

namespace ko
{
class AudioEngine;
class RackEngine;
} // namespace ko

namespace ko::test
{
/** Empties the rack and fills it with `channels` stereo channels, channel c on device
    channels 2c and 2c+1 with its meters on, and `pluginsOn (c)` light zam plugins in its
    first slots (ZamComp, ZamEQ2, ZamGateX2, ZamTube in turn). The zam plugins join the
    catalogue. Returns the number of plugins loaded. Message thread. */
int fillRackWithZamChannels (AudioEngine& engine, int channels, const std::function<int (int channel)>& pluginsOn);

/** A stand-in for the device thread: blocks of 256 samples of a sine per channel at the
    pace of a 48 kHz device, until stopped or destroyed. */
class RackFeeder
{
public:
    RackFeeder (RackEngine& rack, int deviceChannels);
    ~RackFeeder();

    void stop();

private:
    std::atomic<bool> stopping { false };
    std::thread thread;
};
} // namespace ko::test
