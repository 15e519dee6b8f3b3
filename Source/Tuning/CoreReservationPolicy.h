#pragma once

#include "Tuning/CpuTopology.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace ko
{
/** Which logical CPUs the host could reserve for itself and which it must leave to the
    operating system, checked against fixed guards and explained in one line. The
    reservation itself exists only on another desktop system; here the plan for the
    running machine is never applicable and the policy is exercised through its self
    tests and a dry-run log line. Pure functions; any thread. */
namespace CoreReservationPolicy
{
    struct Plan
    {
        bool applicable = false;
        std::uint64_t hostMask = 0;
        std::uint64_t windowsMask = 0;
        std::vector<std::uint8_t> bytes; ///< empty, or the host mask as 8 little-endian bytes
        juce::String reason;
    };

    /** The plan for a list of logical CPUs (only indices below 64 count) on a machine of
        `processorGroups` groups. `aggressive` has no effect. */
    Plan computePlanFor (const std::vector<CpuTopology::LogicalCore>& cores, int processorGroups, bool aggressive);

    /** The plan for this machine: never applicable here. */
    Plan computeGuardedPlan (bool aggressive);

    /** Runs the built-in cases on synthetic CPUs, one "[RCS-test]" line each and a summary
        "[RCS-test] politica: N fallos"; true when none failed. */
    bool runPolicySelfTests();

    /** A mask as its 8 little-endian bytes, and back. */
    std::vector<std::uint8_t> encodeMask (std::uint64_t mask);
    std::uint64_t decodeMask (const std::vector<std::uint8_t>& bytes);

    /** "0,2-4,6"; "ninguno" for an empty mask. */
    juce::String maskToRanges (std::uint64_t mask);
} // namespace CoreReservationPolicy

/** The front end of the reservation: one per process, holding nothing on this system. */
class CpuSetReservation
{
public:
    static CpuSetReservation& get();

    /** Logs the guarded plan as a dry run; applies nothing. */
    void dryRunLog (bool aggressive) const;

private:
    CpuSetReservation() = default;
};
} // namespace ko
