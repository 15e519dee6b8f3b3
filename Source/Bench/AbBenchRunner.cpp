/*
 * Compares the tuning found at the start (A) with the same tuning after changing one knob (B), in
 * alternating phases on the running audio device. start records the baseline and the conditions of
 * the run, then a timer moves phaseState between settling (1) and measuring (2), with 0 for idle.
 * applyConfig sets the tuning of a phase, beginMeasureWindow opens its measurement and
 * collectPhase stores its figures. Once begun, a run ends through stopAndRestore, whether
 * finished, cancelled, aborted or destroyed, so the baseline is back before onDone is called.
 */
#include "Bench/AbBenchRunner.h"

#include "Foundation/DiagnosticsPaths.h"
#include "Rack/RackEngine.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <algorithm>

namespace ko
{
namespace
{
// A phase ends at the first tick at or after its deadline, so it can last slightly longer than
// asked.
constexpr int tickMs = 250;

int xrunCount (juce::AudioIODevice* device)
{
    // JUCE returns -1 for a device that cannot count xruns; holding it to 0 keeps the differences
    // between two readings meaningful.
    return device != nullptr ? std::max (0, device->getXRunCount()) : 0;
}

} // namespace

AbBenchRunner::AbBenchRunner (juce::AudioDeviceManager& dm, RackEngine& r)
    : deviceManager (dm),
      rack (r)
{
}

AbBenchRunner::~AbBenchRunner()
{
    // Nobody is told about a run that ends with its owner: the callbacks go first.
    onProgress = nullptr;
    onDone = nullptr;
    stopTimer();

    // The rack still gets its baseline back here, so it must outlive this object.
    if (running)
        stopAndRestore();
}

juce::int64 AbBenchRunner::nowMs() const
{
    // This counter does not follow the system clock, so setting the clock cannot shift a deadline.
    return (juce::int64) juce::Time::getMillisecondCounterHiRes();
}

AbBenchRunner::Tuning AbBenchRunner::readTuning (const RackEngine& rack)
{
    Tuning t;
    t.lpt = rack.lptEnabled.load (std::memory_order_relaxed);

    if (auto* pool = rack.workerPool.get())
    {
        t.workerSpin = pool->getWorkerSpin();
        t.joinSpin = pool->getJoinSpin();
        t.sticky = pool->isSticky();
        t.wakeSelective = pool->isWakeSelective();

        for (int i = 0; i < 2; ++i)
        {
            // The pool's own mark for no cap becomes 0, the form that applyConfig and writeTuning
            // work with.
            const auto cap = pool->getWorkerTaskCap (i);
            t.earlyCap[(size_t) i] = cap == RealtimeWorkerPool::noTaskCap ? 0 : cap;
        }
    }

    return t;
}

// An empty return means the run has begun. Any other text says why it was refused; in that case
// the tuning is untouched and neither callback is kept. A histogram flag that is already set
// counts as a benchmark under way, even when this object did not set it.
juce::String AbBenchRunner::start (const Options& requested, std::function<void (const juce::String&)> progress,
                                   std::function<void (bool, const juce::String&)> done)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (running || rack.histogramEnabled.load (std::memory_order_acquire))
        return TRANS ("A benchmark is already running.");

    auto* current = deviceManager.getCurrentAudioDevice();

    if (current == nullptr)
        return TRANS ("No audio device is running.");

    if (rack.workerPool == nullptr)
        return TRANS ("The parallel worker pool is disabled (see Settings) - these knobs have no effect.");

    // If the knob already has B's setting, both kinds of phase would measure the same thing, so
    // the run is refused below.
    const auto found = readTuning (rack);
    bool same = false;

    switch (requested.knob)
    {
        case spin0:
            same = found.workerSpin == 0;
            break;
        case spin500:
            same = found.workerSpin == 500;
            break;
        case spin2000:
            same = found.workerSpin == 2000;
            break;
        case capOff:
            same = found.earlyCap[0] == 0;
            break;
        case cap1:
            same = found.earlyCap[0] == 1;
            break;
        case lptOff:
            same = ! found.lpt;
            break;
        case joinOn:
            // Any join spin above zero counts as on, even if it differs from the 1500 that
            // applyConfig would set.
            same = found.joinSpin > 0;
            break;
        case stickyOn:
            same = found.sticky;
            break;
        case wakeSelectiveOn:
            same = found.wakeSelective;
            break;
        default:
            break;
    }

