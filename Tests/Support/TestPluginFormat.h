#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko::test
{
// A plugin format whose plugins live in the test itself: no files to search, nothing to
// rescan, and instances created on the calling thread. Subclasses give it a name and
// create its instances.
class TestPluginFormat : public juce::AudioPluginFormat
{
public:
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override { return true; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& file) override { return file; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
};
} // namespace ko::test
