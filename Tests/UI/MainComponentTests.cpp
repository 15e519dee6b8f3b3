#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Rack/ChannelGraph.h"
#include "Support/FakeAudioDevice.h"
#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/LocalHttpServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/X11Errors.h"
#include "Tuning/RealtimeWorkerPool.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/UIState.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Settings/DiagnosticsTab.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace
{
using ko::MainComponent;
using ko::RackChannel;
using ko::UpdateChecker;

struct ShownAlert
{
    juce::String title, message;
    std::function<void (int)> callback;
};

/** An address where nothing listens: the update check every main component starts goes
    there instead of the maker's site, fails at once and shows nothing. */
juce::String deadFeedUrl()
{
    juce::StreamingSocket probe;
    probe.createListener (0, "127.0.0.1");
    return "http://127.0.0.1:" + juce::String (probe.getBoundPort()) + UpdateChecker::feedPath;
}

int countLines (const ko::test::LogCapture& log, const juce::String& text)
{
    int n = 0;
    for (const auto& line : log.snapshot())
        n += line.contains (text) ? 1 : 0;
    return n;
}

/** A real audio engine (with or without a device) and its main component on the (Xvfb)
    desktop at 1600 x 1000; alerts and opened addresses are captured instead of shown. */
class MainComponentTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::TouchModifiers::altLatch() = false;
        UpdateChecker::setFeedUrlForTesting (deadFeedUrl());
        properties.setStorageParameters (ko::settingsOptions());
    }

    void TearDown() override
    {
        ko::TouchModifiers::altLatch() = false;
        // As the application does at quit: windows still open (a test that stopped early
        // may leave the welcome panel up) go before the main component and the engine.
        juce::ModalComponentManager::deleteInstance();
        main.reset();
        if (engine != nullptr)
            engine->rackEngine.clearAllChannels();
        engine.reset();
        UpdateChecker::setFeedUrlForTesting ({});
    }

    void makeEngine (bool openDevice)
    {
        engine = std::make_unique<ko::AudioEngine> (properties, openDevice);
        rack().clearAllChannels();
        if (! openDevice)
        {
            rack().deviceInputs = 8;
            rack().deviceOutputs = 8;
            rack().deviceCountsKnown = true;
            rack().prepareToPlay (48000.0, 256);
        }
    }

    void makeMain()
    {
        main = std::make_unique<MainComponent> (*engine);
        main->alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback) {
            // A busy machine can make a test's device drop out: that notice belongs to the
            // tests about dropouts alone.
            if (options.getTitle() == "Audio dropouts detected" && ! keepDropoutAlerts)
                return;
            alerts.push_back ({ options.getTitle(), options.getMessage(), std::move (callback) });
        };
        main->urlOpener = [this] (const juce::String& url)
        {
            openedUrls.add (url);
            return true;
        };
        ko::test::tolerateXErrors();
        main->setBounds (0, 0, 1600, 1000);
        main->addToDesktop (0);
        main->setVisible (true);
        ko::test::pumpMessagesFor (30);
    }

    /** An engine without a device. */
    void makeDefault()
    {
        makeEngine (false);
        makeMain();
    }

    ko::RackEngine& rack() { return engine->rackEngine; }
    ko::RackView& view() { return main->rackView; }

    void addChannels (int count)
    {
        for (int i = 0; i < count; ++i)
            rack().addChannel (RackChannel::mono);
        main->rebuildRackUI();
    }

    /** Per channel in rack order: '.' plain, 'B' bypassed, 'M' muted, '*' both. */
    juce::String channelFlags() const
    {
        juce::String flags;
        for (auto* c : engine->rackEngine.channels)
        {
            const bool b = c->channelBypassed.load(), m = c->muted.load();
            flags << (b && m ? "*" : b ? "B" : m ? "M" : ".");
        }
        return flags;
    }

    void setChannelFlags (const juce::String& flags)
    {
        for (int i = 0; i < rack().channels.size(); ++i)
        {
            const auto f = flags[i];
            rack().channels[i]->setChannelBypassed (f == 'B' || f == '*');
            rack().channels[i]->setMuted (f == 'M' || f == '*');
        }
    }

    /** The mute processors' effective state, as the audio thread reads it. */
    juce::String muteProcessors() const
    {
        juce::String flags;
        for (auto* c : engine->rackEngine.channels)
            flags << (c->graph->getMute().muted.load() ? "M" : ".");
        return flags;
    }

    juce::PluginDescription catalogueFixture (const char* name)
    {
        const auto d = ko::test::describeFirstPlugin (ko::test::fixturePlugin (name));
        engine->scanManager.knownList.addType (d);
        return d;
    }

    bool load (RackChannel& channel, int slot, const juce::PluginDescription& d)
    {
        auto done = std::make_shared<std::optional<juce::String>>();
        channel.loadPluginInSlot (
            slot, d, [done] (const juce::String& text) { *done = text; }, false);
        ko::test::pumpUntil ([done] { return done->has_value(); }, 20000);
        return done->has_value() && done->value().isEmpty();
    }

    /** The indicators' tick, as the main timer runs it, until the condition holds. */
    bool tickFor (int milliseconds, std::function<bool()> until)
    {
        for (int waited = 0; waited < milliseconds; waited += MainComponent::timerPeriodMs)
        {
            ko::test::pumpMessagesFor (MainComponent::timerPeriodMs);
            main->timerCallback();
            if (until())
                return true;
        }
        return false;
    }

    /** An engine that has opened the server's device, made before the main component. */
    ::testing::AssertionResult openEngineDevice (ko::test::JackServer& server)
    {
        return server.openWithRetries (
            [this]
            {
                engine.reset();
                makeEngine (true);
                return engine->deviceManager.getCurrentAudioDevice() != nullptr;
            });
    }

    /** A running JACK device whose first callbacks have come. */
    juce::AudioIODevice* runDevice (ko::test::JackServer& server)
    {
        if (! server.start (48000, 256))
            return nullptr;
        if (! openEngineDevice (server))
            return nullptr;
        auto* device = engine->deviceManager.getCurrentAudioDevice();
        if (! ko::test::pumpUntil ([this] { return engine->heartbeatCount.load() > 0; }, 5000))
            return nullptr;
        return device;
    }

    int alertsTitled (const juce::String& title) const
    {
        int n = 0;
        for (const auto& a : alerts)
            n += a.title == title ? 1 : 0;
        return n;
    }

    /** The bounds of a component of the rack view in the main component's coordinates. */
    juce::Rectangle<int> inMain (juce::Component& c) const
    {
        return main->getLocalArea (c.getParentComponent(), c.getBounds());
    }

    /** What a fake device added to the engine reports; outlives the engine. */
    ko::test::FakeDeviceTraits fakeDevice;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<MainComponent> main;
    std::vector<ShownAlert> alerts;
    bool keepDropoutAlerts = false;
    juce::StringArray openedUrls;
};

