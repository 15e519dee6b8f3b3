/*
 * Exercises saving, restoring and copying rack channels, then sidechain routing and tempo sync, on
 * real racks with real or small in-process plugins. The state tests build a channel, turn it into
 * XML, feed that element to another channel or to a whole rack, and compare the result with the
 * source. Plugins load asynchronously, so a test has to pump the message loop until the loads are
 * done before it reads slot names or states. Log lines are captured and checked as part of the
 * expected behaviour. The routing and tempo tests are mostly tables of cases run against one rack,
 * so state left by one case has to be reset or overwritten by the next.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/SettingsOptions.h"
#include "Rack/ChannelStateXml.h"
#include "Rack/RackEngine.h"
#include "Rack/TempoSync.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"

#include "RackFixture.h"

#include <memory>
#include <optional>

namespace
{
using ko::RackChannel;
using ko::SidechainRoute;

using ko::test::describeZam;

using ko::test::slotStateOf;

/** Racks with a catalogue of their own holding the zam plugins the tests load. */
class ChannelStateTest : public ko::test::HomeTest
{
protected:
    // The order matters: the catalogue is built from the formats and properties, and makeRack()
    // hands out a pointer to the catalogue, so the rack comes last.
    void SetUp() override
    {
        formats.addFormat (new juce::VST3PluginFormat());
        properties.setStorageParameters (ko::settingsOptions());
        catalogue = std::make_unique<ko::PluginScanManager> (formats, properties);

        for (const auto* name : { "ZaMaximX2", "ZamComp", "ZamGate", "ZamEQ2" })
        {
            zams[name] = describeZam (name);
            // An ASSERT leaves SetUp at once, so a plugin that cannot be described stops the setup
            // before a rack exists.
            ASSERT_EQ (zams[name].name, name);
            catalogue->knownList.addType (zams[name]);
        }

        rack = makeRack();
    }

    // The rack holds a raw pointer to the catalogue, so the rack has to go first.
    void TearDown() override
    {
        rack.reset();
        catalogue.reset();
    }

    // Each rack made here shares the fixture's catalogue and defaults through raw pointers and
    // must be destroyed before them. The eight inputs and outputs are set by hand, so the channel
    // numbers used in the tests, such as input 5 or output 6, exist without an audio device.
    std::unique_ptr<ko::RackEngine> makeRack()
    {
        auto made = std::make_unique<ko::RackEngine> (formats);
        made->scanManager = catalogue.get();
        made->pluginDefaults = &defaults;
        made->deviceInputs = 8;
        made->deviceOutputs = 8;
        made->deviceCountsKnown = true;
        return made;
    }

    // The reference points at an object held by the rack, so it must not be used after the channel
    // is cleared or the rack is reset.
    RackChannel& add (ko::RackEngine& target, RackChannel::ChannelType type)
    {
        return *target.channels[target.addChannel (type)];
    }

    // Turns the asynchronous load into a blocking one. The result is empty if the callback has not
    // come within 20 seconds, and otherwise holds the callback's text, where "" means success.
    // Callers use value_or ("none") so that a timeout cannot pass for the empty success text.
    std::optional<juce::String> load (RackChannel& channel, int slot, const juce::String& zam)
    {
        // The result is shared with the callback, so a callback that arrives after the timeout
        // still writes to live memory.
        auto done = std::make_shared<std::optional<juce::String>>();
        channel.loadPluginInSlot (slot, zams[zam], [done] (const juce::String& text) { *done = text; }, false);
        ko::test::pumpUntil ([done] { return done->has_value(); }, 20000);
        return *done;
    }

    /** Pumps until every load the rack started has completed. */
    static bool settle (ko::RackEngine& target)
    {
        // A short pump comes first so that messages already queued get a chance to run before the
        // counter is tested; a count of zero read too early would end the wait at once.
        ko::test::pumpMessagesFor (20);
        return ko::test::pumpUntil ([&target] { return target.pluginsLoading.load() == 0; }, 20000);
    }

