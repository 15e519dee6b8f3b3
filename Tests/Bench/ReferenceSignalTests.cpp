#include "Bench/ReferenceSignal.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using ko::ReferenceSignal;

// WAV files assembled chunk by chunk, so that a test can put into one exactly the damage
// or the metadata it is about.
juce::MemoryBlock chunk (const char* type, const juce::MemoryBlock& body, juce::int64 declaredSize = -1)
{
    juce::MemoryOutputStream out;
    out.write (type, 4);
    out.writeInt ((int) (declaredSize >= 0 ? declaredSize : (juce::int64) body.getSize()));
    out << body;
    if ((body.getSize() & 1) != 0)
        out.writeByte (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock riff (const std::vector<juce::MemoryBlock>& chunks, const char* kind = "RIFF")
{
    juce::MemoryBlock body ("WAVE", 4);
    for (const auto& c : chunks)
        body.append (c.getData(), c.getSize());
    juce::MemoryOutputStream out;
    out.write (kind, 4);
    out.writeInt (std::strcmp (kind, "RF64") == 0 ? -1 : (int) body.getSize());
    out << body;
    return out.getMemoryBlock();
}

juce::MemoryBlock pcm16Format (int channels, int rate)
{
    juce::MemoryOutputStream out;
    out.writeShort (1);
    out.writeShort ((short) channels);
    out.writeInt (rate);
    out.writeInt (rate * channels * 2);
    out.writeShort ((short) (channels * 2));
    out.writeShort (16);
    return out.getMemoryBlock();
}

// 480 mono frames of a ramp, as 16-bit samples.
const std::vector<std::int16_t>& rampSamples()
{
    static const auto samples = []
    {
        std::vector<std::int16_t> s;
        for (int i = 0; i < 480; ++i)
            s.push_back ((std::int16_t) ((i * 131) % 65536 - 32768));
        return s;
    }();
    return samples;
}

juce::MemoryBlock rampData()
{
    return { rampSamples().data(), rampSamples().size() * sizeof (std::int16_t) };
}

juce::MemoryBlock text (const juce::String& s)
{
    return { s.toRawUTF8(), s.getNumBytesAsUTF8() };
}

juce::MemoryBlock cuePoints (std::uint32_t declaredCount, int present)
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) declaredCount);
    for (int i = 0; i < present * 6; ++i)
        out.writeInt (i);
    return out.getMemoryBlock();
}

class ReferenceSignalTest : public ::testing::Test
{
protected:
    juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("ko-reference-signal", {}, false);

    void TearDown() override { root.deleteRecursively(); }

    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes)
    {
        const auto file = root.getChildFile ("Bench/Signals").getChildFile (name);
        EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
        return file;
    }

    static void expectRamp (const ReferenceSignal& signal)
    {
        ASSERT_TRUE (signal.info.loaded) << signal.info.error;
        ASSERT_EQ (signal.buffer.getNumChannels(), 1);
        ASSERT_EQ (signal.buffer.getNumSamples(), (int) rampSamples().size());
        for (int i = 0; i < signal.buffer.getNumSamples(); ++i)
            ASSERT_EQ (signal.buffer.getSample (0, i), (float) rampSamples()[(size_t) i] / 32768.0f) << "frame " << i;
    }
};

TEST_F (ReferenceSignalTest, MetadataChunksAreSkippedNotInterpreted)
{
    // Each of these once went to the decoder as it stood: a nested XML chunk overflowed the
    // stack, and a label shorter than its identifier made it read the rest of the file once
    // per label. The cue chunk claims far more points than it holds.
    const auto deepXml = text (juce::String::repeatedString ("<a>", 200000));
    juce::MemoryOutputStream labels;
    labels.write ("adtl", 4);
    for (int i = 0; i < 64; ++i)
        labels << chunk ("labl", {}, 0);

    const auto file = write ("with-metadata.wav", riff ({
        chunk ("fmt ", pcm16Format (1, 48000)),
        chunk ("iXML", deepXml),
        chunk ("axml", deepXml),
        chunk ("cue ", cuePoints (0x7fffffff, 3)),
        chunk ("LIST", labels.getMemoryBlock()),
        chunk ("data", rampData()),
        chunk ("cue ", cuePoints (2, 2)),
    }));

    ReferenceSignal signal;
    EXPECT_TRUE (signal.load (file));
    expectRamp (signal);
    EXPECT_EQ (signal.info.sampleRate, 48000.0);
    EXPECT_EQ (signal.info.bitsPerSample, 16);

    // The hash is of the file as it lies on disk, metadata and all.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    EXPECT_EQ (signal.info.sha256, juce::SHA256 (bytes).toHexString().removeCharacters (" ").toLowerCase());
}

