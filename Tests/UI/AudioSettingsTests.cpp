/*
 * Checks what the audio settings tab shows, saves and refuses, on a fake device and on a JACK
 * dummy server with a whole engine. In the fake-device tests a click goes to a list model, which
 * may ask through an alert, then changes the process-wide hidden-channel masks, saves the settings
 * and runs a counting callback. Alerts land in a recorder and wait there until the test answers.
 * The device and any strips are set up before the tab is built, because it takes its first state
 * from them. Button clicks and polls need the message loop to be pumped.
 */
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Live/PerformanceMode.h"
#include "Engine/AudioEngine.h"
#include "Rack/RackEngine.h"
#include "Support/FakeAudioDevice.h"
#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "UI/Settings/ChannelRoutingVisibility.h"
#include "UI/Settings/DeviceTab.h"
#include "../Rack/RackFixture.h"

#include <limits>
#include <memory>
#include <vector>

namespace
{
using DeviceTab = ko::AudioSettingsComponent::DeviceTab;
using ko::ChannelFilterPanel;

// Alerts are recorded and answered by the test.
struct Alerts
{
    // One alert left pending: the action behind it waits for the callback to be run with a button
    // number, so a test can look at the question before it decides.
    struct Shown
    {
        juce::String title, message;
        std::function<void (int)> callback;
    };

    // The presenter captures this recorder, so the recorder must outlive the panel's use of it.
    // The fixture's TearDown resets the tab while the recorder still exists.
    void attach (ChannelFilterPanel& panel)
    {
        panel.alertPresenter = [this] (const juce::MessageBoxOptions& o, std::function<void (int)> cb)
        { shown.push_back ({ o.getTitle(), o.getMessage(), std::move (cb) }); };
    }

    // Answers the newest alert but leaves it in the list, so sizes go on counting through a test:
    // the second question is shown[1] even after the first was answered.
    void answer (int button)
    {
        ASSERT_FALSE (shown.empty());
        if (auto cb = shown.back().callback)
            cb (button);
    }

    std::vector<Shown> shown;
};

// Makes a single click without modifiers at the given x. The y of 12 is the middle of a 24 px row;
// the row itself is passed to the model separately.
juce::MouseEvent clickAt (juce::Component& target, float x)
{
    const juce::Point<float> position (x, 12.0f);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, {},
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &target, &target, now, position, now, 1, false);
}