    /** Moves a plugin parameter (by name) away from its default. */
    static void nudge (RackChannel& channel, int slot, const juce::String& parameterName, float value)
    {
        // A failed ASSERT in here returns only from nudge, not from the calling test, so callers
        // that depend on the change compare the slot state afterwards.
        auto* plugin = channel.graph->getSlotProcessor (slot);
        ASSERT_NE (plugin, nullptr);
        juce::AudioProcessorParameter* parameter = nullptr;

        // If several parameters share the name, the last one is taken.
        for (auto* p : plugin->getParameters())
            if (p->getName (64) == parameterName)
                parameter = p;

        ASSERT_NE (parameter, nullptr) << parameterName;
        // The value is normalised, 0 to 1, not in the parameter's own unit.
        parameter->setValueNotifyingHost (value);

        // A hosted plugin takes parameter changes with its next block.
        juce::AudioBuffer<float> buffer (
            juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), 256);
        // A new AudioBuffer holds undefined samples, so it is silenced before the plugin reads it.
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (buffer, midi);
    }

    // Members are destroyed in reverse order, so the formats, properties and defaults outlive the
    // catalogue and rack that are built on them.
    juce::AudioPluginFormatManager formats;
    juce::ApplicationProperties properties;
    ko::PluginDefaultsManager defaults;
    std::unique_ptr<ko::PluginScanManager> catalogue;
    std::unique_ptr<ko::RackEngine> rack;
    // Keyed by plugin name. Looking up a name that SetUp did not add inserts an empty description
    // instead of failing.
    std::map<juce::String, juce::PluginDescription> zams;
};

//==============================================================================
// A saved channel comes back in a fresh rack with the same plugin states, routing,
// flags and sidechain; the element has the documented shape.
TEST_F (ChannelStateTest, ChannelRoundTripsThroughASessionRack)
{
    // The session element further down carries the same flag as an attribute, so that the restored
    // rack also has a second path for the routing to land in.
    rack->pathBMaterialised = true;
    add (*rack, RackChannel::mono); // a sidechain source
    auto& channel = add (*rack, RackChannel::stereo);
    // Channel numbers count from zero while labels count from one: first input 4 with second input
    // 5 gives the label "5-6" expected below.
    channel.setFirstInputChannel (4);
    channel.paths[0].secondInputCh = 5;
    channel.paths[1].firstOutputCh = 6;
    channel.colourTag = 0xffff0000u;
    channel.muted = true;
    channel.monoInputLink = true;

    ASSERT_EQ (load (channel, 0, "ZaMaximX2").value_or ("none"), "");
    ASSERT_EQ (load (channel, 2, "ZamComp").value_or ("none"), "");
    // Taken before the nudges, to prove that the saved states differ from the factory ones.
    // Without that difference a restore that applied no state at all would still pass.
    const auto factoryMax = slotStateOf (channel, 0), factoryComp = slotStateOf (channel, 2);
    nudge (channel, 0, "Release", 0.8f);
    nudge (channel, 2, "Attack", 0.3f);
    nudge (channel, 2, "Ratio", 0.9f);
    ASSERT_NE (slotStateOf (channel, 0), factoryMax);
    ASSERT_NE (slotStateOf (channel, 2), factoryComp);
    // The flag alone is only the stored wish; the refresh carries it to the graph. Both sides are
    // checked on the copy, through bypassed and isSlotPluginBypassed.
    channel.slots[0].bypassed = true;
    channel.refreshSlotBypassNode (0);
    {
        // The graph flag is changed under the rack's callback lock, and the inner scope lets the
        // lock go before the slot is powered off.
        const juce::ScopedLock lock (rack->getCallbackLock());
        channel.graph->setSlotLatencyReleasedWhenOff (2, true);
    }
    channel.setSlotPoweredOff (2, true);
    // Slot 2 listens to channel 0, the mono channel added first, after that channel's third slot.
    // An empty text means that the route was accepted.
    ASSERT_EQ (channel.setSlotSidechain (2, { 0, SidechainRoute::postSlot3 }), "");

    const auto element = channel.createStateXml();
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (element->getStringAttribute ("name"), "5-6"); // no name: the default label
    EXPECT_EQ (element->getStringAttribute ("colourTag"), "ffff0000");
    EXPECT_EQ (element->getStringAttribute ("monoInputLink"), "1");
    // One PathB element plus eight slots. PathB comes first, so slot n is child n + 1: slot 2 is
    // child 3 and the empty slot 1 is child 2.
    EXPECT_EQ (element->getNumChildElements(), 9);
    EXPECT_EQ (element->getChildElement (0)->getTagName(), "PathB");
    const auto* comp = element->getChildElement (3);
    EXPECT_EQ (comp->getStringAttribute ("index"), "2");
    EXPECT_EQ (comp->getStringAttribute ("scTap"), "postSlot3");
    EXPECT_EQ (comp->getStringAttribute ("poweredOff"), "1");
    EXPECT_NE (comp->getChildByName ("PLUGIN"), nullptr);
    EXPECT_NE (comp->getChildByName ("State"), nullptr);
    const auto* empty = element->getChildElement (2);
    // An empty slot still writes its element, with just two attributes and no children, so that
    // the positions of later slots do not shift.
    EXPECT_EQ (empty->getNumAttributes(), 2);
    EXPECT_EQ (empty->getNumChildElements(), 0);

    juce::XmlElement session ("Rack");
    session.setAttribute ("pathBMaterialised", 1);
    // Routes name their source by position, so a channel has to stand at index 0 for the saved
    // route to find its source again.
    session.addChildElement (new juce::XmlElement ("Channel")); // the mono source, empty
    session.getChildElement (0)->setAttribute ("type", "mono");
    session.addChildElement (new juce::XmlElement (*element));

    auto fresh = makeRack();
    // Arming has to come before the restore, since the check below expects the restored mute to
    // have reached the graph and not just the channel's flag.
    fresh->muteArmed = true;
    ASSERT_TRUE (fresh->restoreFromXml (session));
    ASSERT_TRUE (settle (*fresh));
    ASSERT_EQ (fresh->channels.size(), 2);
    auto& copy = *fresh->channels[1];

    EXPECT_EQ (copy.type, RackChannel::stereo);
    for (int path = 0; path < 2; ++path)
    {
        SCOPED_TRACE (path);
        EXPECT_EQ (copy.paths[(size_t) path].firstInputCh.load(), channel.paths[(size_t) path].firstInputCh.load());
        EXPECT_EQ (copy.paths[(size_t) path].firstOutputCh.load(), channel.paths[(size_t) path].firstOutputCh.load());
        EXPECT_EQ (copy.paths[(size_t) path].secondInputCh.load(), channel.paths[(size_t) path].secondInputCh.load());
        EXPECT_EQ (copy.paths[(size_t) path].secondOutputCh.load(), channel.paths[(size_t) path].secondOutputCh.load());
    }
    EXPECT_TRUE (copy.monoInputLink.load());
    EXPECT_EQ (copy.name, "5-6");
    EXPECT_EQ (copy.colourTag, 0xffff0000u);
    EXPECT_TRUE (copy.muted.load());
    EXPECT_TRUE (copy.graph->getMute().muted.load()); // armed rack: the mute is heard

    EXPECT_EQ (copy.getSlotPluginName (0), "ZaMaximX2");
    EXPECT_EQ (copy.getSlotPluginName (2), "ZamComp");
    EXPECT_EQ (copy.getSlotPluginName (1), "");
    EXPECT_EQ (slotStateOf (copy, 0), slotStateOf (channel, 0));
    EXPECT_EQ (slotStateOf (copy, 2), slotStateOf (channel, 2));
    EXPECT_TRUE (copy.slots[0].bypassed);
    EXPECT_TRUE (copy.isSlotPluginBypassed (0));
    EXPECT_FALSE (copy.slots[2].bypassed);
    EXPECT_TRUE (copy.graph->slotPoweredOff[2].load());
    EXPECT_TRUE (copy.graph->slotReleaseLatencyWhenOff[2]);
    EXPECT_FALSE (copy.graph->slotPoweredOff[0].load());
    EXPECT_EQ (copy.slots[2].sidechain.load(), (SidechainRoute { 0, SidechainRoute::postSlot3 }));
    // Entry n - 1 belongs to tap postSlot n, so postSlot3 is index 2. The session says nothing
    // about this tap on channel 0; it follows from the route stored on channel 1.
    EXPECT_TRUE (fresh->channels[0]->graph->tapWanted[2].load()); // the rack recomputed its taps
    fresh.reset();
}

