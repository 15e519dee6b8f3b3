#pragma once

#include "Bench/ProtocolRunner.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace ko
{
/** The ordered phases a protocol bench runs, one measurement run each: the calibration
    test phases (calibration level 2 only), the warm-ups, then the protocol's measured
    phases. A plan of exactly one phase can take its identity (id, role, index, total)
    from the spec, so the phases of one protocol can be run as separate processes.
    Pure; any thread. */
struct PhasePlan
{
    /** A protocol phase with the two calibration fields the bench adds. */
    struct Planned : ProtocolRunner::Phase
    {
        bool calibration = false; ///< the phase belongs to a calibration protocol
        int calibrationTest = 0;  ///< 0 ordinary; 1 "T6.ON" (sampling on); 2 "T6.OFF" (off)
    };

    /** The protocol settings as the spec gives them (the builder clamps them again). */
    struct Settings
    {
        juce::String protocol = "single"; ///< "single", "repeat", "aba" or "calibration"
        int repetitions = 5;              ///< 1..40
        int warmup = 1;                   ///< 0..5
        int calibrate = 0;                ///< 0..2
        juce::String phaseId;             ///< one-phase override of the id (empty: none)
        juce::String role;                ///< one-phase override of the role (empty: none)
        int phaseIndex = -1;              ///< one-phase override when 1 or more
        int phaseTotal = -1;              ///< one-phase override when 1 or more
    };

    /** The plan for the settings; `options`, when given, receives the protocol options
        the plan was built from (no variant key or value: the bench sets none). */
    static std::vector<Planned> build (const Settings& settings, ProtocolRunner::Options* options = nullptr);

    /** 1..9 as "01".."09"; larger numbers in plain decimal. */
    static juce::String twoDigit (int n);
};
} // namespace ko