//==============================================================================
// The Audio tab on the fake device "Desk" (3 inputs, 4 outputs, 48 kHz, 256 samples), with a
// rack whose strips the filter asks about and a settings file in a temporary home.
class AudioTabTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::ChannelRoutingVisibility::hiddenInputsMask() = 0;
        ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0;
        // ApplicationProperties works out its file from these options, so they have to be set
        // before anything asks for the user settings.
        properties.setStorageParameters (ko::settingsOptions());

        traits.inputs = { "Mic", "Guitar", "Keys" };
        traits.outputs = { "Main L", "Main R", "Wedge", "IEM" };
        traits.rates = { 44100.0, 48000.0 };
        traits.sizes = { 128, 256 };
        traits.inputLatency = 300;
        traits.outputLatency = 280;
        // The type must be registered before it can be selected by name. "Fake" and "Desk" are not
        // set here, so they have to match the defaults of the traits.
        manager.addAudioDeviceType (std::make_unique<ko::test::FakeAudioDeviceType> (traits));
        manager.setCurrentAudioDeviceType ("Fake", true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.inputDeviceName = setup.outputDeviceName = "Desk";
        setup.sampleRate = 48000.0;
        setup.bufferSize = 256;
        // setAudioDeviceSetup returns an error text, so empty means the device opened. A failure
        // here ends the set-up and the test body is not run.
        ASSERT_TRUE (manager.setAudioDeviceSetup (setup, true).isEmpty());
    }

    void TearDown() override
    {
        // The tab was built on the manager, the rack and the mode, so it goes first, while they
        // all still exist.
        tab.reset();
        manager.closeAudioDevice();
        ko::ChannelRoutingVisibility::hiddenInputsMask() = 0;
        ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0;
    }

    // Builds a tab from the present state and replaces an earlier one. With withProps false the
    // tab gets a null settings pointer, which is how a test reaches the case without a settings
    // file.
    void makeTab (bool withProps = true)
    {
        tab = std::make_unique<DeviceTab> (manager, withProps ? &properties : nullptr, [this] { ++callbacks; }, &rack,
                                           &mode);
        // The children get their bounds from this size; the exact rectangles in the layout test
        // are worked out from 1000 by 760.
        tab->setSize (1000, 760);
        alerts.attach (filter());
    }

    ChannelFilterPanel& filter() { return tab->channelFilter; }

    // Calls the list's model directly, so the click reaches it whatever the list's enabled state.
    // The default x of 10 falls inside the check box.
    void clickRow (bool inputs, int row, float x = 10.0f)
    {
        auto& list = inputs ? filter().inputsList : filter().outputsList;
        (inputs ? filter().inputsModel : filter().outputsModel).listBoxItemClicked (row, clickAt (list, x));
    }

    // What another run reads from the settings file: only what was saved.
    juce::String saved (const char* key)
    {
        // A second PropertiesFile on the same path loads from disk, so a value changed only in
        // memory would come back as its old text or as "(missing)".
        juce::PropertiesFile reread (home.settingsFile(), ko::settingsOptions());
        return reread.getValue (key, "(missing)");
    }

    // Bit n stands for channel n counted from zero and is set when the channel is hidden: hiding
    // rows 0 and 2 gives 1 + 4 = 5.
    static std::int64_t inputsMask() { return ko::ChannelRoutingVisibility::hiddenInputsMask().load(); }
    static std::int64_t outputsMask() { return ko::ChannelRoutingVisibility::hiddenOutputsMask().load(); }

    // Stands above the manager so that it is destroyed after it: the open device goes on reading
    // these traits, and the latency test relies on that by changing one later.
    ko::test::FakeDeviceTraits traits; // our own device type: JACK and ALSA choose their latencies
    juce::AudioDeviceManager manager;
    juce::ApplicationProperties properties;
    juce::AudioPluginFormatManager formats;
    ko::RackEngine rack { formats };
    ko::PerformanceMode mode { properties };
    std::unique_ptr<DeviceTab> tab;
    Alerts alerts;
    // Counts runs of the tab's change callback, which tells one change from several and a refused
    // change from an accepted one.
    int callbacks = 0;
};

TEST_F (AudioTabTest, ListsTheDeviceChannelsAndLaysOutTheThreePanels)
{
    makeTab();

    EXPECT_EQ (filter().inputsModel.channelNames, traits.inputs);
    EXPECT_EQ (filter().outputsModel.channelNames, traits.outputs);
    EXPECT_FALSE (filter().emptyLabel.isVisible());
    EXPECT_TRUE (filter().inputsList.isVisible());
    EXPECT_TRUE (filter().outputsDeactivate.isVisible());

    // Inset 12; latency panel the bottom 184, 8 free above it; chooser the top 106, 10 below.
    EXPECT_EQ (tab->chooser.getBounds(), juce::Rectangle<int> (12, 12, 976, 106));
    // The panel's top is 760 - 12 - 184 = 564. The filter then runs from 12 + 106 + 10 = 128 to
    // 564 - 8 = 556, which makes it 428 high.
    EXPECT_EQ (tab->latencyPanel.getBounds(), juce::Rectangle<int> (12, 564, 976, 184));
    EXPECT_EQ (filter().getBounds(), juce::Rectangle<int> (12, 128, 976, 428));

    // Two columns of (968 / 2 - 6) and the rest after a 12 px gutter; buttons at the bottom.
    EXPECT_EQ (filter().inputsHeader.getBounds(), juce::Rectangle<int> (4, 92, 478, 20));
    // The second column starts at 4 + 478 + 12 = 494. The list ends at 114 + 280 = 394, 4 px above
    // the buttons.
    EXPECT_EQ (filter().outputsList.getBounds(), juce::Rectangle<int> (494, 114, 478, 280));
    EXPECT_EQ (filter().inputsActivate.getBounds(), juce::Rectangle<int> (4, 398, 236, 26));
    // Two buttons share a 478 px column with 6 px between them: (478 - 6) / 2 = 236, and the
    // second starts at 4 + 236 + 6 = 246.
    EXPECT_EQ (filter().inputsDeactivate.getBounds(), juce::Rectangle<int> (246, 398, 236, 26));

    // A shown row has the green mark in its box; a hidden one an empty box.
    ko::ChannelRoutingVisibility::hiddenInputsMask() = 0b10;
    // The mask was set without telling the panel, so this passes only if the rows read the mask
    // while they paint. Bit 1 is the second row.
    const auto image = filter().inputsList.createComponentSnapshot (filter().inputsList.getLocalBounds());
    EXPECT_EQ (image.getPixelAt (14, 12).withAlpha (1.0f), juce::Colour (0xFF4CAF50));
    EXPECT_EQ (image.getPixelAt (14, 24 + 12).withAlpha (1.0f), juce::Colour (0xFF14141E));
}

