/*
 * Drives a set of JUCE widgets and two pieces of shared UI state through their setters, then reads
 * back getters, callbacks and rendered pixels. Looks are tested by painting a component into an
 * image and comparing chosen pixels with fixed ARGB values, so the size a test sets decides which
 * coordinates mean anything. Repaint tests need a real desktop window and a pumped message loop,
 * because JUCE delivers clicks and paints asynchronously. The activity stamp and the Alt latch are
 * global, so the tests that change them put them back before they end.
 */
#include <gtest/gtest.h>

#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Channel/StripWidgets.h"
#include "UI/Main/CpuBar.h"
#include "UI/Main/UIState.h"

#include <cmath>
#include <limits>
#include <vector>

namespace ko
{
namespace
{
// Renders the component synchronously at scale 1, so image pixels match the component's local
// coordinates. It needs no window, and only the component and its children are drawn, not siblings
// that overlap it.
juce::Image snapshot (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}

// Colours compared channel by channel with a little room for anti-aliasing.
::testing::AssertionResult near (juce::Colour actual, juce::uint32 expectedArgb, int tolerance = 6)
{
    const juce::Colour expected (expectedArgb);
    // The channels arrive as 8-bit values and widen to int here, so the difference can go negative
    // before std::abs.
    const auto close = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };
    if (close (actual.getAlpha(), expected.getAlpha()) && close (actual.getRed(), expected.getRed())
        && close (actual.getGreen(), expected.getGreen()) && close (actual.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << actual.toDisplayString (true) << ", expected "
                                         << expected.toDisplayString (true);
}

bool imagesEqual (const juce::Image& a, const juce::Image& b)
{
    // Different sizes count as unequal, and this must come first because the loops walk b with a's
    // dimensions.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

bool fullyTransparent (const juce::Image& image)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                return false;
    return true;
}

// Counts real paints of a component shown in a window, so "no repaint" can be seen.
template <typename Widget> struct PaintCounting : Widget
{
    int paints = 0;
    void paint (juce::Graphics& g) override
    {
        ++paints;
        Widget::paint (g);
    }
};

// Puts a widget in a real window, so that repaint() leads to paint() once messages are pumped. A
// test changes the widget, pumps, then reads paints. The widget is declared after the window and
// so is destroyed first, while its parent still exists.
template <typename Widget> struct ShownInWindow
{
    ShownInWindow()
    {
        test::tolerateXErrors();
        window.setBounds (50, 50, 220, 40);
        widget.setBounds (0, 0, 200, 20);
        window.addAndMakeVisible (widget);
        window.addToDesktop (0);
        window.setVisible (true);
        // Showing the window causes paints of its own. They are pumped out and the counter is
        // reset, so a later count comes from what the test did.
        settle();
    }
    ~ShownInWindow() { window.removeFromDesktop(); }

    // Call this between two checks in one test; otherwise paints from the first step would be
    // counted against the second.
    void settle()
    {
        test::pumpMessagesFor (150);
        widget.paints = 0;
    }

    juce::Component window;
    PaintCounting<Widget> widget;
};

//==============================================================================
struct SafeToggleButtonTest : ::testing::Test
{
    SafeToggleButtonTest()
    {
        button.setBounds (0, 0, 80, 30);
        button.onToggled = [this] (bool s) { toggles.push_back (s); };
    }

    // triggerClick() only posts a message, so the click takes effect during the pump. The 5 ms
    // also runs down the arming window, which therefore has to be clearly longer than that.
    void tap()
    {
        button.triggerClick();
        test::pumpMessagesFor (5);
    }

    // Samples the left edge at mid-height of the 80x30 button, away from the centred text. The
    // tolerance is wider than the default because the pen's edge may only partly cover a pixel.
    bool borderShown()
    {
        // The armed border runs 2 px inside the edge with a 3.5 px pen.
        return near (snapshot (button).getPixelAt (2, 15), 0xffffe04a, 20);
    }

    SafeToggleButton button { "BYPASS" };
    std::vector<bool> toggles;
};

TEST_F (SafeToggleButtonTest, SecondTapWithinTheWindowTogglesOnce)
{
    tap();
    EXPECT_TRUE (button.isArmed());
    EXPECT_TRUE (borderShown());
    EXPECT_TRUE (toggles.empty());
    EXPECT_FALSE (button.getToggleState());

    tap();
    EXPECT_FALSE (button.isArmed());
    EXPECT_FALSE (borderShown());
    EXPECT_EQ (toggles, std::vector<bool> { true });
    EXPECT_TRUE (button.getState());
    EXPECT_TRUE (button.getToggleState());

    // Switching back off needs the same two taps: the third tap only arms, and the fourth reports
    // false.
    tap();
    tap();
    EXPECT_EQ (toggles, (std::vector<bool> { true, false }));
    EXPECT_FALSE (button.getToggleState());
}

TEST_F (SafeToggleButtonTest, ArmingRunsOutAndTheNextTapOnlyArmsAgain)
{
    // Short enough to expire quickly, yet longer than the 5 ms pumped inside tap(), so the button
    // can still be seen armed first.
    button.armWindowMs = 60;
    tap();
    ASSERT_TRUE (button.isArmed());
    ASSERT_TRUE (test::pumpUntil ([this] { return ! button.isArmed(); }, 2000));
    EXPECT_FALSE (borderShown());

    button.armWindowMs = 1200; // long enough that a busy machine cannot expire it mid-check
    tap();
    EXPECT_TRUE (button.isArmed());
    EXPECT_TRUE (toggles.empty());
    EXPECT_FALSE (button.getState());
}

TEST_F (SafeToggleButtonTest, SingleTapModeDisarmsAndTogglesOnEveryTap)
{
    tap();
    // Leaving two-tap mode drops the pending confirmation without acting on it. Had it toggled
    // here, the next tap would have added a second entry to the list.
    button.setSingleTapMode (true);
    EXPECT_FALSE (button.isArmed());
    EXPECT_FALSE (borderShown());

    tap();
    EXPECT_EQ (toggles, std::vector<bool> { true });
    tap();
    EXPECT_EQ (toggles, (std::vector<bool> { true, false }));
}

TEST_F (SafeToggleButtonTest, SyncStateChangesSilentlyAndDisarmsOnlyOnAChange)
{
    tap();
    button.syncState (false); // the model agrees: the pending confirmation stays
    EXPECT_TRUE (button.isArmed());

    button.syncState (true);
    EXPECT_FALSE (button.isArmed());
    EXPECT_TRUE (button.getState());
    EXPECT_TRUE (button.getToggleState());
    EXPECT_TRUE (toggles.empty());

    // The next confirmed toggle starts from the synced state.
    tap();
    tap();
    EXPECT_EQ (toggles, std::vector<bool> { false });
}

//==============================================================================
TEST (PeakMeterTest, ClampsLevelsAndRepaintsOnlyOnAChange)
{
    ShownInWindow<PeakMeter> shown;
    auto& meter = shown.widget;

    // One call covers four cases: below range goes to 0, above range to 4, in range stays 2, and
    // NaN becomes 0. Storing NaN would also defeat change detection, since NaN never equals
    // itself.
    meter.setLevels (-1.0f, 5.0f, 2.0f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (meter.getLevels(), (std::array<float, 4> { 0.0f, 4.0f, 2.0f, 0.0f }));
    test::pumpMessagesFor (150);
    EXPECT_GT (meter.paints, 0);

    shown.settle();
    // The raw inputs differ from the first call but clamp to the same 0, 4, 2, 0, so the
    // comparison has to be made on clamped values. One channel is already the default, so setting
    // it is no change either.
    meter.setLevels (-3.0f, 9.0f, 2.0f, std::numeric_limits<float>::quiet_NaN());
    meter.setNumChannels (1);
    test::pumpMessagesFor (150);
    EXPECT_EQ (meter.paints, 0);

    meter.setNumChannels (2);
    test::pumpMessagesFor (150);
    EXPECT_GT (meter.paints, 0);
}

TEST (PeakMeterTest, BarColourFollowsTheLevel)
{
    struct Case
    {
        float gain;
        juce::uint32 colour;
    };
    // About -6 dB, -2.5 dB, -0.45 dB and +6 dB.
    for (const auto& c : { Case { 0.5f, 0xff90ee90 }, Case { 0.75f, 0xffffb000 }, Case { 0.95f, 0xffff0000 },
                           Case { 2.0f, 0xffff0000 } })
    {
        SCOPED_TRACE (c.gain);
        PeakMeter meter;
        meter.setBounds (0, 0, 121, 12);
        meter.setLevels (c.gain, 0.0f, 0.0f, 0.0f);
        const auto image = snapshot (meter);

        EXPECT_TRUE (near (image.getPixelAt (5, 6), c.colour));
        // A width of 121 gives a 120 px span. Gain 0.5 is about -6 dB, a fraction of 0.9, so the
        // bar ends near x = 108; the samples sit 3 px either side of that end to miss its soft
        // edge.
        const auto fullWidth = 120.0f * PeakMeter::barFraction (c.gain);
        EXPECT_TRUE (near (image.getPixelAt ((int) fullWidth - 3, 6), c.colour));
        // Only gain 0.5 leaves enough empty track to sample. At 0.75 the bar ends just past x =
        // 115, and the louder cases fill nearly the whole span.
        if (fullWidth + 5.0f < 120.0f)
        {
            EXPECT_TRUE (near (image.getPixelAt ((int) fullWidth + 3, 6), 0xff15151c));
        }
    }

    EXPECT_EQ (PeakMeter::barFraction (0.00001f), 0.0f);
    EXPECT_EQ (PeakMeter::barFraction (0.001f), 0.0f); // -60 dBFS
    // The scale is linear in decibels from -60 to 0: gain 0.1 is -20 dB, and (60 - 20) / 60 = 2/3.
    EXPECT_NEAR (PeakMeter::barFraction (0.1f), 2.0f / 3.0f, 1e-5f);
    EXPECT_EQ (PeakMeter::barFraction (1.0f), 1.0f);
}

// The arguments of setLevels are level and hold for the first row, then level and hold for the
// second. At 121 px wide, a hold of -30 dB lands at x = 60.
TEST (PeakMeterTest, RowsFollowTheChannelCount)
{
    PeakMeter meter;
    meter.setBounds (0, 0, 121, 21);
    // Row 0 silent with a hold tick at half scale (-30 dBFS), row 1 at -6 dB.
    meter.setLevels (0.0f, 0.0316228f, 0.5f, 0.0f);

    // Mono: one full-height row from the first pair; the second pair is ignored.
    auto mono = snapshot (meter);
    EXPECT_TRUE (near (mono.getPixelAt (10, 5), 0xff15151c));
    // This pixel lies where the second row would be in stereo. It would be green here if the
    // second pair were drawn in mono.
    EXPECT_TRUE (near (mono.getPixelAt (10, 15), 0xff15151c));
    EXPECT_TRUE (near (mono.getPixelAt (60, 10), 0xffffffff, 60)); // the hold tick stands on an empty row
    EXPECT_TRUE (near (mono.getPixelAt (10, 10), 0xff15151c));     // no divider

    meter.setNumChannels (2);
    auto stereo = snapshot (meter);
    EXPECT_TRUE (near (stereo.getPixelAt (10, 4), 0xff15151c));
    EXPECT_TRUE (near (stereo.getPixelAt (10, 16), 0xff90ee90));
    EXPECT_TRUE (near (stereo.getPixelAt (60, 4), 0xffffffff, 60));
    // Height 21 puts the divider on the middle line, y = 10. It is read at x = 30, clear of the
    // hold tick at x = 60.
    EXPECT_TRUE (near (stereo.getPixelAt (30, 10), 0xff3a3a48)); // divider between the rows
}

//==============================================================================
TEST (MonoLinkDotTest, DrawsItsStateAndNothingWhenTooSmall)
{
    MonoLinkDot dot;
    dot.setBounds (0, 0, 20, 20);
    EXPECT_TRUE (near (snapshot (dot).getPixelAt (10, 10), 0xff10101a));
    dot.setToggleState (true, juce::dontSendNotification);
    EXPECT_TRUE (near (snapshot (dot).getPixelAt (10, 10), 0xff2f7a3a));

    // Covers too narrow, too low and both at once. The toggle is still on from above, so even the
    // lit state must leave the image empty.
    for (auto size : { juce::Point<int> (2, 20), juce::Point<int> (20, 2), juce::Point<int> (1, 1) })
    {
        dot.setSize (size.x, size.y);
        EXPECT_TRUE (fullyTransparent (snapshot (dot))) << size.toString();
    }
}

//==============================================================================
struct RoutingComboTest : ::testing::Test
{
    RoutingComboTest()
    {
        combo.setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xff202030));
        combo.setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff505060));
        combo.setColour (juce::ComboBox::textColourId, juce::Colours::white);
        combo.setLookAndFeel (&lookAndFeel.get());
        combo.setBounds (0, 0, 90, 30);
    }
    // The combo refers to the look-and-feel without owning it, so it is detached before the shared
    // pointer lets go.
    ~RoutingComboTest() override { combo.setLookAndFeel (nullptr); }

