#include "Catalogue/PluginScanManager.h"

#include "Foundation/DiagnosticsPaths.h"
#include "Scanning/ScannerChildren.h"

#include <condition_variable>
#include <mutex>

namespace ko
{
namespace
{
// Why an entry must leave the catalogue before a scan in the filtered view: ARA and
// offline tools are not usable live, and a DAW's own plugins only work inside that DAW.
// Empty when the entry may stay.
juce::String cleanupReason (const juce::PluginDescription& d)
{
    for (const char* word : { "VocAlign", "Revoice", "Sync Vx" })
        if (d.name.containsIgnoreCase (word))
            return "ARA/offline (not host-usable)";

    for (const char* marker : { "\\Steinberg\\", "/Steinberg/", "\\Cubase", "/Cubase", "\\Nuendo", "/Nuendo",
                                "\\Studio One\\", "/Studio One/", "\\Cakewalk\\", "/Cakewalk/", "-ARA" })
        if (d.fileOrIdentifier.containsIgnoreCase (marker))
            return marker;

    return {};
}
} // namespace

//==============================================================================
void PluginScanManager::scanAsync (const juce::FileSearchPath& paths, std::function<void (ScanProgress)> onDone)
{
    if (scannerThread != nullptr)
        return;

    if (formatManager.getNumFormats() == 0)
    {
        if (onDone)
            onDone ({ knownList.getNumTypes(), 0, 0, 0, 0, 0 });
        return;
    }

    if (! showAllPlugins.load())
    {
        int removed = 0;
        for (const auto& entry : knownList.getTypes())
        {
            const auto reason = cleanupReason (entry);
            if (reason.isEmpty())
                continue;

            appendLog ("  cleanup: removing " + entry.name + " (" + reason + ")");
            knownList.removeType (entry);
            knownList.addToBlacklist (entry.fileOrIdentifier);
            ++removed;
        }
        if (removed > 0)
            appendLog ("  cleanup removed " + juce::String (removed) + " plugin(s)");
    }

    auto& format = *formatManager.getFormat (0);
    const auto deadMans = DiagnosticsPaths::getLogDirectory().getChildFile ("scan-deadmansfile.txt");

    {
        const std::lock_guard<std::mutex> lock (logMutex);
        logLines.clear();
    }

    auto completion = [this, onDone = std::move (onDone)] (ScanProgress progress) {
        // Waits for run() to return, which is at most the batch's closing save.
        scannerThread.reset();
        saveToProperties();

        if (const int reaped = killOrphanScannerWorkers ({}, scannerChildExecutable); reaped > 0)
            appendLog ("  reaped " + juce::String (reaped) + " leftover scanner worker(s) at scan end");

        if (onDone)
            onDone (progress);
    };

    scannerThread = std::make_unique<ScannerThread> (*this, format, paths, deadMans, std::move (completion), false,
                                                     false, juce::Array<juce::PluginDescription>(), 48000.0, 256);
    scannerThread->startThread (juce::Thread::Priority::normal);
}

void PluginScanManager::recordAuComponentVersion (const juce::String& identifier, juce::int64 version)
{
    if (version == 0)
        return;

    const std::lock_guard<std::mutex> lock (listMutex);
    auComponentVersions[CatalogueListCodec::toKey (identifier.toLowerCase())] = version;
}

//==============================================================================
PluginScanManager::ScannerThread::ScannerThread (PluginScanManager& manager, juce::AudioPluginFormat& format,
                                                 const juce::FileSearchPath& paths, const juce::File& deadMans,
                                                 std::function<void (ScanProgress)> complete, bool onlyLatency,
                                                 bool givenOnly, juce::Array<juce::PluginDescription> plugins,
                                                 double rate, int block)
    : juce::Thread ("KOStagebay PluginScanner"),
      scanManager (manager),
      pluginFormat (format),
      searchPath (paths),
      deadMansFile (deadMans),
      onComplete (std::move (complete)),
      latencyOnly (onlyLatency),
      useGivenPlugins (givenOnly),
      givenPlugins (std::move (plugins)),
      sampleRate (rate > 0.0 ? rate : 48000.0),
      blockSize (block >= 1 ? block : 256),
      knownAtStart (manager.knownList.getNumTypes())
{
}

PluginScanManager::ScannerThread::~ScannerThread()
{
    // juce::Thread's own destructor waits only after these members are gone, while run()
    // may still be using them.
    signalThreadShouldExit();
    waitForThreadToExit (-1);
}

void PluginScanManager::ScannerThread::run()
{
    // Exclusions of new plugins would each save the whole catalogue; the batch turns them
    // into one save when the run ends.
    const ScopedExclusionBatch batch (scanManager);

    if (latencyOnly)
        runLatencyOnlyPass();
    else
        runScan();
}

void PluginScanManager::ScannerThread::postCompletion (ScanProgress progress)
{
    // A copy travels with the call: the completion destroys this object.
    juce::MessageManager::callAsync (
        [manager = juce::WeakReference<PluginScanManager> (&scanManager), complete = onComplete, progress] {
            if (manager.get() != nullptr && complete)
                complete (progress);
        });
}

void PluginScanManager::ScannerThread::saveCheckpoint()
{
    if (threadShouldExit() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    struct Event
    {
        std::mutex lock;
        std::condition_variable signal;
        bool done = false;
    };

    const auto startMs = juce::Time::getMillisecondCounter();
    auto event = std::make_shared<Event>();

    const bool posted = juce::MessageManager::callAsync (
        [event, manager = juce::WeakReference<PluginScanManager> (&scanManager)] {
            if (auto* m = manager.get())
                m->saveToProperties();
            {
                const std::lock_guard<std::mutex> lock (event->lock);
                event->done = true;
            }
            event->signal.notify_all();
        });

    // A quitting application drops the call: nothing to wait for then.
    if (! posted)
        return;

    // In slices: a quit during a scan stops this thread while the message thread may be
    // the one waiting for it.
    std::unique_lock<std::mutex> lock (event->lock);
    while (! event->done && ! threadShouldExit())
        event->signal.wait_for (lock, std::chrono::milliseconds (50));

    if (! event->done)
        return;

    if (const auto took = juce::Time::getMillisecondCounter() - startMs; took > 100)
        scanManager.appendLog ("  [t] checkpoint save took " + juce::String (took) + " ms");
}
} // namespace ko
