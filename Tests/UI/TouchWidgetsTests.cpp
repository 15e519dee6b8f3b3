/*
 * Drives the on-screen keyboard and the channel number pad through their own key buttons and
 * checks the resulting text, callbacks and geometry. Most clicks use triggerClick, which JUCE
 * delivers as a message, so the helpers pump the message loop before a test looks at the outcome.
 * Where focus or the kind of input device matters, presses go through a desktop window's peer
 * instead. Pad callbacks write to one shared list, so the order of pick and close is checked too.
 * The last test compares the polling visibility check with JUCE's own answer.
 */
#include <gtest/gtest.h>

#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/ChannelNumberPad.h"
#include "UI/Main/TouchKeyboard.h"
#include "UI/Main/UIState.h"

#include <vector>

namespace ko
{
namespace
{
// A desktop window whose peer receives synthesized presses, so they take JUCE's whole
// mouse path (focus changes, listeners, input source type) as a real press would.
struct Window : juce::Component
{
    ~Window() override
    {
        removeFromDesktop();
        // Detaches without deleting, so the components passed to show have to be owned elsewhere.
        removeAllChildren(); // the children belong to the test
    }

    void show (std::initializer_list<juce::Component*> children)
    {
        test::tolerateXErrors();
        setBounds (20, 20, 560, 320);
        for (auto* c : children)
            addAndMakeVisible (c);
        addToDesktop (0);
        setVisible (true);
        test::pumpMessagesFor (100);
    }

    // Sends a button-down and then a button-up at the target's centre. A failed ASSERT only leaves
    // this helper; the calling test carries on with the failure recorded.
    void press (juce::Component* target, juce::MouseInputSource::InputSourceType type)
    {
        ASSERT_NE (target, nullptr);
        ASSERT_NE (getPeer(), nullptr);
        // The peer expects positions relative to the window. For a 300 x 24 editor at (10, 10) the
        // local centre (150, 12) becomes (160, 22).
        const auto centre = getLocalPoint (target, target->getLocalBounds().getCentre()).toFloat();
        const auto pressure = juce::MouseInputSource::defaultPressure;
        getPeer()->handleMouseEvent (type, centre, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                     pressure, 0.0f, juce::Time::currentTimeMillis());
        // Empty modifiers mean no button is down any more, which JUCE takes as the release.
        getPeer()->handleMouseEvent (type, centre, juce::ModifierKeys(), pressure, 0.0f,
                                     juce::Time::currentTimeMillis() + 20);
        test::pumpMessagesFor (20);
    }
};

struct TouchKeyboardTest : ::testing::Test, juce::TextEditor::Listener
{
    TouchKeyboardTest() { editor.addListener (this); }
    ~TouchKeyboardTest() override { editor.removeListener (this); }

    void textEditorTextChanged (juce::TextEditor&) override { ++changes; }

    // triggerClick posts the click rather than performing it, so without the pump the editor would
    // still hold the old text on return.
    void tap (const juce::String& label)
    {
        auto* key = keyboard.findKey (label);
        ASSERT_NE (key, nullptr) << label;
        key->triggerClick();
        test::pumpMessagesFor (5);
    }

