/*
 * Divides a machine's logical CPUs into a mask for the host and a mask left to Windows, and
 * explains the choice in one line of text. computePlanFor turns away unsuitable machines, merges
 * logical CPUs into physical cores, picks by one of three strategies and then checks the finished
 * masks again before calling the plan applicable. The plan for the running machine is always a
 * refusal, and that refusal is what dryRunLog prints. The self tests feed synthetic CPU lists
 * through the same computePlanFor. Plans are passed by value and no state is kept between calls.
 */
#include "Tuning/CoreReservationPolicy.h"

#include <algorithm>
#include <bitset>
#include <functional>
#include <map>

namespace ko
{
namespace CoreReservationPolicy
{
namespace
{
    int bitCount (std::uint64_t mask) { return (int) std::bitset<64> (mask).count(); }

    // An index outside 0 to 63 gives an empty mask, so such a CPU adds nothing and the shift stays
    // within the 64-bit width.
    std::uint64_t bit (int index) { return index >= 0 && index < 64 ? (std::uint64_t) 1 << index : 0; }

    // An early refusal leaves both masks at 0 and the bytes empty, unlike a plan that fails the
    // final guards, which still lists the enumerated CPUs on the Windows side.
    Plan notApplicable (const juce::String& why)
    {
        Plan plan;
        plan.reason = "no aplicable: " + why;
        return plan;
    }
} // namespace

// The lowest byte goes first whatever the machine's own byte order: 0xFFF0 becomes F0 FF followed
// by six zero bytes.
std::vector<std::uint8_t> encodeMask (std::uint64_t mask)
{
    std::vector<std::uint8_t> bytes (8);
    for (int k = 0; k < 8; ++k)
        bytes[(size_t) k] = (std::uint8_t) (mask >> (8 * k));
    return bytes;
}

std::uint64_t decodeMask (const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t mask = 0;
    // Missing bytes count as zero and bytes past the eighth are ignored. Each byte is widened
    // before the shift, because shifting a plain int by 32 or more would be undefined.
    for (size_t k = 0; k < bytes.size() && k < 8; ++k)
        mask |= (std::uint64_t) bytes[k] << (8 * k);
    return mask;
}

juce::String maskToRanges (std::uint64_t mask)
{
    if (mask == 0)
        return "ninguno";

    juce::StringArray runs;
    // The loop header has no increment: a clear bit advances by one, a run jumps past its end.
    // 0xF00F gives "0-3,12-15", and a full mask ends at 63 as "0-63".
    for (int i = 0; i < 64;)
    {
        if ((mask & bit (i)) == 0)
        {
            ++i;
            continue;
        }
        int last = i;
        while (last + 1 < 64 && (mask & bit (last + 1)) != 0)
            ++last;
        runs.add (last > i ? juce::String (i) + "-" + juce::String (last) : juce::String (i));
        i = last + 1;
    }
    return runs.joinIntoString (",");
}

Plan computePlanFor (const std::vector<CpuTopology::LogicalCore>& cores, int processorGroups, bool /*aggressive*/)
{
    const auto n = (int) cores.size();
    // Collects the CPUs a mask can express. It may hold fewer bits than n when indices repeat or
    // fall outside 0 to 63.
    std::uint64_t enumerated = 0;
    for (const auto& c : cores)
        enumerated |= bit (c.logicalIndex);

    if (n < 8)
        return notApplicable ("menos de 8 cores logicos");
    if (n > 64)
        return notApplicable ("mas de 64 cores logicos (G4)");
    if (processorGroups >= 2)
        return notApplicable ("multiples processor groups (G4)");
    if ((enumerated & 1) == 0)
        return notApplicable ("CPU0 no enumerado");

    // A quarter of the CPUs, rounded up and never below 4, must stay outside the reservation: 16
    // CPUs give 4, 20 give 5, 24 give 6.
    const int minFree = std::max (4, (n + 3) / 4);

    // Gathers the hardware threads of one physical core, so that the strategies reserve or leave
    // them together.
    struct Physical
    {
        std::uint64_t mask = 0;
        int efficiencyClass = 0;
        bool inCpu0Group = false;
    };
    std::map<int, Physical> physicals;
    int cpu0Physical = -1;
    int maxClass = 0, minClass = std::numeric_limits<int>::max();
    bool everyL3Known = true;
    int largestL3 = -1;
    // The separate flag is needed because -1 is also what a CPU with an unknown L3 group carries.
    int cpu0Group = -1;
    bool cpu0GroupSeen = false;

    for (const auto& c : cores)
    {
        auto& p = physicals[c.physicalCore];
        p.mask |= bit (c.logicalIndex);
        p.efficiencyClass = c.efficiencyClass;
        if (c.logicalIndex == 0)
        {
            cpu0Physical = c.physicalCore;
            if (! cpu0GroupSeen)
            {
                cpu0Group = c.l3Group;
                cpu0GroupSeen = true;
            }
        }
        maxClass = std::max (maxClass, c.efficiencyClass);
        minClass = std::min (minClass, c.efficiencyClass);
        // A single CPU without a known L3 group rules out the strategy based on cache groups.
        everyL3Known = everyL3Known && c.l3Group >= 0;
        largestL3 = std::max (largestL3, c.l3Group);
    }

    // CPU0 is known to be listed at this point, so this catches a negative physical core number
    // for it.
    if (cpu0Physical < 0)
        return notApplicable ("core fisico de CPU0 desconocido");

    // Candidates in order, each taken while at least minFree enumerated CPUs stay outside.
    const auto takeWhileFree = [&] (std::uint64_t reserved, const std::vector<int>& candidates)
    {
        // Stops at the first core that does not fit instead of trying later ones. With 16 CPUs on
        // 8 two-thread cores, cores 7 down to 2 are taken and 4 CPUs stay free; core 1 would leave
        // 2, so the result is 0xFFF0.
        for (const auto candidate : candidates)
        {
            const auto tried = reserved | physicals[candidate].mask;
            if (bitCount (enumerated & ~tried) < minFree)
                break;
            reserved = tried;
        }
        return reserved;
    };

    std::uint64_t reserved = 0;
    juce::String strategy;

    if (minClass != maxClass)
    {
        // minFree plays no part in this choice; the guards at the end decide whether Windows keeps
        // enough. With fast CPUs 0-5 and slower CPUs 6-13, the mask is 0x3E and nine CPUs stay
        // outside.
        for (const auto& [number, p] : physicals)
            if (p.efficiencyClass == maxClass && number != cpu0Physical)
                reserved |= p.mask;
        strategy = "hibrido: P-cores fisicos (menos el de CPU0) reservados; E-cores + CPU0 a Windows";
    }
    else if (everyL3Known && largestL3 > 0)
    {
        // The other cache groups are reserved whole, and only then are cores from CPU0's own group
        // added while minFree allows. Two groups of eight single-thread cores give 0xFF00 first,
        // then cores 7 to 4, ending at 0xFFF0.
        std::vector<int> candidates;
        for (const auto& c : cores)
        {
            if (c.l3Group != cpu0Group)
                reserved |= bit (c.logicalIndex);
            else if (c.physicalCore != cpu0Physical
                     && std::find (candidates.begin(), candidates.end(), c.physicalCore) == candidates.end())
                candidates.push_back (c.physicalCore);
        }
        // Highest numbers first, so the cores left to Windows are the low ones beside CPU0.
        std::sort (candidates.begin(), candidates.end(), std::greater<int>());
        reserved = takeWhileFree (reserved, candidates);
        strategy = "multi-CCD uniforme: CCDs sin CPU0 + fisicos del CCD de CPU0 hasta minFree";
    }
    else
    {
        std::vector<int> candidates;
        // The map is ordered by physical core number, so walking it backwards offers the highest
        // cores first.
        for (auto it = physicals.rbegin(); it != physicals.rend(); ++it)
            if (it->first != cpu0Physical)
                candidates.push_back (it->first);
        reserved = takeWhileFree (0, candidates);
        strategy = "monolitico uniforme: cores fisicos superiores reservados dejando minFree";
    }

    Plan plan;
    // CPU0 is cleared once more whatever the strategy chose, and the Windows mask is derived from
    // the result, so the two cannot overlap and together cover every enumerated CPU.
    plan.hostMask = enumerated & reserved & ~(std::uint64_t) 1;
    plan.windowsMask = enumerated & ~plan.hostMask;
    plan.bytes = encodeMask (plan.hostMask);
    plan.applicable = true;
    plan.reason = strategy;

    juce::String failed;
    const auto both = plan.hostMask | plan.windowsMask;
    // Recomputed from the bits really present, not from the list length used for minFree.
    const auto needed = std::max (4, (bitCount (both) + 3) / 4);

    // The first failing guard supplies the reason. A hybrid with only two single-thread fast
    // cores, for example, would reserve just one CPU and be refused for having fewer than 4.
    if (plan.hostMask == 0)
        failed = "mascara vacia";
    else if ((plan.hostMask & 1) != 0)
        failed = "G1: CPU0 en la mascara";
    else if (decodeMask (plan.bytes) != plan.hostMask)
        failed = "encode/decode no coincide";
    else if ((plan.hostMask & plan.windowsMask) != 0)
        failed = "mascaras solapadas";
    else if (bitCount (both) <= 7)
        failed = "G3: menos de 8 logicos";
    else if (bitCount (plan.hostMask) < 4)
        failed = "G3: reservados < 4 (no paga un reboot)";
    else if (bitCount (plan.windowsMask) < needed)
        failed = "G2: Windows con menos de minFree=" + juce::String (needed);
    else if ((plan.windowsMask & 1) == 0)
        failed = "G1: CPU0 no esta en el lado Windows";

    if (failed.isNotEmpty())
    {
        // A refused plan must not carry a usable reservation: the host mask and bytes are emptied
        // and all enumerated CPUs go back to Windows.
        plan.applicable = false;
        plan.hostMask = 0;
        plan.windowsMask = enumerated;
        plan.bytes.clear();
        plan.reason = "no aplicable: " + failed;
        return plan;
    }

    // For 0xFFF0 on 16 CPUs this appends "[host=4-15 | Windows=0-3]".
    plan.reason << "  [host=" << maskToRanges (plan.hostMask) << " | Windows=" << maskToRanges (plan.windowsMask)
                << "]";
    return plan;
}

Plan computeGuardedPlan (bool /*aggressive*/)
{
    // Refuses before looking at any CPU, so the masks stay 0 and the bytes empty.
    return notApplicable ("ReservedCpuSets es solo Windows");
}

namespace
{
    using Cores = std::vector<CpuTopology::LogicalCore>;

