/*
 * Google Test cases for DeviceChooserComponent that work in both directions: they pick entries in
 * its combo boxes and check the juce::AudioDeviceManager, or change the manager and check what the
 * chooser shows. One fixture runs against a real JACK server, the other against a fake device type
 * whose traits set the rates, sizes, failures and driver panel. A pick takes effect before the
 * call returns, while changes made elsewhere reach the chooser as change messages, so those tests
 * pump the message loop first. In both fixtures the chooser is built on the manager and is
 * destroyed before it.
 */
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Platform/JackDeviceType.h"
#include "Support/FakeAudioDevice.h"
#include "Support/JackServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "UI/Settings/DeviceChooserComponent.h"

#include <memory>
#include <new>

namespace
{
using ko::DeviceChooserComponent;

constexpr int noDevice = DeviceChooserComponent::noDeviceItemId;

// The text of every item of a combo box, in order.
juce::StringArray itemTexts (const juce::ComboBox& combo)
{
    juce::StringArray texts;
    for (int i = 0; i < combo.getNumItems(); ++i)
        texts.add (combo.getItemText (i));
    return texts;
}

// Returns 0 when no item has the text. That is also the id a JUCE combo box reports for an empty
// selection, so choosing a misspelt text clears the box instead of picking an entry. With equal
// texts the first one wins.
int idOfText (const juce::ComboBox& combo, const juce::String& text)
{
    for (int i = 0; i < combo.getNumItems(); ++i)
        if (combo.getItemText (i) == text)
            return combo.getItemId (i);
    return 0;
}

// What the user does: picking an entry fires the handler at once.
void choose (juce::ComboBox& combo, int id)
{
    // Sync notification runs onChange inside this call, so a test can check the device on its next
    // line without pumping. JUCE notifies only when the selection changes, so picking the entry
    // that is already selected fires nothing.
    combo.setSelectedId (id, juce::sendNotificationSync);
}

//==============================================================================
// Against a real JACK server on the dummy backend, with a second interface "Stage Box"
// beside the server's own "system" ports, through the host's own JACK device type as the
// engine's device manager has it.

class DeviceChooserJackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running, but TearDown still runs,
        // so it has to cope with a chooser that was never made.
        ASSERT_TRUE (server.start (48000, 256)) << server.log();
        ASSERT_TRUE (server.addDevice ("Stage Box"));
        // Added before anything asks the manager for its types. JUCE creates the platform's
        // default types only while its list is empty, so this leaves JACK as the only type.
        manager.addAudioDeviceType (std::make_unique<ko::platform::JackDeviceType>());
        manager.getAvailableDeviceTypes(); // scanned on first use
        manager.setCurrentAudioDeviceType ("JACK", true);
        ASSERT_EQ (manager.getCurrentAudioDeviceType(), "JACK");
        // The callback returns an empty string for success and otherwise a text for the failure
        // message. Success is judged by the name of the device that is open, so a try that gives
        // no error but leaves another device or none open still counts as failed.
        ASSERT_TRUE (server.openWithRetries (
            [this]
            {
                // A try that found no device scans again.
                manager.getCurrentDeviceTypeObject()->scanForDevices();
                const auto error = openElsewhere ("system");
                return deviceName() == "system" ? juce::String() : "opened '" + deviceName() + "': " + error;
            }));
    }

    void TearDown() override
    {
        // The chooser goes before the device it shows is closed, and the server member is still
        // alive at this point, so the device closes against a running server.
        chooser.reset();
        manager.closeAudioDevice();
    }

    // Called by the tests and not by SetUp, so a test can also build a chooser in storage of its
    // own. The bounds checks rely on the 400 px width: less 120 px of captions, it leaves 280 px
    // for the combo boxes.
    void makeChooser()
    {
        chooser = std::make_unique<DeviceChooserComponent> (manager);
        chooser->setSize (400, DeviceChooserComponent::preferredHeight);
    }

    // A device change made by something other than the chooser (the engine, a session).
    juce::String openElsewhere (const juce::String& name)
    {
        // Starts from the current setup so that fields not set here keep their values. Input and
        // output get the same name, which makes one device serve both directions. The result is
        // JUCE's error text, empty on success.
        auto setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = setup.outputDeviceName = name;
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
        return manager.setAudioDeviceSetup (setup, true);
    }

    // Gives an empty string when no device is open, so callers can compare names without a null
    // check.
    juce::String deviceName()
    {
        auto* device = manager.getCurrentAudioDevice();
        return device != nullptr ? device->getName() : juce::String();
    }

    // Item ids are the index in deviceNames plus one, because a combo box keeps 0 for no
    // selection: the second name has id 2. An unknown name has index -1 and so gives 0.
    int deviceId (const juce::String& name) { return chooser->deviceNames.indexOf (name) + 1; }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // chooser goes before the manager and the manager before the server.
    ko::test::JackServer server;
    juce::AudioDeviceManager manager;
    std::unique_ptr<DeviceChooserComponent> chooser;
};

