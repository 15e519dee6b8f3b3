/*
 * Feeds MIDI messages straight into the manager and checks what it learns, which actions it fires
 * and what it stores. A message is either captured as a binding, while learning is on, or matched
 * against the bindings there are; actions, saving and change notices then wait for the message
 * loop. Tests therefore call drainPosted() before they look at fired, changes or the file on disk.
 * The fixture's properties are shared by the managers a test makes, so a binding saved by one is
 * read by the next unless the key is removed.
 */
#include <gtest/gtest.h>

#include "Foundation/SettingsOptions.h"
#include "Live/MidiLearnManager.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/MidiMappings.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace ko
{
// Failure messages name the binding instead of printing its bytes.
void PrintTo (const MidiMapping& m, std::ostream* os)
{
    *os << "{" << m.action << ", type " << m.type << ", channel " << m.channel << ", number " << m.number
        << ", threshold " << m.threshold << "}";
}

namespace
{
const char* const key = MidiLearnManager::settingsKey;

using ko::test::mapping;

// Runs the message loop until every call posted before this one has run: posted calls
// and change messages are delivered in the order they were posted.
void drainPosted()
{
    // Shared with the posted call, because that call may still run after the wait below has timed
    // out and this function has returned.
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done] { done->store (true); });
    ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->load(); }, 5000));
}

struct ChangeCounter : juce::ChangeListener
{
    // JUCE folds change messages that are still pending into one callback, so a test that wants
    // two steps counted separately has to drain between them.
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

class MidiLearnTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_NE (properties.getUserSettings(), nullptr);
    }

    juce::PropertiesFile& settings() { return *properties.getUserSettings(); }

    std::unique_ptr<MidiLearnManager> makeManager()
    {
        auto manager = std::make_unique<MidiLearnManager> (properties);
        // Records the actions in the order they run. The thread is only noted here and judged by
        // the test, since the handler may run long after the call that caused it.
        manager->actionHandler = [this] (const juce::String& action)
        {
            fired.add (action);
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                firedOffMessageThread = true;
        };
        // Managers made in one test share this counter, so counts add up across them; a test with
        // several managers compares against a count taken earlier.
        manager->addChangeListener (&changes);
        return manager;
    }

    std::vector<MidiMapping> mappingsOf (const MidiLearnManager& manager)
    {
        std::vector<MidiMapping> result;
        for (int i = 0; i < manager.getNumMappings(); ++i)
            result.push_back (manager.getMapping (i));
        return result;
    }

    // What a later run would read: the settings file as saved on disk.
    juce::String storedOnDisk()
    {
        // A fresh PropertiesFile reads the file itself, so a value that was set in memory but not
        // saved does not show up here.
        juce::PropertiesFile file (home.settingsFile(), ko::settingsOptions());
        return file.getValue (key);
    }

    juce::ApplicationProperties properties;
    juce::StringArray fired;
    bool firedOffMessageThread = false;
    ChangeCounter changes;
};

