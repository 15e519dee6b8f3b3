#pragma once

#include <juce_core/juce_core.h>

#include <unordered_map>

namespace ko
{
/** What the system's component registry says about one installed Audio Unit. */
struct AuComponentInfo
{
    juce::uint64 version = 0;
    juce::String manufacturer; ///< display name, empty when the registry has none
};

struct AuRegistryKeyHash
{
    size_t operator() (const juce::String& key) const noexcept { return (size_t) key.hashCode64(); }
};

using AuComponentRegistry = std::unordered_map<juce::String, AuComponentInfo, AuRegistryKeyHash>;

/** The installed Audio Units keyed by auComponentKey, read without loading any of them.
    There are no Audio Units on Linux: the snapshot is always empty here. */
AuComponentRegistry snapshotAuComponentRegistry();

/** A four-character code as text: its bytes from the most significant down, stopping at
    the first zero byte, each byte one Latin-1 character. */
juce::String fourCharCodeToText (juce::uint32 code);

/** "type,subtype,manufacturer" of the three codes, lower-cased: the snapshot's key. */
juce::String auComponentKey (juce::uint32 type, juce::uint32 subtype, juce::uint32 manufacturer);
} // namespace ko
