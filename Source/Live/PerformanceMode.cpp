/*
 * Swaps the mode atomically, then stores it and queues the change message, so a listener's
 * callback already finds the new value in getMode(). The locked alert is built apart from being
 * shown, and neither step touches an instance.
 */
#include "Live/PerformanceMode.h"

namespace ko
{
PerformanceMode::PerformanceMode (juce::ApplicationProperties& settingsToUse)
    : settings (settingsToUse)
{
}

PerformanceMode::~PerformanceMode() = default;

void PerformanceMode::setMode (Mode newMode)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (mode.exchange (newMode) == newMode)
        return;

    // With no settings file the switch still takes effect and listeners are still told.
    if (auto* file = settings.getUserSettings())
    {
        file->setValue (settingsKey, (int) newMode);
        file->saveIfNeeded();
    }

    // Delivery is asynchronous and coalesced: Live and back to Config before the message loop runs
    // can give one callback, which reads Config.
    sendChangeMessage();

    juce::Logger::writeToLog (juce::String ("[PerformanceMode] switched to ") + (newMode == Live ? "LIVE" : "CONFIG"));
}

juce::MessageBoxOptions PerformanceMode::lockedAlertOptions (const juce::String& featureName)
{
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::InfoIcon)
        .withTitle (TRANS ("Locked in Live Mode"))
        .withMessage (featureName + " " + TRANS ("is locked while Live Mode is active.") + "\n\n"
                      + TRANS ("Open Settings -> Performance and switch to Config Mode to enable configuration "
                               "changes."))
        .withButton (TRANS ("OK"));
}

void PerformanceMode::showLockedAlert (const juce::String& featureName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::AlertWindow::showAsync (lockedAlertOptions (featureName), nullptr);
}
} // namespace ko