//==============================================================================
// Where everything sits in a 1600 x 1000 main component.

TEST_F (MainComponentTest, LayoutAt1600PixelsFollowsTheChannelCount)
{
    makeDefault();

    struct Case
    {
        int channels, block;
        bool barVisible, panelVisible;
        int panelX; // in the rack area
    };
    const Case cases[] = {
        { 0, 0, false, true, 8 },  { 8, 0, false, true, 1256 }, { 9, 0, true, false, 0 },
        { 9, 1, true, true, 164 }, { 48, 0, true, false, 0 },   { 48, 5, true, true, 1256 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, block " + juce::String (c.block));
        rack().clearAllChannels();
        addChannels (c.channels);
        view().showBlock (c.block);
        ASSERT_EQ (view().getCurrentBlock(), c.block);

        // The toolbar does not move with the rack. Right-hand buttons, 90 wide, from the
        // right edge inwards, with a wider gap before TAP.
        EXPECT_EQ (main->fullScreenButton.getBounds(), juce::Rectangle<int> (1502, 5, 90, 38));
        EXPECT_EQ (main->settingsButton.getBounds(), juce::Rectangle<int> (1406, 5, 90, 38));
        EXPECT_EQ (main->closePluginsButton.getBounds(), juce::Rectangle<int> (1310, 5, 90, 38));
        EXPECT_EQ (main->abPathButton.getBounds(), juce::Rectangle<int> (1214, 5, 90, 38));
        EXPECT_EQ (main->tapButton.getBounds(), juce::Rectangle<int> (1096, 5, 90, 38));

        // Left: logo column (version under the logo), badge, session label, then the CPU
        // column that stays 460 pixels from the left in windows this wide.
        const auto logo = main->logoLabel.getBounds();
        EXPECT_EQ (logo.getPosition(), juce::Point<int> (8, 5));
        EXPECT_GE (logo.getWidth(), 60);
        EXPECT_LE (logo.getWidth(), 240);
        EXPECT_EQ (main->versionLabel.getBounds(), juce::Rectangle<int> (8, 31, logo.getWidth(), 12));
        ASSERT_TRUE (main->liveBadge.isVisible());
        EXPECT_EQ (main->liveBadge.getBounds(), juce::Rectangle<int> (logo.getRight() + 8, 7, 92, 34));
        EXPECT_EQ (main->sessionLabel.getX(), main->liveBadge.getRight() + 8);
        EXPECT_EQ (main->sessionLabel.getRight(), 454);
        EXPECT_EQ (main->cpuLabel.getBounds(), juce::Rectangle<int> (460, 5, 120, 30));
        EXPECT_EQ (main->cpuBar.getBounds(), juce::Rectangle<int> (460, 37, 120, 6));
        EXPECT_EQ (main->dropsLabel.getBounds(), juce::Rectangle<int> (587, 9, 88, 30));

        // Bypass All and Mute All straddle the centre line.
        EXPECT_EQ (main->bypassAllButton.getBounds(), juce::Rectangle<int> (725, 6, 72, 36));
        EXPECT_EQ (main->muteAllButton.getBounds(), juce::Rectangle<int> (803, 6, 72, 36));

        // Body: the rack view below the toolbar, ALT at the bottom left, the block bar above
        // it only beyond eight strips, the rack area above that, 1376 wide on the left.
        EXPECT_EQ (view().getBounds(), juce::Rectangle<int> (0, 48, 1600, 952));
        EXPECT_EQ (main->altButton.getBounds(), juce::Rectangle<int> (4, 962, 112, 30));
        EXPECT_EQ (view().blockBar.isVisible(), c.barVisible);
        if (c.barVisible)
        {
            EXPECT_EQ (inMain (view().blockBar), juce::Rectangle<int> (0, 922, 1600, 36));
        }
        EXPECT_EQ (inMain (view().rackArea), juce::Rectangle<int> (4, 52, 1376, c.barVisible ? 866 : 902));
        EXPECT_EQ (inMain (view().rackViewport), inMain (view().rackArea));
        // Editors open beside the rack area, not at the window's right edge.
        ASSERT_TRUE (main->pluginWindows.hostBoundsProvider);
        EXPECT_EQ (main->pluginWindows.hostBoundsProvider(), view().rackViewport.getScreenBounds());
        EXPECT_EQ (main->pluginWindows.hostBoundsProvider().getWidth(), 1376);

        EXPECT_EQ (view().addRemovePanel.isVisible(), c.panelVisible);
        if (c.panelVisible)
        {
            EXPECT_EQ (view().addRemovePanel.getBounds(),
                       juce::Rectangle<int> (c.panelX, 4, 110, view().rackArea.getHeight() - 8));
        }
    }

    // Fewer channels than the shown block needs: the last block that exists comes on show.
    rack().clearAllChannels();
    addChannels (48);
    view().showBlock (5);
    while (rack().channels.size() > 20)
        rack().removeChannel (rack().channels.size() - 1);
    main->rebuildRackUI();
    EXPECT_EQ (view().getCurrentBlock(), 2);
    EXPECT_TRUE (view().addRemovePanel.isVisible());
    EXPECT_EQ (view().blockLabel.getText(), "Block 3 of 3");

    while (rack().channels.size() > 0)
        rack().removeChannel (0);
    main->rebuildRackUI();
    EXPECT_EQ (view().getCurrentBlock(), 0);
    EXPECT_FALSE (view().blockBar.isVisible());
}

//==============================================================================
// The A/B path.

TEST_F (MainComponentTest, FirstSwitchToBCopiesPathAOnceAndLogsItOnce)
{
    makeDefault();
    addChannels (3);
    for (int i = 0; i < 3; ++i)
    {
        auto& c = *rack().channels[i];
        c.paths[0] = RackChannel::RoutingPath (i, 7 - i, 5, 6, 3, 4);
        c.paths[1] = RackChannel::RoutingPath (-1, -1, -1, -1);
    }

    ko::test::LogCapture log;
    main->switchAbPath();

    EXPECT_EQ (rack().activeRoutingPath, 1);
    EXPECT_TRUE (rack().pathBMaterialised);
    EXPECT_EQ (main->abPathButton.getButtonText(), "B");
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const auto& c = *rack().channels[i];
        const auto& b = c.paths[1];
        EXPECT_EQ (c.activePath.load(), 1);
        EXPECT_EQ (b.firstInputCh.load(), i);
        EXPECT_EQ (b.firstOutputCh.load(), 7 - i);
        EXPECT_EQ (b.secondInputCh.load(), 5);
        EXPECT_EQ (b.secondOutputCh.load(), 6);
        EXPECT_EQ (b.parkedInputCh.load(), 3);
        EXPECT_EQ (b.parkedOutputCh.load(), 4);
    }

    // B keeps its own routing from now on: A, B, A, B copies and logs nothing more.
    rack().channels[0]->paths[1].firstInputCh = 6;
    main->switchAbPath();
    EXPECT_EQ (main->abPathButton.getButtonText(), "A");
    EXPECT_EQ (rack().channels[0]->activePath.load(), 0);
    main->switchAbPath();
    main->switchAbPath();
    main->switchAbPath();
    EXPECT_EQ (rack().activeRoutingPath, 1);
    EXPECT_EQ (rack().channels[0]->paths[1].firstInputCh.load(), 6);

    EXPECT_EQ (countLines (log, "[A/B] path B materialised from A (3 channels)"), 1);
    EXPECT_EQ (countLines (log, "[A/B] path B materialised"), 1);
    EXPECT_EQ (countLines (log, "[A/B] active routing path -> B"), 3);
    EXPECT_EQ (countLines (log, "[A/B] active routing path -> A"), 2);
}