    // Replaces the combo's only item and paints the closed box. Item ids must not be 0, because
    // JUCE uses 0 for no selection; empty text therefore selects 0 and gives the empty box.
    juce::Image showing (const juce::String& text)
    {
        combo.clear (juce::dontSendNotification);
        if (text.isNotEmpty())
            combo.addItem (text, 1);
        combo.setSelectedId (text.isNotEmpty() ? 1 : 0, juce::dontSendNotification);
        return snapshot (combo);
    }

    // JUCE builds the text label as a child of the combo and recreates it when the look-and-feel
    // changes, so fetch it afresh rather than keeping the reference.
    juce::Label& label() { return *dynamic_cast<juce::Label*> (combo.getChildComponent (0)); }

    juce::SharedResourcePointer<RoutingComboLookAndFeel> lookAndFeel;
    juce::ComboBox combo;
};

TEST_F (RoutingComboTest, ClosedBoxShowsOnlyTheLeadingChannelNumber)
{
    const auto empty = showing ({});
    const auto numberOnly = showing ("12");

    EXPECT_TRUE (imagesEqual (showing ("12 Vocal mic"), numberOnly));
    EXPECT_FALSE (imagesEqual (showing ("13 Vocal mic"), numberOnly));
    EXPECT_FALSE (imagesEqual (numberOnly, empty));

    // A name without a number is shown whole, in the combo font, not as a big bold token.
    const auto name = showing ("Vocal mic 12");
    EXPECT_FALSE (imagesEqual (name, empty));
    // If the 12 at the end were picked out or dropped, one of these two comparisons would find
    // equal images. The text has to start with the number to be shortened.
    EXPECT_FALSE (imagesEqual (name, showing ("Vocal mic")));

    // A digit beyond Latin-1 is not a channel number.
    EXPECT_FALSE (imagesEqual (showing (juce::String (juce::CharPointer_UTF8 ("\xd9\xa1\xd9\xa2 x"))),
                               showing (juce::String (juce::CharPointer_UTF8 ("\xd9\xa1\xd9\xa2")))));
}

