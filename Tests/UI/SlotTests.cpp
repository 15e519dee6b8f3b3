/*
 * Exercises the component of a rack slot against real channels, a real plugin catalogue and two
 * real plugins. Mouse events, drops and menu ids are made by hand and passed straight to the slot,
 * which acts on its channel, the picker in the host or an alert. Loads complete asynchronously, so
 * tests pump messages until the channel shows the expected plugin or, where nothing should happen,
 * for a fixed time. The session's dirty flag tells whether a change counted as an edit.
 */
#include <gtest/gtest.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/TestProcessor.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/SlotComponent.h"
#include "UI/Main/UIState.h"
#include "UI/Plugins/PluginBrowserHost.h"
#include "UI/Plugins/PluginUsageStats.h"
#include "UI/Settings/MeterDisplay.h"

#include "Rack/RackFixture.h"

#include <memory>

namespace
{
using ko::RackChannel;
using ko::SlotComponent;

/** What the main window is to a slot: the drag container and the picker's host. */
class HostComponent : public juce::Component,
                      public juce::DragAndDropContainer,
                      public ko::PluginBrowserHost
{
public:
    // Slot positions in the tests rest on this size: at x = 1100 there is no room for the picker
    // on the right, at x = 20 there is.
    HostComponent() { setSize (1280, 800); }
    int getRackViewTop() const override { return 52; }
};


/** A plugin description the catalogue knows only by its recorded latency. */
juce::PluginDescription describeFake (const juce::String& name)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = "VST3";
    d.manufacturerName = "Nobody";
    // The path does not exist, so this plugin can be judged by the Live gate but not loaded. Its
    // id is derived from the name, which gives each fake one of its own.
    d.fileOrIdentifier = "/nowhere/" + name + ".vst3";
    d.uniqueId = d.deprecatedUid = name.hashCode();
    return d;
}

/** A gain processor that reports a latency and may have a sidechain bus. */
class LatencyProcessor : public ko::test::GainProcessor
{
public:
    explicit LatencyProcessor (int samples) : GainProcessor (2) { setLatencySamples (samples); }
};

