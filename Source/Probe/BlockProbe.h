#pragma once

#include "BlockCategory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace ko
{

/** Per-block timing probe of the audio callback.

    While armed, the rack stamps every block into a Scratch on its own stack and
    publishes one 64-byte record per processed block into a single-writer ring that the
    probe aggregator drains on its own thread. Everything the audio thread calls here is
    wait-free: no lock, no allocation, no system call but the monotonic clock.

    Ticks are ko::platform::nowNanos() values (1e9 per second).

    Publication rule: the writer fills a slot completely and only then advances `head`
    (release). A reader that loads `head` with acquire order may read every slot below it;
    a record that finds the ring full is dropped and does not move `head`. Each slot also
    carries a sequence word (odd while written, even when complete; +2 per write) so a
    reader can still reject a torn or stale slot. */
class BlockProbe
{
public:
    static constexpr std::uint32_t ringSize = 65536;
    static constexpr std::uint32_t ringMask = ringSize - 1;

    /** Block flags (16 bits, kept in the scratch and copied into the record). */
    enum Flags : std::uint16_t
    {
        cpuNotSampled = 0x01,
        committed = 0x02,
        migrated = 0x04,
        wakeRelatched = 0x08,
        joined = 0x10,
        referenceWrapped = 0x20
    };

    /** One per block, on the audio thread's stack. Value-initialise it (`Scratch s {};`)
        at block entry: every field starts at 0. */
    struct Scratch
    {
        std::uint64_t entryTicks = 0;       // tick at callback entry, before the rack lock
        std::uint64_t startTicks = 0;       // tick at which the timed work starts
        std::uint64_t joinTicks = 0;        // ticks accumulated between join marks
        std::uint64_t joinInTicks = 0;      // tick of the last markJoinIn
        std::int32_t coreAtStart = 0;       // processor at start; -1 = not sampled
        std::int32_t coreAtEnd = 0;         // processor at end; -1 = not sampled
        std::int64_t wakeLatenessTicks = 0; // lateness against the wake clock; 0 on a relatch
        std::uint16_t flags = 0;            // Flags
        std::uint32_t wallTicks = 0;        // low 32 bits of (endTicks - startTicks)
        std::uint32_t cpuTicks = 0;         // thread CPU ticks in the block; 0 = not sampled
        std::uint64_t endTicks = 0;         // tick at which the timed work ends
    };

    /** One ring slot: exactly one cache line. Every field is an atomic because the
        aggregator thread reads the slot while the audio thread may later rewrite it. */
    struct alignas (64) Record
    {
        std::atomic<std::uint32_t> sequence { 0 };
        std::atomic<std::uint32_t> categoryAndFlags { 0 }; // bits 0-7 category, 8+ flags
        std::atomic<std::uint64_t> entryTicks { 0 };
        std::atomic<std::uint64_t> startTicks { 0 };
        std::atomic<std::uint32_t> wallTicks { 0 };
        std::atomic<std::uint32_t> cpuTicks { 0 };
        std::atomic<std::uint32_t> joinTicks { 0 };
        std::atomic<std::uint32_t> tailTicks { 0 };
        std::atomic<std::int64_t> wakeLatenessTicks { 0 };
        std::atomic<std::int32_t> numSamples { 0 };
        std::atomic<std::int32_t> coreAtStart { 0 };
        std::atomic<std::int32_t> coreAtEnd { 0 };
    };

    /** A plain copy of a record, as readRecord hands it out. */
    struct RecordData
    {
        std::uint32_t sequence = 0;
        std::uint32_t categoryAndFlags = 0;
        std::uint64_t entryTicks = 0;
        std::uint64_t startTicks = 0;
        std::uint32_t wallTicks = 0;
        std::uint32_t cpuTicks = 0;
        std::uint32_t joinTicks = 0;
        std::uint32_t tailTicks = 0;
        std::int64_t wakeLatenessTicks = 0;
        std::int32_t numSamples = 0;
        std::int32_t coreAtStart = 0;
        std::int32_t coreAtEnd = 0;

        BlockCategory category() const noexcept { return static_cast<BlockCategory> (categoryAndFlags & 0xffu); }
        std::uint32_t flags() const noexcept { return categoryAndFlags >> 8; }
        bool hasFlag (Flags f) const noexcept { return (flags() & f) != 0; }
    };

    enum class ReadResult
    {
        ok,         // the copy is a complete record of the expected write
        inProgress, // the sequence word is odd: the writer is inside this slot
        torn,       // the sequence word changed while the slot was read
        stale       // a complete record, but not the one written for this ring position
    };

    /** Allocates the ring (65536 x 64 bytes, 64-byte aligned, zeroed); disarmed. */
    BlockProbe();
    ~BlockProbe();

    BlockProbe (const BlockProbe&) = delete;
    BlockProbe& operator= (const BlockProbe&) = delete;

    /** The probe's tick: ko::platform::nowNanos(). */
    static std::uint64_t nowTicks() noexcept;

    //==============================================================================
    // Audio thread (the rack's processBlock). Call only when isArmed() was true at block
    // entry; a probe disarmed meanwhile ignores the call.

    /** Stores the current tick in joinInTicks and sets `joined`. */
    static void markJoinIn (Scratch&) noexcept;
    /** Adds the ticks since the last markJoinIn to joinTicks; several pairs accumulate. */
    static void markJoinOut (Scratch&) noexcept;

    /** Start of the timed work: startTicks = now, coreAtStart = -1, `cpuNotSampled`. */
    static void markStart (Scratch&) noexcept;
    /** End of the timed work: endTicks = now, coreAtEnd = -1, `cpuNotSampled`,
        wallTicks = low 32 bits of (end - start), cpuTicks = 0. */
    static void markEnd (Scratch&) noexcept;

    /** Wake-clock step at block entry (uses scratch.entryTicks, sets wakeLatenessTicks
        and, on a relatch, `wakeRelatched`). */
    void beginBlock (Scratch&, int numSamples) noexcept;

    /** Publishes one record (for `measured` and `no_work`) and counts its category. When
        the ring is full the record is dropped: `dropped` and the category count rise and
        the head does not move. */
    void commit (Scratch&, BlockCategory, int numSamples) noexcept;

    /** Counts a block that gets no record (`undersize`, `lock_failed`, `zero_samples`). */
    void countSkipped (BlockCategory) noexcept;

    //==============================================================================
    // Control side (message thread).

    /** Disarms, waits until no audio-thread call is inside the probe, zeroes every slot,
        every counter and the wake clock, stores the rates, then arms (release). */
    void resetAndArm (double sampleRate, int blockSize, double ticksPerSecond) noexcept;

    /** Stores false in armed (release) and waits until no audio-thread call is inside
        the probe, so nothing changes after it returns. */
    void disarm() noexcept;

    /** armed, read with acquire order (once per block by the rack). */
    bool isArmed() const noexcept { return armed.load (std::memory_order_acquire); }

    //==============================================================================
    // Reader side (the aggregator thread).

    /** Number of records published since the last reset (wraps at 2^32), acquire: every
        ring position below it holds a complete record. */
    std::uint32_t readHead() const noexcept { return head.load (std::memory_order_acquire); }
    /** The reader's published position (acquire). */
    std::uint32_t readTail() const noexcept { return tail.load (std::memory_order_acquire); }
    /** Publishes the reader's position (release): slots below it may be rewritten. */
    void publishTail (std::uint32_t position) noexcept { tail.store (position, std::memory_order_release); }

    /** Copies the record at a ring position (any counter value; the slot is position AND
        ringMask) under the seqlock rules; `out` is filled only on ReadResult::ok. */
    ReadResult readRecord (std::uint32_t position, RecordData& out) const noexcept;

    /** Direct access to a slot, for readers that follow the seqlock rules themselves. */
    const Record& slot (std::uint32_t position) const noexcept { return ring[position & ringMask]; }

    /** The sequence word a complete record at this ring position carries: 2 x (the pass
        over the ring + 1), modulo 2^17 as the 32-bit counter wraps. */
    static std::uint32_t expectedSequence (std::uint32_t position) noexcept;

    std::uint64_t getDropped() const noexcept { return dropped.load (std::memory_order_relaxed); }
    std::uint32_t getHighWater() const noexcept { return highWater.load (std::memory_order_relaxed); }
    std::uint64_t getBlocksInCategory (BlockCategory c) const noexcept
    {
        return blocksByCategory[static_cast<std::size_t> (c)].load (std::memory_order_relaxed);
    }
    std::array<std::uint64_t, numBlockCategories> getBlocksByCategory() const noexcept;

    /** Wake-clock period in ticks (ticksPerSecond x latched block size / sample rate). */
    double getExpectedTicksPerBlock() const noexcept { return expectedTicksPerBlock.load (std::memory_order_relaxed); }

private:
    bool enterWriter() noexcept;
    void leaveWriter() noexcept;

    std::unique_ptr<Record[]> ring; // aligned operator new[]: Record is alignas (64)

    std::atomic<bool> armed { false };
    // Set by every audio-thread write (beginBlock, commit, countSkipped) while it runs,
    // so resetAndArm can wait until a block that saw "armed" before the disarm is out.
    std::atomic<bool> writerInside { false };

    alignas (64) std::atomic<std::uint32_t> head { 0 };
    std::atomic<std::uint64_t> dropped { 0 };
    std::atomic<std::uint32_t> highWater { 0 };
    std::array<std::atomic<std::uint64_t>, numBlockCategories> blocksByCategory {};
    alignas (64) std::atomic<std::uint32_t> tail { 0 };

    // Wake clock: written by the audio thread, reset by the control side.
    alignas (64) std::atomic<std::uint64_t> refTicks { 0 };
    std::atomic<std::uint64_t> blocksSinceRelatch { 0 };
    std::atomic<double> expectedTicksPerBlock { 0.0 };
    std::atomic<std::uint32_t> latchedBlockSize { 0 };
    std::atomic<bool> latched { false };
    std::atomic<std::uint64_t> lastEntryTicks { 0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<double> ticksPerSecond { 0.0 };
};

} // namespace ko
