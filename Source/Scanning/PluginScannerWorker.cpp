/*
 * Turns each request from the host into XML replies. The connection thread only queues a request;
 * an async update moves it to the message thread, where serveRequest runs doScan and the reply
 * leaves through sendReply. doScan resets the per-request state (currentFile, factoryEmpty,
 * replySent) that the send methods and serveRequest read afterwards, so it has to run before them.
 * The probe members, by contrast, outlive a request, so that repeated probes of one file share a
 * listing and an instance.
 */
#include "Scanning/PluginScannerWorker.h"

#include "Catalogue/LatencyDatabase.h"
#include "Scanning/HeavyPluginTests.h"
#include "Scanning/LatencyMeasurement.h"
#include "Scanning/ScanWindowContext.h"
#include "Scanning/Vst3FactoryScan.h"

#include <cstdlib>

namespace ko
{
bool factoryLatencyKnown (const juce::PluginDescription& description)
{
    // Built by the first call and kept for the life of the process; the language runs this
    // initialiser once even if several threads arrive together.
    static const auto database = []
    {
        auto db = std::make_unique<LatencyDatabase>();
        db->loadFactoryFromBinaryData();
        return db;
    }();
    // A stored latency of 0 counts as known. A record with a latency but no minimum does not, so
    // such a plugin is still measured.
    return database->find (description, 0) >= 0 && database->findMin (description, 0) >= 0;
}

PluginScannerWorker::PluginScannerWorker()
{
    // Audio Units do not exist on this platform: VST3 is the only format a child loads.
    formatManager.addFormat (new juce::VST3PluginFormat());
}

PluginScannerWorker::~PluginScannerWorker()
{
    // An update still pending would otherwise call handleAsyncUpdate on an object whose members
    // are being destroyed.
    cancelPendingUpdate();
}

bool PluginScannerWorker::connect (const juce::String& commandLine)
{
    return initialiseFromCommandLine (commandLine, uniqueId);
}

void PluginScannerWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    if (message.isEmpty())
        return;
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        requestQueue.push_back (message);
    }
    // Triggers coalesce: three requests queued quickly may cause a single callback, which is why
    // handleAsyncUpdate empties the whole queue.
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
    for (;;)
    {
        juce::MemoryBlock request;
        {
            // Held only to take one request out, so the connection thread can go on queueing while
            // a slow plugin is being served.
            const std::lock_guard<std::mutex> lock (queueLock);
            if (requestQueue.empty())
                return;
            request = std::move (requestQueue.front());
            requestQueue.pop_front();
        }
        serveRequest (request);
    }
}

void PluginScannerWorker::serveRequest (const juce::MemoryBlock& request)
{
    const auto results = doScan (request);
    // SCAN and SCANRICH leave replySent false and get their list here; SCANPROBE and PROBE have
    // already sent their own replies.
    if (! replySent)
        sendResults (*results);
}

std::unique_ptr<juce::OwnedArray<juce::PluginDescription>>
PluginScannerWorker::doScan (const juce::MemoryBlock& message)
{
    auto results = std::make_unique<juce::OwnedArray<juce::PluginDescription>>();
    // Cleared for each request, or the flag set by an empty WaveShell would also mark the next
    // file's list.
    factoryEmpty = false;
    replySent = false;

    const auto request = ScannerProtocol::readRequest (message);
    currentFile = request.fileOrIdentifier;
    const auto command = request.getCommand();

    juce::AudioPluginFormat* format = nullptr;
    for (auto* f : formatManager.getFormats())
        if (f->getName() == request.formatName)
        {
            format = f;
            break;
        }

    if (format == nullptr)
    {
        // A SCANPROBE is answered with an empty list and DONE even for an unknown format, so its
        // reader still sees the end of the exchange. Otherwise the empty results go back to
        // serveRequest.
        if (command == ScannerProtocol::Command::scanProbe)
        {
            replySent = true;
            sendResults (*results);
            sendDone (currentFile, 0);
        }
        return results;
    }

    if (command == ScannerProtocol::Command::probe)
    {
        serveProbe (*format, request);
        return results;
    }

    // Lives until the function returns, so it spans the measurements below as well as the
    // discovery.
    const ScanWindowContext window (command == ScannerProtocol::Command::scanRich);
    discover (*format, request.fileOrIdentifier, *results);

    if (command == ScannerProtocol::Command::scanProbe)
    {
        // The list goes out before any plugin is measured, so a crash during a measurement comes
        // after the listing was sent.
        replySent = true;
        sendResults (*results);

        int known = 0;
        if (! results->isEmpty() && ! isHeavyShellIdentifier (request.fileOrIdentifier))
        {
            std::unique_ptr<juce::AudioPluginInstance> scratch;
            for (auto* d : *results)
            {
                // Skipped plugins get no LAT reply and are not counted in known either.
                if (d == nullptr || d->isInstrument || isHeavyOrPace (*d))
                    continue;
                // Counted instead of measured: with three eligible effects of which one is on
                // record, the parent receives two LAT replies and then DONE with 1.
                if (factoryLatencyKnown (*d))
                {
                    ++known;
                    continue;
                }

                // A failed measurement leaves the slot as it was: the minimum search then
                // lists parameters on an instance of its own.
                scratch.reset();
                const int latency = measureLatencyForDescription (*format, *d, ScannerProtocol::defaultSampleRate,
                                                                  ScannerProtocol::defaultBlockSize, &scratch);
                const auto min = probeMinAchievableLatency (*format, *d, latency, ScannerProtocol::defaultSampleRate,
                                                            ScannerProtocol::defaultBlockSize,
                                                            latency >= 0 ? scratch.get() : nullptr);
                // Sent after a failed measurement too, with the negative latency as it was
                // returned.
                sendReply (*ScannerProtocol::latReply (currentFile, d->createIdentifierString(), latency,
                                                       min.minLatency, min.via));
            }
        }
        // Reached with an empty list and with a heavy shell as well; known is then 0.
        sendDone (currentFile, known);
    }
    return results;
}

