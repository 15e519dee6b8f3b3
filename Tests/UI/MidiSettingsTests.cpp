/*
 * Drives the MIDI learn tab, its learn dialog and the MIDI devices tab as a user would, by calling
 * the widgets' own handlers and then pumping the message loop. In the learn tests a message is
 * handed to the manager on a second thread, which ends learning at once. The tab and the dialog
 * catch up later through posted messages, so a test settles or waits before it looks at them.
 * Results are checked in three places: the manager's list, the cell texts and the settings file
 * read afresh. The device tests feed the tab invented device lists, or use virtual ALSA ports
 * where the machine has a sequencer.
 */
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Foundation/SettingsOptions.h"
#include "Live/MidiLearnManager.h"
#include "Live/PerformanceMode.h"
#include "Rack/RackEngine.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/MidiMappings.h"
#include "Support/X11Errors.h"
#include "UI/Settings/MidiDevicesTab.h"
#include "UI/Settings/MidiLearnTab.h"

#include <memory>
#include <thread>
#include <vector>

namespace
{
using ko::LearnDialog;
using ko::MidiLearnManager;
using ko::MidiLearnRowButton;
using ko::MidiLearnTab;
using ko::MidiMapping;
using MidiDevicesTab = ko::AudioSettingsComponent::MidiDevicesTab;

using ko::test::mapping;

// A MIDI input thread delivering one message; returns once the manager has handled it.
void sendFromInputThread (MidiLearnManager& manager, const juce::MidiMessage& message)
{
    // A separate thread keeps the call off the message thread, as with a real input. After the
    // join the manager has dealt with the message, but whatever it posted to the message thread is
    // still waiting to be pumped.
    std::thread input ([&] { manager.handleIncomingMidiMessage (nullptr, message); });
    input.join();
}

// Looks for the sequencer's device node; the tests that create virtual ports skip themselves when
// it is absent.
bool alsaSequencerAvailable()
{
    return juce::File ("/dev/snd/seq").exists();
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would run on. The caller's semicolon ends the statement.
#define SKIP_WITHOUT_ALSA_SEQUENCER()                                                                                  \
    if (! alsaSequencerAvailable())                                                                                    \
    GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq) on this machine: virtual MIDI ports cannot be made"

// The learn dialog currently on screen, if any.
LearnDialog* openLearnDialog()
{
    // The dialog is the content of a DialogWindow and not itself on the desktop, so two casts are
    // needed: one for the window, one for what it holds. The window keeps ownership; callers must
    // not use the pointer once the dialog has closed.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<juce::DialogWindow*> (desktop.getComponent (i)))
            if (auto* dialog = dynamic_cast<LearnDialog*> (window->getContentComponent()))
                return dialog;
    // Null also serves as the signal that the dialog has closed, which TearDown and
    // waitForDialogToClose poll for.
    return nullptr;
}

// Tells whether an alert window of whatever text is on the desktop; the Live mode test uses it to
// see that a refusal was shown.
bool alertShowing()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)) != nullptr)
            return true;
    return false;
}

// Dismisses modal windows from the top one down with result 0, the value for a cancel.
void closeModals()
{
    while (auto* modal = juce::Component::getCurrentlyModalComponent())
    {
        modal->exitModalState (0);
        // Modal callbacks and the deletion of the window run asynchronously, so the loop is pumped
        // before the next modal component is looked up.
        ko::test::pumpMessagesFor (20);
    }
}

//==============================================================================
class MidiLearnTabTest : public ko::test::HomeTest
{
protected:
    // Builds the objects in the order they depend on each other: settings, then the manager that
    // reads them, then the rack and its mode, and last the tab that refers to manager and rack.
    void SetUp() override
    {
        ko::test::tolerateXErrors(); // the dialog and the alerts are real windows
        properties.setStorageParameters (ko::settingsOptions());
        // A fatal failure here makes gtest skip the test body, while TearDown still runs; that is
        // why TearDown must cope with a tab that was not made.
        ASSERT_NE (properties.getUserSettings(), nullptr);
        manager = std::make_unique<MidiLearnManager> (properties);
        rack = std::make_unique<ko::RackEngine> (formats);
        mode = std::make_unique<ko::PerformanceMode> (properties);
        // A plain pointer: the fixture goes on owning the mode, and a test switches the rack to
        // Live by calling setMode on it.
        rack->performanceMode = mode.get();
        tab = std::make_unique<MidiLearnTab> (*manager, *rack);
        // Without a size the table would lay out no rows, and rowButton would find no cell
        // component.
        tab->setSize (700, 500);
    }

