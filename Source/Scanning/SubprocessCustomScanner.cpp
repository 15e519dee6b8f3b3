/*
 * Has a child process list the plugins of one file, so the host only exchanges messages with it.
 * findPluginTypesFor starts the child on first use, sends one request, then reads replies until
 * one fits, the child is lost, time runs out or a stop is asked for. Success leaves the child in
 * coordinator for the next file; failure destroys it, so the next file does not inherit its state.
 */
#include "Scanning/SubprocessCustomScanner.h"

#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScannerProtocol.h"

namespace ko
{
SubprocessCustomScanner::SubprocessCustomScanner (const juce::File& childExecutable)
    : executable (childExecutable)
{
}

SubprocessCustomScanner::~SubprocessCustomScanner() = default;

void SubprocessCustomScanner::scanFinished()
{
    coordinator.reset();
}

bool SubprocessCustomScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                  juce::OwnedArray<juce::PluginDescription>& results,
                                                  const juce::String& fileOrIdentifier)
{
    // A lambda, so that each early return passes the one check below that discards the child.
    const auto scanned = [&]
    {
        if (coordinator == nullptr)
            coordinator = executable != juce::File() ? std::make_unique<PluginScannerCoordinator> (executable)
                                                     : std::make_unique<PluginScannerCoordinator>();

        const auto formatName = format.getName();
        if (! coordinator->sendMessageToWorker (
                ScannerProtocol::writeRequest (ScannerProtocol::scanRequest (formatName, fileOrIdentifier))))
            return false;

        const auto started = juce::Time::getMillisecondCounter();
        // Unsigned subtraction keeps the elapsed time right even when the millisecond counter
        // wraps to 0.
        while (juce::Time::getMillisecondCounter() - started <= (juce::uint32) limitMs)
        {
            // A stop is not a failure: returning false would make juce::KnownPluginList blacklist
            // a file that was merely interrupted.
            if (shouldExit())
                return true;

            const auto response = coordinator->waitForResponse();
            if (response.kind == PluginScannerCoordinator::Response::lost)
                return false;
            // No message yet, so go round again to recheck the stop request and the time limit.
            if (response.kind != PluginScannerCoordinator::Response::message)
                continue;

            // Only plugins described for this very file and format are kept.
            const auto reply = ScannerProtocol::readReply (response.xml.get(), fileOrIdentifier, formatName);
            if (reply.isMalformed())
                return false; // a failed file, and a child not to trust further
            if (reply.kind == ScannerProtocol::Reply::Kind::list && ! reply.fileMatches)
                continue; // an answer to an earlier request

            for (const auto& description : reply.plugins)
                results.add (new juce::PluginDescription (description));
            return true;
        }
        return false;
    }();

    if (! scanned)
        coordinator.reset(); // the next file starts a fresh child

    return scanned;
}
} // namespace ko
