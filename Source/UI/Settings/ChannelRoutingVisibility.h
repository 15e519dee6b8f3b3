#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>

namespace ko::ChannelRoutingVisibility
{
// Bit n set hides device channel n from the strips' routing menus.
std::atomic<std::int64_t>& hiddenInputsMask() noexcept;
std::atomic<std::int64_t>& hiddenOutputsMask() noexcept;

/** Reads a stored mask the way the settings file holds it: signed decimal, like atoll. */
std::int64_t parseMask (const juce::String& text);

/** Changes one bit (channels 0 to 63; others ignored) and stores the whole mask. */
void setInputHidden (juce::ApplicationProperties& settings, int channel, bool hidden);
void setOutputHidden (juce::ApplicationProperties& settings, int channel, bool hidden);
} // namespace ko::ChannelRoutingVisibility
