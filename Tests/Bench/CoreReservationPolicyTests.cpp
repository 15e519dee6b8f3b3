/*
 * Checks how the logical CPUs of a machine are split between a host mask and a Windows mask. Small
 * builders make core lists, computePlanFor turns a list into a plan, and a table holds the masks
 * and exact reason text expected for each. The later tests cover the range and byte helpers, the
 * refusal that the guarded plan and its dry run give off Windows, and the self tests, judged by
 * the lines they log.
 */
#include "Tuning/CoreReservationPolicy.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace ko
{
namespace
{
namespace policy = CoreReservationPolicy;
using Cores = std::vector<CpuTopology::LogicalCore>;

CpuTopology::LogicalCore entry (int logical, int physical, int efficiencyClass, int l3 = 0)
{
    CpuTopology::LogicalCore c;
    c.logicalIndex = logical;
    c.physicalCore = physical;
    c.efficiencyClass = efficiencyClass;
    c.l3Group = l3;
    return c;
}

// Sixteen cores without SMT in one efficiency class: logical 0-7 share L3 group 0 and 8-15 share
// group 1.
Cores twoCcds()
{
    Cores list;
    for (int i = 0; i < 16; ++i)
        list.push_back (entry (i, i, 0, i <= 7 ? 0 : 1));
    return list;
}

// `fast` cores of class 1 then `slow` of class 0, one logical CPU per physical core.
Cores hybrid (int fast, int slow)
{
    Cores list;
    for (int i = 0; i < fast + slow; ++i)
        list.push_back (entry (i, i, i < fast ? 1 : 0));
    return list;
}

TEST (CoreReservationPolicy, PlansForTypicalMachines)
{
    Cores smt32;
    // Sibling threads are adjacent: logical 6 and 7 both map to physical core 3. The expected host
    // mask 0xFFFFFF00 starts at logical 8, physical core 4, so no pair is split.
    for (int i = 0; i < 32; ++i)
        smt32.push_back (entry (i, i / 2, 0));
    Cores eight;
    for (int i = 0; i < 8; ++i)
        eight.push_back (entry (i, i, 0));
    // One core without a valid L3 group is enough to drop the per-CCD plan. The masks come out the
    // same, so the reason text is what tells the two paths apart.
    auto brokenL3 = twoCcds();
    brokenL3.front().l3Group = -1;

    const struct
    {
        const char* name;
        Cores cores;
        int groups;
        std::uint64_t host;
        // For a refused plan host is 0. This mask is then 0 if the input itself was rejected, or
        // covers all listed cores if the split broke a limit, as 0x7FF does for the 11 cores of
        // 3P+8E.
        std::uint64_t windows;
        const char* reason;
    } cases[] = {
        { "two CCDs", twoCcds(), 1, 0xFFF0, 0x000F,
          "multi-CCD uniforme: CCDs sin CPU0 + fisicos del CCD de CPU0 hasta minFree  [host=4-15 | Windows=0-3]" },
        { "broken L3", brokenL3, 1, 0xFFF0, 0x000F,
          "monolitico uniforme: cores fisicos superiores reservados dejando minFree  [host=4-15 | Windows=0-3]" },
        { "eight", eight, 1, 0xF0, 0x0F,
          "monolitico uniforme: cores fisicos superiores reservados dejando minFree  [host=4-7 | Windows=0-3]" },
        { "32 with SMT", smt32, 1, 0xFFFFFF00, 0xFF, nullptr },
        { "6P+8E", hybrid (6, 8), 1, 0x3E, 0x3FC1,
          "hibrido: P-cores fisicos (menos el de CPU0) reservados; E-cores + CPU0 a Windows  [host=1-5 | Windows=0,6-13]" },
        { "two groups", twoCcds(), 2, 0, 0, "no aplicable: multiples processor groups (G4)" },
        { "1P+7E", hybrid (1, 7), 1, 0, 0xFF, "no aplicable: mascara vacia" },
        { "3P+8E", hybrid (3, 8), 1, 0, 0x7FF, "no aplicable: G3: reservados < 4 (no paga un reboot)" },
        { "12P+1E", hybrid (12, 1), 1, 0, 0x1FFF, "no aplicable: G2: Windows con menos de minFree=4" },
        { "seven", Cores (eight.begin(), eight.end() - 1), 1, 0, 0, "no aplicable: menos de 8 cores logicos" },
        { "no CPU0", Cores { entry (1, 0, 0), entry (2, 1, 0), entry (3, 2, 0), entry (4, 3, 0), entry (5, 4, 0),
                             entry (6, 5, 0), entry (7, 6, 0), entry (8, 7, 0) },
          1, 0, 0, "no aplicable: CPU0 no enumerado" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (const auto aggressive : { false, true })
        {
            const auto plan = policy::computePlanFor (c.cores, c.groups, aggressive);
            EXPECT_EQ (plan.applicable, c.host != 0);
            EXPECT_EQ (plan.hostMask, c.host);
            EXPECT_EQ (plan.windowsMask, c.windows);
            EXPECT_EQ (plan.bytes.empty(), c.host == 0);
            if (c.reason != nullptr)
            {
                EXPECT_EQ (plan.reason, c.reason);
            }
        }
    }

    Cores many;
    // A mask has one bit per logical CPU, so 65 cores cannot fit in 64 bits.
    for (int i = 0; i < 65; ++i)
        many.push_back (entry (i, i, 0));
    EXPECT_EQ (policy::computePlanFor (many, 1, false).reason, "no aplicable: mas de 64 cores logicos (G4)");

    // The bytes are the mask in little-endian order, padded to eight: 0xFFF0 gives 0xF0, 0xFF and
    // six zeros.
    const auto bytes = policy::computePlanFor (twoCcds(), 1, false).bytes;
    EXPECT_EQ (bytes, (std::vector<std::uint8_t> { 0xF0, 0xFF, 0, 0, 0, 0, 0, 0 }));
}

TEST (CoreReservationPolicy, RangesAndTheGuardedPlanHere)
{
    EXPECT_EQ (policy::maskToRanges (0), "ninguno");
    // Bit 63 and the full mask check that a run reaching the top bit is still closed. 0b1011101
    // has bits 0, 2, 3, 4 and 6, hence one range between two single values.
    EXPECT_EQ (policy::maskToRanges (1ull << 63), "63");
    EXPECT_EQ (policy::maskToRanges (0b1011101), "0,2-4,6");
    EXPECT_EQ (policy::maskToRanges (~0ull), "0-63");
    EXPECT_EQ (policy::decodeMask (policy::encodeMask (0x8000000000000001ull)), 0x8000000000000001ull);

    for (const auto aggressive : { false, true })
    {
        const auto plan = policy::computeGuardedPlan (aggressive);
        EXPECT_FALSE (plan.applicable);
        EXPECT_EQ (plan.hostMask, 0u);
        EXPECT_TRUE (plan.bytes.empty());
        EXPECT_EQ (plan.reason, "no aplicable: ReservedCpuSets es solo Windows");
    }

    // The capture has to exist before the call, because the logged line is what the test compares.
    test::LogCapture captured;
    CpuSetReservation::get().dryRunLog (true);
    EXPECT_EQ (captured.snapshot(),
               juce::StringArray ("[RCS] DRY-RUN aggressive: applicable=0  bytes=[ ]  no aplicable: ReservedCpuSets es solo Windows"));
}

TEST (CoreReservationPolicy, SelfTestsLogEveryCheckAndPass)
{
    test::LogCapture captured;
    EXPECT_TRUE (policy::runPolicySelfTests());

    const auto lines = captured.snapshot();
    ASSERT_EQ (lines.size(), 24) << lines.joinIntoString ("\n");
    // The 23 check lines come first and the summary sits at index 23, so the loop stops before it.
    for (int i = 0; i < 23; ++i)
    {
        EXPECT_TRUE (lines[i].startsWith ("[RCS-test] ")) << lines[i];
        EXPECT_TRUE (lines[i].endsWith (": PASA")) << lines[i];
    }
    EXPECT_EQ (lines[0], "[RCS-test] 5950X default reserva 4-15 (0xFFF0): PASA");
    EXPECT_EQ (lines[6], "[RCS-test] hibrido 12900HK 14L: plan INVARIANTE a aggressive: PASA");
    EXPECT_EQ (lines[22], "[RCS-test] decode round-trip: PASA");
    EXPECT_EQ (lines[23], "[RCS-test] politica: 0 fallos");
}
} // namespace
} // namespace ko
