/*
 * Runs an unattended benchmark described by a spec file and leaves its outcome in a marker file.
 * begin() reads the spec, prepares the rack and starts a timer; timerCallback() then drives a
 * state machine that waits for streaming audio and loaded plugins before it measures. From there
 * the bench goes one of three ways: timed passes written as CSV rows, an A/B runner that reports
 * through a callback, or protocol phases advanced by protocolTick(). Success and failure alike end
 * in finish(), which restores the rack's switches, writes the marker and posts onDone.
 */
#include "Bench/HeadlessBench.h"

#include "Bench/MeasurementRun.h"
#include "Engine/AudioEngine.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Tuning/CoreReservationPolicy.h"
#include "Tuning/RealtimeWorkerPool.h"

namespace ko
{
namespace
{
    // A running counter rather than the time of day, so changing the system clock does not move a
    // deadline.
    juce::int64 nowMs() { return (juce::int64) juce::Time::getMillisecondCounterHiRes(); }

    void log (const juce::String& line) { juce::Logger::writeToLog (line); }

    juce::String applicationVersion()
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            return app->getApplicationVersion();
        return "?";
    }

    int xrunCount (juce::AudioDeviceManager& devices)
    {
        // JUCE reports -1 when a device cannot count xruns; that becomes 0, the same as having no
        // device.
        if (auto* device = devices.getCurrentAudioDevice())
            return std::max (0, device->getXRunCount());
        return 0;
    }
} // namespace

HeadlessBench::HeadlessBench (AudioEngine& e, const juce::String& path, std::function<void()> done)
    : engine (e), specPath (path), onDone (std::move (done))
{
}

HeadlessBench::~HeadlessBench()
{
    // The timer goes first, so no tick can reach the run or the A/B runner while they are being
    // destroyed. Destruction alone neither writes a marker nor calls onDone.
    stopTimer();
    run.reset();
    abRunner.reset();
}

juce::uint64 HeadlessBench::processedBlocks() const
{
    // Counts every block that reached the rack, an empty rack's included.
    return engine.rackEngine.ringIndex.load (std::memory_order_acquire);
}

