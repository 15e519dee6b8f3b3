#include "Bench/ReferenceSignal.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>

#include <cstring>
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

// JUCE's WAV reader interprets every metadata chunk it knows (cue points, loops, broadcast
// and XML chunks, label lists) while it opens a file, trusting the sizes and counts written
// in them: a small damaged file can make it allocate gigabytes, loop for minutes or
// overflow the stack on nested XML. A reference signal needs none of that metadata, so the
// decoder is shown a plain file made of the format chunk and the sample data only, after
// their sizes were checked against the file.
constexpr juce::int64 maxFormatChunkBytes = 1024;
constexpr int maxChunks = 4096;

std::uint32_t fourCC (const char* name)
{
    return juce::ByteOrder::littleEndianInt (name);
}

struct WavLayout
{
    juce::MemoryBlock formatChunk; // the "fmt " chunk's body
    juce::int64 dataStart = -1, dataBytes = 0;
};

/** Finds the format chunk and the sample data of a RIFF or RF64 WAVE file. False when the
    file is not one, lacks either, or declares more than it holds. */
bool findWavLayout (juce::InputStream& in, WavLayout& layout)
{
    const auto fileSize = in.getTotalLength();
    const auto riff = (std::uint32_t) in.readInt();
    const bool rf64 = riff == fourCC ("RF64");
    if (riff != fourCC ("RIFF") && ! rf64)
        return false;
    in.skipNextBytes (4); // the RIFF size: often wrong in files cut by a crashed recorder
    if ((std::uint32_t) in.readInt() != fourCC ("WAVE"))
        return false;

    juce::int64 rf64DataBytes = -1;
    for (int chunk = 0; chunk < maxChunks && in.getPosition() + 8 <= fileSize; ++chunk)
    {
        const auto type = (std::uint32_t) in.readInt();
        juce::int64 length = (std::uint32_t) in.readInt();
        const auto bodyStart = in.getPosition();

        if (rf64 && type == fourCC ("ds64"))
        {
            if (length < 28 || bodyStart + 28 > fileSize)
                return false;
            in.skipNextBytes (8); // the RIFF size again
            rf64DataBytes = in.readInt64();
        }
        else if (type == fourCC ("fmt ") && layout.formatChunk.isEmpty())
        {
            if (length < 16 || length > maxFormatChunkBytes || bodyStart + length > fileSize)
                return false;
            layout.formatChunk.setSize ((size_t) length);
            if (in.read (layout.formatChunk.getData(), (int) length) != (int) length)
                return false;
        }
        else if (type == fourCC ("data"))
        {
            if (rf64 && length == 0xffffffff)
                length = rf64DataBytes;
            if (length < 0 || bodyStart + length > fileSize)
                return false;
            layout.dataStart = bodyStart;
            layout.dataBytes = length;
            if (layout.formatChunk.getSize() > 0)
                return true;
        }

        if (! in.setPosition (bodyStart + length + (length & 1)))
            return false;
    }
    return layout.dataStart >= 0 && layout.formatChunk.getSize() > 0;
}

/** The plain WAV file the decoder reads: a header held in memory followed by the sample
    data, read from the original file where it lies. */
class PlainWavStream final : public juce::InputStream
{
public:
    PlainWavStream (std::unique_ptr<juce::FileInputStream> fileToUse, const WavLayout& layout)
        : file (std::move (fileToUse)),
          dataStart (layout.dataStart),
          dataBytes (layout.dataBytes)
    {
        juce::MemoryOutputStream out (header, false);
        const auto formatBytes = (int) layout.formatChunk.getSize();
        const auto pad = formatBytes & 1;
        out.writeInt ((int) fourCC ("RIFF"));
        out.writeInt ((int) (4 + 8 + formatBytes + pad + 8 + dataBytes));
        out.writeInt ((int) fourCC ("WAVE"));
        out.writeInt ((int) fourCC ("fmt "));
        out.writeInt (formatBytes);
        out.write (layout.formatChunk.getData(), layout.formatChunk.getSize());
        if (pad != 0)
            out.writeByte (0);
        out.writeInt ((int) fourCC ("data"));
        out.writeInt ((int) dataBytes);
        out.flush();
    }

    juce::int64 getTotalLength() override { return (juce::int64) header.getSize() + dataBytes; }
    bool isExhausted() override { return position >= getTotalLength(); }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        position = juce::jlimit ((juce::int64) 0, getTotalLength(), newPosition);
        return true;
    }

    int read (void* destBuffer, int maxBytesToRead) override
    {
        auto* dest = static_cast<char*> (destBuffer);
        int done = 0;
        const auto headerBytes = (juce::int64) header.getSize();

        if (position < headerBytes && maxBytesToRead > 0)
        {
            const auto n = (int) juce::jmin ((juce::int64) maxBytesToRead, headerBytes - position);
            std::memcpy (dest, static_cast<const char*> (header.getData()) + position, (size_t) n);
            position += n;
            done += n;
        }

        const auto wanted = (int) juce::jmin ((juce::int64) (maxBytesToRead - done), getTotalLength() - position);
        if (wanted > 0 && file->setPosition (dataStart + position - headerBytes))
        {
            const auto n = file->read (dest + done, wanted);
            if (n > 0)
            {
                position += n;
                done += n;
            }
        }
        return done;
    }

private:
    std::unique_ptr<juce::FileInputStream> file;
    juce::MemoryBlock header;
    const juce::int64 dataStart, dataBytes;
    juce::int64 position = 0;
};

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

    auto stream = file.createInputStream();
    if (stream == nullptr)
        return fail ("signal_unreadable");

    WavLayout layout;
    if (! findWavLayout (*stream, layout))
        return fail ("signal_unreadable");

    // A RIFF header counts in 32 bits; a data chunk beyond that is far over the caps anyway.
    if (layout.dataBytes > (juce::int64) std::numeric_limits<std::uint32_t>::max() - 4096)
        return fail ("signal_too_long");

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new PlainWavStream (std::move (stream), layout), true));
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
