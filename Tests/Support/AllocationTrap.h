#pragma once

#include <cstddef>
#include <cstdint>

namespace ko::test
{
/** Counts every heap allocation made through operator new, on any thread, while it
    exists. A test arms one around the code that must not allocate (an audio block)
    and expects count() to stay 0:

        {
            AllocationTrap trap;
            rack.processBlock (buffer, midi);
            EXPECT_EQ (trap.count(), 0u) << trap.describe();
        }

    Traps do not nest: one at a time per process. The program's global operator new
    and delete are replaced (in AllocationTrap.cpp) by versions that count while a trap
    is armed and otherwise just call malloc and free. */
class AllocationTrap
{
public:
    AllocationTrap() noexcept;
    ~AllocationTrap();

    AllocationTrap (const AllocationTrap&) = delete;
    AllocationTrap& operator= (const AllocationTrap&) = delete;

    /** Allocations since this trap was armed. */
    std::uint64_t count() const noexcept;

    /** Bytes asked for by those allocations. */
    std::uint64_t bytes() const noexcept;

    /** Size of the first allocation caught, 0 when none: a hint for the failure message. */
    std::size_t firstSize() const noexcept;

    /** "N allocation(s), B bytes, first of S bytes" for a failure message. */
    const char* describe();

private:
    char text[128] {};
};
} // namespace ko::test