//==============================================================================
// Bypass All and Mute All remember each position's own state.

TEST_F (MainComponentTest, BypassAllRestoresEachPositionAndReleasesLaterChannels)
{
    makeDefault();
    addChannels (4);
    setChannelFlags (".B.B");

    main->setBypassAll (true);
    EXPECT_EQ (channelFlags(), "BBBB");
    EXPECT_TRUE (main->bypassAllActive);
    EXPECT_TRUE (main->bypassAllButton.getToggleState());

    // A channel added while engaged, bypassed by hand: it is beyond the remembered list.
    main->addChannel (RackChannel::mono);
    rack().channels[4]->setChannelBypassed (true);

    main->setBypassAll (false);
    EXPECT_EQ (channelFlags(), ".B.B.");
    EXPECT_FALSE (main->bypassAllActive);
    EXPECT_FALSE (main->bypassAllButton.getToggleState());

    // Releasing again changes nothing (there is nothing to restore twice).
    rack().channels[0]->setChannelBypassed (true);
    main->setBypassAll (false);
    EXPECT_EQ (channelFlags(), "BB.B.");
}

TEST_F (MainComponentTest, MuteAllTwiceRestoresEachMuteAndTheMuteProcessorsFollow)
{
    makeDefault();
    addChannels (4);
    setChannelFlags ("M.M.");
    ASSERT_EQ (muteProcessors(), "M.M.") << "the main component engages the channel mutes";

    main->setMuteAll (true);
    EXPECT_EQ (channelFlags(), "MMMM");
    EXPECT_EQ (muteProcessors(), "MMMM");
    EXPECT_TRUE (main->muteAllButton.getToggleState());

    main->setMuteAll (false);
    EXPECT_EQ (channelFlags(), "M.M.");
    EXPECT_EQ (muteProcessors(), "M.M.");
    EXPECT_FALSE (main->muteAllButton.getToggleState());
}

//==============================================================================
// MIDI actions, by the rack's channel order.

TEST_F (MainComponentTest, MidiActionsAddressChannelsByRackIndex)
{
    makeDefault();
    addChannels (10);

    struct Case
    {
        const char* action;
        int times;
        const char* before;
        const char* after;
        bool bypassAllAfter;
    };
    const Case cases[] = {
        { "channelMute:0", 1, "..........", "M.........", false },
        { "channelMute:0", 2, "..........", "..........", false },
        { "channelMute: 9", 1, "..B.......", "..B......M", false },
        { "channelMute:48", 1, "M.B.......", "M.B.......", false },
        { "channelMute:-1", 1, "..........", "..........", false },
        { "channelMute", 1, "..........", "..........", false },
        { "channelBypass:2", 1, "M.........", "M.B.......", false },
        { "channelBypass:2", 2, "..........", "..........", false },
        { "nonsense:1", 1, ".M........", ".M........", false },
        { "ChannelMute:1", 1, "..........", "..........", false },
        { "", 1, "..........", "..........", false },
        { "bypassAll", 1, ".B.M......", "BBB*BBBBBB", true },
        { "bypassAll", 2, ".B.M......", ".B.M......", false },
        { "muteAll", 2, "*...M.....", "*...M.....", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.action) + " x" + juce::String (c.times));
        main->setBypassAll (false);
        main->setMuteAll (false);
        setChannelFlags (c.before);

        for (int i = 0; i < c.times; ++i)
            main->dispatchMidiAction (c.action);

        EXPECT_EQ (channelFlags(), c.after);
        EXPECT_EQ (main->bypassAllActive, c.bypassAllAfter);
        EXPECT_EQ (muteProcessors(), channelFlags().replaceCharacter ('B', '.').replaceCharacter ('*', 'M'))
            << "the mute processors follow the channels' mute";
    }
}

TEST (MainComponentMidiAction, NameAndIndexReadLikeAtoi)
{
    struct Case
    {
        const char* text;
        const char* name;
        int index;
    };
    const Case cases[] = {
        { "tapTempo", "tapTempo", -1 },
        { "channelMute:3", "channelMute", 3 },
        { "channelMute: +12x", "channelMute", 12 },
        { "channelBypass:-2", "channelBypass", -2 },
        { "channelMute:", "channelMute", 0 },
        { "channelMute:abc", "channelMute", 0 },
        { ":5", "", 5 },
        { "a:1:2", "a", 1 },
        // Beyond an int: held to its range, never wrapped onto a channel (2^32 is not 0).
        { "channelMute:4294967296", "channelMute", 2147483647 },
        { "channelMute:-4294967296", "channelMute", -2147483648 },
    };
    for (const auto& c : cases)
    {
        const auto parsed = MainComponent::parseMidiAction (c.text);
        EXPECT_EQ (parsed.name, c.name) << c.text;
        EXPECT_EQ (parsed.index, c.index) << c.text;
    }
}

//==============================================================================
// A session saved with another audio setup.

