/*
 * Keeps one process-wide mask of hidden channels for inputs and one for outputs. Both setters go
 * through setBit, which updates the mask in memory and then stores it whole as decimal text.
 * parseMask only converts such text back; putting the result into a mask is left to its caller.
 */
#include "UI/Settings/ChannelRoutingVisibility.h"

#include <cstdlib>

namespace ko::ChannelRoutingVisibility
{
namespace
{
    void setBit (std::atomic<std::int64_t>& mask, juce::ApplicationProperties& settings, const char* key, int channel,
                 bool hidden)
    {
        if (channel < 0 || channel > 63)
            return;

        // Shifted as unsigned because channel 63 lands on the sign bit; a mask with that bit set
        // is stored as a negative number.
        const auto bit = (std::int64_t) ((std::uint64_t) 1 << channel);
        const auto value = hidden ? (mask.load() | bit) : (mask.load() & ~bit);
        mask.store (value);

        if (auto* file = settings.getUserSettings())
            file->setValue (key, juce::String (value));
    }
} // namespace

std::atomic<std::int64_t>& hiddenInputsMask() noexcept
{
    static std::atomic<std::int64_t> mask { 0 };
    return mask;
}

std::atomic<std::int64_t>& hiddenOutputsMask() noexcept
{
    static std::atomic<std::int64_t> mask { 0 };
    return mask;
}

std::int64_t parseMask (const juce::String& text)
{
    return (std::int64_t) std::atoll (text.toRawUTF8());
}

void setInputHidden (juce::ApplicationProperties& settings, int channel, bool hidden)
{
    setBit (hiddenInputsMask(), settings, "routingHiddenInputs", channel, hidden);
}

void setOutputHidden (juce::ApplicationProperties& settings, int channel, bool hidden)
{
    setBit (hiddenOutputsMask(), settings, "routingHiddenOutputs", channel, hidden);
}
} // namespace ko::ChannelRoutingVisibility
