/*
 * Exercises the main window's commands: tapped and typed tempo, quitting, the help menu and the
 * restored bounds of the settings window. The clock, message boxes, folder opener and menu actions
 * are passed in as lambdas, so a test can script the input and record what comes back. Tempo tests
 * push a value through the tap or dialog functions into a rack, then read it back from the delays
 * placed in its slots. The quit tests reuse one session for a whole table of cases, so counters,
 * file and flags are set again before each request.
 */
#include <gtest/gtest.h>

#include "Platform/DesktopOpen.h"
#include "Rack/TempoSync.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/TapTempo.h"

#include "Rack/RackFixture.h"
#include "Session/SessionFixture.h"

#include <map>
#include <optional>
#include <vector>

using ko::RackChannel;
using ko::TapTempo;

namespace
{
//==============================================================================
// Tap tempo

struct TapCase
{
    const char* name;
    // Clock readings in milliseconds, handed out one per tap.
    std::vector<juce::uint32> taps;
    // What the last tap returned; results of earlier taps are overwritten and not checked. Empty
    // means there was no usable interval.
    std::optional<float> tempoAfterLast;
    // How many tap times are still held after the last tap.
    size_t kept;
};

// The intervals are sorted, the one at index n / 2 is taken, and the tempo is 60000 divided by it.
// Taps at 0, 100, 300, 600 and 1000 give intervals 100, 200, 300 and 400; index 2 is 300 ms, hence
// 200 BPM.
TEST (TapTempoTaps, TempoComesFromTheUpperMiddleIntervalOfTheRecentTaps)
{
    // 256 ms before the 32-bit counter wraps. Adding 500 lands on 244, yet the unsigned difference
    // between the two readings is still 500 ms, so the tempo must be 120.
    const juce::uint32 nearWrap = 0xFFFFFF00u;
    // Edges to keep: a gap of 3000 ms still counts and gives 20 BPM, while 3001 ms drops all
    // earlier taps. A 40 ms interval would be 1500 BPM and is clamped to 999. A zero interval
    // yields no tempo, but both taps stay recorded.
    const TapCase cases[] = {
        { "two taps", { 0, 500 }, 120.0f, 2 },
        { "one tap", { 0 }, std::nullopt, 1 },
        { "two intervals: the larger", { 0, 400, 1000 }, 100.0f, 3 },
        { "three intervals: the middle", { 0, 100, 300, 600 }, 300.0f, 4 },
        { "four intervals: the third smallest", { 0, 100, 300, 600, 1000 }, 200.0f, 5 },
        { "one late tap among steady ones", { 0, 500, 1000, 1600, 2100 }, 120.0f, 5 },
        // All six would give intervals 100 100 100 500 500 (tempo 600); the last five give 120.
        { "only the last five taps", { 0, 100, 200, 300, 800, 1300 }, 120.0f, 5 },
        { "gap over 3000 ms restarts", { 0, 3001 }, std::nullopt, 1 },
        { "gap of exactly 3000 ms", { 0, 3000 }, 20.0f, 2 },
        { "restart forgets the old intervals", { 0, 1000, 4001, 4501 }, 120.0f, 2 },
        { "fast taps clamp to 999", { 0, 40 }, 999.0f, 2 },
        { "same millisecond", { 0, 0 }, std::nullopt, 2 },
        { "counter wraps between taps", { nearWrap, nearWrap + 500u }, 120.0f, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        size_t next = 0;
        // This lambda is the clock. The index moves on at every call, so tap() has to read the
        // clock once per tap; a second read would skip a time and run past the end of the vector.
        TapTempo taps ([&] { return c.taps[next++]; });
        std::optional<float> tempo;

        for (size_t i = 0; i < c.taps.size(); ++i)
            tempo = taps.tap();

        // An ASSERT leaves the whole test, so the dereferences below are reached only when both
        // sides agree on having a value.
        ASSERT_EQ (tempo.has_value(), c.tempoAfterLast.has_value());
        if (tempo.has_value())
        {
            EXPECT_FLOAT_EQ (*tempo, *c.tempoAfterLast);
        }
        EXPECT_EQ (taps.getTapTimes().size(), c.kept);
        // Holds after a restart too: the tap that came too late becomes the first of the new
        // sequence.
        EXPECT_EQ (taps.getTapTimes().back(), c.taps.back());
    }
}

TEST (TapTempoText, TypedTextAndDisplayedTempo)
{
    // Accepted values run from 20 to 999 inclusive, and anything outside is refused instead of
    // clamped as tapped tempos are. The leading number counts and the rest is ignored, so "99.5.1"
    // gives 99.5, while "12.5.3" gives 12.5 and fails for being under 20.
    const std::pair<const char*, std::optional<float>> typed[] = {
        { "128.6", 128.6f },  { "  120 ", 120.0f }, { "20", 20.0f }, { "999", 999.0f }, { "19.9", {} },
        { "1000", {} },       { "999.5", {} },      { "", {} },      { "abc", {} },     { "12.5.3", {} },
        { "120bpm", 120.0f }, { "99.5.1", 99.5f },  { ".", {} },     { "-120", {} },
    };
    for (const auto& [text, expected] : typed)
    {
        const auto value = TapTempo::parseTypedTempo (text);
        ASSERT_EQ (value.has_value(), expected.has_value()) << text;
        if (value.has_value())
        {
            EXPECT_FLOAT_EQ (*value, *expected) << text;
        }
    }

    // Nearest whole number, halves to the even neighbour.
    const std::pair<float, const char*> shown[] = {
        { 120.0f, "TAP\n120 BPM" }, { 128.6f, "TAP\n129 BPM" }, { 120.5f, "TAP\n120 BPM" },
        { 121.5f, "TAP\n122 BPM" }, { 999.0f, "TAP\n999 BPM" },
    };
    for (const auto& [bpm, text] : shown)
        EXPECT_EQ (ko::tapButtonText (bpm), text) << bpm;
}

/** A delay whose time parameter shows milliseconds: what tempo sync sets. */
class DelayProcessor : public ko::test::GainProcessor
{
public:
    DelayProcessor()
        : GainProcessor (2)
    {
        // The processor takes ownership of the parameter; the member is a plain pointer, valid as
        // long as the processor. The range has to contain the times the tests ask for, from about
        // 60 ms at 999 BPM to 500 ms at 120 BPM.
        addParameter (
            time = new juce::AudioParameterFloat (juce::ParameterID { "time", 1 }, "Time",
                                                  juce::NormalisableRange<float> (1.0f, 2000.0f), 250.0f,
                                                  juce::AudioParameterFloatAttributes().withStringFromValueFunction (
                                                      [] (float v, int) { return juce::String (v, 2) + " ms"; })));
    }

    double shownMs() const
    {
        // AudioParameterFloat makes getValue() private, so the normalised value is read through
        // the base class, where it is public.
        const juce::AudioProcessorParameter& parameter = *time;
        return ko::TempoSync::timeAt (parameter, parameter.getValue());
    }

    juce::AudioParameterFloat* time = nullptr;
};

/** Two channels with a delay synced to a quarter note: slot 0 of the first, slot 5 of the
    second; a third delay in the second channel is not synced. */
class TempoToSlots : public ko::test::RackFixture
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors(); // the dialogs are real windows
        RackFixture::SetUp();
        auto& first = ko::test::addRoutedChannel (*rack, RackChannel::stereo, 0, 0, makeDelay (firstSynced));
        auto& second = ko::test::addRoutedChannel (*rack, RackChannel::stereo, 2, 2, makeDelay (unsynced));
        ko::test::putInSlot (*rack, second, 5, makeDelay (secondSynced));
        // Entries are indexed by slot, so the index here must match the slot that holds the delay.
        first.tempoSync[0] = { true, 0, 2 };
        second.tempoSync[5] = { true, 0, 2 };
        // Taken once all delays are in the rack, as the baseline for showing that a tempo change
        // leaves this one alone.
        unsyncedBefore = unsynced->shownMs();
    }