// Checks come first and the device wait last. Each refusal calls finish() and returns before the
// timer is started, so it still produces a marker and the onDone call.
void HeadlessBench::begin()
{
    log ("[HeadlessBench] begin, spec=" + specPath);

    // Until the spec names another marker every outcome goes to the default one, so a
    // caller never reads an earlier run's "OK" as this run's.
    const auto logFolder = DiagnosticsPaths::getLogDirectory();
    outFile = logFolder.getChildFile (defaultMarkerName);
    outFile.deleteFile();

    const juce::File specFile = specPath.isEmpty() ? juce::File() : BenchSpec::toPath (specPath);
    if (specPath.isEmpty() || ! specFile.exists() || specFile.isDirectory())
    {
        finish ("ERROR: spec file not found");
        return;
    }

    const auto read = BenchSpec::readFile (specFile);
    if (! read.ok)
    {
        log ("[HeadlessBench] spec file " + specFile.getFullPathName() + " " + read.error);
        finish ("ERROR: spec file cannot be read: " + read.error);
        return;
    }

    specText = read.text;
    const auto table = BenchSpec::parse (specText);
    spec = BenchSpec::read (table);

    // The two keys select different state machine paths and marker layouts, so a spec with both is
    // refused rather than given a silent preference.
    if (spec.hasMode && spec.protocolMode)
    {
        finish ("ERROR: spec sets both mode= and protocol=");
        return;
    }

    juce::String outError;
    // An error leaves outFile on the default marker, so the refusal is reported there. An empty
    // name without an error also keeps the default.
    const auto markerName = BenchSpec::markerName (spec.out, outError);
    if (outError.isNotEmpty())
    {
        log ("[HeadlessBench] refused: " + outError);
        finish ("ERROR: " + outError);
        return;
    }
    if (markerName.isNotEmpty())
    {
        // Later outcomes go to this file alone. The default marker was already deleted above and
        // stays absent, and an old file of the new name is removed for the same reason.
        outFile = logFolder.getChildFile (markerName);
        outFile.deleteFile();
    }

    // Needs no session or audio device. The self tests alone decide the outcome; the two plans are
    // computed just for the log. With both test keys set, this one wins.
    if (spec.policyTest)
    {
        const auto passed = CoreReservationPolicy::runPolicySelfTests();
        const auto normal = CoreReservationPolicy::computeGuardedPlan (false);
        const auto aggressive = CoreReservationPolicy::computeGuardedPlan (true);
        log ("[RCS-test] plan REAL default (esta CPU): " + normal.reason + "  applicable="
             + (normal.applicable ? "1" : "0"));
        log ("[RCS-test] plan REAL aggressive: " + aggressive.reason);
        finish (passed ? "OK policytest" : "ERROR policytest FAILED");
        return;
    }

    if (spec.regTest)
    {
        CpuSetReservation::get().dryRunLog (false);
        CpuSetReservation::get().dryRunLog (true);
        finish ("OK regtest");
        return;
    }

    // A session that is missing or not named is no error: the bench measures whatever is loaded.
    // Only an openSession() that fails ends it here.
    if (spec.session != juce::File() && spec.session.exists())
    {
        const auto opened = engine.sessionManager.openSession (spec.session);
        log ("[HeadlessBench] openSession " + juce::String (opened ? "OK" : "FAILED") + ": "
             + spec.session.getFullPathName());
        if (! opened)
        {
            finish ("ERROR: openSession failed");
            return;
        }
    }
    else
    {
        log ("[HeadlessBench] no/invalid session in spec; measuring current state");
    }

    auto& rack = engine.rackEngine;
    if (spec.protocolMode)
    {
        // Set before the preparation that may fail, because markerText() uses it to pick the
        // layout: a failed preparation is then still reported as a protocol run.
        protocolStarted = true;
        // Each run plays the reference signal itself; the rack's own test signal stays off.
        rack.testSignal.store (0, std::memory_order_release);
        juce::String error;
        if (! prepareMeasurementPath (table, error))
        {
            finish ("ERROR: " + error);
            return;
        }
        deviceWaitMs = proto.deviceWaitMs;
    }
    else
    {
        rack.testSignal.store (spec.signal, std::memory_order_release);
        rack.discontinuityDetect.store (spec.click, std::memory_order_release);
    }

    if (spec.tame)
        engine.backgroundTamer.start (5.0f, 3);

    // The snapshot is taken before the timer starts, so the first tick can tell whether blocks
    // arrived in between.
    state = waitingForDevice;
    deviceDeadlineMs = nowMs() + deviceWaitMs;
    blockCountSnapshot = processedBlocks();
    // Deadlines are checked only on a tick, so a 10 s window closes roughly 10.0 to 10.25 s after
    // it opened, or later if the message thread is busy.
    startTimer (250);
}