TEST (MainComponentSessionDevice, ReminderOnlyForValuesThatDifferOnBothSides)
{
    struct Case
    {
        const char *savedDriver, *savedRate, *savedBuffer, *currentDriver, *currentRate, *currentBuffer;
        bool reminds;
    };
    const Case cases[] = {
        { "system", "48000", "256", "system", "48000.0", "256", false },
        { "System", "48000", "256", "SYSTEM", "48000", "256", false },
        { "system", "48000", "128", "system", "48000.0", "256", true },
        { "system", "44100", "256", "system", "48000.0", "256", true },
        { "Other", "48000", "256", "system", "48000.0", "256", true },
        { "", "", "", "system", "48000.0", "256", false },
        { "system", "48000", "128", "", "", "", false },
        { "system", "", "128", "system", "48000", "", false },
        // Numbers beyond an int are not wrapped into a match (2^32 + 48000 is not 48000).
        { "system", "4295015296", "256", "system", "48000", "256", true },
        { "system", "48000", "4294967552", "system", "48000", "256", true },
    };

    for (const auto& c : cases)
    {
        const auto message = MainComponent::sessionDeviceReminder (c.savedDriver, c.savedRate, c.savedBuffer,
                                                                   c.currentDriver, c.currentRate, c.currentBuffer);
        SCOPED_TRACE (juce::String (c.savedDriver) + "/" + c.savedRate + "/" + c.savedBuffer + " against "
                      + c.currentDriver + "/" + c.currentRate + "/" + c.currentBuffer);
        EXPECT_EQ (message.isNotEmpty(), c.reminds) << message;
    }

    // The reminder lists every saved value that is not empty, and only those.
    const auto full = MainComponent::sessionDeviceReminder ("system", "48000", "128", "system", "48000.0", "256");
    EXPECT_TRUE (full.startsWith ("This session was saved with a different audio setup. Your current audio was NOT "
                                  "changed."));
    EXPECT_TRUE (full.contains ("\n    Driver:  system")) << full;
    EXPECT_TRUE (full.contains ("\n    Sample rate:  48000 Hz")) << full;
    EXPECT_TRUE (full.contains ("\n    Buffer:  128 samples")) << full;

    const auto partial = MainComponent::sessionDeviceReminder ("", "44100", "", "system", "48000.0", "256");
    EXPECT_TRUE (partial.contains ("Sample rate:  44100 Hz")) << partial;
    EXPECT_FALSE (partial.contains ("Driver")) << partial;
    EXPECT_FALSE (partial.contains ("Buffer")) << partial;
}

TEST_F (MainComponentTest, SessionDeviceWithoutADeviceLogsButNeverReminds)
{
    makeDefault();
    ko::test::LogCapture log;

    juce::XmlElement saved ("DeviceInfo");
    saved.setAttribute ("driver", "JACK");
    saved.setAttribute ("sampleRate", "44100");
    saved.setAttribute ("bufferSize", "64");
    engine->sessionManager.onSessionDeviceInfo (saved); // the hook the main component installed
    ko::test::pumpMessagesFor (50);
    EXPECT_TRUE (log.contains ("Session was saved with: driver='JACK' sr=44100 buffer=64 (live audio NOT changed)"));
    EXPECT_TRUE (alerts.empty()) << "nothing current to differ from";

    const auto linesBefore = log.snapshot().size();
    main->resolveSessionDevice (juce::XmlElement ("DeviceInfo"));
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (log.snapshot().size(), linesBefore) << "a session without attributes logs nothing";
    EXPECT_TRUE (alerts.empty());
}

//==============================================================================
// Adding and removing channels from the toolbar's panel.

TEST_F (MainComponentTest, AddingShowsTheNewBlockAndStopsAt48)
{
    makeDefault();
    addChannels (8);
    engine->sessionManager.dirty = false;

    main->addChannel (RackChannel::stereo);
    EXPECT_EQ (rack().channels.size(), 9);
    EXPECT_EQ (rack().channels[8]->type, RackChannel::stereo);
    EXPECT_EQ (view().getCurrentBlock(), 1);
    EXPECT_EQ (view().getNumStrips(), 9);
    EXPECT_TRUE (engine->sessionManager.dirty);
    EXPECT_TRUE (alerts.empty());

    while (rack().channels.size() < 47)
        rack().addChannel (RackChannel::mono);
    main->rebuildRackUI();
    main->addChannel (RackChannel::mono);
    EXPECT_EQ (rack().channels.size(), 48) << "the 48th is allowed";
    EXPECT_EQ (view().getCurrentBlock(), 5);

    main->addChannel (RackChannel::mono);
    EXPECT_EQ (rack().channels.size(), 48);
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Channel limit");
    EXPECT_EQ (alerts[0].message, "The rack supports up to 48 channels.");
}

/** Dismisses the alert window on top (one shown with AlertWindow::showAsync, not through
    the presenter) and returns its message; empty when none is up. */
juce::String takeAlertWindowMessage()
{
    ko::test::pumpMessagesFor (30);
    juce::String message;
    auto* modal = juce::ModalComponentManager::getInstance();

    for (int i = modal->getNumModalComponents(); --i >= 0;)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal->getModalComponent (i)))
        {
            // JUCE 7 keeps the message private; the accessible description is "title. message".
            message = alert->getDescription().fromFirstOccurrenceOf (alert->getName() + ". ", false, false);
            alert->exitModalState (0);
            break;
        }

    ko::test::pumpMessagesFor (30);
    return message;
}