    // Ownership goes to the caller and on to the rack, while `keep` retains a raw pointer for
    // reading the delay's time later. That pointer must not be used once the processor has been
    // removed.
    static std::unique_ptr<juce::AudioProcessor> makeDelay (DelayProcessor*& keep)
    {
        auto delay = std::make_unique<DelayProcessor>();
        keep = delay.get();
        return delay;
    }

    // A quarter note lasts 60000 / bpm milliseconds, so 128.6 BPM expects about 466.6 ms. The half
    // millisecond of tolerance absorbs the trip through a normalised float; the unsynced delay
    // must not have moved at all.
    void expectRackTempo (float bpm)
    {
        EXPECT_FLOAT_EQ (rack->tempoPlayHead.bpm.load(), bpm);
        EXPECT_NEAR (firstSynced->shownMs(), 60000.0 / bpm, 0.5);
        EXPECT_NEAR (secondSynced->shownMs(), 60000.0 / bpm, 0.5);
        EXPECT_DOUBLE_EQ (unsynced->shownMs(), unsyncedBefore);
    }

    DelayProcessor* firstSynced = nullptr;
    DelayProcessor* secondSynced = nullptr;
    DelayProcessor* unsynced = nullptr;
    double unsyncedBefore = 0.0;
};

TEST_F (TempoToSlots, TappedTempoReachesEverySyncedSlotAndTheButton)
{
    // The first tap gives no tempo, the second comes 40 ms later and clamps to 999, and the third
    // follows a gap of 4960 ms, which starts a new sequence.
    std::vector<juce::uint32> times { 0, 40, 5000 };
    size_t next = 0;
    TapTempo taps ([&] { return times[next++]; });
    juce::TextButton button;
    ko::refreshTapButton (button, *rack);
    EXPECT_EQ (button.getButtonText(), "TAP\n120 BPM");

    EXPECT_FALSE (ko::tapAndApply (taps, *rack).has_value());
    EXPECT_EQ (ko::tapAndApply (taps, *rack), 999.0f);
    expectRackTempo (999.0f);
    // tapAndApply() is not given the button, so the caller has to refresh the text after a tempo
    // change.
    ko::refreshTapButton (button, *rack);
    EXPECT_EQ (button.getButtonText(), "TAP\n999 BPM");

    // A new sequence's first tap leaves everything as it was.
    EXPECT_FALSE (ko::tapAndApply (taps, *rack).has_value());
    expectRackTempo (999.0f);
}