void HeadlessBench::timerCallback()
{
    const auto now = nowMs();
    auto& rack = engine.rackEngine;

    // What the diagnostics page and the main window do while the page exists: the rack
    // records which core and worker ran each channel, and for how long, only while its
    // stamp is fresh.
    if (spec.diagInstrumentation)
    {
        const auto stamp = juce::Time::getMillisecondCounter();
        rack.stampDetailTiming (stamp);
        rack.updateTimingSwitches (stamp);
    }

    switch (state)
    {
        case waitingForDevice:
        {
            // An open device is not enough: the block counter must have moved since the previous
            // tick. If it reads 120 on two ticks running, the device counts as not streaming and
            // the device deadline applies, also while plugins are still loading.
            const auto* device = engine.deviceManager.getCurrentAudioDevice();
            bool streaming = false;
            if (device != nullptr)
            {
                const auto blocks = processedBlocks();
                streaming = blocks != blockCountSnapshot;
                blockCountSnapshot = blocks;
            }

            if (! streaming)
            {
                if (now >= deviceDeadlineMs)
                    finish ("ERROR: audio device never started streaming");
                return;
            }

            // The plugin deadline starts with the first streaming tick, not with begin(), so a
            // slow device does not use up the 180 s. Zero means it has not been set yet.
            if (pluginDeadlineMs == 0)
                pluginDeadlineMs = now + 180000;

            const auto pending = rack.pluginsLoading.load (std::memory_order_acquire);
            if (pending <= 0)
            {
                log ("[HeadlessBench] device streaming; rack settled (" + juce::String (rack.channels.size())
                     + " channels); starting");
                if (spec.protocolMode)
                {
                    startNextPhase();
                }
                else if (spec.mode == "ab")
                {
                    startAbMode();
                }
                else
                {
                    state = settling;
                    deadlineMs = now + spec.settle * 1000;
                }
            }
            else if (now >= pluginDeadlineMs)
            {
                finish ("ERROR: plugins still loading after 180s (" + juce::String (pending) + " pending)");
            }
            return;
        }

        case settling:
            // Settling and measuring serve both kinds of run. A protocol run hands each tick to
            // protocolTick(), while timed passes just compare the deadline.
            if (spec.protocolMode)
                protocolTick (now);
            else if (now >= deadlineMs)
                openRunsWindow();
            return;

        case measuring:
            if (spec.protocolMode)
                protocolTick (now);
            else if (now >= deadlineMs)
                collectPassAndAdvance();
            return;

        case calibrating:
            if (spec.protocolMode)
                protocolTick (now);
            return;

        // The A/B runner reports through its callback, so there is nothing to poll; the ticks
        // merely keep the timing stamp above fresh.
        case abRunning:
        case finished:
            return;
    }
}

void HeadlessBench::openRunsWindow()
{
    // The device's count is cumulative, so its value at the start is kept and subtracted at the
    // end: 7 now and 9 later means 2 xruns in this pass.
    xrunBaseline = xrunCount (engine.deviceManager);
    cpuSampler.begin();
    restartBenchmarkRecording (engine.rackEngine);

    state = measuring;
    // Read again after the setup above, so the time that took does not shorten the window.
    deadlineMs = nowMs() + spec.secs * 1000;
}

RunsCsv::Context HeadlessBench::rowContext() const
{
    const auto& rack = engine.rackEngine;
    RunsCsv::Context c;
    c.version = applicationVersion();
    c.label = spec.label;
    c.session = spec.session == juce::File() ? juce::String() : spec.session.getFileNameWithoutExtension();
    c.signal = spec.signal;
    c.secs = spec.secs;
    c.channels = rack.channels.size();
    c.lpt = rack.lptEnabled.load (std::memory_order_acquire);

    // Without a pool, spin and cap keep the defaults of the context.
    if (const auto* pool = rack.workerPool.get())
    {
        c.spin = pool->getWorkerSpin();
        // Worker 0 speaks for the whole pool. A cap of 0 in the row covers both "no cap" and "no
        // workers".
        const auto cap = pool->getNumWorkers() > 0 ? pool->getWorkerTaskCap (0) : 0;
        c.cap = cap == RealtimeWorkerPool::noTaskCap ? 0 : cap;
    }
    return c;
}

