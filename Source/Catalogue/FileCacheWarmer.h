#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace ko
{
/** The body of the catalogue's file warm-up threads: reads plugin files from start to end
    and throws the bytes away, so that the operating system's file cache holds them when a
    session or a plugin loads. Each call reuses one 1 MiB buffer for all its reads. */
class FileCacheWarmer
{
public:
    static constexpr int chunkBytes = 1 << 20;

    /** Waits steps × stepMs, polling stop before every step. False when stop was set. */
    static bool waitUnlessStopped (int steps, int stepMs, const std::atomic<bool>& stop);

    /** Reads each path: a file from start to end in 1 MiB chunks, a folder every file beneath
        it (hidden ones included, each real folder once). Stops as soon as stop is set,
        checked before every chunk; sleeps pauseMsPerChunk after each chunk when above 0.
        Missing paths and files that cannot be opened are skipped. Returns the bytes read. */
    static juce::int64 readAll (const juce::StringArray& paths, const std::atomic<bool>& stop, int pauseMsPerChunk);

    /** Lowers the calling thread to the idle scheduling class (SCHED_IDLE, else nice 19) and
        its disk reads to the idle I/O class where the system allows it. Returns whether the
        CPU side was lowered. */
    static bool lowerCurrentThreadToBackground();
};
} // namespace ko