// The hint says what hiding does to the strips: its last words must be on screen too, at the
// narrowest settings window (900 px wide), in English and in Spanish.
TEST_F (AudioTabTest, TheWholeHintFitsItsLabel)
{
    for (const auto language : { ko::Localization::Language::English, ko::Localization::Language::Spanish })
    {
        ko::Localization::installLanguage (language);
        makeTab();
        tab->setSize (900 - 24, 640);
        const auto& hint = filter().hintLabel;
        const auto area = hint.getBorderSize().subtractedFrom (hint.getLocalBounds());
        // The cast rounds down, so a line that is only partly visible counts as not shown.
        const int linesShown = (int) ((float) area.getHeight() / hint.getFont().getHeight());

        juce::GlyphArrangement glyphs;
        // Wraps the text at the label's inner width with no limit on the lines, so the number of
        // different baselines is the number of lines the whole text needs.
        glyphs.addJustifiedText (hint.getFont(), hint.getText(), 0.0f, 0.0f, (float) area.getWidth(),
                                 juce::Justification::topLeft);
        juce::Array<float> baselines;
        for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
            baselines.addIfNotAlreadyThere (glyphs.getGlyph (i).getBaselineY());
        EXPECT_LE (baselines.size(), linesShown) << hint.getText();
    }
    // The language is global and other tests compare English texts. The loop holds no fatal
    // assertion, so this line is reached even after a failed check.
    ko::Localization::installLanguage (ko::Localization::Language::English);
}

TEST_F (AudioTabTest, WithoutADeviceOnlyTheEmptyStateShows)
{
    makeTab();
    // Closing alone leaves the device names in the setup. Clearing both as well makes the manager
    // settle on no device and broadcast the change, which arrives through the message loop.
    manager.closeAudioDevice();
    auto setup = manager.getAudioDeviceSetup();
    setup.inputDeviceName = setup.outputDeviceName = {};
    manager.setAudioDeviceSetup (setup, true);
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return filter().emptyLabel.isVisible(); }, 2000));
    // The latency lines follow at the panel's next poll.
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return tab->latencyPanel.lastSampleRate == 0.0; }, 2000));

    for (auto* c : std::initializer_list<juce::Component*> { &filter().inputsList, &filter().outputsList,
                                                             &filter().inputsHeader, &filter().inputsActivate,
                                                             &filter().outputsDeactivate })
        EXPECT_FALSE (c->isVisible());
    EXPECT_TRUE (filter().hintLabel.isVisible());
    // The empty text starts where the headers stood, at y 92, and spans both columns and the
    // gutter: 478 + 12 + 478 = 968.
    EXPECT_EQ (filter().emptyLabel.getBounds(), juce::Rectangle<int> (4, 92, 968, 24));

    const auto& p = tab->latencyPanel;
    for (const auto* label : { &p.sampleRateLabel, &p.bufferSizeLabel, &p.inputLatencyLabel, &p.outputLatencyLabel,
                               &p.roundTripLabel })
        EXPECT_TRUE (label->getText().endsWith (": (no device)")) << label->getText();
}

TEST_F (AudioTabTest, ClickingTheBoxTogglesAndSavesAtOnce)
{
    makeTab();

    clickRow (true, 0);
    clickRow (true, 2);
    EXPECT_EQ (inputsMask(), 5);
    EXPECT_EQ (saved ("routingHiddenInputs"), "5");
    EXPECT_EQ (callbacks, 2);

    // The name part only selects.
    clickRow (true, 1, (float) ChannelFilterPanel::checkBoxArea);
    // checkBoxArea is the first x beyond the box, so a click exactly there must leave both the
    // mask and the counter alone.
    EXPECT_EQ (inputsMask(), 5);
    EXPECT_EQ (callbacks, 2);

    clickRow (true, 0);
    clickRow (true, 2);
    // Showing the last hidden channel stores "0" and does not remove the key, or the answer would
    // be "(missing)".
    EXPECT_EQ (saved ("routingHiddenInputs"), "0");
    EXPECT_TRUE (alerts.shown.empty()) << "no strip uses these inputs";
}

