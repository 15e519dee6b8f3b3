/*
 * Turns the rack's counters, the audio device, the worker pool and the process monitor into the
 * labels and the sparkline of the diagnostics page. refresh() runs the steps in a fixed order on
 * the message thread: refreshTiming() hands back the block budget in ms, which the sparkline and
 * the channel list then need. The timing counters are read as relaxed atomics, so figures shown
 * side by side may stem from slightly different blocks. Cached texts, laid-out line counts and the
 * previous busy readings carry over from one refresh to the next and decide what is redrawn or
 * measured.
 */
#include "UI/Settings/DiagnosticsTab.h"

#include "Platform/HostClock.h"
#include "Rack/RackEngine.h"
#include "Tuning/BackgroundTamer.h"
#include "Tuning/CpuTopology.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

// The live figures of the diagnostics page. Every step builds one text and touches its
// label only when the text changed, so an idle page costs almost nothing per tick.

namespace ko
{
namespace
{
const juce::Colour lightGrey (0xFFD3D3D3);
const juce::Colour orange (0xFFFFA500);
const juce::Colour orangeRed (0xFFFF4500);
const juce::Colour grey (0xFF808080);

// The division is done in double, so fractions of a millisecond survive: at 1,000,000 ticks a
// second, 2,500 ticks give 2.5 ms.
double ticksToMs (std::uint64_t ticks)
{
    return (double) ticks / (double) platform::ticksPerSecond() * 1000.0;
}

// Rounded to nearest, halves away from zero.
juce::int64 rounded (double value)
{
    return (juce::int64) std::round (value);
}

// Counts separators, not lines: two lines give 1, and both an empty text and a single line give 0.
int countLineBreaks (const juce::String& text)
{
    return text.retainCharacters ("\n").length();
}

// A whole of zero or less gives 0 instead of dividing by it, which is how a missing budget ends up
// as 0% further down.
double percentOf (double value, double whole)
{
    return whole > 0.0 ? value * 100.0 / whole : 0.0;
}

juce::String channelName (const RackChannel& channel)
{
    return channel.getNameOrActivePathLabel();
}

// The ring's most recent entries, newest last; an entry of 0 means "not timed".
std::uint64_t ringEntry (const RackEngine& rack, std::uint32_t writeCounter, int back)
{
    // The counter stands one past the newest entry, so back = 1 is the latest block. The mask
    // replaces a modulo and works only while ringSize is a power of two. It also covers the wrap:
    // counter 0 with back 1 becomes the largest 32-bit value and masks to the last slot.
    const auto index = (writeCounter - (std::uint32_t) back) & (std::uint32_t) (RackTimingStats::ringSize - 1);
    return rack.blockTicks[(size_t) index].load (std::memory_order_relaxed);
}
} // namespace

// The text alone decides: an equal text returns false and leaves the label's colour as it was, so
// a new colour is applied only along with a new text. The cached string must therefore mirror the
// label, and code that writes the label directly has to update it too. The result lets callers
// redo the layout only after a change.
bool DiagnosticsTab::setIfChanged (juce::Label& label, juce::String& cached, const juce::String& text,
                                   juce::Colour colour)
{
    if (text == cached)
        return false;

    cached = text;
    label.setText (text, juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, colour);
    return true;
}

// A device that exists but is not open counts as no device, so callers need to test just one
// pointer.
juce::AudioIODevice* DiagnosticsTab::openDevice() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() ? device : nullptr;
}

void DiagnosticsTab::refresh()
{
    JUCE_ASSERT_MESSAGE_THREAD

    refreshDeviceLines();
    refreshCounters();
    const auto budgetMs = refreshTiming();
    refreshSparkline (budgetMs);
    refreshTopPlugins();
    refreshChannels (budgetMs);
    refreshWorkers();
    refreshForeign();

    // Read after the steps have written their labels, so the counts belong to the new texts. The 1
    // is added because n breaks separate n + 1 lines.
    const auto channelLines = countLineBreaks (channelList.getText()) + 1;
    const auto workerLines = countLineBreaks (workersList.getText()) + 1;

    // Only a list that gains or loses lines triggers a new layout here; new digits in the same
    // number of lines do not.
    if (channelLines != laidOutChannelLines || workerLines != laidOutWorkerLines)
    {
        laidOutChannelLines = channelLines;
        laidOutWorkerLines = workerLines;
        resized();
    }
}

