#pragma once

#include "Live/MidiMapping.h"

namespace ko::test
{
/** A mapping as the learn manager stores it: action, message type (0 controller, 1 note),
    channel, controller or note number and threshold. */
inline ko::MidiMapping mapping (const char* action, int type, int channel, int number, int threshold = 64)
{
    ko::MidiMapping m;
    m.action = action;
    m.type = type;
    m.channel = channel;
    m.number = number;
    m.threshold = threshold;
    return m;
}
} // namespace ko::test