    // Takes down the windows before the tab, and the tab before the manager and the rack it refers
    // to, which go with the fixture's members.
    void TearDown() override
    {
        closeModals();
        // The dialog goes asynchronously, so its disappearance is waited for and not assumed.
        ko::test::pumpUntil ([] { return openLearnDialog() == nullptr; }, 2000);
        tab.reset();
    }

    // Adds empty mono channels; the tests need them for their number, which decides how many
    // entries the dialog's channel list has.
    void addChannels (int count)
    {
        for (int i = 0; i < count; ++i)
            rack->addChannel (ko::RackChannel::mono);
    }

    // Mappings made the way a capture makes them, one after another.
    void learn (const std::vector<std::pair<const char*, juce::MidiMessage>>& controls)
    {
        // Each message ends the learning started just before it, because sendFromInputThread
        // returns after the manager has handled it. The next action can therefore start at once,
        // and the mappings land in the order given: the first pair becomes row 0.
        for (const auto& [action, message] : controls)
        {
            manager->startLearning (action);
            sendFromInputThread (*manager, message);
        }
        settle();
    }

    // Delivers every call and change message posted so far.
    void settle() { ko::test::pumpMessagesFor (50); }

    // Presses Add through its handler and returns the dialog, which must be on the desktop by the
    // time the handler returns. It throws when there is none, because gtest's ASSERT macros work
    // only in functions that return void.
    LearnDialog& clickAdd()
    {
        tab->addButton.onClick();
        auto* dialog = openLearnDialog();
        if (dialog == nullptr)
            throw std::runtime_error ("no learn dialog opened");
        return *dialog;
    }

    // Closing follows a capture through the message loop, so this pumps until the dialog is gone
    // and returns false if it stays open past the limit.
    bool waitForDialogToClose()
    {
        return ko::test::pumpUntil ([] { return openLearnDialog() == nullptr; }, 3000);
    }

    // Finds the live button in a cell. The rows must exist first, so tests that have just learnt
    // mappings call updateContent on the table before this.
    MidiLearnRowButton& rowButton (int row, int column)
    {
        // JUCE takes the column id first and the row second, the reverse of this helper's own
        // parameters.
        auto* component = tab->table.getCellComponent (column, row);
        auto* button = dynamic_cast<MidiLearnRowButton*> (component);
        if (button == nullptr)
            throw std::runtime_error ("no row button in that cell");
        return *button;
    }

    // Collects one column from top to bottom, asking the manager for the mappings and cellText for
    // the wording, so it doesn't depend on which rows the table has drawn.
    juce::StringArray rowTexts (int column)
    {
        juce::StringArray texts;
        for (int i = 0; i < tab->getNumRows(); ++i)
            texts.add (MidiLearnTab::cellText (manager->getMapping (i), column));
        return texts;
    }

    // The number of mappings a later run would read from the settings file on disk.
    int mappingsOnDisk()
    {
        // A new PropertiesFile reads the file itself and not the values the running manager holds
        // in memory, so a change that was made but not saved shows up as the old count.
        juce::PropertiesFile file (home.settingsFile(), ko::settingsOptions());
        const auto xml = file.getXmlValue (MidiLearnManager::settingsKey);
        // -1 means the key is absent and 0 means an empty list was saved; the test of clearing
        // depends on telling the two apart.
        return xml == nullptr ? -1 : xml->getNumChildElements();
    }

    // Members are destroyed from the last to the first, so the settings declared here outlive the
    // manager and the mode built on them.
    juce::ApplicationProperties properties;
    // No plugin format is registered; the rack in these tests holds nothing but empty channels.
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<MidiLearnManager> manager;
    std::unique_ptr<ko::RackEngine> rack;
    std::unique_ptr<ko::PerformanceMode> mode;
    std::unique_ptr<MidiLearnTab> tab;
};