// The restore refuses elements that are not for this channel, and changes nothing.
TEST_F (ChannelStateTest, ForeignElementsAreRefusedUntouched)
{
    auto& stereo = add (*rack, RackChannel::stereo);
    auto& mono = add (*rack, RackChannel::mono);
    mono.name = "Vox";
    const auto element = stereo.createStateXml();

    ko::test::LogCapture log;
    EXPECT_FALSE (mono.restoreFromXml (*element));
    EXPECT_TRUE (log.contains ("RackChannel::restoreFromXml: type mismatch (channel is mono, preset is stereo)"));
    EXPECT_EQ (mono.name, "Vox");

    const auto other = juce::parseXML ("<Slot index=\"0\"/>");
    EXPECT_FALSE (mono.restoreFromXml (*other));
    // The wrong tag is refused without a log line, so the count stays at the one line from the
    // type mismatch.
    EXPECT_EQ (log.lines.size(), 1);

    // No type means mono; a missing name keeps the name; an empty one clears it.
    EXPECT_FALSE (stereo.restoreFromXml (*juce::parseXML ("<Channel/>")));
    EXPECT_TRUE (log.contains ("(channel is stereo, preset is )"));
    // The lower-case tag is accepted as well, and the colour is read as hexadecimal ARGB.
    EXPECT_TRUE (mono.restoreFromXml (*juce::parseXML ("<channel colourTag=\"ff00ff00\"/>")));
    EXPECT_EQ (mono.name, "Vox");
    EXPECT_EQ (mono.colourTag, 0xff00ff00u);
    EXPECT_TRUE (mono.restoreFromXml (*juce::parseXML ("<Channel name=\"\"/>")));
    EXPECT_EQ (mono.name, "");
    // Unlike the name, a missing colour does not keep the old one: the tag set by the previous
    // element falls back to 0.
    EXPECT_EQ (mono.colourTag, 0u);
}

