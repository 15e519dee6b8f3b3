#pragma once

#include "Rack/RackLoopSource.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace ko
{
/** The generators that can replace the first device input for diagnostics and the bench.

    `testSignal` is switched by other threads; everything else is the device thread's own
    generator state. The rack derives from this so the diagnostics page and the bench
    reach `testSignal` and `loopSource` on the rack itself. */
class RackTestSignals
{
public:
    enum Mode
    {
        none = 0,
        pinkNoise = 1,
        sine1k = 2,
        click = 3,
        loopedBuffer = 4
    };

    /** 0 none, 1 pink noise, 2 sine 1 kHz, 3 click, 4 looped buffer. */
    std::atomic<int> testSignal { none };

    std::array<float, 7> pinkState {};
    std::uint64_t noiseState = 0x5eed1234ull;
    double sinePhase = 0.0;
    int clickCounter = 0;

    /** The looped buffer of mode 4; null when none. Stored by the bench with release order. */
    std::atomic<RackLoopSource*> loopSource { nullptr };
    int loopGeneration = 0;
    std::int64_t loopPosition = 0;

    /** Writes numSamples of the current mode into dest (device thread). Returns false when
        nothing was written: mode 0, an unknown mode, or mode 4 without a playable buffer.
        `looped` is set when the looped buffer wrapped inside this block. */
    bool renderTestSignal (float* dest, int numSamples, double sampleRate, bool& looped) noexcept;

protected:
    RackTestSignals() = default;
    ~RackTestSignals() = default;

private:
    void renderPinkNoise (float* dest, int numSamples) noexcept;
    void renderSine (float* dest, int numSamples, double rate) noexcept;
    void renderClick (float* dest, int numSamples, double rate) noexcept;
    bool renderLoop (float* dest, int numSamples, bool& looped) noexcept;
};
} // namespace ko