//==============================================================================
TEST_F (MidiLearnTest, LearningCapturesTheFirstControllerChangeOrNoteOn)
{
    struct Case
    {
        const char* name;
        juce::MidiMessage control;
        MidiMapping expected;
    };
    // Value 0 and velocity 1 lie far below the default threshold of 64, yet both are captured: the
    // threshold matters for matching, not for learning. In mapping() the numbers are type (0 for a
    // controller, 1 for a note), channel and number, then a threshold that is 64 when left out.
    const std::vector<Case> cases {
        { "controller 7 on channel 10", juce::MidiMessage::controllerEvent (10, 7, 0), mapping ("muteAll", 0, 10, 7) },
        { "note 60 on channel 1", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 1), mapping ("muteAll", 1, 1, 60) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The first case saves its binding to the shared settings; left there, it would be loaded
        // by the second manager and the count of 0 below would fail.
        settings().removeValue (key);
        auto manager = makeManager();
        manager->startLearning ("muteAll");
        ASSERT_TRUE (manager->isLearning());
        drainPosted();
        // Starting to learn is a change of its own. It is delivered by the drain above, so the one
        // counted later belongs to the capture.
        const int changesBefore = changes.count;

        // None of these can be learned: learning goes on.
        for (const auto& ignored :
             { juce::MidiMessage::noteOff (1, 60), juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0),
               juce::MidiMessage::pitchWheel (1, 9000), juce::MidiMessage::channelPressureChange (1, 90),
               juce::MidiMessage::programChange (1, 5), juce::MidiMessage::midiClock() })
            manager->handleIncomingMidiMessage (nullptr, ignored);
        // A note-on with velocity 0 is a note-off by MIDI convention, which is why it is among the
        // ignored messages although the case below learns velocity 1.
        EXPECT_TRUE (manager->isLearning());
        EXPECT_EQ (manager->getNumMappings(), 0);

        manager->handleIncomingMidiMessage (nullptr, c.control);

        // The binding is there as soon as the input thread returns; saving and telling the
        // listeners follow on the message thread.
        EXPECT_FALSE (manager->isLearning());
        EXPECT_EQ (mappingsOf (*manager), std::vector<MidiMapping> { c.expected });
        // The capture has changed the list in memory but has not touched the settings yet; that
        // waits for the message loop, which has not run since.
        EXPECT_FALSE (settings().containsKey (key));

        drainPosted();
        EXPECT_EQ (changes.count, changesBefore + 1);
        EXPECT_TRUE (storedOnDisk().contains ("action=\"muteAll\""));

        // A second control is matched, not learned.
        manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (3, 9, 127));
        EXPECT_EQ (manager->getNumMappings(), 1);
    }
}

TEST_F (MidiLearnTest, RelearningReplacesOnlyTheControl)
{
    // The second binding has no threshold on purpose, to show that relearning keeps the default of
    // 64 as well as a stored 100.
    settings().setValue (
        key,
        "<MidiLearnMappings>"
        "<Mapping action=\"channelBypass:2\" type=\"cc\" channel=\"3\" number=\"20\" threshold=\"100\"/>"
        "<Mapping action=\"tapTempo\" type=\"note\" channel=\"0\" number=\"40\"/>"
        "</MidiLearnMappings>");
    auto manager = makeManager();

    // Index 0 names the binding to change, and its own action stays: the "bypassAll" passed here
    // does not replace "channelBypass:2". Type, channel and number become note, 4 and 50, and the
    // threshold remains 100.
    manager->startLearning ("bypassAll", 0);
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (4, 50, 0.8f));

    manager->startLearning ("bypassAll", 1);
    // This turns a note binding for any channel into controller 21 on channel 16. The value 5 is
    // below the threshold and is captured all the same.
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (16, 21, 5));

    // An index that names no binding learns a new one.
    manager->startLearning ("muteAll", 2);
    // With two bindings the valid indexes are 0 and 1, so index 2 appends, and here the action
    // passed to startLearning is the one that is stored.
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 1, 1));

    EXPECT_EQ (mappingsOf (*manager),
               (std::vector<MidiMapping> { mapping ("channelBypass:2", 1, 4, 50, 100),
                                           mapping ("tapTempo", 0, 16, 21, 64), mapping ("muteAll", 0, 1, 1, 64) }));
}

TEST_F (MidiLearnTest, NothingIsDispatchedWhileLearning)
{
    settings().setValue (
        key, "<MidiLearnMappings><Mapping action=\"bypassAll\" type=\"cc\" number=\"7\"/></MidiLearnMappings>");
    auto manager = makeManager();

    manager->startLearning ("muteAll");
    // This control is already bound to "bypassAll", so it would fire if matching went on during
    // learning. Instead it is taken for "muteAll", and the old binding stays beside the new one.
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
    drainPosted();
    EXPECT_TRUE (fired.isEmpty());

    // The same message again, now that learning is over: both bindings match it and fire in the
    // order they are stored, the older one first.
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
    drainPosted();
    EXPECT_EQ (fired, juce::StringArray ({ "bypassAll", "muteAll" }));
}

