#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace ko
{
class PluginScannerCoordinator;

/** Lets a juce::KnownPluginList scan through a scanner child instead of loading plugin
    code in the host. One child serves file after file; a file the child could not
    answer for gets a fresh child for the next one. */
class SubprocessCustomScanner : public juce::KnownPluginList::CustomScanner
{
public:
    /** The child is this executable, or childExecutable when given (tests). */
    explicit SubprocessCustomScanner (const juce::File& childExecutable = {});
    ~SubprocessCustomScanner() override;

    /** True when the file counts as scanned (results then hold what the child
        described for it); false when the child could not be reached, died or took
        longer than limitMs. */
    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results,
                             const juce::String& fileOrIdentifier) override;

    void scanFinished() override;

    /** How long one file may take. */
    int limitMs = 180000;

private:
    juce::File executable;
    std::unique_ptr<PluginScannerCoordinator> coordinator;
};
} // namespace ko