// Pins how a stored action and its source are worded. The stored channel counts from 0 and the
// shown one from 1, so "channelMute:2" reads "Ch 3". The suffix is parsed leniently: " 4x" counts
// as 4 and "abc" as 0, while -1 shows no channel. Actions that are not per channel drop the
// suffix, and an unknown action appears as it was stored.
TEST (MidiLearnTabCells, ShowActionsAndSources)
{
    struct Case
    {
        MidiMapping mapping;
        const char* action;
        const char* source;
    };
    // The numbers after the action are the message kind (0 for a controller, 1 for a note), the
    // MIDI channel (0 for any) and the controller or note number.
    const std::vector<Case> cases {
        { mapping ("channelBypass:0", 0, 7, 7), "Channel bypass  (Ch 1)", "CC #7 ch 7" },
        { mapping ("channelMute:2", 0, 1, 7), "Channel mute  (Ch 3)", "CC #7 ch 1" },
        { mapping ("channelMute", 1, 0, 60), "Channel mute", "Note #60 ch any" },
        { mapping ("channelMute: 4x", 0, 16, 7), "Channel mute  (Ch 5)", "CC #7 ch 16" },
        { mapping ("channelMute:-1", 0, 1, 1), "Channel mute", "CC #1 ch 1" },
        { mapping ("channelBypass:abc", 0, 1, 1), "Channel bypass  (Ch 1)", "CC #1 ch 1" },
        { mapping ("tapTempo:3", 1, 2, 36), "Tap Tempo", "Note #36 ch 2" },
        { mapping ("bypassAll", 0, 0, 64), "Bypass All toggle", "CC #64 ch any" },
        { mapping ("foo:1", 0, 1, 1), "foo:1", "CC #1 ch 1" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mapping.action);
        EXPECT_EQ (MidiLearnTab::cellText (c.mapping, MidiLearnTab::actionColumn), c.action);
        EXPECT_EQ (MidiLearnTab::cellText (c.mapping, MidiLearnTab::sourceColumn), c.source);
        // The remove column is filled by a button, so its text stays empty.
        EXPECT_EQ (MidiLearnTab::cellText (c.mapping, MidiLearnTab::removeColumn), "");
    }
}

// Follows the list from three mappings down to none and compares the table with the settings file
// after each change, including a clear that has nothing left to remove.
TEST_F (MidiLearnTabTest, RemoveAndClearChangeTheListAndSaveIt)
{
    learn ({ { "bypassAll", juce::MidiMessage::controllerEvent (1, 20, 0) },
             { "muteAll", juce::MidiMessage::controllerEvent (1, 21, 0) },
             { "tapTempo", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90) } });
    // Makes the table create its row components now; rowButton below needs the one in row 0.
    tab->table.updateContent();
    ASSERT_EQ (tab->getNumRows(), 3);
    ASSERT_EQ (mappingsOnDisk(), 3);

    // Removing row 0 moves the others up, in the table as on disk.
    rowButton (0, MidiLearnTab::removeColumn).button.onClick();
    settle();
    EXPECT_EQ (rowTexts (MidiLearnTab::actionColumn), juce::StringArray ("Mute All toggle", "Tap Tempo"));
    EXPECT_EQ (mappingsOnDisk(), 2);

    // A row button whose row has gone meanwhile, or has none yet, removes nothing.
    MidiLearnRowButton stale (*tab, *manager, *rack, MidiLearnTab::removeColumn);
    stale.button.onClick();
    // With two mappings left the valid rows are 0 and 1, so 2 is just past the end, as for a
    // button whose mapping was removed before the click came.
    stale.row = 2;
    stale.button.onClick();
    EXPECT_EQ (manager->getNumMappings(), 2);

    tab->clearButton.onClick();
    settle();
    EXPECT_EQ (tab->getNumRows(), 0);
    EXPECT_EQ (mappingsOnDisk(), 0);

    // Clearing an empty list still saves and tells the listeners.
    properties.getUserSettings()->removeValue (MidiLearnManager::settingsKey);
    // Takes the key out of the file, so that the count goes from -1 to 0 if the next clear really
    // writes. Otherwise the 0 from the earlier clear would hide a missing save.
    properties.getUserSettings()->saveIfNeeded();
    ASSERT_EQ (mappingsOnDisk(), -1);
    tab->clearButton.onClick();
    // Read without pumping: the save is part of the click and not of a later message.
    EXPECT_EQ (mappingsOnDisk(), 0);
}

// Calls the table's cell hook directly. Under JUCE's contract the hook must return the component
// it is given or dispose of it and return another or null, so after each call the test goes on
// with the returned pointer alone.
TEST_F (MidiLearnTabTest, RowButtonsAreRebuiltPerColumnAndReused)
{
    learn ({ { "bypassAll", juce::MidiMessage::controllerEvent (1, 20, 0) } });
    auto* relearn = tab->refreshComponentForCell (0, MidiLearnTab::relearnColumn, false, nullptr);
    ASSERT_NE (dynamic_cast<MidiLearnRowButton*> (relearn), nullptr);
    // Row 4 has no mapping, which doesn't matter here: the same button is kept and merely told its
    // new row.
    EXPECT_EQ (tab->refreshComponentForCell (4, MidiLearnTab::relearnColumn, false, relearn), relearn);
    EXPECT_EQ (static_cast<MidiLearnRowButton*> (relearn)->row, 4);

    // A button of the other column is replaced; text columns hold no component.
    auto* remove = tab->refreshComponentForCell (0, MidiLearnTab::removeColumn, false, relearn);
    ASSERT_NE (dynamic_cast<MidiLearnRowButton*> (remove), nullptr);
    EXPECT_EQ (static_cast<MidiLearnRowButton*> (remove)->columnId, (int) MidiLearnTab::removeColumn);
    EXPECT_EQ (tab->refreshComponentForCell (0, MidiLearnTab::actionColumn, false, remove), nullptr);
}