void DiagnosticsTab::refreshDeviceLines()
{
    auto* device = openDevice();

    if (device != nullptr)
    {
        const auto rate = device->getCurrentSampleRate();
        const auto buffer = device->getCurrentBufferSizeSamples();
        const auto latency = device->getInputLatencyInSamples() + device->getOutputLatencyInSamples();
        // The floor of 1 keeps the figures finite when the rate is 0. At 48000 Hz a buffer of 256
        // gives 256 * 1000 / 48000 = 5.33 ms.
        const auto divisor = std::max (rate, 1.0);

        setIfChanged (deviceLine, cachedDevice,
                      juce::String (rate) + " Hz   " + juce::String (buffer) + " smp ("
                          + juce::String (buffer * 1000.0 / divisor, 2) + " ms)   " + TRANS ("RT") + " "
                          + juce::String (latency * 1000.0 / divisor, 2) + " ms",
                      lightGrey);
    }
    else
    {
        setIfChanged (deviceLine, cachedDevice, TRANS ("No device."), lightGrey);
    }

    // The audio thread's average over the last ~187 blocks and its peak over the last 47.
    const auto rate = rack.sampleRate.load();
    const auto block = rack.blockSize.load();
    // The budget is the playing time of one block, taken from the rack's own rate and block size
    // rather than the device's: 512 samples at 48000 Hz last 10.67 ms. If either is missing it is
    // 0, and both percentages stay 0.
    auto budget = (rate > 0.0 && block >= 1) ? block / rate * 1000.0 : 0.0;
    double avgPct = 0.0, peakPct = 0.0;

    if (budget > 0.0)
    {
        const auto writeCounter = rack.ringIndex.load (std::memory_order_relaxed);
        double sum = 0.0;
        int timed = 0;
        std::uint64_t largest = 0;

        for (int back = 1; back <= 187; ++back)
        {
            const auto ticks = ringEntry (rack, writeCounter, back);

            // Untimed entries stay out of both the sum and the divisor, otherwise they would pull
            // the average towards 0: 4 ms, 0 and 6 ms average to 5 ms.
            if (ticks > 0)
            {
                sum += ticksToMs (ticks);
                ++timed;
            }

            if (back <= 47)
                largest = std::max (largest, ticks);
        }

        avgPct = timed > 0 ? (sum / timed) * 100.0 / budget : 0.0;
        peakPct = largest >= 1 ? ticksToMs (largest) * 100.0 / budget : 0.0;
    }

    // Rounded once, so the figure, the warning and the colour agree: 100.4 shows as 100% in light
    // grey, 100.5 as 101% with the warning.
    const auto peak = rounded (peakPct);
    auto text = "Audio thread: " + juce::String (rounded (avgPct)) + "% avg, " + juce::String (peak) + "% pk";

    if (peak > 100)
        text << "   over deadline";

    setIfChanged (audioThreadLine, cachedAudioThread, text, peak > 100 ? juce::Colour (overDeadlineColour) : lightGrey);

    // xruns, counted from a baseline the user can reset.
    const auto n = device != nullptr ? device->getXRunCount() : -1;

    if (device == nullptr || n < 0 || n < xrunBaseline)
    {
        setIfChanged (xrunLine, cachedXrun, TRANS ("xruns: (driver does not report)"), lightGrey);
    }
    else
    {
        // A negative baseline means none has been taken yet, so the first valid count becomes it
        // and the line starts at 0. With a baseline of 12, a later count of 15 shows 3.
        if (xrunBaseline < 0)
            xrunBaseline = n;

        const auto since = n - xrunBaseline;
        setIfChanged (xrunLine, cachedXrun, TRANS ("xruns since open: ") + juce::String (since),
                      since != 0 ? orange : lightGrey);
    }
}

