/*
 * Shows whether the host is in Config or Live mode and lets the user switch. The mode object holds
 * the state and the panel keeps no copy, so refreshControls() reads it afresh to set the badge,
 * the two radio buttons and the explanation. A click on Config sets the mode at once, while a
 * click on Live goes through an alert whose answer arrives later. The panel listens to the mode
 * from its constructor to its destructor, so the mode has to outlive it.
 */
#include "UI/Settings/PerformanceModePanel.h"

#include "Live/PerformanceMode.h"

namespace ko
{
namespace
{
    void styleTitle (juce::Label& label, const juce::String& text)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (juce::Font (19.0f, juce::Font::bold));
        label.setColour (juce::Label::textColourId, juce::Colour (0xFFFFFFFF));
        label.setMinimumHorizontalScale (0.85f);
    }

    // Cuts a row off the top of the area, so successive calls stack downwards. With 10 pixels
    // left, asking for 30 returns 10, and the rows after it get height 0.
    juce::Rectangle<int> take (juce::Rectangle<int>& area, int height)
    {
        return area.removeFromTop (juce::jmin (height, area.getHeight()));
    }
} // namespace

PerformanceModePanel::PerformanceModePanel (PerformanceMode& modeToUse)
    : mode (modeToUse)
{
    styleTitle (titleLabel, TRANS ("Current mode"));

    badgeLabel.setFont (juce::Font (24.0f, juce::Font::bold));
    badgeLabel.setJustificationType (juce::Justification::centred);

    configButton.setButtonText ("Config Mode");
    liveButton.setButtonText ("Live Mode");
    // The radio group makes the two buttons exclude each other. A click has already changed the
    // toggle state when onClick runs, and both handlers count on that order.
    for (auto* button : { &configButton, &liveButton })
    {
        button->setClickingTogglesState (true);
        button->setRadioGroupId (1);
    }

    styleTitle (sectionLabel, TRANS ("What changes between modes"));

    explanationLabel.setFont (juce::Font (15.0f, juce::Font::plain));
    explanationLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFD3D3D3));
    explanationLabel.setJustificationType (juce::Justification::topLeft);
    explanationLabel.setMinimumHorizontalScale (0.85f);

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &badgeLabel, &configButton, &liveButton,
                                                                 &sectionLabel, &explanationLabel })
        addAndMakeVisible (child);

    configButton.onClick = [this] { configClicked(); };
    liveButton.onClick = [this] { confirmSwitchToLive(); };

    // Adding a listener sends no message by itself, so the refresh after it is what shows the mode
    // the host is already in.
    mode.addChangeListener (this);
    refreshControls();
}

PerformanceModePanel::~PerformanceModePanel()
{
    // The broadcaster keeps a plain pointer to its listener; without this, a later mode change
    // would call into a deleted panel.
    mode.removeChangeListener (this);
}

//==============================================================================
juce::String PerformanceModePanel::explanationFor (bool live)
{
    juce::String text (live ? "[LIVE] " : "[CONFIG] ");

    if (live)
        text << TRANS ("Live mode is active: MIDI Learn, plugin scanning, settings changes and auto-save are LOCKED, "
                       "and the audio device / sample-rate can't change. Plugin loading and channel edits stay "
                       "available but are latency-gated. Snapshot recall and parameter tweaks remain fully "
                       "available. Switch back to Config mode when the show is over.");
    else
        text << TRANS ("Config mode: full editing is enabled. Switch to Live mode before going on stage to lock the "
                       "rack and disable anything that could glitch the audio or be triggered by mistake during a "
                       "performance.");

    // This comparison is the same for both modes. Each line is looked up on its own, so a
    // translation must match its text exactly, leading spaces included; a line without a match is
    // shown as written here.
    text << "\n\n"
         << TRANS ("Config mode - full editing:") << "\n"
         << TRANS ("  - Plugin add / remove, channel edit, MIDI Learn, snapshot delete: ALLOWED") << "\n"
         << TRANS ("  - Pre-flight subprocess validation: per the toggle below") << "\n"
         << TRANS ("  - Auto-save: ALLOWED") << "\n\n"
         << TRANS ("Live mode - lockdown for performance:") << "\n"
         << TRANS ("  - Plugin load/unload, channel add/remove: ALLOWED (latency-gated)") << "\n"
         << TRANS ("  - MIDI Learn capture, plugin scan, settings changes: LOCKED") << "\n"
         << TRANS ("  - Audio device / sample-rate: LOCKED  (buffer size stays changeable)") << "\n"
         << TRANS ("  - Snapshot delete / rename: LOCKED  (snapshot CREATE stays allowed)") << "\n"
         << TRANS ("  - Pre-flight subprocess: FORCED OFF  (faster load if you do load)") << "\n"
         << TRANS ("  - Auto-save: PAUSED  (no disk stutter)") << "\n"
         << TRANS ("  - Audio safety: plugin fault guards + NaN / denormal protection stay ACTIVE") << "\n"
         << TRANS ("  - Snapshot recall, parameter tweaks, channel bypass: FULLY AVAILABLE");
    return text;
}