TEST_F (DeviceChooserJackTest, ShowsTheOpenDeviceWithItsRateAndBufferSize)
{
    makeChooser();

    EXPECT_TRUE (chooser->deviceNames.contains ("system"));
    EXPECT_TRUE (chooser->deviceNames.contains ("Stage Box"));
    auto expectedItems = chooser->deviceNames;
    expectedItems.add ("(no device)");
    EXPECT_EQ (itemTexts (chooser->deviceCombo), expectedItems);
    // The entry for no device comes after the device names, so its index equals their count: with
    // two names at 0 and 1 it sits at 2. Its id is the fixed noDevice, not index plus one.
    EXPECT_EQ (chooser->deviceCombo.getItemId (chooser->deviceNames.size()), noDevice);
    EXPECT_EQ (chooser->deviceCombo.getText(), "system");

    // A JACK device runs at the server's rate; the server's period can be asked for, and
    // only the live range of it chosen.
    EXPECT_EQ (itemTexts (chooser->sampleRateCombo), juce::StringArray { "48000 Hz" });
    EXPECT_EQ (chooser->sampleRateCombo.getSelectedId(), 1);
    EXPECT_EQ (itemTexts (chooser->bufferSizeCombo),
               juce::StringArray ({ "16 samples", "32 samples", "64 samples", "128 samples", "256 samples",
                                    "512 samples", "1024 samples", "2048 samples" }));
    EXPECT_EQ (chooser->bufferSizeCombo.getText(), "256 samples");
    // isItemEnabled takes an item id, not an index. Id 1 is "16 samples", inside the live range,
    // and id 6 is "512 samples", above it.
    EXPECT_TRUE (chooser->bufferSizeCombo.isItemEnabled (1));
    EXPECT_FALSE (chooser->bufferSizeCombo.isItemEnabled (6));

    // No driver panel on JACK: the host sets the size in the combo box.
    EXPECT_FALSE (chooser->hasDriverPanel);
    EXPECT_TRUE (chooser->bufferSizeCombo.isVisible());
    EXPECT_FALSE (chooser->bufferReadOnlyLabel.isVisible());
    EXPECT_FALSE (chooser->driverPanelButton.isVisible());

    // Three 30 px rows 8 px apart, captions in the left 120 px.
    EXPECT_EQ (chooser->deviceCombo.getBounds(), juce::Rectangle<int> (120, 0, 280, 30));
    EXPECT_EQ (chooser->sampleRateCombo.getBounds(), juce::Rectangle<int> (120, 38, 280, 30));
    EXPECT_EQ (chooser->bufferSizeCombo.getBounds(), juce::Rectangle<int> (120, 76, 280, 30));
    EXPECT_EQ (chooser->bufferSizeCaption.getBounds(), juce::Rectangle<int> (0, 76, 120, 30));
}