TEST_F (RoutingComboTest, BoxHasNoArrowAndDisabledTextIsDimmed)
{
    const auto image = showing ({});
    EXPECT_TRUE (near (image.getPixelAt (45, 15), 0xff202030));
    EXPECT_TRUE (near (image.getPixelAt (82, 15), 0xff202030)); // where the default look draws its arrow
    EXPECT_TRUE (near (image.getPixelAt (0, 15), 0xff505060, 40));

    // Finds the strongest red value in the image. With white text on black that is the text
    // itself, since the outline's red is only 0x50.
    const auto brightest = [] (const juce::Image& img)
    {
        int best = 0;
        for (int y = 0; y < img.getHeight(); ++y)
            for (int x = 0; x < img.getWidth(); ++x)
                best = juce::jmax (best, (int) img.getPixelAt (x, y).getRed());
        return best;
    };
    combo.setColour (juce::ComboBox::backgroundColourId, juce::Colours::black);
    const auto enabled = brightest (showing ("7"));
    juce::Component parent;
    parent.addAndMakeVisible (combo);
    parent.setEnabled (false); // an ancestor disabled dims the text too
    const auto disabled = brightest (showing ("7"));
    parent.removeChildComponent (&combo);

    EXPECT_GT (enabled, 240);
    // White at half opacity over black gives about 128, which is why the background was set to
    // black first.
    EXPECT_NEAR (disabled, 128, 24);
}

