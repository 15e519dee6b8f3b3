#include "Support/RealMouse.h"

#include "Support/MessagePump.h"
#include "Support/Subprocess.h"
#include "Support/TestDisplay.h"

#include <gtest/gtest.h>

namespace ko::test
{
bool xdotool (std::vector<std::string> arguments)
{
    // xdotool's own word for a display it cannot open would only say "failed".
    const auto why = whyDisplayIsUnreachable (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}));
    if (why.isNotEmpty())
    {
        ADD_FAILURE() << "xdotool cannot send its input: " << why;
        return false;
    }

    arguments.insert (arguments.begin(), "xdotool");
    Subprocess tool;
    if (! tool.start (arguments))
        return false;
    pumpUntil ([&] { return ! tool.isRunning(); }, 20000);
    const auto status = tool.waitForExit (5000);
    // The host's answer to the last event comes on the next turns of its loop.
    pumpMessagesFor (60);
    return status.has_value() && *status == 0;
}

bool clickAt (juce::Point<int> logical, int clicks)
{
    const auto& desktop = juce::Desktop::getInstance();
    const auto screen
        = desktop.getDisplays().logicalToPhysical ((logical.toFloat() * desktop.getGlobalScaleFactor()).roundToInt());
    return xdotool ({ "mousemove", "--sync", std::to_string (screen.x), std::to_string (screen.y), "click", "--repeat",
                      std::to_string (clicks), "--delay", "80", "1" });
}
} // namespace ko::test
