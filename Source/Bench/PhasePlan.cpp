/*
 * Expands protocol settings into a flat list of phases in run order. build() clamps the numbers
 * and settles the protocol kind first, because the phase count that every later phase carries as
 * its total depends on both. It then lists the protocol's phases in a separate vector and appends
 * them, as Planned records, after the optional calibration tests. Identity overrides come last,
 * since they depend on the final plan size. Nothing is kept between calls.
 */
#include "PhasePlan.h"

#include <algorithm>

namespace ko
{
juce::String PhasePlan::twoDigit (int n)
{
    // The padding keeps ids in run order when they are sorted as text: R02 comes before R10. Zero
    // and negative numbers get no padding.
    return (n >= 1 && n <= 9 ? "0" : "") + juce::String (n);
}

std::vector<PhasePlan::Planned> PhasePlan::build (const Settings& settings, ProtocolRunner::Options* optionsOut)
{
    std::vector<Planned> plan;

    const auto protocol = settings.protocol.trim().toLowerCase();
    const int calibrate = std::clamp (settings.calibrate, 0, 2);
    // Either setting is enough, so a calibrate level of 1 or 2 overrides whatever protocol name
    // was given.
    const bool calibrationMode = calibrate >= 1 || protocol == "calibration";

    if (calibrate == 2)
    {
        for (int k = 1; k <= 5; ++k)
        {
            for (int test = 1; test <= 2; ++test)
            {
                Planned p;
                p.group = test == 1 ? "T6.ON" : "T6.OFF";
                p.id = p.group + ".R" + twoDigit (k);
                p.role = "control";
                // Each round adds an ON phase and then an OFF phase, numbered straight through:
                // round 1 gives 1 and 2, round 5 gives 9 and 10, matching the total of 10.
                p.index = 2 * k - 2 + test;
                p.total = 10;
                p.calibrationTest = test;
                plan.push_back (p);
            }
        }
    }

    ProtocolRunner::Options options;
    // An unrecognised or empty protocol name falls through to a single run.
    options.kind = protocol == "repeat" ? ProtocolRunner::repeat
                 : protocol == "aba"    ? ProtocolRunner::aba
                 : protocol == "calibration" ? ProtocolRunner::calibration
                                             : ProtocolRunner::single;
    options.repetitions = settings.repetitions;
    options.warmup = std::clamp (settings.warmup, 0, 5);
    // Calibration drops the warm-ups and leaves one ordinary phase, whatever the repetitions. With
    // calibrate 2 and protocol "aba" the plan is ten T6 phases and then R01, eleven in all.
    if (calibrationMode)
    {
        options.kind = ProtocolRunner::calibration;
        options.warmup = 0;
    }

    const int reps = std::clamp (options.repetitions, 1, 40);
    options.repetitions = reps;
    // Uses the clamped repetitions: 5 give 15 measured phases for A-B-A and 5 for repeat. Warm-ups
    // are not counted.
    const int measured = options.kind == ProtocolRunner::aba ? 3 * reps
                       : options.kind == ProtocolRunner::repeat ? reps
                                                                : 1;

    std::vector<ProtocolRunner::Phase> phases;
    for (int w = 1; w <= options.warmup; ++w)
    {
        ProtocolRunner::Phase p;
        p.id = "W" + twoDigit (w);
        p.role = "control";
        p.warmup = true;
        p.index = 0;
        p.total = measured;
        phases.push_back (p);
    }

    if (options.kind == ProtocolRunner::aba)
    {
        struct Block { const char* group; const char* role; bool variant; };
        const Block blocks[] = { { "A1", "control", false }, { "B1", "variant", true }, { "A2", "control", false } };
        int index = 0;
        for (const auto& block : blocks)
        {
            for (int r = 1; r <= reps; ++r)
            {
                ProtocolRunner::Phase p;
                p.group = block.group;
                p.id = p.group + ".R" + twoDigit (r);
                p.role = block.role;
                if (block.variant)
                {
                    p.variantKey = options.variantKey;
                    p.variantValue = options.variantValue;
                }
                // The index runs on across the blocks. With 5 repetitions A1.R01 is 1, B1.R01 is 6
                // and A2.R05 is 15, equal to the total.
                p.index = ++index;
                p.total = measured;
                phases.push_back (p);
            }
        }
    }
    else
    {
        const int count = options.kind == ProtocolRunner::repeat ? reps : 1;
        for (int r = 1; r <= count; ++r)
        {
            ProtocolRunner::Phase p;
            p.id = "R" + twoDigit (r);
            p.role = "control";
            p.index = r;
            p.total = measured;
            phases.push_back (p);
        }
    }

    for (const auto& phase : phases)
    {
        Planned p;
        // Copies only the base part of the record; the two fields that Planned adds are set on
        // their own below.
        static_cast<ProtocolRunner::Phase&> (p) = phase;
        p.calibration = calibrationMode;
        p.calibrationTest = 0;
        plan.push_back (p);
    }

    // Overrides would give several phases the same id, so they apply to a one-phase plan only.
    // That phase is always a measured one, because every protocol adds at least one of those.
    if (plan.size() == 1)
    {
        auto& only = plan.front();
        const auto phaseId = settings.phaseId.trim();
        if (phaseId.isNotEmpty())
        {
            only.id = phaseId;
            // The group follows the new id: "A1.R03" gives "A1", while an id without a dot clears
            // the group.
            only.group = phaseId.containsChar ('.') ? phaseId.upToFirstOccurrenceOf (".", false, false) : juce::String();
        }
        if (settings.role.trim().isNotEmpty())
            only.role = settings.role.trim();
        if (settings.phaseIndex >= 1)
            only.index = settings.phaseIndex;
        if (settings.phaseTotal >= 1)
            only.total = settings.phaseTotal;
    }

    // The caller gets the options after clamping and after calibration has forced its kind, so
    // they match the plan.
    if (optionsOut != nullptr)
        *optionsOut = options;
    return plan;
}
} // namespace ko