TEST_F (MidiLearnTest, CancellingLeavesLearningWithoutABinding)
{
    auto manager = makeManager();
    manager->startLearning ("tapTempo");
    drainPosted();
    // Starting counts as a change even though no binding exists yet, so a listener can show that
    // learning is on.
    EXPECT_EQ (changes.count, 1);

    manager->cancelLearning();
    EXPECT_FALSE (manager->isLearning());
    drainPosted();
    EXPECT_EQ (changes.count, 2);

    // Not learning any more: a second cancel is no change, and a control is not captured.
    manager->cancelLearning();
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
    drainPosted();
    EXPECT_EQ (changes.count, 2);
    EXPECT_EQ (manager->getNumMappings(), 0);
    EXPECT_FALSE (settings().containsKey (key));
}

TEST_F (MidiLearnTest, LearningGivesUpAfterItsTimeOut)
{
    auto manager = makeManager();
    // Shortened before learning starts, so the test gets past the time-out quickly; the 5000 ms
    // below is only the limit for a slow machine.
    manager->setLearnTimeout (50);
    manager->startLearning ("tapTempo");

    ASSERT_TRUE (ko::test::pumpUntil ([&] { return ! manager->isLearning(); }, 5000));
    drainPosted();
    EXPECT_EQ (changes.count, 2); // started, given up
    // After giving up, a control is matched like any other message. No binding exists, so nothing
    // is added.
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
    EXPECT_EQ (manager->getNumMappings(), 0);
}

//==============================================================================
TEST_F (MidiLearnTest, MatchingFiresEveryBindingOnTheControlInOrder)
{
    // Three bindings share controller 7 and differ in channel and threshold, with the note binding
    // between them. This shows that the order fired is the stored order and that a binding that
    // does not match does not stop the ones after it.
    settings().setValue (key,
                         "<MidiLearnMappings>"
                         "<Mapping action=\"bypassAll\" type=\"cc\" channel=\"0\" number=\"7\" threshold=\"64\"/>"
                         "<Mapping action=\"muteAll\" type=\"note\" channel=\"10\" number=\"36\"/>"
                         "<Mapping action=\"tapTempo\" type=\"cc\" channel=\"2\" number=\"7\" threshold=\"100\"/>"
                         "<Mapping action=\"channelMute:0\" type=\"cc\" channel=\"0\" number=\"7\"/>"
                         "</MidiLearnMappings>");
    auto manager = makeManager();
    ASSERT_EQ (manager->getNumMappings(), 4);

    struct Case
    {
        const char* name;
        juce::MidiMessage message;
        juce::StringArray expected;
    };
    // Each binding is tested on its own: channel 0 accepts any channel, and a value fires from the
    // threshold upwards. On channel 2 the value 99 passes the two thresholds of 64 but not the 100
    // of "tapTempo"; the value 100 passes all three. Type counts too, so controller 36 does not
    // fire the binding for note 36.
    const std::vector<Case> cases {
        { "CC 7 value 63 is below the threshold", juce::MidiMessage::controllerEvent (1, 7, 63), {} },
        { "CC 7 value 64 reaches it", juce::MidiMessage::controllerEvent (1, 7, 64), { "bypassAll", "channelMute:0" } },
        { "any channel matches channel 0",
          juce::MidiMessage::controllerEvent (16, 7, 127),
          { "bypassAll", "channelMute:0" } },
        { "channel 2 below its own threshold",
          juce::MidiMessage::controllerEvent (2, 7, 99),
          { "bypassAll", "channelMute:0" } },
        { "channel 2 at its own threshold",
          juce::MidiMessage::controllerEvent (2, 7, 100),
          { "bypassAll", "tapTempo", "channelMute:0" } },
        { "another controller", juce::MidiMessage::controllerEvent (1, 8, 127), {} },
        { "note-on on its channel", juce::MidiMessage::noteOn (10, 36, 0.5f), { "muteAll" } },
        { "note-on with velocity 0", juce::MidiMessage::noteOn (10, 36, (juce::uint8) 0), {} },
        { "note-off", juce::MidiMessage::noteOff (10, 36), {} },
        { "note-on on another channel", juce::MidiMessage::noteOn (9, 36, 0.5f), {} },
        { "another note", juce::MidiMessage::noteOn (10, 37, 0.5f), {} },
        { "a controller with the note's number", juce::MidiMessage::controllerEvent (10, 36, 127), {} },
        { "pitch bend", juce::MidiMessage::pitchWheel (1, 16383), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The manager is the same for all cases, so what the case before fired must not be left in
        // the list.
        fired.clear();
        manager->handleIncomingMidiMessage (nullptr, c.message);
        drainPosted();
        EXPECT_EQ (fired, c.expected);
    }

    // No edge detection: a fader moved up through the range fires for every value from 64.
    fired.clear();
    for (int value = 60; value <= 70; ++value)
        manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, value));
    drainPosted();
    // Of the 11 values sent, 64 to 70 reach the threshold, which makes 7, and each fires
    // "bypassAll" and "channelMute:0". "tapTempo" takes no part because it wants channel 2. The 14
    // calls are counted one by one: actions are not merged the way change messages are.
    EXPECT_EQ (fired.size(), 7 * 2);
}