class SidechainProcessor : public ko::test::TestProcessor<>
{
public:
    // The second input bus, enabled from the start, is what makes a slot offer its sidechain
    // button.
    SidechainProcessor()
        : ko::test::TestProcessor<> (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                         .withInput ("Key", juce::AudioChannelSet::stereo(), true)
                                         .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "Keyed"; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

/** Dismisses the alert on top and returns its message; empty when none is up. */
juce::String takeAlertMessage()
{
    // The alert may still be on its way, so messages are pumped before looking. Ending it with 0
    // answers a question as cancelled, and the second pumping lets that answer arrive before the
    // caller goes on.
    ko::test::pumpMessagesFor (30);
    juce::String message;

    for (int i = juce::ModalComponentManager::getInstance()->getNumModalComponents(); --i >= 0;)
    {
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (
                juce::ModalComponentManager::getInstance()->getModalComponent (i)))
        {
            // JUCE 7 keeps the message private; the accessible description is "title. message".
            message = alert->getDescription().fromFirstOccurrenceOf (alert->getName() + ". ", false, false);
            alert->exitModalState (0);
            break;
        }
    }

    ko::test::pumpMessagesFor (30);
    return message;
}

const juce::String highLatencyText = "This plugin adds latency and can't be loaded in Live Mode (it would change the "
                                     "channel latency and cut the audio). Switch to Config Mode to load it.";
const juce::String unknownLatencyText = "This plugin's latency isn't known yet. Load it once in Config Mode first "
                                        "(that measures it), then it can be loaded in Live.";

/** A whole engine without a device: a mono and a stereo channel, the two zam plugins in
    the catalogue, slots living in a host that stands in for the main window. */
class SlotTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors(); // alerts and menus open real windows
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        // The statistics are one shared instance, so they are loaded from this test's own
        // settings; the tests below count entries from zero.
        PluginUsageStats().load (properties);
        rack().clearAllChannels();
        // addChannel returns the index of the new channel. The plain pointers do not own the
        // channels, so they hold only as long as the rack keeps them.
        mono = rack().channels[rack().addChannel (RackChannel::mono)];
        stereo = rack().channels[rack().addChannel (RackChannel::stereo)];
        comp = catalogue (ko::test::describeFirstPlugin (ko::test::zamPlugin ("ZamComp")));
        maxim = catalogue (ko::test::describeFirstPlugin (ko::test::zamPlugin ("ZaMaximX2")));
        // A fatal failure in SetUp keeps the test body from running, so a wrong plugin is reported
        // here and not as an odd failure later.
        ASSERT_EQ (comp.name, "ZamComp");
        ASSERT_EQ (maxim.name, "ZaMaximX2");
        // These records decide the Live tests: 0 samples pass, while 480 samples, 10 ms at 48000
        // Hz, are refused in a channel without a latency reserve for them.
        engine->scanManager.setReportedLatencySamples (comp, 0, 48000);
        engine->scanManager.setReportedLatencySamples (maxim, 480, 48000);
        // Comes last, so that nothing done in the setup counts as an edit.
        engine->sessionManager.dirty = false;
    }

    void TearDown() override
    {
        // The Alt latch is global and would turn moves in a later test into copies.
        ko::TouchModifiers::altLatch() = false;
        // Open windows are dismissed and messages pumped while the slots still exist. Then the
        // slots go before the host that shows them and the window manager they refer to. The
        // engine goes last, since the channels and the scan manager live in it.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        juce::PopupMenu::dismissAllActiveMenus();
        ko::test::pumpMessagesFor (20);
        slots.clear();
        host.reset();
        windows.reset();
        engine.reset();
    }

    static ko::PluginUsageStats& PluginUsageStats() { return ko::PluginUsageStats::get(); }

    ko::RackEngine& rack() { return engine->rackEngine; }
    bool sessionModified() const { return engine->sessionManager.dirty; }

    juce::PluginDescription catalogue (const juce::PluginDescription& d)
    {
        engine->scanManager.knownList.addType (d);
        return d;
    }

    SlotComponent& makeSlot (RackChannel& channel, int index, juce::Point<int> at = { 20, 60 })
    {
        if (host == nullptr)
        {
            host = std::make_unique<HostComponent>();
            windows = std::make_unique<ko::PluginWindowManager>();
        }

        // The array owns the slot; the host only shows it. The returned reference ends with
        // slots.clear() or removeObject().
        auto* slot = slots.add (new SlotComponent (index, channel, engine->scanManager, *windows));
        host->addAndMakeVisible (*slot);
        slot->setTopLeftPosition (at);
        return *slot;
    }

    /** Loads through the channel and waits for the completion. */
    void load (RackChannel& channel, int slot, const juce::PluginDescription& d)
    {
        // Shared with the callback, because a load that finishes after the timeout would otherwise
        // write to a local variable of a method that has returned.
        auto done = std::make_shared<std::optional<juce::String>>();
        channel.loadPluginInSlot (slot, d, [done] (const juce::String& e) { *done = e; }, false);
        ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->has_value(); }, 20000));
        ASSERT_EQ (**done, "");
    }

    static juce::StringArray chain (const RackChannel& channel)
    {
        juce::StringArray names;

        for (int i = 0; i < RackChannel::numSlots; ++i)
            names.add (channel.getSlotPluginName (i));

        return names;
    }

    static juce::StringArray chainOf (std::initializer_list<const char*> first)
    {
        juce::StringArray names;

        for (auto* n : first)
            names.add (n);

        // Padded with empty names up to numSlots, so a comparison with chain() also proves that
        // the remaining slots are empty.
        while (names.size() < RackChannel::numSlots)
            names.add ({});

        return names;
    }

    static juce::MouseEvent press (SlotComponent& slot, juce::Point<float> at, juce::ModifierKeys mods = {},
                                   juce::Time when = juce::Time::getCurrentTime(), int clicks = 1)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        // The slot is both the event's component and its origin, so the position is relative to
        // the slot and no real pointer has to move.
        return juce::MouseEvent (source, at, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &slot, &slot, when, at, when, clicks,
                                 false);
    }

    void drop (SlotComponent& from, SlotComponent& onto)
    {
        // Enters at the end of a drag. Whether the drop copies or moves is decided by the Alt
        // latch, which the test sets beforehand.
        onto.itemDropped (juce::DragAndDropTarget::SourceDetails (juce::var ("ko-slot"), &from, {}));
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    RackChannel* mono = nullptr;
    RackChannel* stereo = nullptr;
    juce::PluginDescription comp, maxim;
    std::unique_ptr<ko::PluginWindowManager> windows;
    std::unique_ptr<HostComponent> host;
    juce::OwnedArray<SlotComponent> slots;
};