TEST_F (DeviceChooserJackTest, ChoosingADeviceOpensItAtOnceAndNoDeviceClosesIt)
{
    makeChooser();

    choose (chooser->deviceCombo, deviceId ("Stage Box"));
    EXPECT_EQ (deviceName(), "Stage Box") << "applied before the message loop runs";
    // The setup is checked as well as the open device, because it shows that the input side was
    // switched along with the output.
    EXPECT_EQ (manager.getAudioDeviceSetup().inputDeviceName, "Stage Box");
    EXPECT_EQ (chooser->sampleRateCombo.getText(), "48000 Hz");
    EXPECT_EQ (chooser->bufferSizeCombo.getText(), "256 samples");

    choose (chooser->deviceCombo, noDevice);
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
    // With no device open there are no rates to list, and the read-only label with a dash takes
    // the place of the buffer size combo box.
    EXPECT_TRUE (chooser->sampleRates.isEmpty());
    EXPECT_EQ (chooser->sampleRateCombo.getNumItems(), 0);
    EXPECT_TRUE (chooser->bufferReadOnlyLabel.isVisible());
    EXPECT_EQ (chooser->bufferReadOnlyLabel.getText(), "-");
    EXPECT_FALSE (chooser->bufferSizeCombo.isVisible());
    EXPECT_FALSE (chooser->driverPanelButton.isVisible());

    // The change messages of these switches leave the chooser as it is.
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (chooser->deviceCombo.getSelectedId(), noDevice);
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);

    choose (chooser->deviceCombo, deviceId ("system"));
    EXPECT_EQ (deviceName(), "system");
    EXPECT_EQ (chooser->sampleRateCombo.getText(), "48000 Hz");
}

TEST_F (DeviceChooserJackTest, LockedChoiceChangesNothing)
{
    makeChooser();
    chooser->deviceChoiceLocked = true;

    // Capturing starts before the first pick, so a line logged by either one would be found.
    ko::test::LogCapture log;
    // Covers both kinds of entry, a device and no device. The second id differs from the selection
    // whether or not the chooser went back to "system" after the first, so the handler fires both
    // times.
    for (const int id : { deviceId ("Stage Box"), noDevice })
    {
        choose (chooser->deviceCombo, id);
        EXPECT_EQ (deviceName(), "system") << id;
    }
    // A switch attempt is logged with this prefix, as the test of the failed switch shows, so its
    // absence means the lock stopped the pick before any switch.
    EXPECT_FALSE (log.contains ("DeviceChooser:"));
}

TEST_F (DeviceChooserJackTest, FollowsDeviceChangesMadeElsewhere)
{
    makeChooser();

    manager.closeAudioDevice();
    auto setup = manager.getAudioDeviceSetup();
    // Closing the device leaves its names in the setup. Clearing both turns the setup into a
    // request for no device, which succeeds with an empty error text.
    setup.inputDeviceName = setup.outputDeviceName = {};
    ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());
    // The chooser hears of the change only through the message loop, so the test waits for its
    // state to change instead of checking at once.
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return chooser->sampleRates.isEmpty(); }, 2000));
    EXPECT_EQ (chooser->bufferReadOnlyLabel.getText(), "-");
    EXPECT_EQ (chooser->deviceCombo.getSelectedId(), noDevice) << "shows that no device plays";

    ASSERT_TRUE (openElsewhere ("Stage Box").isEmpty());
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return chooser->bufferSizeCombo.isVisible(); }, 2000));
    EXPECT_EQ (chooser->deviceCombo.getText(), "Stage Box");
    EXPECT_EQ (chooser->sampleRateCombo.getText(), "48000 Hz");
    EXPECT_EQ (chooser->bufferSizeCombo.getText(), "256 samples");
}

