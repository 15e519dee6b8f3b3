#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

namespace ko
{
class RackChannel;

/** The work behind RackChannel::applyTempoSync: turns a tempo and a note value into a
    time in milliseconds and finds the normalised value at which a plugin's parameter
    shows that time, by bisection over the text the plugin displays for it.

    The parameter is read only through its text, so any plugin whose time parameter
    prints milliseconds or seconds can be synced, whatever its internal scale.

    Message thread; calls plugin code without the rack lock or the fault guard. */
class TempoSync
{
public:
    static constexpr int numDivisions = 9;

    /** The note values offered, and their length in beats (a beat = a quarter note). */
    static const std::array<const char*, numDivisions> kTempoSyncNames;
    static const std::array<double, numDivisions> kTempoSyncBeats;

    /** The division used when a stored index is outside the table: "1/4". */
    static constexpr int defaultDivision = 2;

    /** 60000 / bpm times the division's beats; 0 when bpm is not above 0. */
    static double targetMs (double bpm, int divisionIndex) noexcept;

    /** Reads a displayed parameter text as milliseconds: "250 ms" 250, "1.00 s" 1000,
        "0.5 sec" 500, a bare "750" 750. Negative when the text is no time (empty, Hz,
        dB, a percentage). */
    static double readTimeMs (const juce::String& text);

    /** The parameter's time at normalised value v, read from its text; negative when none. */
    static double timeAt (const juce::AudioProcessorParameter& parameter, float v);

    /** The normalised value at which the parameter shows targetMs (nearest end of its range
        when out of reach); negative when the parameter does not read as a time. */
    static float normalizedForTimeMs (juce::AudioProcessorParameter* parameter, double targetMs);

    /** Sets the slot's synced parameter for the tempo; does nothing unless the slot's sync
        is on and names a parameter the slot's plugin has. */
    static void apply (RackChannel& channel, int slot, double bpm);

    TempoSync() = delete;
};
} // namespace ko