//==============================================================================
TEST_F (SlotTest, TapOnAnEmptySlotOpensThePickerBesideItAndConfirmingLoadsThePlugin)
{
    stereo->name = "Keys";
    auto& slot = makeSlot (*stereo, 7, { 1100, 60 });
    ASSERT_TRUE (slot.isShownEmpty());

    slot.mouseDown (press (slot, { 20.0f, 10.0f }));
    auto* picker = host->getPluginBrowser();
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->getTitle(), "Load into slot 8 - " + stereo->getDisplayNameForPath (0));
    EXPECT_LE (picker->getRight(), slot.getX() - 8) << "no room on the right: it opens on the left";
    EXPECT_GE (picker->getX(), 16);

    // Typed on the touch keyboard, which a tap on the search field brings up.
    EXPECT_FALSE (picker->getTouchKeyboard().isVisible());
    picker->toggleTouchKeyboard();
    ASSERT_TRUE (picker->getTouchKeyboard().isVisible());
    EXPECT_FALSE (picker->getTable().getBounds().intersects (picker->getTouchKeyboard().getBounds()))
        << "the keys cover the list";
    for (const auto* key : { "Z", "A", "M", "C", "O", "M", "P" })
    {
        auto* button = picker->getTouchKeyboard().findKey (key);
        ASSERT_NE (button, nullptr) << key;
        button->triggerClick();
        ko::test::pumpMessagesFor (5);
    }
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (picker->getSearchField().getText(), "zamcomp");
    ASSERT_TRUE (picker->hasSelection());
    EXPECT_EQ (picker->getSelectedDescription().name, "ZamComp");
    picker->confirmSelection();

    ASSERT_TRUE (ko::test::pumpUntil ([&] { return stereo->getSlotPluginName (7) == "ZamComp"; }, 20000));
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return sessionModified(); }, 2000));
    EXPECT_EQ (host->getPluginBrowser(), nullptr) << "the picker closes after a choice";
    EXPECT_EQ (PluginUsageStats().allEntries().size(), 1u);

    slot.refreshFromChannel();
    EXPECT_FALSE (slot.isShownEmpty());
    EXPECT_EQ (slot.getNameText(), "ZamComp");

    // A second empty slot replaces the open picker.
    auto& other = makeSlot (*mono, 0, { 20, 60 });
    other.mouseDown (press (other, { 20.0f, 10.0f }));
    auto* second = host->getPluginBrowser();
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (second->getTitle(), "Load into slot 1 - " + mono->getDisplayNameForPath (0));
    EXPECT_GE (second->getX(), other.getRight() + 8) << "room on the right: it opens there";
}