TEST_F (AudioTabTest, WithoutSettingsNothingChanges)
{
    makeTab (false);
    clickRow (true, 0);
    filter().inputsList.selectRow (1);
    filter().inputsDeactivate.triggerClick();
    // triggerClick only posts the click. Without pumping, the checks below would pass before the
    // button's handler had run.
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (inputsMask(), 0);
    EXPECT_EQ (callbacks, 0);
}

TEST_F (AudioTabTest, ActivateAndDeactivateActOnTheSelectionOnce)
{
    makeTab();

    // Nothing selected: nothing at all.
    filter().outputsDeactivate.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (callbacks, 0);

    ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0b1111;
    // A plain selectRow drops the earlier selection; the false as third argument in the next call
    // keeps it, so rows 1 and 3 end up selected together.
    filter().outputsList.selectRow (1);
    filter().outputsList.selectRow (3, false, false);
    filter().outputsActivate.triggerClick();
    ko::test::pumpMessagesFor (20);
    // 1111 without bits 1 and 3 is 0101, or 5 in decimal. Two rows changed but the callback ran
    // once, so the selection is applied as one change.
    EXPECT_EQ (outputsMask(), 0b0101);
    EXPECT_EQ (saved ("routingHiddenOutputs"), "5");
    EXPECT_EQ (callbacks, 1);
}