TEST_F (TempoToSlots, TypedTempoReachesEverySyncedSlotAndOnlyOnOk)
{
    // The dialog is never shown here: the result code a button would produce is passed straight to
    // applyTempoEntryResult(), 0 for Cancel and 1 for OK.
    auto dialog = ko::makeTempoEntryDialog (120.4f);
    auto* editor = dialog->getTextEditor ("bpm");
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getText(), "120");

    // What the user types passes the filter: only digits and points, seven at most.
    editor->setText ({});
    // insertTextAtCaret() goes through the editor's input filter, so it can stand in for typing.
    // The letters and the space are dropped, leaving "128.6".
    editor->insertTextAtCaret ("12x8.6 BPM");
    EXPECT_EQ (editor->getText(), "128.6");
    // "128.6" already takes five of the seven characters, so just "12" of this text fits.
    editor->insertTextAtCaret ("1234");
    EXPECT_EQ (editor->getText(), "128.612");

    // A valid tempo is entered before cancelling, so the unchanged rack can be due to the result
    // code alone.
    editor->setText ("128.6");
    EXPECT_FALSE (ko::applyTempoEntryResult (0, *dialog, *rack)); // Cancel
    EXPECT_FLOAT_EQ (rack->tempoPlayHead.bpm.load(), 120.0f);

    // Pressing OK on unusable text reports false and keeps the old tempo; "1000" does not turn
    // into 999.
    for (const auto* outOfRange : { "19.9", "1000", "" })
    {
        editor->setText (outOfRange);
        EXPECT_FALSE (ko::applyTempoEntryResult (1, *dialog, *rack)) << outOfRange;
        EXPECT_FLOAT_EQ (rack->tempoPlayHead.bpm.load(), 120.0f) << outOfRange;
    }

    editor->setText ("128.6");
    EXPECT_TRUE (ko::applyTempoEntryResult (1, *dialog, *rack));
    expectRackTempo (128.6f);
}

