/*
 * Computes figures from the facts stored in a run record: a summary of the environment samples,
 * the time budget of one audio buffer and a few small lookups. The environment summary gathers the
 * valid ticks into lists and running extremes in one loop, then turns them into means, maxima and
 * shares. Each group of results has its own availability flag, set only when its input was present
 * or its sampler switch was on. The record itself is not changed by the derivation.
 */
#include "Bench/Records/RunRecord.h"

#include <algorithm>
#include <cmath>

namespace ko
{
namespace
{
// Sums in double whatever the element type. An empty list gives 0, which looks like a real mean,
// so callers test for emptiness where the difference matters.
template <typename T> double meanOf (const std::vector<T>& values)
{
    double sum = 0.0;
    for (auto v : values)
        sum += (double) v;
    return values.empty() ? 0.0 : sum / (double) values.size();
}

// Takes its list by value because it must be sorted for the rank lookup; the caller's list keeps
// its tick order.
double p99Of (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return ProbeAggregator::nearestRank (values, 0.99);
}

RunRecord::EnvDerived::Cost costOf (const std::vector<double>& values)
{
    RunRecord::EnvDerived::Cost c;
    c.available = true;
    c.meanUs = meanOf (values);
    c.p99Us = p99Of (values);
    return c;
}

/** Largest value and its position in its tick's list; the first maximum wins and a
        list of zeros keeps position -1. */
struct TrackedMax
{
    double value = 0.0;
    std::int32_t index = -1;

