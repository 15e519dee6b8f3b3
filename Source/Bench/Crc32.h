#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace ko::bench
{
/** The CRC-32 of zlib and IEEE 802.3 (reflected, polynomial 0xEDB88320, initial value all
    ones, final complement). No bytes hash to 0. Any thread. */
std::uint32_t crc32 (const void* data, std::size_t size) noexcept;

/** The CRC-32 of the text's UTF-8 bytes. */
std::uint32_t crc32 (const juce::String& text) noexcept;

/** Exactly 8 lower-case hexadecimal digits. */
juce::String hex8 (std::uint32_t value);
} // namespace ko::bench
