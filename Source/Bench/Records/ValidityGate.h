#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace ko
{
struct RunRecord;

/** One reason of a run's verdict: a code of the gate's fixed vocabulary, the severity the
    vocabulary gives that code and a one-line text with the numbers behind it. */
struct VerdictReason
{
    juce::String code;
    juce::String severity; // "error", "warn" or "info"
    juce::String detail;
};

/** Judges one finished measurement before its run file is written. It never refuses a run
    and never changes a measured value: it only lists what makes the numbers unusable
    (error), doubtful (warn) or worth knowing (info), and sets the record's status from the
    worst of them ("invalid", "suspect" or "ok"). Stateless; message thread. */
class ValidityGate
{
public:
    /** The numeric limits of the rules. The headless bench keeps one value and hands a copy
        to every run; only the frequency band is settable. */
    struct Thresholds
    {
        double freqBandLowMhz = 2400.0;
        double freqBandHighMhz = 2700.0;
        double bgProcessLimitPct = 5.0;        // % of one core, one foreign process
        double bgTotalLimitPct = 25.0;         // % of one core, all foreign processes
        double thermalDriftLimitC = 8.0;       // rise or fall within the window
        double negativeStallRateLimit = 0.02;  // fraction of blocks
        double zeroCpuDeltaRateLimit = 0.01;   // fraction of blocks
        double migrationRateLimit = 0.0;       // fraction of blocks
        double joinOverOffcpuLimit = 0.5;      // join p99 / off-CPU p99
        double abaClosureFactor = 1.0;         // carried for the A-B-A closure test; not read here
    };

    /** Limits built into the gate itself. */
    static constexpr double timebaseResidualLimitPpm = 100.0;
    static constexpr double threadTimesDivergenceLimitPct = 5.0;
    static constexpr double tailFactor = 3.0;
    static constexpr int gateVersion = 1;

    struct VocabularyEntry
    {
        const char* code;
        const char* severity;
    };

    static constexpr int vocabularySize = 51;

    /** Every code a reason may carry, with its severity. Not the order of evaluation. */
    static const std::array<VocabularyEntry, vocabularySize>& vocabulary();

    /** Sets the gate version, replaces the reasons with the ones that apply (in rule
        order) and sets the status. Evaluating the same record again gives the same result. */
    static void evaluate (RunRecord& record, const Thresholds& limits);

    /** The status that a list of reasons gives: "invalid" with any error, else "suspect"
        with any warning, else "ok". */
    static juce::String statusFor (const std::vector<VerdictReason>& reasons);
};

} // namespace ko