    void offer (const std::vector<float>& perCore)
    {
        // The strict comparison keeps the earliest maximum, also across ticks: {0, 40, 40} gives
        // index 1, and a later 40 on core 0 does not replace it.
        for (size_t i = 0; i < perCore.size(); ++i)
            if ((double) perCore[i] > value)
            {
                value = (double) perCore[i];
                index = (std::int32_t) i;
            }
    }
};
} // namespace

// Gives either a reason and no figures, or a summary over the valid ticks. All divisions by the
// tick count come after the check for zero.
RunRecord::EnvDerived RunRecord::deriveEnv() const
{
    EnvDerived env;

    if (! envStatic.available || ! envWindow.available)
    {
        // The window's own reason goes first; the static note is used only when that is empty.
        env.unavailableReason = envWindow.unavailableReason.isNotEmpty() ? envWindow.unavailableReason : envStatic.note;
        return env;
    }

    std::vector<double> freqMeans, perfMeans, busy, hostLoads;
    std::vector<double> pdh, thermal, toolhelp, ntqsi, wall;
    double freqMin = 0.0, freqMax = 0.0;
    bool anyFreq = false, anyDpc = false, powerSeen = false;
    TrackedMax busyMax, dpcMax;
    std::map<juce::String, double> foreignSums;
    int tempCount = 0;
    double tempSum = 0.0, tempMin = 0.0, tempMax = 0.0;
    int thermalTicks = 0;
    std::int32_t validTicks = 0;

    for (const auto& tick : envWindow.ticks)
    {
        if (! tick.valid)
            continue;
        ++validTicks;

        if (! tick.effectiveMhz.empty())
        {
            // Each tick is reduced to its own mean first, so ticks weigh the same however many
            // cores reported. The minimum and maximum still come from single cores.
            freqMeans.push_back (meanOf (tick.effectiveMhz));
            for (auto mhz : tick.effectiveMhz)
            {
                // The first value replaces the starting 0, which would otherwise remain the
                // minimum for good.
                freqMin = anyFreq ? std::min (freqMin, (double) mhz) : (double) mhz;
                freqMax = anyFreq ? std::max (freqMax, (double) mhz) : (double) mhz;
                anyFreq = true;
            }
        }
        if (! tick.perfPct.empty())
            perfMeans.push_back (meanOf (tick.perfPct));

        for (auto b : tick.coreBusyPct)
            busy.push_back ((double) b);
        busyMax.offer (tick.coreBusyPct);

        // One non-empty list is enough to make the figure available. If all its values are 0, the
        // maximum is 0 and the core index stays -1.
        anyDpc = anyDpc || ! tick.coreDpcPct.empty();
        dpcMax.offer (tick.coreDpcPct);

        hostLoads.push_back ((double) tick.hostCpuPct);

        // Processes of the same name in one tick are added together.
        for (const auto& p : tick.foreignProcesses)
            foreignSums[p.name] += (double) p.loadPct;

        for (auto k : tick.zoneTempK)
        {
            // Kelvin to Celsius: 323.15 becomes 50.
            const auto c = (double) k - 273.15;
            tempMin = tempCount == 0 ? c : std::min (tempMin, c);
            tempMax = tempCount == 0 ? c : std::max (tempMax, c);
            tempSum += c;
            ++tempCount;
        }

        const auto& reasons = tick.throttleReasons;
        if (std::find (reasons.begin(), reasons.end(), 1) != reasons.end())
            ++thermalTicks;
        if (std::find (reasons.begin(), reasons.end(), 2) != reasons.end())
            powerSeen = true;

        // One entry for every valid tick, also when a sampler was off; the switches further down
        // decide which lists are reported.
        pdh.push_back (tick.pdhCostUs);
        thermal.push_back (tick.thermalCostUs);
        toolhelp.push_back (tick.toolhelpCostUs);
        ntqsi.push_back (tick.ntqsiCostUs);
        wall.push_back (tick.wallUs);
    }

    env.validTicks = validTicks;
    if (validTicks == 0)
    {
        env.unavailableReason = "unavailable(no_valid_ticks)";
        return env;
    }

    env.available = true;

    if (! freqMeans.empty())
    {
        env.freqAvailable = true;
        env.freqMeanMhz = meanOf (freqMeans);
        env.freqMinMhz = freqMin;
        env.freqMaxMhz = freqMax;
    }
    if (! perfMeans.empty())
        env.perfPctMean = meanOf (perfMeans);

    if (! busy.empty())
    {
        env.coresAvailable = true;
        env.coresAvgBusyPct = meanOf (busy);
        env.coreMaxBusyPct = busyMax.value;
        env.coreMaxIndex = busyMax.index;
    }
    if (anyDpc)
    {
        env.dpcAvailable = true;
        env.dpcMaxPct = dpcMax.value;
        env.dpcMaxCoreIndex = dpcMax.index;
    }

    if (! hostLoads.empty())
    {
        env.hostCpuAvailable = true;
        env.hostCpuPctOfMachine = meanOf (hostLoads);
    }

    if (samplerForeignProcesses)
    {
        env.bgAvailable = true;
        // A process absent from a tick counts as 0 there: divide by every valid tick.
        std::vector<std::pair<juce::String, double>> loads;
        for (const auto& [name, sum] : foreignSums)
        {
            // A process with 30 percent in one of three valid ticks counts as 10. The total covers
            // all processes, not just the three kept below.
            loads.emplace_back (name, sum / (double) validTicks);
            env.bgTotalLoadPct += loads.back().second;
        }
        // Highest load first, and equal loads by name, so the order is the same on each run.
        std::sort (loads.begin(), loads.end(),
                   [] (const auto& a, const auto& b)
                   { return a.second != b.second ? a.second > b.second : a.first < b.first; });
        for (size_t i = 0; i < loads.size() && i < 3; ++i)
        {
            env.bgTopNames.add (loads[i].first);
            env.bgTopLoadsPct.push_back (loads[i].second);
        }
    }

    if (tempCount > 0)
    {
        env.tempAvailable = true;
        env.tempMeanC = tempSum / (double) tempCount;
        env.tempMaxC = tempMax;
        // The spread between the coldest and hottest zone reading of the window, without regard to
        // which came first.
        env.tempDriftC = tempMax - tempMin;
    }

    if (env.freqAvailable && envStatic.regBaseMhz >= 1)
    {
        // A tick is slow when its mean clock is under 95 percent of the base clock, so for 3000
        // MHz the limit is 2850. Five slow ticks among twenty valid ones give 25 percent.
        const auto slowBelow = 0.95 * (double) envStatic.regBaseMhz;
        const auto slowTicks
            = std::count_if (freqMeans.begin(), freqMeans.end(), [slowBelow] (double m) { return m < slowBelow; });
        env.throttleAvailable = true;
        env.throttlePowerPctTime = (double) slowTicks * 100.0 / (double) validTicks;
        env.throttleThermalPctTime = (double) thermalTicks * 100.0 / (double) validTicks;
        env.throttleInferred = slowTicks > 0 || thermalTicks > 0;
        // A thermal reason outranks a slow clock. Reason 2 alone does not count as throttling; it
        // only names the cause once a slow tick was found.
        if (thermalTicks > 0)
            env.throttleCause = "thermal";
        else if (slowTicks > 0)
            env.throttleCause = powerSeen ? "power" : "unattributed_silicon";
    }

    if (samplerEnabled)
        env.pdhCost = costOf (pdh);
    if (samplerThermalPolling)
        env.thermalCost = costOf (thermal);
    if (samplerForeignProcesses)
        env.toolhelpCost = costOf (toolhelp);
    env.ntqsiCost = costOf (ntqsi);

    env.tickWallAvailable = true;
    env.tickWallMeanUs = meanOf (wall);
    env.tickWallP99Us = p99Of (wall);
    // Dereferencing is allowed because at least one valid tick has put a value into the list.
    env.tickWallMaxUs = *std::max_element (wall.begin(), wall.end());

    return env;
}

double RunRecord::effectiveBudgetUs() const
{
    // A stored budget wins. Otherwise it is the length of one buffer: 512 samples at 48000 Hz give
    // about 10666.67 microseconds.
    if (budgetUs > 0.0)
        return budgetUs;

    const auto buffer = cfgStart.find ("cfg.buffer_samples");
    const auto rate = cfgStart.find ("cfg.sample_rate");
    if (buffer == cfgStart.end() || rate == cfgStart.end())
        return -1.0;

    const auto samples = buffer->second.getDoubleValue();
    const auto hz = rate->second.getDoubleValue();
    // An unknown key holds empty text, which parses to 0 and ends here with -1. The negated form
    // also turns away a value that is not a number.
    if (! (samples > 0.0) || ! (hz > 0.0))
        return -1.0;
    return samples / hz * 1000000.0;
}

juce::String RunRecord::timerModeText() const
{
    // The text stored with the calibration has priority over the name of the clock mode.
    if (calib.timerMode.isNotEmpty())
        return calib.timerMode;
    return ThreadCpuClock::modeName (cpuFacts.mode);
}

juce::int64 RunRecord::processLaunchInstant()
{
    // The time is taken on the first call and kept for the life of the process, so the moment of
    // that first call decides the value.
    static const juce::int64 latched = juce::Time::currentTimeMillis();
    return latched;
}

juce::String RunRecord::cfgKeyFor (const juce::String& k)
{
    // Accepts both forms: "sample_rate" and "cfg.sample_rate" give the same key. The prefix test
    // is case-sensitive.
    return k.startsWith ("cfg.") ? k : "cfg." + k;
}

} // namespace ko
