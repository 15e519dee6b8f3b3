#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

namespace ko
{
/** The NaN/Inf detection switch. The chains read it on the audio thread through the
    rack; the plugin manager's toggle writes it and its setting. */
struct WatchdogConfig
{
    explicit WatchdogConfig (juce::ApplicationProperties& settingsToUse)
        : settings (&settingsToUse)
    {
        if (auto* file = settings->getUserSettings())
            nanInfDetection.store (file->getBoolValue ("watchdogNanInfDetection", false));
    }

    std::atomic<bool> nanInfDetection { false };
    juce::ApplicationProperties* settings = nullptr;
};
} // namespace ko