    juce::TextEditor editor;
    // Built from the editor, which must stay declared above so that it is constructed first and
    // destroyed last.
    TouchKeyboard keyboard { editor };
    int changes = 0;
};

TEST_F (TouchKeyboardTest, KeysTypeLowerCaseAtTheCaret)
{
    tap ("Q");
    tap ("1");
    EXPECT_EQ (editor.getText(), "q1");

    // The caret sits between a and c, so B gives "abc", the space gives "ab c", and the caret ends
    // at 3.
    editor.setText ("ac", false);
    editor.setCaretPosition (1);
    tap ("B");
    tap (" ");
    EXPECT_EQ (editor.getText(), "ab c");
    EXPECT_EQ (editor.getCaretPosition(), 3);
}

TEST_F (TouchKeyboardTest, BackspaceDeletesOneCharacterOrTheSelection)
{
    tap ("<");
    EXPECT_EQ (editor.getText(), "");

    editor.setText ("hello world", false);
    editor.setCaretPosition (11);
    tap ("<");
    EXPECT_EQ (editor.getText(), "hello worl"); // one character, not the word

    // The region is "hello " with its space. A selection is removed as a whole, without also
    // taking a neighbouring character.
    editor.setHighlightedRegion ({ 0, 6 });
    tap ("<");
    EXPECT_EQ (editor.getText(), "worl");
}

TEST_F (TouchKeyboardTest, ClearEmptiesTheEditorWithOneNotification)
{
    editor.setText ("session", false);
    test::pumpMessagesFor (20);
    // Whatever setText set off has been delivered by now, so the count covers Clear alone.
    changes = 0;

    tap (juce::translate ("Clear"));
    test::pumpMessagesFor (20);
    EXPECT_EQ (editor.getText(), "");
    EXPECT_EQ (changes, 1);
}

TEST_F (TouchKeyboardTest, KeysLeaveTheFocusInTheEditor)
{
    // Peer presses are needed here, because triggerClick skips the mouse handling in which JUCE
    // may move the focus to a clicked component.
    Window window;
    editor.setBounds (10, 10, 300, 24);
    keyboard.setBounds (10, 40, 520, 240);
    window.show ({ &editor, &keyboard });

    editor.setText ("ac", false);
    editor.grabKeyboardFocus();
    // The window system grants focus in its own time; if it never comes, the checks below would
    // mean nothing.
    ASSERT_TRUE (test::pumpUntil ([this] { return editor.hasKeyboardFocus (true); }, 1000));
    editor.setCaretPosition (1);

    window.press (keyboard.findKey ("B"), juce::MouseInputSource::InputSourceType::mouse);
    window.press (keyboard.findKey ("D"), juce::MouseInputSource::InputSourceType::mouse);

    EXPECT_TRUE (editor.hasKeyboardFocus (true));
    EXPECT_EQ (editor.getText(), "abdc");
}

TEST_F (TouchKeyboardTest, LayoutCentresRowsAndShrinksToNothing)
{
    ASSERT_EQ (keyboard.getNumKeys(), 39);
    keyboard.setSize (520, 240);

    struct Case
    {
        const char* label;
        juce::Rectangle<int> bounds;
    };
    // Five rows of 42 with gaps of 4 take 226, leaving 7 above and below in 240. Ten keys of 46
    // with nine gaps take 496, so that row starts at (520 - 496) / 2 = 12; nine keys of 52 take
    // 500 and start at 10.
    for (const auto& c :
         { Case { "1", { 12, 7, 46, 42 } }, Case { "0", { 462, 7, 46, 42 } }, Case { "Q", { 12, 53, 46, 42 } },
           Case { "P", { 462, 53, 46, 42 } }, Case { "A", { 10, 99, 52, 42 } }, Case { "Z", { 10, 145, 59, 42 } },
           Case { "<", { 451, 145, 59, 42 } }, Case { " ", { 109, 191, 403, 42 } } })
        EXPECT_EQ (keyboard.findKey (c.label)->getBounds(), c.bounds) << c.label;
    EXPECT_EQ (keyboard.findKey (juce::translate ("Clear"))->getBounds(), juce::Rectangle<int> (8, 191, 97, 42));

    // The last row keeps 8 pixels free on each side at full size, already more than 11 together,
    // so the width has to stop at 0 instead of going negative.
    keyboard.setSize (11, 240);
    for (int i = 0; i < keyboard.getNumKeys(); ++i)
        EXPECT_EQ (keyboard.getKey (i)->getWidth(), 0) << i;

    // Four gaps of 4 need 16 pixels, more than the 9 given, so the key height stops at 0 as well.
    keyboard.setSize (520, 9);
    for (int i = 0; i < keyboard.getNumKeys(); ++i)
        EXPECT_EQ (keyboard.getKey (i)->getHeight(), 0) << i;
}

TEST (TouchKeyboardTapTogglerTest, MouseAndPenPressesDoNotCallOnTap)
{
    // JUCE 7 makes no touch input source on Linux (even a synthesized touch press is
    // dropped), so only the presses that must be ignored can be driven here.
    juce::TextEditor editor;
    TouchKeyboard::TapToggler toggler;
    int taps = 0;
    toggler.onTap = [&taps] { ++taps; };
    editor.addMouseListener (&toggler, false);

    Window window;
    editor.setBounds (10, 10, 300, 24);
    window.show ({ &editor });

    using Type = juce::MouseInputSource::InputSourceType;
    window.press (&editor, Type::mouse);
    window.press (&editor, Type::pen);
    EXPECT_TRUE (editor.hasKeyboardFocus (true)); // the presses did reach the editor
    EXPECT_EQ (taps, 0);

    // The toggler is destroyed before the editor, which would otherwise be left with a pointer to
    // a dead listener.
    editor.removeMouseListener (&toggler);
}

//==============================================================================
struct ChannelNumberPadTest : ::testing::Test
{
    // Entries for the given 1-based channel numbers; the pad works with 0-based values.
    std::unique_ptr<ChannelNumberPad> makePad (const std::vector<int>& numbers)
    {
        // Names carry the 1-based number and ids the 0-based one: channel 12 is "In 12" with id
        // 11, and picking it records "pick 11".
        juce::StringArray names;
        juce::Array<int> ids;
        for (auto n : numbers)
        {
            names.add ("In " + juce::String (n));
            ids.add (n - 1);
        }
        auto pad = std::make_unique<ChannelNumberPad> (
            "Input", names, ids, [this] (int channel) { events.push_back ("pick " + juce::String (channel)); });
        pad->onClose = [this] { events.push_back ("close"); };
        return pad;
    }

