#include "Rack/RackEngine.h"

#include "Platform/HostClock.h"
#include "Probe/CalibrationProbe.h"
#include "Rack/RackChannelManagement.h"
#include "Tuning/CpuTopology.h"
#include "Tuning/RackCorePlacement.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <algorithm>

namespace ko
{
namespace
{
constexpr int minimumBlockSamples = 16;
constexpr float minus3dB = 0.70710677f;

// processBlock's flag for the heartbeat watchdog and the bench: set on entry, cleared
// on every way out, unwinding included.
struct InProcessBlockScope
{
    // Sequentially consistent: a measurement run clears the loop-source slot and then
    // reads this flag; the store here must not pass the slot load that follows it.
    explicit InProcessBlockScope (std::atomic<bool>& f) : flag (f) { flag.store (true, std::memory_order_seq_cst); }
    ~InProcessBlockScope() { flag.store (false, std::memory_order_release); }
    std::atomic<bool>& flag;
};

// The longest block every plugin was prepared for: the channel graphs prepare their
// nodes for at least 256 samples.
int pluginBlockSamples (int samplesPerBlock)
{
    return std::max (256, samplesPerBlock);
}

// Twice that, the same length the channel graphs size their buffers for.
int workBufferCapacity (int samplesPerBlock)
{
    return 2 * pluginBlockSamples (samplesPerBlock);
}

// Makes a buffer that was sized for the capacity in prepare use numSamples samples
// (at most the capacity). Without keeping the content the buffer only lays its channels
// out again inside the memory it has; keeping it would reallocate and copy for every
// block longer than the one before. The work buffers are refilled every block, so
// nothing of the previous one is needed.
void useSampleCount (juce::AudioBuffer<float>& buffer, int numSamples)
{
    if (buffer.getNumSamples() != numSamples)
        buffer.setSize (buffer.getNumChannels(), numSamples, false, false, true);
}

// Copies one channel honouring the source's clear mark (copyFrom clears instead).
void copyChannel (juce::AudioBuffer<float>& dest, int destChannel, const juce::AudioBuffer<float>& source,
                  int sourceChannel, int sourceStart, int numSamples)
{
    dest.copyFrom (destChannel, 0, source, sourceChannel, sourceStart, numSamples);
}
} // namespace

RackEngine::RackEngine (juce::AudioPluginFormatManager& manager)
    : ProcessorDefaults<> (BusesProperties()
                                .withInput ("Main", juce::AudioChannelSet::discreteChannels (maxDeviceChannels), true)
                                .withOutput ("Main", juce::AudioChannelSet::discreteChannels (maxDeviceChannels), true)),
      formatManager (manager)
{
    setPlayHead (&tempoPlayHead);

    for (size_t i = 0; i < channelWorker.size(); ++i)
    {
        channelWorker[i].store (-1, std::memory_order_relaxed);
        channelCore[i].store (-1, std::memory_order_relaxed);
    }

    const auto placement = RackCorePlacement::choose (RackCorePlacement::fromSystem());

    for (const auto& note : placement.notes)
        juce::Logger::writeToLog (note);

    audioCore = placement.audioCore;
    coreMask = placement.coreMask;
    uiCore = -1;

    if (! placement.workerCores.empty())
    {
        workerPool = std::make_unique<RealtimeWorkerPool> (placement.workerCores);

        // A pool that could not start its threads would only run everything on the
        // calling thread; the serial path does the same without the dispatch.
        if (workerPool->getNumWorkers() == 0)
            workerPool.reset();
    }
    else
    {
        juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 (
            "[RackEngine] sin cores libres para workers (m\xc3\xa1quina de pocos cores) -> rack SERIAL, no se crea el pool")));
    }

    tasks.reserve (maxTimedChannels);

    juce::StringArray coreList;

    if (workerPool != nullptr)
        for (const auto core : placement.workerCores)
            coreList.add (juce::String (core));

    juce::Logger::writeToLog ("[RackEngine] Worker pool started: "
                              + juce::String (workerPool != nullptr ? workerPool->getNumWorkers() : 0)
                              + " workers on cores [" + coreList.joinIntoString (",") + "]"
                              + ", audio callback on core " + juce::String (audioCore)
                              + " (hybrid topology: " + (CpuTopology::hasHybridTopology() ? "YES" : "no") + ")");
}