TEST_F (RoutingComboTest, TextUsesTheWholeBoxInTheComboFont)
{
    struct Case
    {
        int width, height;
        juce::Rectangle<int> labelBounds;
        float fontHeight;
    };
    // The label is inset 2 px at the sides and 1 px above and below, so 90x20 gives 86x18, and 3x1
    // stops at zero instead of going negative. The font heights fit 0.55 of the box height held
    // between 14 and 17: 28 gives 15.4, while 20 would give 11 and 40 would give 22.
    for (const auto& c : { Case { 90, 20, { 2, 1, 86, 18 }, 14.0f }, Case { 90, 28, { 2, 1, 86, 26 }, 15.4f },
                           Case { 90, 40, { 2, 1, 86, 38 }, 17.0f }, Case { 3, 1, { 2, 1, 0, 0 }, 14.0f } })
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        combo.setSize (c.width, c.height);
        EXPECT_EQ (label().getBounds(), c.labelBounds);
        EXPECT_NEAR (label().getFont().getHeight(), c.fontHeight, 0.01f);
    }
}

// A stereo strip's input row: the mono-link dot sits over the inner ends of the two combos.
// A word there ("(none)" in either language) is drawn whole beside the dot, not under it.
TEST_F (RoutingComboTest, AWordKeepsClearOfTheMonoLinkDot)
{
    juce::Component row;
    row.setSize (150, 40);
    juce::ComboBox right;
    right.setLookAndFeel (&lookAndFeel.get());
    MonoLinkDot dot;
    for (auto* box : { &combo, &right })
    {
        box->setColour (juce::ComboBox::backgroundColourId, juce::Colours::black);
        box->setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff505060));
        box->setColour (juce::ComboBox::textColourId, juce::Colours::white);
        row.addAndMakeVisible (*box);
    }
    row.addAndMakeVisible (dot);
    // The dot spans x = 65 to 85 in the row. That is 61 to 81 inside the left box and -11 to 9
    // inside the right one, so left text must end by 61 and right text must start at 9 or later.
    combo.setBounds (4, 6, 70, 26);
    right.setBounds (76, 6, 70, 26);
    dot.setBounds (65, 9, 20, 20);

    // The columns of a box where its text shows.
    const auto textColumns = [] (juce::ComboBox& box)
    {
        const auto image = box.createComponentSnapshot (box.getLocalBounds(), true, 1.0f);
        juce::Range<int> columns;
        for (int x = 0; x < image.getWidth(); ++x)
            for (int y = 3; y < image.getHeight() - 3; ++y)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                {
                    // The first hit starts the range afresh, because a union with the default
                    // empty range would stretch it back to 0. The end is exclusive, hence x + 1.
                    columns = columns.isEmpty() ? juce::Range<int> (x, x + 1) : columns.getUnionWith (x);
                    columns = columns.getUnionWith (x + 1);
                }
        return columns;
    };

    for (const auto* word : { "(none)", "(ninguno)", "(ninguna entrada)" })
    {
        SCOPED_TRACE (word);
        for (auto* box : { &combo, &right })
        {
            box->clear (juce::dontSendNotification);
            box->addItem (juce::String (juce::CharPointer_UTF8 (word)), 1);
            box->setSelectedId (1, juce::dontSendNotification);
        }
        const auto underDot = [&] (juce::ComboBox& box)
        { return box.getLocalArea (&row, dot.getBounds()).getHorizontalRange(); };

        const auto left = textColumns (combo), shownRight = textColumns (right);
        EXPECT_FALSE (left.isEmpty());
        EXPECT_FALSE (shownRight.isEmpty());
        EXPECT_LE (left.getEnd(), underDot (combo).getStart()) << "left text ends at " << left.getEnd();
        EXPECT_GE (shownRight.getStart(), underDot (right).getEnd()) << "right text starts at " << shownRight.getStart();
    }

    // A channel number stays centred in its box.
    combo.clear (juce::dontSendNotification);
    combo.addItem ("12 Analog", 1);
    combo.setSelectedId (1, juce::dontSendNotification);
    const auto number = textColumns (combo);
    // The box is 70 px wide, so its centre is 35. A number does not move aside for the dot as a
    // word does.
    EXPECT_NEAR (number.getStart() + number.getLength() / 2, 35, 3);
    right.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (CpuBarTest, ClampsAndRepaintsOnlyOnAChange)
{
    ShownInWindow<CpuBar> shown;
    auto& bar = shown.widget;

    bar.setLoad (120.0f, -5.0f);
    EXPECT_EQ (bar.getAvgPercent(), 100.0f);
    EXPECT_EQ (bar.getPeakPercent(), 0.0f);
    test::pumpMessagesFor (150);
    EXPECT_GT (bar.paints, 0);

    shown.settle();
    // Clamps to the same 100 and 0 as before, so no paint may follow even though the arguments
    // changed.
    bar.setLoad (150.0f, -1.0f);
    test::pumpMessagesFor (150);
    EXPECT_EQ (bar.paints, 0);

    bar.setLoad (std::numeric_limits<float>::quiet_NaN(), 0.0f);
    EXPECT_EQ (bar.getAvgPercent(), 0.0f);
}

