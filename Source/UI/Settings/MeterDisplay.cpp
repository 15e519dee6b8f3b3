/*
 * Each accessor returns a reference to its own function-local static, so all callers of one
 * accessor share a single flag, which starts out false.
 */
#include "UI/Settings/MeterDisplay.h"

namespace ko::MeterDisplay
{
std::atomic<bool>& pluginAvgFlag() noexcept
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::atomic<bool>& pluginPeakFlag() noexcept
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::atomic<bool>& channelAvgFlag() noexcept
{
    static std::atomic<bool> flag { false };
    return flag;
}

std::atomic<bool>& channelPeakFlag() noexcept
{
    static std::atomic<bool> flag { false };
    return flag;
}
} // namespace ko::MeterDisplay
