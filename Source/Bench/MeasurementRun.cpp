/*
 * Carries one measurement from preparation to a finished file. arm() reads the rack's rate and
 * block size, loads the reference signal, hands it to the audio thread through the rack's atomics
 * and fills the static part of the record. Once the window has been collected, sealAndWrite()
 * judges the record, renders it and moves it to a name that must still be free. The flags armed,
 * collected and sealed enforce that order. detach() withdraws the signal and frees it only after
 * seeing the audio callback outside its block.
 */
#include "Bench/MeasurementRun.h"

#include "Bench/BenchPaths.h"
#include "Bench/BenchText.h"
#include "Bench/Records/RunWriter.h"
#include "Engine/AudioEngine.h"
#include "Platform/DurableFile.h"
#include "Probe/ThreadCpuClock.h"
#include "Probe/TscClock.h"
#include "Rack/RackEngine.h"
#include "Tuning/CpuTopology.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ko
{
namespace
{
juce::String wholeHz (double rate)
{
    return juce::String (static_cast<juce::int64> (std::llround (rate)));
}

// Signals given up on a drain timeout. The audio thread may still read them, so they are
// never freed; the list only keeps them reachable.
std::vector<std::unique_ptr<ReferenceSignal>>& abandonedSignals()
{
    static std::vector<std::unique_ptr<ReferenceSignal>> list;
    return list;
}

// Compares whole path steps after turning backslashes into slashes: "a\..\b" is caught, while a
// name such as "take..2.wav" passes.
bool hasParentStep (const juce::String& text)
{
    juce::StringArray steps;
    steps.addTokens (text.replaceCharacter ('\\', '/'), "/", {});
    return steps.contains ("..");
}
} // namespace

MeasurementRun::MeasurementRun (AudioEngine& engine, Options o) : MeasurementRun (engine.rackEngine, std::move (o)) {}

MeasurementRun::MeasurementRun (RackEngine& r, Options o) : rack (r), options (std::move (o)) {}

MeasurementRun::~MeasurementRun()
{
    // A run destroyed with its window still open stops the aggregator first, while the rack and
    // the reference signal are both still in place. The aggregator was built on rack.probe, so the
    // rack has to outlive the run.
    if (aggregator != nullptr && windowOpen && ! collected)
    {
        rack.probe.disarm();
        aggregator->stopAndCollect();
    }

    detach();
    aggregator.reset();
}

void MeasurementRun::detach()
{
    if (detached)
        return;

    detached = true;
    rack.probe.disarm();
    rack.discontinuityDetect.store (false, std::memory_order_release);

    // Without an install the rack's slot never received this pointer, so there is no reader to
    // wait for and the signal can go at once.
    if (! referenceInstalled)
    {
        reference.reset();
        return;
    }

    // The slot is cleared and the rack's in-callback flag then read, while the rack sets
    // the flag and then reads the slot: each side a store followed by a load of the
    // other's variable. Only sequentially consistent operations on both sides keep the
    // two from passing each other, which is what makes "flag seen false" mean "no
    // callback still holds the old pointer".
    rack.testSignal.store (RackTestSignals::none, std::memory_order_seq_cst);
    rack.loopSource.store (nullptr, std::memory_order_seq_cst);

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + drainWaitMs;
    bool drained = false;

    // The flag is read before the deadline, so a callback that ends during the last sleep still
    // counts as drained. The wait blocks the message thread for roughly drainWaitMs at worst; a
    // block of 512 samples at 48000 Hz lasts about 10.7 ms, so a running callback normally leaves
    // long before that.
    for (;;)
    {
        if (! rack.inProcessBlock.load (std::memory_order_seq_cst))
        {
            drained = true;
            break;
        }

        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            break;

        juce::Thread::sleep (1);
    }

    referenceInstalled = false;

    if (drained)
    {
        reference.reset();
        return;
    }

    abandonedSignals().push_back (std::move (reference));
    juce::Logger::writeToLog ("[MeasurementRun] processBlock did not drain within " + juce::String (drainWaitMs)
             + " ms; reference buffer intentionally leaked (the only alternative is a use-after-free on the "
               "audio thread)");
}

int MeasurementRun::abandonedSignalCount()
{
    return static_cast<int> (abandonedSignals().size());
}

juce::File MeasurementRun::targetDirectory() const
{
    return options.calibrationRun ? BenchPaths::getCalibrationDir (options.benchRoot)
                                  : BenchPaths::getRunsDir (options.benchRoot);
}

std::uint64_t MeasurementRun::seriesCapacityFor (double rate, int block, int measureSeconds)
{
    // 48000 Hz with blocks of 64 for 60 s gives 750 x 60 x 1.25 = 56250. Blocks of 512 give
    // 7031.25, which is raised to 16000, as is the 0 used for a block size of 0.
    auto capacity = block > 0 ? rate / block * measureSeconds * 1.25 : 0.0;
    capacity = std::clamp (capacity, 16000.0, 4000000.0);
    return static_cast<std::uint64_t> (capacity);
}

juce::File MeasurementRun::resolveSignalFile (const juce::File& benchRoot, const juce::String& value, juce::String& why)
{
    why.clear();
    auto text = value.trim();
    // One quote is removed from each end independently; the second trim then drops blanks that
    // stood inside the quotes.
    if (text.startsWithChar ('"'))
        text = text.substring (1);
    if (text.endsWithChar ('"'))
        text = text.dropLastCharacters (1);
    text = text.trim();

    if (text.isEmpty())
    {
        why = "signalfile is empty";
        return {};
    }

    // Tested before the branches below, so absolute values are refused for a ".." step too.
    if (hasParentStep (text))
    {
        why = "signalfile=" + text + " may not contain \"..\"";
        return {};
    }

    if (text.startsWithChar ('/') || text.startsWithChar ('~'))
    {
        auto file = BenchPaths::absolutePath (text);
        if (file == juce::File())
            why = "signalfile=" + text + " is not an absolute path";
        return file;
    }

    const auto signals = BenchPaths::getSignalsDir (benchRoot);
    // Resolved against the bench root, not the signals folder, so the value has to spell out the
    // folders itself; a bare "tone.wav" is refused. Whether the file exists is left to arm().
    const auto file = benchRoot.getChildFile (text);

    if (benchRoot == juce::File() || ! file.isAChildOf (signals))
    {
        why = "signalfile=" + text + " is not below Bench/Signals";
        return {};
    }

    return file;
}

bool MeasurementRun::arm (juce::String& error)
{
    error.clear();
    // A failed attempt leaves this flag false, so arm() can be called again.
    if (armed)
        return true;

    sampleRate = rack.sampleRate.load (std::memory_order_acquire);
    blockSize = rack.blockSize.load (std::memory_order_acquire);
    audioCoresMask = rack.coreMask;

    // Written as a negated positive test so that a NaN rate is refused as well.
    if (! (sampleRate > 0.0 && blockSize > 0))
    {
        error = "audio device reports no sample rate / block size (device not prepared)";
        return false;
    }

    if (TscClock::facts().method.isEmpty())
    {
        TscClock::calibrate();
        ThreadCpuClock::probe();
    }

    // Comes before the clock facts are copied into the record, so that the copy is taken after the
    // clock was turned off.
    if (! options.cpuTime)
        ThreadCpuClock::forceOff ("cpu_timer_disabled_by_spec(cputime=0)");

    const auto& tsc = TscClock::facts();
    record.tscFacts = tsc;
    record.cpuFacts = ThreadCpuClock::facts();
    // -1 marks a missing rate in the record, while the aggregator's options below receive tscHz
    // unchanged.
    record.cpuTicksHz = tsc.tscHz > 0.0 ? tsc.tscHz : -1.0;
    // The conditional binds last: the result is true only when the rate is exact, positive and
    // invariant.
    record.cpuTicksHzAssertOk = tsc.exact && tsc.tscHz > 0.0 ? tsc.invariant : false;
    // Has to stay equal to InstrumentCalibration::probeSequenceIdText, which identifies the
    // sequence for calibrations and runs alike.
    record.probeSequenceId = "seq1:entry+join+exit+tail";

    const auto& file = options.signalFile;
    if (file == juce::File() || ! file.existsAsFile())
    {
        error = "reference signal missing (" + file.getFullPathName() + ")";
        return false;
    }

    reference = std::make_unique<ReferenceSignal>();
    if (! reference->load (file))
    {
        // The text reads the reference's own error, so it is built before the reference is
        // released.
        error = "reference signal unusable (" + reference->info.error + ": " + file.getFullPathName() + ")";
        reference.reset();
        return false;
    }

    const auto& info = reference->info;
    // Half a hertz of tolerance: 44100 against 44100.4 matches, 44100 against 48000 does not. A
    // signal without a positive rate counts as a mismatch.
    const auto ratesMatch = info.sampleRate > 0.0 && sampleRate > 0.0 && std::abs (info.sampleRate - sampleRate) <= 0.5;

    if (! ratesMatch && options.signalSampleRatePolicy == 0)
    {
        error = "signal sample rate " + wholeHz (info.sampleRate) + " != device " + wholeHz (sampleRate)
                + " (signalsrpolicy=refuse)";
        reference.reset();
        return false;
    }

    record.signal = info;
    if (options.benchRoot != juce::File())
    {
        const auto relative = file.getRelativePathFrom (options.benchRoot).replaceCharacter ('\\', '/');
        // A signal outside the bench root gives a path starting with "..", and the name from
        // loading is then kept.
        if (relative.isNotEmpty() && ! relative.startsWith (".."))
            record.signal.file = relative;
    }
    record.playbackMode = ratesMatch ? "native" : "raw_no_resample";
    record.signalStartFrame = options.signalStartFrame;

    // The order matters: signal off, pointer in, signal on. A callback that reads loopedBuffer
    // with acquire ordering then also sees the new pointer.
    rack.probe.disarm();
    rack.testSignal.store (RackTestSignals::none, std::memory_order_release);
    rack.loopSource.store (reference.get(), std::memory_order_release);
    rack.testSignal.store (RackTestSignals::loopedBuffer, std::memory_order_release);
    rack.discontinuityDetect.store (options.click, std::memory_order_release);
    // From here on detach() must wait for the audio thread before freeing the reference.
    referenceInstalled = true;

    record.calib = options.calibration;
    record.isCalibrationRun = options.calibrationRun;

    aggregatorOptions = {};
    aggregatorOptions.periodMs = 50;
    aggregatorOptions.wallOverheadTicks = 0;
    aggregatorOptions.ownOverheadTicks = 0;
    aggregatorOptions.audioCoresMask = audioCoresMask;
    aggregatorOptions.ticksPerSecond = tsc.tscHz;
    aggregatorOptions.coreBound = 64;
    aggregatorOptions.seriesCapacity = seriesCapacityFor (sampleRate, blockSize, options.measureSeconds);

    // The options filled above are not passed here; they stay in the member until the window is
    // started.
    aggregator = std::make_unique<ProbeAggregator> (rack.probe);

    record.envStatic = EnvSampler::readStaticInfo();
    record.samplerPeriodMs = options.envPeriodMs;
    record.samplerThermalPolling = options.envThermal;
    record.samplerForeignProcesses = options.envForeign;
    record.samplerEnabled = options.envSampling;
    record.audioCoresMask = audioCoresMask;

    fillStaticRecordFields();

    const auto target = targetDirectory();
    // The run id is made against this folder, so it is created first. A failure does not stop the
    // arming, because sealAndWrite() tries again and reports it.
    target.createDirectory();
    record.runId = RunWriter::makeRunId (juce::Time::getCurrentTime(), options.label, options.phaseId, target);

    armed = true;
    return true;
}

void MeasurementRun::fillStaticRecordFields()
{
    // One instant feeds the local time, the UTC time and the offset, so the three agree. An offset
    // of 5 h 30 min is stored as 330.
    const auto now = juce::Time::currentTimeMillis();
    const juce::Time t (now);

    record.label = options.label;
    record.operatorNote = options.note;
    record.startedLocal = bench::nowIso8601Local (t);
    record.startedUtc = bench::nowIso8601Utc (t);
    record.tzOffsetMin = t.getUTCOffsetSeconds() / 60;
    record.windowS = options.measureSeconds;
    record.settleS = options.settleSeconds;
    record.processKind = options.harness;
    record.benchDirSource = options.benchDirSource;

    record.protocolId = options.protocolId;
    record.protocolKind = options.protocol;
    record.phase = options.phaseId;
    record.phaseIndex = options.phaseIndex;
    record.phaseTotal = options.phaseTotal;
    record.role = options.phaseRole;
    record.variantKey = options.variantKey;
    record.variantValue = options.variantValue;
    record.prevControlRunId = options.prevControlRunId;
    record.warmup = options.warmup;

    record.ringCapacity = 65536;
    // The time one block may take: 512 samples at 48000 Hz give about 10666.7 us. -1 marks an
    // unknown budget.
    record.budgetUs = sampleRate > 0.0 && blockSize >= 1 ? blockSize * 1000000.0 / sampleRate : -1.0;

    const auto& cores = CpuTopology::getLogicalCoresOrderedByPerformance();
    if (! cores.empty())
    {
        // The highest efficiency class present counts as P and everything else as E. Eight logical
        // cores of class 1 and four of class 0 give 8 and 4; with a single class, coresE is 0.
        const auto best = std::max_element (cores.begin(), cores.end(), [] (const auto& a, const auto& b)
                                            { return a.efficiencyClass < b.efficiencyClass; })->efficiencyClass;
        const auto p = std::count_if (cores.begin(), cores.end(), [best] (const auto& c) { return c.efficiencyClass == best; });
        record.coresP = static_cast<int> (p);
        record.coresE = static_cast<int> (cores.size()) - record.coresP;
    }
}

void MeasurementRun::injectRunOwnedConfigKeys (std::map<juce::String, juce::String>& cfg) const
{
    cfg["cfg.chain_mode"] = options.chainMode;
    cfg["cfg.process_kind"] = options.harness;
    cfg["cfg.audio_cores_mask"] = bench::fmtMask (audioCoresMask);
    cfg["cfg.audio_thread_core_efficiency_class"] = {};
}

MeasurementRun::SealResult MeasurementRun::sealAndWrite()
{
    SealResult result;

    // Returns without setting sealed, so the call can be repeated once the window has been
    // collected.
    if (! collected)
    {
        result.error = "sealAndWrite() called before endWindow(); nothing measured";
        return result;
    }

    if (sealed)
    {
        result.error = "run already sealed";
        return result;
    }

    // Every exit from here on marks the run sealed, failures included: a failed write cannot be
    // retried on the same run.
    const auto finish = [this, &result]
    {
        sealed = true;
        return result;
    };

    // Runs before rendering so that the verdict becomes part of the written file.
    if (options.gate)
        options.gate (record);
    else
        ValidityGate::evaluate (record, options.gateThresholds);

    const auto directory = targetDirectory();
    directory.createDirectory();

    if (record.runId.isEmpty())
    {
        result.error = "run id is empty";
        return finish();
    }

    if (! directory.isDirectory())
    {
        if (const auto made = directory.createDirectory(); made.failed() || ! directory.isDirectory())
        {
            result.error = "cannot create runs directory: " + made.getErrorMessage();
            return finish();
        }
    }

    const auto finalFile = directory.getChildFile (record.runId + ".run.txt");
    // Sits in the same folder as the final file, so the last step is a rename and a partly written
    // run never appears under the final name.
    const auto tempFile = directory.getChildFile (record.runId + ".run.tmp");
    result.file = finalFile.getFullPathName();

    // An early refusal that saves the rendering and writing; the move below still guards against a
    // name taken in the meantime.
    if (finalFile.exists())
    {
        result.error = "refusing to overwrite an existing run: " + finalFile.getFullPathName();
        return finish();
    }

    juce::String renderError;
    const auto bytes = RunWriter::render (record.toKeyValues(), record.probe, renderError);
    if (renderError.isNotEmpty())
    {
        result.error = renderError;
        return finish();
    }

    if (tempFile.exists() && ! tempFile.deleteFile())
    {
        result.error = "cannot clear stale temp file: " + tempFile.getFullPathName();
        return finish();
    }

    if (juce::String failedAt; ! platform::writeAndSync (tempFile, bytes, failedAt))
    {
        if (failedAt == "open")
        {
            result.error = "cannot open temp file: " + tempFile.getFullPathName();
        }
        else
        {
            tempFile.deleteFile();
            result.error = "write failed (disk full?): " + tempFile.getFullPathName();
        }
        return finish();
    }

    // ok becomes true only here. result.file was filled earlier and is set even when the move
    // fails, so callers have to look at ok.
    switch (platform::moveWithoutReplacing (tempFile, finalFile))
    {
        case platform::MoveResult::moved:
            result.ok = true;
            break;
        case platform::MoveResult::targetExists:
            // Another process took the name after the check above: its file stays.
            tempFile.deleteFile();
            result.error = "refusing to overwrite an existing run: " + finalFile.getFullPathName();
            break;
        case platform::MoveResult::failed:
            tempFile.deleteFile();
            result.error = "rename failed: " + tempFile.getFullPathName() + " -> " + finalFile.getFullPathName();
            break;
    }

    return finish();
}

} // namespace ko