TEST_F (MidiLearnTest, ActionsRunOnTheMessageThread)
{
    settings().setValue (
        key,
        "<MidiLearnMappings><Mapping action=\"channelBypass:3\" type=\"note\" number=\"60\"/></MidiLearnMappings>");
    auto manager = makeManager();

    std::thread input (
        [&]
        {
            for (int i = 0; i < 3; ++i)
                manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (5, 60, 0.9f));
        });
    // Joining first makes it safe to read the list. The message loop has not run in between, so an
    // action found here would have run on the input thread.
    input.join();
    EXPECT_TRUE (fired.isEmpty());

    drainPosted();
    // Three equal messages give three calls; none is dropped or merged while it waits in the
    // queue.
    EXPECT_EQ (fired, juce::StringArray ({ "channelBypass:3", "channelBypass:3", "channelBypass:3" }));
    EXPECT_FALSE (firedOffMessageThread);
}

TEST_F (MidiLearnTest, PostedCallsActOnTheManagerAsItIsWhenTheyRun)
{
    settings().setValue (
        key, "<MidiLearnMappings><Mapping action=\"muteAll\" type=\"cc\" number=\"7\"/></MidiLearnMappings>");

    // The engine clears the handler before it lets go of the window that installed it.
    auto manager = makeManager();
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
    // The action was queued while the handler was still set. It must look the handler up when it
    // runs and do nothing if there is none; a copy taken at queueing time would still call into
    // the fixture.
    manager->actionHandler = nullptr;
    drainPosted();
    EXPECT_TRUE (fired.isEmpty());

    // A manager destroyed with an action and a learn completion still queued.
    manager = makeManager();
    // Loads the same stored binding, so this queues "muteAll". Controller 9 is then captured for
    // "bypassAll", which leaves its save and notice in the queue as well.
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
    manager->startLearning ("bypassAll");
    manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 9, 127));
    manager->removeChangeListener (&changes);
    manager.reset();
    // Both queued calls now come due without their manager. They must notice that and do nothing:
    // no action is fired, and the captured binding is not written.
    drainPosted();
    EXPECT_TRUE (fired.isEmpty());
    EXPECT_FALSE (settings().getValue (key).contains ("bypassAll"));
}