// Live mode blocks what would start a capture, both Add and relearn, and answers with an alert,
// but a mapping can still be taken out and the removal is saved.
TEST_F (MidiLearnTabTest, LiveModeRefusesLearningButStillRemoves)
{
    learn ({ { "bypassAll", juce::MidiMessage::controllerEvent (1, 20, 0) },
             { "muteAll", juce::MidiMessage::controllerEvent (1, 21, 0) } });
    tab->table.updateContent();
    mode->setMode (ko::PerformanceMode::Live);

    tab->addButton.onClick();
    rowButton (0, MidiLearnTab::relearnColumn).button.onClick();
    // The refusals may arrive through posted messages, so they are delivered before the test
    // checks that an alert and no dialog is showing.
    settle();
    EXPECT_EQ (openLearnDialog(), nullptr);
    EXPECT_TRUE (alertShowing());
    EXPECT_FALSE (manager->isLearning());

    rowButton (0, MidiLearnTab::removeColumn).button.onClick();
    EXPECT_EQ (manager->getNumMappings(), 1);
    EXPECT_EQ (mappingsOnDisk(), 1);
}

// The full path of a capture: choose action and channel, listen, receive a controller on another
// thread, and find the dialog closed with the mapping listed and saved.
TEST_F (MidiLearnTabTest, CaptureDuringTheDialogBindsTheChosenChannelActionAndCloses)
{
    addChannels (3);
    auto& dialog = clickAdd();
    EXPECT_FALSE (dialog.channelCombo.isEnabled()); // "Bypass All toggle" is preselected
    EXPECT_EQ (dialog.channelCombo.getNumItems(), 3);

    // The synchronous notification runs the dialog's change handler before the next line, which
    // expects the channel list to be enabled already.
    dialog.actionCombo.setSelectedId (4, juce::sendNotificationSync); // Channel mute
    EXPECT_TRUE (dialog.channelCombo.isEnabled());
    dialog.channelCombo.setSelectedId (3, juce::sendNotificationSync);
    dialog.listenButton.onClick();

    EXPECT_TRUE (manager->isLearning());
    EXPECT_EQ (dialog.statusLabel.getText(), "Listening - press your MIDI control...");
    // While listening the choice is frozen, so the action being learnt can't differ from the one
    // on screen.
    EXPECT_FALSE (dialog.listenButton.isEnabled());
    EXPECT_FALSE (dialog.actionCombo.isEnabled());

    sendFromInputThread (*manager, juce::MidiMessage::controllerEvent (2, 11, 127));
    ASSERT_TRUE (waitForDialogToClose());

    EXPECT_EQ (rowTexts (MidiLearnTab::actionColumn), juce::StringArray ("Channel mute  (Ch 3)"));
    EXPECT_EQ (rowTexts (MidiLearnTab::sourceColumn), juce::StringArray ("CC #11 ch 2"));
    // Item id 3 is the third channel, stored from 0 as "channelMute:2" and displayed as "Ch 3".
    EXPECT_EQ (manager->getMapping (0), mapping ("channelMute:2", 0, 2, 11));
    EXPECT_EQ (mappingsOnDisk(), 1);
}

// With no channel to bind to, pressing Listen on a per-channel action leaves everything as it was:
// no learning, no timer, and the first status text.
TEST_F (MidiLearnTabTest, PerChannelActionWithoutChannelsDoesNotListen)
{
    auto& dialog = clickAdd();
    dialog.actionCombo.setSelectedId (5, juce::sendNotificationSync); // Channel bypass
    dialog.listenButton.onClick();
    EXPECT_FALSE (manager->isLearning());
    EXPECT_FALSE (dialog.isTimerRunning());
    EXPECT_EQ (dialog.statusLabel.getText(), "Waiting...");
}