TEST_F (TempoToSlots, ShownDialogAppliesOnlyWhileItsOwnerLives)
{
    // The dead owner has to come first: it leaves the rack at 120, which the second dialog must
    // show as its starting text. The live owner changes the rack to 150.
    for (const bool ownerAlive : { false, true })
    {
        SCOPED_TRACE (ownerAlive);
        int applied = 0;
        ko::showTempoEntryDialog (
            *rack, [&] { return ownerAlive; }, [&] { ++applied; });

        // showTempoEntryDialog() is used without a returned handle, so the dialog is found as the
        // frontmost modal component.
        auto* modal
            = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
        ASSERT_NE (modal, nullptr);
        // Becomes null when the dialog is deleted, which is how the wait below notices it.
        juce::Component::SafePointer<juce::AlertWindow> dialog (modal);
        EXPECT_EQ (dialog->getTextEditorContents ("bpm"), "120");
        dialog->getTextEditor ("bpm")->setText ("150");
        // This only queues the result. The callback and the deletion happen while messages are
        // dispatched, so pumping must come before the checks, and before the locals captured by
        // reference go out of scope.
        dialog->exitModalState (1);

        // The dialog deletes itself whatever happened to its owner.
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return dialog == nullptr; }, 2000));
        EXPECT_EQ (applied, ownerAlive ? 1 : 0);
        EXPECT_FLOAT_EQ (rack->tempoPlayHead.bpm.load(), ownerAlive ? 150.0f : 120.0f);
    }
}

//==============================================================================
// Quit

struct ShownAlert
{
    juce::MessageBoxIconType icon;
    juce::String title, message;
    juce::StringArray buttons;
};

// Replaces the outside effects of quitting with recorders: boxes are stored in `alerts`, and
// save-as and quit merely count their calls. The hooks capture the fixture, so they must not
// outlive it.
class QuitFlow : public ko::test::SessionTest
{
protected:
    /** Answers the first box with `answer` and records every box. */
    ko::QuitHooks hooks (int answer, bool alive = true)
    {
        ko::QuitHooks h;
        h.presentAlert = [this, answer] (const juce::MessageBoxOptions& options, std::function<void (int)> done)
        {
            ShownAlert shown { options.getIconType(), options.getTitle(), options.getMessage(), {} };
            for (int i = 0; i < options.getNumButtons(); ++i)
                shown.buttons.add (options.getButtonText (i));
            // Recorded before done() runs, because the answer may raise a second box from inside
            // that call. The second box then finds a size of 2 and stays unanswered, and `alerts`
            // keeps the order in which the boxes appeared.
            alerts.push_back (shown);
            if (alerts.size() == 1)
                done (answer);
        };
        h.stillAlive = [alive] { return alive; };
        h.saveAs = [this] { ++saveAsRuns; };
        h.quit = [this] { ++quits; };
        return h;
    }

    std::vector<ShownAlert> alerts;
    int saveAsRuns = 0;
    int quits = 0;
};