void HeadlessBench::collectPassAndAdvance()
{
    auto& rack = engine.rackEngine;
    // Recording stops before the figures are read, and openRunsWindow() restarts it for the next
    // pass.
    rack.histogramEnabled.store (false, std::memory_order_release);

    const auto figures = rack.collectBenchmark();
    PassRecord record;
    record.pass = passIndex + 1;
    record.meanPct = figures.meanPct;
    record.p50Pct = figures.p50Pct;
    record.p95Pct = figures.p95Pct;
    record.p99Pct = figures.p99Pct;
    record.maxPct = figures.maxPct;
    record.jitterPct = figures.jitterPct;
    record.blocks = figures.blocks;
    record.overDeadline = figures.overDeadline;
    // The count can go backwards, for example when the device was reopened during the pass; a
    // baseline of 5 and a final 1 give 0 instead of a negative number.
    record.xruns = std::max (0, xrunCount (engine.deviceManager) - xrunBaseline);
    record.clicks = figures.clicks;
    record.lateArrivals = (std::uint32_t) std::max (0, rack.lateCallbacks.load (std::memory_order_acquire));
    record.worstLateMs = rack.maxLateMs.load (std::memory_order_acquire);
    record.cpu = cpuSampler.end();
    // Kept before the row is written, so passesCollected in the marker includes a pass whose row
    // could not be saved.
    passRecords.push_back (record);

    const auto row = RunsCsv::formatRow (record, rowContext(), juce::Time::getCurrentTime());
    const auto written = RunsCsv::appendRow (DiagnosticsPaths::getLogDirectory(), row);

    log (RunsCsv::passLine (record, spec.passes));

    std::vector<std::pair<int, int>> placement;
    std::vector<float> lastMs;
    // The log lists at most maxListedChannels channels. Relaxed loads are enough, as the values
    // are only printed and need not agree with each other.
    for (int i = 0; i < rack.channels.size() && i < RunsCsv::maxListedChannels; ++i)
    {
        placement.emplace_back (rack.channelCore[(size_t) i].load (std::memory_order_relaxed),
                                rack.channelWorker[(size_t) i].load (std::memory_order_relaxed));
        lastMs.push_back (rack.lastProcessMs[(size_t) i].load (std::memory_order_relaxed));
    }
    log (RunsCsv::attributionLine (placement));
    log (RunsCsv::headroomLine (lastMs, rack.getProcessBlockTimingStats().budgetMs));

    // The rows are the run's only result: a pass that could not be kept ends the bench.
    if (written.failed())
    {
        log ("[HeadlessBench] " + juce::String (RunsCsv::fileName) + " could not be written: "
             + written.getErrorMessage());
        finish ("ERROR: " + juce::String (RunsCsv::fileName) + " could not be written: " + written.getErrorMessage());
        return;
    }

    // Counts up only once the row is saved. With three passes, 1 and 2 lead back to settling and 3
    // finishes; a pass count of 1 or less still measures once.
    ++passIndex;
    if (passIndex < spec.passes)
    {
        state = settling;
        deadlineMs = nowMs() + spec.settle * 1000;
        return;
    }
    finish ("OK");
}

void HeadlessBench::startAbMode()
{
    // A word that gives no knob falls back to spin0 and does not fail the bench.
    auto knob = AbBenchRunner::knobFromWord (spec.knob);
    if (knob == 0)
        knob = AbBenchRunner::spin0;

    abRunner.reset();
    abRunner = std::make_unique<AbBenchRunner> (engine.deviceManager, engine.rackEngine);

    AbBenchRunner::Options options;
    options.knob = knob;
    options.pairs = spec.pairs;
    options.seconds = spec.secs;
    // Set before start(): if the runner finished inside that call, a later assignment would
    // overwrite the finished state.
    state = abRunning;

    const auto error = abRunner->start (
        options, [] (const juce::String& line) { log ("[HeadlessBench/ab] " + line); },
        [this] (bool completed, const juce::String& report)
        {
            // Stored before finish(), which puts it into the marker. finish() leaves abRunner
            // alive, since this callback belongs to it; the destructor frees it.
            abReport = report;
            log ("[HeadlessBench/ab] " + juce::String (completed ? "DONE" : "STOPPED") + "\n" + report);
            finish (completed ? "OK" : "ERROR: A/B did not complete");
        });

    // A start that is refused ends the bench here. Should the callback have finished it already,
    // this second call does nothing.
    if (error.isNotEmpty())
        finish ("ERROR: " + error);
}

