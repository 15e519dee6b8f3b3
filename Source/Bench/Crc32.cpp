/*
 * Computes CRC-32 checksums a byte at a time through a lookup table and writes them as fixed-width
 * text.
 */
#include "Bench/Crc32.h"

#include <array>

namespace ko::bench
{
namespace
{
const std::array<std::uint32_t, 256>& table() noexcept
{
    // Built once, on first use, under the language's thread-safe static initialisation.
    static const auto built = []
    {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            // Each entry is the remainder after eight single-bit steps, so one lookup in crc32()
            // replaces those eight steps.
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return built;
}
} // namespace

std::uint32_t crc32 (const void* data, std::size_t size) noexcept
{
    if (size == 0)
        return 0;
    const auto& t = table();
    std::uint32_t c = 0xFFFFFFFFu;
    const auto* bytes = static_cast<const unsigned char*> (data);
    for (std::size_t i = 0; i < size; ++i)
        c = t[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32 (const juce::String& text) noexcept
{
    const auto utf8 = text.toUTF8();
    // sizeInBytes() counts the terminating zero, which must stay out of the checksum.
    return crc32 (utf8.getAddress(), utf8.sizeInBytes() - 1);
}

juce::String hex8 (std::uint32_t value)
{
    // Widening from unsigned keeps the value positive; toHexString() drops leading zeros, so they
    // are padded back.
    return juce::String::toHexString ((juce::int64) value).paddedLeft ('0', 8);
}
} // namespace ko::bench