TEST_F (QuitFlow, PromptAndEachAnswer)
{
    const juce::String unsavedText = "This session has unsaved changes. Save before closing Corradine Stagebay?";
    const juce::String cleanText = "Do you want to save the session before closing Corradine Stagebay?";

    struct Case
    {
        const char* name;
        // `named` means the session already has a file, which decides whether Save writes directly
        // or has to go through save-as.
        bool named, modified;
        // A non-zero `pluginsLoading` makes the save fail. `answer` is the box result: 1 is Save,
        // 2 is Don't save, 0 is Cancel.
        int pluginsLoading, answer;
        bool alive;
        int quits, saveAsRuns;
        // Whether the case's session file exists on disk afterwards.
        bool written;
        const char* secondAlert; // title of a box shown after the answer, or nullptr
    };

    const Case cases[] = {
        { "untitled clean, Save: save-as, stays", false, false, 0, 1, true, 0, 1, false, nullptr },
        { "untitled modified, Save: save-as, stays", false, true, 0, 1, true, 0, 1, false, nullptr },
        { "named modified, Save: saved, quits", true, true, 0, 1, true, 1, 0, true, nullptr },
        { "named, Save while loading: stays", true, true, 1, 1, true, 0, 0, false, "Could not save" },
        { "Don't save: quits, nothing written", true, true, 0, 2, true, 1, 0, false, nullptr },
        { "another result quits like Don't save", true, true, 0, 7, true, 1, 0, false, nullptr },
        { "Cancel: stays", true, true, 0, 0, true, 0, 0, false, nullptr },
        { "answer after the window is gone", true, true, 0, 2, false, 0, 0, false, nullptr },
        { "Save after the window is gone", true, true, 0, 1, false, 0, 0, false, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        alerts.clear();
        saveAsRuns = quits = 0;
        // The pointer difference is the case's index, giving "Show 0", "Show 1" and so on. With a
        // separate file per case, one written earlier cannot upset a later existence check.
        const auto file = sessionFile (juce::String ("Show ") + juce::String (&c - cases));
        // An empty File marks the session as untitled.
        sessions().currentFile = c.named ? file : juce::File();
        sessions().dirty = c.modified;
        rack().pluginsLoading = c.pluginsLoading;

        // The fake box answers from within this call, so the outcome can be checked as soon as it
        // returns.
        ko::requestQuit (sessions(), hooks (c.answer, c.alive));
        // Reset ahead of the ASSERTs, since a failing one leaves the test at once and the count
        // would still be set during teardown.
        rack().pluginsLoading = 0;

        ASSERT_GE (alerts.size(), 1u);
        const auto& prompt = alerts[0];
        EXPECT_EQ (prompt.icon, juce::MessageBoxIconType::QuestionIcon);
        EXPECT_EQ (prompt.title, "Save changes before quitting?");
        EXPECT_EQ (prompt.message, c.modified ? unsavedText : cleanText);
        EXPECT_EQ (prompt.buttons, juce::StringArray ({ "Save", "Don't save", "Cancel" }));

        EXPECT_EQ (quits, c.quits);
        EXPECT_EQ (saveAsRuns, c.saveAsRuns);
        EXPECT_EQ (file.existsAsFile(), c.written);

        // The exact count matters both ways: a failed save must explain itself, and the other
        // outcomes must not raise a further box.
        ASSERT_EQ (alerts.size(), c.secondAlert != nullptr ? 2u : 1u);
        if (c.secondAlert != nullptr)
        {
            EXPECT_EQ (alerts[1].icon, juce::MessageBoxIconType::WarningIcon);
            EXPECT_EQ (alerts[1].title, c.secondAlert);
            EXPECT_TRUE (alerts[1].message.endsWith ("The app was not closed."));
            EXPECT_EQ (alerts[1].buttons, juce::StringArray ("OK"));
        }
    }
}

//==============================================================================
// Help menu

TEST (HelpMenu, ItemsAndTheirActions)
{
    std::vector<std::pair<int, juce::String>> items;
    const auto menu = ko::makeHelpMenu();
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        EXPECT_TRUE (item.isEnabled && ! item.isTicked) << item.text;
        // Separators are recorded as -1, so their position in the menu is compared along with the
        // real items.
        items.emplace_back (item.isSeparator ? -1 : item.itemID, item.text);
    }
    const std::vector<std::pair<int, juce::String>> expected {
        { 1, "Help" }, { 2, "About Corradine Stagebay..." }, { -1, "" }, { 3, "Open log folder..." }
    };
    EXPECT_EQ (items, expected);

    std::vector<juce::String> ran;
    const ko::HelpActions actions { [&] { ran.push_back ("help"); }, [&] { ran.push_back ("about"); },
                                    [&] { ran.push_back ("logs"); } };
    // 0 is what a dismissed menu returns, and 4 and -1 match no item; these three must run
    // nothing.
    for (const int result : { 0, 1, 2, 3, 4, -1 })
        ko::handleHelpMenuResult (result, actions);
    EXPECT_EQ (ran, (std::vector<juce::String> { "help", "about", "logs" }));

    const auto about = ko::aboutBoxOptions ("https://maker.example");
    EXPECT_EQ (about.getIconType(), juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (about.getTitle(), "About Corradine Stagebay");
    EXPECT_EQ (about.getMessage(), "Corradine Stagebay\nVersion 1.1.1\nBrand: Corradine\nWeb: https://maker.example");
    EXPECT_EQ (about.getNumButtons(), 1);
    EXPECT_EQ (about.getButtonText (0), "Close");
}

TEST (HelpMenu, LogFolderIsOpenedOnlyWhenItExists)
{
    // TemporaryFile picks an unused name without creating anything, so the folder is missing at
    // first, as the first two checks require.
    const juce::TemporaryFile scratch;
    const auto folder = scratch.getFile();
    std::vector<juce::File> opened;
    const auto opener = [&] (const juce::File& f)
    {
        opened.push_back (f);
        return true;
    };

    EXPECT_FALSE (ko::revealLogFolder (folder, opener));
    // The real platform function is called just while the folder is missing, so the test does not
    // open a file manager window.
    EXPECT_FALSE (ko::platform::revealFolder (folder));
    ASSERT_TRUE (folder.createDirectory());
    EXPECT_TRUE (ko::revealLogFolder (folder, opener));
    // A single entry also shows that the earlier call, made without a folder, never reached the
    // opener.
    EXPECT_EQ (opened, std::vector<juce::File> { folder });
    folder.deleteRecursively();
}

//==============================================================================
// Settings window bounds

TEST (SettingsWindowBounds, SavedBoundsNeedTheirTitleStripOnADisplay)
{
    using R = juce::Rectangle<int>;
    const R primary (0, 0, 1920, 1050);
    // Sits directly to the right of the primary area, so x values from 1920 to 3199 belong to it.
    const R second (1920, 0, 1280, 1000);
    const juce::Array<R> areas { primary, second };
    const R centred (450, 85, 1020, 880); // 1020 x 880 around the primary area's centre (960, 525)
    // Height of the title strip, measured from the window's top. A window at y 1040 has its strip
    // at 1040 to 1070 and overlaps the primary area, which ends at 1050, by 10 pixels; at y 1050
    // the overlap is zero and the bounds are refused.
    constexpr int strip = 30;

    struct Case
    {
        const char* saved;
        R expected;
    };
    // Refused bounds are replaced as a whole by the centred default; they are neither shifted nor
    // resized to fit.
    const Case cases[] = {
        { "", centred },
        { "100 100 800 600", centred },                    // smaller than the minimum
        { "100 100 899 700", centred },                    // one pixel too narrow
        { "100 100 950 700", R (100, 100, 950, 700) },     // restored
        { "100,100;950\t700", R (100, 100, 950, 700) },    // any separator
        { "2000 50 1000 800", R (2000, 50, 1000, 800) },   // on the second display
        { "5000 100 1000 800", centred },                  // on a display that is gone
        { "100 -400 1000 800", centred },                  // body on screen, title strip above it
        { "100 1040 1000 800", R (100, 1040, 1000, 800) }, // title strip just reaches the user area
        { "100 1050 1000 800", centred },                  // ... and just misses it
        { "garbage", centred },
    };

    // { 30, 40 } is the window's present position. It has no effect on these cases, where there is
    // a display to centre on, but becomes the top left corner in the check without displays, where
    // even valid saved bounds are passed over.
    for (const auto& c : cases)
        EXPECT_EQ (ko::settingsWindowBoundsToRestore (c.saved, areas, primary, { 30, 40 }, strip), c.expected)
            << c.saved;

    // No display at all: the default size where the window is.
    EXPECT_EQ (ko::settingsWindowBoundsToRestore ("100 100 950 700", {}, std::nullopt, { 30, 40 }, strip),
               R (30, 40, 1020, 880));
}
} // namespace
