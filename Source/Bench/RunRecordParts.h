#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace ko
{

/** One reason of the validity verdict. */
struct RunRecordVerdictReason
{
    juce::String code;
    juce::String severity; // "error", "warn" or "info"
    juce::String detail;
};

} // namespace ko
