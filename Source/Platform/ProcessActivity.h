#pragma once

#include <juce_core/juce_core.h>

namespace ko::platform
{

/** What beginLiveActivity really did. */
struct LiveActivity
{
    /** Something is in force that endLiveActivity undoes. */
    bool held = false;

    /** One line for the log that says what was done and what this system does not offer. */
    juce::String description;
};

/** Keeps the screen awake while a live performance runs. Call on the message thread.

    On Linux the X screen saver and its display blanking (DPMS) are suspended through
    JUCE's desktop, which needs an X display and the screen-saver extension library
    (libXss); without either nothing is suspended and the description says so. Linux has
    no per-process throttling like App Nap, and idle system sleep stays with the desktop's
    power settings: neither is touched. Linux shows no reason for such a request; the
    argument is kept for the systems that do. */
LiveActivity beginLiveActivity (const juce::String& reason);

/** Allows the screen saver and display blanking again. Call on the message thread. */
void endLiveActivity();

/** Whether the machine runs a power profile that throttles the CPU: "low-power" in
    /sys/firmware/acpi/platform_profile, where the firmware offers platform profiles.
    False where the file does not exist. */
bool isLowPowerModeOn();

/** The same test on a given profile file. */
bool isLowPowerProfile (const juce::File& profileFile);

} // namespace ko::platform
