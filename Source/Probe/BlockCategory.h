#pragma once

#include <cstdint>

namespace ko
{

/** How one audio callback ended, as the bench counts it. The value is stored as one
    byte in a probe record, so the numbers are fixed. */
enum class BlockCategory : std::uint8_t
{
    measured = 0,     // the rack held its lock and ran its channels (record + count)
    no_work = 1,      // the rack held its lock but has no channels (record + count)
    undersize = 2,    // 1 to 15 samples (count only)
    lock_failed = 3,  // the rack's try-lock failed (count only)
    zero_samples = 4  // 0 samples or fewer (count only)
};

constexpr int numBlockCategories = 5;

} // namespace ko
