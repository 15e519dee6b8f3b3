/*
 * Reads the calling thread's CPU time and keeps one shared record of whether that clock may be
 * used. probe() tries the clock and replaces the record with mode off, editFacts() opens it for
 * changes in place, and forceOff() withdraws it. The record has no lock, so the calls that touch
 * it stay on the message thread.
 */
#include "ThreadCpuClock.h"

#include <ctime>

namespace ko
{

ThreadCpuClock::Facts& ThreadCpuClock::published()
{
    static Facts copy;
    return copy;
}

const ThreadCpuClock::Facts& ThreadCpuClock::facts()
{
    return published();
}

ThreadCpuClock::Facts& ThreadCpuClock::editFacts()
{
    return published();
}

bool ThreadCpuClock::readThreadNanos (std::uint64_t& nanos) noexcept
{
    timespec ts {};
    if (::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return false;

    // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005. On failure nanos
    // keeps its old value.
    nanos = static_cast<std::uint64_t> (ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t> (ts.tv_nsec);
    return true;
}

ThreadCpuClock::Facts ThreadCpuClock::probe()
{
    std::uint64_t unused = 0;
    Facts f;
    f.available = readThreadNanos (unused);
    f.mode = off;
    f.source = "unavailable";
    // The clock may well exist; what is missing is a per-block reading on the audio
    // thread, and no calibration test has accepted a mode yet.
    f.reason = f.available
                   ? "CLOCK_THREAD_CPUTIME_ID is not sampled per block by the rack; per-block on-core time and the stall metric are not available"
                   : "clock_gettime(CLOCK_THREAD_CPUTIME_ID) failed; per-block on-core time and the stall metric are not available";

    published() = f;
    return f;
}

void ThreadCpuClock::forceOff (const juce::String& reason)
{
    auto& f = published();
    f.mode = off;
    f.source = "unavailable";

    // The first reason stays, so a later general one cannot hide the original cause.
    if (f.reason.isNotEmpty())
        return;

    f.reason = reason.isNotEmpty() ? reason : juce::String ("forced off without a stated reason");
}

juce::String ThreadCpuClock::modeName (int mode)
{
    switch (mode)
    {
        case perBlock: return "per_block";
        case windowed: return "windowed";
        default: return "off";
    }
}

} // namespace ko
