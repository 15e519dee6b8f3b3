#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace ko
{
/** The lowest latency a plugin's own settings reach, and the setting that reaches it. */
struct MinLatencyResult
{
    int minLatency = 0; ///< samples, never negative
    juce::String via;   ///< empty, or "<parameter name> = <value with one decimal>"
};

/** Makes a fresh instance of description, prepares it at sampleRate and blockSize (0 or
    less: 48000 and 256) and runs it on silence until its reported latency settles.
    Returns the largest latency it reported, or -1 when no instance could be made.
    When instanceOut is given the measured instance (resources released) is handed over
    into it; it is left untouched when no instance could be made.

    No fault guard of its own: in a scanner child a crash ends the child, in the host the
    caller guards the call. */
int measureLatencyForDescription (juce::AudioPluginFormat& format, const juce::PluginDescription& description,
                                  double sampleRate, int blockSize,
                                  std::unique_ptr<juce::AudioPluginInstance>* instanceOut);

/** Tries the plugin's lookahead, latency and linear-phase switches (the first four such
    parameters, values 0.0 and 1.0, each on a fresh instance) and returns the lowest
    latency any of them reached. listingInstance (may be null) only lists the parameters.
    Starts from max(0, baseLatency); via is set only when a setting went below the highest
    latency seen. The rate and block size are used as given. */
MinLatencyResult probeMinAchievableLatency (juce::AudioPluginFormat& format, const juce::PluginDescription& description,
                                            int baseLatency, double sampleRate, int blockSize,
                                            juce::AudioPluginInstance* listingInstance);

/** Whether a parameter name names a latency-related switch (lookahead, latency, linear
    phase, zero latency, processing or phase mode), in any case, hyphens read as blanks. */
bool isLatencyRelatedParameterName (const juce::String& name);
} // namespace ko
