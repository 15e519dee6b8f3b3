// The in-host latency batch: plugins that must not (heavy shells) or cannot (copy
// protection) be measured in a scanner child are measured inside this process, one after
// another on the message thread. Plugin code then runs in the host, so every plugin-facing
// step is bracketed by the probe dead-man file and runs under the fault guard.
#include "Scanning/InHostLatencyMeasurement.h"

#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/SehGuard.h"
#include "Scanning/HeavyPluginTests.h"
#include "Scanning/LatencyMeasurement.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace ko
{
namespace
{
constexpr double defaultSampleRate = 48000.0;
constexpr int defaultBlockSize = 256;
constexpr int silentBlocks = 8;
constexpr int maxChannels = 32;

/** "latency-probe.log" in the user's application-data folder, beside "plugin-defaults". */
juce::File latencyProbeLogFile()
{
    return PluginDefaultsManager::getDefaultsDir().getSiblingFile ("latency-probe.log");
}

/** Appends one stamped entry. The folder is never created here, and an entry that cannot
    be written is dropped: the diagnostic log must never disturb the batch. */
void latencyProbeLog (const juce::String& text)
{
    juce::FileOutputStream out (latencyProbeLogFile(), 16384);
    if (! out.openedOk())
        return;

    const auto body = text.replace ("\r\n", "\n").replace ("\r", "\n").replace ("\n", "\r\n");
    out << juce::Time::getCurrentTime().formatted ("%H:%M:%S") << "  " << body << "\r\n";
}

/** Milliseconds with at most six significant digits and no trailing zeros, independent of
    the process locale (1234.57, 0.5, 12, 1.23457e+06). */
juce::String millisText (double ms)
{
    char buffer[64] {};
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer) - 1, ms, std::chars_format::general, 6);
    return juce::String (buffer, (size_t) (result.ptr - buffer));
}

/** Heavy and copy-protected plugins first, then by file without regard to case; plugins
    of one file end up side by side, so a held shell instance serves all of them. */
juce::Array<juce::PluginDescription> measuringOrder (const juce::Array<juce::PluginDescription>& plugins)
{
    struct Entry
    {
        juce::PluginDescription description;
        bool heavy;
    };

    std::vector<Entry> entries;
    entries.reserve ((size_t) plugins.size());
    for (const auto& d : plugins)
        entries.push_back ({ d, isHeavyOrPace (d) });

    std::stable_sort (entries.begin(), entries.end(),
                      [] (const Entry& a, const Entry& b)
                      {
                          if (a.heavy != b.heavy)
                              return a.heavy;
                          return a.description.fileOrIdentifier.compareIgnoreCase (b.description.fileOrIdentifier) < 0;
                      });

    juce::Array<juce::PluginDescription> ordered;
    ordered.ensureStorageAllocated ((int) entries.size());
    for (const auto& e : entries)
        ordered.add (e.description);
    return ordered;
}

void writeProbeDeadMansFile (const juce::String& identity)
{
    const auto file = DiagnosticsPaths::getProbeDeadMansFile();
    file.getParentDirectory().createDirectory();
    if (! file.replaceWithText (identity))
        juce::Logger::writeToLog ("[InHostMeasure] could not write " + file.getFullPathName()
                                  + " - a crash while measuring '" + identity + "' would not be remembered");
}

void deleteProbeDeadMansFile()
{
    DiagnosticsPaths::getProbeDeadMansFile().deleteFile();
}

/** Deletes the instance under the fault guard. A destructor that faults leaves the object
    half torn down: it is abandoned, never touched again. */
void destroyGuarded (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
        return;

    auto* raw = instance.release();
    SehGuard::runProtected ([raw] { delete raw; }, {});
}

/** What the guarded measurement found. volatile: the values are written inside the guarded
    call and read after it, also when a fault jumped out of it. */
struct Measurement
{
    volatile int latency = -1;
    volatile double prepareMs = 0.0;
    volatile double settleMs = 0.0;
};

int channelsFor (int described)
{
    return described <= 0 ? 2 : juce::jmin (described, maxChannels);
}

