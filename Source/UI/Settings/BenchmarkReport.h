#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>

namespace ko
{
/** One row of "benchmarks.csv": what the diagnostics page measured, with the machine
    and rack settings that make two rows comparable. The page fills it; BenchmarkReport
    turns it into text and appends it to the file. */
struct BenchmarkReportRow
{
    juce::String timestamp;
    juce::String version;
    double sampleRate = 0.0;
    int bufferSamples = 0;
    int channels = 0;
    int plugins = 0;
    juce::String source;
    int testSignal = 0; // the rack's mode, clamped to 0..3 when written
    std::uint64_t blocks = 0;
    double meanPct = 0.0, p50Pct = 0.0, p95Pct = 0.0, p99Pct = 0.0, maxPct = 0.0, jitterPct = 0.0;
    std::uint64_t overDeadline = 0;
    int xruns = 0;
    int clicks = 0;
    double worstDelta = 0.0;
    bool lpt = true;
    int spin = 0;
    juce::String cap; // "off", "1" or "2"
    bool placementRecording = false;
};

namespace BenchmarkReport
{
/** The file's first line, CR LF included. */
juce::String header();

/** buffer x 1000 / rate; 0 unless the rate is above 0 and the buffer at least 1 sample. */
double bufferMs (double sampleRate, int bufferSamples);

/** The row's 25 comma-separated columns, CR LF included. */
juce::String formatRow (const BenchmarkReportRow& row);

/** Appends the row to the file, preceded by the header when the file does not exist as a
    file yet. Returns true only when the file opened and every byte reached it: an open,
    write or flush that fails gives false (nothing is said to have been saved then). */
bool appendRow (const juce::File& csv, const BenchmarkReportRow& row);

/** The local time with milliseconds and the UTC offset, as the report's first column. */
juce::String timestampNow();
} // namespace BenchmarkReport

//==============================================================================
/** The duration of the most recent audio blocks against the block budget, with lines at
    80 % and 100 % of it. The diagnostics page writes the data and repaints it; the
    component has no behaviour of its own. */
class BlockTimingSparkline : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr int capacity = 256;

    BlockTimingSparkline() = default;
    ~BlockTimingSparkline() override = default;

    void paint (juce::Graphics&) override;

    /** Block durations in ms, oldest first; the first numSamples are drawn. */
    std::array<float, capacity> samples {};
    int numSamples = 0;
    float budgetMs = 0.0f;

    static constexpr juce::uint32 backgroundColour = 0xFF15151F;
    static constexpr juce::uint32 outlineColour = 0xFF303040;
    static constexpr juce::uint32 warningLineColour = 0x40FFFF00;
    static constexpr juce::uint32 deadlineLineColour = 0x59FFA500;
    static constexpr juce::uint32 traceColour = 0xFF6BBEFF;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BlockTimingSparkline)
};
} // namespace ko