RackEngine::~RackEngine()
{
    setPlayHead (nullptr);

    // The channels go the way a removed channel goes, their plugins released before
    // they are destroyed, not by the graphs' own clean-up.
    RackChannelManagement (*this).clearAllChannels();

    lptOrder.clear();
    orderedTasks.clear();
    lptCosts.clear();
    tasks.clear();
    midiBuffers.clear();
    workerPool.reset();
    tapBuffers.clear();
    workBuffers.clear();
    inputCopy.setSize (0, 0);
}

//==============================================================================
void RackEngine::prepareToPlay (double newSampleRate, int newBlockSize)
{
    const auto rate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    const auto samplesPerBlock = newBlockSize >= 1 ? newBlockSize : 256;
    sampleRate.store (rate);
    blockSize.store (samplesPerBlock);

    const auto ins = std::max (2, deviceInputs.load());
    const auto outs = std::max (2, deviceOutputs.load());
    setPlayConfigDetails (ins, outs, rate, samplesPerBlock);

    const juce::ScopedLock lock (getCallbackLock());
    const auto copyChannels = std::max ({ maxDeviceChannels, ins, outs });
    const auto capacity = workBufferCapacity (samplesPerBlock);

    if (inputCopy.getNumChannels() != copyChannels || inputCopy.getNumSamples() != capacity)
        inputCopy.setSize (copyChannels, capacity);

    inputCopy.clear();
    resizeWorkBuffersForChannelCount (channels.size(), samplesPerBlock);

    for (auto* channel : channels)
        if (channel != nullptr && channel->graph != nullptr)
            prepareChain (*channel, rate, samplesPerBlock);

    resetBlockRing();
    for (auto& cost : costEma)
        cost.store (0.0f, std::memory_order_relaxed);

    juce::Logger::writeToLog ("RackEngine::prepareToPlay sr=" + juce::String (rate, 0) + " block="
                              + juce::String (samplesPerBlock) + " ins=" + juce::String (ins) + " outs="
                              + juce::String (outs) + " rackChannels=" + juce::String (channels.size()));
}

void RackEngine::prepareChain (RackChannel& channel, double rate, int samplesPerBlock)
{
    auto& graph = *channel.graph;
    graph.setPlayHead (&tempoPlayHead);
    graph.setRateAndBufferSizeDetails (rate, samplesPerBlock);
    graph.prepareToPlay (rate, samplesPerBlock);
}

void RackEngine::releaseResources()
{
    const juce::ScopedLock lock (getCallbackLock());

    for (auto* channel : channels)
        if (channel != nullptr && channel->graph != nullptr)
            channel->graph->releaseResources();

    inputCopy.setSize (0, 0);

    for (auto& buffer : workBuffers)
        buffer.setSize (0, 0);

    for (auto& buffer : tapBuffers)
        buffer.setSize (0, 0);
}

void RackEngine::resizeWorkBuffersForChannelCount (int count, int samplesPerBlock)
{
    const juce::ScopedLock lock (getCallbackLock());
    const auto entries = (size_t) std::max (0, count);

    workBuffers.resize (entries);
    tapBuffers.resize (entries);
    midiBuffers.resize (entries);
    tasks.resize (entries);
    inputsFilled.assign (entries, 1);
    lptOrder.resize (entries, 0);
    orderedTasks.resize (entries);
    lptCosts.resize (entries);
    lptOrderCount = -1;

    const auto capacity = workBufferCapacity (samplesPerBlock);
    blockCapacity = capacity;
    pieceSamples = pluginBlockSamples (samplesPerBlock);

    if (entries == 0)
        return;

    const auto present = std::min (entries, (size_t) channels.size());

    for (size_t i = 0; i < present; ++i)
    {
        if (channels.getUnchecked ((int) i) == nullptr)
            continue;

        const auto width = channels.getUnchecked ((int) i)->numChannels;
        workBuffers[i].setSize (width + sidechainChannels, capacity, false, false, true);
        workBuffers[i].clear();
        tapBuffers[i].setSize (width, capacity, false, false, true);
        tapBuffers[i].clear();
        midiBuffers[i].ensureSize (midiBufferBytes);
        midiBuffers[i].clear();

        const auto index = (int) i;
        tasks[i] = [this, index] { runChannelTask (index); };
    }
}