// A channel's type text reads as stereo only when it is exactly "stereo"; any other text,
// and none, is mono. The session reader makes a channel of that type and the channel then
// takes the rest of its element; a channel restore takes an element of its own type and
// refuses the other, unchanged, naming the text as written.
TEST_F (ChannelStateTest, OnlyExactlyStereoReadsAsStereo)
{
    struct Case
    {
        const char* type; // nullptr: no attribute
        RackChannel::ChannelType readAs;
    };
    const Case cases[] = {
        { "stereo", RackChannel::stereo }, { "mono", RackChannel::mono },    { nullptr, RackChannel::mono },
        { "Stereo", RackChannel::mono },   { "STEREO", RackChannel::mono },  { "Mono", RackChannel::mono },
        { "", RackChannel::mono },         { "stereo ", RackChannel::mono }, { "quad", RackChannel::mono },
    };

    for (const auto& c : cases)
    {
        // A missing and an empty type both become "", which is also how the log prints them:
        // "preset is )". The trace text below tells the two cases apart.
        const juce::String text (c.type != nullptr ? c.type : "");
        SCOPED_TRACE ("type " + (c.type != nullptr ? "\"" + text + "\"" : juce::String ("missing")));

        juce::XmlElement element ("Channel");
        if (c.type != nullptr)
            element.setAttribute ("type", text);
        element.setAttribute ("name", "Keys");
        element.setAttribute ("colourTag", "ff00ff00");

        {
            ko::test::LogCapture log;
            juce::XmlElement session ("Rack");
            // The session owns and deletes its children, so it gets a copy; the original element
            // is used again for the single-channel restores.
            session.addChildElement (new juce::XmlElement (element));
            ASSERT_TRUE (rack->restoreFromXml (session));
            ASSERT_EQ (rack->channels.size(), 1);
            EXPECT_EQ (rack->channels[0]->type, c.readAs);
            EXPECT_EQ (rack->channels[0]->name, "Keys");
            EXPECT_EQ (rack->channels[0]->colourTag, 0xff00ff00u);
            EXPECT_FALSE (log.contains ("type mismatch"));
        }

        // Removes the channel that the session restore made, so that the two added next are the
        // only ones.
        rack->clearAllChannels();
        auto& mono = add (*rack, RackChannel::mono);
        auto& stereo = add (*rack, RackChannel::stereo);

        for (auto* channel : { &mono, &stereo })
        {
            const bool isStereo = channel->type == RackChannel::stereo;
            SCOPED_TRACE (isStereo ? "into a stereo channel" : "into a mono channel");
            // Name and colour both differ from the element's "Keys" and ff00ff00, so either a
            // partial restore or a missed one would show.
            channel->name = "Before";
            channel->colourTag = 0xff112233;

            ko::test::LogCapture log;
            const bool fits = channel->type == c.readAs;
            // The query and the restore are asked separately because they must agree; for
            // "Stereo", for instance, both are true for the mono channel and false for the stereo
            // one.
            EXPECT_EQ (ko::ChannelStateXml::fitsChannel (element, *channel), fits);
            EXPECT_EQ (channel->restoreFromXml (element), fits);

            if (fits)
            {
                EXPECT_EQ (channel->name, "Keys");
                EXPECT_EQ (channel->colourTag, 0xff00ff00u);
                EXPECT_FALSE (log.contains ("type mismatch"));
            }
            else
            {
                EXPECT_EQ (channel->name, "Before");
                EXPECT_EQ (channel->colourTag, 0xff112233u);
                EXPECT_TRUE (log.contains ("RackChannel::restoreFromXml: type mismatch (channel is "
                                           + juce::String (isStereo ? "stereo" : "mono") + ", preset is " + text + ")"))
                    << log.snapshot().joinIntoString ("\n");
            }
        }

        rack->clearAllChannels();
    }
}

