#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace ko
{

/** The reference signal a run played. */
struct RunRecordSignalInfo
{
    bool loaded = false;
    juce::String file; // relative to the bench root
    juce::String name;
    juce::String sha256;
    int channels = 0;
    std::int64_t frames = 0;
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    juce::String error;
};

/** One reason of the validity verdict. */
struct RunRecordVerdictReason
{
    juce::String code;
    juce::String severity; // "error", "warn" or "info"
    juce::String detail;
};

} // namespace ko
