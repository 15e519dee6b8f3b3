/*
 * Exercises saving and reopening sessions whose racks hold real plugins. The fixture adds two
 * plugin descriptions to the engine's known list, and its helpers load them into the first
 * channel, read their state and reopen a session file while pumping messages until loading has
 * finished. Both tests follow the same path: fill the rack, write it to a file, empty the rack,
 * open the file and compare. One removes a plugin from the list before reopening, the other
 * blacklists it, and both expect the slot to be marked missing while the rest of the rack comes
 * back.
 */
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"

#include "SessionFixture.h"

#include <optional>

namespace
{
using ko::test::describeZam;

class SessionPlugins : public ko::test::SessionTest
{
protected:
    void SetUp() override
    {
        // Must run first: it creates the engine whose known list is filled below.
        SessionTest::SetUp();
        comp = describeZam ("ZamComp");
        maxim = describeZam ("ZaMaximX2");
        ASSERT_TRUE (comp.name.isNotEmpty() && maxim.name.isNotEmpty());
        engine->scanManager.knownList.addType (comp);
        engine->scanManager.knownList.addType (maxim);
    }

    juce::AudioProcessor* plugin (int slot) { return rack().channels[0]->graph->getSlotProcessor (slot); }

    // Gives an empty block when the slot holds no plugin, so a comparison with a real state fails
    // instead of crashing.
    juce::MemoryBlock stateOf (int slot)
    {
        juce::MemoryBlock state;
        if (auto* p = plugin (slot))
            p->getStateInformation (state);
        return state;
    }

    void load (int slot, const juce::PluginDescription& d)
    {
        // The result is shared with the callback, so a completion arriving after the wait has
        // timed out still writes to live memory. An unset optional means still loading, an empty
        // text means success, and other text is the error.
        auto done = std::make_shared<std::optional<juce::String>>();
        rack().channels[0]->loadPluginInSlot (slot, d, [done] (const juce::String& text) { *done = text; }, false);
        ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->has_value(); }, 20000));
        ASSERT_EQ (**done, "");
    }

    // The result tells only whether the session opened. A plugin that fails, or a wait that times
    // out, does not change it, so callers check the slots themselves.
    bool openAndSettle (const juce::File& file)
    {
        const bool opened = sessions().openSession (file);
        // Plugins come back asynchronously; give their completions time to run too.
        ko::test::pumpUntil ([this] { return rack().pluginsLoading.load() == 0; }, 20000);
        ko::test::pumpMessagesFor (100);
        return opened;
    }

    juce::PluginDescription comp, maxim;
};

TEST_F (SessionPlugins, TwoZamPluginsReopenWithIdenticalStateAndAnUncataloguedOneLeavesOnlyItsSlotMissing)
{
    makeChannels (1);
    load (0, comp);
    load (1, maxim);
    for (int slot : { 0, 1 })
    {
        const auto factory = stateOf (slot);
        juce::AudioProcessorParameter* threshold = nullptr;
        for (auto* p : plugin (slot)->getParameters())
            if (p->getName (64).containsIgnoreCase ("Threshold"))
                threshold = p;
        ASSERT_NE (threshold, nullptr);
        // Jumps to the far side of the middle: 0.7 becomes 0.2 and 0.5 becomes 0.8, so the value
        // moves by about 0.3 or more wherever the default lies.
        threshold->setValueNotifyingHost (threshold->getValue() > 0.5f ? 0.2f : 0.8f);

        // A VST3 processor takes parameter changes with its next block.
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin (slot)->processBlock (buffer, midi);
        ASSERT_NE (stateOf (slot), factory) << "a state a fresh instance would have proves nothing";
    }

    const auto compState = stateOf (0);
    const auto maximState = stateOf (1);
    const auto file = sessionFile ("Plugins");
    ASSERT_TRUE (sessions().writeRackToFile (file, true));

    // With the rack emptied, whatever is found after the open must have come from the file.
    makeChannels (0);
    ASSERT_TRUE (openAndSettle (file));
    ASSERT_EQ (rack().channels.size(), 1);
    ASSERT_NE (plugin (0), nullptr);
    ASSERT_NE (plugin (1), nullptr);
    EXPECT_EQ (stateOf (0), compState);
    EXPECT_EQ (stateOf (1), maximState);

    // The limiter is no longer in the catalogue: its slot opens without a plugin, marked
    // missing, with a reason.
    engine->scanManager.knownList.removeType (maxim);
    makeChannels (0);
    ASSERT_TRUE (openAndSettle (file));
    ASSERT_EQ (rack().channels.size(), 1);
    ASSERT_NE (plugin (0), nullptr);
    EXPECT_EQ (stateOf (0), compState);
    EXPECT_EQ (plugin (1), nullptr);
    EXPECT_TRUE (rack().channels[0]->slots[1].isMissing());
    EXPECT_FALSE (rack().channels[0]->slots[0].isMissing());
    // The log counts slots from 1, so index 1 appears as slot 2.
    EXPECT_TRUE (log.contains ("slot 2 is missing 'ZaMaximX2' - Plugin 'ZaMaximX2' not loaded - "));
}