    // With the default l3 all cores share group 0, which sends uniform test CPUs to the monolithic
    // strategy.
    CpuTopology::LogicalCore core (int logical, int physical, int efficiencyClass, int l3 = 0)
    {
        CpuTopology::LogicalCore c;
        c.logicalIndex = logical;
        c.physicalCore = physical;
        c.efficiencyClass = efficiencyClass;
        c.schedulingClass = 0;
        c.l3Group = l3;
        c.extraIndex = -1;
        return c;
    }

    // Sixteen single-thread cores in two L3 groups of eight, which exercises the cache group
    // strategy.
    Cores ryzen5950x()
    {
        Cores list;
        for (int i = 0; i < 16; ++i)
            list.push_back (core (i, i, 0, i <= 7 ? 0 : 1));
        return list;
    }
} // namespace

bool runPolicySelfTests()
{
    int failures = 0;
    // A failed check is logged and counted but does not stop the run, so one pass reports every
    // failing case.
    const auto check = [&failures] (const juce::String& text, bool holds)
    {
        juce::Logger::writeToLog ("[RCS-test] " + text + ": " + (holds ? "PASA" : "FALLA"));
        if (! holds)
            ++failures;
    };

    const auto zen = ryzen5950x();
    const auto zenPlan = computePlanFor (zen, 1, false);
    check ("5950X default reserva 4-15 (0xFFF0)", zenPlan.hostMask == 0xFFF0 && zenPlan.applicable);
    check ("5950X default bytes F0 FF",
           zenPlan.bytes.size() == 8 && zenPlan.bytes[0] == 0xF0 && zenPlan.bytes[1] == 0xFF);
    check ("5950X default deja 4 a Windows", bitCount (zenPlan.windowsMask) == 4);
    check ("5950X default NO reserva CPU0", (zenPlan.hostMask & 1) == 0);
    check ("5950X: el flag aggressive ya NO cambia el plan", computePlanFor (zen, 1, true).hostMask == zenPlan.hostMask);

    Cores hk14;
    for (int i = 0; i <= 5; ++i)
        hk14.push_back (core (i, i, 1));
    for (int i = 6; i <= 13; ++i)
        hk14.push_back (core (i, i, 0));
    const auto hk14Plan = computePlanFor (hk14, 1, false);
    check ("12900HK 14L reserva P 1-5 (0x3E)", hk14Plan.hostMask == 0x3E && hk14Plan.applicable);

    // Eight two-thread fast cores on CPUs 0-15, then eight single-thread slower ones on CPUs
    // 16-23, hence the offset of 8 between core and CPU number.
    Cores k24;
    for (int p = 0; p <= 7; ++p)
    {
        k24.push_back (core (2 * p, p, 1));
        k24.push_back (core (2 * p + 1, p, 1));
    }
    for (int m = 8; m <= 15; ++m)
        k24.push_back (core (m + 8, m, 0));

    Cores k285;
    for (int i = 0; i <= 7; ++i)
        k285.push_back (core (i, i, 1));
    for (int i = 8; i <= 23; ++i)
        k285.push_back (core (i, i, 0));

    // These layouts are checked for properties that must hold for any hybrid, not for an exact
    // mask.
    for (const auto& [name, list] : { std::pair<const char*, const Cores*> { "12900HK 14L", &hk14 },
                                      { "12900K HT 24L", &k24 },
                                      { "285K 8P+16E", &k285 } })
    {
        const auto plan = computePlanFor (*list, 1, false);
        const auto aggressive = computePlanFor (*list, 1, true);
        int largest = 0;
        for (const auto& c : *list)
            largest = std::max (largest, c.efficiencyClass);
        // Starts false for a refused or empty plan; otherwise the loop below would find no slow
        // CPU and pass without having tested anything.
        bool onlyFastest = plan.applicable && plan.hostMask != 0;
        for (const auto& c : *list)
            if (c.logicalIndex <= 63 && (plan.hostMask & bit (c.logicalIndex)) != 0 && c.efficiencyClass != largest)
                onlyFastest = false;

        const auto prefix = "hibrido " + juce::String (name);
        check (prefix + ": plan INVARIANTE a aggressive", plan.hostMask == aggressive.hostMask);
        check (prefix + ": reserva SOLO P-cores", onlyFastest);
        check (prefix + ": CPU0 libre", (plan.hostMask & 1) == 0);
    }

    // Six two-thread fast cores on CPUs 0-11 and eight slower ones on 12-19. CPU1 shares CPU0's
    // physical core, so the mask starts at CPU2.
    Cores k20;
    for (int i = 0; i <= 11; ++i)
        k20.push_back (core (i, i / 2, 1));
    for (int p = 6; p <= 13; ++p)
        k20.push_back (core (p + 6, p, 0));
    const auto k20Plan = computePlanFor (k20, 1, false);
    check ("12900K HT reserva 2-11 (0x0FFC), fisico de CPU0 ENTERO libre", k20Plan.hostMask == 0x0FFC && k20Plan.applicable);

    Cores x5800;
    for (int i = 0; i < 16; ++i)
        x5800.push_back (core (i, i / 2, 0));
    const auto x5800Plan = computePlanFor (x5800, 1, false);
    check ("5800X reserva 4-15 (0xFFF0), 2 fisicos a Windows",
           x5800Plan.applicable && x5800Plan.hostMask == 0xFFF0 && bitCount (x5800Plan.windowsMask) == 4);

    // Only CPU0 loses its L3 group. Compared by group, the other 15 CPUs would all look foreign
    // and be reserved; the monolithic fallback takes 12 and leaves 4.
    auto broken = zen;
    broken.front().l3Group = -1;
    const auto brokenPlan = computePlanFor (broken, 1, false);
    check ("L3 roto cae a monolitico y Windows conserva >= 4",
           brokenPlan.applicable && bitCount (brokenPlan.windowsMask) >= 4 && (brokenPlan.hostMask & 1) == 0);
    check ("L3 roto NO reserva 15/16", bitCount (brokenPlan.hostMask) <= 12);

    Cores n100;
    for (int i = 0; i < 4; ++i)
        n100.push_back (core (i, i, 0));
    check ("N100 4c NO aplicable", ! computePlanFor (n100, 1, false).applicable);
    check ("multi-grupo NO aplicable", ! computePlanFor (zen, 2, false).applicable);

    const auto bytes = encodeMask (0xFF00);
    check ("encode 0xFF00 = byte1 0xFF", bytes[1] == 0xFF && bytes[0] == 0);
    check ("decode round-trip", decodeMask (bytes) == 0xFF00);

    juce::Logger::writeToLog ("[RCS-test] politica: " + juce::String (failures) + " fallos");
    return failures == 0;
}
} // namespace CoreReservationPolicy

CpuSetReservation& CpuSetReservation::get()
{
    // Built on the first call; the language guarantees a single initialization even when threads
    // race for it.
    static CpuSetReservation instance;
    return instance;
}

void CpuSetReservation::dryRunLog (bool aggressive) const
{
    const auto plan = CoreReservationPolicy::computeGuardedPlan (aggressive);
    juce::String hexBytes;
    // Two digits per byte, so a zero byte prints as "00". A refused plan has no bytes and prints
    // empty brackets.
    for (const auto b : plan.bytes)
        hexBytes << juce::String::toHexString ((int) b).paddedLeft ('0', 2) << " ";

    juce::Logger::writeToLog ("[RCS] DRY-RUN " + juce::String (aggressive ? "aggressive" : "default")
                              + ": applicable=" + (plan.applicable ? "1" : "0") + "  bytes=[ " + hexBytes + "]  "
                              + plan.reason);
}
} // namespace ko
