/*
 * Gathers one row of performance figures, appends it to benchmarks.csv and shows the outcome in
 * the benchmark status label. Device, rack and plugin counts are filled in for any source; the
 * timing figures come either from a collected benchmark or from the rack's live statistics.
 */
#include "UI/Settings/DiagnosticsTab.h"

#include "Foundation/DiagnosticsPaths.h"
#include "Rack/RackEngine.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <algorithm>

namespace ko
{
void DiagnosticsTab::appendReportRow (const juce::String& source)
{
    JUCE_ASSERT_MESSAGE_THREAD

    BenchmarkReportRow row;
    row.timestamp = BenchmarkReport::timestampNow();

    if (auto* app = juce::JUCEApplicationBase::getInstance())
        row.version = app->getApplicationVersion();
    else
        row.version = "?";

    auto* device = openDevice();
    // May be negative when the driver keeps no count; both branches below clamp it to 0.
    const auto rawXruns = device != nullptr ? device->getXRunCount() : 0;
    row.sampleRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    row.bufferSamples = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
    row.channels = rack.channels.size();

    for (auto* channel : rack.channels)
        if (channel != nullptr && channel->graph != nullptr)
            for (const auto& node : channel->graph->slotNodes)
                row.plugins += node != nullptr ? 1 : 0;

    row.source = source;
    row.testSignal = rack.testSignal.load (std::memory_order_relaxed);
    row.clicks = rack.discontinuities.load (std::memory_order_relaxed);

    // This exact string selects the collected run; any other one takes the live statistics. The
    // string goes into the row either way.
    if (source == "benchmark60s")
    {
        const auto result = rack.collectBenchmark();
        row.blocks = result.blocks;
        row.meanPct = result.meanPct;
        row.p50Pct = result.p50Pct;
        row.p95Pct = result.p95Pct;
        row.p99Pct = result.p99Pct;
        row.maxPct = result.maxPct;
        row.jitterPct = result.jitterPct;
        row.overDeadline = result.overDeadline;
        // Replaces the rack's running total stored above with the figure for this run.
        row.clicks = result.clicks;
        row.worstDelta = result.worstDelta;
        // Counts only the xruns since the run began: 3 at the start and 7 now give 4. The inner
        // clamp turns -1 into 0, the outer one covers a count that has dropped below the starting
        // value.
        row.xruns = std::max (0, std::max (0, rawXruns) - xrunsAtBenchmarkStart);
    }
    else
    {
        const auto stats = rack.getProcessBlockTimingStats();
        const auto bufferMs = BenchmarkReport::bufferMs (row.sampleRate, row.bufferSamples);
        // Converts ms to a share of the buffer's duration, with 0 when that is unknown: 2 ms of a
        // 10 ms buffer is 20%.
        const auto pct = [bufferMs] (double ms) { return bufferMs > 0.0 ? ms * 100.0 / bufferMs : 0.0; };

        row.blocks = rack.blocksTimed.load (std::memory_order_relaxed);
        row.meanPct = pct (stats.meanMs);
        row.p50Pct = pct (stats.p50Ms);
        row.p95Pct = pct (stats.p95Ms);
        row.p99Pct = pct (stats.p99Ms);
        row.maxPct = pct (stats.maxMs);
        row.jitterPct = pct (stats.stdDevMs);
        row.overDeadline = rack.overruns.load (std::memory_order_relaxed);
        row.xruns = std::max (0, rawXruns);
    }

    row.lpt = rack.lptEnabled.load (std::memory_order_relaxed);
    row.spin = rack.workerPool != nullptr ? rack.workerPool->getWorkerSpin() : 0;
    row.cap = workerCapColumn();
    row.placementRecording = rack.detailTimingEnabled.load (std::memory_order_relaxed);

    const auto csv = DiagnosticsPaths::getLogDirectory().getChildFile ("benchmarks.csv");
    const auto saved = BenchmarkReport::appendRow (csv, row);

    if (! saved)
        juce::Logger::writeToLog ("[Diagnostics] Could not write " + csv.getFullPathName());

    benchmarkStatus.setText ((saved ? TRANS ("Saved to benchmarks.csv") : TRANS ("Could not write benchmarks.csv"))
                                 + "  (" + source + ")",
                             juce::dontSendNotification);
    benchmarkStatus.setColour (juce::Label::textColourId, juce::Colour (saved ? bodyColour : 0xFFFFA500));
    // Written past setIfChanged(), so the cache is brought in line by hand; a stale one could make
    // a later update look unchanged and be skipped.
    cachedBenchmarkStatus = benchmarkStatus.getText();
}
} // namespace ko