//==============================================================================
int RackEngine::addChannel (RackChannel::ChannelType type)
{
    return RackChannelManagement (*this).addChannel (type);
}

int RackEngine::findFirstFreeInputChannel (int width) const
{
    return RackChannelManagement::findFirstFreeChannel (*this, width, true);
}

int RackEngine::findFirstFreeOutputChannel (int width) const
{
    return RackChannelManagement::findFirstFreeChannel (*this, width, false);
}

void RackEngine::recomputeOutputTapFlag()
{
    RackChannelManagement (*this).recomputeOutputTapFlag();
}

void RackEngine::rewriteSidechainsForChannelRemovalLocked (int removed)
{
    RackChannelManagement (*this).rewriteSidechainsForChannelRemoval (removed);
}

void RackEngine::removeChannel (int index)
{
    RackChannelManagement (*this).removeChannel (index);
}

void RackEngine::clearAllChannels()
{
    RackChannelManagement (*this).clearAllChannels();
}

bool RackEngine::restoreFromXml (const juce::XmlElement& rack)
{
    if (! RackChannelManagement (*this).restoreFromXml (rack))
        return false;

    // Every Channel child has made exactly one channel, in document order, of the type
    // its element reads as: each now reads the rest of its own element (name, flags,
    // colour, slots). Routes come back unchecked, so the tap wishes are recomputed once
    // all of them are in.
    int index = 0;

    for (const auto* child : rack.getChildIterator())
        if (child->getTagName().equalsIgnoreCase ("Channel") && index < channels.size())
            channels.getUnchecked (index++)->restoreFromXml (*child);

    recomputeOutputTapFlag();
    return true;
}

void RackEngine::applyAllTempoSync (double bpm)
{
    for (auto* channel : channels)
        for (int slot = 0; slot < RackChannel::numSlots; ++slot)
            channel->applyTempoSync (slot, bpm);
}

void RackEngine::setAudioWorkgroup (const platform::AudioWorkgroup& workgroup)
{
    if (workerPool != nullptr)
        workerPool->setWorkgroup (workgroup);
}

void RackEngine::updateTimingSwitches (std::uint32_t now)
{
    const auto fresh = [now] (std::uint32_t stamp) { return now - stamp < timingStampFreshMs; };
    const auto slotStamp = (std::uint32_t) stripPollStampMs.load (std::memory_order_relaxed);
    const auto detailStamp = detailTimingStamp.load (std::memory_order_relaxed);

    slotTimingEnabled.store (slotStamp == 0 || fresh (slotStamp), std::memory_order_relaxed);

    const auto detail = detailStamp != 0 && fresh (detailStamp);
    detailTimingEnabled.store (detail, std::memory_order_relaxed);

    if (workerPool != nullptr)
        workerPool->setTelemetry (detail);
}

RackEngine::ProcessBlockTimingStats RackEngine::getProcessBlockTimingStats() const
{
    return computeTimingStats (sampleRate.load (std::memory_order_relaxed), blockSize.load (std::memory_order_relaxed));
}

//==============================================================================
void RackEngine::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    // The rack runs in single precision only; a double-precision block is silence.
    buffer.clear();
}

