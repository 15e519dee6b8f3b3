#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
/** The child side of out-of-process plugin scanning: a process of this same
    executable that loads untrusted plugins so the host never has to. */
class PluginScannerWorker : public juce::ChildProcessWorker,
                            private juce::AsyncUpdater
{
public:
    PluginScannerWorker();
    ~PluginScannerWorker() override;

    /** Connects to the parent's pipe when the command line carries the scanner switch. */
    bool connect (const juce::String& commandLine);

    static constexpr const char* uniqueId = "KOStagebayPluginScanner";

    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;

private:
    void handleAsyncUpdate() override;

    juce::AudioPluginFormatManager formatManager;
    juce::CriticalSection queueLock;
    juce::Array<juce::MemoryBlock> pendingRequests;
};
} // namespace ko
