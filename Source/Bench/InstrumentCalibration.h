#pragma once

#include "Probe/CalibrationProbe.h"
#include "Probe/TscClock.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace ko
{
/** What the bench's own instruments cost and how fine they are, measured on the audio
    thread of the machine under test: the timebase, the thread CPU clock's granularity
    (T1), the floor of one probe sequence with no work inside (T2), whether stall time sees
    provoked interference (T3) and how much environment sampling moves the stall p99 (T6).
    Later measurements on the same setup subtract the floor and state how far their
    microseconds can be trusted.

    The record and the evaluation are message-thread work; the shared test state is filled
    on the audio thread between arming and the end of the window. */
class InstrumentCalibration : public CalibrationProbe
{
public:
    /** Identity of the probe sequence every calibration and run uses. */
    static constexpr const char* probeSequenceIdText = "seq1:entry+join+exit+tail";

    /** Test capacities: T1 ratios, T2 and T3 samples. */
    static constexpr std::uint32_t t1Samples = 10000;
    static constexpr std::uint32_t t2Samples = 100800;
    static constexpr std::uint32_t t3Samples = 100800;

    struct Record
    {
        bool valid = false;
        juce::String sourceRunId;
        bool t1Measured = false;
        bool t1PerBlock = false;
        double t1RatioMedian = 0.0;
        double t1RatioStdev = 0.0;
        double t1Bimodality = 0.0;
        juce::String timerMode; ///< "per_block", "windowed", "off" or empty
        bool floorMeasured = false;
        std::int32_t pairsPerBlock = 0;
        std::int64_t t2Blocks = 0;
        std::int64_t t2Samples = 0;
        std::int64_t floorWallP50 = 0, floorWallP95 = 0, floorWallP99 = 0, floorWallMax = 0;
        std::int64_t floorCpuP50 = 0, floorCpuP95 = 0, floorCpuP99 = 0, floorCpuMax = 0;
        double resolutionUs = 0.0;
        juce::String probeSequenceId;
        std::int32_t measuredOnCore = -1;
        std::int32_t coreEfficiencyClass = -1;
        bool mmcssActive = false;
        juce::String threadPriority;
        bool t3Answered = false;
        bool t3DpcExcluded = false;
        double t3StallP99DeltaUs = 0.0;
        double t3CpuP99DeltaUs = 0.0;
        double tscHz = 0.0;
        double residualPpm = 0.0;
        std::int64_t qpcHz = 0;
        bool tscInvariant = false;
        bool t6Measured = false;
        std::int32_t t6Pairs = 0;
        double t6StallDeltaMedianUs = 0.0;
        double t6StallDeltaSpreadUs = 0.0;
        double t6StallDeltaP99Us = 0.0;
        juce::String t6Outcome; ///< "measured", "below_noise", "unknown" or empty
        juce::String reasons;   ///< why parts are missing, joined by "; "
        bool carriedFlag = false;
        std::array<std::int32_t, 3> carriedCounts {};
        std::int32_t basePriority = -1;
        std::uint64_t carriedValue = 0;
        bool t3InterferenceObserved = false;
        juce::String t3Note;
        std::int32_t bufferSamples = 0;
        double sampleRate = 0.0;

        /** Appends a reason ("; " between reasons); an empty one adds nothing. */
        void addReason (const juce::String& reason);
    };

    /** Whether a record applies to a run, with the codes of every mismatch in order. */
    struct Compatibility
    {
        bool compatible = false;
        juce::StringArray reasons;
    };

    /** The sample storage behind the test state's buffers, and the arming's texts. */
    struct Storage
    {
        std::vector<std::uint32_t> t1Wall, t1Cpu, t2Wall, t2Cpu, t3Wall, t3Cpu;
        juce::String armError; ///< why the arming failed
        juce::String armNote;  ///< what the arming skipped; a reason at evaluation
        /** Whether the rack reads the thread CPU clock on every block; when it does not, a
            T1 classification describes the clock but is not adopted as the runs' mode. */
        bool cpuSampledPerBlock = true;
    };

    /** The storage behind the test state's buffers. */
    static Storage& storage();

    /** What the arming needs to know about the run and the clocks. */
    struct ArmRequest
    {
        int blockSize = 0;
        double sampleRate = 0.0;
        int calibrationLevel = 0;     ///< T3 wanted at 2 or more
        bool cpuClockAvailable = false;
        juce::String cpuClockReason;  ///< the thread CPU clock's published reason
        double tickRate = 0.0;        ///< wall ticks per second
        std::int64_t probeDropped = 0;
        /** The rack reads the thread CPU clock per block (the runs can use a T1 mode). */
        bool cpuSampledPerBlock = true;
    };

    /** T2 samples per block for a block length (12 without a usable size or rate). */
    static int pairsPerBlockFor (int blockSize, double sampleRate);

    /** Resets the test state, obtains the buffers and starts the first enabled test.
        Empty on success, else "sample buffer allocation failed" (the stage stays 0). */
    static juce::String armTests (const ArmRequest& request);

    /** Copies the timebase facts into the record (calibrating first when no rate is
        published), with a reason when the rate is noisy or missing. */
    static void runTimebase (Record& record);

    /** runTimebase() with the given timebase facts. */
    static void applyTimebase (Record& record, const TscClock::Facts& facts);

    /** Evaluates T1, T2 and T3 from the test state into the record and returns the state
        to idle. */
    static void finishAudioThreadTests (Record& record);

    /** T6: the stall p99 (us) of the sampling-on and sampling-off phases, paired in order. */
    static void evaluateT6 (const std::vector<double>& on, const std::vector<double>& off, double k, Record& record);

    /** Reads a calibration record from a sealed run file; true when it is complete. An
        unreadable file leaves the record untouched; an incomplete one replaces it with
        the reason "calibration_file_incomplete(<name>)". */
    static bool loadFromRunFile (const juce::File& runFile, Record& record);

    /** The relative-priority name written for the audio thread ("raw:<n>" when unnamed). */
    static juce::String priorityName (int relativePriority);

    /** The ticks as doubles in ascending order. */
    static std::vector<double> sortedTicks (const std::uint32_t* ticks, std::uint32_t n);

    /** The trimmed value of a header key; empty when absent. */
    static juce::String kv (const juce::StringPairArray& header, const juce::String& key);

    /** Nearest rank: the value at 1-based position ceil(n x q), kept within 1..n, of an
        ascending list; 0 for an empty list. */
    static double nearestRank (const std::vector<double>& ascending, double q);
};
} // namespace ko
