/*
 * Turns a measured row into one line of CSV text and appends it to the file, and draws recent
 * block times as a small graph. appendRow joins header, when needed, and formatRow into a single
 * write; the two must list their columns in the same order, since nothing checks one against the
 * other. The graph only reads its public fields, so whoever fills them must also ask for the
 * repaint.
 */
#include "UI/Settings/BenchmarkReport.h"

#include <algorithm>
#include <cmath>

namespace ko
{
namespace
{
// A spreadsheet reads "48000" as a number; "48000.0" would make two builds' rows look
// different for no reason.
juce::String shortestNumber (double value)
{
    // The bound keeps the cast within the range of int64, and isfinite keeps out infinity and NaN,
    // which have no integer value. 48000.0 becomes "48000", while 44100.5 goes on to the general
    // conversion.
    if (std::isfinite (value) && value == std::floor (value) && std::abs (value) < 1.0e15)
        return juce::String ((juce::int64) value);

    return juce::String (value);
}

juce::String twoDecimals (double value)
{
    return juce::String (value, 2);
}

const char* testSignalName (int mode)
{
    static const char* const names[] = { "off", "pink", "sine", "impulse" };
    // Out-of-range modes take the nearest name: -1 gives "off" and 7 gives "impulse".
    return names[std::clamp (mode, 0, 3)];
}
} // namespace

juce::String BenchmarkReport::header()
{
    return "timestamp,version,sampleRate,bufferSamples,bufferMs,channels,plugins,source,testSignal,blocks,"
           "mean%,p50%,p95%,p99%,max%,jitter%,overDeadline,xruns,clicks,worstDelta,lpt,spin,cap,instr,pgo\r\n";
}

double BenchmarkReport::bufferMs (double sampleRate, int bufferSamples)
{
    // 256 samples at 48000 Hz give 5.33 ms. A NaN rate fails the comparison and so gives 0 as
    // well.
    if (sampleRate > 0.0 && bufferSamples >= 1)
        return bufferSamples * 1000.0 / sampleRate;

    return 0.0;
}

// Text columns are written without quotes, so version, source and cap must not contain a comma or
// a line break. The last column is a constant.
juce::String BenchmarkReport::formatRow (const BenchmarkReportRow& row)
{
    juce::StringArray columns;
    columns.add (row.timestamp);
    columns.add (row.version);
    columns.add (shortestNumber (row.sampleRate));
    columns.add (juce::String (row.bufferSamples));
    columns.add (twoDecimals (bufferMs (row.sampleRate, row.bufferSamples)));
    columns.add (juce::String (row.channels));
    columns.add (juce::String (row.plugins));
    columns.add (row.source);
    columns.add (testSignalName (row.testSignal));
    columns.add (juce::String (row.blocks));
    for (const auto pct : { row.meanPct, row.p50Pct, row.p95Pct, row.p99Pct, row.maxPct, row.jitterPct })
        columns.add (twoDecimals (pct));
    columns.add (juce::String (row.overDeadline));
    columns.add (juce::String (row.xruns));
    columns.add (juce::String (row.clicks));
    columns.add (twoDecimals (row.worstDelta));
    columns.add (row.lpt ? "1" : "0");
    columns.add (juce::String (row.spin));
    columns.add (row.cap);
    columns.add (row.placementRecording ? "1" : "0");
    columns.add ("OFF");
    return columns.joinIntoString (",") + "\r\n";
}

bool BenchmarkReport::appendRow (const juce::File& csv, const BenchmarkReportRow& row)
{
    // The check has to come before the stream is opened, because opening creates the file and the
    // header would then be left out.
    const auto text = (csv.existsAsFile() ? juce::String() : header()) + formatRow (row);

    juce::FileOutputStream out (csv, 16384);

    if (! out.openedOk())
        return false;

    // The buffered stream only reports a full disk (or a file that went away) when it
    // hands its buffer over, so the flush decides whether the row was saved.
    const auto wrote = out.writeText (text, false, false, "\r\n");
    out.flush();
    return wrote && out.getStatus().wasOk();
}

juce::String BenchmarkReport::timestampNow()
{
    return juce::Time::getCurrentTime().toISO8601 (false);
}

//==============================================================================
void BlockTimingSparkline::paint (juce::Graphics& g)
{
    const auto w = (float) std::max (getWidth() - 2, 0);
    const auto h = (float) std::max (getHeight() - 2, 0);
    const juce::Rectangle<float> frame (1.0f, 1.0f, w, h);

    g.setColour (juce::Colour (backgroundColour));
    g.fillRoundedRectangle (frame, 2.0f);
    g.setColour (juce::Colour (outlineColour));
    g.drawRoundedRectangle (frame, 2.0f, 1.0f);

    if (! (budgetMs > 0.0f) || numSamples < 1)
        return;

    const auto top = 1.5f * budgetMs;
    // Maps 0 to the bottom edge and 1.5 budgets to the top, clamping values outside. With h 150
    // and a budget of 10 ms, 10 ms lands at y 51, 8 ms at 71, and 20 ms is held at the top, y 1.
    const auto y = [&] (float v) { return (h + 1.0f) - h * std::min (std::max (v, 0.0f), top) / top; };

    g.setColour (juce::Colour (warningLineColour));
    g.drawLine (1.0f, y (0.8f * budgetMs), w + 1.0f, y (0.8f * budgetMs), 1.0f);
    g.setColour (juce::Colour (deadlineLineColour));
    g.drawLine (1.0f, y (budgetMs), w + 1.0f, y (budgetMs), 1.0f);

    const auto count = std::min (numSamples, capacity);

    if (count < 2)
        return;

    // At least two points are certain here, so the divisor is not 0. The trace spans the full
    // width however few samples there are.
    const auto dx = w / (float) (count - 1);
    g.setColour (juce::Colour (traceColour));

    for (int i = 1; i < count; ++i)
        g.drawLine (1.0f + (float) (i - 1) * dx, y (samples[(size_t) i - 1]), 1.0f + (float) i * dx,
                    y (samples[(size_t) i]), 1.2f);
}
} // namespace ko
