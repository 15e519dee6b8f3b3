#pragma once

#include "Bench/ProbeAggregator.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace ko
{
/** The measurement protocols' records and stateless functions: the phase and option
    records the phase plan is built from, the protocol id that ties the runs of one
    protocol together, and the A-B-A closure test, which asks whether the control runs
    before and after the variant (A1 and A2) agree within their own spread.
    Pure; any thread. */
class ProtocolRunner
{
public:
    /** One phase of a protocol. */
    struct Phase
    {
        juce::String id;    ///< unique within the plan: W01, R01, A1.R03, T6.ON.R02
        juce::String group; ///< "A1", "B1", "A2", "T6.ON", "T6.OFF" or empty
        juce::String role;  ///< "control" or "variant"
        bool warmup = false;
        juce::String variantKey;   ///< filled on variant phases only
        juce::String variantValue; ///< filled on variant phases only
        int index = 1;             ///< 1-based among the measured phases; 0 for warm-ups
        int total = 1;             ///< number of measured phases
    };

    enum Kind
    {
        single = 0,
        repeat = 1,
        aba = 2,
        calibration = 3
    };

    struct Options
    {
        int kind = single;
        int repetitions = 5;
        int warmup = 0;
        juce::String variantKey;   ///< handed to variant phases
        juce::String variantValue; ///< handed to variant phases
        juce::String note;         ///< carried along; no phase reads it
    };

    /** The verdict on one metric. */
    struct AbaMetricResult
    {
        juce::String field;   ///< run-record key of the metric
        juce::String outcome; ///< "closed", "open" or "unknown"
        double driftPct = 0.0;
        double noisePct = 0.0;
        double absDrift = -1.0;
        bool valid = false;  ///< both groups held at least two values
        bool closed = false; ///< drift within k x noise; also true for "unknown"
    };

    struct AbaResult
    {
        AbaMetricResult primary;
        AbaMetricResult stall;
        AbaMetricResult headline; ///< a copy of the one that decides the protocol
    };

    /** Local "YYYYMMDD-HHMM" + "-" + the CRC-32 (8 hex digits) of label + "\n@" + the
        time's milliseconds since the epoch. */
    static juce::String mintProtocolId (const juce::String& label, juce::Time t);

    /** The run-record key an A-B-A metric name reads (trimmed, case ignored); unknown
        names read the own-time p99. */
    static juce::String abaMetricFieldName (const juce::String& metric);

    /** The metric's value from a window's probe result: false (out 0) when its series is
        unavailable or empty, false with the value when it is not finite. */
    static bool abaMetricValue (const ProbeAggregator::Result& probe, const juce::String& metric, double& out);

    /** The A-B-A closure test on the primary metric and the stall metric of the A1 and
        A2 runs. */
    static AbaResult evaluateAba (const std::vector<double>& a1Primary,
                                  const std::vector<double>& a2Primary,
                                  const std::vector<double>& a1Stall,
                                  const std::vector<double>& a2Stall,
                                  const juce::String& metric,
                                  double k);
};
} // namespace ko
