#pragma once

#include <cstddef>
#include <cstdint>

namespace ko
{

/** Brings the code and read-only data of loaded images into memory before the
    audio thread needs them, so that a page fault does not land inside an audio
    block. Only reads, one byte per page; no memory is locked. */
class MemoryLocking
{
public:
    /** What one warm-up call did. */
    struct WarmupResult
    {
        std::size_t pagesTouched = 0;
        std::size_t newImages = 0;
        std::size_t totalImages = 0;
        std::uint64_t bytesTouched = 0;
    };

    /** Touches every page of the read-only segments of each 64-bit image not
        seen by an earlier call, and logs one line. Each image is seen once per
        process, whether or not it is warmed. Message thread only. */
    static void warmupAllProcessModules();

    /** The same, returning what was done. */
    static WarmupResult warmupNewImages();

    MemoryLocking() = delete;
};

} // namespace ko