void DiagnosticsTab::refreshCounters()
{
    const auto blocks = rack.blocksTimed.load (std::memory_order_relaxed);
    const auto over = rack.overruns.load (std::memory_order_relaxed);
    const auto near = rack.nearOverruns.load (std::memory_order_relaxed);
    const auto late = rack.lateCallbacks.load (std::memory_order_relaxed);

    auto text = TRANS ("Over deadline: ") + juce::String (over) + " / " + juce::String (blocks)
        + " blk   (>80%: " + juce::String (near) + ")";

    if (rack.discontinuityDetect.load (std::memory_order_relaxed))
        text << "   clicks: " << rack.discontinuities.load (std::memory_order_relaxed);

    if (late != 0)
        text << "   " << TRANS ("late callbacks:") << " " << late << " (" << TRANS ("worst") << " +"
             << juce::String (rack.maxLateMs.load (std::memory_order_relaxed), 2) << " ms)";

    setIfChanged (overDeadlineLine, cachedOverDeadline, text, (over != 0 || late != 0) ? orange : lightGrey);

    // Written only during a run. Afterwards this step leaves the label alone, so the outcome that
    // appendReportRow() puts there stays visible.
    if (benchmarkRunning)
        setIfChanged (benchmarkStatus, cachedBenchmarkStatus,
                      TRANS ("Benchmark running...") + "  " + juce::String (benchmarkSecondsLeft()) + " s left",
                      lightGrey);
}

// Both paths return the budget, because refresh() passes it on even when no block has been timed.
double DiagnosticsTab::refreshTiming()
{
    const auto stats = rack.getProcessBlockTimingStats();
    const auto budget = stats.budgetMs;

    if (stats.samples == 0)
    {
        setIfChanged (timingText, cachedTiming, TRANS ("(no samples yet - start audio)"), lightGrey);
        return budget;
    }

    juce::StringArray lines;
    const std::pair<const char*, double> budgetLines[] = {
        { "median", stats.p50Ms }, { "p95   ", stats.p95Ms }, { "p99   ", stats.p99Ms }, { "max   ", stats.maxMs }
    };

    for (const auto& [label, value] : budgetLines)
        lines.add (juce::String (label) + "  " + juce::String (value, 2) + " ms" + "  ("
                   + juce::String (rounded (percentOf (value, budget))) + "% of " + juce::String (budget, 2)
                   + " ms budget)");

    // The breaks inside this entry add to those from the join below, which leaves a blank line on
    // either side of the heading.
    lines.add ("\n  -- makespan (bloque mediano) --\n");

    const std::pair<const char*, double> phaseLines[] = { { "prep 3a ", stats.prepareMedianMs },
                                                          { "parallel", stats.processMedianMs },
                                                          { "mix 3c  ", stats.restMs } };

    // These shares are of the median block, not of the budget: 1.5 ms against a median of 2 ms
    // reads 75%, whatever the deadline is.
    for (const auto& [label, value] : phaseLines)
        lines.add (juce::String (label) + "  " + juce::String (value, 3) + " ms" + "  ("
                   + juce::String (rounded (percentOf (value, stats.p50Ms))) + "% del bloque)");

    // The maximum decides the colour, so a single spike can turn the text orange while the median
    // is low. With a budget of 5 ms the limit is 4.25 ms; a budget of 0 gives no warning.
    const auto hot = budget > 0.0 && (float) (stats.maxMs * 100.0 / budget) > 85.0f;
    setIfChanged (timingText, cachedTiming, lines.joinIntoString ("\n"), hot ? orange : lightGrey);
    return budget;
}

