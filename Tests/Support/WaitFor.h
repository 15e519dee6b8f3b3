#pragma once

#include <chrono>
#include <thread>

namespace ko::test
{
// Polls a condition (without pumping messages) until it holds or the time is up.
template <typename Condition>
bool waitFor (Condition condition, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace ko::test