TEST_F (ReferenceSignalTest, LayoutsThatLoad)
{
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
    };
    juce::MemoryOutputStream ds64;
    ds64.writeInt64 (0);                                  // RIFF size, set below
    ds64.writeInt64 ((juce::int64) rampData().getSize()); // data size
    ds64.writeInt64 (480);                                // frames
    ds64.writeInt (0);                                    // table entries

    auto rf64 = riff ({ chunk ("ds64", ds64.getMemoryBlock()), chunk ("fmt ", pcm16Format (1, 48000)),
                        chunk ("data", rampData(), 0xffffffffLL) },
                      "RF64");
    const auto riffSize = (juce::int64) rf64.getSize() - 8; // goes after the ds64 chunk's header
    rf64.copyFrom (&riffSize, 20, sizeof (riffSize));

    const Case cases[] = {
        { "plain", riff ({ chunk ("fmt ", pcm16Format (1, 48000)), chunk ("data", rampData()) }) },
        { "format after the data", riff ({ chunk ("data", rampData()), chunk ("fmt ", pcm16Format (1, 48000)) }) },
        { "odd chunk padded", riff ({ chunk ("fmt ", pcm16Format (1, 48000)), chunk ("JUNK", text ("odd")),
                                      chunk ("data", rampData()) }) },
        { "RF64", rf64 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ReferenceSignal signal;
        EXPECT_TRUE (signal.load (write ("ok.wav", c.bytes)));
        expectRamp (signal);
    }
}

TEST_F (ReferenceSignalTest, DamagedLayoutsAreRefusedBeforeAnythingIsDecoded)
{
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        const char* code;
    };
    const auto format = chunk ("fmt ", pcm16Format (1, 192000));
    const Case cases[] = {
        // 64 MiB of samples declared in a file of a few dozen bytes: it used to be decoded as
        // 128 MiB of silence.
        { "data past the end", riff ({ format, chunk ("data", {}, 64 * 1024 * 1024) }), "signal_unreadable" },
        // The decoder used to allocate what the cue chunk declares and walk half a million
        // points that are not there.
        { "chunk past the end before the data", riff ({ format, chunk ("cue ", cuePoints (0x7fffffff, 1), 12000000),
                                                        chunk ("data", rampData()) }),
          "signal_unreadable" },
        { "no format", riff ({ chunk ("data", rampData()) }), "signal_unreadable" },
        { "no data", riff ({ format }), "signal_unreadable" },
        { "format too short", riff ({ chunk ("fmt ", text ("1234")), chunk ("data", rampData()) }), "signal_unreadable" },
        { "not a WAVE", juce::MemoryBlock ("RIFF\x04\0\0\0AVI ", 12), "signal_unreadable" },
        { "RF64 without its sizes", riff ({ format, chunk ("data", rampData(), 0xffffffffLL) }, "RF64"),
          "signal_unreadable" },
        { "header only", riff ({ format, chunk ("data", {}) }), "signal_empty" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ReferenceSignal signal;
        EXPECT_FALSE (signal.load (write ("damaged.wav", c.bytes)));
        EXPECT_EQ (signal.info.error, c.code);
        EXPECT_EQ (signal.buffer.getNumSamples() * signal.buffer.getNumChannels(), 0);
    }
}
} // namespace