    static std::vector<int> range (int count)
    {
        std::vector<int> numbers;
        for (int n = 1; n <= count; ++n)
            numbers.push_back (n);
        return numbers;
    }

    // The channel numbers (1-based) the list shows.
    static std::vector<int> listed (const ChannelNumberPad& pad, const std::vector<int>& numbers)
    {
        std::vector<int> result;
        // Filtered rows are indexes into the order given to makePad, so numbers must be the same
        // list the pad was built from.
        for (auto row : pad.getFilteredRows())
            result.push_back (numbers[(size_t) row]);
        return result;
    }

    // Clicks one key per character, so '<' and 'C' in the string are keys of the pad too. The pump
    // lets each click take effect before the next; an empty string clicks nothing.
    static void type (ChannelNumberPad& pad, const char* keys)
    {
        for (auto* k = keys; *k != 0; ++k)
        {
            auto* key = pad.findKey (juce::String::charToString ((juce::juce_wchar) *k));
            ASSERT_NE (key, nullptr) << *k;
            key->triggerClick();
            test::pumpMessagesFor (2);
        }
    }

    std::vector<juce::String> events;
};

TEST_F (ChannelNumberPadTest, TypedDigitsFilterAndPickAnExactUniqueMatch)
{
    const auto all = range (48);

    struct Case
    {
        const char* keys;
        std::vector<int> shown;
        std::vector<juce::String> events;
        const char* display;
    };
    // A channel is listed when its number starts with the typed digits. "4" leaves ten matches, so
    // nothing is picked; "12" and "48" are each complete and the sole match, so pick is followed
    // by close. No number starts with 0 or 49, which empties the list but closes nothing.
    const std::vector<Case> cases {
        { "", all, {}, "\xe2\x80\x94" },
        { "0", {}, {}, "0" },
        { "0<", all, {}, "\xe2\x80\x94" },
        { "<", all, {}, "\xe2\x80\x94" },
        { "4", { 4, 40, 41, 42, 43, 44, 45, 46, 47, 48 }, {}, "4" },
        { "12", { 12 }, { "pick 11", "close" }, "12" },
        { "48", { 48 }, { "pick 47", "close" }, "48" },
        { "49", {}, {}, "49" },
        { "4C", all, {}, "\xe2\x80\x94" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.keys);
        // A pad keeps its digits even after a pick, so each case gets a new one and an empty event
        // list.
        events.clear();
        auto pad = makePad (all);
        type (*pad, c.keys);

        EXPECT_EQ (listed (*pad, all), c.shown);
        EXPECT_EQ (pad->getNumRows(), (int) c.shown.size());
        EXPECT_EQ (events, c.events);
        EXPECT_EQ (pad->getDisplayText(), juce::String (juce::CharPointer_UTF8 (c.display)));
    }
}

TEST_F (ChannelNumberPadTest, ThreeDigitsAtMostAndNoPickOnAPrefix)
{
    // The fourth digit is dropped, leaving 100. Both numbers start with it, so both stay listed
    // and neither is picked.
    auto wide = makePad ({ 1001, 1002 });
    type (*wide, "1001");
    EXPECT_EQ (wide->getTypedDigits(), "100");
    EXPECT_EQ (listed (*wide, { 1001, 1002 }), (std::vector<int> { 1001, 1002 }));
    EXPECT_TRUE (events.empty());

    // "12" names only 123 here, but not exactly: it waits for the next digit.
    auto prefix = makePad ({ 1, 2, 3, 123 });
    type (*prefix, "12");
    EXPECT_EQ (listed (*prefix, { 1, 2, 3, 123 }), std::vector<int> { 123 });
    EXPECT_TRUE (events.empty());
    type (*prefix, "3");
    EXPECT_EQ (events, (std::vector<juce::String> { "pick 122", "close" }));
}

TEST_F (ChannelNumberPadTest, ListClicksPickAndCloseButtonOnlyCloses)
{
    auto pad = makePad (range (8));
    // Among 1 to 8 the digit 5 is already an exact and sole match, so this is the case where only
    // its length holds back the pick.
    type (*pad, "5");
    ASSERT_EQ (pad->getNumRows(), 1);
    EXPECT_TRUE (events.empty()); // a single digit never picks by itself

    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent click (source, {}, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, pad.get(), pad.get(), now, {}, now, 1,
                                  false);
    pad->listBoxItemClicked (1, click); // beyond the matches
    EXPECT_TRUE (events.empty());
    // Row 0 counts within the filtered list, so it is channel 5 with value 4, not channel 1.
    pad->listBoxItemClicked (0, click);
    EXPECT_EQ (events, (std::vector<juce::String> { "pick 4", "close" }));

    events.clear();
    pad->getCloseButton().triggerClick();
    test::pumpMessagesFor (5);
    EXPECT_EQ (events, std::vector<juce::String> { "close" });
}

TEST_F (ChannelNumberPadTest, RowsPaintNamesAndNothingBeyondTheMatches)
{
    auto pad = makePad (range (3));
    const auto render = [&pad] (int row, bool selected)
    {
        juce::Image image (juce::Image::ARGB, 200, 34, true);
        juce::Graphics g (image);
        pad->paintListBoxItem (row, g, 200, 34, selected);
        return image;
    };
    const auto inked = [] (const juce::Image& image, int x0, int x1)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = x0; x < x1; ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return true;
        return false;
    };

