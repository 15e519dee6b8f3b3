/*
 * Sets a plugin's time parameter to a note length at the current tempo. apply checks the slot's
 * settings and plugin, targetMs works out the wanted time, and normalizedForTimeMs searches for
 * the matching value by asking the plugin for its text at trial positions, which leaves the
 * parameter unmoved until apply sets the result.
 */
#include "Rack/TempoSync.h"

#include "Rack/RackChannel.h"

#include <cmath>

namespace ko
{
const std::array<const char*, TempoSync::numDivisions> TempoSync::kTempoSyncNames {
    "1/1", "1/2", "1/4", "1/8", "1/16", "1/4.", "1/8.", "1/4T", "1/8T"
};

// Same order as the names: a dotted note is 1.5 times the plain one, a triplet two thirds.
const std::array<double, TempoSync::numDivisions> TempoSync::kTempoSyncBeats {
    4.0, 2.0, 1.0, 0.5, 0.25, 1.5, 0.75, 2.0 / 3.0, 1.0 / 3.0
};

double TempoSync::targetMs (double bpm, int divisionIndex) noexcept
{
    // Written as a negation so that a NaN tempo is caught too.
    if (! (bpm > 0.0))
        return 0.0;

    const auto d = divisionIndex >= 0 && divisionIndex < numDivisions ? divisionIndex : defaultDivision;
    // 120 bpm with "1/8." gives 500 * 0.75 = 375 ms.
    return 60000.0 / bpm * kTempoSyncBeats[(size_t) d];
}

double TempoSync::readTimeMs (const juce::String& raw)
{
    const auto text = raw.trim().toLowerCase();

    if (text.isEmpty() || text.contains ("hz") || text.contains ("db") || text.endsWith ("%"))
        return -1.0;

    auto chars = text.getCharPointer();
    const auto value = juce::CharacterFunctions::readDoubleValue (chars);

    // Must come before the seconds test: "250 ms" also ends in "s" and would turn into 250000.
    if (text.contains ("ms"))
        return value;

    if (text.contains ("sec") || text.endsWith ("s"))
        return value * 1000.0;

    return value;
}

double TempoSync::timeAt (const juce::AudioProcessorParameter& parameter, float v)
{
    return readTimeMs (parameter.getText (v, 64));
}

float TempoSync::normalizedForTimeMs (juce::AudioProcessorParameter* parameter, double target)
{
    if (parameter == nullptr)
        return -1.0f;

    const auto t0 = timeAt (*parameter, 0.0f);
    const auto t1 = timeAt (*parameter, 1.0f);

    // Equal times at both ends mean the text doesn't follow the value, so there is nothing to
    // search.
    if (t0 < 0.0 || t1 < 0.0 || std::abs (t0 - t1) < 0.000001)
        return -1.0f;

    // Some parameters show shorter times at higher values; the comparison in the loop flips for
    // them.
    const bool rising = t1 >= t0;
    float lo = 0.0f, hi = 1.0f;

    // Each pass halves the interval; an unreachable target pushes it against one end.
    for (int i = 0; i < 30; ++i)
    {
        const auto mid = (lo + hi) * 0.5f;
        const auto t = timeAt (*parameter, mid);

        // The plugin stopped showing a time part-way: that point is as close as we get.
        if (t < 0.0)
            return mid;

        if (rising ? t > target : t < target)
            hi = mid;
        else
            lo = mid;
    }

    return (lo + hi) * 0.5f;
}

void TempoSync::apply (RackChannel& channel, int slot, double bpm)
{
    if (slot < 0 || slot >= RackChannel::numSlots)
        return;

    const auto settings = channel.tempoSync[(size_t) slot];

    if (! settings.enabled || settings.parameterIndex < 0 || channel.graph == nullptr)
        return;

    auto* plugin = channel.graph->getSlotProcessor (slot);

    if (plugin == nullptr)
        return;

    const auto& parameters = plugin->getParameters();

    if (settings.parameterIndex >= parameters.size())
        return;

    auto* parameter = parameters[settings.parameterIndex];
    const auto v = normalizedForTimeMs (parameter, targetMs (bpm, settings.divisionIndex));

    if (v >= 0.0f)
        parameter->setValueNotifyingHost (std::min (v, 1.0f));
}
} // namespace ko