TEST (PickerPlacement, FollowsTheSpaceBesideTheSlot)
{
    struct Case
    {
        const char* what;
        int width, height, top;
        juce::Rectangle<int> anchor, expected;
    };

    // The side with more space wins, 8 pixels from the slot and 16 from the host's edge, with a
    // width from 460 to 700. Row one: x = 1100 - 8 - 700 = 392, height = 800 - 52 - 16 = 732. Row
    // two: 300 - 8 - 460 is negative, so x is 16. Row three: the right side leaves 401, so the
    // width is 460 and x = 1000 - 16 - 460 = 524. Last row: 300 - 52 - 16 = 232 is too low, hence
    // 340 from y = 16.
    const Case cases[] = {
        { "right edge: to the left", 1280, 800, 52, { 1100, 60, 150, 68 }, { 392, 52, 700, 732 } },
        { "near the left edge: 460 wide, not left of 16", 500, 800, 52, { 300, 60, 150, 68 }, { 16, 52, 460, 732 } },
        { "equal spaces: the right side's rule", 1000, 800, 52, { 425, 60, 150, 68 }, { 524, 52, 460, 732 } },
        { "wide room on the right, capped at 700", 1800, 800, 52, { 20, 60, 150, 68 }, { 178, 52, 700, 732 } },
        { "short host: 340 high at 16", 1280, 300, 52, { 20, 60, 150, 68 }, { 178, 16, 700, 340 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ko::PluginBrowserHost::placePicker (c.width, c.height, c.top, c.anchor), c.expected) << c.what;
}

TEST_F (SlotTest, EmptyCatalogueTellsWhyNothingCanBeLoaded)
{
    auto& slot = makeSlot (*mono, 0);

    // The catalogue still lists both plugins, but neither can be chosen. Clearing the list further
    // down gives the other message, so the user learns which of the two reasons applies.
    engine->scanManager.setUserBlacklisted (comp, true, "test");
    engine->scanManager.setUserBlacklisted (maxim, true, "test");
    slot.showLoadMenu();
    EXPECT_EQ (host->getPluginBrowser(), nullptr);
    EXPECT_EQ (takeAlertMessage(), "All plugins are excluded - open Plugin Manager and enable some.");

    engine->scanManager.knownList.clear();
    slot.showLoadMenu();
    EXPECT_EQ (takeAlertMessage(), "No plugins scanned yet - open Plugin Manager and run a scan.");
}

//==============================================================================
TEST_F (SlotTest, LiveModeRefusesWhatWouldChangeTheLatencyAndLoadsAZeroLatencyPlugin)
{
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    auto& slot = makeSlot (*stereo, 0);

    slot.tryLoadDescription (maxim);
    EXPECT_EQ (takeAlertMessage(), highLatencyText);
    // Long enough for a load to show up, had one been started in spite of the alert.
    ko::test::pumpMessagesFor (200);
    EXPECT_EQ (stereo->getSlotPluginName (0), "");
    EXPECT_TRUE (PluginUsageStats().allEntries().empty()) << "a refused load is not counted";

    slot.tryLoadDescription (comp);
    EXPECT_EQ (takeAlertMessage(), "");
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return stereo->getSlotPluginName (0) == "ZamComp"; }, 20000));
}