void measureInstance (juce::AudioPluginInstance& instance, const juce::PluginDescription& d, double sampleRate,
                      int blockSize, double instantiatedMs, Measurement& out)
{
    instance.enableAllBuses();
    instance.setPlayConfigDetails (channelsFor (d.numInputChannels), channelsFor (d.numOutputChannels), sampleRate,
                                   blockSize);
    instance.prepareToPlay (sampleRate, blockSize);
    const auto preparedMs = juce::Time::getMillisecondCounterHiRes();
    out.prepareMs = preparedMs - instantiatedMs;

    int highest = instance.getLatencySamples();

    const int channels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels(), 1);
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;

    for (int i = 0; i < silentBlocks; ++i)
    {
        buffer.clear();
        midi.clear();
        instance.processBlock (buffer, midi);
        highest = juce::jmax (highest, instance.getLatencySamples());
    }

    out.latency = juce::jmax (0, highest);
    instance.releaseResources();
    out.settleMs = juce::Time::getMillisecondCounterHiRes() - preparedMs;
}

void probeLookahead (PluginScanManager& m, juce::AudioPluginInstance& instance, const juce::PluginDescription& d,
                     int latency)
{
    juce::AudioPluginFormat* format = nullptr;
    for (auto* candidate : m.formatManager.getFormats())
        if (candidate->getName() == d.pluginFormatName)
        {
            format = candidate;
            break;
        }

    if (format == nullptr)
        return;

    const auto rate = m.inHostMeasureSampleRate;
    const auto result = probeMinAchievableLatency (*format, d, latency, rate, m.inHostMeasureBlockSize, &instance);

    if (result.minLatency >= 0)
        m.latencyDb.setUserMin (d, result.minLatency, result.via, (int) rate);

    if (result.via.isNotEmpty())
        latencyProbeLog ("      LOOKAHEAD '" + d.name + "'  min=" + juce::String (result.minLatency)
                         + "  via=" + result.via);
}

void endBatch (PluginScanManager& m)
{
    const int ok = m.inHostMeasureOk;
    const int failed = m.inHostMeasureFailed;
    auto done = std::move (m.onInHostMeasureDone);
    m.onInHostMeasureDone = nullptr;

    latencyProbeLog ("BATCH DONE  ok=" + juce::String (ok) + "  fail=" + juce::String (failed)
                     + (m.inHostMeasureStopRequested.load() ? "  (STOPPED)" : ""));

    releaseHeldShellInstance (m);
    m.heldShellFile = {};
    m.saveToProperties();

    m.inHostMeasureQueue.clear();
    m.onInHostMeasureProgress = nullptr;
    m.onLatencyMeasured = nullptr;

    // Last: from here on the completion may start the next batch.
    m.inHostMeasureRunning.store (false);

    if (done)
        done (ok, failed);
}

/** The rest of one plugin's measurement, once its instantiation has completed. */
void completeMeasurement (PluginScanManager& m, const juce::PluginDescription& d, double startMs,
                          std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto instantiatedMs = juce::Time::getMillisecondCounterHiRes();
    const auto rate = m.inHostMeasureSampleRate;
    const auto block = m.inHostMeasureBlockSize;
    Measurement measured;
    bool faulted = false;

    if (instance != nullptr)
    {
        faulted
            = ! SehGuard::runProtected ([&] { measureInstance (*instance, d, rate, block, instantiatedMs, measured); },
                                        [&] (const juce::String&) { measured.latency = -1; });

        const int latency = measured.latency;
        if (! faulted && latency >= 0)
            faulted = ! SehGuard::runProtected ([&] { probeLookahead (m, *instance, d, latency); }, {});
    }

    // Still under the dead-man file: a plugin that takes the host down while it is torn
    // down is skipped next time like one that crashed while being measured.
    if (faulted)
    {
        // The instance was left mid-call; running its destructor could fault again or
        // worse. It is given up for the rest of the run.
        [[maybe_unused]] auto* abandoned = instance.release();
    }
    else if (instance != nullptr)
    {
        if (m.heldShellInstance != nullptr)
            destroyGuarded (std::move (instance));
        else if (d.fileOrIdentifier == m.heldShellFile)
            m.heldShellInstance = std::move (instance);
        else
            destroyGuarded (std::move (instance));
    }

    deleteProbeDeadMansFile();

    const int latency = measured.latency;
    juce::String line ("      DONE '" + d.name + "'  inst=" + millisText (instantiatedMs - startMs)
                       + "ms  prep=" + millisText (measured.prepareMs) + "ms  settle=" + millisText (measured.settleMs)
                       + "ms  lat=" + (latency >= 0 ? juce::String (latency) : juce::String ("FAIL")));
    if (error.isNotEmpty())
        line << "  err=" << error;
    latencyProbeLog (line);

    const int recorded = latency >= 0 ? latency : -2;
    m.setReportedLatencySamples (d, recorded, (int) rate);
    ++(latency >= 0 ? m.inHostMeasureOk : m.inHostMeasureFailed);
    m.maybeIncrementalSave();

    if (m.onLatencyMeasured)
        m.onLatencyMeasured (d.createIdentifierString(), recorded);

    // The next plugin from the message loop, not from this stack: instantiation usually
    // completes synchronously, and the loop in between lets Stop and repaints through.
    juce::MessageManager::callAsync (
        [weak = juce::WeakReference<PluginScanManager> (&m)]
        {
            if (auto* manager = weak.get())
                manager->measureNextSelectedLatency();
        });
}
} // namespace

