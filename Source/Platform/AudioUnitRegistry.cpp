#include "Platform/AudioUnitRegistry.h"

namespace ko
{
AuComponentRegistry snapshotAuComponentRegistry()
{
    // No component registry exists on this platform; callers treat an empty snapshot as
    // "no Audio Units installed".
    return {};
}

juce::String fourCharCodeToText (juce::uint32 code)
{
    juce::String text;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const auto byte = (juce::juce_wchar) ((code >> shift) & 0xffu);
        if (byte == 0)
            break;
        // Latin-1 maps each byte to the code point of the same value.
        text += juce::String::charToString (byte);
    }
    return text;
}

juce::String auComponentKey (juce::uint32 type, juce::uint32 subtype, juce::uint32 manufacturer)
{
    return (fourCharCodeToText (type) + "," + fourCharCodeToText (subtype) + "," + fourCharCodeToText (manufacturer))
        .toLowerCase();
}
} // namespace ko