TEST_F (SlotTest, LiveGateCountsTheReserveThePluginReplacedAndThePoweredOffSlots)
{
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    auto& graph = *stereo->graph;
    auto& scans = engine->scanManager;

    auto listed = [&] (const char* name, int samples) {
        const auto d = describeFake (name);
        scans.setReportedLatencySamples (d, samples, 48000);
        return d;
    };

    // Slot 0: a 256-sample plugin; slot 1: a 100-sample plugin switched off that keeps its
    // latency; slot 2: a 40-sample one switched off that gives it back. Reserve 612:
    // room = 612 - (256 + 100) = 256, less the 40 that may come back = 216 in an empty slot.
    ko::test::putInSlot (rack(), *stereo, 0, std::make_unique<LatencyProcessor> (256));
    ko::test::putInSlot (rack(), *stereo, 1, std::make_unique<LatencyProcessor> (100));
    ko::test::putInSlot (rack(), *stereo, 2, std::make_unique<LatencyProcessor> (40));
    {
        // Taken for the four changes together, so that a callback holding the same lock cannot run
        // between them.
        const juce::ScopedLock lock (rack().getCallbackLock());
        graph.setSlotPoweredOff (1, true);
        // Slots 1 and 2 are both switched off; this flag is the difference that lets the 40
        // samples of slot 2 be released while the 100 of slot 1 stay counted.
        graph.setSlotLatencyReleasedWhenOff (2, true);
        graph.setSlotPoweredOff (2, true);
        graph.setLatencyReserveSamples (612);
    }

    struct Case
    {
        const char* what;
        int slot;
        juce::PluginDescription plugin;
        bool bypassSlot0;
        juce::String alert; // empty: accepted
    };

    // The limits are tested one sample apart. An empty slot takes 216; slot 0 takes 216 + 256 =
    // 472, since the plugin it replaces gives its latency back. A plugin without a record is
    // refused with a text of its own, while one recorded as -2 is let through.
    const Case cases[] = {
        { "fits the room", 3, listed ("Fits", 216), false, {} },
        { "one sample too many", 3, listed ("TooBig", 217), false, highLatencyText },
        { "replacing slot 0 gives its 256 back", 0, listed ("Replaces", 472), false, {} },
        { "more than that is refused", 0, listed ("ReplacesTooMuch", 473), false, highLatencyText },
        { "a bypassed plugin gives nothing back", 0, listed ("ReplacesBypassed", 473), true, highLatencyText },
        { "unknown latency", 3, describeFake ("NeverMeasured"), false, unknownLatencyText },
        { "unmeasurable passes", 3, listed ("Unmeasurable", -2), false, {} },
    };

    auto& slot0 = makeSlot (*stereo, 0);
    auto& slot3 = makeSlot (*stereo, 3);

    for (const auto& c : cases)
    {
        graph.slotNodes[0]->setBypassed (c.bypassSlot0);
        auto& slot = c.slot == 0 ? slot0 : slot3;
        EXPECT_EQ (slot.liveLoadRefused (c.plugin), c.alert.isNotEmpty()) << c.what;
        // liveLoadRefused() puts up the alert itself. It is taken for accepted rows too, which
        // must give an empty text, and a leftover alert cannot be read by the next row.
        EXPECT_EQ (takeAlertMessage(), c.alert) << c.what;
    }

    engine->performanceMode.setMode (ko::PerformanceMode::Config);
    EXPECT_FALSE (slot3.liveLoadRefused (listed ("AnythingInConfig", 100000)));
}