// The outcome is the first line, so a caller can read that alone. Key=value lines follow, in one
// layout for protocol runs and another for the rest. A spec refused before protocolStarted is set
// gets the second layout, with passesCollected=0.
juce::String HeadlessBench::markerText (const juce::String& outcome) const
{
    juce::StringArray lines;
    lines.add (outcome);
    lines.add ("version=" + applicationVersion());

    if (protocolStarted)
    {
        lines.add ("protocol=" + proto.protocol);
        lines.add ("label=" + spec.label);
        lines.add ("protocolId=" + proto.protocolId);
        lines.add ("benchDirSource=" + benchDirSource);
        lines.add ("runsWritten=" + juce::String ((int) runsWritten.size()));
        // Names and verdicts are listed in two blocks numbered from 1; the same number in both
        // belongs to the same run.
        for (size_t i = 0; i < runsWritten.size(); ++i)
            lines.add ("run." + PhasePlan::twoDigit ((int) i + 1) + "=" + runsWritten[i].first);
        for (size_t i = 0; i < runsWritten.size(); ++i)
            lines.add ("verdict." + PhasePlan::twoDigit ((int) i + 1) + "=" + runsWritten[i].second);
        if (abaEvaluated)
        {
            lines.add ("abaOutcome=" + abaResult.headline.outcome);
            lines.add ("abaMetric=" + abaResult.headline.field);
            lines.add ("abaOutcomeOwn=" + abaResult.primary.outcome);
            lines.add ("abaOutcomeStall=" + abaResult.stall.outcome);
        }
        return lines.joinIntoString ("\r\n") + "\r\n";
    }

    lines.add ("mode=" + spec.mode);
    lines.add ("label=" + spec.label);
    lines.add ("passesCollected=" + juce::String ((int) passRecords.size()));

    if (spec.mode == "ab")
    {
        lines.add ("----");
        if (abReport.isNotEmpty())
            lines.addLines (abReport);
    }

    return lines.joinIntoString ("\r\n") + "\r\n";
}

// Failures are only logged, because there is no other place to report them, and finish() carries
// on to onDone regardless. A caller can therefore be notified without finding a marker.
void HeadlessBench::writeMarker (const juce::String& text) const
{
    if (outFile == juce::File())
        return;

    const auto folder = outFile.getParentDirectory();
    juce::String problem;

    if (const auto created = folder.createDirectory(); created.failed())
    {
        problem = created.getErrorMessage();
    }
    else
    {
        // Replaced by renaming a complete file, so a reader never sees half a marker.
        juce::TemporaryFile temp (outFile, juce::TemporaryFile::useHiddenFile);
        const auto bytes = text.toUTF8();
        if (! temp.getFile().replaceWithData (bytes.getAddress(), bytes.sizeInBytes() - 1))
            problem = "cannot write " + temp.getFile().getFullPathName();
        else if (! temp.overwriteTargetFileWithTemporary())
            problem = "cannot replace it";
    }

    if (problem.isNotEmpty())
        log ("[HeadlessBench] done marker " + outFile.getFullPathName() + " could not be written: " + problem);
}

// The single exit of the bench. Only the first call counts, so the first outcome is the one
// reported; state changes before anything else so that a call made during the cleanup returns at
// once.
void HeadlessBench::finish (const juce::String& text)
{
    if (state == finished)
        return;

    state = finished;
    stopTimer();
    // Takes the run's hooks out of the rack before anything else is reset.
    run.reset();

    auto& rack = engine.rackEngine;
    // Cleared whatever the outcome, including a bench refused before it touched the rack, so a
    // test signal that was on beforehand is off afterwards.
    rack.histogramEnabled.store (false, std::memory_order_release);
    rack.testSignal.store (0, std::memory_order_release);
    rack.discontinuityDetect.store (false, std::memory_order_release);
    if (spec.diagInstrumentation)
    {
        // Zeroing the stamp ends the detailed timing, and the update right after lets the rack act
        // on it, since no further tick will.
        rack.detailTimingStamp.store (0, std::memory_order_relaxed);
        rack.updateTimingSwitches (juce::Time::getMillisecondCounter());
    }

    if (spec.tame)
        engine.backgroundTamer.stop();

    // Written before onDone is posted, so the callback can already read the marker.
    writeMarker (markerText (text));
    log ("[HeadlessBench] finished: " + text);

    if (onDone)
    {
        // Posted instead of called, because finish() may be running inside begin(), a timer tick
        // or the A/B callback, and onDone may delete this object. The explicit nullptr is needed
        // as a moved-from std::function is not guaranteed to be empty.
        auto done = std::move (onDone);
        onDone = nullptr;
        juce::MessageManager::callAsync (std::move (done));
    }
}
} // namespace ko
