#pragma once

#include <cstddef>
#include <cstdint>

namespace ko::test
{
/** Counts every call into the heap allocator made by the audio path while it exists: a
    test arms one around the code that must not allocate (audio blocks) and expects
    count() to stay 0:

        {
            AllocationTrap trap;
            rack.processBlock (buffer, midi);
            EXPECT_EQ (trap.count(), 0u) << trap.describe();
        }

    What counts: malloc, calloc, realloc, reallocarray, aligned_alloc, posix_memalign,
    memalign and free of a non-null pointer, and so also operator new and delete, which
    the C++ library builds on malloc and free. JUCE's AudioBuffer, MidiBuffer and arrays
    call the C allocator directly.

    Where it counts: on the thread that armed the trap and on the real-time worker pool's
    threads (the audio path of a block runs on both), never on other threads (the message
    thread, timers, the test's own helpers), so that a block run by the test thread is
    judged alone.

    How: in a normal build the test program defines the C allocator's entry points itself
    (in AllocationTrap.cpp) and forwards them to glibc's own (__libc_malloc, ...); in a
    sanitizer build, whose runtime owns malloc, it installs the sanitizer's allocation
    hooks instead. One trap at a time per process; destroy it on the thread that made it. */
class AllocationTrap
{
public:
    AllocationTrap() noexcept;
    ~AllocationTrap();

    AllocationTrap (const AllocationTrap&) = delete;
    AllocationTrap& operator= (const AllocationTrap&) = delete;

    /** Calls into the allocator since this trap was armed: allocations and frees. */
    std::uint64_t count() const noexcept;

    /** Allocations (and reallocations) among them. */
    std::uint64_t allocations() const noexcept;

    /** Frees of a non-null pointer among them. */
    std::uint64_t frees() const noexcept;

    /** Bytes asked for by those allocations. */
    std::uint64_t bytes() const noexcept;

    /** Size of the first allocation caught, 0 when none: a hint for the failure message. */
    std::size_t firstSize() const noexcept;

    /** "N allocator call(s): A allocation(s) of B bytes (first of S bytes), F free(s)". */
    const char* describe();

private:
    char text[160] {};
};
} // namespace ko::test
