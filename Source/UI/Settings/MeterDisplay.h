#pragma once

#include <atomic>

namespace ko::MeterDisplay
{
// Which CPU figures the slots and strip footers show; the settings window changes them.
// Atomic: the strips' timers read them while the settings window writes.
std::atomic<bool>& pluginAvgFlag() noexcept;
std::atomic<bool>& pluginPeakFlag() noexcept;
std::atomic<bool>& channelAvgFlag() noexcept;
std::atomic<bool>& channelPeakFlag() noexcept;
} // namespace ko::MeterDisplay
