/*
 * Synthesises seeded noise into a memory buffer, then hands that buffer to a JUCE WAV writer,
 * which takes over the output stream once it has been created.
 */
#include "Bench/PinkNoiseWav.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace ko::bench
{
bool writePinkNoiseWav (const juce::File& file, double rate, int channels, int frames, int bits)
{
    file.getParentDirectory().createDirectory();
    // JUCE opens an existing file for appending, so an old file has to go first or the new data
    // would follow it.
    file.deleteFile();

    // Keeps at least one frame allocated even when none will be written.
    juce::AudioBuffer<float> buffer (channels, juce::jmax (frames, 1));
    juce::Random random (42);
    float b0 = 0, b1 = 0, b2 = 0;
    for (int i = 0; i < frames; ++i)
    {
        // White noise through three one-pole filters: a -3 dB/octave slope over the audio band.
        const auto white = random.nextFloat() * 2.0f - 1.0f;
        b0 = 0.99765f * b0 + white * 0.0990460f;
        b1 = 0.96300f * b1 + white * 0.2965164f;
        b2 = 0.57000f * b2 + white * 1.0526913f;
        const auto pink = (b0 + b1 + b2 + white * 0.1848f) * 0.05f;
        for (int c = 0; c < channels; ++c)
            buffer.setSample (c, i, pink);
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream().release());
    if (out == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (out.get(), rate, static_cast<unsigned> (channels), bits, {}, 0));
    // On this path the stream still belongs to `out`, which closes it.
    if (writer == nullptr)
        return false;
    out.release(); // the writer owns the stream now
    return frames <= 0 || writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}
} // namespace ko::bench