    const auto plain = render (0, false);
    EXPECT_TRUE (inked (plain, 10, 60));
    EXPECT_FALSE (inked (plain, 0, 10)); // text starts at x 10

    const auto selected = render (0, true);
    // This pixel lies left of the text, so its alpha is that of the selection fill alone.
    EXPECT_EQ (selected.getPixelAt (2, 2).getAlpha(), 0x66);

    // Three channels give rows 0 to 2. These rows are drawn as selected, so not even the selection
    // fill may appear.
    EXPECT_FALSE (inked (render (3, true), 0, 200));
    EXPECT_FALSE (inked (render (-1, true), 0, 200));
}

TEST_F (ChannelNumberPadTest, LayoutAtItsOwnSize)
{
    auto pad = makePad (range (4));
    ASSERT_EQ (pad->getBounds(), juce::Rectangle<int> (0, 0, 236, 448));

    EXPECT_EQ (pad->getCloseButton().getBounds(), juce::Rectangle<int> (198, 6, 30, 26));
    EXPECT_EQ (pad->getMatchList().getBounds(), juce::Rectangle<int> (8, 264, 220, 178));

    struct Case
    {
        const char* label;
        juce::Rectangle<int> bounds;
    };
    // The three columns share 216 pixels; less two gaps of 4, the 208 left split into 69, 69 and
    // 70. Rows are 44 apart, so C on the fourth is at 82 + 3 * 44 = 214.
    for (const auto& c :
         { Case { "1", { 10, 82, 69, 40 } }, Case { "2", { 83, 82, 69, 40 } }, Case { "3", { 156, 82, 70, 40 } },
           Case { "C", { 10, 214, 69, 40 } }, Case { "<", { 156, 214, 70, 40 } } })
        EXPECT_EQ (pad->findKey (c.label)->getBounds(), c.bounds) << c.label;

    pad->setSize (10, 10);
    EXPECT_EQ (pad->getMatchList().getHeight(), 0);
    EXPECT_EQ (pad->findKey ("5")->getWidth(), 0);
}

TEST (ChannelNumberPadPlacementTest, BesideTheTargetAndInsideTheOwner)
{
    // x is the target's right edge plus 8 and y its top less 40, both then kept 8 inside the
    // owner. At the right edge 1188 becomes 1200 - 236 - 8 = 956; near the bottom 660 becomes 800
    // - 448 - 8 = 344.
    struct Case
    {
        juce::Rectangle<int> target;
        juce::Point<int> expected;
    };
    // Owner 1200 x 800, pad 236 x 448.
    for (const auto& c : {
             Case { { 100, 300, 80, 24 }, { 188, 260 } },  // right of the control, 40 above its top
             Case { { 100, 20, 80, 24 }, { 188, 8 } },     // near the top
             Case { { 1100, 300, 80, 24 }, { 956, 260 } }, // near the right edge: pulled in
             Case { { 100, 700, 80, 24 }, { 188, 344 } },  // near the bottom: pulled up
             Case { { -200, 300, 80, 24 }, { 8, 260 } },   // left of the owner
         })
        EXPECT_EQ (ChannelNumberPad::placementFor (c.target, 1200, 800, 236, 448), c.expected) << c.target.toString();

    // An owner smaller than the pad still keeps the pad at its top-left margin.
    EXPECT_EQ (ChannelNumberPad::placementFor ({ 100, 300, 80, 24 }, 100, 100, 236, 448), juce::Point<int> (8, 8));
}
} // namespace
} // namespace ko

// The polling timers' showing test gives the framework's answer for every way a component
// can be out of sight, while asking the window system far less often.
TEST (PollingVisibilityTest, AgreesWithIsShowing)
{
    ko::test::tolerateXErrors();
    juce::Component window, panel, child;
    window.setBounds (0, 0, 200, 200);
    window.addAndMakeVisible (panel);
    panel.addAndMakeVisible (child);

    const auto check = [&] (const char* when) {
        EXPECT_EQ (ko::isShowingForPolling (child), child.isShowing()) << when;
    };

    check ("the window is not on the desktop");
    window.addToDesktop (0);
    window.setVisible (true);
    ko::test::pumpMessagesFor (50);
    check ("everything visible");
    // Agreement alone would also hold if both answered false throughout, so the visible case is
    // pinned to true.
    EXPECT_TRUE (ko::isShowingForPolling (child));
    // From here each level is hidden in turn and the previous one restored first, so a single
    // cause keeps the child out of sight at each check.
    panel.setVisible (false);
    check ("a parent hidden");
    panel.setVisible (true);
    child.setVisible (false);
    check ("the component hidden");
    child.setVisible (true);
    window.setVisible (false);
    check ("the window hidden");
    window.removeFromDesktop();
}
