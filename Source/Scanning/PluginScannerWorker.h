#pragma once

#include "Scanning/ScannerProtocol.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ko
{
/** The child side of out-of-process plugin scanning: a process of this same
    executable that loads untrusted plugins so the host never has to.

    Requests arrive on the connection thread and are served one at a time, in order, on
    the message thread: SCAN and SCANRICH list a file's plugins ("LIST"), SCANPROBE also
    measures the latency of those the factory records do not know ("LAT" each, then
    "DONE"), PROBE instantiates one plugin and measures it ("PROBE"). A plugin that
    crashes or hangs takes the child with it; the child never reports that itself. */
class PluginScannerWorker : public juce::ChildProcessWorker, private juce::AsyncUpdater
{
public:
    PluginScannerWorker();
    ~PluginScannerWorker() override;

    /** Connects to the parent's pipe when the command line carries the scanner switch. */
    bool connect (const juce::String& commandLine);

    static constexpr const char* uniqueId = ScannerProtocol::uniqueId;

    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;

    //==============================================================================
    /** Where replies go instead of the connection: lets a caller serve requests in its
        own process and see every reply. Message thread only. */
    using ReplySink = std::function<void (const juce::MemoryBlock&)>;
    void setReplySink (ReplySink sink) { replySink = std::move (sink); }

    /** Serves one request exactly as a request from the connection is served, replies
        included. Message thread only. */
    void serveRequest (const juce::MemoryBlock& request);

    /** How many times a PROBE listed a file's plugins, and the instance the last probe
        left behind (null when none). */
    int getProbeListingCount() const noexcept { return probeListings; }
    const juce::AudioPluginInstance* getProbeInstance() const noexcept { return probeInstance.get(); }

private:
    void handleAsyncUpdate() override;

    std::unique_ptr<juce::OwnedArray<juce::PluginDescription>> doScan (const juce::MemoryBlock& request);
    void serveProbe (juce::AudioPluginFormat&, const ScannerProtocol::Request&);
    void discover (juce::AudioPluginFormat&, const juce::String& file, juce::OwnedArray<juce::PluginDescription>&);

    void sendResults (const juce::OwnedArray<juce::PluginDescription>&);
    void sendDone (const juce::String& file, int dbKnown);
    void sendProbeResult (bool ok, const juce::String& err, int latency, int minLatency, const juce::String& minVia);
    void sendReply (const juce::XmlElement&);

    std::mutex queueLock;
    std::deque<juce::MemoryBlock> requestQueue;
    juce::AudioPluginFormatManager formatManager;
    bool replySent = false;
    juce::String currentFile;
    bool factoryEmpty = false;

    juce::String probeFile;
    juce::OwnedArray<juce::PluginDescription> probeDescriptions;
    std::unique_ptr<juce::AudioPluginInstance> probeInstance;
    int probeListings = 0;

    ReplySink replySink;
};

/** Whether the factory latency records hold both a latency and a minimum latency for
    the plugin (the records are read once per process). */
bool factoryLatencyKnown (const juce::PluginDescription&);
} // namespace ko
