/*
 * Draws and drives the small controls of a channel strip: a toggle that can ask for a confirming
 * second tap, a peak meter with one or two bars, a round link toggle, and the look of the routing
 * combo boxes. The toggle and the meter keep their own state and repaint when it changes; the
 * meter drops updates that would look the same. The combo look searches the combo's siblings for a
 * visible link dot and moves its text out of the way.
 */
#include "UI/Channel/StripWidgets.h"
#include "UI/Main/UIState.h"

#include <cfloat>
#include <cmath>

namespace ko
{
namespace
{
// A NaN gain reads as silence instead of repainting the meter on every tick.
float clampGain (float gain) noexcept
{
    // NaN has to be caught first, because it fails both comparisons in jlimit and would pass
    // through unchanged. The upper limit of 4 is about +12 dB.
    return std::isnan (gain) ? 0.0f : juce::jlimit (0.0f, 4.0f, gain);
}

// Needs a gain above 0, since the logarithm of 0 is minus infinity. Both uses in the meter come
// after a check that ensures this.
float gainToDb (float gain) noexcept
{
    return 20.0f * std::log10 (gain);
}
} // namespace

//==============================================================================
SafeToggleButton::SafeToggleButton (const juce::String& buttonText)
    : juce::TextButton (buttonText)
{
    // The arm-then-confirm logic decides when the state changes, never the base class.
    setClickingTogglesState (false);
}

SafeToggleButton::~SafeToggleButton()
{
    stopTimer();
}

// In normal mode the first tap only arms the button and starts the timer; a second tap before the
// timer fires flips the state. In single-tap mode each tap flips it. The state is settled before
// onToggled runs, so the handler may read it or call back in.
void SafeToggleButton::clicked (const juce::ModifierKeys&)
{
    if (singleTap)
    {
        state = ! state;
        setToggleState (state, juce::dontSendNotification);
        repaint();
        if (onToggled)
            onToggled (state);
        return;
    }

    if (! armed)
    {
        armed = true;
        // A window of 0 or less still becomes a valid interval of 1 ms.
        startTimer (juce::jmax (1, armWindowMs));
        repaint();
        return;
    }

    armed = false;
    stopTimer();
    state = ! state;
    setToggleState (state, juce::dontSendNotification);
    repaint();
    if (onToggled)
        onToggled (state);
}

// The confirming tap did not come in time. disarm() also stops the timer, so this runs once per
// arming.
void SafeToggleButton::timerCallback()
{
    disarm();
    repaint();
}

void SafeToggleButton::disarm()
{
    armed = false;
    stopTimer();
}

void SafeToggleButton::setSingleTapMode (bool shouldToggleOnSingleTap)
{
    singleTap = shouldToggleOnSingleTap;
    // Without this, a button armed just before the switch would keep its outline until the timer
    // ran out.
    if (singleTap && armed)
    {
        disarm();
        repaint();
    }
}

// Adopts a state decided elsewhere without calling onToggled, so it cannot echo back to its
// source. An equal state returns before disarm(), so repeated syncing between two taps does not
// cancel the pending confirmation.
void SafeToggleButton::syncState (bool newState)
{
    if (newState == state)
        return;

    disarm();
    state = newState;
    setToggleState (state, juce::dontSendNotification);
    repaint();
}

void SafeToggleButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    juce::TextButton::paintButton (g, highlighted, down);

    if (armed)
    {
        const auto w = (float) getWidth();
        const auto h = (float) getHeight();
        g.setColour (juce::Colour (0xffffe04a));
        // The outline sits 2 px inside each edge, hence 4 px less in both directions; jmax keeps a
        // tiny button from giving a negative size.
        g.drawRoundedRectangle (2.0f, 2.0f, juce::jmax (w - 4.0f, 0.0f), juce::jmax (h - 4.0f, 0.0f), 4.0f, 3.5f);
    }
}

//==============================================================================
PeakMeter::PeakMeter() = default;
PeakMeter::~PeakMeter() = default;

// Stores bar and hold in pairs per channel, the order in which paint() indexes them: i * 2 for the
// bar and i * 2 + 1 for the hold.
void PeakMeter::setLevels (float bar0, float hold0, float bar1, float hold1)
{
    const std::array<float, 4> clamped { clampGain (bar0), clampGain (hold0), clampGain (bar1), clampGain (hold1) };

    bool same = true;
    for (size_t i = 0; i < clamped.size(); ++i)
        same = same && nearlyEqual (clamped[i], levels[i]);

    if (same)
        return;

    levels = clamped;
    repaint();
}

// Any count other than 2, including 0, is shown as a single bar.
void PeakMeter::setNumChannels (int channels)
{
    const int newValue = channels == 2 ? 2 : 1;
    if (newValue == numChannels)
        return;

    numChannels = newValue;
    repaint();
}

