#pragma once

#include "Rack/RackLoopSource.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace ko
{
/** The reference signal a measurement run plays into the rack's inputs: the whole file
    decoded into memory before the window, so the audio thread only copies samples.

    It is the rack's looped buffer (test signal 4) with a description of where it came
    from. The run owns it; the rack reads it through its loop-source slot while it is
    installed. Message thread, except for what the rack itself writes during playback. */
struct ReferenceSignal : RackLoopSource
{
    struct Info
    {
        bool loaded = false;
        juce::String file; // "Bench/..." when the path holds a Bench folder, else the file name
        juce::String name; // file name without extension
        juce::String sha256;
        int channels = 0;
        std::int64_t frames = 0;
        double sampleRate = 0.0;
        int bitsPerSample = 0;
        juce::String error; // empty when loaded
    };

    /** A signal longer than this many seconds of its own rate is refused: a reference is
        a short loop, and decoding a huge file whole would take the machine's memory. */
    static constexpr double maxSeconds = 600.0;
    /** Nor is one whose decoded samples would take more than this many bytes. */
    static constexpr std::int64_t maxDecodedBytes = std::int64_t { 256 } * 1024 * 1024;

    Info info;

    /** Reads the whole file (WAV or BWF). On failure info.error holds the code
        ("signal_missing", "signal_unreadable", "signal_empty", "signal_too_long",
        "signal_read_failed") and no samples are kept. On success the playback state is
        rewound and the generation raised, so the rack restarts at frame 0. */
    bool load (const juce::File& file);

    /** The "file" text of Info for a path: from the last "/Bench/" on, the path itself
        when it starts with "Bench/", else the file name. */
    static juce::String benchRelativeText (const juce::File& file);
};

} // namespace ko