// Covers the top of the 64-bit mask, where hiding a channel sets the sign bit and the stored
// decimal text turns negative.
TEST (ChannelRoutingMask, ChannelSixtyThreeIsStoredAsANegativeNumber)
{
    // Declared before the properties, which may still write their file when destroyed, so the
    // temporary home is there until they are gone.
    ko::test::TempHome home;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());

    ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0;
    ko::ChannelRoutingVisibility::setOutputHidden (properties, 63, true);
    ko::ChannelRoutingVisibility::setOutputHidden (properties, 64, true); // no bit: ignored
    // Bit 63 alone is -2^63. Had channel 64 wrapped round to bit 0, the text would end in 807.
    EXPECT_EQ (properties.getUserSettings()->getValue ("routingHiddenOutputs"), "-9223372036854775808");
    EXPECT_EQ (ko::ChannelRoutingVisibility::parseMask ("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0;
}

// Hiding a channel a strip plays through unroutes the strip: asked first, naming the strips.
TEST_F (AudioTabTest, HidingAChannelAStripUsesIsAskedFirst)
{
    auto& vocals = ko::test::addRoutedChannel (rack, ko::RackChannel::stereo, 1, 0); // inputs 2-3
    vocals.name = "Vocals";
    ko::test::addRoutedChannel (rack, ko::RackChannel::mono, 1, 2).name = "Choir"; // input 2
    ko::test::addRoutedChannel (rack, ko::RackChannel::mono, 0, -1).name = "Bass"; // input 1
    makeTab();

    // Row 2 is the right side of Vocals, which plays inputs 1 and 2 counted from zero. Choir on 1
    // and Bass on 0 keep their routes, so one name follows the text.
    clickRow (true, 2);
    ASSERT_EQ (alerts.shown.size(), 1u);
    EXPECT_EQ (alerts.shown[0].title, "Hide a channel in use?");
    EXPECT_TRUE (alerts.shown[0].message.endsWith ("\n\nVocals")) << alerts.shown[0].message;
    alerts.answer (2); // Cancel
    EXPECT_EQ (inputsMask(), 0);
    EXPECT_EQ (callbacks, 0);

    // Several rows: every strip that loses one of them is named once.
    filter().inputsList.selectRow (1);
    filter().inputsList.selectRow (2, false, false);
    filter().inputsDeactivate.triggerClick();
    ko::test::pumpMessagesFor (20);
    ASSERT_EQ (alerts.shown.size(), 2u);
    // Vocals loses both rows and is still listed once; Choir loses row 1; Bass is on row 0 and is
    // left out.
    EXPECT_TRUE (alerts.shown[1].message.endsWith ("\n\nVocals\nChoir")) << alerts.shown[1].message;
    alerts.answer (1); // Hide
    EXPECT_EQ (inputsMask(), 0b110);
    EXPECT_EQ (callbacks, 1);

    // Showing never asks; nor does hiding an output no strip uses.
    clickRow (true, 1);
    clickRow (false, 3);
    EXPECT_EQ (alerts.shown.size(), 2u);
    // Showing row 1 takes 110 to 100. Output row 3 is free because Vocals plays to 0 and 1 and
    // Choir to 2.
    EXPECT_EQ (inputsMask(), 0b100);
    EXPECT_EQ (outputsMask(), 0b1000);
}

TEST_F (AudioTabTest, LiveModeLocksTheDeviceChoiceAndTheFilter)
{
    mode.setMode (ko::PerformanceMode::Live);
    makeTab();

    EXPECT_TRUE (tab->chooser.deviceChoiceLocked);
    EXPECT_FALSE (tab->chooser.deviceCombo.isEnabled());
    EXPECT_FALSE (tab->chooser.sampleRateCombo.isEnabled());
    // The buffer size stays open to change in Live mode, unlike the device and the sample rate.
    EXPECT_TRUE (tab->chooser.bufferSizeCombo.isEnabled());
    for (auto* c : std::initializer_list<juce::Component*> { &filter().inputsList, &filter().outputsList,
                                                             &filter().inputsActivate, &filter().outputsDeactivate })
        EXPECT_FALSE (c->isEnabled());
}

// A tab built before the switch to Live starts with its controls enabled, so the refusal has to
// come at the moment of the change.
TEST_F (AudioTabTest, ATabBuiltInConfigRefusesChangesOnceLive)
{
    makeTab();
    EXPECT_TRUE (filter().inputsList.isEnabled());
    mode.setMode (ko::PerformanceMode::Live);

    clickRow (true, 0);
    filter().outputsList.selectRow (0);
    filter().outputsDeactivate.triggerClick();
    ko::test::pumpMessagesFor (20);
    EXPECT_EQ (inputsMask(), 0);
    EXPECT_EQ (outputsMask(), 0);
    EXPECT_EQ (callbacks, 0);
    // One alert comes from the click on the box and one from the button, so both ways in check the
    // mode.
    ASSERT_EQ (alerts.shown.size(), 2u);
    EXPECT_EQ (alerts.shown[0].title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.shown[0].message.startsWith ("Channel filter is locked")) << alerts.shown[0].message;
}

TEST_F (AudioTabTest, LatencyLinesShowTheDriverFiguresAndChangeOnlyWithThem)
{
    makeTab();
    const auto& p = tab->latencyPanel;
    EXPECT_EQ (p.sampleRateLabel.getText(), "Sample rate: 48000 Hz");
    // 256 / 48000 s is 5.33 ms. The round trip is the sum of both latencies: 300 + 280 = 580
    // samples, or 12.08 ms.
    EXPECT_EQ (p.bufferSizeLabel.getText(), "Buffer size: 256 samples  (5.33 ms)");
    EXPECT_EQ (p.inputLatencyLabel.getText(), "Input latency:  300 samples (6.25 ms)");
    EXPECT_EQ (p.outputLatencyLabel.getText(), "Output latency:  280 samples (5.83 ms)");
    EXPECT_EQ (p.roundTripLabel.getText(), "Round-trip:  580 samples (12.08 ms)");

    // Unchanged figures leave the lines alone; a changed one rewrites them.
    tab->latencyPanel.sampleRateLabel.setText ("marker", juce::dontSendNotification);
    tab->latencyPanel.refreshLabels();
    EXPECT_EQ (p.sampleRateLabel.getText(), "marker");
    traits.outputLatency = 48;
    // Waits one poll period and 200 ms more for the panel to notice by itself: 300 + 48 = 348
    // samples, which is 7.25 ms.
    ko::test::pumpMessagesFor (ko::LatencyInfoPanel::refreshMs + 200);
    EXPECT_EQ (p.sampleRateLabel.getText(), "Sample rate: 48000 Hz");
    EXPECT_EQ (p.roundTripLabel.getText(), "Round-trip:  348 samples (7.25 ms)");

    const auto image = tab->createComponentSnapshot (tab->getLocalBounds());
    EXPECT_EQ (image.getPixelAt (12 + 6, 588 + 150).withAlpha (1.0f), juce::Colour (0xFF14141D));
}

//==============================================================================
// The whole engine on a JACK dummy server of the test's own, its watchdog ticking fast.
class AudioTabEngineTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_TRUE (jack.openWithRetries (
            [this]
            {
                // Reset first: assignment alone would build the new engine while the old one still
                // existed and could hold its device.
                engine.reset();
                engine = std::make_unique<ko::AudioEngine> (properties, true, [] (const juce::MessageBoxOptions&) {});
                return device() != nullptr;
            }));
        // An engine that opened its device through another driver would make the tests below say
        // nothing about JACK.
        ASSERT_EQ (device()->getTypeName(), "JACK");
        engine->deviceChangeGraceEndMs = 0;
        engine->setWatchdogTickMs (20);
        tab = std::make_unique<DeviceTab> (engine->deviceManager, &properties, nullptr, &engine->rackEngine,
                                           &engine->performanceMode);
        tab->setSize (1000, 760);
    }

    void TearDown() override
    {
        // The tab refers to the device manager, rack and mode inside the engine, so it must be
        // gone before the engine is.
        tab.reset();
        engine.reset();
    }

    // Asks the manager afresh because a settings change can replace the device object, which would
    // leave a kept pointer dangling. Null when no device is open.
    juce::AudioIODevice* device() { return engine->deviceManager.getCurrentAudioDevice(); }

    // Picks an item by its exact text and notifies synchronously, so the combo's handler has run
    // on return. A missing item fails the test but ends only this helper.
    void choose (juce::ComboBox& combo, const juce::String& text)
    {
        for (int i = 0; i < combo.getNumItems(); ++i)
            if (combo.getItemText (i) == text)
            {
                combo.setSelectedId (combo.getItemId (i), juce::sendNotificationSync);
                return;
            }
        FAIL() << "no item " << text;
    }

    // Declared first and so destroyed last: the server outlives the engine that is its client.
    ko::test::JackServer jack;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<DeviceTab> tab;
};

