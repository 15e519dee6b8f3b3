#include "Support/PluginPaths.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

#include <memory>
#include <set>

// What the safe fixture plugins show when a host loads them in process. The crash and hang
// fixtures are only checked to exist here: loading one would end or block this test process.

namespace
{
using namespace ko::test;
namespace fx = ko::test::fixtures;

constexpr juce::int64 heavyBytes = 8 * 1024 * 1024;
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr int settleBlocks = 96; // what the latency measurement runs per setting

std::unique_ptr<juce::PluginDescription> describe (const juce::String& fixture)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, fixturePlugin (fixture).getFullPathName());

    if (types.size() != 1)
        return {};

    return std::make_unique<juce::PluginDescription> (*types[0]);
}

std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::PluginDescription& description)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (description, rate, blockSize, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

// The preparation a latency measurement does: all buses on, a play configuration, prepare.
void prepare (juce::AudioPluginInstance& instance)
{
    instance.enableAllBuses();
    instance.setPlayConfigDetails (2, 2, rate, blockSize);
    instance.prepareToPlay (rate, blockSize);
}

void processSilence (juce::AudioPluginInstance& instance, int blocks)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int i = 0; i < blocks; ++i)
    {
        buffer.clear();
        midi.clear();
        instance.processBlock (buffer, midi);
    }
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (64) == name)
            return parameter;

    return nullptr;
}

// The raw-factory shells, opened the way a scanner child opens a Linux VST3 module.
struct RawModule
{
    explicit RawModule (const juce::String& fixture)
        : handle (::dlopen (fixturePluginModule (fixture).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
    {
        if (handle == nullptr)
            return;

        using Entry = bool (*) (void*);
        using GetFactory = Steinberg::IPluginFactory* (*) ();

        if (auto entry = reinterpret_cast<Entry> (::dlsym (handle, "ModuleEntry")))
            entered = entry (handle);

        if (auto getFactory = reinterpret_cast<GetFactory> (::dlsym (handle, "GetPluginFactory")))
            factory = getFactory();
    }

    ~RawModule()
    {
        if (factory != nullptr)
            factory->release();

        if (handle == nullptr)
            return;

        if (auto exitModule = reinterpret_cast<bool (*)()> (::dlsym (handle, "ModuleExit")))
            exitModule();

        ::dlclose (handle);
    }

    void* handle = nullptr;
    bool entered = false;
    Steinberg::IPluginFactory* factory = nullptr;
};
} // namespace

TEST (FixturePlugins, EveryBundleIsLaidOutLikeALinuxVst3Bundle)
{
    for (auto* name : { fx::gain, fx::latency, fx::instrument, fx::heavy, fx::emptyShell, fx::caseShell,
                        fx::crashOnLoad, fx::crashInConstructor, fx::crashAtModuleLoad, fx::hangInConstructor,
                        fx::hangAtModuleLoad, fx::heavyHangAtModuleLoad })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE (fixturePlugin (name).isDirectory());
        EXPECT_TRUE (fixturePluginModule (name).existsAsFile());
    }
}

// A scan treats a binary of 8 MiB or more as heavy (longer limits, never blacklisted): the
// heavy fixtures must be heavy and the others light, or the scan tests prove the wrong thing.
// Unoptimised (debug and sanitizer) builds link a JUCE whose code alone passes 8 MiB, so
// there every fixture is heavy and only the first half holds.
TEST (FixturePlugins, OnlyTheHeavyFixturesWeighEightMebibytesOrMore)
{
    for (auto* name : { fx::heavy, fx::heavyHangAtModuleLoad })
        EXPECT_GE (fixturePluginModule (name).getSize(), heavyBytes) << name;

#if defined(__OPTIMIZE__) && ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
    for (auto* name : { fx::gain, fx::latency, fx::instrument, fx::crashOnLoad, fx::crashInConstructor,
                        fx::crashAtModuleLoad, fx::hangInConstructor, fx::hangAtModuleLoad })
        EXPECT_LT (fixturePluginModule (name).getSize(), heavyBytes) << name;
#endif
}