// Questions and titles about a channel name it by its routing label on the active path (its
// first input, or "no IO"); only the editor window prefers the channel's name. The rebuild
// names an unnamed channel "Channel N" in every language and that name is saved; a channel
// without a name saves its path-A label.
TEST_F (MainComponentTest, QuestionsAndTitlesNameAChannelByItsRoutingLabel)
{
    makeDefault();
    engine->performanceMode.setMode (ko::PerformanceMode::Config);
    const auto gain = catalogueFixture (ko::test::fixtures::gain);
    ASSERT_TRUE (gain.name.isNotEmpty());

    struct Language
    {
        ko::Localization::Language language;
        const char *removeLast, *mono, *stereo, *removeThis, *removePlugin, *fromSlot, *ofChannel, *audioNote,
            *loadInto;
    };
    const Language languages[] = {
        { ko::Localization::Language::English, "Remove the last rack channel", "mono", "stereo", "Remove this channel",
          "Remove", "from slot", "of channel",
          "Audio passing through this slot will be unaffected, but the plugin's settings will be lost.",
          "Load into slot" },
        { ko::Localization::Language::Spanish, "\xc2\xbfQuitar el \xc3\xbaltimo canal del rack", "mono",
          "est\xc3\xa9reo", "\xc2\xbfQuitar este canal", "\xc2\xbfQuitar", "de la ranura", "del canal",
          "El audio que pasa por esta ranura no se ver\xc3\xa1 afectado, pero se perder\xc3\xa1n los ajustes del "
          "plugin.",
          "Cargar en la ranura" },
    };

    struct Row
    {
        const char* what;
        RackChannel::ChannelType type;
        int inputA, inputB; // first inputs, -1 none; inputB -2: path A is active
        const char* name;
        const char* label;  // the active path's routing label
        const char* labelA; // path A's, saved for a channel without a name
    };
    const Row rows[] = {
        { "unnamed mono", RackChannel::mono, 2, -2, "", "3", "3" },
        { "named mono", RackChannel::mono, 4, -2, "Vox", "5", "5" },
        { "unnamed stereo", RackChannel::stereo, 2, -2, "", "3-4", "3-4" },
        { "named stereo", RackChannel::stereo, 4, -2, "Keys", "5-6", "5-6" },
        { "unnamed mono without IO", RackChannel::mono, -1, -2, "", "(mono, no IO)", "(mono, no IO)" },
        { "named stereo without IO", RackChannel::stereo, -1, -2, "Pad", "(stereo, no IO)", "(stereo, no IO)" },
        { "unnamed stereo playing path B", RackChannel::stereo, 0, 6, "", "7-8", "1-2" },
    };

    struct English
    {
        ~English() { ko::Localization::installLanguage (ko::Localization::Language::English); }
    } backToEnglish;

    const auto u = [] (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); };

    for (const auto& language : languages)
    {
        ko::Localization::installLanguage (language.language);

        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (row.what)
                          + (language.language == ko::Localization::Language::Spanish ? " in Spanish" : " in English"));
            ASSERT_TRUE (rack().channels.isEmpty());
            auto& channel = *rack().channels[rack().addChannel (row.type)];
            {
                const juce::ScopedLock lock (rack().getCallbackLock());
                const auto next = [] (int c) { return c < 0 ? -1 : c + 1; };
                channel.paths[0] = RackChannel::RoutingPath (row.inputA, 0, next (row.inputA), 1);
                channel.paths[1] = channel.paths[0];
                if (row.inputB != -2)
                {
                    channel.paths[1] = RackChannel::RoutingPath (row.inputB, 2, next (row.inputB), 3);
                    channel.activePath = 1;
                }
            }
            channel.name = row.name;
            ASSERT_TRUE (load (channel, 0, gain));
            const auto plugin = channel.getSlotPluginName (0);
            const auto named = juce::String (row.name).isNotEmpty();
            const juce::String label = row.label;

            EXPECT_EQ (channel.createStateXml()->getStringAttribute ("name"), named ? row.name : row.labelA);

            main->rebuildRackUI();
            const auto name = named ? juce::String (row.name) : juce::String ("Channel 1");
            EXPECT_EQ (channel.name, name);
            EXPECT_EQ (channel.createStateXml()->getStringAttribute ("name"), name);
            auto* strip = view().getStrip (0);
            ASSERT_NE (strip, nullptr);
            EXPECT_EQ (strip->nameLabel.getText(), name);

            alerts.clear();
            view().requestRemoveChannel (0);
            ASSERT_EQ (alerts.size(), 1u);
            EXPECT_TRUE (alerts[0].message.startsWith (u (language.removeThis) + " (" + label + ")?\n\n"))
                << alerts[0].message;
            alerts[0].callback (0);

            strip->slots[1]->showLoadMenu();
            ASSERT_NE (main->getPluginBrowser(), nullptr);
            EXPECT_EQ (main->getPluginBrowser()->getTitle(), u (language.loadInto) + " 2 - " + label);
            main->closePluginBrowser();

            strip->slots[0]->confirmAndRemove();
            EXPECT_EQ (takeAlertWindowMessage(),
                       u (language.removePlugin) + " \"" + plugin + "\" " + u (language.fromSlot) + " 1 "
                           + u (language.ofChannel) + " " + label + "?\n\n" + u (language.audioNote));
            EXPECT_EQ (channel.getSlotPluginName (0), plugin) << "cancelled";

            // The editor window prefers the name; without one it shows the label too.
            strip->slots[0]->onEditorClicked();
            ASSERT_EQ (main->pluginWindows.windows.size(), 1);
            EXPECT_EQ (main->pluginWindows.windows[0]->getName(), plugin + "  -  " + name + " / Slot 1");
            channel.name.clear();
            strip->slots[0]->onEditorClicked();
            EXPECT_EQ (main->pluginWindows.windows[0]->getName(), plugin + "  -  " + label + " / Slot 1");

            alerts.clear();
            main->onRemoveClicked();
            ASSERT_EQ (alerts.size(), 1u);
            EXPECT_TRUE (alerts[0].message.startsWith (
                u (language.removeLast) + " (" + u (row.type == RackChannel::stereo ? language.stereo : language.mono)
                + " " + label + ")?\n\n"))
                << alerts[0].message;
            alerts[0].callback (1);
            ASSERT_TRUE (rack().channels.isEmpty());
        }
    }
}

TEST_F (MainComponentTest, RemoveLastAsksWithThePluginCountAndIsLockedInLiveForLatency)
{
    makeDefault();
    const auto latency = catalogueFixture (ko::test::fixtures::latency);
    const auto gain = catalogueFixture (ko::test::fixtures::gain);
    ASSERT_TRUE (latency.name.isNotEmpty() && gain.name.isNotEmpty());
    addChannels (10);
    auto* last = rack().channels[9];
    ASSERT_TRUE (load (*last, 0, latency));
    ASSERT_TRUE (load (*last, 3, gain));
    ASSERT_FALSE (last->hasOnlyZeroLatencyPlugins());

    // Live: a channel with latency cannot go, whatever is answered.
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    main->onRemoveClicked();
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Locked in Live Mode");
    EXPECT_TRUE (alerts[0].message.contains ("only zero-latency plugins"));
    alerts[0].callback (1);
    EXPECT_EQ (rack().channels.size(), 10);

    // Config: the question counts the loaded plugins with one digit.
    engine->performanceMode.setMode (ko::PerformanceMode::Config);
    ko::test::pumpMessagesFor (20);
    view().showBlock (1);
    last->name = "Playback";
    main->onRemoveClicked();
    ASSERT_EQ (alerts.size(), 2u);
    EXPECT_EQ (alerts[1].title, "Remove channel?");
    EXPECT_TRUE (
        alerts[1].message.startsWith ("Remove the last rack channel (mono " + last->getDisplayNameForPath (0) + ")?"))
        << alerts[1].message;
    EXPECT_TRUE (alerts[1].message.contains ("\n\nThis channel has 2 loaded plugin(s). Their state will be lost."))
        << alerts[1].message;
    alerts[1].callback (0);
    EXPECT_EQ (rack().channels.size(), 10) << "Cancel keeps it";

    main->onRemoveClicked();
    alerts.back().callback (1);
    EXPECT_EQ (rack().channels.size(), 9);
    EXPECT_FALSE (rack().channels.contains (last));
    EXPECT_EQ (view().getNumStrips(), 9);
    EXPECT_EQ (view().getCurrentBlock(), 1);

    // An empty channel: no plugin line, and Live Mode lets it go.
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    main->onRemoveClicked();
    EXPECT_EQ (alerts.back().title, "Remove channel?");
    EXPECT_FALSE (alerts.back().message.contains ("loaded plugin")) << alerts.back().message;
    alerts.back().callback (1);
    EXPECT_EQ (rack().channels.size(), 8);
    EXPECT_EQ (view().getCurrentBlock(), 0) << "the emptied block is clamped away";
    EXPECT_FALSE (view().blockBar.isVisible());
    engine->performanceMode.setMode (ko::PerformanceMode::Config);

    // Nothing to remove: no question at all.
    rack().clearAllChannels();
    main->rebuildRackUI();
    const auto shown = alerts.size();
    main->onRemoveClicked();
    EXPECT_EQ (alerts.size(), shown);
}

