#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace ko::SystemTuning
{
/** Cores the host confines itself away from (bit c = logical core c); 0 = no reservation.
    Set once at start-up, before the rack builds its worker pool. */
std::atomic<std::uint64_t>& reservedHostCoreMaskFlag() noexcept;

/** Reads a KO_FORCE_HOST_CORE_MASK value: trimmed, an optional "0x" in either case,
    hexadecimal digits (anything else skipped). Empty or unreadable gives 0. */
std::uint64_t parseHostCoreMask (const juce::String& text);
} // namespace ko::SystemTuning
