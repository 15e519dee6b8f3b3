#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"

#include "SessionFixture.h"

#include <optional>

namespace
{
juce::PluginDescription describeZam (const juce::String& name)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, ko::test::zamPlugin (name).getFullPathName());
    return found.isEmpty() ? juce::PluginDescription() : *found.getFirst();
}

class SessionPlugins : public ko::test::SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        comp = describeZam ("ZamComp");
        maxim = describeZam ("ZaMaximX2");
        ASSERT_TRUE (comp.name.isNotEmpty() && maxim.name.isNotEmpty());
        engine->scanManager.knownList.addType (comp);
        engine->scanManager.knownList.addType (maxim);
    }

    juce::AudioProcessor* plugin (int slot) { return rack().channels[0]->graph->getSlotProcessor (slot); }

    juce::MemoryBlock stateOf (int slot)
    {
        juce::MemoryBlock state;
        if (auto* p = plugin (slot))
            p->getStateInformation (state);
        return state;
    }

    void load (int slot, const juce::PluginDescription& d)
    {
        auto done = std::make_shared<std::optional<juce::String>>();
        rack().channels[0]->loadPluginInSlot (slot, d, [done] (const juce::String& text) { *done = text; }, false);
        ASSERT_TRUE (ko::test::pumpUntil ([done] { return done->has_value(); }, 20000));
        ASSERT_EQ (**done, "");
    }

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

TEST_F (SessionPlugins, TwoZamPluginsReopenWithIdenticalStateAndAnUncataloguedOneLeavesOnlyItsSlotEmpty)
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

    makeChannels (0);
    ASSERT_TRUE (openAndSettle (file));
    ASSERT_EQ (rack().channels.size(), 1);
    ASSERT_NE (plugin (0), nullptr);
    ASSERT_NE (plugin (1), nullptr);
    EXPECT_EQ (stateOf (0), compState);
    EXPECT_EQ (stateOf (1), maximState);

    // The limiter is no longer in the catalogue: its slot opens empty, with a reason.
    engine->scanManager.knownList.removeType (maxim);
    makeChannels (0);
    ASSERT_TRUE (openAndSettle (file));
    ASSERT_EQ (rack().channels.size(), 1);
    ASSERT_NE (plugin (0), nullptr);
    EXPECT_EQ (stateOf (0), compState);
    EXPECT_EQ (plugin (1), nullptr);
    EXPECT_TRUE (log.contains ("slot 2 left empty - "));
}
} // namespace