TEST (CpuBarTest, FillColourStepsUpWithTheLoad)
{
    struct Case
    {
        float average;
        juce::uint32 colour;
    };
    // The values sit on both sides of the steps at 50 and 80, and show that the boundary itself
    // takes the brighter colour. A width of 101 gives one pixel per percent, so the sample 3 px
    // past the load falls on empty track.
    for (const auto& c : { Case { 0.0f, 0xff20202c }, Case { 49.9f, 0xff4a90d9 }, Case { 50.0f, 0xff6bbeff },
                           Case { 79.9f, 0xff6bbeff }, Case { 80.0f, 0xff9adfff } })
    {
        SCOPED_TRACE (c.average);
        CpuBar bar;
        bar.setBounds (0, 0, 101, 9);
        bar.setLoad (c.average, 0.0f);
        const auto image = snapshot (bar);
        EXPECT_TRUE (near (image.getPixelAt (4, 4), c.colour));
        EXPECT_TRUE (near (image.getPixelAt ((int) c.average + 3, 4), 0xff20202c)); // the fill stops at the load
    }

    // A 1-pixel bar has no room for a fill.
    CpuBar thin;
    thin.setBounds (0, 0, 1, 9);
    thin.setLoad (100.0f, 0.0f);
    const auto pixel = snapshot (thin).getPixelAt (0, 4);
    EXPECT_FALSE (near (pixel, 0xff9adfff, 40));
}

