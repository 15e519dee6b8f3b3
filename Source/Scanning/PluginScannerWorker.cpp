#include "Scanning/PluginScannerWorker.h"

#include <cstdlib>

namespace ko
{
PluginScannerWorker::PluginScannerWorker()
{
    // Audio Units do not exist on this platform: VST3 is the only format a child loads.
    formatManager.addFormat (new juce::VST3PluginFormat());
}

PluginScannerWorker::~PluginScannerWorker()
{
    cancelPendingUpdate();
}

bool PluginScannerWorker::connect (const juce::String& commandLine)
{
    return initialiseFromCommandLine (commandLine, uniqueId);
}

void PluginScannerWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    // Requests are served one at a time on the message thread.
    {
        const juce::ScopedLock lock (queueLock);
        pendingRequests.add (message);
    }
    triggerAsyncUpdate();
}

void PluginScannerWorker::handleConnectionLost()
{
    // Without a parent there is nobody to answer: end at once, no clean-up that could
    // run plugin code again.
    std::_Exit (0);
}

void PluginScannerWorker::handleAsyncUpdate()
{
    juce::Array<juce::MemoryBlock> requests;
    {
        const juce::ScopedLock lock (queueLock);
        requests.swapWith (pendingRequests);
    }

    // The request protocol is served by the scanning service; until a request kind is
    // known here it is dropped, and the parent's wait for a reply times out.
    for (const auto& request : requests)
        juce::Logger::writeToLog ("[Scan] scanner child ignored a request of " + juce::String ((int) request.getSize())
                                  + " bytes");
}
} // namespace ko
