/*
 * Checks BlockProbe, a ring of per-block timing records that one thread writes and another reads.
 * A block's times are gathered in a Scratch, commit turns it into a record and moves the head on,
 * and the reader takes records below the head and frees them by publishing its tail. The tests
 * cover this exchange under load, a full ring, reset, skipped and disarmed blocks, the wake
 * schedule and the memory layout. Synthetic blocks derive their values from a number k, so a
 * record read back can be checked field by field. The program also replaces operator new to count
 * allocations.
 */
#include "Probe/BlockProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

//==============================================================================
// Allocation counter for this test program: counts every operator new on the calling
// thread, so the audio-path test can assert that its calls allocate nothing.
// The replacements pair malloc with free themselves; once inlined, GCC cannot see that
// and reports a mismatch at every delete.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace
{
// Kept per thread, so allocations made by other threads cannot disturb the count of the one under
// test.
thread_local std::uint64_t allocationsOnThisThread = 0;
}

void* operator new (std::size_t size)
{
    ++allocationsOnThisThread;
    // malloc (0) may return null, which would be taken for running out of memory, so at least one
    // byte is asked for.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new (std::size_t size, std::align_val_t align)
{
    ++allocationsOnThisThread;
    const auto a = static_cast<std::size_t> (align);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc is specified to
    // want: 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

// Memory from malloc and from aligned_alloc may both go to free, so all four forms can be the
// same. They are not counted: only new matters to the test.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace ko
{
namespace
{
using Probe = BlockProbe;

// The category sits in the low byte and the flags start at bit 8. A synthetic block sets
// cpuNotSampled itself and commit adds committed. wakeRelatched is not expected, because these
// blocks never go through beginBlock.
constexpr std::uint32_t measuredWord = static_cast<std::uint32_t> (BlockCategory::measured)
                                       | (static_cast<std::uint32_t> (Probe::cpuNotSampled | Probe::committed) << 8);

// A block whose every field is derived from k, so a reader can tell a torn or stale
// record from the one it expects.
Probe::Scratch syntheticBlock (std::uint64_t k)
{
    Probe::Scratch s {};
    // The reader gets k back as entryTicks - 1 and checks the other fields against it.
    s.entryTicks = k + 1;
    s.startTicks = 3 * k + 1;
    s.joinTicks = 7 * k;
    s.coreAtStart = static_cast<std::int32_t> (k % 97);
    s.coreAtEnd = static_cast<std::int32_t> (k % 89);
    // Negative on purpose, so that losing the sign on the way through the ring would show.
    s.wakeLatenessTicks = -static_cast<std::int64_t> (k);
    s.flags = Probe::cpuNotSampled;
    s.wallTicks = static_cast<std::uint32_t> (5 * k);
    s.cpuTicks = static_cast<std::uint32_t> (11 * k);
    // The one value taken from the real clock. The tailTicks that commit works out from it cannot
    // be predicted, so matchesBlock leaves that field out.
    s.endTicks = Probe::nowTicks();
    return s;
}

int syntheticSamples (std::uint64_t k) { return 16 + static_cast<int> (k % 4096); }

bool matchesBlock (const Probe::RecordData& r, std::uint64_t k)
{
    // joinTicks is 64 bits wide in the scratch but 32 in the record, hence the cast of the
    // expected value. sequence is not compared here, as it depends on how often the slot was
    // written.
    return r.entryTicks == k + 1 && r.startTicks == 3 * k + 1
           && r.joinTicks == static_cast<std::uint32_t> (7 * k) && r.coreAtStart == static_cast<std::int32_t> (k % 97)
           && r.coreAtEnd == static_cast<std::int32_t> (k % 89) && r.wakeLatenessTicks == -static_cast<std::int64_t> (k)
           && r.wallTicks == static_cast<std::uint32_t> (5 * k) && r.cpuTicks == static_cast<std::uint32_t> (11 * k)
           && r.numSamples == syntheticSamples (k) && r.categoryAndFlags == measuredWord;
}

void commitBlock (Probe& probe, std::uint64_t k)
{
    auto s = syntheticBlock (k);
    probe.commit (s, BlockCategory::measured, syntheticSamples (k));
}

// Fills the ring with blocks 0 .. count-1 and consumes nothing.
void fill (Probe& probe, std::uint32_t count)
{
    for (std::uint32_t k = 0; k < count; ++k)
        commitBlock (probe, k);
}

struct BlockProbeTest : ::testing::Test
{
    // The probe's 4 MiB ring lives on the heap, as it does in the rack.
    std::unique_ptr<Probe> probe = std::make_unique<Probe>();

    // A rate of 1.0e9 makes one tick a nanosecond, which the sleep-based bounds further down count
    // on.
    void SetUp() override { probe->resetAndArm (48000.0, 256, 1.0e9); }
};

//==============================================================================
TEST_F (BlockProbeTest, ConcurrentReaderOnlyEverSeesCompleteCurrentRecords)
{
    // The writer outruns the reader now and then, so the ring wraps many times and also
    // drops; every record below the published head must still be the complete record
    // of the block written there.
    constexpr std::uint64_t attempts = 600000;
    std::atomic<bool> writerDone { false };
    std::uint64_t readerOk = 0, readerBad = 0, outOfOrder = 0;

    std::thread reader ([&] {
        std::uint32_t i = probe->readTail();
        std::uint64_t lastK = 0;
        bool first = true;

        for (;;)
        {
            // Read before the head: if the flag is already set, no further commit can come, so
            // finding the head equal to i at the end of the round proves that everything was
            // consumed. Read after that last check, it could hide late blocks.
            const bool finished = writerDone.load (std::memory_order_acquire);
            const auto h = probe->readHead();

            // The signed difference keeps working when the 32-bit positions wrap: with h = 2 and i
            // = 0xfffffffe it is 4, where a plain i < h would be false.
            for (; static_cast<std::int32_t> (h - i) > 0; ++i)
            {
                Probe::RecordData r;
                if (probe->readRecord (i, r) != Probe::ReadResult::ok)
                {
                    ++readerBad;
                    continue;
                }

                const auto k = r.entryTicks - 1;
                // k has to grow but may skip numbers, since dropped blocks leave gaps. The first
                // flag is needed because block 0 would fail the test k <= lastK against the
                // starting value 0.
                if (! matchesBlock (r, k) || (! first && k <= lastK))
                    ++outOfOrder;
                lastK = k;
                first = false;
                ++readerOk;

                // Publish in small steps so the writer sees room appear while it runs.
                if ((i & 63u) == 0)
                    probe->publishTail (i + 1);
            }
            // Frees what was read since the last multiple of 64; without it the writer would keep
            // seeing up to 63 consumed records as still in use.
            probe->publishTail (i);

            if (finished && probe->readHead() == i)
                break;
        }
    });

    for (std::uint64_t k = 0; k < attempts; ++k)
    {
        commitBlock (*probe, k);
        // Gives way once every 16384 blocks, so the reader gets some time even where both threads
        // share a core.
        if ((k & 0x3fff) == 0)
            std::this_thread::yield();
    }
    writerDone.store (true, std::memory_order_release);
    // The reader's counters are plain integers; they may only be looked at after the join.
    reader.join();

    EXPECT_EQ (readerBad, 0u);
    EXPECT_EQ (outOfOrder, 0u);
    // Each attempt was either read or dropped, with none lost and none counted twice. The head
    // moves only for accepted blocks, while the category counter below includes the dropped ones.
    EXPECT_EQ (readerOk + probe->getDropped(), attempts);
    EXPECT_EQ (probe->readHead(), static_cast<std::uint32_t> (readerOk));
    EXPECT_EQ (probe->getBlocksInCategory (BlockCategory::measured), attempts);
    EXPECT_GT (readerOk, static_cast<std::uint64_t> (Probe::ringSize)); // the ring wrapped
}

TEST_F (BlockProbeTest, FullRingDropsWithoutMovingHeadAndRecoversWhenReaderFreesRoom)
{
    fill (*probe, Probe::ringSize - 1);
    // The mark is the fill level found before a block is added: the last of ringSize - 1 commits
    // found ringSize - 2 records waiting.
    EXPECT_EQ (probe->getHighWater(), Probe::ringSize - 2);

    commitBlock (*probe, Probe::ringSize - 1); // one slot was free: accepted
    EXPECT_EQ (probe->readHead(), Probe::ringSize);
    EXPECT_EQ (probe->getHighWater(), Probe::ringSize - 1);
    EXPECT_EQ (probe->getDropped(), 0u);

    for (std::uint64_t k = 0; k < 3; ++k)
        commitBlock (*probe, 1000000 + k);

    EXPECT_EQ (probe->readHead(), Probe::ringSize);
    EXPECT_EQ (probe->getDropped(), 3u);
    // The three dropped blocks are counted in their category, although they left no record and did
    // not raise the high-water mark.
    EXPECT_EQ (probe->getBlocksInCategory (BlockCategory::measured), Probe::ringSize + 3u);
    EXPECT_EQ (probe->getHighWater(), Probe::ringSize - 1);

    // Nothing was written past the head: the next position still holds the first pass.
    Probe::RecordData r;
    // Position ringSize falls on slot 0, which still holds the record of position 0. The read must
    // notice that the record belongs to an earlier pass.
    EXPECT_EQ (probe->readRecord (Probe::ringSize, r), Probe::ReadResult::stale);
    ASSERT_EQ (probe->readRecord (0, r), Probe::ReadResult::ok);
    EXPECT_TRUE (matchesBlock (r, 0));

    // The reader consumes ten records; new blocks land in the freed slots.
    probe->publishTail (10);
    commitBlock (*probe, 2000000);
    EXPECT_EQ (probe->readHead(), Probe::ringSize + 1);
    EXPECT_EQ (probe->getDropped(), 3u);

    ASSERT_EQ (probe->readRecord (Probe::ringSize, r), Probe::ReadResult::ok);
    EXPECT_TRUE (matchesBlock (r, 2000000));
    // Each write raises a slot's sequence by two: 2 after the first pass, 4 now. The reader can
    // tell the passes apart by it.
    EXPECT_EQ (r.sequence, 4u); // second write into slot 0
    // Only ringSize - 10 records were waiting at this commit, so the earlier maximum stands.
    EXPECT_EQ (probe->getHighWater(), Probe::ringSize - 1);
}

TEST_F (BlockProbeTest, ResetAndArmZeroesRingCountersAndWakeClock)
{
    Probe::Scratch s {};
    s.entryTicks = Probe::nowTicks();
    // Latches the wake clock, so that there is a schedule for the reset to forget.
    probe->beginBlock (s, 256);
    fill (*probe, Probe::ringSize + 5); // wraps into a drop
    // Moves the tail off zero; otherwise the check of the tail after the reset would prove
    // nothing.
    probe->publishTail (17);
    for (auto c : { BlockCategory::undersize, BlockCategory::lock_failed, BlockCategory::zero_samples })
        probe->countSkipped (c);

    probe->resetAndArm (44100.0, 128, 1.0e9);

    EXPECT_TRUE (probe->isArmed());
    EXPECT_EQ (probe->readHead(), 0u);
    EXPECT_EQ (probe->readTail(), 0u);
    EXPECT_EQ (probe->getDropped(), 0u);
    EXPECT_EQ (probe->getHighWater(), 0u);
    for (auto count : probe->getBlocksByCategory())
        EXPECT_EQ (count, 0u);
    // 128 samples at 44100 Hz last about 2.9 ms, or roughly 2902494 ticks at this rate.
    EXPECT_DOUBLE_EQ (probe->getExpectedTicksPerBlock(), 1.0e9 * 128 / 44100.0);

    std::uint32_t nonZeroSlots = 0;
    // All slots are checked, because a sequence left from before the reset could make an old
    // record look current.
    for (std::uint32_t i = 0; i < Probe::ringSize; ++i)
    {
        const auto& slot = probe->slot (i);
        if (slot.sequence.load() != 0 || slot.categoryAndFlags.load() != 0 || slot.entryTicks.load() != 0
            || slot.startTicks.load() != 0 || slot.wallTicks.load() != 0 || slot.cpuTicks.load() != 0
            || slot.joinTicks.load() != 0 || slot.tailTicks.load() != 0 || slot.wakeLatenessTicks.load() != 0
            || slot.numSamples.load() != 0 || slot.coreAtStart.load() != 0 || slot.coreAtEnd.load() != 0)
            ++nonZeroSlots;
    }
    EXPECT_EQ (nonZeroSlots, 0u);

    // The wake clock forgot its latch: the next block, a continuation before the reset,
    // relatches.
    Probe::Scratch next {};
    next.entryTicks = s.entryTicks + 1000;
    probe->beginBlock (next, 256);
    EXPECT_NE (next.flags & Probe::wakeRelatched, 0);
    EXPECT_EQ (next.wakeLatenessTicks, 0);

    probe->resetAndArm (0.0, 256, 1.0e9);
    // A zero sample rate must give 0.0 and not the infinity that the division would.
    EXPECT_EQ (probe->getExpectedTicksPerBlock(), 0.0);
}

TEST_F (BlockProbeTest, SkippedBlocksAreCountedWithoutRecords)
{
    const std::pair<BlockCategory, int> skipped[] = {
        { BlockCategory::undersize, 3 }, { BlockCategory::lock_failed, 2 }, { BlockCategory::zero_samples, 5 }
    };

    for (auto [category, times] : skipped)
        for (int i = 0; i < times; ++i)
            probe->countSkipped (category);

    // Each counter shows its own category's calls only; the three different counts 3, 2 and 5
    // would reveal a mix-up.
    for (auto [category, times] : skipped)
        EXPECT_EQ (probe->getBlocksInCategory (category), static_cast<std::uint64_t> (times));

    EXPECT_EQ (probe->getBlocksInCategory (BlockCategory::measured), 0u);
    EXPECT_EQ (probe->readHead(), 0u);
    EXPECT_EQ (probe->getHighWater(), 0u);
}

TEST_F (BlockProbeTest, DisarmedProbeChangesNothing)
{
    probe->disarm();
    EXPECT_FALSE (probe->isArmed());

    Probe::Scratch s {};
    s.entryTicks = Probe::nowTicks();
    probe->beginBlock (s, 256);
    probe->commit (s, BlockCategory::measured, 256);
    probe->countSkipped (BlockCategory::lock_failed);

    // Even the caller's scratch is left as it was, so a disarmed probe costs the block nothing
    // that shows.
    EXPECT_EQ (s.flags, 0); // no relatch, not committed
    EXPECT_EQ (probe->readHead(), 0u);
    for (auto count : probe->getBlocksByCategory())
        EXPECT_EQ (count, 0u);

    Probe::RecordData r;
    // The slot was never written, and that reads as stale, the same as a record from another pass.
    EXPECT_EQ (probe->readRecord (0, r), Probe::ReadResult::stale);
}

TEST_F (BlockProbeTest, CommitPublishesTheScratchAndItsTimings)
{
    Probe::Scratch s {};
    s.entryTicks = Probe::nowTicks();
    probe->beginBlock (s, 64);
    Probe::markStart (s);
    // Two separate waits, of at least 2 ms and 3 ms, must be added up: together 5'000'000 ticks or
    // more at 1.0e9 a second.
    Probe::markJoinIn (s);
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
    Probe::markJoinOut (s);
    Probe::markJoinIn (s);
    std::this_thread::sleep_for (std::chrono::milliseconds (3));
    Probe::markJoinOut (s);
    // A flag set by the caller partway through has to survive until the record. The cast is there
    // because the | works in int.
    s.flags = static_cast<std::uint16_t> (s.flags | Probe::referenceWrapped);
    Probe::markEnd (s);
    // This wait comes after markEnd, so it has to show in tailTicks and not in wallTicks.
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
    probe->commit (s, BlockCategory::no_work, 64);

    // Two join pairs accumulate; the work span covers both.
    EXPECT_GE (s.joinTicks, 5'000'000u);
    EXPECT_GE (s.wallTicks, s.joinTicks);
    EXPECT_EQ (s.wallTicks, static_cast<std::uint32_t> (s.endTicks - s.startTicks));

    Probe::RecordData r;
    ASSERT_EQ (probe->readRecord (0, r), Probe::ReadResult::ok);
    EXPECT_EQ (r.category(), BlockCategory::no_work);
    // Each flag has its own source here: beginBlock relatches on the first block after arming,
    // markJoinIn sets joined, the test set referenceWrapped, and commit adds committed.
    EXPECT_EQ (r.flags(), static_cast<std::uint32_t> (Probe::cpuNotSampled | Probe::committed | Probe::wakeRelatched
                                                      | Probe::joined | Probe::referenceWrapped));
    EXPECT_EQ (r.entryTicks, s.entryTicks);
    EXPECT_EQ (r.startTicks, s.startTicks);
    EXPECT_EQ (r.wallTicks, s.wallTicks);
    EXPECT_EQ (r.joinTicks, static_cast<std::uint32_t> (s.joinTicks));
    EXPECT_GE (r.tailTicks, 1'000'000u); // the bookkeeping after markEnd
    // No CPU time was sampled for this block, so the ticks stay 0 and both cores read -1.
    EXPECT_EQ (r.cpuTicks, 0u);
    EXPECT_EQ (r.numSamples, 64);
    EXPECT_EQ (r.coreAtStart, -1);
    EXPECT_EQ (r.coreAtEnd, -1);
    EXPECT_EQ (r.sequence, 2u);
    EXPECT_EQ (probe->getBlocksInCategory (BlockCategory::no_work), 1u);
}

TEST_F (BlockProbeTest, JoinInWithoutJoinOutLeavesJoinTimeZero)
{
    Probe::Scratch s {};
    Probe::markJoinIn (s);
    EXPECT_EQ (s.joinTicks, 0u);
    // The flag is set on entering the join, not on leaving it, so it does not prove that joinTicks
    // holds a time.
    EXPECT_NE (s.flags & Probe::joined, 0);

    Probe::Scratch noIn {};
    Probe::markJoinOut (noIn);
    // With no start noted, subtracting zero from the clock would give an enormous time; it must
    // stay 0.
    EXPECT_EQ (noIn.joinTicks, 0u);
}

TEST_F (BlockProbeTest, WakeClockMeasuresLatenessAgainstTheLatchedSchedule)
{
    // 48 kHz, 256 samples, 24 MHz ticks: one period is 128000 ticks.
    probe->resetAndArm (48000.0, 256, 24.0e6);
    constexpr std::uint64_t p = 128000;
    // Larger than 32 bits can hold, so cutting an entry time short would upset the expected
    // values.
    constexpr std::uint64_t t0 = 5'000'000'000ull;

    struct Step
    {
        std::uint64_t entry;
        int numSamples;
        bool relatched;
        std::int64_t lateness;
    };

    // The schedule is the latch time plus one period per block and does not shift with early or
    // late blocks: after the entry 500 ticks early, the next is still measured against t0 + 3 * p.
    // The fifth block is due at t0 + 4 * p and comes at t0 + 5 * p + 7, so it is p + 7 late. With
    // 128 samples the period halves to 64000 ticks. Half a second is 12'000'000 ticks, so the last
    // gap is just one tick over.
    const Step steps[] = {
        { t0, 256, true, 0 },                               // first block after arming
        { t0 + p, 256, false, 0 },                          // on time
        { t0 + 2 * p - 500, 256, false, -500 },             // early
        { t0 + 3 * p + 1000, 256, false, 1000 },            // fourth block since the latch
        { t0 + 5 * p + 7, 256, false, static_cast<std::int64_t> (p) + 7 }, // a missed period is not wrapped away
        { t0 + 6 * p, 128, true, 0 },                       // block size changed
        { t0 + 6 * p + p / 2, 128, false, 0 },
        { t0 + 6 * p + p / 2 + 12'000'001, 128, true, 0 },  // more than half a second of silence
    };

    // The steps share one probe and must run in this order, since each is measured against the
    // latch left by those before it.
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.entry - t0);
        Probe::Scratch s {};
        s.entryTicks = step.entry;
        probe->beginBlock (s, step.numSamples);
        EXPECT_EQ ((s.flags & Probe::wakeRelatched) != 0, step.relatched);
        EXPECT_EQ (s.wakeLatenessTicks, step.lateness);
    }
    // Armed with 256 samples, but the expected period follows the block size of the latest latch,
    // 128.
    EXPECT_DOUBLE_EQ (probe->getExpectedTicksPerBlock(), 64000.0);

    // Without a tick rate every block relatches.
    probe->resetAndArm (48000.0, 256, 0.0);
    for (std::uint64_t i = 0; i < 3; ++i)
    {
        Probe::Scratch s {};
        s.entryTicks = t0 + i * p;
        probe->beginBlock (s, 256);
        EXPECT_NE (s.flags & Probe::wakeRelatched, 0);
        EXPECT_EQ (s.wakeLatenessTicks, 0);
    }
}

TEST_F (BlockProbeTest, AudioThreadCallsAllocateNothing)
{
    // The fixture has already allocated on this thread, so only the growth from here on counts.
    const auto before = allocationsOnThisThread;

    for (std::uint32_t k = 0; k < 3 * Probe::ringSize; ++k) // fills the ring, then drops
    {
        Probe::Scratch s {};
        s.entryTicks = Probe::nowTicks();
        probe->beginBlock (s, 256);
        Probe::markStart (s);
        Probe::markJoinIn (s);
        Probe::markJoinOut (s);
        Probe::markEnd (s);
        probe->commit (s, (k & 1) ? BlockCategory::measured : BlockCategory::no_work, 256);
        probe->countSkipped (BlockCategory::undersize);
        // By now the ring is full and about a hundred blocks were dropped. Freeing 1000 slots
        // makes commits succeed again until it refills, so accepting, dropping and recovering all
        // happen under the count.
        if (k == Probe::ringSize + 100)
            probe->publishTail (1000);
    }

    EXPECT_EQ (allocationsOnThisThread - before, 0u);
    // Without a single drop, the test above would say nothing about the path for a full ring.
    EXPECT_GT (probe->getDropped(), 0u);
}

// Uses no fixture because the fixture arms its probe, and a fresh one must start out disarmed.
TEST (BlockProbeLayout, RingIsAlignedOneLinePerSlot)
{
    auto probe = std::make_unique<BlockProbe>();
    EXPECT_EQ (sizeof (BlockProbe::Record), 64u);
    // A slot of 64 bytes that starts on a 64-byte boundary fills one usual cache line, so writing
    // one slot does not disturb the line of its neighbour.
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (&probe->slot (0)) % 64, 0u);
    EXPECT_EQ (reinterpret_cast<const char*> (&probe->slot (1)) - reinterpret_cast<const char*> (&probe->slot (0)), 64);
    EXPECT_FALSE (probe->isArmed());
}

} // namespace
} // namespace ko