void DiagnosticsTab::refreshSparkline (double budgetMs)
{
    const auto writeCounter = rack.ringIndex.load (std::memory_order_relaxed);
    int positive = 0;

    for (int i = 0; i < BlockTimingSparkline::capacity; ++i)
    {
        // Goes from the oldest entry to the newest: i = 0 reads capacity blocks back, the last i
        // reads 1 back. The ring must hold at least capacity entries, or the older steps would
        // wrap round to newer ones.
        const auto ticks = ringEntry (rack, writeCounter, BlockTimingSparkline::capacity - i);
        sparkScratch[(size_t) i] = ticks > 0 ? (float) ticksToMs (ticks) : 0.0f;
        positive += ticks > 0 ? 1 : 0;
    }

    // Untimed blocks are left out, so the points that are drawn are the timed blocks in
    // order and the most recent one stays on the right.
    int n = 0;
    // Closes the gaps while keeping the order: 3, 0 and 4 ms become 3 and 4, with n ending at 2.
    for (const auto v : sparkScratch)
        if (v > 0.0f)
            sparkline.samples[(size_t) n++] = v;

    sparkline.numSamples = std::min (positive, BlockTimingSparkline::capacity);
    // Clears what an earlier refresh with more timed blocks may have left behind the last valid
    // point.
    std::fill (sparkline.samples.begin() + n, sparkline.samples.end(), 0.0f);
    sparkline.budgetMs = (float) budgetMs;
    sparkline.repaint();
}

void DiagnosticsTab::refreshTopPlugins()
{
    struct PluginCpuEntry
    {
        juce::String pluginName;
        int channelIndex = 0, slotIndex = 0;
        float cpuPercent = 0.0f;
    };

    std::vector<PluginCpuEntry> entries;

    for (int c = 0; c < rack.channels.size(); ++c)
    {
        auto* channel = rack.channels[c];

        if (channel == nullptr || channel->graph == nullptr)
            continue;

        for (int s = 0; s < ChannelGraph::numSlots; ++s)
        {
            const auto avg = channel->graph->slotCpuAvgPercent[(size_t) s].load (std::memory_order_relaxed);

            // Empty slots and averages of 0.1% or less are dropped before sorting. Indices are
            // stored from 0 and printed from 1, so channel 0, slot 2 reads "ch1.s3".
            if (channel->graph->slotNodes[(size_t) s] != nullptr && avg > 0.1f)
                entries.push_back ({ channel->getSlotPluginName (s), c, s, avg });
        }
    }

    if (entries.empty())
    {
        setIfChanged (topPluginsList, cachedTopPlugins, TRANS ("(no plugins loaded)"), lightGrey);
        return;
    }

    // The order matters twice: the first five entries are the ones printed, and the front one
    // alone sets the colour.
    std::sort (entries.begin(), entries.end(),
               [] (const auto& a, const auto& b) { return a.cpuPercent > b.cpuPercent; });

    juce::StringArray lines;
    for (size_t i = 0; i < std::min<size_t> (5, entries.size()); ++i)
        lines.add (juce::String (rounded (entries[i].cpuPercent)) + "%  " + entries[i].pluginName + "  (ch"
                   + juce::String (entries[i].channelIndex + 1) + ".s" + juce::String (entries[i].slotIndex + 1) + ")");

    setIfChanged (topPluginsList, cachedTopPlugins, lines.joinIntoString ("\n"),
                  entries.front().cpuPercent > 50.0f ? orange : lightGrey);
}