void RackEngine::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const InProcessBlockScope inBlock (inProcessBlock);
    BlockProbe::Scratch scratch {};
    const auto probing = probe.isArmed();
    const auto numSamples = buffer.getNumSamples();

    if (numSamples < 1)
    {
        if (probing)
            probe.countSkipped (BlockCategory::zero_samples);

        return;
    }

    if (probing)
    {
        scratch.entryTicks = BlockProbe::nowTicks();
        probe.beginBlock (scratch, numSamples);
    }

    const auto rate = sampleRate.load (std::memory_order_relaxed);
    noteCallbackArrival (platform::nowNanos(), numSamples, rate);

    if (numSamples < minimumBlockSamples)
    {
        buffer.clear();

        if (probing)
            probe.countSkipped (BlockCategory::undersize);

        return;
    }

    const juce::GenericScopedTryLock<juce::CriticalSection> lock (getCallbackLock());

    if (! lock.isLocked())
    {
        buffer.clear();

        if (probing)
            probe.countSkipped (BlockCategory::lock_failed);

        return;
    }

    if (channels.isEmpty())
    {
        if (probing)
            BlockProbe::markStart (scratch);

        buffer.clear();
        recordEmptyBlock();

        if (probing)
        {
            BlockProbe::markEnd (scratch);
            probe.commit (scratch, BlockCategory::no_work, numSamples);
        }

        return;
    }

    const auto tStart = platform::nowNanos();
    CalibrationProbe::BlockSpan calibration;

    if (probing)
    {
        BlockProbe::markStart (scratch);
        CalibrationProbe::audioThreadBegin (calibration);
    }

    const auto detail = detailTimingEnabled.load (std::memory_order_relaxed);
    std::uint64_t prepareNanos = 0, processNanos = 0;

    // A block longer than the plugins were prepared for (a device whose period grew
    // without a new prepare) runs in pieces: no buffer grows here, and no plugin sees
    // more samples than it was prepared for.
    const auto pieceLength = std::max (minimumBlockSamples, std::min ({ pieceSamples, blockCapacity, inputCopy.getNumSamples() }));

    for (int start = 0; start < numSamples; start += pieceLength)
    {
        const auto n = std::min (pieceLength, numSamples - start);
        const auto tPieceStart = detail ? platform::nowNanos() : tStart;
        int numInputs = 0;
        copyDeviceInputs (buffer, start, n, numInputs);

        if (testSignal.load (std::memory_order_relaxed) != none && inputCopy.getNumChannels() > 0)
        {
            bool looped = false;

            if (renderTestSignal (inputCopy.getWritePointer (0), n, rate, looped))
            {
                // A test signal feeds every input.
                for (int j = 1; j < numInputs; ++j)
                    inputCopy.copyFrom (j, 0, inputCopy, 0, 0, n);

                if (looped && probing)
                    scratch.flags = static_cast<std::uint16_t> (scratch.flags | BlockProbe::referenceWrapped);
            }
        }

        buffer.clear (start, n);
        fillChannelInputs (midi, start, numInputs, n);

        const auto tPrepared = detail ? platform::nowNanos() : tPieceStart;
        // Timed in detail, the output sum stays a phase of its own, after the chains.
        const auto summed = runChains (scratch, probing, detail ? nullptr : &buffer, start, n);
        tempoPlayHead.advance (n, rate);
        const auto tProcessed = detail ? platform::nowNanos() : tPrepared;
        prepareNanos += tPrepared - tPieceStart;
        processNanos += tProcessed - tPrepared;

        if (! summed)
        {
            if (outputTapNeeded.load (std::memory_order_acquire))
                keepOutputTaps (n);

            sumIntoOutputs (buffer, start, n);
        }
    }

    if (outputSilenced.load (std::memory_order_acquire))
        buffer.clear();

    const auto tEnd = platform::nowNanos();

    if (probing)
    {
        BlockProbe::markEnd (scratch);
        CalibrationProbe::audioThreadTick (calibration, scratch.startTicks, scratch.endTicks);
    }

    recordBlock (tStart, tStart + prepareNanos, tStart + prepareNanos + processNanos, tEnd, numSamples, rate, detail);

    if (discontinuityDetect.load (std::memory_order_relaxed) && buffer.getNumChannels() > 0)
        detectDiscontinuities (buffer);

    if (probing)
        probe.commit (scratch, BlockCategory::measured, numSamples);
}

void RackEngine::copyDeviceInputs (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int& numInputs)
{
    numInputs = std::min (inputCopy.getNumChannels(), buffer.getNumChannels());

    for (int j = 0; j < numInputs; ++j)
        copyChannel (inputCopy, j, buffer, j, start, numSamples);
}