// The chooser's storage is kept after its destructor has run and a recorder is built
// where the chooser's listener part was: a device manager that still held the chooser
// would call the recorder.
TEST_F (DeviceChooserJackTest, ADeletedChooserGetsNoMoreChangeMessages)
{
    // Counts the calls that arrive at the address where the chooser's listener part used to be.
    struct Recorder : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++calls; }
        int calls = 0;
    };

    // Raw storage with the chooser's size and alignment stays valid after the destructor call, so
    // the Recorder can be placed in it and a late call lands in live memory.
    alignas (DeviceChooserComponent) unsigned char storage[sizeof (DeviceChooserComponent)];
    auto* dying = new (storage) DeviceChooserComponent (manager);
    // The cast moves the pointer to the ChangeListener base, which need not lie at the start of
    // the object. This is the address the manager was given, and it has to be worked out while the
    // chooser is still alive.
    auto* listenerPart = static_cast<juce::ChangeListener*> (dying);
    const auto offset = reinterpret_cast<unsigned char*> (listenerPart) - storage;
    static_assert (sizeof (Recorder) <= sizeof (DeviceChooserComponent));

    // A change message is pending when the chooser goes.
    ASSERT_TRUE (openElsewhere ("Stage Box").isEmpty());
    // An object made with placement new is ended by an explicit destructor call. Nothing pumps
    // between the device switch and this line, so the change message is still waiting.
    dying->~DeviceChooserComponent();
    auto* recorder = new (storage + offset) Recorder();

    // Pumping delivers the pending message, and the synchronous send then calls whatever listeners
    // are still registered. Together they cover both ways a stale registration could show up.
    ko::test::pumpMessagesFor (100);
    manager.sendSynchronousChangeMessage();
    EXPECT_EQ (recorder->calls, 0);
    recorder->~Recorder();
}

//==============================================================================
// Device types that JACK and ALSA do not give us: any set of rates and sizes, a device that
// refuses to open and one with a control panel of its own.
class DeviceChooserFakeTest : public ::testing::Test
{
protected:
    // "Broken" is listed like any other device but refuses to open. A test that needs other traits
    // changes them before openDesk, because the chooser fills its lists from the open device when
    // it is built.
    DeviceChooserFakeTest()
    {
        traits.deviceNames = { "Desk", "Broken" };
        traits.brokenDevice = "Broken";
        traits.rates = { 44100.0, 48000.0, 96000.0 };
        traits.sizes = { 64, 128, 256 };
    }

    void TearDown() override
    {
        chooser.reset();
        manager.closeAudioDevice();
    }

    // The device manager knows only the fake type; "Desk" opens at 48 kHz and 256 samples.
    void openDesk()
    {
        manager.addAudioDeviceType (std::make_unique<ko::test::FakeAudioDeviceType> (traits));
        manager.setCurrentAudioDeviceType ("Fake", true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.inputDeviceName = setup.outputDeviceName = "Desk";
        setup.sampleRate = 48000.0;
        setup.bufferSize = 256;
        ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());
        ASSERT_NE (device(), nullptr);

        // Built only once the device is open, so the chooser starts with the device's rate and
        // size and needs no change message to get them.
        chooser = std::make_unique<DeviceChooserComponent> (manager);
        chooser->setSize (400, DeviceChooserComponent::preferredHeight);
    }

    juce::AudioIODevice* device() { return manager.getCurrentAudioDevice(); }

    // The fake writes to this object too: the tests read counters such as panelShows back from it.
    // It is declared before the manager, so it outlives the device type that the manager owns.
    ko::test::FakeDeviceTraits traits;
    juce::AudioDeviceManager manager;
    std::unique_ptr<DeviceChooserComponent> chooser;
};