// Builds one line per channel and, in the same pass, finds the costliest channel for the headroom
// verdict. The percentages at the start of a line are sums over the channel's plugin slots, while
// CG is a separate cost in ms set against the block budget. Only that second figure feeds the
// verdict.
void DiagnosticsTab::refreshChannels (double budgetMs)
{
    juce::StringArray lines;
    int worstIndex = -1;
    juce::int64 worstPct = 0;

    for (int i = 0; i < rack.channels.size(); ++i)
    {
        auto* channel = rack.channels[i];

        if (channel == nullptr)
            continue;

        double avgSum = 0.0, peakSum = 0.0;
        int active = 0, worstSlot = -1;
        float worstPeak = 0.0f;

        if (auto* graph = channel->graph.get())
        {
            for (int s = 0; s < ChannelGraph::numSlots; ++s)
            {
                if (graph->slotNodes[(size_t) s] == nullptr)
                    continue;

                const auto avg = graph->slotCpuAvgPercent[(size_t) s].load (std::memory_order_relaxed);
                const auto peak = graph->slotCpuPeakPercent[(size_t) s].load (std::memory_order_relaxed);
                avgSum += avg;
                // The slots may have peaked at different moments, so this sum can be higher than
                // any load the channel had at one time.
                peakSum += peak;
                ++active;

                if (peak > worstPeak)
                {
                    worstPeak = peak;
                    worstSlot = s;
                }
            }
        }

        // The per-channel arrays are indexed only below maxTimedChannels. Channels past it show a
        // cost of 0 and so cannot become the worst one.
        const auto cost = i < RackEngine::maxTimedChannels
                              ? (double) rack.costEma[(size_t) i].load (std::memory_order_relaxed)
                              : 0.0;
        const auto pct = rounded (percentOf (cost, budgetMs));

        auto line = "Ch" + juce::String (i + 1) + "  " + channelName (*channel) + "  " + juce::String (rounded (avgSum))
            + "% avg  " + juce::String (rounded (peakSum)) + "% pk";

        if (active > 0)
            line << "  (" << active << " active)";

        line << "   CG " << juce::String (cost, 2) << " ms"
             << " (" << pct << "%)";

        if (worstSlot >= 0 && worstPeak > 50.0f)
        {
            // worstSlot is set only for a slot whose node was found in the loop above, so graph
            // and node can be followed without another check.
            auto* plugin = channel->graph->slotNodes[(size_t) worstSlot]->getProcessor();
            line << "   worst: S" << (worstSlot + 1) << " " << (plugin != nullptr ? plugin->getName() : juce::String())
                 << " " << rounded (worstPeak) << "%";
        }

        if (i < RackEngine::maxTimedChannels)
        {
            const auto core = rack.channelCore[(size_t) i].load (std::memory_order_relaxed);
            const auto worker = rack.channelWorker[(size_t) i].load (std::memory_order_relaxed);

            // A negative core leaves the note out; a valid core with a negative worker is shown as
            // the audio thread.
            if (core >= 0)
                line << "   @core " << core
                     << (worker < 0 ? juce::String (" (audio)") : " (w" + juce::String (worker) + ")");
        }

        lines.add (line);

        // Starting at 0 with a strict comparison means that a channel at 0% is not picked and a
        // tie goes to the lower index. Without a budget each share is 0, worstIndex stays -1 and
        // the verdict is empty.
        if (pct > worstPct)
        {
            worstPct = pct;
            worstIndex = i;
        }
    }

    setIfChanged (channelList, cachedChannels, lines.isEmpty() ? TRANS ("(no channels)") : lines.joinIntoString ("\n"),
                  lightGrey);

    juce::String verdict;
    auto colour = grey;

    if (worstIndex >= 0)
    {
        const auto& channel = *rack.channels[worstIndex];

        // Tests the same rounded share that is printed. With a budget of 5 ms, a cost of 4 ms is
        // 80% and gives the low-headroom text in orange, while 4.25 ms is 85% and gives the risk
        // text in orange-red.
        if (worstPct >= 70)
        {
            verdict = (worstPct >= 85 ? TRANS ("OVER BUDGET RISK") : TRANS ("Headroom low")) + ": Ch"
                + juce::String (worstIndex + 1) + " " + channelName (channel) + " " + juce::String (worstPct)
                + "% of block budget";
            colour = worstPct >= 85 ? orangeRed : orange;
        }
        else
        {
            verdict = TRANS ("Headroom OK") + " (worst Ch" + juce::String (worstIndex + 1) + " "
                + juce::String (worstPct) + "%)";
        }
    }

    // Has to be read before setIfChanged() overwrites the cached text, or the old and new counts
    // would match and the layout would not follow.
    const auto oldBreaks = countLineBreaks (cachedHeadroom);

    if (setIfChanged (headroomLabel, cachedHeadroom, verdict, colour) && countLineBreaks (verdict) != oldBreaks)
        resized();
}