//==============================================================================
// Quitting.

TEST_F (MainComponentTest, QuitWithUnsavedChangesAsksAndDontSaveQuits)
{
    makeDefault();
    addChannels (1);
    engine->sessionManager.dirty = true;
    int quits = 0;
    main->onQuit = [&quits] { ++quits; };

    main->requestQuit();
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts[0].title, "Save changes before quitting?");
    EXPECT_EQ (alerts[0].message, "This session has unsaved changes. Save before closing Corradine Stagebay?");

    alerts[0].callback (0);
    EXPECT_EQ (quits, 0) << "Cancel stays";
    EXPECT_EQ (rack().channels.size(), 1);

    main->requestQuit();
    alerts.back().callback (2);
    EXPECT_EQ (quits, 1) << "Don't save quits";
    EXPECT_TRUE (engine->sessionManager.dirty) << "and writes nothing";

    // Save with an untitled session: the save-as name prompt; the session is saved under
    // that name and the application stays (the user quits again once it is saved).
    juce::StringArray prompts;
    main->namePrompter = [&prompts] (const juce::String& title, const juce::String& initialName,
                                     std::function<void (juce::String)> onDone)
    {
        prompts.add (title + "/" + initialName);
        onDone ("Quit Test");
    };
    main->requestQuit();
    alerts.back().callback (1);
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (prompts, juce::StringArray ("Save session as/New Session"));
    EXPECT_EQ (engine->sessionManager.getSessionName(), "Quit Test");
    EXPECT_TRUE (engine->sessionManager.currentFile.existsAsFile());
    EXPECT_FALSE (engine->sessionManager.dirty);

    // An answer after the main component is gone does nothing.
    main->requestQuit();
    auto late = alerts.back().callback;
    main.reset();
    late (2);
    EXPECT_EQ (quits, 1);
}

TEST_F (MainComponentTest, APluginDraggedOutOfItsSlotIsOfferedForRemoval)
{
    makeDefault();
    addChannels (1);
    ASSERT_TRUE (load (*rack().channels[0], 0, catalogueFixture (ko::test::fixtures::gain)));
    main->rebuildRackUI();
    auto* strip = view().getStrip (0);
    ASSERT_NE (strip, nullptr);

    // The slot asks through a window of its own: count the open removal questions, then
    // answer each with Cancel.
    const auto openQuestions = []
    {
        ko::test::pumpMessagesFor (50);
        int n = 0;
        auto& modal = *juce::ModalComponentManager::getInstance();
        for (int i = modal.getNumModalComponents(); --i >= 0;)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
                if (alert->getName() == "Remove plugin?")
                {
                    ++n;
                    alert->exitModalState (0);
                }
        ko::test::pumpMessagesFor (50);
        return n;
    };

    // A drag that ends anywhere but on another slot: the removal question.
    main->dragOperationEnded ({ juce::var ("ko-slot"), strip->slots[0].get(), {} });
    EXPECT_EQ (openQuestions(), 1);
    EXPECT_TRUE (rack().channels[0]->slots[0].nodeId != 0) << "Cancel keeps the plugin";

    // An empty slot and other drags end without a question.
    main->dragOperationEnded ({ juce::var ("ko-slot"), strip->slots[1].get(), {} });
    main->dragOperationEnded ({ juce::var ("ko-chan-reorder"), strip, {} });
    EXPECT_EQ (openQuestions(), 0);
}

//==============================================================================
// The update notice.

TEST_F (MainComponentTest, UpdateNoticeKeepsOnlyMakerAddressesAndPulses)
{
    makeDefault();
    const auto site = UpdateChecker::makerSiteUrl();

    struct Case
    {
        juce::String url, expected;
    };
    const Case cases[] = {
        { site + "/descargas/KO-1.2.zip", site + "/descargas/KO-1.2.zip" },
        { "https://evil.example/KO-1.2.zip", UpdateChecker::productPageUrl() },
        { site + "@evil.example/KO.zip", UpdateChecker::productPageUrl() },
        { "http" + site.fromFirstOccurrenceOf ("https", false, false) + "/KO.zip", UpdateChecker::productPageUrl() },
        { {}, UpdateChecker::productPageUrl() },
    };
    for (const auto& c : cases)
    {
        main->showUpdateAvailable ("1.2.0", c.url);
        EXPECT_EQ (main->updateUrl, c.expected) << c.url;
    }

    EXPECT_TRUE (main->updateAvailable);
    EXPECT_TRUE (main->versionPulse.isTimerRunning());
    EXPECT_TRUE (main->versionLabel.getTooltip().contains ("(1.2.0)"));
    EXPECT_EQ (main->versionLabel.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor));

    // One tick from phase 0: orange at alpha 197.
    main->pulsePhase = 0.0f;
    ASSERT_TRUE (main->versionPulse.onTick != nullptr);
    main->versionPulse.onTick();
    EXPECT_EQ (main->versionLabel.findColour (juce::Label::textColourId), juce::Colour (0xc5ff9500));
    EXPECT_EQ (MainComponent::pulseColour (0.25f).getARGB(), 0xc5ff9500u);

    // A click on the version label opens the remembered address.
    main->showUpdateAvailable ("1.2.0", site + "/descargas/KO-1.2.zip");
    const juce::Point<float> at { 4.0f, 4.0f };
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent press (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                  0.0f, &main->versionLabel, &main->versionLabel, now, at, now, 1, false);
    main->mouseDown (press);
    EXPECT_EQ (openedUrls, juce::StringArray (site + "/descargas/KO-1.2.zip"));
}