TEST_F (DeviceChooserFakeTest, SizesOutsideTheLiveRangeAreListedButCannotBeChosen)
{
    traits.sizes = { 8, 16, 32, 64, 128, 256, 512, 1024, 2048 };
    openDesk();

    EXPECT_EQ (itemTexts (chooser->bufferSizeCombo),
               juce::StringArray ({ "8 samples", "16 samples", "32 samples", "64 samples", "128 samples", "256 samples",
                                    "512 samples", "1024 samples", "2048 samples" }));
    for (int i = 0; i < traits.sizes.size(); ++i)
    {
        const int size = traits.sizes[i];
        // Ids are the index plus one, and both ends of the range count as inside: 8 (id 1) is
        // disabled, 16 (id 2) and 256 (id 6) are enabled, 512 (id 7) is disabled.
        EXPECT_EQ (chooser->bufferSizeCombo.isItemEnabled (i + 1), size >= 16 && size <= 256) << size;
    }

    // Moves away from the 256 samples set at opening, so the refusals below are checked against a
    // size that was picked in the chooser.
    choose (chooser->bufferSizeCombo, idOfText (chooser->bufferSizeCombo, "32 samples"));
    EXPECT_EQ (device()->getCurrentBufferSizeSamples(), 32);

    // Chosen anyway (the list greys them out): refused, the device keeps its size.
    for (const auto* text : { "8 samples", "512 samples", "2048 samples" })
    {
        // An unchanged count of opens proves that a refused size does not even reopen the device
        // at its old size.
        const int opensBefore = traits.opens;
        choose (chooser->bufferSizeCombo, idOfText (chooser->bufferSizeCombo, text));
        EXPECT_EQ (device()->getCurrentBufferSizeSamples(), 32) << text;
        EXPECT_EQ (traits.opens, opensBefore) << text;
    }

    // A valid size must still work after the refusals.
    choose (chooser->bufferSizeCombo, idOfText (chooser->bufferSizeCombo, "256 samples"));
    EXPECT_EQ (device()->getCurrentBufferSizeSamples(), 256);
}

TEST (DeviceChooserFormat, SampleRatesAreWrittenWithSixSignificantDigits)
{
    // The cases mark the edges of the format: 44099.5 has exactly six digits and stays whole,
    // 22050.125 loses its last two, and 1234567 has seven digits before the point and turns to
    // exponent form.
    const struct
    {
        double rate;
        const char* text;
    } cases[] = { { 44100.0, "44100 Hz" },   { 48000.0, "48000 Hz" },     { 352800.0, "352800 Hz" },
                  { 44099.5, "44099.5 Hz" }, { 22050.125, "22050.1 Hz" }, { 1234567.0, "1.23457e+06 Hz" } };
    for (const auto& c : cases)
        EXPECT_EQ (DeviceChooserComponent::formatSampleRate (c.rate), c.text) << c.rate;
}

TEST_F (DeviceChooserFakeTest, ChoosingARateAppliesItAndShowsIt)
{
    openDesk();
    EXPECT_EQ (itemTexts (chooser->sampleRateCombo), juce::StringArray ({ "44100 Hz", "48000 Hz", "96000 Hz" }));
    EXPECT_EQ (chooser->sampleRateCombo.getText(), "48000 Hz");

    choose (chooser->sampleRateCombo, idOfText (chooser->sampleRateCombo, "96000 Hz"));
    EXPECT_EQ (device()->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (chooser->sampleRateCombo.getText(), "96000 Hz");
    EXPECT_EQ (device()->getCurrentBufferSizeSamples(), 256) << "the size stays";
}

TEST_F (DeviceChooserFakeTest, ARateNotInTheListLeavesNoneSelected)
{
    // The fake reports a rate that is in none of its three entries. The list is still filled, but
    // the nearest entry, 48000, is not selected in its place.
    traits.reportedRate = 47999.0;
    openDesk();
    EXPECT_EQ (chooser->sampleRateCombo.getNumItems(), 3);
    EXPECT_EQ (chooser->sampleRateCombo.getSelectedId(), 0);
}

TEST_F (DeviceChooserFakeTest, ChangeMessagesReselectWithoutFiringTheHandlers)
{
    openDesk();

    int handlerCalls = 0;
    // Each handler is copied into its wrapper before onChange is replaced, so the combo boxes go
    // on working as before while every call is counted.
    for (auto* combo : { &chooser->deviceCombo, &chooser->sampleRateCombo, &chooser->bufferSizeCombo })
        combo->onChange = [&handlerCalls, original = combo->onChange]
        {
            ++handlerCalls;
            original();
        };

    auto setup = manager.getAudioDeviceSetup();
    setup.bufferSize = 128;
    setup.sampleRate = 44100.0;
    ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());

    ASSERT_TRUE (ko::test::pumpUntil ([this] { return chooser->bufferSizeCombo.getText() == "128 samples"; }, 2000));
    EXPECT_EQ (chooser->sampleRateCombo.getText(), "44100 Hz");
    EXPECT_EQ (chooser->deviceCombo.getText(), "Desk");
    // Handlers notified asynchronously would run only on a later turn of the message loop, so the
    // loop gets more time before the count is checked.
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (handlerCalls, 0);
}