TEST (FixturePlugins, SafeFixturesDescribeAsOneDistinctPluginEach)
{
    struct Case
    {
        const char* name;
        bool instrument;
    };

    std::set<juce::String> identities;
    std::set<int> uniqueIds;

    for (const auto& c : { Case { fx::gain, false }, Case { fx::latency, false }, Case { fx::instrument, true },
                           Case { fx::heavy, false } })
    {
        SCOPED_TRACE (c.name);
        const auto description = describe (c.name);
        ASSERT_NE (description, nullptr);
        EXPECT_EQ (description->name, c.name);
        EXPECT_EQ (description->manufacturerName, "KO Fixtures");
        EXPECT_EQ (description->isInstrument, c.instrument);
        identities.insert (description->createIdentifierString());
        uniqueIds.insert (description->uniqueId);

        auto instance = instantiate (*description);
        ASSERT_NE (instance, nullptr);
        EXPECT_EQ (instance->acceptsMidi(), c.instrument);
        EXPECT_EQ (instance->getTotalNumInputChannels(), c.instrument ? 0 : 2);
        EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
    }

    EXPECT_EQ (identities.size(), 4u);
    EXPECT_EQ (uniqueIds.size(), 4u);
}

// JUCE's VST3 host hands a parameter to the plugin's processor only with the next block and
// reads the latency at prepare or on the plugin's restart request. The fixture must report its
// new latency along each path a latency measurement takes.
TEST (FixturePlugins, LatencyFixtureReports512AndZeroWithLookAheadOff)
{
    const auto description = describe (fx::latency);
    ASSERT_NE (description, nullptr);

    {
        SCOPED_TRACE ("fresh instance, default settings");
        auto instance = instantiate (*description);
        ASSERT_NE (instance, nullptr);
        prepare (*instance);
        processSilence (*instance, settleBlocks);
        EXPECT_EQ (instance->getLatencySamples(), 512);
        instance->releaseResources();
    }

    for (const auto value : { 0.0f, 1.0f })
    {
        SCOPED_TRACE ("value set on a fresh instance before prepare: " + juce::String (value));
        auto instance = instantiate (*description);
        ASSERT_NE (instance, nullptr);
        auto* lookAhead = parameterNamed (*instance, "Look-Ahead");
        ASSERT_NE (lookAhead, nullptr);
        lookAhead->setValue (value);
        prepare (*instance);
        processSilence (*instance, settleBlocks);
        EXPECT_EQ (instance->getLatencySamples(), value > 0.5f ? 512 : 0);
        instance->releaseResources();
    }

    {
        SCOPED_TRACE ("value set on a prepared instance, then one block, release and prepare");
        auto instance = instantiate (*description);
        ASSERT_NE (instance, nullptr);
        prepare (*instance);
        ASSERT_EQ (instance->getLatencySamples(), 512);
        parameterNamed (*instance, "Look-Ahead")->setValue (0.0f);
        processSilence (*instance, 1);
        instance->releaseResources();
        prepare (*instance);
        EXPECT_EQ (instance->getLatencySamples(), 0);
        instance->releaseResources();
    }
}

TEST (FixturePlugins, RawShellFactoriesDeclareNoClassOrTwoThatDifferOnlyInCase)
{
    {
        RawModule shell (fx::emptyShell);
        ASSERT_NE (shell.handle, nullptr) << ::dlerror();
        EXPECT_TRUE (shell.entered);
        ASSERT_NE (shell.factory, nullptr);
        EXPECT_EQ (shell.factory->countClasses(), 0);
    }

    RawModule shell (fx::caseShell);
    ASSERT_NE (shell.handle, nullptr) << ::dlerror();
    ASSERT_NE (shell.factory, nullptr);

    Steinberg::PFactoryInfo factoryInfo;
    ASSERT_EQ (shell.factory->getFactoryInfo (&factoryInfo), Steinberg::kResultOk);
    EXPECT_STREQ (factoryInfo.vendor, "KO Fixtures");

    ASSERT_EQ (shell.factory->countClasses(), 2);
    Steinberg::PClassInfo first, second;
    ASSERT_EQ (shell.factory->getClassInfo (0, &first), Steinberg::kResultOk);
    ASSERT_EQ (shell.factory->getClassInfo (1, &second), Steinberg::kResultOk);
    EXPECT_STREQ (first.category, "Audio Module Class");
    EXPECT_STREQ (second.category, "Audio Module Class");
    EXPECT_NE (juce::String (first.name), juce::String (second.name));
    EXPECT_TRUE (juce::String (first.name).equalsIgnoreCase (second.name));
    EXPECT_NE (std::memcmp (first.cid, second.cid, sizeof (Steinberg::TUID)), 0);
}
