#pragma once

#include "UI/Main/KOLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace ko
{
/** A toggle that guards against stray taps on stage: the first tap arms it (yellow
    border), only a second tap within the arm window toggles it. In single-tap mode
    every tap toggles at once. The owner writes the model from onToggled and copies
    changes made elsewhere back with syncState. */
class SafeToggleButton : public juce::TextButton, private juce::Timer
{
public:
    explicit SafeToggleButton (const juce::String& buttonText = {});
    ~SafeToggleButton() override;

    /** Called with the new state after every confirmed toggle (never from syncState). */
    std::function<void (bool)> onToggled;

    /** How long an armed button waits for the confirming tap, in milliseconds. */
    int armWindowMs = 1200;

    void setSingleTapMode (bool shouldToggleOnSingleTap);
    bool isSingleTapMode() const noexcept { return singleTap; }

    /** Brings the button in line with the model, silently; a real change disarms it. */
    void syncState (bool newState);

    bool getState() const noexcept { return state; }
    bool isArmed() const noexcept { return armed; }

    using juce::TextButton::clicked;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    void timerCallback() override;
    void disarm();

    bool state = false;
    bool armed = false;
    bool singleTap = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SafeToggleButton)
};

/** Horizontal level meter for one or two channels on a -60..0 dBFS scale, with a
    peak-hold tick per row. It draws what it is given: the bar is the engine meter's
    decaying peak, the hold value the strip's peak hold. */
class PeakMeter : public juce::Component, public juce::SettableTooltipClient
{
public:
    PeakMeter();
    ~PeakMeter() override;

    /** Linear gains, each clamped to 0..4 (about +12 dBFS). Repaints only on a change. */
    void setLevels (float bar0, float hold0, float bar1, float hold1);

    /** 1 (one full-height row) or 2 (two rows); other values are taken as 1. */
    void setNumChannels (int channels);

    int getNumChannels() const noexcept { return numChannels; }
    const std::array<float, 4>& getLevels() const noexcept { return levels; }

    /** Where a gain lands on the bar, 0..1: -60 dBFS and below empty, 0 dBFS and above full. */
    static float barFraction (float gain) noexcept;

    void paint (juce::Graphics&) override;

private:
    std::array<float, 4> levels { 0.0f, 0.0f, 0.0f, 0.0f };
    int numChannels = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeakMeter)
};

/** The round toggle between a stereo strip's two input combos: on feeds the left
    input to both sides. Its toggle state is the channel's mono input link. */
class MonoLinkDot : public juce::Button
{
public:
    MonoLinkDot();
    ~MonoLinkDot() override;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MonoLinkDot)
};

/** Look of the strips' routing combos: a plain rounded box without an arrow; the
    closed box shows only the leading channel number of its entry, large and bold,
    so it can be read from a distance, while the popup keeps the full texts.
    One instance is shared by every strip through a juce::SharedResourcePointer. */
class RoutingComboLookAndFeel : public KOLookAndFeel
{
public:
    RoutingComboLookAndFeel();
    ~RoutingComboLookAndFeel() override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                       int buttonH, juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;
    void drawLabel (juce::Graphics&, juce::Label&) override;

    /** The part of a routing combo's text area (in its label's coordinates) that a mono-link
        dot beside the combo leaves free. */
    static juce::Rectangle<int> clearOfLinkDot (juce::ComboBox& box, juce::Label& label, juce::Rectangle<int> area);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoutingComboLookAndFeel)
};
} // namespace ko