// Maps -60 to 0 dB linearly onto 0 to 1. A gain of 0.1 is -20 dB and gives 40 / 60, about 0.67;
// everything above 0 dB stays at full width.
float PeakMeter::barFraction (float gain) noexcept
{
    // Written as "not above" so a NaN gain reads as silence.
    if (! (gain > 0.00001f))
        return 0.0f;

    const auto db = juce::jmax (-100.0f, gainToDb (gain));
    return juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f);
}

void PeakMeter::paint (juce::Graphics& g)
{
    const auto bw = juce::jmax ((float) getWidth() - 1.0f, 0.0f);
    const auto bh = juce::jmax ((float) getHeight() - 1.0f, 0.0f);

    g.setColour (juce::Colour (0xff15151c));
    g.fillRoundedRectangle (0.5f, 0.5f, bw, bh, 2.0f);

    const int rows = numChannels == 2 ? 2 : 1;
    const float gap = rows == 2 ? 2.0f : 0.0f;
    const float corner = rows == 2 ? 1.5f : 2.0f;
    // Shares the height left over by the gap. A component 21 px high has bh = 20, so two rows are
    // (20 - 2) / 2 = 9 px each, starting at 0.5 and 11.5.
    const float rh = (bh - gap * (float) (rows - 1)) / (float) rows;

    for (int i = 0; i < rows; ++i)
    {
        const float y = 0.5f + (float) i * (rh + gap);
        const float bar = levels[(size_t) (i * 2)];
        const float hold = levels[(size_t) (i * 2 + 1)];

        const float barWidth = barFraction (bar) * bw;
        // Besides skipping slivers, this ensures the gain is above 0 before it is converted to
        // decibels.
        if (barWidth > 0.5f)
        {
            const auto db = gainToDb (bar);
            // The whole bar takes the colour of its level. A gain of 0.9 is about -0.9 dB and red,
            // 0.8 is about -1.9 dB and amber, and anything below -3 dB is green.
            const auto colour = db >= -1.0f ? juce::Colour (0xffff0000)
                : db >= -3.0f               ? juce::Colour (0xffffb000)
                                            : juce::Colour (0xff90ee90);
            g.setColour (colour);
            g.fillRoundedRectangle (0.5f, y, barWidth, rh, corner);
        }

        const float holdFraction = barFraction (hold);
        if (holdFraction > 0.001f)
        {
            const float x = bw * holdFraction + 0.5f;
            g.setColour (juce::Colour (0xd9ffffff));
            g.drawLine (x, y + 0.5f, x, y + rh - 0.5f, 1.0f);
        }
    }

    if (rows == 2)
    {
        g.setColour (juce::Colour (0xff3a3a48));
        // Lies in the middle of the gap: with rows of 9 px the first ends at 9.5, the line covers
        // 10 to 11, and the second starts at 11.5.
        g.fillRect (1.5f, rh + 1.0f, bw - 2.0f, 1.0f);
    }

    g.setColour (juce::Colour (0xff080810));
    g.drawRoundedRectangle (0.5f, 0.5f, bw, bh, 2.0f, 1.0f);
}

//==============================================================================
MonoLinkDot::MonoLinkDot()
    : juce::Button ("MonoLink")
{
    // Here the base class flips the state on a click, and paintButton reads it back through
    // getToggleState().
    setClickingTogglesState (true);
}

MonoLinkDot::~MonoLinkDot() = default;

void MonoLinkDot::paintButton (juce::Graphics& g, bool highlighted, bool)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto d = juce::jmin (w, h) - 2.0f;
    // Too small to hold a circle, so nothing is drawn.
    if (d <= 0.0f)
        return;

    const auto x0 = w / 2.0f - d / 2.0f;
    const auto y0 = h / 2.0f - d / 2.0f;
    const bool on = getToggleState();

    g.setColour (juce::Colour (0x8c000000));
    g.fillEllipse (x0 - 1.5f, y0 - 1.5f, d + 3.0f, d + 3.0f);

    g.setColour (on ? juce::Colour (0xff2f7a3a) : juce::Colour (0xff10101a));
    g.fillEllipse (x0, y0, d, d);

    const auto ring = juce::jmax (d - 1.0f, 0.0f);
    if (on)
    {
        g.setColour (juce::Colour (0xffffffff));
        g.drawEllipse (x0 + 0.5f, y0 + 0.5f, ring, ring, 1.4f);
    }
    else
    {
        g.setColour (highlighted ? juce::Colour (0xe6ffffff) : juce::Colour (0x99ffffff));
        g.drawEllipse (x0 + 0.5f, y0 + 0.5f, ring, ring, 1.2f);
    }
}