//==============================================================================
TEST_F (SlotTest, DropsSwapMoveAndCopyAndMarkTheSessionModified)
{
    struct Case
    {
        const char* what;
        bool copy;
        bool toStereo; // else a drop within the mono channel's slots
        int target;
        juce::StringArray monoAfter, stereoAfter;
    };

    // Each row starts with ZamComp in slot 0 and ZaMaximX2 in slot 1 of the mono channel and drags
    // slot 0. An occupied target swaps, an empty one receives the plugin while the source slot is
    // emptied, and with the Alt latch the source stays as it was.
    const Case cases[] = {
        { "swap in place", false, false, 1, chainOf ({ "ZaMaximX2", "ZamComp" }), chainOf ({}) },
        { "move within the channel to an empty slot", false, false, 4,
          chainOf ({ "", "ZaMaximX2", "", "", "ZamComp" }), chainOf ({}) },
        { "move to another channel", false, true, 2, chainOf ({ "", "ZaMaximX2" }), chainOf ({ "", "", "ZamComp" }) },
        { "copy (Alt) to another channel", true, true, 0, chainOf ({ "ZamComp", "ZaMaximX2" }), chainOf ({ "ZamComp" }) },
        { "copy (Alt) within the channel", true, false, 3, chainOf ({ "ZamComp", "ZaMaximX2", "", "ZamComp" }),
          chainOf ({}) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        for (auto* ch : { mono, stereo })
            for (int i = 0; i < RackChannel::numSlots; ++i)
                ch->clearSlot (i);

        load (*mono, 0, comp);
        load (*mono, 1, maxim);
        // Taken before the drop to compare instances afterwards: equal names would not tell a kept
        // plugin from one loaded anew.
        const auto compNode = mono->graph->slotNodes[0];
        // Cleared after the loads, so that a dirty flag seen below comes from the drop.
        engine->sessionManager.dirty = false;
        ko::TouchModifiers::altLatch() = c.copy;

        slots.clear();
        auto& source = makeSlot (*mono, 0);
        auto& target = makeSlot (c.toStereo ? *stereo : *mono, c.target);
        drop (source, target);
        EXPECT_TRUE (source.dropAccepted);

        // The chains and the flag are awaited together, because a drop that has to load the plugin
        // in its new place finishes after itemDropped() has returned.
        ASSERT_TRUE (ko::test::pumpUntil (
            [&] { return chain (*mono) == c.monoAfter && chain (*stereo) == c.stereoAfter && sessionModified(); },
            20000))
            << chain (*mono).joinIntoString (",") << " | " << chain (*stereo).joinIntoString (",");

        if (juce::String (c.what) == "swap in place")
        {
            EXPECT_EQ (mono->graph->slotNodes[1], compNode) << "a swap keeps the instance";
        }
    }
}

TEST_F (SlotTest, AMoveWhoseLoadFailsLeavesTheSourceIntact)
{
    load (*mono, 0, comp);
    auto& source = makeSlot (*mono, 0);
    auto& target = makeSlot (*stereo, 0);

    // The catalogue refuses the plugin now, so its load into the target fails.
    engine->scanManager.setUserBlacklisted (comp, true, "refused for the test");
    drop (source, target);
    ko::test::pumpMessagesFor (500);

    // The source may be cleared only once the target holds the plugin; cleared any earlier, the
    // plugin would be lost here.
    EXPECT_EQ (mono->getSlotPluginName (0), "ZamComp");
    EXPECT_EQ (stereo->getSlotPluginName (0), "");
    EXPECT_FALSE (sessionModified());
}

TEST_F (SlotTest, ADropFromAnotherChannelPassesTheLiveGate)
{
    // Loaded before the switch to Live, so it is the drop that meets the gate with its 480
    // samples.
    load (*mono, 0, maxim);
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    auto& source = makeSlot (*mono, 0);
    auto& target = makeSlot (*stereo, 0);

    drop (source, target);
    EXPECT_EQ (takeAlertMessage(), highLatencyText);
    ko::test::pumpMessagesFor (300);
    EXPECT_EQ (chain (*mono), chainOf ({ "ZaMaximX2" }));
    EXPECT_EQ (chain (*stereo), chainOf ({}));
}

//==============================================================================
TEST_F (SlotTest, ShowsLatencyCpuAndSidechainAsThePluginStands)
{
    ko::MeterDisplay::pluginAvgFlag() = true;
    ko::MeterDisplay::pluginPeakFlag() = true;
    ko::test::putInSlot (rack(), *stereo, 0, std::make_unique<LatencyProcessor> (64));
    stereo->graph->slotCpuAvgPercent[0] = 12.5f;
    stereo->graph->slotCpuPeakPercent[0] = 101.0f;

    auto& slot = makeSlot (*stereo, 0);
    // 64 samples at 48000 Hz are 1.333 ms, 12.5 % is rounded up to 13, and a peak above 100 is
    // shown without a cap.
    EXPECT_EQ (slot.getInfoText(), "1.33 ms   13 %   pk 101 %");
    EXPECT_EQ (slot.getInfoColour(), juce::Colour (0xff9adfff));
    EXPECT_TRUE (slot.isCpuBarVisible());
    EXPECT_FALSE (slot.isSidechainButtonVisible());
    EXPECT_EQ (slot.getBypassButton().getBounds(), juce::Rectangle<int> (1, 47, 148, 20));

    ko::MeterDisplay::pluginAvgFlag() = false;
    ko::MeterDisplay::pluginPeakFlag() = false;
    stereo->slots[0].bypassed = true;
    // Setting the flag changes the channel's slot record; this call carries it over to the node in
    // the graph, and the component then reads it again.
    stereo->refreshSlotBypassNode (0);
    slot.refreshFromChannel();
    EXPECT_EQ (slot.getInfoText(), "0.00 ms") << "bypassed: no latency, no CPU figures";
    EXPECT_FALSE (slot.isCpuBarVisible());
    EXPECT_TRUE (slot.getBypassButton().getState());

    ko::test::putInSlot (rack(), *stereo, 1, std::make_unique<SidechainProcessor>());
    auto& keyed = makeSlot (*stereo, 1);
    EXPECT_TRUE (keyed.isSidechainButtonVisible());
    // With a sidechain button the 148 pixels of the bypass button are shared: 73, a gap of 1, then
    // 74, again ending at x = 149.
    EXPECT_EQ (keyed.getSidechainButton().getBounds(), juce::Rectangle<int> (1, 47, 73, 20));
    EXPECT_EQ (keyed.getBypassButton().getBounds(), juce::Rectangle<int> (75, 47, 74, 20));
}

TEST_F (SlotTest, FaultStatesShowInRed)
{
    // A plugin whose run faulted the host once: the next start refuses it, and a session
    // naming it leaves its slot missing. Described with its crash switched off.
    ::setenv ("KO_FIXTURE_CRASH_ON_LOAD", "off", 1);
    // Describing the plugin needs it to load, so the crash has to be off for the length of this
    // call.
    const auto crasher = ko::test::describeFirstPlugin (ko::test::fixturePlugin (ko::test::fixtures::crashOnLoad));
    ::unsetenv ("KO_FIXTURE_CRASH_ON_LOAD");
    ASSERT_TRUE (crasher.name.isNotEmpty());
    catalogue (crasher);
    engine->scanManager.setUserBlacklisted (crasher, true, "crashed the host");

    juce::XmlElement element ("Channel");
    element.setAttribute ("type", "mono");
    auto* slotElement = element.createNewChildElement ("Slot");
    slotElement->setAttribute ("index", 0);
    slotElement->addChildElement (crasher.createXml().release());
    // Restoring succeeds although the plugin is excluded; the slot is then given time to turn
    // missing.
    ASSERT_TRUE (mono->restoreFromXml (element));
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return mono->slots[0].isMissing(); }, 5000));

    // A plugin whose output held NaN or infinite samples.
    ko::test::putInSlot (rack(), *stereo, 0, std::make_unique<LatencyProcessor> (0));
    stereo->graph->slotNanInfTripped[0] = true;

    // The braced list is evaluated from left to right, so the mono slot becomes slots[0], which
    // the check after the loop relies on.
    for (auto* slot : { &makeSlot (*mono, 0), &makeSlot (*stereo, 0) })
    {
        slot->refreshFromChannel();
        EXPECT_TRUE (slot->isShownFlagged());
        EXPECT_EQ (slot->getNameColour(), juce::Colours::red);
        EXPECT_TRUE (slot->getNameText().isNotEmpty());

        const auto image = slot->createComponentSnapshot (slot->getLocalBounds(), true, 1.0f);
        EXPECT_EQ (image.getPixelAt (2, SlotComponent::slotHeight / 2), juce::Colours::red)
            << slot->getNameText();
    }

    EXPECT_EQ (slots[0]->getNameText(), crasher.name);
}

