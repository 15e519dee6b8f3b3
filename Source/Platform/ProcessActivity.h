#pragma once

#include <juce_core/juce_core.h>

namespace ko::platform
{

/** Tells the system that a live performance is running, so that it neither
    throttles the process (App Nap) nor lets the machine idle-sleep.

    Linux offers no such per-process assertion that a desktop program could use
    here, so these calls do nothing. beginLiveActivity returns whether an
    activity is now held (always false here), so the caller's "activity token"
    state stays truthful; the caller logs what it asked for. */
bool beginLiveActivity (const juce::String& reason);

/** Ends the activity begun by beginLiveActivity. Does nothing here. */
void endLiveActivity();

/** Whether the system runs in a low-power mode that throttles the CPU. Linux
    has no such system-wide switch to read: always false. */
bool isLowPowerModeOn();

} // namespace ko::platform
