#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko
{
class PerformanceMode;

/** The "Performance" page of the settings window: shows whether the host is in Config or
    Live mode, switches between them and says what Live mode locks. Entering Live asks
    first; going back to Config does not. The page stays usable in Live mode, since it is
    the way back, and follows every mode change through the mode's change messages,
    whoever made it. Message thread only. */
class PerformanceModePanel : public juce::Component, public juce::ChangeListener
{
public:
    explicit PerformanceModePanel (PerformanceMode& modeToUse);
    ~PerformanceModePanel() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** Brings badge, buttons and explanation in line with the current mode. */
    void refreshControls();

    /** Asks before entering Live mode; called when "Live Mode" is clicked. */
    void confirmSwitchToLive();

    /** The explanation shown for a mode. */
    static juce::String explanationFor (bool live);

    static constexpr juce::uint32 liveBadgeColour = 0xFFFF2A2A;
    static constexpr juce::uint32 configBadgeColour = 0xFF90EE90;

    /** Shows an alert without waiting; the callback gets the chosen button's result.
        Defaults to JUCE's asynchronous alert window; tests answer in place of a person. */
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> alertPresenter;

    PerformanceMode& mode;

    // Public so tests can drive and read them.
    juce::Label titleLabel, badgeLabel;
    juce::TextButton configButton, liveButton;
    juce::Label sectionLabel, explanationLabel;

private:
    void configClicked();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PerformanceModePanel)
};
} // namespace ko