TEST_F (MainComponentTest, NewerVersionOnTheFeedMakesANewMainComponentPulse)
{
    const auto previousPipe = std::signal (SIGPIPE, SIG_IGN); // the server may write to a closed peer
    const auto site = UpdateChecker::makerSiteUrl();
    ko::test::LocalHttpServer server (
        [site] (juce::StreamingSocket& s) {
            ko::test::LocalHttpServer::sendJson (s,
                                                 R"({"version":"9.0.1","url":")" + site + R"(/descargas/KO-9.zip"})");
        });
    ASSERT_TRUE (server.ok());
    UpdateChecker::setFeedUrlForTesting (server.url (UpdateChecker::feedPath));

    makeDefault();
    const auto resting = main->versionLabel.findColour (juce::Label::textColourId);
    EXPECT_TRUE (ko::test::pumpUntil ([this] { return main->updateAvailable; }, 20000));
    EXPECT_EQ (server.requests(), 1);
    EXPECT_EQ (main->updateUrl, site + "/descargas/KO-9.zip");
    EXPECT_TRUE (main->versionPulse.isTimerRunning());

    // The real pulse timer moves the colour: orange, alpha within 102..255.
    ko::test::pumpMessagesFor (150);
    const auto pulsing = main->versionLabel.findColour (juce::Label::textColourId);
    EXPECT_NE (pulsing, resting);
    EXPECT_EQ (pulsing.withAlpha ((juce::uint8) 255), juce::Colour (0xffff9500));
    EXPECT_GE (pulsing.getAlpha(), 102);

    main.reset();
    std::signal (SIGPIPE, previousPipe);
}

//==============================================================================
// Under a real JACK server.

TEST_F (MainComponentTest, SessionDeviceAgainstARunningDevice)
{
    ko::test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256)) << server.log();
    ASSERT_TRUE (openEngineDevice (server));
    makeMain();

    const auto state = engine->deviceManager.createStateXml();
    ASSERT_NE (state, nullptr);
    auto driver = state->getStringAttribute ("audioOutputDeviceName");
    if (driver.isEmpty())
        driver = state->getStringAttribute ("deviceType");

    auto deviceInfo = [&] (const juce::String& rate, const juce::String& buffer)
    {
        juce::XmlElement e ("DeviceInfo");
        e.setAttribute ("driver", driver.toUpperCase());
        e.setAttribute ("sampleRate", rate);
        e.setAttribute ("bufferSize", buffer);
        return e;
    };

    ko::test::LogCapture log;
    main->resolveSessionDevice (deviceInfo ("48000", "256"));
    ko::test::pumpMessagesFor (50);
    EXPECT_TRUE (alerts.empty()) << alerts.front().message;
    EXPECT_TRUE (log.contains ("sr=48000 buffer=256 (live audio NOT changed)"));

    // JACK's saved state holds no buffer size (the server owns it), so only the rate can
    // differ here; the reminder then lists every saved value.
    main->resolveSessionDevice (deviceInfo ("44100", "128"));
    EXPECT_TRUE (alerts.empty()) << "shown on a later turn of the message loop";
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return ! alerts.empty(); }, 2000));
    EXPECT_EQ (alerts[0].title, "Session audio reminder");
    EXPECT_TRUE (alerts[0].message.contains ("Sample rate:  44100 Hz")) << alerts[0].message;
    EXPECT_TRUE (alerts[0].message.contains ("Buffer:  128 samples")) << alerts[0].message;
    EXPECT_TRUE (alerts[0].message.contains ("Driver:  " + driver.toUpperCase())) << alerts[0].message;
    EXPECT_TRUE (log.contains ("sr=44100 buffer=128 (live audio NOT changed)"));
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0)
        << "the device is never changed";

    // Gone before the reminder's turn: nothing is shown.
    main->resolveSessionDevice (deviceInfo ("44100", "256"));
    main.reset();
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (alerts.size(), 1u);
}

// Every rise of the driver's xrun counter is a dropout, from the device's first moment on
// (those from before the window too), and a device that comes back with its counter at 12
// brings 12 more. The burst notice never covers the welcome panel or an open question; a
// burst after they have gone shows it.
TEST_F (MainComponentTest, DropsCountFromTheDeviceFirstMomentAndWaitForTheWelcomePanel)
{
    keepDropoutAlerts = true;
    makeEngine (false);
    // The fake device never calls back: the watchdog would take that for a lost device.
    engine->setWatchdogTickMs (24 * 3600 * 1000);
    fakeDevice.xruns = 3;
    auto& devices = engine->deviceManager;
    devices.addAudioDeviceType (std::make_unique<ko::test::FakeAudioDeviceType> (fakeDevice));
    devices.setCurrentAudioDeviceType (fakeDevice.typeName, true);
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);

    ko::test::LogCapture log;
    makeMain();
    main->showWelcomeDialog();
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return main->welcomePanel != nullptr; }, 5000));

    const auto driverCounts = [this] (int xruns, int total)
    {
        fakeDevice.xruns = xruns;
        return tickFor (10000, [this, total] { return main->dropoutsTotal == total; });
    };

    ASSERT_TRUE (driverCounts (3, 3)) << main->dropoutsTotal;
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS 3");
    EXPECT_TRUE (log.contains ("[AUDIO] xrun detected (driver counter now 3, accumulated 3)"));

    // A burst while the welcome panel is up: counted, but the notice waits.
    ASSERT_TRUE (driverCounts (8, 8)) << main->dropoutsTotal;
    EXPECT_EQ (alertsTitled ("Audio dropouts detected"), 0);
    EXPECT_FALSE (main->dropoutAlertShown);

    // Nor over a question the user has open in its place (the quit question, a prompt).
    juce::Component question;
    question.setSize (200, 100);
    question.addToDesktop (0);
    question.enterModalState (false);
    main->welcomePanel->exitModalState (0);
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return main->welcomePanel == nullptr; }, 5000));
    ASSERT_TRUE (driverCounts (8 + MainComponent::burstAlertCount, 13)) << main->dropoutsTotal;
    EXPECT_FALSE (main->dropoutAlertShown);

    question.exitModalState (0);
    ASSERT_TRUE (driverCounts (13 + MainComponent::burstAlertCount, 18)) << main->dropoutsTotal;
    EXPECT_TRUE (main->dropoutAlertShown);
    EXPECT_EQ (alertsTitled ("Audio dropouts detected"), 1);

    // The device goes: the total stays, the driver's counter is forgotten.
    devices.closeAudioDevice();
    ASSERT_EQ (devices.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (tickFor (10000, [this] { return main->lastDriverXruns == 0; }));
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS 18");

    // It comes back having counted 12: those are 12 new dropouts.
    fakeDevice.xruns = 12;
    devices.restartLastAudioDevice();
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (tickFor (10000, [this] { return main->dropoutsTotal == 30; })) << main->dropoutsTotal;
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS 30");
    EXPECT_TRUE (log.contains ("[AUDIO] xrun detected (driver counter now 12, accumulated 30)"));
    EXPECT_EQ (alertsTitled ("Audio dropouts detected"), 1) << "once per counter lifetime";
}