//==============================================================================
RoutingComboLookAndFeel::RoutingComboLookAndFeel() = default;
RoutingComboLookAndFeel::~RoutingComboLookAndFeel() = default;

// Paints only the background and outline. There is no arrow, which leaves the whole width for the
// text.
void RoutingComboLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                            juce::ComboBox& box)
{
    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 3.0f);

    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (0.5f, 0.5f, (float) juce::jmax (width - 1, 0), (float) juce::jmax (height - 1, 0), 3.0f,
                            1.0f);
}

void RoutingComboLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // Leaves 2 px at the sides and 1 px above and below; a box 60 px wide gives a label of 56. The
    // jmax calls keep a box not yet laid out from producing negative sizes.
    label.setBounds (2, 1, juce::jmax (box.getWidth(), 4) - 4, juce::jmax (box.getHeight(), 2) - 2);

    const auto font = getComboBoxFont (box);
    if (label.getFont() != font)
        label.setFont (font);
}

// Text starting with a digit is cut to its number and drawn large; other text is shrunk to fit. A
// label being edited goes to the stock drawing.
void RoutingComboLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    if (label.isBeingEdited())
    {
        juce::LookAndFeel_V2::drawLabel (g, label);
        return;
    }

    const auto text = label.getText();
    if (text.isEmpty())
        return;

    auto colour = label.findColour (juce::Label::textColourId);
    if (! label.isEnabled()) // false when the label or any ancestor is disabled
        colour = colour.withAlpha ((juce::uint8) juce::jmin (255, juce::roundToInt (colour.getAlpha() * 0.5f)));
    g.setColour (colour);

    const juce::Rectangle<int> area (1, 1, juce::jmax (label.getWidth() - 2, 0), juce::jmax (label.getHeight() - 2, 0));

    const auto first = text[0];
    if (first >= '0' && first <= '9')
    {
        // A closed routing combo shows only the channel number, big enough to read on stage.
        const auto blank = text.indexOfChar (' ');
        const auto number = blank < 0 ? text : text.substring (0, blank);
        // Takes 95 % of the inner height within 14 to 22: a label 20 px high gives 18 * 0.95 =
        // 17.1.
        const auto height = juce::jlimit (14.0f, 22.0f, (float) (label.getHeight() - 2) * 0.95f);
        g.setFont (juce::Font (height, juce::Font::bold));
        g.drawText (number, area, juce::Justification::centred, false);
        return;
    }

    auto textArea = area;
    auto font = g.getCurrentFont();

    // Only a label inside a combo box takes the combo's font and avoids the dot; others keep the
    // current font and the full area.
    if (auto* box = dynamic_cast<juce::ComboBox*> (label.getParentComponent()))
    {
        font = getComboBoxFont (*box);
        textArea = clearOfLinkDot (*box, label, area);
    }

    // A word ("(none)" and its translations) is read whole or not at all: it gets smaller
    // until it fits beside the mono-link dot, and only a text too long even then is cut.
    constexpr float smallestHeight = 11.0f;
    // Shrinks in half-pixel steps. The jmax lands exactly on the smallest height, which ends the
    // loop even if the text still does not fit.
    while (font.getHeight() > smallestHeight && font.getStringWidthFloat (text) > (float) textArea.getWidth())
        font.setHeight (juce::jmax (smallestHeight, font.getHeight() - 0.5f));

    g.setFont (font);
    g.drawText (text, textArea, juce::Justification::centred, true);
}

// Returns the part of area that no visible link dot covers, in the label's coordinates. With no
// parent or no overlap, area comes back unchanged.
juce::Rectangle<int> RoutingComboLookAndFeel::clearOfLinkDot (juce::ComboBox& box, juce::Label& label,
                                                              juce::Rectangle<int> area)
{
    // The dot sits over the inner ends of a stereo strip's two input combos.
    auto* parent = box.getParentComponent();
    if (parent == nullptr)
        return area;

    for (auto* sibling : parent->getChildren())
        if (auto* dot = dynamic_cast<MonoLinkDot*> (sibling); dot != nullptr && dot->isVisible())
        {
            // Dot and combo share a parent, so the dot's bounds must be converted before they are
            // compared with area. Two extra pixels on each side keep the text from touching it.
            const auto covered = label.getLocalArea (parent, dot->getBounds()).expanded (2, 0);
            if (! covered.intersects (area))
                continue;

            const auto left = area.withRight (juce::jmax (area.getX(), covered.getX()));
            const auto right = area.withLeft (juce::jmin (area.getRight(), covered.getRight()));
            // Keeps the wider remaining side, the left one on a tie. With area from 1 to 55 and
            // the dot covering 45 to 65, the left side keeps 44 px and the right side none.
            area = left.getWidth() >= right.getWidth() ? left : right;
        }

    return area;
}
} // namespace ko