// A show opened on a machine that refuses one of its plugins must not lose that plugin
// (or its settings) the next time it is saved.
TEST_F (SessionPlugins, ARefusedPluginsSlotIsSavedBackAsItWasReadUntilTheUserClearsIt)
{
    makeChannels (2);
    load (0, comp);
    {
        // load() reaches only the first channel, so its steps are repeated here for the second.
        auto& second = *rack().channels[1];
        auto done = std::make_shared<std::optional<juce::String>>();
        second.loadPluginInSlot (3, maxim, [done] (const juce::String& text) { *done = text; }, false);
        ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->has_value(); }, 20000));
        ASSERT_EQ (**done, "");
        second.slots[3].bypassed = true;
        second.refreshSlotBypassNode (3);
    }

    const auto file = sessionFile ("Refused");
    ASSERT_TRUE (sessions().writeRackToFile (file, true));
    // Returns the XML text of slot index 3 in the second channel, or an empty string if the file
    // does not parse, does not hold exactly two channels or has no such slot.
    const auto slotOf = [] (const juce::File& f) -> juce::String {
        const auto root = juce::parseXML (f);
        const auto* rackElement = root != nullptr ? root->getChildByName ("Rack") : nullptr;
        juce::Array<const juce::XmlElement*> channels;
        if (rackElement != nullptr)
            for (const auto* child : rackElement->getChildWithTagNameIterator ("Channel"))
                channels.add (child);
        const auto* slot = channels.size() == 2 ? channels[1]->getChildByAttribute ("index", "3") : nullptr;
        return slot != nullptr ? slot->toString (juce::XmlElement::TextFormat().withoutHeader()) : juce::String();
    };
    const auto written = slotOf (file);
    // Without this check, two failed lookups would both give an empty string and pass the
    // comparison after the save.
    ASSERT_TRUE (written.contains ("<State>") && written.contains ("ZaMaximX2")) << written;

    // The plugin stays in the known list here, so the refusal comes from the blacklist alone.
    engine->scanManager.setUserBlacklisted (maxim, true, "clicks");
    makeChannels (0);
    ASSERT_TRUE (openAndSettle (file));
    ASSERT_EQ (rack().channels.size(), 2);
    // A reference, not a copy: the checks after clearSlot look at this same slot, which holds as
    // long as the session is not reopened in between.
    auto& refused = rack().channels[1]->slots[3];
    EXPECT_TRUE (refused.isMissing());
    EXPECT_EQ (refused.description.name, "ZaMaximX2");
    EXPECT_EQ (refused.nodeId, 0u);
    // Opening with a refused plugin does not count as a change to the session.
    EXPECT_FALSE (sessions().dirty);

    // Another channel changes; the save writes the refused slot as it was read.
    rack().channels[0]->name = "Lead";
    ASSERT_TRUE (sessions().saveSession());
    EXPECT_EQ (slotOf (file), written);
    EXPECT_TRUE (file.loadFileAsString().contains ("name=\"Lead\""));

    // Cleared by the user, the slot is empty from then on.
    rack().channels[1]->clearSlot (3);
    EXPECT_FALSE (refused.isMissing());
    EXPECT_TRUE (refused.description.name.isEmpty());
    ASSERT_TRUE (sessions().saveSession());
    EXPECT_FALSE (slotOf (file).contains ("ZaMaximX2")) << slotOf (file);
}
} // namespace