// Relearning replaces the source of a row in place. The list stays at three and row 2 keeps
// "tapTempo", while its source changes from controller 22 on channel 1 to note 48 on channel 5.
TEST_F (MidiLearnTabTest, RelearnKeepsTheRowsActionAndThreshold)
{
    learn ({ { "bypassAll", juce::MidiMessage::controllerEvent (1, 20, 0) },
             { "muteAll", juce::MidiMessage::controllerEvent (1, 21, 0) },
             { "tapTempo", juce::MidiMessage::controllerEvent (1, 22, 0) } });
    tab->table.updateContent();

    rowButton (2, MidiLearnTab::relearnColumn).button.onClick();
    auto* dialog = openLearnDialog();
    ASSERT_NE (dialog, nullptr);
    dialog->actionCombo.setSelectedId (2, juce::sendNotificationSync); // the row's action wins
    dialog->listenButton.onClick();
    sendFromInputThread (*manager, juce::MidiMessage::noteOn (5, 48, (juce::uint8) 100));
    ASSERT_TRUE (waitForDialogToClose());

    ASSERT_EQ (manager->getNumMappings(), 3);
    EXPECT_EQ (manager->getMapping (2), mapping ("tapTempo", 1, 5, 48));
    EXPECT_EQ (rowTexts (MidiLearnTab::sourceColumn)[2], "Note #48 ch 5");
}

// Calls the timer's callback by hand instead of waiting for it, then checks that the dialog is
// ready for another try with the earlier choice still made.
TEST_F (MidiLearnTabTest, TimeOutReturnsToTheChoiceAndKeepsTheDialogOpen)
{
    addChannels (1);
    auto& dialog = clickAdd();
    dialog.actionCombo.setSelectedId (4, juce::sendNotificationSync);
    dialog.listenButton.onClick();
    ASSERT_TRUE (dialog.isTimerRunning());

    dialog.timerCallback(); // the 10 s tick with nothing captured
    settle();

    // Compares addresses: it must be the same dialog still open, not a new one in its place.
    ASSERT_EQ (openLearnDialog(), &dialog);
    EXPECT_FALSE (manager->isLearning());
    EXPECT_FALSE (dialog.isTimerRunning());
    EXPECT_EQ (dialog.statusLabel.getText(), "Timed out - try again.");
    EXPECT_TRUE (dialog.listenButton.isEnabled());
    EXPECT_TRUE (dialog.actionCombo.isEnabled());
    // The channel list comes back enabled because a per-channel action is still selected.
    EXPECT_TRUE (dialog.channelCombo.isEnabled());

    // A control moved after the time-out binds nothing.
    sendFromInputThread (*manager, juce::MidiMessage::controllerEvent (1, 7, 100));
    settle();
    EXPECT_EQ (manager->getNumMappings(), 0);
}

// The manager gives up learning on its own time-out too; that must read as a time-out in the
// dialog, not as a capture.
TEST_F (MidiLearnTabTest, ManagersOwnTimeOutIsATimeOutNotACapture)
{
    // Short enough for the manager to give up long before the dialog's own 10 s tick, so the text
    // checked below can't come from that tick.
    manager->setLearnTimeout (30);
    auto& dialog = clickAdd();
    dialog.listenButton.onClick();
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return ! manager->isLearning(); }, 3000));
    // Learning ends in the manager first; the dialog learns of it from a message that still has to
    // be delivered.
    settle();

    ASSERT_EQ (openLearnDialog(), &dialog);
    EXPECT_EQ (dialog.statusLabel.getText(), "Timed out - try again.");
    EXPECT_TRUE (dialog.listenButton.isEnabled());
    EXPECT_EQ (manager->getNumMappings(), 0);
}

// A control captured just before the tick has ended learning while its change message is still
// queued: the tick must close the dialog, or it stays "Listening" for ever.
TEST_F (MidiLearnTabTest, CaptureJustBeforeTheTickClosesTheDialog)
{
    auto& dialog = clickAdd();
    dialog.actionCombo.setSelectedId (3, juce::sendNotificationSync); // Tap Tempo
    dialog.listenButton.onClick();

    sendFromInputThread (*manager, juce::MidiMessage::noteOn (1, 36, (juce::uint8) 100));
    // Confirms the state the test is about: the manager has finished, yet the message loop hasn't
    // run, so the dialog still believes it is listening.
    ASSERT_FALSE (manager->isLearning());
    dialog.timerCallback(); // before any posted message is delivered

    ASSERT_TRUE (waitForDialogToClose());
    EXPECT_EQ (manager->getMapping (0), mapping ("tapTempo", 1, 1, 36));
}

