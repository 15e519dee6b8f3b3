/*
 * Calibrates the timing instruments by having the audio thread record paired wall and CPU tick
 * samples, then reducing them to figures in a Record. armTests sizes the buffers in the shared
 * storage, points the shared state at them and publishes a starting stage. Once samples are in,
 * finishAudioThreadTests turns them into a timer mode (T1), a cost floor (T2) and an interference
 * verdict measured against that floor (T3), then sets the stage back to 0. The T6 comparison and
 * the loading of an earlier run's header fill a Record without touching that shared state.
 */
#include "InstrumentCalibration.h"

#include "Foundation/TextNumbers.h"
#include "Bench/BenchPaths.h"
#include "Bench/BenchText.h"
#include "Probe/ThreadCpuClock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace ko
{
namespace
{
// A rate of zero or below yields 0 rather than a division by zero, so without a calibrated rate
// the microsecond results collapse to 0. Example: 3000 ticks at 3.0e9 per second give 1 us.
double ticksToUs (double ticks, double rate)
{
    return rate > 0.0 ? ticks * 1.0e6 / rate : 0.0;
}

// The percentiles passed in are 32-bit tick counts widened to double, which holds them exactly, so
// the rounding loses nothing.
std::int64_t roundedTicks (double value)
{
    return static_cast<std::int64_t> (std::llround (value));
}

// Largest minus smallest value; a single value gives 0, as does an empty list.
double rangeOf (const std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    const auto [lo, hi] = std::minmax_element (values.begin(), values.end());
    return *hi - *lo;
}

// Anything other than "1" or "true" in any letter case reads as false, including empty text.
bool readsTrue (const juce::String& value)
{
    return value == "1" || value.equalsIgnoreCase ("true");
}

// Parses leading digits only; text that does not start with a number gives 0 rather than an error.
std::int64_t readInteger (const juce::String& value)
{
    return static_cast<std::int64_t> (std::atoll (value.toRawUTF8()));
}

// Points one test's buffers at storage of the wanted size, or at nothing.
void attach (std::vector<std::uint32_t>& wall, std::vector<std::uint32_t>& cpu, std::uint32_t capacity,
             std::uint32_t*& wallPtr, std::uint32_t*& cpuPtr)
{
    // assign both sizes and zero-fills, so the allocation happens here, before a stage is
    // published. It may also move the storage, which is why the raw pointers are taken only
    // afterwards.
    wall.assign (capacity, 0u);
    cpu.assign (capacity, 0u);
    if (capacity == 0)
    {
        wall.shrink_to_fit();
        cpu.shrink_to_fit();
    }
    // A test with no capacity gets null pointers, so its capacity must be checked before its
    // buffers are used.
    wallPtr = capacity > 0 ? wall.data() : nullptr;
    cpuPtr = capacity > 0 ? cpu.data() : nullptr;
}
} // namespace

// Reasons accumulate into one string separated by "; ". Empty text is ignored, which lets callers
// pass an optional note without testing it first.
void InstrumentCalibration::Record::addReason (const juce::String& reason)
{
    if (reason.isEmpty())
        return;
    reasons = reasons.isEmpty() ? reason : reasons + "; " + reason;
}

// One instance is built on the first call and lives until the program ends. It owns the sample
// vectors that the raw pointers in the shared state refer to, so those pointers outlast any single
// run.
InstrumentCalibration::Storage& InstrumentCalibration::storage()
{
    static Storage instance;
    return instance;
}

// Returns an actual element, never an interpolated one, and needs ascending input. With 4 values
// and q 0.5 the rank is 2, the lower middle value; with 10 values and q 0.99 ceil(9.9) gives rank
// 10, the maximum.
double InstrumentCalibration::nearestRank (const std::vector<double>& ascending, double q)
{
    if (ascending.empty())
        return 0.0;
    const auto n = static_cast<long long> (ascending.size());
    auto rank = static_cast<long long> (std::ceil (static_cast<double> (n) * q));
    // Keeps the rank within 1..n, so q of 0 picks the first element and q above 1 the last.
    rank = std::clamp (rank, 1LL, n);
    return ascending[static_cast<size_t> (rank - 1)];
}

// Works on a copy: the source buffers must keep their order because wall and CPU samples are
// matched by index later.
std::vector<double> InstrumentCalibration::sortedTicks (const std::uint32_t* ticks, std::uint32_t n)
{
    std::vector<double> out;
    if (ticks == nullptr || n == 0)
        return out;
    out.reserve (n);
    for (std::uint32_t i = 0; i < n; ++i)
        out.push_back (static_cast<double> (ticks[i]));
    std::sort (out.begin(), out.end());
    return out;
}

// A missing key and a value of only whitespace both come back empty, which the loader treats as
// "not given".
juce::String InstrumentCalibration::kv (const juce::StringPairArray& header, const juce::String& key)
{
    return header.getValue (key, {}).trim();
}

juce::String InstrumentCalibration::priorityName (int relativePriority)
{
    // The value -1000 is what armTests stores before a priority has been recorded, so it maps to
    // an empty name. The other cases are the Windows relative thread priorities, and unlisted
    // numbers are kept as "raw:" text.
    switch (relativePriority)
    {
        case -1000: return {};
        case -15: return "idle";
        case -2: return "lowest";
        case -1: return "below_normal";
        case 0: return "normal";
        case 1: return "above_normal";
        case 2: return "highest";
        case 15: return "time_critical";
        default: return "raw:" + juce::String (relativePriority);
    }
}

int InstrumentCalibration::pairsPerBlockFor (int blockSize, double sampleRate)
{
    // Writing the test as a negated "greater than" also rejects a NaN sample rate, not just zero
    // and negative ones.
    if (blockSize < 1 || ! (sampleRate > 0.0))
        return 12;
    const double blockUs = blockSize * 1.0e6 / sampleRate;
    const auto n = static_cast<long long> (std::round (blockUs * 12.0 / 1333.3333333333333));
    const auto m = static_cast<long long> (blockUs * 0.1);
    // Very short blocks round down to zero pairs; one sample at 48000 Hz lasts 20.83 us and scales
    // to 0.19. They still get one pair.
    if (n < 1)
        return 1;
    return static_cast<int> (std::min ({ std::max (m, 1LL), n, 64LL }));
}

// Returns an empty string on success and the error text when allocation fails. Skipped tests are
// not errors: they are explained in armNote, which finishAudioThreadTests later copies into the
// record.
juce::String InstrumentCalibration::armTests (const ArmRequest& request)
{
    auto& s = state();
    auto& owner = storage();

    const int pairs = pairsPerBlockFor (request.blockSize, request.sampleRate);
    owner.armError.clear();
    owner.armNote.clear();
    // The stage goes to 0 before anything else in the shared state changes, because the buffers
    // may be reallocated and the pointers replaced below.
    s.stage.store (0, std::memory_order_release);

    bool t1 = false;
    bool t3 = false;
    if (! request.cpuClockAvailable)
    {
        owner.armNote = "t1_t3_skipped(no_thread_cpu_clock:" + request.cpuClockReason + ")";
    }
    else
    {
        // T3 needs the CPU clock and calibration level 2 or higher. T1 needs the CPU clock and a
        // known tick rate. T2 is armed in every case.
        t3 = request.calibrationLevel >= 2;
        if (! (request.tickRate > 0.0))
            owner.armNote = (owner.armNote.isEmpty() ? juce::String() : owner.armNote + "; ") + "t1_skipped(no_calibrated_tick_rate)";
        else
            t1 = true;
    }

    // A disabled test gets capacity 0, which makes attach release its vectors and null its
    // pointers.
    const std::uint32_t cap1 = t1 ? t1Samples : 0;
    const std::uint32_t cap2 = t2Samples;
    const std::uint32_t cap3 = t3 ? t3Samples : 0;

    try
    {
        attach (owner.t1Wall, owner.t1Cpu, cap1, s.t1Wall, s.t1Cpu);
        attach (owner.t2Wall, owner.t2Cpu, cap2, s.t2Wall, s.t2Cpu);
        attach (owner.t3Wall, owner.t3Cpu, cap3, s.t3Wall, s.t3Cpu);
    }
    catch (const std::bad_alloc&)
    {
        // An allocation may fail after some pointers were already set, so all six are nulled and
        // the capacities zeroed together. The stage is still 0 at this point, so no test is
        // started.
        s.t1Wall = s.t1Cpu = s.t2Wall = s.t2Cpu = s.t3Wall = s.t3Cpu = nullptr;
        s.t1Capacity = s.t2Capacity = s.t3Capacity = 0;
        owner.armError = "sample buffer allocation failed";
        return owner.armError;
    }

    s.t1Capacity = cap1;
    s.t2Capacity = cap2;
    s.t3Capacity = cap3;
    s.t1Count.store (0, std::memory_order_relaxed);
    s.t2Count.store (0, std::memory_order_relaxed);
    s.t3Count.store (0, std::memory_order_relaxed);
    s.t2CpuReadFailures.store (0, std::memory_order_relaxed);
    s.t2Blocks.store (0, std::memory_order_relaxed);
    s.pairsPerBlock = pairs;
    s.t1Enabled = t1;
    s.t2Enabled = true;
    s.t3Enabled = t3;
    // Spans of 150 us and 20 us converted to ticks; at 3.0e9 ticks per second they are about
    // 450000 and 60000. The clamp at 0 keeps a negative rate from being cast to unsigned.
    s.span150Ticks = static_cast<std::uint64_t> (std::max (0.0, 150.0 * request.tickRate * 1.0e-6));
    s.span20Ticks = static_cast<std::uint64_t> (std::max (0.0, 20.0 * request.tickRate * 1.0e-6));
    // These values mean "nothing recorded yet". They stop a new run from reporting the core or
    // priority seen in an earlier one.
    s.measuredCore.store (-1, std::memory_order_relaxed);
    s.efficiencyClass.store (-1, std::memory_order_relaxed);
    s.basePriority.store (-1, std::memory_order_relaxed);
    s.relativePriority.store (-1000, std::memory_order_relaxed);
    s.carriedFlag.store (false, std::memory_order_relaxed);
    for (auto& c : s.carriedCounts)
        c.store (0, std::memory_order_relaxed);
    s.probeDropsAtArm = request.probeDropped;
    owner.cpuSampledPerBlock = request.cpuSampledPerBlock;
    s.carriedValue.store (0, std::memory_order_relaxed);
    // This must stay the last write. The release order makes the pointers, capacities and counters
    // above visible to a thread that reads the new stage with acquire. Testing starts at stage 1
    // when T1 is armed, otherwise at stage 2.
    s.stage.store (t1 ? 1 : 2, std::memory_order_release);
    return {};
}

// Copies the clock facts and adds at most one reason: noisy needs a positive rate with a residual
// above 100 ppm, failed needs no positive rate. Exactly 100 ppm passes without a remark.
void InstrumentCalibration::applyTimebase (Record& record, const TscClock::Facts& f)
{
    record.tscHz = f.tscHz;
    record.residualPpm = f.residualPpm;
    record.qpcHz = f.qpcHz;
    record.tscInvariant = f.invariant;

    if (f.tscHz > 0.0 && f.residualPpm > 100.0)
        record.addReason ("timebase_calibration_noisy(" + bench::fmtFixed (f.residualPpm, 3) + "ppm)");
    if (! (f.tscHz > 0.0))
        record.addReason ("timebase_calibration_failed(" + (f.note.isNotEmpty() ? f.note : juce::String ("no_rate")) + ")");
}

// Reuses an existing calibration and runs a new one only when no positive rate is known.
void InstrumentCalibration::runTimebase (Record& record)
{
    auto facts = TscClock::facts();
    if (! (facts.tscHz > 0.0))
        facts = TscClock::calibrate();
    applyTimebase (record, facts);
}

// Call it once the audio thread has finished sampling, as nothing here waits for it. The order of
// the blocks matters: the tick rate is settled first, T2 supplies the baseline that T3 is compared
// with, and the stage is cleared last.
void InstrumentCalibration::finishAudioThreadTests (Record& record)
{
    auto& s = state();
    auto& owner = storage();

    record.addReason (owner.armNote);
    record.probeSequenceId = probeSequenceIdText;
    record.pairsPerBlock = s.pairsPerBlock;

    // Falls back to the clock's own rate if the timebase step has not filled the record yet.
    if (! (record.tscHz > 0.0))
        record.tscHz = TscClock::facts().tscHz;
    const double rate = record.tscHz;

    record.measuredOnCore = s.measuredCore.load (std::memory_order_relaxed);
    record.coreEfficiencyClass = s.efficiencyClass.load (std::memory_order_relaxed);
    record.basePriority = s.basePriority.load (std::memory_order_relaxed);
    record.threadPriority = priorityName (s.relativePriority.load (std::memory_order_relaxed));
    // Base priorities above 15 are the Windows real-time range, which is taken here as the sign of
    // MMCSS. The unset value -1 gives false.
    record.mmcssActive = record.basePriority > 15;
    record.carriedFlag = s.carriedFlag.load (std::memory_order_relaxed);
    for (size_t i = 0; i < record.carriedCounts.size(); ++i)
        record.carriedCounts[i] = s.carriedCounts[i].load (std::memory_order_relaxed);
    record.carriedValue = s.carriedValue.load (std::memory_order_relaxed);

    if (s.t1Enabled)
    {
        // The count is capped at the capacity so the loops below cannot index past the buffers. T1
        // is judged only on a full buffer, whereas T2 and T3 also accept a partial one.
        const auto c = std::min (s.t1Count.load (std::memory_order_acquire), s.t1Capacity);
        if (c < s.t1Capacity)
        {
            record.addReason ("t1_incomplete(" + juce::String (c) + "/" + juce::String (s.t1Capacity) + ")");
        }
        else
        {
            std::vector<double> ratios;
            ratios.reserve (c);
            std::size_t low = 0;
            for (std::uint32_t i = 0; i < c; ++i)
            {
                // A zero wall delta would divide by zero, so the sample is dropped; later figures
                // use the number of ratios kept, not c.
                if (s.t1Wall[i] == 0)
                    continue;
                const double ratio = static_cast<double> (s.t1Cpu[i]) / static_cast<double> (s.t1Wall[i]);
                ratios.push_back (ratio);
                if (ratio < 0.5)
                    ++low;
            }

            if (ratios.empty())
            {
                record.addReason ("t1_no_usable_samples(all wall deltas were zero)");
            }
            else
            {
                const auto n = static_cast<double> (ratios.size());
                double mean = 0.0;
                for (auto r : ratios)
                    mean += r;
                mean /= n;
                double variance = 0.0;
                for (auto r : ratios)
                    variance += (r - mean) * (r - mean);
                variance /= n;

                std::sort (ratios.begin(), ratios.end());
                record.t1Measured = true;
                record.t1RatioMedian = nearestRank (ratios, 0.5);
                record.t1RatioStdev = ratios.size() > 1 ? std::sqrt (variance) : 0.0;
                // Measures how evenly the ratios split around 0.5: 0 when all lie on one side, 1
                // for an even split. With 3 of 100 ratios low it is 2 * 3 / 100 = 0.06.
                record.t1Bimodality = 2.0 * static_cast<double> (std::min (ratios.size() - low, low)) / n;

                int mode = ThreadCpuClock::off;
                juce::String ambiguous;
                // Per-block timing requires CPU time to follow wall time closely in a single
                // cluster. A split of 0.05 or more selects windowed timing. Anything else turns
                // the timer off: ratios all at 0.90 have no split, but their median lies outside
                // 0.99 to 1.01.
                if (record.t1RatioMedian >= 0.99 && record.t1RatioMedian <= 1.01 && record.t1RatioStdev < 0.02
                    && record.t1Bimodality < 0.05)
                {
                    record.t1PerBlock = true;
                    record.timerMode = "per_block";
                    mode = ThreadCpuClock::perBlock;
                }
                else if (record.t1Bimodality >= 0.05 && low > 0)
                {
                    record.timerMode = "windowed";
                    mode = ThreadCpuClock::windowed;
                }
                else
                {
                    record.timerMode = "off";
                    ambiguous = "t1_ambiguous(median=" + bench::fmtFixed (record.t1RatioMedian, 4)
                                + ",stdev=" + bench::fmtFixed (record.t1RatioStdev, 4)
                                + ",bimodality=" + bench::fmtFixed (record.t1Bimodality, 4) + ")";
                }

                // Without per-block readings in the rack the runs cannot use the mode T1
                // found: it describes the clock, and the runs stay at the published mode
                // (which is what later lookups compare calibration files against).
                const bool adopt = owner.cpuSampledPerBlock;
                if (! adopt && record.timerMode != ThreadCpuClock::modeName (ThreadCpuClock::facts().mode))
                {
                    record.addReason ("t1_mode_not_adopted(" + record.timerMode
                                      + ": the rack takes no per-block thread cpu readings)");
                    // Clearing the name lets the fallback after the T1 block fill in the published
                    // mode, so the record names the mode the runs really use. t1PerBlock keeps the
                    // measured finding.
                    record.timerMode.clear();
                }

                // The measured ratios are shared with the rest of the program either way, but
                // mode, source and reason change only when the result is adopted.
                if (ThreadCpuClock::facts().available)
                {
                    auto& f = ThreadCpuClock::editFacts();
                    f.partialQuantumMeasured = true;
                    f.partialQuantumPerBlock = record.t1PerBlock;
                    f.ratioMedian = record.t1RatioMedian;
                    f.ratioStdev = record.t1RatioStdev;
                    if (adopt)
                    {
                        f.mode = mode;
                        f.source = ambiguous.isNotEmpty() ? juce::String ("unavailable") : juce::String (ThreadCpuClock::sourceName);
                        f.reason = ambiguous;
                    }
                }
            }
        }
    }

    // Also covers T1 being skipped, incomplete or without usable samples.
    if (record.timerMode.isEmpty())
        record.timerMode = ThreadCpuClock::modeName (ThreadCpuClock::facts().mode);

    bool haveBaseline = false;
    double baselineStallP99 = 0.0;
    double baselineCpuP99 = 0.0;
    if (s.t2Enabled)
    {
        const auto c = std::min (s.t2Count.load (std::memory_order_acquire), s.t2Capacity);
        if (c == 0)
        {
            record.addReason ("t2_no_samples(the audio thread never reached the calibration tick - is RackEngine calling "
                              "InstrumentCalibration::audioThreadTick, and is the session chain=no_plugins so processBlock "
                              "reaches the anchors?)");
        }
        else
        {
            if (c < s.t2Capacity)
                record.addReason ("t2_short(" + juce::String (c) + "/" + juce::String (s.t2Capacity) + ")");

            const auto wall = sortedTicks (s.t2Wall, c);
            const auto cpu = sortedTicks (s.t2Cpu, c);
            record.floorMeasured = true;
            record.t2Blocks = s.t2Blocks.load (std::memory_order_relaxed);
            record.t2Samples = c;
            record.floorWallP50 = roundedTicks (nearestRank (wall, 0.5));
            record.floorWallP95 = roundedTicks (nearestRank (wall, 0.95));
            record.floorWallP99 = roundedTicks (nearestRank (wall, 0.99));
            record.floorWallMax = roundedTicks (wall.back());

            const auto failures = s.t2CpuReadFailures.load (std::memory_order_relaxed);
            // When every read failed, the CPU floor fields keep their defaults. With only some
            // failures the percentiles are still computed over all c entries and a reason records
            // how many reads failed.
            if (failures >= c)
            {
                record.addReason ("t2_cpu_floor_unavailable(no thread cpu clock)");
            }
            else
            {
                record.floorCpuP50 = roundedTicks (nearestRank (cpu, 0.5));
                record.floorCpuP95 = roundedTicks (nearestRank (cpu, 0.95));
                record.floorCpuP99 = roundedTicks (nearestRank (cpu, 0.99));
                record.floorCpuMax = roundedTicks (cpu.back());
                if (failures > 0)
                    record.addReason ("t2_cpu_partial(" + juce::String (failures) + " reads failed)");
            }

            // Resolution is the spread between a typical and a slow empty measurement. With p50 at
            // 60 ticks, p99 at 90 and 3.0e9 ticks per second it is 0.01 us.
            record.resolutionUs = ticksToUs (static_cast<double> (record.floorWallP99 - record.floorWallP50), rate);

            std::vector<double> stall;
            stall.reserve (c);
            // Stall is wall minus CPU of the same sample, so the unsorted buffers are used.
            // Converting to double before subtracting lets a CPU reading above the wall reading go
            // negative instead of wrapping around.
            for (std::uint32_t i = 0; i < c; ++i)
                stall.push_back (ticksToUs (static_cast<double> (s.t2Wall[i]) - static_cast<double> (s.t2Cpu[i]), rate));
            std::sort (stall.begin(), stall.end());
            baselineStallP99 = nearestRank (stall, 0.99);
            baselineCpuP99 = ticksToUs (static_cast<double> (record.floorCpuP99), rate);
            haveBaseline = true;
        }
    }

    if (s.t3Enabled)
    {
        const auto c = std::min (s.t3Count.load (std::memory_order_acquire), s.t3Capacity);
        if (! haveBaseline || c == 0)
        {
            record.addReason ("t3_not_evaluated(no baseline or no samples)");
        }
        else
        {
            std::vector<double> stall, cpu;
            stall.reserve (c);
            cpu.reserve (c);
            for (std::uint32_t i = 0; i < c; ++i)
            {
                stall.push_back (ticksToUs (static_cast<double> (s.t3Wall[i]) - static_cast<double> (s.t3Cpu[i]), rate));
                cpu.push_back (ticksToUs (static_cast<double> (s.t3Cpu[i]), rate));
            }
            std::sort (stall.begin(), stall.end());
            std::sort (cpu.begin(), cpu.end());
            record.t3Answered = true;
            record.t3StallP99DeltaUs = nearestRank (stall, 0.99) - baselineStallP99;
            record.t3CpuP99DeltaUs = nearestRank (cpu, 0.99) - baselineCpuP99;

            // A rise counts only above three times the resolution, and never below 1 us. A
            // resolution of 0.01 us gives a floor of 1 us; 0.5 us gives 1.5 us.
            const double floorUs = std::max (3.0 * record.resolutionUs, 1.0);
            if (record.t3StallP99DeltaUs > floorUs)
            {
                record.t3InterferenceObserved = true;
                // The interference is judged to be outside the thread's CPU time when CPU p99 rose
                // by less than a quarter of the stall rise. For a 10 us stall rise, 1 us of CPU
                // passes the 2.5 us limit and 4 us does not.
                record.t3DpcExcluded = record.t3CpuP99DeltaUs < 0.25 * record.t3StallP99DeltaUs;
                record.t3Note = record.t3DpcExcluded
                                    ? "stall p99 rose while cpu p99 stayed flat: received DPC damage is visible to the stall meter"
                                    : "stall p99 and cpu p99 rose together: the interference was accounted as this thread's own cpu time";
            }
            else
            {
                record.t3InterferenceObserved = false;
                record.t3DpcExcluded = false;
                record.t3Note = "no_interference_observed(stall p99 moved " + bench::fmtFixed (record.t3StallP99DeltaUs, 3)
                                + " us, below the " + bench::fmtFixed (floorUs, 3)
                                + " us detection floor); t3_dpc_excluded=0 here means UNANSWERED";
            }

            auto& f = ThreadCpuClock::editFacts();
            // The shared facts call the question answered only if interference was seen, while the
            // record's t3Answered just means the comparison was made. Read it together with
            // t3InterferenceObserved.
            f.dpcAnswered = record.t3InterferenceObserved;
            f.dpcExcluded = record.t3InterferenceObserved && record.t3DpcExcluded;
        }
    }

    // Only the T2 floor, the sequence id and the tick rate decide validity. Trouble in T1 or T3
    // leaves reasons but does not invalidate the record.
    record.valid = record.floorMeasured && record.probeSequenceId.isNotEmpty() && record.tscHz > 0.0;
    s.stage.store (0, std::memory_order_release);
}

// Pairs the two series by index, so on[i] and off[i] must belong together; surplus entries of the
// longer one form no delta. The factor k sets how far the median delta must exceed the spread
// within a series.
void InstrumentCalibration::evaluateT6 (const std::vector<double>& on, const std::vector<double>& off, double k, Record& record)
{
    const auto n = std::min (on.size(), off.size());
    record.t6Measured = true;
    record.t6Pairs = static_cast<std::int32_t> (n);

    // Four pairs or fewer give "unknown" with zeroed figures, though t6Measured stays true because
    // the comparison was attempted.
    if (n <= 4)
    {
        record.t6Outcome = "unknown";
        record.t6StallDeltaMedianUs = 0.0;
        record.t6StallDeltaSpreadUs = 0.0;
        record.t6StallDeltaP99Us = 0.0;
        return;
    }

    std::vector<double> deltas;
    deltas.reserve (n);
    for (size_t i = 0; i < n; ++i)
        deltas.push_back (on[i] - off[i]);
    std::sort (deltas.begin(), deltas.end());

    record.t6StallDeltaMedianUs = nearestRank (deltas, 0.5);
    record.t6StallDeltaP99Us = nearestRank (deltas, 0.99);
    record.t6StallDeltaSpreadUs = std::max (rangeOf (on), rangeOf (off));
    // If every delta is 3 us and the wider series spans 2 us, k = 1 gives "measured" (3 > 2) and k
    // = 2 gives "below_noise" (3 < 4). Equality counts as noise.
    record.t6Outcome = std::abs (record.t6StallDeltaMedianUs) > k * record.t6StallDeltaSpreadUs ? "measured" : "below_noise";
}

// If the header cannot be read, the caller's record is left untouched. If it can, the record is
// replaced even when the result is incomplete, so check the return value or the valid flag.
bool InstrumentCalibration::loadFromRunFile (const juce::File& runFile, Record& record)
{
    // The argument makes key lookup ignore letter case.
    juce::StringPairArray header (true);
    if (! BenchPaths::readSealedHeader (runFile, header))
        return false;

    Record r;
    auto text = [&header] (const char* key) { return kv (header, key); };
    // The setters leave a field at its Record default when the key is absent or blank, so a
    // missing entry differs from one that says 0.
    auto setText = [&] (const char* key, juce::String& field) {
        const auto v = text (key);
        if (v.isNotEmpty())
            field = v;
    };
    auto setInt = [&] (const char* key, auto& field) {
        const auto v = text (key);
        // The cast takes its type from the target field, so one helper serves integer fields of
        // different widths.
        if (v.isNotEmpty())
            field = static_cast<std::remove_reference_t<decltype (field)>> (readInteger (v));
    };
    auto setBool = [&] (const char* key, bool& field) {
        const auto v = text (key);
        if (v.isNotEmpty())
            field = readsTrue (v);
    };
    auto setDouble = [&] (const char* key, double& field) {
        const auto v = text (key);
        if (v.isNotEmpty())
            field = leadingDouble (v);
    };

    setText ("calib.source_run_id", r.sourceRunId);
    // A file that names no separate calibration source is treated as the source itself.
    if (r.sourceRunId.isEmpty())
        setText ("run.id", r.sourceRunId);
    setText ("calib.probe_sequence_id", r.probeSequenceId);
    setText ("calib.measured_thread_priority", r.threadPriority);
    setText ("timer.mode", r.timerMode);
    setText ("calib.t6.outcome", r.t6Outcome);
    setInt ("calib.measured_on_core", r.measuredOnCore);
    setInt ("calib.measured_core_efficiency_class", r.coreEfficiencyClass);
    setInt ("calib.t2.pairs_per_block", r.pairsPerBlock);
    setInt ("calib.t2.blocks", r.t2Blocks);
    setInt ("calib.t6.pairs", r.t6Pairs);
    setInt ("timer.qpc_hz", r.qpcHz);
    setBool ("calib.measured_mmcss_active", r.mmcssActive);
    setBool ("timer.tsc_invariant", r.tscInvariant);
    setInt ("calib.floor_wall_ticks_p50", r.floorWallP50);
    setInt ("calib.floor_wall_ticks_p95", r.floorWallP95);
    setInt ("calib.floor_wall_ticks_p99", r.floorWallP99);
    setInt ("calib.floor_wall_ticks_max", r.floorWallMax);
    setInt ("calib.floor_cpu_ticks_p50", r.floorCpuP50);
    setInt ("calib.floor_cpu_ticks_p95", r.floorCpuP95);
    setInt ("calib.floor_cpu_ticks_p99", r.floorCpuP99);
    setInt ("calib.floor_cpu_ticks_max", r.floorCpuMax);
    setDouble ("calib.instrument.resolution_us", r.resolutionUs);
    setDouble ("timer.tsc_hz_calibrated", r.tscHz);
    setDouble ("timer.tsc_hz_calib_residual_ppm", r.residualPpm);
    setDouble ("calib.t6.stall_delta_median_us", r.t6StallDeltaMedianUs);
    setDouble ("calib.t6.stall_delta_spread_us", r.t6StallDeltaSpreadUs);
    setDouble ("calib.t6.stall_delta_p99_us", r.t6StallDeltaP99Us);

    const auto samples = text ("calib.t2.samples");
    r.t2Samples = samples.isNotEmpty() ? readInteger (samples) : 0;
    // The floor counts as measured only with a positive sample count; a key holding 0 is not
    // enough.
    r.floorMeasured = samples.isNotEmpty() && r.t2Samples > 0;

    const auto median = text ("calib.t1.cpu_over_wall_median");
    r.t1Measured = median.isNotEmpty();
    if (r.t1Measured)
        r.t1RatioMedian = leadingDouble (median);
    setDouble ("calib.t1.cpu_over_wall_stdev", r.t1RatioStdev);
    // Depends on timer.mode having been read above, because the per-block finding is inferred from
    // the mode name and the presence of a T1 median.
    r.t1PerBlock = r.t1Measured && r.timerMode == "per_block";

    const auto dpc = text ("calib.t3.dpc_excluded");
    // The presence of the key marks the question as answered; its value carries the verdict.
    r.t3Answered = dpc.isNotEmpty();
    if (r.t3Answered)
        r.t3DpcExcluded = readsTrue (dpc);
    r.t6Measured = r.t6Outcome.isNotEmpty();
    setInt ("cfg.buffer_samples", r.bufferSamples);
    setDouble ("cfg.sample_rate", r.sampleRate);

    // Stricter than the check after a live run: the median wall floor must also be at least 1
    // tick, which rejects headers where that entry is missing, if the field defaults to 0, or
    // unreadable.
    r.valid = r.floorMeasured && r.probeSequenceId.isNotEmpty() && r.floorWallP50 >= 1 && r.tscHz > 0.0;
    if (! r.valid)
        r.reasons = "calibration_file_incomplete(" + runFile.getFileName() + ")";

    // Assigned in one step at the end, so the caller never sees a half-filled record.
    record = r;
    return r.valid;
}
} // namespace ko