// Capture on an input thread against cancel on the message thread: exactly one wins, and a
// capture never binds the emptied pending action. Under ThreadSanitizer this also checks that
// both sides touch the shared state only through the atomic and the lock.
TEST_F (MidiLearnTest, LearnAndCancelRacingFromTwoThreadsNeverBindAnEmptyAction)
{
    // One round may miss the moment where both threads meet, so the race is run many times, with a
    // new manager and no stored binding each time.
    for (int round = 0; round < 200; ++round)
    {
        settings().removeValue (key); // what an earlier round learned
        auto manager = makeManager();
        manager->startLearning ("tapTempo");

        std::atomic<bool> go { false };
        std::thread input (
            [&]
            {
                // Spins until the flag is set, so the thread is already running when the cancel
                // starts and the two calls overlap as closely as possible.
                while (! go.load())
                {
                }
                manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::controllerEvent (1, 7, 127));
            });
        go = true;
        manager->cancelLearning();
        // The thread uses this round's manager and flag by reference, so it has to end before they
        // go out of scope; after it the results can be read without a race.
        input.join();

        EXPECT_FALSE (manager->isLearning());
        // If the cancel wins, the controller is only matched against an empty list and the count
        // is 0. If the capture wins, the count is 1 and the binding must be whole, with the action
        // given to startLearning.
        ASSERT_LE (manager->getNumMappings(), 1);
        if (manager->getNumMappings() == 1)
        {
            EXPECT_EQ (manager->getMapping (0), mapping ("tapTempo", 0, 1, 7));
        }
        // Drained while the manager still exists, so a save from this round is done before the
        // next round removes the key.
        drainPosted();
    }
}

//==============================================================================
TEST_F (MidiLearnTest, BindingsSurviveARestart)
{
    settings().setValue (key,
                         "<MidiLearnMappings><Mapping action=\"channelBypass:2\" type=\"cc\" channel=\"3\" "
                         "number=\"20\" threshold=\"100\"/></MidiLearnMappings>");
    {
        // The inner block ends the first manager's life before the file is read, as the end of a
        // run would.
        auto manager = makeManager();
        manager->startLearning ("channelMute:11");
        manager->handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (10, 36, 0.7f));
        drainPosted();
    }

    // The exact text is the stored format, which later runs have to read. The threshold of the
    // learned note is written out as 64 although nobody set it, and the binding read from the
    // settings comes back unchanged, ahead of the new one.
    EXPECT_EQ (storedOnDisk(),
               "<MidiLearnMappings>"
               "<Mapping action=\"channelBypass:2\" type=\"cc\" channel=\"3\" number=\"20\" threshold=\"100\"/>"
               "<Mapping action=\"channelMute:11\" type=\"note\" channel=\"10\" number=\"36\" threshold=\"64\"/>"
               "</MidiLearnMappings>");

    // A second properties object loads the file from disk; using the fixture's would only show
    // what is still in memory.
    juce::ApplicationProperties nextRun;
    nextRun.setStorageParameters (ko::settingsOptions());
    MidiLearnManager reloaded (nextRun);
    EXPECT_EQ (mappingsOf (reloaded),
               (std::vector<MidiMapping> { mapping ("channelBypass:2", 0, 3, 20, 100),
                                           mapping ("channelMute:11", 1, 10, 36, 64) }));
}

TEST_F (MidiLearnTest, RemovingAndClearingSaveAndNotify)
{
    // An action alone is enough for a binding; the other attributes take their defaults.
    settings().setValue (key,
                         "<MidiLearnMappings><Mapping action=\"a\"/><Mapping action=\"b\"/><Mapping action=\"c\"/>"
                         "</MidiLearnMappings>");
    auto manager = makeManager();

    // Three bindings make 0 to 2 the valid indexes. One past the end and a negative index are
    // ignored, without a save or a notice.
    manager->removeMapping (3);
    manager->removeMapping (-1);
    drainPosted();
    EXPECT_EQ (changes.count, 0);

    manager->removeMapping (1);
    drainPosted();
    EXPECT_EQ (changes.count, 1);
    // Removing index 1 moves the later bindings down, so "c" goes from index 2 to 1. An index kept
    // from before a removal may therefore name another binding or none.
    EXPECT_EQ (manager->getMapping (1).action, "c");
    EXPECT_FALSE (storedOnDisk().contains ("\"b\""));

    // Out of range answers a default binding.
    EXPECT_EQ (manager->getMapping (2), MidiMapping());

    manager->clearMappings();
    drainPosted();
    EXPECT_EQ (changes.count, 2);
    EXPECT_EQ (manager->getNumMappings(), 0);
    // Clearing stores an empty root element and leaves the key in place, so the stored value is
    // still readable XML.
    EXPECT_EQ (storedOnDisk(), "<MidiLearnMappings/>");
}

