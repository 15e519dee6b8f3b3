/*
 * Times audio blocks and passes the results from the audio thread to a reader through a ring of
 * sequence-marked slots. A block's Scratch collects ticks from the static mark calls, beginBlock
 * adds its lateness against an ideal clock, and commit copies it into a slot before moving the
 * head; countSkipped raises just a counter. The reader loads the head, calls readRecord for
 * positions below it and publishes its tail, which frees slots for rewriting. beginBlock, commit
 * and countSkipped pass through enterWriter, so disarm can wait for them and resetAndArm can clear
 * shared state with no writer inside. The design relies on one writing thread and one reader.
 */
#include "BlockProbe.h"

#include "Platform/HostClock.h"

#include <cmath>
#include <thread>

namespace ko
{

static_assert (sizeof (BlockProbe::Record) == 64, "a ring slot is one cache line");
static_assert (alignof (BlockProbe::Record) == 64, "a ring slot never shares a cache line");
static_assert (std::atomic<std::uint64_t>::is_always_lock_free, "the audio thread must not lock");
static_assert (std::atomic<double>::is_always_lock_free, "the audio thread must not lock");

namespace
{
constexpr std::uint32_t sequenceModuloMask = 0x1ffffu; // 2 x 65536 passes per 2^32 positions

std::size_t categoryIndex (BlockCategory c) noexcept
{
    return static_cast<std::size_t> (c);
}
} // namespace

BlockProbe::BlockProbe()
    : ring (new Record[ringSize]) // every field starts at 0 through its initialiser
{
}

BlockProbe::~BlockProbe() = default;

std::uint64_t BlockProbe::nowTicks() noexcept
{
    return platform::nowNanos();
}

//==============================================================================
void BlockProbe::markJoinIn (Scratch& s) noexcept
{
    s.joinInTicks = nowTicks();
    s.flags = static_cast<std::uint16_t> (s.flags | joined);
}

// Call it once per markJoinIn: joinInTicks stays set afterwards, so a second call would add the
// same stretch again.
void BlockProbe::markJoinOut (Scratch& s) noexcept
{
    // Without a matching markJoinIn there is no span to add.
    if (s.joinInTicks != 0)
        s.joinTicks += nowTicks() - s.joinInTicks;
}

void BlockProbe::markStart (Scratch& s) noexcept
{
    s.startTicks = nowTicks();
    s.coreAtStart = -1;
    s.flags = static_cast<std::uint16_t> (s.flags | cpuNotSampled);
}

void BlockProbe::markEnd (Scratch& s) noexcept
{
    // The clock is read before anything else, which keeps this method's own bookkeeping out of the
    // measured span.
    const auto end = nowTicks();
    s.coreAtEnd = -1;
    s.flags = static_cast<std::uint16_t> (s.flags | cpuNotSampled);
    // At 1e9 ticks per second the low 32 bits wrap after about 4.29 seconds; endTicks - startTicks
    // in the Scratch still gives the full span.
    s.wallTicks = static_cast<std::uint32_t> (end - s.startTicks);
    s.cpuTicks = 0;
    s.endTicks = end;
}

//==============================================================================
bool BlockProbe::enterWriter() noexcept
{
    // Store-then-load on both sides (here and in resetAndArm/disarm), all sequentially
    // consistent: either this call sees the disarm, or the control side sees us inside.
    writerInside.store (true, std::memory_order_seq_cst);

    if (armed.load (std::memory_order_seq_cst))
        return true;

    // The mark must be withdrawn on refusal too, or disarm would spin forever.
    writerInside.store (false, std::memory_order_release);
    return false;
}

void BlockProbe::leaveWriter() noexcept
{
    // The release pairs with the load in disarm: once that sees false, the relaxed writes made
    // inside the probe are visible to the control side.
    writerInside.store (false, std::memory_order_release);
}

// Lateness is measured from a reference block, not from the previous one. At 48000 Hz, 480 samples
// and 1e9 ticks per second the period is 10,000,000 ticks; the third block after the reference is
// due at 30,000,000, so an entry at 30,200,000 is 200,000 late. An early block gives a negative
// value.
void BlockProbe::beginBlock (Scratch& s, int numSamples) noexcept
{
    if (! enterWriter())
        return;

    const auto e = s.entryTicks;
    const auto last = lastEntryTicks.load (std::memory_order_relaxed);
    const auto tps = ticksPerSecond.load (std::memory_order_relaxed);
    const auto blockSize = static_cast<std::uint32_t> (numSamples);

    // The clock starts over after a reset, on a changed block size, or after a gap of more than
    // half a second (500,000,000 ticks at 1e9 per second), since a pause would otherwise count as
    // lateness in each block that follows.
    const bool relatch = ! latched.load (std::memory_order_relaxed)
                         || blockSize != latchedBlockSize.load (std::memory_order_relaxed)
                         || last == 0
                         || 0.5 * tps < static_cast<double> (e - last);

    if (relatch)
    {
        const auto rate = sampleRate.load (std::memory_order_relaxed);
        refTicks.store (e, std::memory_order_relaxed);
        latchedBlockSize.store (blockSize, std::memory_order_relaxed);
        // With no valid sample rate the period is 0, and lateness then becomes the plain time
        // since the reference.
        expectedTicksPerBlock.store (rate > 0.0 ? tps * static_cast<double> (numSamples) / rate : 0.0,
                                     std::memory_order_relaxed);
        latched.store (true, std::memory_order_relaxed);
        s.wakeLatenessTicks = 0;
        s.flags = static_cast<std::uint16_t> (s.flags | wakeRelatched);
        // This block is number 0 of the new clock, so the next one is due one period later.
        blocksSinceRelatch.store (1, std::memory_order_relaxed);
    }
    else
    {
        const auto blocks = blocksSinceRelatch.load (std::memory_order_relaxed);
        // Multiplying from the reference and rounding once keeps rounding errors from adding up.
        // For 512 samples at 44100 Hz the period is about 11,609,977.32 ticks; after 100 blocks
        // the ideal is 1,160,997,732, while summing rounded periods would be 32 ticks short.
        const auto ideal = std::llround (expectedTicksPerBlock.load (std::memory_order_relaxed)
                                         * static_cast<double> (blocks));
        s.wakeLatenessTicks = static_cast<std::int64_t> (e - refTicks.load (std::memory_order_relaxed)) - ideal;
        blocksSinceRelatch.store (blocks + 1, std::memory_order_relaxed);
    }

    lastEntryTicks.store (e, std::memory_order_relaxed);
    leaveWriter();
}

void BlockProbe::commit (Scratch& s, BlockCategory category, int numSamples) noexcept
{
    // Taken before the ring work, so tailTicks covers the time from markEnd to this call and
    // leaves out the cost of publishing.
    const auto t = nowTicks();
    const auto cat = categoryIndex (category);

    // The range check comes first: a bad category returns without entering, so no leaveWriter is
    // owed.
    if (cat >= blocksByCategory.size() || ! enterWriter())
        return;

    // Single writer: head only ever moves here, so a relaxed load of our own value is
    // exact. Tail is read with acquire so the reader is done with a slot before we
    // overwrite it.
    const auto n = head.load (std::memory_order_relaxed);
    // Unsigned subtraction stays right when the counters wrap: head 5 and tail 4294967290 give 11
    // records waiting.
    const auto occupancy = n - tail.load (std::memory_order_acquire);

    if (occupancy >= ringSize)
    {
        // The record is lost and the head stays: the reader must never see this
        // position as a published block.
        dropped.fetch_add (1, std::memory_order_relaxed);
        blocksByCategory[cat].fetch_add (1, std::memory_order_relaxed);
        leaveWriter();
        return;
    }

    auto& r = ring[n & ringMask];
    const auto seq = r.sequence.load (std::memory_order_relaxed);
    // Odd marks the slot as being written. On a slot's second pass the word goes from 2 to 3 here
    // and to 4 once the fields are complete.
    r.sequence.store (seq | 1u, std::memory_order_relaxed);

    // Each field store is a release (a plain store on x86), so a reader that sees any new
    // field value also sees the odd mark before it. No fence: ThreadSanitizer cannot
    // follow fences.
    s.flags = static_cast<std::uint16_t> (s.flags | committed);
    // Category 1 with flags 0x0b is stored as 0x0b01.
    r.categoryAndFlags.store (static_cast<std::uint32_t> (cat) | (static_cast<std::uint32_t> (s.flags) << 8),
                              std::memory_order_release);
    r.entryTicks.store (s.entryTicks, std::memory_order_release);
    r.startTicks.store (s.startTicks, std::memory_order_release);
    r.wallTicks.store (s.wallTicks, std::memory_order_release);
    r.cpuTicks.store (s.cpuTicks, std::memory_order_release);
    r.joinTicks.store (static_cast<std::uint32_t> (s.joinTicks), std::memory_order_release);
    r.tailTicks.store (static_cast<std::uint32_t> (t - s.endTicks), std::memory_order_release);
    r.wakeLatenessTicks.store (s.wakeLatenessTicks, std::memory_order_release);
    r.numSamples.store (numSamples, std::memory_order_release);
    r.coreAtStart.store (s.coreAtStart, std::memory_order_release);
    r.coreAtEnd.store (s.coreAtEnd, std::memory_order_release);

    r.sequence.store ((seq | 1u) + 1u, std::memory_order_release);
    head.store (n + 1, std::memory_order_release); // publish only the finished record

    blocksByCategory[cat].fetch_add (1, std::memory_order_relaxed);

    // Occupancy was taken before this record was added, so the mark can reach 65535 at most. A
    // failed exchange reloads `seen`, and the loop stops once the stored mark is at least as high.
    auto seen = highWater.load (std::memory_order_relaxed);
    while (seen < occupancy
           && ! highWater.compare_exchange_weak (seen, occupancy, std::memory_order_relaxed))
    {
    }

    leaveWriter();
}

void BlockProbe::countSkipped (BlockCategory category) noexcept
{
    const auto cat = categoryIndex (category);

    if (cat >= blocksByCategory.size() || ! enterWriter())
        return;

    blocksByCategory[cat].fetch_add (1, std::memory_order_relaxed);
    leaveWriter();
}

//==============================================================================
void BlockProbe::disarm() noexcept
{
    // The flag must fall before the wait; in the other order a new block could enter just after
    // the spin saw nobody inside.
    armed.store (false, std::memory_order_seq_cst);

    // Audio-thread calls are short and never block, so this spin ends quickly.
    while (writerInside.load (std::memory_order_seq_cst))
        std::this_thread::yield();
}

// With the writer kept out by disarm, relaxed stores are enough here, and the final store to armed
// publishes them. The caller has to keep the reader from using old positions across the reset, as
// head and tail restart at 0.
void BlockProbe::resetAndArm (double newSampleRate, int blockSize, double newTicksPerSecond) noexcept
{
    disarm();

    for (std::uint32_t i = 0; i < ringSize; ++i)
    {
        auto& r = ring[i];
        // Sequence words must restart together with head, because expectedSequence derives the
        // word from the position alone.
        r.sequence.store (0, std::memory_order_relaxed);
        r.categoryAndFlags.store (0, std::memory_order_relaxed);
        r.entryTicks.store (0, std::memory_order_relaxed);
        r.startTicks.store (0, std::memory_order_relaxed);
        r.wallTicks.store (0, std::memory_order_relaxed);
        r.cpuTicks.store (0, std::memory_order_relaxed);
        r.joinTicks.store (0, std::memory_order_relaxed);
        r.tailTicks.store (0, std::memory_order_relaxed);
        r.wakeLatenessTicks.store (0, std::memory_order_relaxed);
        r.numSamples.store (0, std::memory_order_relaxed);
        r.coreAtStart.store (0, std::memory_order_relaxed);
        r.coreAtEnd.store (0, std::memory_order_relaxed);
    }

    head.store (0, std::memory_order_relaxed);
    tail.store (0, std::memory_order_relaxed);
    dropped.store (0, std::memory_order_relaxed);
    highWater.store (0, std::memory_order_relaxed);
    for (auto& c : blocksByCategory)
        c.store (0, std::memory_order_relaxed);

    refTicks.store (0, std::memory_order_relaxed);
    blocksSinceRelatch.store (0, std::memory_order_relaxed);
    sampleRate.store (newSampleRate, std::memory_order_relaxed);
    ticksPerSecond.store (newTicksPerSecond, std::memory_order_relaxed);
    latchedBlockSize.store (static_cast<std::uint32_t> (blockSize), std::memory_order_relaxed);
    // Gives getExpectedTicksPerBlock a value before the first block; beginBlock works it out again
    // from the real block size when it relatches.
    expectedTicksPerBlock.store (newSampleRate > 0.0 && blockSize > 0
                                     ? newTicksPerSecond * static_cast<double> (blockSize) / newSampleRate
                                     : 0.0,
                                 std::memory_order_relaxed);
    // Makes the first block set the reference instead of being judged against a refTicks of 0.
    latched.store (false, std::memory_order_relaxed);
    lastEntryTicks.store (0, std::memory_order_relaxed);

    armed.store (true, std::memory_order_seq_cst); // release: the audio thread sees all of the above
}

//==============================================================================
std::uint32_t BlockProbe::expectedSequence (std::uint32_t position) noexcept
{
    // The upper 16 bits of the position are the pass over the ring. Positions 0 to 65535 give 2
    // and position 65536 gives 4; the last pass before the counter wraps gives 131072, which the
    // mask turns into 0.
    return (2u * ((position >> 16) + 1u)) & sequenceModuloMask;
}

// Copies first and judges afterwards: an odd word means a write is under way, a changed word means
// the copy may mix two records, and an unexpected word means another pass wrote the slot.
BlockProbe::ReadResult BlockProbe::readRecord (std::uint32_t position, RecordData& out) const noexcept
{
    const auto& r = slot (position);
    const auto s1 = r.sequence.load (std::memory_order_acquire);

    if ((s1 & 1u) != 0)
        return ReadResult::inProgress;

    RecordData copy;
    copy.sequence = s1;
    copy.categoryAndFlags = r.categoryAndFlags.load (std::memory_order_acquire);
    copy.entryTicks = r.entryTicks.load (std::memory_order_acquire);
    copy.startTicks = r.startTicks.load (std::memory_order_acquire);
    copy.wallTicks = r.wallTicks.load (std::memory_order_acquire);
    copy.cpuTicks = r.cpuTicks.load (std::memory_order_acquire);
    copy.joinTicks = r.joinTicks.load (std::memory_order_acquire);
    copy.tailTicks = r.tailTicks.load (std::memory_order_acquire);
    copy.wakeLatenessTicks = r.wakeLatenessTicks.load (std::memory_order_acquire);
    copy.numSamples = r.numSamples.load (std::memory_order_acquire);
    copy.coreAtStart = r.coreAtStart.load (std::memory_order_acquire);
    copy.coreAtEnd = r.coreAtEnd.load (std::memory_order_acquire);

    // Acquire field loads keep the re-check of the sequence word after them.
    const auto s2 = r.sequence.load (std::memory_order_relaxed);

    if (s2 != s1)
        return ReadResult::torn;

    // The slot's word keeps growing past 2^17 while the expected one wraps, so the two are
    // compared modulo 2^17. Position 70000 expects 4; a slot still holding 2 from the first pass
    // is stale.
    if (((s1 - expectedSequence (position)) & sequenceModuloMask) != 0)
        return ReadResult::stale;

    out = copy;
    return ReadResult::ok;
}

// Each counter is loaded separately, so while the probe is armed the array may mix values from
// before and after a block; call disarm first for a settled set.
std::array<std::uint64_t, numBlockCategories> BlockProbe::getBlocksByCategory() const noexcept
{
    std::array<std::uint64_t, numBlockCategories> counts {};
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] = blocksByCategory[i].load (std::memory_order_relaxed);
    return counts;
}

} // namespace ko