    if (same)
        return TRANS ("B equals the current setting - nothing to compare.");

    // The run is committed from here on: this is the tuning of the A phases and the one that
    // stopAndRestore writes back.
    baseline = found;
    options = requested;
    // Requests are held to 2 to 6 pairs and 10 to 120 seconds, so 1 pair becomes 2 and 500 seconds
    // become 120.
    options.pairs = juce::jlimit (2, 6, requested.pairs);
    options.seconds = juce::jlimit (10, 120, requested.seconds);
    onProgress = std::move (progress);
    onDone = std::move (done);

    // From here to the plugin count, these are the conditions that must hold for the phases to be
    // comparable; timerCallback aborts the run when one of them changes.
    sampleRate = current->getCurrentSampleRate();
    bufferSize = current->getCurrentBufferSizeSamples();
    device = current;
    deviceName = current->getName();
    channels = rack.channels.size();
    plugins = countLoadedPlugins();

    results.clear();
    results.reserve ((size_t) (2 * options.pairs));
    startStamp = juce::Time::getCurrentTime().toISO8601 (false);
    csvWritten = false;

    phaseIndex = 0;
    lastStatus = {};
    running = true;
    applyConfig (false);

    phaseState = 1;
    deadline = nowMs() + phaseLengths.settleMs;
    startTimer (tickMs);
    // The first tick runs right here, so progress, or done after an abort, can be called before
    // start returns.
    timerCallback();
    return {};
}

void AbBenchRunner::cancel()
{
    if (! running)
        return;

    stopAndRestore();

    if (onDone)
        onDone (false, TRANS ("A/B cancelled - settings restored."));
}

// Call this only during a run, since baseline holds the rack's tuning only once start has stored
// it. Recording goes off before the tuning is written back, and the callbacks are left in place so
// that the caller can still report the outcome.
void AbBenchRunner::stopAndRestore()
{
    stopTimer();
    rack.histogramEnabled.store (false, std::memory_order_release);
    running = false;
    phaseState = 0;
    writeTuning (baseline);
}

// Each tick first checks that the conditions are still those start recorded, then takes at most
// one step: open a window, close one, or report progress.
void AbBenchRunner::timerCallback()
{
    if (! running)
        return;

    auto* current = deviceManager.getCurrentAudioDevice();

    // A JACK server that goes away closes the device at once, while the device manager
    // keeps it as the current one until the engine notices: closed is stopped too.
    if (current == nullptr || ! current->isOpen())
        return abort (TRANS ("the audio device stopped"));

    // The name is compared as well because a new device may be created at the address of the old
    // one.
    if (current != device || current->getName() != deviceName)
        return abort (TRANS ("the audio device changed mid-run"));

    if (current->getCurrentSampleRate() != sampleRate || current->getCurrentBufferSizeSamples() != bufferSize)
        return abort (TRANS ("sample rate / buffer size changed mid-run"));

    if (rack.channels.size() != channels || countLoadedPlugins() != plugins)
        return abort (TRANS ("the session changed mid-run"));

    const auto now = nowMs();
    // Even phases are A and odd ones B, so slow drift of the machine falls on both. With 3 pairs,
    // phaseIndex 3 is shown as 4/6 and as B.
    const auto tag = juce::String (phaseIndex + 1) + "/" + juce::String (2 * options.pairs) + "  "
        + (phaseIndex % 2 == 0 ? juce::String ("A") : "B: " + knobLabel (options.knob));
    juce::String status;

    if (phaseState == 2)
    {
        if (now >= deadline)
        {
            // On false, collectPhase has already aborted the run and restored the tuning, so
            // nothing may be advanced here.
            if (! collectPhase())
                return;

            ++phaseIndex;

            if (phaseIndex < 2 * options.pairs)
            {
                applyConfig (phaseIndex % 2 == 1);
                phaseState = 1;
                deadline = now + phaseLengths.settleMs;
            }
            else
            {
                finishRun();
            }

            return;
        }

        // The countdown speaks of the chosen window seconds, whatever one lasts here.
        const auto perSecond = (juce::int64) std::max (1, phaseLengths.msPerWindowSecond);
        // Rounds up: at 1000 ms per window second, 9001 ms left shows as 10 and 9000 ms as 9.
        const auto remaining = (deadline - now + perSecond - 1) / perSecond;
        status = TRANS ("Phase") + " " + tag + "  -  " + TRANS ("measuring...") + " " + juce::String (remaining) + " s";
    }
    else if (phaseState == 1)
    {
        if (now >= deadline)
        {
            beginMeasureWindow();
            return;
        }

        status = TRANS ("Phase") + " " + tag + "  -  " + TRANS ("settling...");
    }

    // Several ticks fall within one second of the countdown, so a text that has not changed is not
    // sent again.
    if (onProgress && status.isNotEmpty() && status != lastStatus)
    {
        lastStatus = status;
        onProgress (status);
    }
}

