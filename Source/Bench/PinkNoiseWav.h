#pragma once

#include <juce_core/juce_core.h>

namespace ko::bench
{
/** Writes the bench's pink-noise reference signal as a WAV file: the same signal (a fixed
    seed, so every file of a length is identical) on every channel. A file of 0 frames has
    a header and no samples. False when the file cannot be written. */
bool writePinkNoiseWav (const juce::File& file, double rate, int channels, int frames, int bits = 16);
} // namespace ko::bench
