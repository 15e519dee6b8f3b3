#include "Support/DesktopKeys.h"

#include "Support/Subprocess.h"

#include <chrono>
#include <thread>

namespace ko::test
{
juce::String findWindow (const juce::String& title)
{
    Subprocess search;
    if (! search.start ({ "xdotool", "search", "--name", title.toStdString() }))
        return {};
    search.waitForExit (5000);
    return search.output().trim().upToFirstOccurrenceOf ("\n", false, false).trim();
}

bool pressKeyInWindow (const juce::String& title, const juce::String& key)
{
    bool pressed = false;
    for (int attempt = 0; attempt < 60; ++attempt)
    {
        const auto window = findWindow (title);
        if (window.isEmpty())
        {
            if (pressed)
                return true;
        }
        else
        {
            // xdotool fails when the alert closes on the key press before the release
            // reaches it: that counts as pressed, since the window going away is the proof.
            Subprocess press;
            if (press.start ({ "xdotool", "key", "--window", window.toStdString(), key.toStdString() })
                && press.waitForExit (5000).has_value())
                pressed = true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }
    return false;
}
} // namespace ko::test