void AbBenchRunner::beginMeasureWindow()
{
    // The xrun and stall counts carry on from before the window, so their starting values are
    // noted for collectPhase to subtract.
    xrunsAtWindowStart = xrunCount (deviceManager.getCurrentAudioDevice());
    stallsAtWindowStart = rack.workerPool != nullptr ? rack.workerPool->getStallCount() : 0;
    cpuSampler.begin();

    // Old figures are cleared before the flag goes up. The release store keeps that order for a
    // thread that reads the flag with acquire.
    rack.clearBenchmarkWindow();
    rack.histogramEnabled.store (true, std::memory_order_release);

    phaseState = 2;
    deadline = nowMs() + (juce::int64) options.seconds * phaseLengths.msPerWindowSecond;
}

bool AbBenchRunner::collectPhase()
{
    // Recording is switched off before the figures are read.
    rack.histogramEnabled.store (false, std::memory_order_release);
    const auto figures = rack.collectBenchmark();
    const auto late = rack.lateCallbacks.load (std::memory_order_relaxed);
    const auto worstLate = rack.maxLateMs.load (std::memory_order_relaxed);

    PhaseResult r;
    r.system = cpuSampler.end();
    r.isB = phaseIndex % 2 == 1;
    r.blocks = figures.blocks;
    r.meanPct = figures.meanPct;
    r.p50Pct = figures.p50Pct;
    r.p95Pct = figures.p95Pct;
    r.p99Pct = figures.p99Pct;
    r.maxPct = figures.maxPct;
    r.jitterPct = figures.jitterPct;
    r.overDeadline = figures.overDeadline;
    r.clicks = (juce::uint32) std::max (0, figures.clicks);
    r.xruns = std::max (0, xrunCount (deviceManager.getCurrentAudioDevice()) - xrunsAtWindowStart);
    const auto stallsNow = rack.workerPool != nullptr ? rack.workerPool->getStallCount() : 0;
    // Stalls going from 10 to 13 count as 3. A count below the starting one gives 0 instead of a
    // negative or wrapped difference.
    r.stalls = stallsNow >= stallsAtWindowStart ? stallsNow - stallsAtWindowStart : 0;
    r.lateArrivals = (juce::uint32) std::max (0, late);
    r.worstLateMs = worstLate;

    // Without blocks the percentages mean nothing, so the whole run ends instead of keeping an
    // empty phase among the results.
    if (r.blocks == 0)
    {
        abort (TRANS ("the engine processed no blocks (is audio running?)"));
        return false;
    }

    results.push_back (r);
    return true;
}

