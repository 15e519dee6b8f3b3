#include "Platform/ProcessActivity.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

namespace ko::platform
{
namespace
{
    bool screenSaverSuspended = false;

    // JUCE loads the screen-saver extension library on demand and stays silent when it is
    // missing: ask the loader whether it is there now.
    bool screenSaverLibraryLoaded()
    {
        if (auto* handle = ::dlopen ("libXss.so.1", RTLD_NOW | RTLD_NOLOAD))
        {
            ::dlclose (handle);
            return true;
        }
        return false;
    }
} // namespace

LiveActivity beginLiveActivity (const juce::String&)
{
    LiveActivity activity;
    const juce::String notOffered ("; App Nap does not exist on Linux and idle system sleep is left to the desktop");

    // JUCE's suspend call needs a display connection: with none there is nothing to keep awake.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        activity.description = "no display: screen saver and display blanking not suspended" + notOffered;
        return activity;
    }

    juce::Desktop::getInstance().setScreenSaverEnabled (false);
    screenSaverSuspended = screenSaverLibraryLoaded();
    activity.held = screenSaverSuspended;

    if (screenSaverSuspended)
    {
        activity.description = "X screen saver and display blanking suspended while the host runs" + notOffered;
    }
    else
    {
        juce::Desktop::getInstance().setScreenSaverEnabled (true);
        activity.description = "screen saver and display blanking NOT suspended (libXss.so.1 is not installed)" + notOffered;
    }

    return activity;
}

void endLiveActivity()
{
    if (! screenSaverSuspended)
        return;

    juce::Desktop::getInstance().setScreenSaverEnabled (true);
    screenSaverSuspended = false;
}

bool isLowPowerProfile (const juce::File& profileFile)
{
    // A sysfs attribute: one short line. Read at most a little, never a whole file.
    juce::FileInputStream in (profileFile);
    if (! in.openedOk())
        return false;

    char buffer[64] {};
    const auto got = in.read (buffer, (int) sizeof (buffer) - 1);
    if (got <= 0)
        return false;

    return juce::String::fromUTF8 (buffer, got).trim() == "low-power";
}

bool isLowPowerModeOn()
{
    return isLowPowerProfile (juce::File ("/sys/firmware/acpi/platform_profile"));
}

} // namespace ko::platform