// Each way of leaving the dialog must also end learning in the manager, or the next control moved
// would be bound to an action the user had given up.
TEST_F (MidiLearnTabTest, CancelAndClosingStopLearning)
{
    struct Case
    {
        const char* name;
        std::function<void (LearnDialog&)> close;
    };
    const std::vector<Case> cases {
        { "Cancel", [] (LearnDialog& d) { d.cancelButton.onClick(); } },
        { "Escape", [] (LearnDialog& d) { d.findParentComponentOfClass<juce::DialogWindow>()->escapeKeyPressed(); } },
        { "window close button",
          [] (LearnDialog& d) {
              // Called through DocumentWindow, where the method is public; being virtual, it still
              // reaches the dialog window's own handler.
              static_cast<juce::DocumentWindow*> (d.findParentComponentOfClass<juce::DialogWindow>())
                  ->closeButtonPressed();
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& dialog = clickAdd();
        dialog.listenButton.onClick();
        ASSERT_TRUE (manager->isLearning());

        c.close (dialog);
        ASSERT_TRUE (waitForDialogToClose());
        EXPECT_FALSE (manager->isLearning());

        // A control moved after the dialog has gone must bind nothing; the list therefore stays
        // empty for the next case, which uses the same manager.
        sendFromInputThread (*manager, juce::MidiMessage::controllerEvent (1, 7, 100));
        settle();
        EXPECT_EQ (manager->getNumMappings(), 0);
    }
}

// The whole path through ALSA: a virtual port plays the controller, the device manager
// delivers it to the manager, as the engine wires it.
TEST_F (MidiLearnTabTest, ControllerFromAVirtualPortIsLearnt)
{
    SKIP_WITHOUT_ALSA_SEQUENCER();

    // A virtual output port appears to other programs as something to read from, so it is looked
    // up among the MIDI inputs below.
    auto port = juce::MidiOutput::createNewDevice ("KO Test Pedal");
    ASSERT_NE (port, nullptr);
    juce::String identifier;
    ASSERT_TRUE (ko::test::pumpUntil (
        [&]
        {
            // The name is searched for and not compared as a whole, since the listed name may hold
            // more than the one given.
            for (const auto& d : juce::MidiInput::getAvailableDevices())
                if (d.name.contains ("KO Test Pedal"))
                    identifier = d.identifier;
            return identifier.isNotEmpty();
        },
        3000));

    juce::AudioDeviceManager devices;
    devices.setMidiInputDeviceEnabled (identifier, true);
    ASSERT_TRUE (devices.isMidiInputDeviceEnabled (identifier));
    // An empty identifier subscribes the manager to all the inputs that are enabled, and this
    // device manager has just the virtual port enabled.
    devices.addMidiInputDeviceCallback ({}, manager.get());

    auto& dialog = clickAdd();
    dialog.actionCombo.setSelectedId (2, juce::sendNotificationSync); // Mute All toggle
    dialog.listenButton.onClick();
    port->sendMessageNow (juce::MidiMessage::controllerEvent (3, 64, 127));
    // The result is kept and checked after the callback is removed, because a failing ASSERT would
    // leave the test with the manager still registered.
    const bool closed = waitForDialogToClose();
    devices.removeMidiInputDeviceCallback ({}, manager.get());

    ASSERT_TRUE (closed);
    EXPECT_EQ (rowTexts (MidiLearnTab::actionColumn), juce::StringArray ("Mute All toggle"));
    EXPECT_EQ (rowTexts (MidiLearnTab::sourceColumn), juce::StringArray ("CC #64 ch 3"));
}

//==============================================================================
juce::MidiDeviceInfo device (const juce::String& name)
{
    // The identifier differs from the name on purpose, so a test notices if the tab mixes the two
    // up.
    return { name, "id:" + name };
}

juce::StringArray itemTexts (const juce::ComboBox& combo)
{
    juce::StringArray texts;
    for (int i = 0; i < combo.getNumItems(); ++i)
        texts.add (combo.getItemText (i));
    return texts;
}

// Tests the devices tab without hardware: the two list functions are replaced, so the toggles and
// the output list come from arrays the test supplies.
class MidiDevicesTabTest : public ::testing::Test
{
protected:
    // The tab on listed devices of our own choosing.
    std::unique_ptr<MidiDevicesTab> makeTab (juce::Array<juce::MidiDeviceInfo> inputs,
                                             juce::Array<juce::MidiDeviceInfo> outputs)
    {
        // The constructor already lists the machine's real devices, so both rebuilds below are
        // needed to replace them with the given ones.
        auto tab = std::make_unique<MidiDevicesTab> (devices);
        // The arrays are captured by value, since the tab may list again after makeTab has
        // returned.
        tab->listInputs = [inputs] { return inputs; };
        tab->listOutputs = [outputs] { return outputs; };
        tab->rebuildInputToggles();
        tab->rebuildOutputCombo();
        return tab;
    }

    juce::AudioDeviceManager devices;
};

// Checks that the identifiers run parallel to what is shown. The toggles match them index by
// index, and the output list starts with an empty identifier for "(none)", so item id n belongs to
// position n - 1.
TEST_F (MidiDevicesTabTest, ListsInputsAsTogglesAndOutputsAfterNone)
{
    auto tab = makeTab ({ device ("Pedal"), device ("Keys") }, { device ("Synth A"), device ("Synth B") });

    ASSERT_EQ (tab->inputToggles.size(), 2);
    EXPECT_EQ (tab->inputToggles[1]->getButtonText(), "Keys");
    EXPECT_EQ (tab->inputIdentifiers, juce::StringArray ("id:Pedal", "id:Keys"));
    EXPECT_FALSE (tab->inputToggles[0]->getToggleState());

    EXPECT_EQ (itemTexts (tab->outputCombo), juce::StringArray ("(none)", "Synth A", "Synth B"));
    EXPECT_EQ (tab->outputIdentifiers, juce::StringArray ("", "id:Synth A", "id:Synth B"));
    EXPECT_EQ (tab->outputCombo.getSelectedId(), 1);

    // No devices at all: no toggles, only "(none)".
    auto empty = makeTab ({}, {});
    EXPECT_TRUE (empty->inputToggles.isEmpty());
    EXPECT_EQ (itemTexts (empty->outputCombo), juce::StringArray ("(none)"));
}

TEST_F (MidiDevicesTabTest, ToggleThatCannotOpenFallsBackToUnticked)
{
    auto tab = makeTab ({ device ("Gone") }, {});
    auto& toggle = *tab->inputToggles[0];
    // A real click changes the state and then calls the handler. The state is set silently so that
    // the handler runs just once, on the next line.
    toggle.setToggleState (true, juce::dontSendNotification);
    toggle.onClick();
    ko::test::pumpMessagesFor (50);

    EXPECT_FALSE (devices.isMidiInputDeviceEnabled ("id:Gone"));
    EXPECT_FALSE (toggle.getToggleState());
}

// Pins the arithmetic of the layout at a roomy height and at one too short for everything.
TEST_F (MidiDevicesTabTest, LayoutLeavesRoomForTheOutputSection)
{
    auto tab = makeTab ({ device ("Pedal") }, {});
    tab->setSize (600, 600);
    // 600 less 28 insets, 70 for the input header: 502 remain, 158 of them for the output.
    EXPECT_EQ (tab->toggleViewport.getBounds(), juce::Rectangle<int> (16, 84, 568, 344));
    // The toggles start at 84, which is the 14 px inset plus the 70 px header, and end at 428. The
    // title follows 12 px below, at 440.
    EXPECT_EQ (tab->outputTitle.getY(), 84 + 344 + 12);
    EXPECT_EQ (tab->outputCombo.getBounds(), juce::Rectangle<int> (16, 84 + 344 + 12 + 28 + 2 + 32 + 6, 320, 32));
    EXPECT_EQ (tab->refreshButton.getBounds().withZeroOrigin(), juce::Rectangle<int> (140, 32));

    // Too short for the full area: 40 px for the toggles, the output section right below.
    tab->setSize (600, 280);
    // 280 less 28, 70 and 158 leaves 24 px, which is under the minimum, so the toggles get 40 px.
    EXPECT_EQ (tab->toggleViewport.getHeight(), 40);
    EXPECT_EQ (tab->outputTitle.getY(), tab->toggleViewport.getBottom() + 12);
}

// More toggles than the area holds: every one still gets a place the user can scroll to.
TEST_F (MidiDevicesTabTest, TogglesThatDoNotFitCanBeScrolledTo)
{
    juce::Array<juce::MidiDeviceInfo> inputs;
    for (int i = 1; i <= 12; ++i)
        inputs.add (device ("Controller " + juce::String (i)));
    auto tab = makeTab (inputs, {});
    tab->setSize (600, 280);
    ASSERT_EQ (tab->toggleViewport.getHeight(), 40);

    for (int i = 0; i < tab->inputToggles.size(); ++i)
    {
        SCOPED_TRACE (i);
        auto& toggle = *tab->inputToggles[i];
        ASSERT_EQ (toggle.getHeight(), MidiDevicesTab::toggleHeight);
        ASSERT_GT (toggle.getWidth(), 100);

        // A viewport limits its position to the size of its content, so this lands on the toggle
        // only if the content is tall enough to hold it.
        tab->toggleViewport.setViewPosition (0, toggle.getY());
        // The visible area is 40 px high at most, so a taller toggle is checked by as much of its
        // upper part as can fit.
        const auto shown = tab->toggleViewport.getViewArea();
        EXPECT_TRUE (
            shown.contains (toggle.getBounds().withHeight (juce::jmin (shown.getHeight(), toggle.getHeight()))));
    }
    EXPECT_TRUE (tab->toggleViewport.isVerticalScrollBarShown());
}

//==============================================================================
// Against real ALSA ports made for the test.
class MidiDevicesAlsaTest : public MidiDevicesTabTest
{
protected:
    // Waits for a newly made port to appear among the inputs and returns its identifier, or an
    // empty string if it doesn't turn up in time.
    juce::String inputIdentifierOf (const juce::String& name)
    {
        juce::String identifier;
        ko::test::pumpUntil (
            [&]
            {
                for (const auto& d : juce::MidiInput::getAvailableDevices())
                    if (d.name.contains (name))
                        identifier = d.identifier;
                return identifier.isNotEmpty();
            },
            3000);
        return identifier;
    }

    // The position in inputIdentifiers is also the position in inputToggles; it is negative while
    // the port isn't listed.
    int toggleIndexOf (const MidiDevicesTab& tab, const juce::String& identifier)
    {
        return tab.inputIdentifiers.indexOf (identifier);
    }
};

TEST_F (MidiDevicesAlsaTest, TogglesFollowAndDriveTheDeviceManager)
{
    SKIP_WITHOUT_ALSA_SEQUENCER();

    auto pedal = juce::MidiOutput::createNewDevice ("KO Test Pedal");
    ASSERT_NE (pedal, nullptr);
    const auto pedalId = inputIdentifierOf ("KO Test Pedal");
    ASSERT_TRUE (pedalId.isNotEmpty());

    MidiDevicesTab tab (devices);
    const int index = toggleIndexOf (tab, pedalId);
    ASSERT_GE (index, 0);
    // Good until the toggles are rebuilt; after the refresh further down the test looks its toggle
    // up again.
    auto& toggle = *tab.inputToggles[index];

    toggle.setToggleState (true, juce::dontSendNotification);
    toggle.onClick();
    EXPECT_TRUE (devices.isMidiInputDeviceEnabled (pedalId));

    // A change made elsewhere shows through the change message.
    devices.setMidiInputDeviceEnabled (pedalId, false);
    // The device manager announces changes asynchronously, so the toggle follows once its message
    // has been delivered.
    ko::test::pumpMessagesFor (50);
    EXPECT_FALSE (toggle.getToggleState());

    // A port plugged in while the tab is open shows only after "Refresh devices", ticked as the
    // device manager already has it.
    auto keys = juce::MidiOutput::createNewDevice ("KO Test Keys");
    ASSERT_NE (keys, nullptr);
    const auto keysId = inputIdentifierOf ("KO Test Keys");
    devices.setMidiInputDeviceEnabled (keysId, true);
    ko::test::pumpMessagesFor (50);
    // The change message has been delivered by now, and still no toggle appears: such a message
    // updates the ticks but not the list.
    EXPECT_LT (toggleIndexOf (tab, keysId), 0);
    tab.refreshButton.onClick();
    ASSERT_GE (toggleIndexOf (tab, keysId), 0);
    EXPECT_TRUE (tab.inputToggles[toggleIndexOf (tab, keysId)]->getToggleState());
}

TEST_F (MidiDevicesAlsaTest, OutputComboShowsAndSetsTheDefaultOutput)
{
    SKIP_WITHOUT_ALSA_SEQUENCER();

    // Opening an input port requires a callback; this one discards what it receives, as the test
    // is about the choice of output.
    struct Ignore : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
    } ignore;
    // The mirror image of the virtual outputs above: a virtual input is offered to other programs
    // as a place to send to.
    auto a = juce::MidiInput::createNewDevice ("KO Test Out A", &ignore);
    auto b = juce::MidiInput::createNewDevice ("KO Test Out B", &ignore);
    ASSERT_TRUE (a != nullptr && b != nullptr);

    // Keeping just the two ports made here fixes the item ids at 2 and 3, whatever else the
    // machine offers.
    juce::Array<juce::MidiDeviceInfo> outputs;
    for (const auto& d : juce::MidiOutput::getAvailableDevices())
        if (d.name.contains ("KO Test Out"))
            outputs.add (d);
    ASSERT_EQ (outputs.size(), 2);

    devices.setDefaultMidiOutputDevice (outputs[1].identifier);
    auto tab = makeTab ({}, outputs);
    // The second output is item 3, because "(none)" takes id 1.
    EXPECT_EQ (tab->outputCombo.getSelectedId(), 3);

    tab->outputCombo.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (devices.getDefaultMidiOutputIdentifier(), outputs[0].identifier);

    tab->outputCombo.setSelectedId (1, juce::sendNotificationSync);
    // Choosing "(none)" hands the device manager an empty identifier, which leaves it with no
    // default output.
    EXPECT_TRUE (devices.getDefaultMidiOutputIdentifier().isEmpty());
}
} // namespace
