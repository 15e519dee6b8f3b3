/*
 * Lists the plugin types in a VST3 bundle, creates an instance of one of them and reads its saved
 * state; the bundle overload of loadVst3 chains the first two steps.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace ko::test
{
// Loads real VST3 plugins the way the host does, on the calling (message) thread.
struct LoadedPlugin
{
    juce::PluginDescription description;
    // Null when creation failed, even though the description may be filled in, so test it before
    // use.
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

inline juce::Array<juce::PluginDescription> describeVst3 (const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    // Owns the descriptions found and deletes them on return, hence the copies by value below.
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    juce::Array<juce::PluginDescription> result;
    for (auto* d : found)
        result.add (*d);
    return result;
}

inline LoadedPlugin loadVst3 (const juce::PluginDescription& description, double sampleRate = 48000.0,
                              int blockSize = 256)
{
    juce::VST3PluginFormat format;
    juce::String error;
    LoadedPlugin loaded { description,
                          format.createInstanceFromDescription (description, sampleRate, blockSize, error) };
    return loaded;
}

inline LoadedPlugin loadVst3 (const juce::File& bundle, double sampleRate = 48000.0, int blockSize = 256)
{
    const auto types = describeVst3 (bundle);
    // A bundle with several types loads only its first; one with none gives a null instance.
    if (types.isEmpty())
        return {};
    return loadVst3 (types.getFirst(), sampleRate, blockSize);
}

inline juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    return state;
}
} // namespace ko::test
