#pragma once

#include <juce_core/juce_core.h>

namespace ko
{
/** One MIDI learn binding: which control fires which rack action.

    The action names are "bypassAll", "muteAll", "tapTempo", and "channelMute:<index>" or
    "channelBypass:<index>" with the zero-based channel index. The MIDI learn manager does
    not interpret them; the main window's action handler does. */
struct MidiMapping
{
    static constexpr int controllerType = 0;
    static constexpr int noteType = 1;
    static constexpr int defaultThreshold = 64;

    juce::String action;
    int type = controllerType;        // 0 controller change, 1 note
    int channel = 0;                  // 0 any channel, else 1-16
    int number = 0;                   // controller or note number
    int threshold = defaultThreshold; // controller changes only: the value must be at least this

    bool operator== (const MidiMapping& other) const
    {
        return action == other.action && type == other.type && channel == other.channel && number == other.number
            && threshold == other.threshold;
    }

    bool operator!= (const MidiMapping& other) const { return ! operator== (other); }
};
} // namespace ko