TEST (CpuBarTest, PeakTickNeedsMoreThanHalfAPercent)
{
    CpuBar bar;
    bar.setBounds (0, 0, 401, 9);

    // The tick is 1.5 px wide and half covers its pixels, so "drawn" means clearly lighter.
    const auto lightness = [&bar] (int x) { return (int) snapshot (bar).getPixelAt (x, 4).getRed(); };

    // At 401 px wide, one percent is 4 px, with a half-pixel offset: 0.6 * 4 + 0.5 = 2.9. Exactly
    // 0.5 percent must draw nothing, so the limit is exclusive.
    bar.setLoad (0.0f, 0.6f); // x = 2.9
    EXPECT_GT (lightness (2), 0x80);

    bar.setLoad (0.0f, 0.5f);
    EXPECT_TRUE (near (snapshot (bar).getPixelAt (2, 4), 0xff20202c));

    bar.setLoad (0.0f, 50.0f); // x = 200.5
    EXPECT_TRUE (near (snapshot (bar).getPixelAt (200, 4), 0xffffffff, 70));
}

//==============================================================================
TEST (UIStateTest, ActivityIsRecentForAQuarterSecondAcrossTheCounterWrap)
{
    struct Case
    {
        juce::uint32 stamp, now;
        bool recent;
    };
    // A stamp of 0 means no activity yet, so it is not recent even at time 100. From 1000, an age
    // of 249 ms counts and 250 does not. Across the wrap, 0xfffffff0 to 0x50 is 96 ms and to 0x100
    // is 272 ms. A time slightly before the stamp, 990 against 1000, still counts as recent.
    for (const auto& c :
         { Case { 0, 100, false }, Case { 1000, 1000, true }, Case { 1000, 1249, true }, Case { 1000, 1250, false },
           Case { 0xfffffff0u, 0x50, true }, Case { 0xfffffff0u, 0x100, false }, Case { 1000, 990, true } })
    {
        SCOPED_TRACE (juce::String (c.stamp) + " " + juce::String (c.now));
        UIActivityTracker::stampAt (c.stamp);
        EXPECT_EQ (UIActivityTracker::get(), c.stamp);
        EXPECT_EQ (UIActivityTracker::isRecent (c.now), c.recent);
    }

    UIActivityTracker::stamp();
    EXPECT_NE (UIActivityTracker::get(), 0u);
    EXPECT_TRUE (UIActivityTracker::isRecent());
    // Back to the no-activity value, so the global stamp does not leak into other tests.
    UIActivityTracker::stampAt (0);
}

TEST (UIStateTest, AltLatchActsAsAHeldAltKey)
{
    const juce::ModifierKeys none, alt (juce::ModifierKeys::altModifier);
    EXPECT_FALSE (TouchModifiers::isAltDown (none));
    EXPECT_TRUE (TouchModifiers::isAltDown (alt));

    TouchModifiers::altLatch() = true;
    EXPECT_TRUE (TouchModifiers::isAltDown (none));
    // The latch is global and has to be released here. The checks above use EXPECT, which carries
    // on after a failure, so this line is still reached.
    TouchModifiers::altLatch() = false;
}
} // namespace
} // namespace ko