//==============================================================================
TEST_F (SlotTest, MenusAreAsynchronousAndOutliveTheirSlotSafely)
{
    load (*mono, 0, comp);
    auto* slot = &makeSlot (*mono, 0);
    slot->showContextMenu();
    ko::test::pumpMessagesFor (50);
    slots.removeObject (slot); // a rack view rebuild while the menu is open
    juce::PopupMenu::dismissAllActiveMenus();
    // Gives the menu's callback time to run after its slot has been deleted. One that used the
    // slot unchecked would touch freed memory.
    ko::test::pumpMessagesFor (100);
    EXPECT_EQ (mono->getSlotPluginName (0), "ZamComp");
}

TEST_F (SlotTest, ContextMenuCommandsChangeTheSlotAndMarkTheSession)
{
    load (*mono, 0, comp);
    auto& slot = makeSlot (*mono, 0);

    auto state = slot.readMenuState();
    EXPECT_FALSE (state.hasDefault);
    EXPECT_FALSE (state.poweredOff);

    slot.handleContextMenuResult (SlotComponent::powerId, state);
    EXPECT_TRUE (mono->graph->slotPoweredOff[0].load());
    EXPECT_TRUE (slot.isShownPoweredOff());
    EXPECT_FALSE (slot.getBypassButton().isEnabled());
    EXPECT_TRUE (sessionModified());

    // The same command switches the slot on again. The state is read afresh, because the one read
    // above still says poweredOff is false.
    slot.handleContextMenuResult (SlotComponent::powerId, slot.readMenuState());
    EXPECT_FALSE (mono->graph->slotPoweredOff[0].load());

    slot.handleContextMenuResult (SlotComponent::saveDefaultId, slot.readMenuState());
    // Takes away a message that saving may have put up, so it is not mistaken for the question
    // checked below.
    takeAlertMessage();
    EXPECT_TRUE (slot.readMenuState().hasDefault) << "ZamComp's state was written as the default";

    mono->name = "Lead vocal";
    // Removing asks first. takeAlertMessage() ends the alert with 0, which counts as cancel, so
    // the plugin is still there afterwards.
    slot.handleContextMenuResult (SlotComponent::removePluginId, slot.readMenuState());
    EXPECT_EQ (takeAlertMessage(),
               "Remove \"ZamComp\" from slot 1 of channel " + mono->getDisplayNameForPath (0)
                   + "?\n\nAudio passing through this slot will be unaffected, but the plugin's "
                     "settings will be lost.");
    EXPECT_EQ (mono->getSlotPluginName (0), "ZamComp") << "cancelled";
}

