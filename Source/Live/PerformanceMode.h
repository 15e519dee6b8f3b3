#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace ko
{
/** The process-wide Live/Config mode. In Live mode configuration changes are locked so a
    show cannot be reconfigured by accident; every locked feature tests getMode() before
    acting and shows showLockedAlert() instead.

    Every run starts in Config whatever the settings hold: "koPerformanceMode" records each
    change but is never read back. Listeners register with addChangeListener and read
    getMode() in their callback, which comes later, on the message thread. */
class PerformanceMode : public juce::ChangeBroadcaster
{
public:
    enum Mode : int
    {
        Config = 0,
        Live = 1
    };

    /** Starts in Config; reads nothing from the settings. */
    explicit PerformanceMode (juce::ApplicationProperties& settings);
    ~PerformanceMode() override;

    /** Any thread. */
    Mode getMode() const noexcept { return mode.load(); }
    bool isLive() const noexcept { return getMode() == Live; }

    /** Switches the mode, records it in the settings and the log and tells the listeners.
        Setting the current mode again does nothing at all. Message thread. */
    void setMode (Mode newMode);

    /** Shows, without waiting for an answer, the alert of a feature that is locked in Live
        mode. The caller translates the feature's name. Message thread. */
    static void showLockedAlert (const juce::String& featureName);

    /** What showLockedAlert shows. */
    static juce::MessageBoxOptions lockedAlertOptions (const juce::String& featureName);

    static constexpr const char* settingsKey = "koPerformanceMode";

private:
    juce::ApplicationProperties& settings;
    std::atomic<Mode> mode { Config };

    JUCE_DECLARE_WEAK_REFERENCEABLE (PerformanceMode)
    JUCE_DECLARE_NON_COPYABLE (PerformanceMode)
};
} // namespace ko