// What an element cannot deliver costs only its own slot: damaged state keeps the factory
// state, a module the catalogue refuses or no longer has leaves its slot empty, a route to a
// missing channel is dropped when the slot's plugin arrives. Each is logged.
TEST_F (ChannelStateTest, DamagedElementsCostOnlyTheirSlot)
{
    auto& source = add (*rack, RackChannel::stereo);
    ASSERT_EQ (load (source, 0, "ZamComp").value_or ("none"), "");
    const auto factory = slotStateOf (source, 0);
    nudge (source, 0, "Attack", 0.3f);
    ASSERT_NE (slotStateOf (source, 0), factory);
    const auto element = source.createStateXml();

    // No second path was materialised here, so there is no PathB child and child n is slot n
    // itself.
    auto* damaged = element->getChildElement (0)->getChildByName ("State");
    ASSERT_NE (damaged, nullptr);
    damaged->deleteAllChildElements();
    damaged->addTextElement ("!!not*base64$$");
    // The source counts from zero in the XML and from one in the log, so 3 is reported as channel
    // 4.
    element->getChildElement (0)->setAttribute ("scSource", 3);
    element->getChildElement (0)->setAttribute ("bypassed", 1);

    auto uncatalogued = describeZam ("ZamCompX2");
    ASSERT_EQ (uncatalogued.name, "ZamCompX2");
    // addChildElement takes ownership of the raw pointer, hence the release().
    element->getChildElement (1)->addChildElement (uncatalogued.createXml().release());
    // A changed copy, so the fixture's own entry stays loadable. Path and both ids are altered,
    // because a match on either could still lead to the catalogued ZamGate.
    auto gone = zams["ZamGate"];
    gone.fileOrIdentifier = "/nowhere/ZamGate.vst3";
    gone.uniqueId = gone.deprecatedUid = 0x5eed;
    element->getChildElement (2)->addChildElement (gone.createXml().release());
    element->getChildElement (3)->addChildElement (new juce::XmlElement ("PLUGIN")); // names nothing
    // A good plugin placed after the broken slots shows that the restore carries on past them.
    element->getChildElement (4)->addChildElement (zams["ZaMaximX2"].createXml().release());

    add (*rack, RackChannel::mono);
    auto& target = add (*rack, RackChannel::stereo); // three channels: source 3 is missing

    // Started before the restore and kept through settle(), because some of the messages are
    // logged only when a load completes.
    ko::test::LogCapture log;
    ASSERT_TRUE (target.restoreFromXml (*element));
    EXPECT_EQ (target.slots[0].sidechain.load().sourceChannel, 3); // stored as written
    ASSERT_TRUE (settle (*rack));
    const auto lines = log.snapshot().joinIntoString ("\n");

    EXPECT_EQ (target.getSlotPluginName (0), "ZamComp");
    // The factory state was read from another ZamComp instance, before the nudge, so equality
    // means that nothing of the damaged state was applied.
    EXPECT_EQ (slotStateOf (target, 0), factory);
    EXPECT_TRUE (target.slots[0].bypassed); // the rest of the slot is applied
    // Log messages number slots from one, so slot 0 appears as "slot 1".
    EXPECT_TRUE (log.contains ("RackChannel::restoreFromXml: slot 1 state of 'ZamComp' is not valid Base64 - no "
                               "state applied, the plugin keeps its factory state."))
        << lines;
    EXPECT_EQ (target.slots[0].sidechain.load(), SidechainRoute {});
    EXPECT_TRUE (log.contains ("RackChannel: dropping sidechain route on slot 1 - source channel 4 does not exist."));

    for (int slot : { 1, 2, 3 })
    {
        EXPECT_EQ (target.getSlotPluginName (slot), "") << slot;
        EXPECT_TRUE (target.slots[(size_t) slot].isMissing()) << slot;
    }
    EXPECT_TRUE (log.contains ("RackChannel::restoreFromXml: slot 2 is missing 'ZamCompX2' - Plugin 'ZamCompX2' not "
                               "loaded - "))
        << lines;
    EXPECT_TRUE (log.contains ("RackChannel::restoreFromXml: slot 3 is missing 'ZamGate' - Plugin 'ZamGate' not loaded - "))
        << lines;
    // The bare PLUGIN element carries no name, so the message has no quoted name after "missing"
    // and an empty one further on.
    EXPECT_TRUE (log.contains ("RackChannel::restoreFromXml: slot 4 is missing - Plugin '' not loaded - ")) << lines;
    EXPECT_EQ (target.getSlotPluginName (4), "ZaMaximX2");
}

