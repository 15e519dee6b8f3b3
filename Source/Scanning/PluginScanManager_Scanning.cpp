#include "Catalogue/PluginScanManager.h"

#include "Scanning/InHostLatencyMeasurement.h"
#include "Scanning/PreflightValidation.h"
#include "Scanning/SubprocessCustomScanner.h"

namespace juce
{
// JUCE's Linux message loop step (juce_linux_Messaging.cpp): the destructor keeps the loop
// running while it waits for a scanner thread, and modal loops are off in this program.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace ko
{
namespace
{
// Runs the message loop on the message thread for about ms milliseconds.
void runMessageLoopFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while ((juce::int32) (end - juce::Time::getMillisecondCounter()) > 0)
    {
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        juce::Thread::sleep (1);
    }
}
} // namespace

void PluginScanManager::installSubprocessScanner()
{
    // Whoever asks the catalogue itself to scan a file gets it read in a scanner child,
    // never in the host.
    knownList.setCustomScanner (std::make_unique<SubprocessCustomScanner>());
}

bool PluginScanManager::stopScannerThread()
{
    if (scannerThread == nullptr)
        return false;

    scannerThread->signalThreadShouldExit();

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr && messageManager->isThisTheMessageThread())
    {
        // The scan's completion is delivered through the message loop, and may release the
        // thread itself: keep the loop running while waiting.
        const auto start = juce::Time::getMillisecondCounter();
        while (scannerThread != nullptr && scannerThread->isThreadRunning()
               && juce::Time::getMillisecondCounter() - start < (juce::uint32) scannerStopTimeoutMs)
            runMessageLoopFor (20);
    }
    else
    {
        // Not stopThread(): after its time-out it cancels the thread by force, in the middle
        // of whatever plugin code it runs.
        scannerThread->waitForThreadToExit (scannerStopTimeoutMs);
    }

    bool stillRunning = false;
    if (scannerThread != nullptr)
    {
        if (scannerThread->isThreadRunning())
        {
            const auto seconds = scannerStopTimeoutMs % 1000 == 0 ? juce::String (scannerStopTimeoutMs / 1000)
                                                                  : juce::String (scannerStopTimeoutMs / 1000.0, 1);
            juce::Logger::writeToLog ("[WARN] Scanner thread did not stop in " + seconds
                                      + " s (plugin enumerate wedged); saving the catalogue and ending the process "
                                        "to avoid use-after-free on shutdown.");
            // Never destroyed: juce::Thread's destructor would wait for it for ever.
            scannerThread.release();
            stillRunning = true;
        }
        else
        {
            scannerThread.reset();
        }
    }

    scanPhase.store (0);
    return stillRunning;
}

void PluginScanManager::releaseHeldShell()
{
    releaseHeldShellInstance (*this);
}

void PluginScanManager::shutDownPreflightProbes()
{
    PreflightProbes::shutDown (*this);
}
} // namespace ko