void RackEngine::fillChannelInputs (const juce::MidiBuffer& midi, int start, int numInputs, int numSamples)
{
    pieceMidi = &midi;
    pieceStart = start;
    pieceInputs = numInputs;
    pieceLength = numSamples;

    // A channel's inputs are filled by its own task, right before its chain runs: the
    // copies then run in parallel on the workers, the workers are woken without waiting
    // for them, and the chain finds its buffer warm. A channel whose plugins take a
    // sidechain is filled here, before any chain runs: its feeds read other channels'
    // taps, which their chains write while they run.
    const auto count = std::min ({ (size_t) channels.size(), workBuffers.size(), inputsFilled.size(), tasks.size() });

    for (size_t i = 0; i < count; ++i)
    {
        auto* channel = channels.getUnchecked ((int) i);
        auto& filled = inputsFilled[i];
        filled = 1;

        if (channel == nullptr || channel->graph == nullptr || workBuffers[i].getNumChannels() < 1)
            continue;

        const auto& busInfo = channel->graph->slotBusInfo;
        const auto takesSidechain = std::any_of (busInfo.begin(), busInfo.end(),
                                                 [] (const ChannelGraph::SlotBusInfo& b) { return b.sidechainIns >= 1; });

        if (takesSidechain || ! tasks[i])
            fillChannelInput (i, true);
        else
            filled = 0;
    }
}

void RackEngine::fillChannelInput (size_t i, bool withSidechains)
{
    const auto numSamples = pieceLength;
    const auto numInputs = pieceInputs;
    const auto start = pieceStart;

    const auto fillFrom = [&] (juce::AudioBuffer<float>& work, int destChannel, int input)
    {
        if (input >= 0 && input < numInputs)
            copyChannel (work, destChannel, inputCopy, input, 0, numSamples);
        else
            work.clear (destChannel, 0, numSamples);
    };

    auto* channel = channels.getUnchecked ((int) i);
    auto& work = workBuffers[i];

    useSampleCount (work, numSamples);
    const auto& path = channel->activeRouting();
    const auto width = channel->numChannels;

    fillFrom (work, 0, path.firstInputCh);
    auto next = 1;

    if (width == RackChannel::stereo && work.getNumChannels() > 1)
    {
        fillFrom (work, 1, channel->monoInputLink ? path.firstInputCh : path.secondInputCh);
        next = 2;
    }

    // Only a chain with a slot that takes a sidechain hears its feeds.
    if (withSidechains)
    {
        for (int c = next; c < std::min (work.getNumChannels(), width + sidechainChannels); ++c)
            work.clear (c, 0, numSamples);

        feedSidechains (*channel, work, numSamples);
    }

    if (i < midiBuffers.size() && pieceMidi != nullptr)
    {
        auto& channelMidi = midiBuffers[i];
        channelMidi.clear();

        if (channel->hasMidiAcceptingSlot.load (std::memory_order_acquire))
        {
            // The events of this piece, at their positions inside it; the buffer was
            // given room for a block's worth in prepare.
            for (const auto event : *pieceMidi)
            {
                if (event.samplePosition < start)
                    continue;

                if (event.samplePosition >= start + numSamples)
                    break;

                channelMidi.addEvent (event.data, event.numBytes, event.samplePosition - start);
            }
        }
    }
}