// Copying inserts replaces and clears slot by slot; a route that would name the target
// itself becomes no sidechain.
TEST_F (ChannelStateTest, CopyInsertsMakesTheTargetsSlotsTheSources)
{
    auto& source = add (*rack, RackChannel::stereo);
    auto& target = add (*rack, RackChannel::stereo);
    // The loads cover the different outcomes per slot: slot 1 fills an empty target slot, slot 2
    // has to be cleared, and slot 3 replaces one plugin with another.
    ASSERT_EQ (load (source, 1, "ZaMaximX2").value_or ("none"), "");
    ASSERT_EQ (load (source, 3, "ZamComp").value_or ("none"), "");
    ASSERT_EQ (load (target, 2, "ZamGate").value_or ("none"), "");
    ASSERT_EQ (load (target, 3, "ZamEQ2").value_or ("none"), "");
    nudge (source, 3, "Threshold", 0.7f);
    // Channel 1 is the target. Copied as it stands, this route would make the target listen to
    // itself.
    ASSERT_EQ (source.setSlotSidechain (3, { 1, SidechainRoute::preAll }), "");
    target.name = "Keep";

    target.copyInsertsFrom (source);
    ASSERT_TRUE (settle (*rack));

    EXPECT_EQ (target.getSlotPluginName (1), "ZaMaximX2");
    EXPECT_EQ (target.getSlotPluginName (2), "");
    EXPECT_EQ (target.getSlotPluginName (3), "ZamComp");
    EXPECT_EQ (slotStateOf (target, 3), slotStateOf (source, 3));
    EXPECT_EQ (target.slots[3].sidechain.load(), SidechainRoute {});
    EXPECT_EQ (target.name, "Keep");

    // A channel copied onto itself stays as it is.
    source.copyInsertsFrom (source);
    // Checked without pumping: a self-copy that cleared and reloaded the slots would still show
    // loads in progress here.
    EXPECT_EQ (rack->pluginsLoading.load(), 0);
    EXPECT_EQ (source.getSlotPluginName (1), "ZaMaximX2");
}

//==============================================================================
class SidechainRouting : public ko::test::RackFixture
{
protected:
    // The base SetUp goes first, because the channels are added to the rack it provides.
    void SetUp() override
    {
        RackFixture::SetUp();
        for (int i = 0; i < 4; ++i)
            rack->addChannel (RackChannel::mono);
    }

    RackChannel& channel (int i) { return *rack->channels[i]; }
};