// A plugin that takes 20 ms over each 5.3 ms period: the driver counts xruns, DROPS shows
// them, the burst alert comes once, and a reset starts the count afresh.
TEST_F (MainComponentTest, SlowPluginMakesDropsCount)
{
    keepDropoutAlerts = true;
    ko::test::JackServer server;
    auto* device = runDevice (server);
    ASSERT_NE (device, nullptr) << server.log();
    ASSERT_EQ (device->getTypeName(), "JACK");
    makeMain();
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS 0");

    const auto slow = catalogueFixture ("KOFixtureSlowBlock");
    ASSERT_EQ (slow.name, "KOFixtureSlowBlock");
    main->addChannel (RackChannel::stereo);
    ASSERT_EQ (rack().channels.size(), 1);

    ko::test::LogCapture log;
    ASSERT_TRUE (load (*rack().channels[0], 0, slow));

    ASSERT_TRUE (tickFor (10000, [this] { return main->dropoutsTotal >= MainComponent::burstAlertCount; }))
        << "no xruns: " << device->getXRunCount();
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS " + juce::String (main->dropoutsTotal));
    EXPECT_EQ (main->dropsLabel.findColour (juce::Label::textColourId), juce::Colours::white);
    EXPECT_TRUE (main->dropsLabel.getTooltip().contains ("Click to reset the counter."));
    EXPECT_TRUE (log.contains ("[AUDIO] xrun detected (driver counter now "));
    EXPECT_TRUE (main->dropoutAlertShown);
    EXPECT_EQ (alertsTitled ("Audio dropouts detected"), 1);

    // The texts name the audio system in use, never another platform's.
    for (const auto& text : { main->dropsLabel.getTooltip(), alerts.front().message })
    {
        EXPECT_TRUE (text.contains ("JACK buffer")) << text;
        for (const auto* foreign : { "ASIO", "Core Audio", "<driver>" })
            EXPECT_FALSE (text.contains (foreign)) << text;
    }

    // More dropouts, no second alert.
    const auto total = main->dropoutsTotal;
    tickFor (1500, [this, total] { return main->dropoutsTotal > total + MainComponent::burstAlertCount; });
    EXPECT_GT (main->dropoutsTotal, total);
    EXPECT_EQ (alertsTitled ("Audio dropouts detected"), 1);
    EXPECT_TRUE (alerts.front().message.contains ("This notice will not repeat until you reset the DROPS counter."));

    // The slow plugin goes; the reset takes the driver's count as its new base.
    rack().channels[0]->clearSlot (0);
    ko::test::pumpMessagesFor (300);
    main->resetDropCounter();
    EXPECT_EQ (main->dropoutsTotal, 0);
    EXPECT_FALSE (main->dropoutAlertShown);
    EXPECT_EQ (main->lastDriverXruns, device->getXRunCount());
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS 0");
    main->timerCallback();
    EXPECT_EQ (main->dropsLabel.getText(), "DROPS 0");
}

// The diagnostics page on a running rack that uses the worker pool: while the page exists
// the rack records its block phases and each channel's placement, and the pool its busy
// times; once the page is closed, the main window's tick switches it all off again as soon
// as the page's last stamp is 500 ms old.
TEST_F (MainComponentTest, DiagnosticsPageSwitchesDetailTimingOnWhileItExists)
{
    ko::test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256)) << server.log();
    ASSERT_TRUE (openEngineDevice (server));
    ASSERT_TRUE (ko::test::pumpUntil ([this] { return engine->heartbeatCount.load() > 0; }, 5000));
    auto* pool = rack().workerPool.get();
    if (pool == nullptr || pool->getNumWorkers() < 1)
        GTEST_SKIP() << "this machine runs the rack without a worker pool";
    makeMain();

    // Two channels with a plugin each: the rack then runs its chains on the pool.
    const auto gain = catalogueFixture ("KOFixtureGain");
    for (int i = 0; i < 2; ++i)
    {
        main->addChannel (RackChannel::mono);
        ASSERT_TRUE (load (*rack().channels[i], 0, gain));
    }

    ko::test::pumpMessagesFor (2 * MainComponent::timerPeriodMs);
    EXPECT_FALSE (rack().detailTimingEnabled.load()) << "nobody looks: nothing is recorded";
    EXPECT_FALSE (pool->isTelemetryOn());

    auto tab = std::make_unique<ko::DiagnosticsTab> (engine->deviceManager, rack());
    tab->setSize (900, 700);
    tab->addToDesktop (0);
    tab->setVisible (true);

    const auto lineStartingWith = [] (const juce::String& text, const juce::String& start)
    {
        for (const auto& line : juce::StringArray::fromLines (text))
            if (line.startsWith (start))
                return line;
        return juce::String();
    };

    const auto figuresShow = [&]
    {
        const auto stats = rack().getProcessBlockTimingStats();
        return stats.prepareMedianMs > 0.0 && stats.processMedianMs > 0.0
            && ! lineStartingWith (tab->timingText.getText(), "parallel").startsWith ("parallel  0.000 ms")
            && tab->channelList.getText().contains ("   @core ");
    };

    EXPECT_TRUE (ko::test::pumpUntil (figuresShow, 20000))
        << tab->timingText.getText() << "\n" << tab->channelList.getText();
    EXPECT_TRUE (lineStartingWith (tab->timingText.getText(), "parallel  ").endsWith ("% del bloque)"))
        << tab->timingText.getText();
    EXPECT_TRUE (rack().detailTimingEnabled.load());
    EXPECT_TRUE (pool->isTelemetryOn());

    // Closed: the next tick once the last stamp is 500 ms old switches everything off.
    tab.reset();
    const auto lastStamp = rack().detailTimingStamp.load();
    ASSERT_NE (lastStamp, 0u);
    while (juce::Time::getMillisecondCounter() - lastStamp < ko::RackEngine::timingStampFreshMs)
        ko::test::pumpMessagesFor (10);
    main->timerCallback();
    EXPECT_FALSE (rack().detailTimingEnabled.load());
    EXPECT_FALSE (pool->isTelemetryOn());
}
} // namespace
