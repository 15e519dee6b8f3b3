/*
 * Fills a mono block with a diagnostic signal chosen by one atomic mode that is read once per
 * block, so a block never mixes two modes. The noise filters, sine phase, click counter and loop
 * position live in members that carry over between calls, which keeps a signal continuous across
 * block edges. A false result means dest was left untouched. The looped buffer belongs to another
 * thread and is taken up through its generation number.
 */
#include "Rack/RackTestSignals.h"

#include <algorithm>
#include <cmath>

namespace ko
{
bool RackTestSignals::renderTestSignal (float* dest, int numSamples, double sampleRate, bool& looped) noexcept
{
    looped = false;
    const auto rate = std::max (sampleRate, 1.0);

    switch (testSignal.load (std::memory_order_acquire))
    {
        case pinkNoise:
            renderPinkNoise (dest, numSamples);
            return true;
        case sine1k:
            renderSine (dest, numSamples, rate);
            return true;
        case click:
            renderClick (dest, numSamples, rate);
            return true;
        case loopedBuffer:
            return renderLoop (dest, numSamples, looped);
        default:
            return false;
    }
}

void RackTestSignals::renderPinkNoise (float* dest, int numSamples) noexcept
{
    auto& b = pinkState;

    for (int i = 0; i < numSamples; ++i)
    {
        // 48-bit linear congruential generator; 32 bits of it make a uniform value.
        noiseState = noiseState * 25214903917ull + 11ull;
        auto u = static_cast<double> ((noiseState >> 16) & 0xffffffffull) / 4294967296.0;
        // The largest 32-bit value would round to exactly 1.0f as white; this cap keeps white
        // below 1.
        u = std::min (u, 0.99999988);
        noiseState &= 0xffffffffffffull;
        const auto white = static_cast<float> (2.0 * u - 1.0);

        b[0] = 0.99886f * b[0] + 0.0555179f * white;
        b[1] = 0.99332f * b[1] + 0.0750759f * white;
        b[2] = 0.969f * b[2] + 0.153852f * white;
        b[3] = 0.8665f * b[3] + 0.3104856f * white;
        b[4] = 0.55f * b[4] + 0.5329522f * white;
        b[5] = -0.7616f * b[5] - 0.016898f * white;
        dest[i] = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * white) * 0.06f;
        // Stored after the output is formed, so b[6] feeds the next sample: a one-sample delay.
        b[6] = 0.115926f * white;
    }
}

void RackTestSignals::renderSine (float* dest, int numSamples, double rate) noexcept
{
    const auto twoPi = juce::MathConstants<double>::twoPi;
    const auto step = twoPi * 1000.0 / rate;

    for (int i = 0; i < numSamples; ++i)
    {
        dest[i] = static_cast<float> (std::sin (sinePhase) * 0.1);
        sinePhase += step;

        // One subtraction is enough while a step is shorter than a full turn, that is for rates
        // above 1000 Hz. At 48000 Hz a cycle takes 48 samples.
        if (sinePhase >= twoPi)
            sinePhase -= twoPi;
    }
}

void RackTestSignals::renderClick (float* dest, int numSamples, double rate) noexcept
{
    const auto period = std::max (1, static_cast<int> (rate * 0.1));

    for (int i = 0; i < numSamples; ++i)
    {
        dest[i] = clickCounter == 0 ? 0.3f : 0.0f;

        // Comparing with >= also covers a rate drop: a counter at 9000 from 96 kHz restarts at
        // once under the 48 kHz period of 4800.
        if (++clickCounter >= period)
            clickCounter = 0;
    }
}

bool RackTestSignals::renderLoop (float* dest, int numSamples, bool& looped) noexcept
{
    // Sequentially consistent, paired with the rack's in-block flag (see RackEngine.cpp).
    auto* source = loopSource.load (std::memory_order_seq_cst);

    if (source == nullptr || source->buffer.getNumChannels() < 1 || source->buffer.getNumSamples() < 1)
        return false;

    const auto length = static_cast<std::int64_t> (source->buffer.getNumSamples());
    const auto generation = source->generation.load (std::memory_order_acquire);

    // The acquire load above makes the startFrame written before the raise visible here. Any
    // differing number triggers a restart; an equal one continues at the old position.
    if (generation != loopGeneration)
    {
        loopGeneration = generation;
        // The second modulo brings negative starts into range: -100 in a buffer of 480 becomes
        // 380.
        loopPosition = ((source->startFrame % length) + length) % length;
        source->adoptedStartFrame.store (loopPosition, std::memory_order_relaxed);
    }

    // Without a new generation the position may stem from a longer buffer, so it is bounded before
    // indexing.
    loopPosition = std::clamp<std::int64_t> (loopPosition, 0, length - 1);
    const auto* samples = source->buffer.getReadPointer (0);

    // A buffer shorter than the block is tiled: it wraps as often as the block needs,
    // and every wrap is counted.
    int written = 0;

    while (written < numSamples)
    {
        // With length 100, position 30 and a block of 256 the chunks are 70, 100 and 86, giving
        // two wraps and a final position of 86.
        const auto chunk = static_cast<int> (std::min<std::int64_t> (numSamples - written, length - loopPosition));
        std::copy (samples + loopPosition, samples + loopPosition + chunk, dest + written);
        written += chunk;
        loopPosition += chunk;

        if (loopPosition >= length)
        {
            loopPosition = 0;
            source->wrapCount.fetch_add (1, std::memory_order_relaxed);
            looped = true;
        }
    }

    return true;
}
} // namespace ko