// Each case stores some routes directly, asks for one more through setSlotSidechain, and checks
// both the returned text and the route left in the slot.
TEST_F (SidechainRouting, RoutesThatWouldLoopAreRefused)
{
    const juce::String loop = "This routing would create a feedback loop between channels";

    struct Case
    {
        const char* what;
        std::vector<std::tuple<int, int, SidechainRoute>> existing; // channel, slot, route
        int channel, slot;
        SidechainRoute route;
        juce::String result;
        SidechainRoute stored;
    };

    // In the third-channel case, channel 2 listens to 1, 1 listens to 0, and 0 asks for 2, which
    // closes the ring. A preAll tap is taken before the source's slots, where sidechains enter, so
    // one such tap in the ring breaks it. A source beyond the rack gives no error text, yet the
    // slot ends up with the default route.
    const Case cases[] = {
        { "direct loop", { { 1, 3, { 0, SidechainRoute::postSlot2 } } }, 0, 0, { 1, SidechainRoute::postAll }, loop, {} },
        { "source taps before the slots", { { 1, 3, { 0, SidechainRoute::preAll } } }, 0, 0,
          { 1, SidechainRoute::postAll }, "", { 1, SidechainRoute::postAll } },
        { "new route taps before the slots", { { 1, 3, { 0, SidechainRoute::postAll } } }, 0, 0,
          { 1, SidechainRoute::preAll }, "", { 1, SidechainRoute::preAll } },
        { "loop through a third channel",
          { { 2, 0, { 1, SidechainRoute::postAll } }, { 1, 5, { 0, SidechainRoute::postSlot1 } } }, 0, 7,
          { 2, SidechainRoute::postAll }, loop, {} },
        { "chain without a loop", { { 2, 0, { 1, SidechainRoute::postAll } } }, 0, 0, { 2, SidechainRoute::postAll },
          "", { 2, SidechainRoute::postAll } },
        { "itself", {}, 2, 0, { 2, SidechainRoute::preAll }, "Cannot sidechain a channel from itself", {} },
        { "slot out of range", {}, 0, 8, { 1, SidechainRoute::postAll }, "Invalid slot index", {} },
        { "source beyond the rack", {}, 0, 1, { 9, SidechainRoute::postSlot1 }, "", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // All routes are cleared between cases, or a route left by one case could close a loop in
        // the next. Storing directly also skips the checks, so the starting routes are exactly
        // those listed.
        for (int i = 0; i < 4; ++i)
            for (auto& slot : channel (i).slots)
                slot.sidechain.store ({});

        for (const auto& [ch, slot, route] : c.existing)
            channel (ch).slots[(size_t) slot].sidechain.store (route);

        EXPECT_EQ (channel (c.channel).setSlotSidechain (c.slot, c.route), c.result);

        // The out-of-range case uses slot 8, for which there is no array element to read.
        if (c.slot < RackChannel::numSlots)
        {
            EXPECT_EQ (channel (c.channel).slots[(size_t) c.slot].sidechain.load(), c.stored);
        }
    }

    // A stored post-slot route makes the source capture that tap.
    for (int i = 0; i < 4; ++i)
        for (auto& slot : channel (i).slots)
            slot.sidechain.store ({});
    // Tap postSlot2 is entry 1 of the source's tapWanted. The flag is set on channel 1, which
    // supplies the signal, not on channel 3, which asked for it.
    ASSERT_EQ (channel (3).setSlotSidechain (0, { 1, SidechainRoute::postSlot2 }), "");
    EXPECT_TRUE (rack->outputTapNeeded.load());
    EXPECT_TRUE (channel (1).graph->tapWanted[1].load());
}

// Reading and writing are not exact mirrors: "input" is understood as tap 0 but written as
// "preAll", and unknown texts or numbers such as "sideways" or 7 fall back to postAll.
TEST (ChannelStateXmlTaps, TapTextsReadAndWrite)
{
    const std::pair<int, const char*> written[] = { { 0, "preAll" },    { 1, "postSlot1" }, { 2, "postSlot2" },
                                                    { 3, "postSlot3" }, { 4, "postAll" },   { 7, "postAll" } };
    for (const auto& [tap, text] : written)
        EXPECT_EQ (ko::ChannelStateXml::tapToText (tap), text) << tap;

    const std::pair<const char*, int> read[] = { { "input", 0 }, { "preAll", 0 }, { "postSlot3", 3 },
                                                 { "postAll", 4 }, { "sideways", 4 }, { "", 4 } };
    for (const auto& [text, tap] : read)
        EXPECT_EQ (ko::ChannelStateXml::tapFromText (text), tap) << text;
}

//==============================================================================
/** A delay with time parameters shown in ms: one rising, one falling with its value,
    and a level in dB that is no time at all. */
class DelayProcessor : public ko::test::GainProcessor
{
public:
    // The order of the addParameter calls fixes the indices 0, 1 and 2 that the tempo cases use.
    DelayProcessor() : GainProcessor (2)
    {
        using Attributes = juce::AudioParameterFloatAttributes;
        const auto shown = [] (std::function<juce::String (float, int)> text) {
            return Attributes().withStringFromValueFunction (std::move (text));
        };

        // The 0.4 skew makes time a curved function of the normalised value, so a sync that simply
        // scaled 0 to 1 linearly would miss its target.
        addParameter (time = new juce::AudioParameterFloat (
                          juce::ParameterID { "time", 1 }, "Time",
                          juce::NormalisableRange<float> (1.0f, 2000.0f, 0.0f, 0.4f), 250.0f,
                          shown ([] (float v, int) { return juce::String (v, 2) + " ms"; })));
        // Shows (1 - value) * 2 seconds: 0 reads as 2 s, 1 as 0 s, and 500 ms lies at 0.75.
        addParameter (falling = new juce::AudioParameterFloat (
                          juce::ParameterID { "falling", 1 }, "Falling", juce::NormalisableRange<float> (0.0f, 1.0f),
                          0.5f, shown ([] (float v, int) { return juce::String ((1.0f - v) * 2.0f, 4) + " s"; })));
        addParameter (level = new juce::AudioParameterFloat (
                          juce::ParameterID { "level", 1 }, "Level", juce::NormalisableRange<float> (-60.0f, 6.0f), 0.0f,
                          shown ([] (float v, int) { return juce::String (v, 1) + " dB"; })));
    }

    // Non-owning pointers; addParameter hands the parameters to the processor, which deletes them.
    juce::AudioParameterFloat* time = nullptr;
    juce::AudioParameterFloat* falling = nullptr;
    juce::AudioParameterFloat* level = nullptr;
};

TEST (TempoSyncTimes, TextsAndTargetsReadAsMilliseconds)
{
    // A bare number counts as milliseconds, seconds are multiplied by 1000, and -1 marks a text
    // that is no time.
    const std::pair<const char*, double> texts[] = { { "250 ms", 250.0 }, { " 1.00 s", 1000.0 }, { "0.5 sec", 500.0 },
                                                     { "750", 750.0 },    { "-6.0 dB", -1.0 },   { "440 Hz", -1.0 },
                                                     { "50%", -1.0 },     { "", -1.0 } };
    for (const auto& [text, ms] : texts)
        EXPECT_DOUBLE_EQ (ko::TempoSync::readTimeMs (text), ms) << text;

    // At 120 BPM a quarter lasts 60000 / 120 = 500 ms. The dotted eighth is 250 * 1.5 = 375 ms,
    // index 7 is two thirds of a quarter, and a tempo of 0 gives 0 instead of dividing by it.
    EXPECT_DOUBLE_EQ (ko::TempoSync::targetMs (120.0, 2), 500.0);
    EXPECT_DOUBLE_EQ (ko::TempoSync::targetMs (120.0, 6), 375.0);
    EXPECT_NEAR (ko::TempoSync::targetMs (120.0, 7), 333.333, 0.001);
    EXPECT_DOUBLE_EQ (ko::TempoSync::targetMs (120.0, 12), 500.0);
    EXPECT_DOUBLE_EQ (ko::TempoSync::targetMs (0.0, 2), 0.0);
    EXPECT_STREQ (ko::TempoSync::kTempoSyncNames[6], "1/8.");
}

class TempoSyncing : public ko::test::RackFixture
{
};

TEST_F (TempoSyncing, SyncedParametersShowTheNoteLength)
{
    auto processor = std::make_unique<DelayProcessor>();
    // Kept because ownership moves into the channel on the next line; the pointer is valid only as
    // long as that channel keeps the processor.
    auto* delay = processor.get();
    auto& channel = ko::test::addRoutedChannel (*rack, RackChannel::stereo, 0, 0, std::move (processor));

    struct Case
    {
        int parameter, division;
        juce::AudioParameterFloat* DelayProcessor::*which;
        double expectedMs; // -1: left unchanged
    };

    const Case cases[] = {
        { 0, 2, &DelayProcessor::time, 500.0 },    // "1/4"
        { 0, 6, &DelayProcessor::time, 375.0 },    // "1/8."
        { 1, 2, &DelayProcessor::falling, 500.0 }, // time falls as the value grows
        { 0, 0, &DelayProcessor::time, 2000.0 },   // "1/1" = 2000 ms, the top of the range
        { 2, 2, &DelayProcessor::level, -1.0 },    // dB: no time
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.parameter * 10 + c.division);
        // getValue() is private in AudioParameterFloat but public in the base class, so the value
        // is read through a base pointer.
        juce::AudioProcessorParameter* parameter = delay->*(c.which);
        const auto before = parameter->getValue();
        // The fields are the on switch, the parameter index and the division. Entry 0 is
        // overwritten for every case, so no earlier sync stays active.
        channel.tempoSync[0] = { true, c.parameter, c.division };
        rack->applyAllTempoSync (120.0);

        if (c.expectedMs < 0.0)
            EXPECT_EQ (parameter->getValue(), before);
        else
            EXPECT_NEAR (ko::TempoSync::timeAt (*parameter, parameter->getValue()), c.expectedMs, 0.5);
    }

    // Sync off, or a parameter the plugin does not have: nothing moves.
    delay->time->setValueNotifyingHost (0.1f);
    // A value of 0.1 is about 7 ms on the skewed range, far from the 500 ms that an active
    // quarter-note sync would set, so an unwanted change could not go unnoticed.
    channel.tempoSync[0] = { false, 0, 2 };
    channel.applyTempoSync (0, 120.0);
    // The processor has three parameters, so index 7 names none of them.
    channel.tempoSync[0] = { true, 7, 2 };
    channel.applyTempoSync (0, 120.0);
    EXPECT_FLOAT_EQ (static_cast<juce::AudioProcessorParameter*> (delay->time)->getValue(), 0.1f);
}

