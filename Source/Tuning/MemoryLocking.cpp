#include "Tuning/MemoryLocking.h"

#include "Platform/LoadedImages.h"

#include <juce_events/juce_events.h>

#include <unistd.h>
#include <unordered_set>

namespace ko
{

namespace
{
// Image keys seen so far. Only the message thread reaches it.
std::unordered_set<const void*>& seenImages()
{
    static std::unordered_set<const void*> seen;
    return seen;
}

/** Reads one byte of every page of a segment. The pages span whole images, the padding
    between their objects included: AddressSanitizer takes that padding for its guard zones,
    so this deliberate read is not checked. */
__attribute__ ((no_sanitize ("address"))) unsigned char touchPages (const void* start, std::size_t size,
                                                                    std::size_t pageSize, std::size_t& pages)
{
    const auto* bytes = static_cast<const volatile unsigned char*> (start);
    unsigned char sink = 0;

    for (std::size_t offset = 0; offset < size; offset += pageSize)
    {
        sink = static_cast<unsigned char> (sink ^ bytes[offset]);
        ++pages;
    }

    return sink;
}
} // namespace

void MemoryLocking::warmupAllProcessModules()
{
    warmupNewImages();
}

MemoryLocking::WarmupResult MemoryLocking::warmupNewImages()
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
    {
        JUCE_ASSERT_MESSAGE_THREAD
    }

    const auto images = platform::listLoadedImages();
    const auto pageSize = static_cast<std::size_t> (::getpagesize());
    auto& seen = seenImages();

    WarmupResult result;
    result.totalImages = images.size();
    volatile unsigned char sink = 0;

    for (const auto& image : images)
    {
        if (image.key == nullptr || ! seen.insert (image.key).second)
            continue;

        if (! image.is64Bit)
            continue;

        for (const auto& segment : image.readOnlySegments)
        {
            sink = static_cast<unsigned char> (sink ^ touchPages (segment.start, segment.size, pageSize,
                                                                  result.pagesTouched));

            result.bytesTouched += segment.size;
        }

        ++result.newImages;
    }

    juce::Logger::writeToLog ("[Warmup] Touched " + juce::String (result.pagesTouched) + " pages across "
                              + juce::String (result.newImages) + " NEW images (of " + juce::String (result.totalImages)
                              + " total, " + juce::String (result.bytesTouched / 1048576u)
                              + " MB in read-only segments)");
    return result;
}

} // namespace ko