TEST_F (AudioTabEngineTest, ABufferSizeReopensTheJackDeviceAtThatSize)
{
    auto& sizes = tab->chooser.bufferSizeCombo;
    EXPECT_GT (sizes.getNumItems(), 1) << "the server's period can be changed";
    EXPECT_EQ (sizes.getText(), "256 samples");

    ko::test::LogCapture log;
    choose (sizes, "128 samples");
    ASSERT_NE (device(), nullptr);
    EXPECT_EQ (device()->getCurrentBufferSizeSamples(), 128) << log.snapshot().joinIntoString ("\n");
    EXPECT_EQ (sizes.getText(), "128 samples");

    // The engine follows without taking it for a lost device, and the audio runs.
    const int before = engine->heartbeatCount.load();
    ko::test::pumpMessagesFor (300);
    EXPECT_FALSE (engine->deviceLost);
    EXPECT_GT (engine->heartbeatCount.load(), before);
    EXPECT_TRUE (ko::test::pumpUntil (
        [this] { return tab->latencyPanel.bufferSizeLabel.getText() == "Buffer size: 128 samples  (2.67 ms)"; }, 2000));
    EXPECT_FALSE (log.contains ("Device lost")) << log.snapshot().joinIntoString ("\n");
}

TEST_F (AudioTabEngineTest, NoDeviceClosesItAndTheWatchdogLeavesItClosed)
{
    ko::test::LogCapture log;
    tab->chooser.deviceCombo.setSelectedId (ko::DeviceChooserComponent::noDeviceItemId, juce::sendNotificationSync);
    EXPECT_EQ (device(), nullptr);

    ko::test::pumpMessagesFor (500); // 25 watchdog ticks
    EXPECT_EQ (device(), nullptr);
    // deviceLost would mean that the watchdog had taken a deliberate closing for a failure.
    EXPECT_FALSE (engine->deviceLost);
    EXPECT_FALSE (log.contains ("Device lost")) << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (tab->channelFilter.emptyLabel.isVisible());
}
} // namespace