TEST_F (MidiLearnTest, ReadingStoredBindings)
{
    struct Case
    {
        const char* name;
        const char* stored;
        std::vector<MidiMapping> expected;
        const char* logged;
    };
    // The type is case-sensitive, so "NOTE" is read as a controller, while the tag "mapping" is
    // accepted in lower case. Entries with a missing or empty action are dropped without a log
    // line. An attribute that is left out takes its default, but one that is present and not a
    // whole number that fits, such as "", "1x" or 99999999999, drops its binding and is logged.
    // Spaces around a number are allowed, and -3 is kept as it is, since the range is not checked.
    const std::vector<Case> cases {
        { "tags, types and defaults",
          "<MidiLearnMappings>"
          "<Mapping action=\"a\" type=\"NOTE\" channel=\"1\" number=\"2\"/>"
          "<mapping action=\"b\" type=\"note\" number=\"3\"/>"
          "<Mapping type=\"note\" number=\"4\"/>"
          "<Mapping action=\"\" number=\"5\"/>"
          "<Other action=\"c\"/>"
          "</MidiLearnMappings>",
          { mapping ("a", 0, 1, 2, 64), mapping ("b", 1, 0, 3, 64) },
          nullptr },
        { "any root tag",
          "<Bindings><Mapping action=\"a\" threshold=\"100\"/></Bindings>",
          { mapping ("a", 0, 0, 0, 100) },
          nullptr },
        { "unreadable numbers",
          "<MidiLearnMappings>"
          "<Mapping action=\"a\" number=\"seven\"/>"
          "<Mapping action=\"b\" channel=\"2\" number=\"9\" threshold=\"\"/>"
          "<Mapping action=\"c\" channel=\"1x\"/>"
          "<Mapping action=\"d\" number=\"99999999999\"/>"
          "<Mapping action=\"e\" channel=\" 4 \" number=\"-3\"/>"
          "</MidiLearnMappings>",
          { mapping ("e", 0, 4, -3, 64) },
          "[MidiLearn] skipped a stored mapping with an unreadable number" },
        { "broken XML", "<MidiLearnMappings><Mapping action=\"a\"", {}, "is not readable XML" },
        { "not XML at all", "bypassAll=cc7", {}, "is not readable XML" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settings().setValue ("otherSetting", "kept");
        settings().setValue (key, c.stored);
        // Starts after the settings are written and just before the manager is made, so it holds
        // what reading the bindings logs and nothing else.
        ko::test::LogCapture log;

        MidiLearnManager manager (properties);

        EXPECT_EQ (mappingsOf (manager), c.expected);
        if (c.logged != nullptr)
            EXPECT_TRUE (log.contains (c.logged)) << log.snapshot().joinIntoString ("\n");
        else
            EXPECT_TRUE (log.lines.isEmpty()) << log.snapshot().joinIntoString ("\n");

        // Reading falls back without writing anything.
        EXPECT_EQ (settings().getValue ("otherSetting"), "kept");
        // Text that could not be read stays as it was, so starting up does not destroy what the
        // user has stored.
        EXPECT_EQ (settings().getValue (key), juce::String (c.stored));
    }
}
} // namespace
} // namespace ko