void DiagnosticsTab::refreshWorkers()
{
    auto* pool = rack.workerPool.get();

    if (pool == nullptr || pool->getNumWorkers() < 1)
    {
        setIfChanged (workersList, cachedWorkers, TRANS ("(no worker pool)"), lightGrey);
        return;
    }

    const auto now = platform::nowNanos();
    const auto count = pool->getNumWorkers();

    // Readings from a pool of another size cannot be compared. Restarting the clock with them
    // makes the elapsed time 0, so this pass prints 0% and only records the base for the next one.
    if ((int) previousBusyTicks.size() != count)
    {
        previousBusyTicks.assign ((size_t) count, 0);
        busyReadingTicks = now;
    }

    const auto elapsed = now > busyReadingTicks ? now - busyReadingTicks : 0;
    const auto hybrid = CpuTopology::hasHybridTopology();
    const auto& cores = CpuTopology::getLogicalCoresOrderedByPerformance();
    // Relies on the list being ordered fastest first.
    const auto fastestClass = cores.empty() ? 0 : cores.front().efficiencyClass;

    juce::StringArray lines;

    for (int w = 0; w < count; ++w)
    {
        const auto busy = pool->getWorkerBusyTicks (w);
        const auto previous = previousBusyTicks[(size_t) w];
        double pct = 0.0;

        // Share of the time since the previous refresh: a rise of 30 million over 120 million
        // elapsed gives 25%. A counter that fell counts as 0, and the clamp cuts off a reading
        // that runs past the interval.
        if (elapsed >= 1)
            pct = std::clamp ((double) (busy >= previous ? busy - previous : 0) * 100.0 / (double) elapsed, 0.0, 100.0);

        previousBusyTicks[(size_t) w] = busy;

        const auto core = pool->getWorkerCore (w);
        auto line = "W" + juce::String (w) + " core " + juce::String (core);

        if (hybrid)
        {
            int coreClass = 0;
            for (const auto& c : cores)
                if (c.logicalIndex == core)
                    coreClass = c.efficiencyClass;

            // P means the same class as the first core in the list, E any other class. A core that
            // is not in the list keeps class 0.
            line << "(" << (coreClass == fastestClass ? "P" : "E") << ")";
        }

        line << "  " << rounded (pct) << "%";
        lines.add (line);
    }

    const auto stalls = pool->getStallCount();
    auto text = lines.joinIntoString ("\n") + "\nBarrier stalls: " + juce::String (stalls);

    if (stalls != 0)
        text << " (!)";

    // Stores the timestamp that elapsed was computed from rather than a new one, so successive
    // intervals join without a gap.
    busyReadingTicks = now;
    setIfChanged (workersList, cachedWorkers, text, lightGrey);
}

void DiagnosticsTab::refreshForeign()
{
    // Listing every process of the machine is the expensive part of a refresh: once a
    // second is plenty for a figure that is itself an average over that second.
    if (foreignRefreshCounter++ <= 2)
        return;

    // After this reset the next three calls see 0, 1 and 2 and return early, and the fourth
    // samples again. The toggle at the end is updated at the same pace.
    foreignRefreshCounter = 0;

    const auto entries = foreignMonitor.sample (5, (unsigned) getpid());
    juce::String text;

    if (entries.empty())
    {
        text = TRANS ("(none above 0.5%)");
    }
    else
    {
        for (const auto& entry : entries)
        {
            // Names are cut or padded to 22 characters and figures padded to 6, so the columns
            // line up in a fixed-width font.
            text << entry.name.substring (0, 22).paddedRight (' ', 22) << " "
                 << juce::String (entry.cpuPercent, 1).paddedLeft (' ', 6) << "%"
                 << (entry.isProtected ? "  (system)" : "") << "\n";
        }

        // Drops the last break, which would otherwise count as one more line in the layout check
        // below.
        text = text.trimEnd();
    }

    const auto oldBreaks = countLineBreaks (cachedForeign);

    if (setIfChanged (foreignList, cachedForeign, text, lightGrey) && countLineBreaks (text) != oldBreaks)
        resized();

    // Mirrors the tamer's state without a notification, so the update is not handled like a click
    // by the user.
    tamerToggle.setToggleState (rack.backgroundTamer != nullptr && rack.backgroundTamer->isRunning(),
                                juce::dontSendNotification);
}
} // namespace ko