void PluginScannerWorker::discover (juce::AudioPluginFormat& format, const juce::String& file,
                                    juce::OwnedArray<juce::PluginDescription>& results)
{
    if (format.getName() == "VST3")
    {
        // Reading the factory directly constructs no plugin; the framework's scan
        // initialises every component. It remains the fallback for anything unusual.
        const auto outcome = Vst3FactoryScan::scan (file, results);
        if (outcome == Vst3FactoryScan::Outcome::loaded)
            return;
        // For a WaveShell an empty factory is accepted as the answer and travels in the LIST reply
        // as factoryEmpty. An empty factory in another file falls through to the framework's scan.
        if (outcome == Vst3FactoryScan::Outcome::empty && file.containsIgnoreCase ("WaveShell"))
        {
            factoryEmpty = true;
            return;
        }
    }
    format.findAllTypesForFile (results, file);
}

void PluginScannerWorker::serveProbe (juce::AudioPluginFormat& format, const ScannerProtocol::Request& request)
{
    // Set first because each way out of this method sends a PROBE reply itself; serveRequest must
    // not add a list.
    replySent = true;
    const ScanWindowContext window (isHeavyShellIdentifier (request.fileOrIdentifier));

    // Lists only when the file changes: three probes in a row of one new file raise probeListings
    // by 1. The old file's instance is released before its descriptions are replaced.
    if (request.fileOrIdentifier != probeFile)
    {
        probeInstance.reset();
        probeDescriptions.clear();
        probeFile = request.fileOrIdentifier;
        format.findAllTypesForFile (probeDescriptions, probeFile);
        ++probeListings;
    }

    if (probeDescriptions.isEmpty())
    {
        sendProbeResult (false, "no descriptions", -1, -1, {});
        return;
    }

    // Chosen in three steps: the exact identifier, then the first effect, then the first entry.
    // With a synth and an EQ listed and no identifier given, the EQ is taken; with the synth
    // alone, the synth.
    const juce::PluginDescription* chosen = nullptr;
    if (request.pluginIdentifier.isNotEmpty())
        for (auto* d : probeDescriptions)
            if (d != nullptr && d->createIdentifierString() == request.pluginIdentifier)
            {
                chosen = d;
                break;
            }
    if (chosen == nullptr)
        for (auto* d : probeDescriptions)
            if (d != nullptr && ! d->isInstrument)
            {
                chosen = d;
                break;
            }
    if (chosen == nullptr)
        chosen = probeDescriptions.getFirst();
    // The list is not empty here, so this happens only when its first entry is null.
    if (chosen == nullptr)
    {
        sendProbeResult (false, "no usable description", -1, -1, {});
        return;
    }

    const int rate = request.effectiveSampleRate();
    const int block = request.effectiveBlockSize();
    // The member slot is passed so that the instance left in it serves the minimum search below
    // and remains for later probes.
    const int latency = measureLatencyForDescription (format, *chosen, rate, block, &probeInstance);
    // Only a negative value is a failure; 0 is a valid latency.
    if (latency < 0)
    {
        sendProbeResult (false, "createInstance/prepare failed", -1, -1, {});
        return;
    }

    const auto min = probeMinAchievableLatency (format, *chosen, latency, rate, block, probeInstance.get());
    sendProbeResult (true, {}, latency, min.minLatency, min.via);
}

//==============================================================================
void PluginScannerWorker::sendResults (const juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    sendReply (*ScannerProtocol::listReply (currentFile, descriptions, factoryEmpty));
}

void PluginScannerWorker::sendDone (const juce::String& file, int dbKnown)
{
    sendReply (*ScannerProtocol::doneReply (file, dbKnown));
}

void PluginScannerWorker::sendProbeResult (bool ok, const juce::String& err, int latency, int minLatency,
                                           const juce::String& minVia)
{
    sendReply (*ScannerProtocol::probeReply (ok, err, latency, minLatency, minVia));
}

// The one exit for replies, so an installed sink sees all of them and the connection then gets
// none.
void PluginScannerWorker::sendReply (const juce::XmlElement& reply)
{
    const auto message = ScannerProtocol::toMessage (reply);
    if (replySink)
        replySink (message);
    else
        sendMessageToCoordinator (message); // false without a connection: nothing to send to
}
} // namespace ko
