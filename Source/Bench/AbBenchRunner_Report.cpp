/*
 * Turns the phases collected by a run into a fixed-width text report and into rows appended to the
 * csv file. Both read a phase through the metric tables, which pair a label with a getter, then
 * split the phases into sides A and B and reduce each side to its median. The report adds delta,
 * noise and a verdict, while the csv gets one row per phase followed by two median rows.
 * buildReport prints the outcome held in csvWritten, so appendCsv has to run and its result be
 * stored before the report is built.
 */
#include "Bench/AbBenchRunner.h"

#include "Bench/BenchText.h"

#include "Rack/RackEngine.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace ko
{
namespace
{
using PhaseResult = AbBenchRunner::PhaseResult;


// At most 6 significant digits and no forced decimals: 48000 stays 48000, 44100.5 too.
juce::String general (double value)
{
    std::ostringstream out;
    // The classic locale keeps the point as decimal mark and leaves out digit grouping. The text
    // also goes into a csv row, where a comma from the global locale would split the column.
    out.imbue (std::locale::classic());
    out << std::setprecision (6) << value;
    return out.str();
}

juce::String pad (juce::String text, int width)
{
    // Text already longer than the width comes back uncut, so a long translated heading pushes the
    // columns after it to the right.
    while (text.length() < width)
        text << " ";
    return text;
}

juce::String number (double value, bool isCount)
{
    const auto nearest = std::round (value);

    // The median of an even number of counts can fall between two whole numbers: 3 and 4 give 3.5,
    // which is shown with decimals instead of being rounded to 4.
    if (isCount && std::abs (value - nearest) <= 1.0e-9)
        return juce::String ((juce::int64) nearest);

    return bench::fmt2 (value);
}

std::vector<double> side (const std::vector<PhaseResult>& results, bool isB, double (*get) (const PhaseResult&))
{
    std::vector<double> values;
    for (const auto& r : results)
        if (r.isB == isB)
            values.push_back (get (r));
    return values;
}

// The spread from smallest to largest value. A single value has no spread and gives 0, so with one
// pair the verdict rests on the fixed 0.05 threshold alone.
double range (const std::vector<double>& values)
{
    if (values.size() < 2)
        return 0.0;
    const auto [lo, hi] = std::minmax_element (values.begin(), values.end());
    return *hi - *lo;
}

// The first nine columns come from rowPrefix and the rest from appendCsv. A column added here
// needs a value in the phase rows and in the median rows at the same position.
const char* const csvHeader
    = "runId,timestamp,version,sampleRate,bufferSamples,channels,plugins,testSignal,knob,phase,pass,seconds,blocks,"
      "mean%,p50%,p95%,p99%,max%,jitter%,overDeadline,xruns,clicks,stalls,lateArr,worstLateMs,hostCpu%,coresAvg%,"
      "coreMax%,coreMaxIdx,dpcMax%";

juce::String applicationVersion()
{
    // Without a JUCE application object the instance is null; the placeholder keeps the version
    // column filled.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion();
    return "?";
}

} // namespace

// Positions matter: csvMetricOrder picks entries by index, so the csv starts with entry 4 (mean)
// while the report starts with entry 0 (p50). Moving or inserting an entry means adjusting those
// indices too.
const std::array<AbMetric, 12> kMetrics { {
    { "p50 %", [] (const PhaseResult& r) { return r.p50Pct; }, false },
    { "p95 %", [] (const PhaseResult& r) { return r.p95Pct; }, false },
    { "p99 %", [] (const PhaseResult& r) { return r.p99Pct; }, false },
    { "max %", [] (const PhaseResult& r) { return r.maxPct; }, false },
    { "mean %", [] (const PhaseResult& r) { return r.meanPct; }, false },
    { "jitter %", [] (const PhaseResult& r) { return r.jitterPct; }, false },
    { "over-deadline", [] (const PhaseResult& r) { return (double) r.overDeadline; }, true },
    { "xruns", [] (const PhaseResult& r) { return (double) r.xruns; }, true },
    { "clicks", [] (const PhaseResult& r) { return (double) r.clicks; }, true },
    { "barrier stalls", [] (const PhaseResult& r) { return (double) r.stalls; }, true },
    { "late arrivals", [] (const PhaseResult& r) { return (double) r.lateArrivals; }, true },
    { "worst late ms", [] (const PhaseResult& r) { return (double) r.worstLateMs; }, false },
} };

namespace
{
// The metrics of the csv columns mean% ... worstLateMs, in the header's order (which is not
// the report's): the phase rows and the summary rows both write through this list, so each
// value lands under its own header.
constexpr std::array<size_t, 12> csvMetricOrder { 4, 0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11 };
} // namespace

// appendCsv addresses these four by index and leaves a blank column between the third and the
// fourth, so their order is tied to the csv header.
const std::array<AbMetric, 4> kSysMetrics { {
    { "host CPU %mach", [] (const PhaseResult& r) { return (double) r.system.hostCpuPct; }, false },
    { "cores avg %", [] (const PhaseResult& r) { return (double) r.system.coresAvgBusyPct; }, false },
    { "core max %", [] (const PhaseResult& r) { return (double) r.system.coreMaxBusyPct; }, false },
    { "DPC max %", [] (const PhaseResult& r) { return (double) r.system.dpcMaxPct; }, false },
} };

double AbBenchRunner::median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;

    // The list was passed by value, so sorting leaves the caller's order alone. For 9, 1, 4, 2 the
    // sorted middle pair is 2 and 4, and the result is 3.
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

juce::String AbMetric::reportRow (const std::vector<PhaseResult>& results) const
{
    const auto a = side (results, false, get);
    const auto b = side (results, true, get);
    const auto medA = AbBenchRunner::median (a);
    const auto medB = AbBenchRunner::median (b);
    // Adding 0.0 turns a negative zero into a plain zero and changes no other value.
    const auto delta = medB - medA + 0.0;
    const auto noise = std::max (range (a), range (b));

    juce::String verdict;
    // The medians must differ by at least 0.05 and by more than the wider spread of the two sides.
    // With A at 10.0, 10.2, 10.4 and B at 9.4, 9.5, 9.6 the delta is -0.7 against a noise of 0.4,
    // so B is better. Lower counts as better for each metric in the tables.
    if (std::abs (delta) >= 0.05 && std::abs (delta) > noise)
        verdict = "B " + (delta < 0 ? TRANS ("BETTER") : TRANS ("WORSE"));
    else
        verdict = "~ " + TRANS ("no clear difference");

    // Only the plus sign is added by hand, since a negative number brings its own minus.
    return pad (name, 16) + pad (number (medA, isCount), 11) + pad (number (medB, isCount), 11)
        + pad ((delta >= 0 ? "+" : "") + number (delta, isCount), 11) + pad (number (noise, isCount), 10) + verdict
        + "\n";
}

juce::String AbBenchRunner::signalName() const
{
    // Read from the rack at the time of the call, not kept from the start of the run. A value
    // outside 1 to 3 reads as off.
    switch (rack.testSignal.load (std::memory_order_acquire))
    {
        case 1:
            return "pink";
        case 2:
            return "sine";
        case 3:
            return "impulse";
        default:
            return "off";
    }
}

juce::String AbBenchRunner::buildReport() const
{
    juce::String report;
    report << "A: (" << TRANS ("current") << ")   B: " << knobLabel (options.knob) << "   |   " << options.pairs
           << " x 2 x " << options.seconds << " s"
           << "   |   " << bufferSize << " smp @ " << general (sampleRate) << " Hz"
           << "   |   " << channels << " ch / " << plugins << " plugins"
           << "   |   " << TRANS ("signal:") << " " << signalName() << "\n";
    report << pad (TRANS ("metric"), 16) << pad ("A (med)", 11) << pad ("B (med)", 11) << pad ("delta", 11)
           << pad (TRANS ("noise"), 10) << TRANS ("verdict") << "\n";

    for (const auto& metric : kMetrics)
        report << metric.reportRow (results);

    // The first phase decides for the whole table whether system figures are shown; a run without
    // phases gets the unavailable line.
    if (! results.empty() && results.front().system.valid)
        for (const auto& metric : kSysMetrics)
            report << metric.reportRow (results);
    else
        report << "(" << TRANS ("system CPU columns unavailable on this platform") << ")\n";

    // Never claim a save that did not happen: the figures then live only in this report.
    report << (csvWritten ? TRANS ("Saved to bench_ab.csv") : TRANS ("Could not write bench_ab.csv"));
    return report;
}

juce::String AbBenchRunner::rowPrefix() const
{
    // Ends in a comma so that the phase columns can follow directly. A comma inside the knob label
    // becomes a semicolon, which keeps the label in one column.
    return startStamp + "," + juce::Time::getCurrentTime().toISO8601 (false) + "," + applicationVersion() + ","
        + general (sampleRate) + "," + juce::String (bufferSize) + "," + juce::String (channels) + ","
        + juce::String (plugins) + "," + signalName() + "," + knobLabel (options.knob).replace (",", ";") + ",";
}

bool AbBenchRunner::appendCsv() const
{
    const auto file = csvFile();

    // This has to come before the existence check below: once an older file is moved aside, the
    // new one starts with a fresh header. If the move fails nothing is written, so rows do not end
    // up under a header that does not fit them.
    if (const auto moved = bench::archiveOlderCsv (file, "lateArr"); moved.failed())
    {
        juce::Logger::writeToLog ("[HeadlessBench/ab] could not move the old " + file.getFullPathName() + " aside ("
                                  + moved.getErrorMessage() + ") - no rows written");
        return false;
    }

    juce::StringArray lines;

    if (! file.exists())
        lines.add (csvHeader);

    // Built once, so all rows of this run carry the same timestamp.
    const auto prefix = rowPrefix();
    const auto seconds = juce::String (options.seconds);
    int passA = 0, passB = 0;

    for (const auto& r : results)
    {
        juce::StringArray cols;
        cols.add (r.isB ? "B" : "A");
        // Each side counts its own passes: phases A, B, A, B are numbered 1, 1, 2, 2.
        cols.add (juce::String (r.isB ? ++passB : ++passA));
        cols.add (seconds);
        cols.add (juce::String (r.blocks));
        for (const auto m : csvMetricOrder)
        {
            const auto& metric = kMetrics[m];
            const auto value = metric.get (r);
            cols.add (metric.isCount ? juce::String ((juce::int64) value) : bench::fmt2 (value));
        }

        bench::addSystemCpuColumns (cols, r.system);

        lines.add (prefix + cols.joinIntoString (","));
    }

    const bool systemValid = ! results.empty() && results.front().system.valid;

    // The median rows leave the pass and blocks columns blank but still add them, so the metrics
    // stay under their headers.
    for (const bool isB : { false, true })
    {
        juce::StringArray cols;
        cols.add (isB ? "medB" : "medA");
        cols.add ({});
        cols.add (seconds);
        cols.add ({});
        for (const auto m : csvMetricOrder)
            cols.add (bench::fmt2 (median (side (results, isB, kMetrics[m].get))));

        if (systemValid)
        {
            cols.add (bench::fmt2 (median (side (results, isB, kSysMetrics[0].get))));
            cols.add (bench::fmt2 (median (side (results, isB, kSysMetrics[1].get))));
            cols.add (bench::fmt2 (median (side (results, isB, kSysMetrics[2].get))));
            // The blank stands under coreMaxIdx, because a median of core numbers would not name a
            // core.
            cols.add ({});
            cols.add (bench::fmt2 (median (side (results, isB, kSysMetrics[3].get))));
        }
        else
        {
            // Five blanks match the five system columns that end the header.
            for (int i = 0; i < 5; ++i)
                cols.add ({});
        }

        lines.add (prefix + cols.joinIntoString (","));
    }

    // The closing line break lets the next run's rows begin on a line of their own.
    const auto text = lines.joinIntoString ("\r\n") + "\r\n";
    bool ok = false;

    {
        // JUCE opens an existing file at its end, so earlier runs are kept. The inner scope closes
        // the stream before the result is reported.
        juce::FileOutputStream out (file, 16384);

        if (out.openedOk())
        {
            ok = out.writeText (text, false, false, nullptr);
            // Text may still sit in the 16384-byte buffer after writeText, so a failed disk write
            // can first show up here. The status is therefore read after the flush.
            out.flush();
            ok = ok && out.getStatus().wasOk();
        }
    }

    if (! ok)
        juce::Logger::writeToLog ("[HeadlessBench/ab] could not write " + file.getFullPathName());

    return ok;
}
} // namespace ko