TEST_F (DeviceChooserFakeTest, AFailedSwitchIsLoggedAndTheChooserShowsWhatIsOpen)
{
    openDesk();

    ko::test::LogCapture log;
    choose (chooser->deviceCombo, chooser->deviceNames.indexOf ("Broken") + 1);
    EXPECT_TRUE (log.contains ("DeviceChooser: switch to 'Broken' -> the interface does not answer"))
        << log.snapshot().joinIntoString ("\n");
    // The failed switch leaves no device open, neither "Desk" nor "Broken". The chooser therefore
    // moves to the entry for no device, although "Broken" was the one picked.
    EXPECT_EQ (device(), nullptr);
    EXPECT_TRUE (chooser->sampleRates.isEmpty());
    EXPECT_EQ (chooser->bufferReadOnlyLabel.getText(), "-");
    EXPECT_EQ (chooser->deviceCombo.getSelectedId(), DeviceChooserComponent::noDeviceItemId);
}

TEST_F (DeviceChooserFakeTest, ADeviceWithItsOwnPanelShowsItsSizeReadOnly)
{
    // The traits are set before openDesk, since the chooser decides between the combo box and the
    // read-only label from the device it finds.
    traits.hasPanel = true;
    traits.sizeAfterPanel = 512;
    openDesk();

    EXPECT_TRUE (chooser->hasDriverPanel);
    EXPECT_TRUE (chooser->bufferReadOnlyLabel.isVisible());
    EXPECT_EQ (chooser->bufferReadOnlyLabel.getText(), "256 samples");
    EXPECT_FALSE (chooser->bufferSizeCombo.isVisible());
    EXPECT_TRUE (chooser->bufferSizes.isEmpty());
    EXPECT_TRUE (chooser->driverPanelButton.isVisible());
    EXPECT_TRUE (chooser->driverPanelButton.isEnabled());

    // Row 3: the button at the right, 8 px apart from the label, which is inset 2 px.
    EXPECT_EQ (chooser->driverPanelButton.getBounds(), juce::Rectangle<int> (270, 76, 130, 30));
    // The button takes x 270 to 400. Less the 8 px gap the label ends at 262, so it is 142 px wide
    // from 120. The inset is vertical only: 76 + 2 = 78, and 30 - 4 = 26 px of height.
    EXPECT_EQ (chooser->bufferReadOnlyLabel.getBounds(), juce::Rectangle<int> (120, 78, 142, 26));

    const auto image = chooser->createComponentSnapshot (chooser->getLocalBounds());
    // The pixel lies inside the label, 2 px below its top edge. Setting the alpha to 1 on the
    // sampled colour limits the comparison to red, green and blue.
    EXPECT_EQ (image.getPixelAt (200, 80).withAlpha (1.0f), juce::Colour (0xFF2A2A36)) << "the read-only background";

    // A size changed in the driver's panel shows at once.
    chooser->driverPanelButton.triggerClick();
    // triggerClick only posts the click, so the button's handler runs while the loop is pumped
    // here.
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (traits.panelShows, 1);
    // 512 is above the largest size the combo box lets a user choose, but the label shows what the
    // device runs at, without that limit.
    EXPECT_EQ (chooser->bufferReadOnlyLabel.getText(), "512 samples");
}

} // namespace