void PerformanceModePanel::refreshControls()
{
    const bool live = mode.getMode() == PerformanceMode::Live;

    badgeLabel.setText (live ? "LIVE" : "CONFIG", juce::dontSendNotification);
    badgeLabel.setColour (juce::Label::textColourId, juce::Colour (live ? liveBadgeColour : configBadgeColour));

    // Set without notification, because a notification would run the click handlers, which are
    // meant for the user's own clicks.
    configButton.setToggleState (! live, juce::dontSendNotification);
    liveButton.setToggleState (live, juce::dontSendNotification);

    explanationLabel.setText (explanationFor (live), juce::dontSendNotification);
}

void PerformanceModePanel::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refreshControls();
}

void PerformanceModePanel::configClicked()
{
    // In a radio group the button being switched off gets a click as well, so the toggle test lets
    // through just the click that turned Config on.
    if (configButton.getToggleState() && mode.getMode() == PerformanceMode::Live)
        mode.setMode (PerformanceMode::Config);
}

void PerformanceModePanel::confirmSwitchToLive()
{
    // The same radio group rule applies: when Config is clicked, this runs with the Live button
    // switched off and must not ask. In Live mode there is nothing left to confirm.
    if (! liveButton.getToggleState() || mode.getMode() == PerformanceMode::Live)
        return;

    const auto options
        = juce::MessageBoxOptions()
              .withIconType (juce::MessageBoxIconType::WarningIcon)
              .withTitle (TRANS ("Switch to Live Mode?"))
              .withMessage (TRANS ("Live Mode LOCKS MIDI Learn capture, plugin scanning, Settings changes, snapshot "
                                   "delete/rename and the audio device / sample-rate. Auto-save is paused.\n\nLoading "
                                   "plugins and adding/removing channels stay available but are latency-gated. "
                                   "Snapshot RECALL, parameter tweaks, moving plugins between slots and channel "
                                   "bypass remain fully available.\n\nContinue?"))
              .withButton (TRANS ("Enter Live Mode"))
              .withButton (TRANS ("Cancel"));

    // The answer may come after the settings window has closed: then the mode stays.
    auto answered = [safeThis = juce::Component::SafePointer<PerformanceModePanel> (this)] (int result)
    {
        if (safeThis == nullptr)
            return;

        // On yes, the mode's change message updates the panel. Otherwise the mode is unchanged and
        // no message comes, yet the click has left the Live button on, so the refresh turns Config
        // back on.
        if (result == 1)
            safeThis->mode.setMode (PerformanceMode::Live);
        else
            safeThis->refreshControls();
    };

    // Two buttons: the first answers 1 (Return), the second 0 (Escape).
    if (alertPresenter)
        alertPresenter (options, std::move (answered));
    else
        juce::AlertWindow::showAsync (options, std::move (answered));
}

//==============================================================================
void PerformanceModePanel::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1E1E2E));
}

void PerformanceModePanel::resized()
{
    // Margins, rows and gaps outside the explanation take 196 pixels (24 + 30 + 4 + 44 + 8 + 36 +
    // 16 + 30 + 4), so a panel 400 high leaves the explanation 204.
    auto area = getLocalBounds().reduced (16, 12);

    titleLabel.setBounds (take (area, 30));
    take (area, 4);
    badgeLabel.setBounds (take (area, 44));
    take (area, 8);
    {
        auto row = take (area, 36);
        configButton.setBounds (row.removeFromLeft (200));
        row.removeFromLeft (8);
        liveButton.setBounds (row.removeFromLeft (200));
    }
    take (area, 16);
    sectionLabel.setBounds (take (area, 30));
    take (area, 4);
    explanationLabel.setBounds (area);
}
} // namespace ko
