#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** The two files through which whoever starts a measure child talks to it, both in the log
    folder and named after the child's pool id, so that children running side by side never
    share one. */
struct MeasureChildFiles
{
    /** What the input file asks for. */
    struct Request
    {
        double sampleRate = 48000.0;
        int blockSize = 256;
        juce::StringArray identifiers; ///< in file order, duplicates kept
    };

    /** "measure-child-in[-<pool id>].txt" in the given folder. */
    static juce::File inputFile (const juce::File& logFolder, const juce::String& poolId);
    /** "measure-child-out[-<pool id>].txt" in the given folder. */
    static juce::File outputFile (const juce::File& logFolder, const juce::String& poolId);

    /** Line 1: "<sample rate> <block size>", split at every single blank (two blanks in a row
        give an empty token); fewer than two tokens give 48000 and 256, and a rate that is not
        a number above 0 and at most maxSampleRate, or a block size outside 1 .. maxBlockSize,
        falls back to 48000 or 256. Every further line, trimmed and unless empty, is a plugin
        identifier. Lines end with LF, CR LF or CR. */
    static Request parse (const juce::String& text);

    /** The largest rate and block size a request may ask for: plugins are prepared with them,
        and an absurd value would have them allocate or loop
        without end in the child. A rate written with an exponent is not read. */
    static constexpr double maxSampleRate = 768000.0;
    static constexpr int maxBlockSize = 16384;

    /** Appends "<identifier>\t<samples>\r\n" and closes the file at once, so the lines written
        so far survive a crash of the child. False when the file cannot be opened. */
    static bool appendResult (const juce::File& output, const juce::String& identifier, int samples);

    /** A larger input file is not a request from our own launcher. */
    static constexpr juce::int64 maxInputBytes = 4 * 1024 * 1024;
};
} // namespace ko