TEST_F (SlotTest, SidechainMenuOffersTheOtherChannelsAndMapsIdsToRoutes)
{
    ko::test::putInSlot (rack(), *stereo, 0, std::make_unique<SidechainProcessor>());
    auto& slot = makeSlot (*stereo, 0);

    // Only the other channel (the mono one, no plugin): the taps after a slot are off.
    const auto menu = slot.buildSidechainMenu();
    juce::StringArray seen;

    for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
    {
        const auto& item = it.getItem();

        // Ids from 10 on are routes: 10 + 8 * channel + tap, with taps 0 to 4. The mono channel
        // has index 0 and gives 10 to 14; the slot's own channel, index 1, would start at 18 and
        // must not appear.
        if (item.itemID >= 10)
            seen.add (juce::String (item.itemID) + (item.isEnabled ? "+" : "-"));
    }

    EXPECT_EQ (seen.joinIntoString (" "), "10+ 11- 12- 13- 14+");

    // Makes six channels in total, so that channel index 4 exists for id 44.
    for (int i = 0; i < 4; ++i)
        rack().addChannel (RackChannel::mono);

    struct Case
    {
        int id;
        ko::SidechainRoute route;
    };

    // 44: channel 5's "After slot 2"; 15 is never produced and changes nothing.
    for (const auto& c : { Case { 44, { 4, 2 } }, Case { 15, { 4, 2 } }, Case { 1, { -1, 4 } }, Case { 10, { 0, 0 } } })
    {
        // The rows build on each other. 44 - 10 = 34 = 4 * 8 + 2 gives channel 4, tap 2. 15 would
        // be tap 5, which is outside the range, so the route from 44 stays. 1 removes the source
        // (-1), and 10 is channel 0, tap 0.
        slot.handleSidechainResult (c.id);
        const auto route = stereo->slots[0].sidechain.load();
        EXPECT_EQ (route.sourceChannel, c.route.sourceChannel) << c.id;
        EXPECT_EQ (route.tap, c.route.tap) << c.id;
    }

    EXPECT_TRUE (sessionModified());
}
} // namespace