// A real delay plugin's time parameter follows the tempo the same way.
TEST_F (TempoSyncing, ZamDelayFollowsTheTempo)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, ko::test::zamPlugin ("ZamDelay").getFullPathName());
    ASSERT_FALSE (found.isEmpty());
    juce::String error;
    auto plugin = format.createInstanceFromDescription (*found.getFirst(), 48000.0, 256, error);
    ASSERT_NE (plugin, nullptr) << error;

    int timeIndex = -1;
    // The name alone is not enough: the parameter must also show a positive time at its full
    // value, which leaves out a "time" parameter whose text is no time. The last match is used.
    for (auto* p : plugin->getParameters())
        if (p->getName (64).containsIgnoreCase ("time") && ko::TempoSync::timeAt (*p, 1.0f) > 0.0)
            timeIndex = p->getParameterIndex();
    ASSERT_GE (timeIndex, 0);

    // Taken before the move into the channel, since the parameters are read through it afterwards.
    auto* raw = plugin.get();
    auto& channel = ko::test::addRoutedChannel (*rack, RackChannel::stereo, 0, 0, std::move (plugin));
    auto* time = raw->getParameters()[timeIndex];

    for (const auto& [division, ms] : { std::pair<int, double> { 2, 500.0 }, { 6, 375.0 } })
    {
        channel.tempoSync[0] = { true, timeIndex, division };
        rack->applyAllTempoSync (120.0);
        // The tolerance is 1 ms here, wider than the 0.5 ms used for the test processor, because
        // the reading goes through the plugin's own displayed text.
        EXPECT_NEAR (ko::TempoSync::timeAt (*time, time->getValue()), ms, 1.0) << time->getCurrentValueAsText();
    }
}
} // namespace