void AbBenchRunner::applyConfig (bool isB)
{
    // B starts from the baseline and not from whatever is set now, so only the chosen knob differs
    // and nothing of a B phase carries over into the next A.
    auto t = baseline;

    if (isB)
    {
        switch (options.knob)
        {
            case spin0:
                t.workerSpin = 0;
                break;
            case spin500:
                t.workerSpin = 500;
                break;
            case spin2000:
                t.workerSpin = 2000;
                break;
            case capOff:
                // The entries are the caps of workers 0 and 1, and 0 means no cap.
                t.earlyCap = { 0, 0 };
                break;
            case cap1:
                t.earlyCap = { 1, 1 };
                break;
            case lptOff:
                t.lpt = false;
                break;
            case joinOn:
                t.joinSpin = 1500;
                break;
            case stickyOn:
                t.sticky = true;
                break;
            case wakeSelectiveOn:
                t.wakeSelective = true;
                break;
            default:
                break;
        }
    }

    writeTuning (t);
}

// Serves the A phases, the B phases and the final restore alike. Without a pool only the LPT flag
// is written.
void AbBenchRunner::writeTuning (const Tuning& t)
{
    rack.lptEnabled.store (t.lpt, std::memory_order_relaxed);

    if (auto* pool = rack.workerPool.get())
    {
        pool->setWorkerSpin (std::max (0, t.workerSpin));

        // The bound keeps the index valid for a pool with a single worker.
        for (int i = 0; i < std::min (2, pool->getNumWorkers()); ++i)
            pool->setWorkerTaskCap (i, t.earlyCap[(size_t) i]); // 0 = no cap

        pool->setJoinSpin (std::max (0, t.joinSpin));
        pool->setSticky (t.sticky);
        pool->setWakeSelective (t.wakeSelective);
    }
}

// start and timerCallback compare this number to notice a changed session. A node id of 0 marks an
// empty slot, and channels without a graph add nothing.
int AbBenchRunner::countLoadedPlugins() const
{
    int count = 0;

    for (auto* channel : rack.channels)
        if (channel != nullptr && channel->graph != nullptr)
            for (const auto& id : channel->graph->slotNodeIds)
                if (id.uid != 0)
                    ++count;

    return count;
}

// The reason goes into the middle of a sentence, so callers pass a translated fragment in lower
// case. The tuning is restored before anyone is told.
void AbBenchRunner::abort (const juce::String& reason)
{
    stopAndRestore();
    juce::Logger::writeToLog ("[HeadlessBench/ab] A/B aborted: " + reason);

    if (onDone)
        onDone (false, TRANS ("A/B aborted:") + " " + reason + " - " + TRANS ("settings restored."));
}

void AbBenchRunner::finishRun()
{
    stopAndRestore();
    // A failed CSV write is only remembered in csvWritten; the run still counts as done and its
    // report is delivered.
    csvWritten = appendCsv();

    if (onDone)
        onDone (true, buildReport());
}

juce::File AbBenchRunner::csvFile()
{
    return DiagnosticsPaths::getLogDirectory().getChildFile ("bench_ab.csv");
}

juce::String AbBenchRunner::knobLabel (int knob)
{
    // The index is the knob's number, with an empty entry for 0. The order must match the words in
    // knobFromWord: cap1 is words[4], which returns 5, and labels[5] is its label.
    static const char* const labels[] = { "",
                                          "spin -> 0",
                                          "spin -> 500",
                                          "spin -> 2000",
                                          "early cap -> off",
                                          "early cap -> 1",
                                          "LPT -> off",
                                          "join spin -> on",
                                          "sticky dispatch -> on",
                                          "wake-selective -> on" };
    return juce::isPositiveAndBelow (knob, 10) ? juce::String (labels[knob]) : juce::String();
}

// Case and surrounding blanks do not matter. An unknown word gives 0, whose label is empty.
int AbBenchRunner::knobFromWord (const juce::String& word)
{
    static const char* const words[]
        = { "spin0", "spin500", "spin2000", "capoff", "cap1", "lptoff", "joinon", "stickyon", "wakeselon" };
    for (int i = 0; i < 9; ++i)
        if (word.trim().equalsIgnoreCase (words[i]))
            return i + 1;
    return 0;
}
} // namespace ko