void RackEngine::feedSidechains (RackChannel& channel, juce::AudioBuffer<float>& work, int numSamples)
{
    const auto numChannels = channels.size();
    const auto width = channel.numChannels;
    const auto& graph = *channel.graph;

    for (int s = 0; s < RackChannel::numSlots; ++s)
    {
        const auto route = channel.slots[(size_t) s].sidechain.load (std::memory_order_relaxed);

        if (route.sourceChannel < 0 || route.sourceChannel >= numChannels
            || channels.getUnchecked (route.sourceChannel) == nullptr)
            continue;

        const auto& source = *channels.getUnchecked (route.sourceChannel);
        const auto wanted = std::max (1, graph.slotBusInfo[(size_t) s].sidechainIns);
        const auto sourceWidth = source.numChannels;
        const juce::AudioBuffer<float>* from = nullptr;
        int start = 0;

        if (route.tap >= SidechainRoute::postSlot1 && route.tap <= SidechainRoute::postSlot3
            && source.graph != nullptr && source.graph->loadedSlotCount >= route.tap)
        {
            from = &source.graph->tapBuffers[(size_t) (route.tap - 1)];
        }
        else if (route.tap == SidechainRoute::preAll)
        {
            start = source.activeRouting().firstInputCh;

            if (start < 0)
                continue;

            from = &inputCopy;
        }
        else
        {
            // postAll, or a post-slot tap the source does not have: its output of the last block.
            if ((size_t) route.sourceChannel >= tapBuffers.size())
                continue;

            from = &tapBuffers[(size_t) route.sourceChannel];
        }

        if (from->getNumChannels() < 1 || from->getNumSamples() < 1)
            continue;

        const auto m = std::min (from->getNumSamples(), numSamples);
        const auto d = width + 2 * s;

        if (d + 1 >= work.getNumChannels())
            continue;

        if (sourceWidth == 1 && wanted == 2)
        {
            if (start < from->getNumChannels())
            {
                work.copyFrom (d, 0, *from, start, 0, m);
                work.copyFrom (d + 1, 0, *from, start, 0, m);
            }
        }
        else if (sourceWidth == 2 && wanted <= 1)
        {
            if (start + 1 < from->getNumChannels())
            {
                if (from->hasBeenCleared())
                {
                    work.clear (d, 0, m);
                }
                else
                {
                    work.copyFrom (d, 0, *from, start, 0, m);
                    work.addFrom (d, 0, *from, start + 1, 0, m);
                    work.applyGain (d, 0, m, minus3dB);
                }
            }
        }
        else
        {
            for (int k = 0; k < std::min (wanted, sourceWidth); ++k)
                if (start + k < from->getNumChannels())
                    work.copyFrom (d + k, 0, *from, start + k, 0, m);
        }
    }
}

bool RackEngine::runChains (BlockProbe::Scratch& scratch, bool probing, juce::AudioBuffer<float>* sumInto, int start,
                            int numSamples)
{
    int plugged = 0;

    for (const auto* channel : channels)
    {
        if (channel != nullptr && channel->graph != nullptr && channel->graph->hasAnySlotNode())
            if (++plugged >= 2)
                break;
    }

    const auto numTasks = tasks.size();

    if (workerPool != nullptr && plugged >= 2 && numTasks >= 2)
    {
        const std::vector<std::function<void()>>* toRun = &tasks;

        if (lptEnabled.load (std::memory_order_relaxed) && orderedTasks.size() == numTasks
            && lptOrder.size() == numTasks && lptCosts.size() == numTasks)
        {
            const auto cost = [this] (size_t k)
            { return k < costEma.size() ? costEma[k].load (std::memory_order_relaxed) : 0.0f; };
            auto reuse = lptOrderCount == (int) numTasks;

            for (size_t k = 0; reuse && k < numTasks; ++k)
                reuse = cost (k) == lptCosts[k];

            if (! reuse)
            {
                // Longest first, so the dearest chains start at once; equal costs keep rack order.
                for (size_t k = 0; k < numTasks; ++k)
                {
                    lptOrder[k] = (int) k;
                    lptCosts[k] = cost (k);
                }

                std::sort (lptOrder.begin(), lptOrder.end(), [&] (int a, int b)
                           {
                               const auto ca = lptCosts[(size_t) a], cb = lptCosts[(size_t) b];
                               return ca > cb || (ca == cb && a < b);
                           });

                for (size_t k = 0; k < numTasks; ++k)
                    orderedTasks[k] = tasks[(size_t) lptOrder[k]];

                lptOrderCount = (int) numTasks;
            }

            toRun = &orderedTasks;
        }

        if (probing)
            BlockProbe::markJoinIn (scratch);

        workerPool->dispatchAndWait (*toRun, (int) numTasks);

        if (probing)
            BlockProbe::markJoinOut (scratch);

        return false;
    }

    // Run serially, each channel's tap and sum follow its chain while its buffer is still
    // in the cache. Nothing reads the output taps while the chains run (a sidechain feed
    // was taken before the first chain), and the channels are summed in rack order as
    // after all of them, so the result is the same to the bit.
    const auto withTaps = outputTapNeeded.load (std::memory_order_acquire);

    for (size_t i = 0; i < numTasks; ++i)
    {
        if (! tasks[i])
            continue;

        runChannelTask ((int) i);

        if (sumInto == nullptr)
            continue;

        if (withTaps)
            keepOutputTap (i, numSamples);

        sumChannelIntoOutputs (i, *sumInto, start, numSamples);
    }

    return sumInto != nullptr;
}

