/*
 * Holds one process-wide core mask and parses hexadecimal text into masks, without storing the
 * result.
 */
#include "Tuning/SystemTuning.h"

namespace ko::SystemTuning
{
std::atomic<std::uint64_t>& reservedHostCoreMaskFlag() noexcept
{
    static std::atomic<std::uint64_t> mask { 0 };
    return mask;
}

std::uint64_t parseHostCoreMask (const juce::String& text)
{
    auto digits = text.trim();
    if (digits.startsWithIgnoreCase ("0x"))
        digits = digits.substring (2);
    // " 0xF0 " is cut to "F0" and gives 240: bits 4 to 7.
    return (std::uint64_t) digits.getHexValue64();
}
} // namespace ko::SystemTuning
