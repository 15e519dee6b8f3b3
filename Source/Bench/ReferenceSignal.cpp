#include "Bench/ReferenceSignal.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>

#include <limits>
#include <new>

namespace ko
{
namespace
{
bool tooLong (int channels, std::int64_t frames, double sampleRate)
{
    if (frames >= (std::int64_t { 1 } << 31))
        return true;

    if (sampleRate > 0.0 && static_cast<double> (frames) > ReferenceSignal::maxSeconds * sampleRate)
        return true;

    return static_cast<double> (frames) * channels * static_cast<double> (sizeof (float))
           > static_cast<double> (ReferenceSignal::maxDecodedBytes);
}

juce::String sha256Of (juce::InputStream& in)
{
    // The file is hashed as it streams; juce::SHA256 reads the stream to its end.
    return juce::SHA256 (in).toHexString().removeCharacters (" ").toLowerCase();
}
} // namespace

juce::String ReferenceSignal::benchRelativeText (const juce::File& file)
{
    const auto path = file.getFullPathName().replaceCharacter ('\\', '/');
    const auto at = path.lastIndexOf ("/Bench/");

    if (at >= 0)
        return path.substring (at + 1);

    if (path.startsWith ("Bench/"))
        return path;

    return file.getFileName();
}

bool ReferenceSignal::load (const juce::File& file)
{
    buffer.setSize (0, 0);
    info = {};
    info.file = benchRelativeText (file);
    info.name = file.getFileNameWithoutExtension();

    const auto fail = [this] (const char* code)
    {
        buffer.setSize (0, 0);
        info.error = code;
        return false;
    };

    if (! file.existsAsFile())
        return fail ("signal_missing");

    {
        auto in = file.createInputStream();
        if (in == nullptr)
            return fail ("signal_unreadable");

        info.sha256 = sha256Of (*in);
    }

    juce::WavAudioFormat wav;
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return fail ("signal_unreadable");

    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        return fail ("signal_unreadable");

    info.channels = static_cast<int> (reader->numChannels);
    info.frames = reader->lengthInSamples;
    info.sampleRate = reader->sampleRate;
    info.bitsPerSample = static_cast<int> (reader->bitsPerSample);

    if (info.channels < 1 || info.frames < 1)
        return fail ("signal_empty");

    if (tooLong (info.channels, info.frames, info.sampleRate))
        return fail ("signal_too_long");

    try
    {
        buffer.setSize (info.channels, static_cast<int> (info.frames));
    }
    catch (const std::bad_alloc&)
    {
        return fail ("signal_too_long");
    }

    if (! reader->read (buffer.getArrayOfWritePointers(), info.channels, 0, static_cast<int> (info.frames)))
        return fail ("signal_read_failed");

    info.loaded = true;
    startFrame = 0;
    adoptedStartFrame.store (0, std::memory_order_relaxed);
    wrapCount.store (0, std::memory_order_relaxed);
    generation.fetch_add (1, std::memory_order_release);
    return true;
}

} // namespace ko