void RackEngine::runChannelTask (int index)
{
    const auto i = (size_t) index;

    if (index < 0 || index >= channels.size() || i >= workBuffers.size() || i >= midiBuffers.size())
        return;

    auto* channel = channels.getUnchecked (index);

    if (channel == nullptr || channel->graph == nullptr)
        return;

    if (i < inputsFilled.size() && inputsFilled[i] == 0 && workBuffers[i].getNumChannels() >= 1)
        fillChannelInput (i, false);

    auto& graph = *channel->graph;
    const auto detail = detailTimingEnabled.load (std::memory_order_relaxed);

    if (index < maxTimedChannels && detail)
    {
        channelWorker[i].store (tlsWorkerIndex, std::memory_order_relaxed);
        channelCore[i].store (RealtimeWorkerPool::currentProcessorNumber(), std::memory_order_relaxed);
    }

    if (index < maxTimedChannels && (detail || lptEnabled.load (std::memory_order_relaxed)))
    {
        const auto t0 = platform::nowNanos();
        graph.processBlock (workBuffers[i], midiBuffers[i]);
        const auto t1 = platform::nowNanos();
        const auto ms = static_cast<float> (platform::nanosToSeconds (t1 - t0) * 1000.0);
        costEma[i].store (0.95f * costEma[i].load (std::memory_order_relaxed) + 0.05f * ms, std::memory_order_relaxed);

        if (detail)
            lastProcessMs[i].store (ms, std::memory_order_relaxed);

        return;
    }

    graph.processBlock (workBuffers[i], midiBuffers[i]);
}

void RackEngine::keepOutputTaps (int numSamples)
{
    for (size_t i = 0; i < (size_t) channels.size(); ++i)
        keepOutputTap (i, numSamples);
}

void RackEngine::keepOutputTap (size_t i, int numSamples)
{
    if (i >= (size_t) channels.size() || i >= workBuffers.size() || i >= tapBuffers.size())
        return;

    auto* channel = channels.getUnchecked ((int) i);

    if (channel == nullptr || channel->graph == nullptr)
        return;

    const auto width = std::min (channel->numChannels, workBuffers[i].getNumChannels());
    auto& tap = tapBuffers[i];

    // Sized in prepare for the channel's width and the capacity; a piece never exceeds it.
    if (tap.getNumChannels() < width || tap.getNumSamples() < numSamples)
        return;

    for (int c = 0; c < width; ++c)
        copyChannel (tap, c, workBuffers[i], c, 0, numSamples);
}

void RackEngine::sumIntoOutputs (juce::AudioBuffer<float>& buffer, int start, int numSamples)
{
    for (size_t i = 0; i < (size_t) channels.size(); ++i)
        sumChannelIntoOutputs (i, buffer, start, numSamples);
}

void RackEngine::sumChannelIntoOutputs (size_t i, juce::AudioBuffer<float>& buffer, int start, int numSamples)
{
    if (i >= (size_t) channels.size() || i >= workBuffers.size())
        return;

    auto* channel = channels.getUnchecked ((int) i);
    const auto& work = workBuffers[i];

    if (channel == nullptr || channel->graph == nullptr || work.hasBeenCleared())
        return;

    const auto numOutputs = buffer.getNumChannels();
    const auto addInto = [&] (int output, int workChannel)
    {
        if (output >= 0 && output < numOutputs && workChannel < work.getNumChannels())
            buffer.addFrom (output, start, work, workChannel, 0, numSamples);
    };

    const auto& path = channel->activeRouting();
    addInto (path.firstOutputCh, 0);

    if (channel->numChannels == RackChannel::stereo)
        addInto (path.secondOutputCh, 1);
}
} // namespace ko