//==============================================================================
void releaseHeldShellInstance (PluginScanManager& m)
{
    if (m.heldShellInstance == nullptr)
        return;

    auto* raw = m.heldShellInstance.release();

    juce::String identity;
    if (SehGuard::runProtected ([raw, &identity] { identity = raw->getPluginDescription().createIdentifierString(); },
                                {}))
        writeProbeDeadMansFile (identity);

    SehGuard::runProtected ([raw] { delete raw; }, {});
    deleteProbeDeadMansFile();
}

void PluginScanManager::measureSelectedLatenciesAsync (const juce::Array<juce::PluginDescription>& plugins,
                                                       double sampleRate, int blockSize,
                                                       std::function<void (int, int, juce::String)> progress,
                                                       std::function<void (int, int)> done)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (inHostMeasureRunning.exchange (true))
        return;

    inHostMeasureSampleRate = sampleRate > 0.0 ? sampleRate : defaultSampleRate;
    inHostMeasureBlockSize = blockSize >= 1 ? blockSize : defaultBlockSize;
    inHostMeasureStopRequested.store (false);

    inHostMeasureQueue = measuringOrder (plugins);
    inHostMeasureNext = 0;
    inHostMeasureOk = 0;
    inHostMeasureFailed = 0;
    heldShellFile = {};
    releaseHeldShellInstance (*this);

    onInHostMeasureProgress = std::move (progress);
    onInHostMeasureDone = std::move (done);

    latencyProbeLog (juce::String::repeatedString ("=", 56));
    latencyProbeLog ("BATCH START  n=" + juce::String (inHostMeasureQueue.size()));
    for (int i = 0; i < inHostMeasureQueue.size(); ++i)
        latencyProbeLog ("  queued[" + juce::String (i) + "] '" + inHostMeasureQueue.getReference (i).name
                         + "'  file=" + inHostMeasureQueue.getReference (i).fileOrIdentifier);

    measureNextSelectedLatency();
}

void PluginScanManager::measureNextSelectedLatency()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Skipped plugins are taken in this loop; a plugin that is instantiated continues from
    // its completion.
    for (;;)
    {
        const int total = inHostMeasureQueue.size();
        if (inHostMeasureStopRequested.load() || inHostMeasureNext >= total)
        {
            endBatch (*this);
            return;
        }

        const auto d = inHostMeasureQueue[inHostMeasureNext++];
        const int k = inHostMeasureNext;
        const auto position = "[" + juce::String (k) + "/" + juce::String (total) + "] ";

        if (onInHostMeasureProgress)
            onInHostMeasureProgress (k, total, d.name);

        if (d.fileOrIdentifier != heldShellFile)
        {
            releaseHeldShellInstance (*this);
            heldShellFile = d.fileOrIdentifier;
        }

        const auto identity = d.createIdentifierString();
        bool crasher = false;
        {
            const std::lock_guard<std::mutex> lock (listMutex);
            crasher = inHostProbeCrashers.count (CatalogueListCodec::toLowerKey (identity)) > 0;
        }

        if (crasher)
        {
            latencyProbeLog (position + "SKIP (in-host crasher from a prior run) '" + d.name + "'");
            setReportedLatencySamples (d, -2, 0);
            ++inHostMeasureFailed;
            if (onLatencyMeasured)
                onLatencyMeasured (identity, -2);
            continue;
        }

        const bool shellLoaded = heldShellInstance != nullptr;
        const auto startMs = juce::Time::getMillisecondCounterHiRes();
        latencyProbeLog (position + "START '" + d.name + "'  shellAlreadyLoaded=" + (shellLoaded ? "YES" : "no"));
        writeProbeDeadMansFile (identity);

        formatManager.createPluginInstanceAsync (
            d, inHostMeasureSampleRate, inHostMeasureBlockSize,
            [weak = juce::WeakReference<PluginScanManager> (this), d,
             startMs] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
            {
                if (auto* manager = weak.get())
                    completeMeasurement (*manager, d, startMs, std::move (instance), error);
                else
                {
                    destroyGuarded (std::move (instance));
                    deleteProbeDeadMansFile();
                }
            });
        return;
    }
}
} // namespace ko
