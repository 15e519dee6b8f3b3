#pragma once

#include "Bench/PinkNoiseWav.h"

namespace ko::test
{
/** Writes a pink-noise WAV (the same signal on every channel) as the bench's reference
    signal would be; a file of 0 frames has a header and no samples. False when the file
    cannot be written. */
inline bool writePinkNoiseWav (const juce::File& file, double rate, int channels, int frames, int bits = 16)
{
    return bench::writePinkNoiseWav (file, rate, channels, frames, bits);
}
} // namespace ko::test
