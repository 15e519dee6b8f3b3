/*
 * Runs one mono or stereo strip: input meter, plugin slots in order, padding delay, mute, output
 * meter. processBlock() calls the processors directly through slotNodes and not through the
 * framework's render sequence; the graph still owns and prepares the nodes and holds matching
 * connections. Slot edits take the callback lock, then rewire the chain and recompute the padding,
 * while switches and figures cross threads as atomics. A plugin change goes stage, install,
 * rebuild, release, which keeps preparing and destroying plugins outside that lock.
 * prepareToPlay() must size the buffers first, or blocks pass untouched.
 */
#include "Rack/ChannelGraph.h"

#include "Platform/HostClock.h"

#include "Foundation/SehGuard.h"
#include "Rack/PluginTeardown.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ko
{
namespace
{
// Starts at 1 because a default NodeID, whose uid is 0, marks an empty slot in slotNodeIds.
std::atomic<std::uint32_t> nextUid { 1 };

constexpr int minimumPreparedBlock = 256;
constexpr int pieceMidiBytes = 4096;

using Graph = juce::AudioProcessorGraph;

// True when any of the first numSamples samples of the channels is NaN or infinite
// (exponent bits all ones). Reads the channel pointers directly: no buffer view, so no
// channel-pointer array to allocate whatever the channel count.
bool anyNonFinite (const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    if (buffer.hasBeenCleared())
        return false;

    for (int c = 0; c < numChannels; ++c)
    {
        const auto* data = buffer.getReadPointer (c);
        std::uint32_t hit = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            // Copying the bits out avoids reading a float through an integer pointer, which is
            // undefined. The loop has no early exit; a hit is acted on only at the end of each
            // channel.
            std::uint32_t bits;
            std::memcpy (&bits, data + i, sizeof (bits));
            hit |= static_cast<std::uint32_t> ((bits & 0x7f800000u) == 0x7f800000u);
        }

        if (hit != 0)
            return true;
    }

    return false;
}

// A plugin counts as bypassed when its bypass parameter is not 0 (NaN and infinities
// included) or, without one, when its node is marked bypassed.
bool isNodeBypassed (const Graph::Node& node)
{
    const auto* processor = node.getProcessor();

    if (processor != nullptr)
    {
        if (const auto* bypass = processor->getBypassParameter())
        {
            const auto value = bypass->getValue();
            // Values up to the smallest normal float count as 0, so a denormal left in the
            // parameter does not bypass the plugin.
            return ! (std::isfinite (value) && std::abs (value) <= std::numeric_limits<float>::min());
        }
    }

    return node.isBypassed();
}

Graph::NodeID nextNodeId() noexcept
{
    return Graph::NodeID { allocateGlobalNodeId() };
}

// The internal processors run at the channel's width.
void setWidth (juce::AudioProcessor& processor, int numChannels)
{
    const auto set = juce::AudioChannelSet::canonicalChannelSet (numChannels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    processor.setBusesLayout (layout);
}
} // namespace

std::uint32_t allocateGlobalNodeId() noexcept
{
    // Relaxed order is enough: callers need a unique number, and no other data is published with
    // it.
    return nextUid.fetch_add (1, std::memory_order_relaxed);
}

ChannelGraph::SlotBusInfo ChannelGraph::SlotBusInfo::of (const juce::AudioProcessor& processor)
{
    SlotBusInfo info;
    info.totalIns = processor.getTotalNumInputChannels();
    info.mainIns = processor.getBusCount (true) > 0 ? processor.getChannelCountOfBus (true, 0) : 0;
    // Everything beyond the first input bus counts as sidechain: buses of 2 and 2 give totalIns 4,
    // mainIns 2, sidechainIns 2. A plugin without input buses gets 0 for both.
    info.sidechainIns = info.totalIns - info.mainIns;
    info.mainOuts = processor.getBusCount (false) > 0 ? processor.getChannelCountOfBus (false, 0) : 0;
    info.totalOuts = processor.getTotalNumOutputChannels();
    return info;
}

//==============================================================================
ChannelGraph::ChannelGraph (int width)
    : numChannels (juce::jlimit (1, 2, width))
{
    BusesLayout layout;
    // The inputs carry the strip's own channels first and then a sidechain feed for each slot; the
    // outputs carry the strip's channels alone.
    layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (numChannels + sidechainChannels));
    layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (numChannels));

    if (setBusesLayout (layout))
        setRateAndBufferSizeDetails (48000.0, minimumPreparedBlock);
    else
        setPlayConfigDetails (numChannels + sidechainChannels, numChannels, 48000.0, minimumPreparedBlock);

    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    const auto addInternal = [this] (std::unique_ptr<juce::AudioProcessor> processor, NodeID& id)
    {
        // The id is stored before the node is added, so the member is already valid for
        // rewireChain().
        id = nextNodeId();
        return addNode (std::move (processor), id, UpdateKind::async);
    };

    addInternal (std::make_unique<IO> (IO::audioInputNode), audioInputNodeId);
    addInternal (std::make_unique<IO> (IO::audioOutputNode), audioOutputNodeId);
    addInternal (std::make_unique<IO> (IO::midiInputNode), midiInputNodeId);

    auto in = std::make_unique<PeakMeterProcessor>();
    auto out = std::make_unique<PeakMeterProcessor>();
    auto muter = std::make_unique<ChannelMuteProcessor>();
    setWidth (*in, numChannels);
    setWidth (*out, numChannels);
    setWidth (*muter, numChannels);
    // Raw pointers are taken before ownership moves into the graph. They stay valid as long as the
    // nodes live, which the Node references below ensure.
    inMeter = in.get();
    outMeter = out.get();
    mute = muter.get();

    inMeterNode = addInternal (std::move (in), inMeterNodeId);
    outMeterNode = addInternal (std::move (out), outMeterNodeId);
    muteNode = addInternal (std::move (muter), muteNodeId);

    rewireChain();
}

ChannelGraph::~ChannelGraph()
{
    // The framework graph deletes the nodes; only our references go here.
    for (auto& node : slotNodes)
        node = nullptr;

    inMeterNode = outMeterNode = muteNode = nullptr;
}

const juce::String ChannelGraph::getName() const
{
    return "KO Channel";
}

//==============================================================================
void ChannelGraph::prepareToPlay (double sampleRate, int blockSize)
{
    // A missing rate falls back to 48000 and short blocks are raised to 256. The buffers hold
    // twice the block size, so a device block of 64 leads to pieces of up to 512 samples.
    const auto sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    const auto bs = std::max (blockSize, minimumPreparedBlock);
    const auto capacity = 2 * bs;

    // One second of delay plus a block and a small margin: at 48000 Hz and 256 samples that is
    // 48264. The buffer is reallocated only when its shape changes.
    const auto paddingLength = static_cast<int> (sr) + bs + 8;

    if (paddingBuffer.getNumChannels() != numChannels || paddingBuffer.getNumSamples() != paddingLength)
        paddingBuffer.setSize (numChannels, paddingLength);

    paddingBuffer.clear();
    paddingWritePos = 0;

    dryBuffer.setSize (numChannels, capacity);
    dryBuffer.clear();
    // A 10 ms fade: 480 samples at 48000 Hz, and at least 1 so that the fade never divides by
    // zero.
    timeBypassFadeSamples = std::max (1, static_cast<int> (sr * 0.01));

    // Allocated once for the widest plugin the strip will run; runSlotWide() turns away anything
    // wider, because growing the buffer there would allocate during a block.
    scratchChannelCapacity = std::max (numChannels, 48) + sidechainChannels;
    slotScratch.setSize (scratchChannelCapacity, capacity);
    slotScratch.clear();

    for (auto& tap : tapBuffers)
    {
        tap.setSize (numChannels, capacity);
        tap.clear();
    }

    // Reserves room so that splitting a long block does not allocate while its events fit in these
    // bytes.
    pieceMidi.ensureSize (pieceMidiBytes);
    pieceMidi.clear();
    blockCapacity = capacity;

    // Prepares every node at (sr, bs): plugins always see blocks of at least 256.
    juce::AudioProcessorGraph::prepareToPlay (sr, bs);

    const juce::ScopedLock lock (getCallbackLock());
    // Comes last because it depends on the new block size and padding length, and on latencies
    // that plugins may change while being prepared.
    recomputePadding();
}

//==============================================================================
void ChannelGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const auto total = buffer.getNumSamples();

    // An empty block, too few channels or an unprepared strip leaves the audio as it came.
    if (total < 1 || buffer.getNumChannels() < numChannels || blockCapacity < 1)
        return;

    const juce::ScopedNoDenormals noDenormals;
    buffer.getArrayOfWritePointers(); // marks the buffer not clear: the chain may write into it

    if (total <= blockCapacity)
    {
        processPiece (buffer, 0, total, midi);
        return;
    }

    // Longer than every buffer was sized for: run the chain on pieces that fit, each with
    // the MIDI of its own stretch.
    for (int start = 0; start < total; start += blockCapacity)
    {
        // With a capacity of 512, a block of 1200 runs as 512, 512 and 176 samples. The negative
        // offset moves each event's position to the start of its own piece.
        const auto n = std::min (blockCapacity, total - start);
        pieceMidi.clear();
        pieceMidi.addEvents (midi, start, n, -start);
        processPiece (buffer, start, n, pieceMidi);
    }
}

void ChannelGraph::processPiece (juce::AudioBuffer<float>& buffer, int start, int n, juce::MidiBuffer& midi)
{
    // A view on the caller's samples, not a copy: what a processor writes to main is already in
    // the output buffer. The sidechain channels stay reachable only through buffer.
    juce::AudioBuffer<float> main (buffer.getArrayOfWritePointers(), numChannels, start, n);

    const auto rate = getSampleRate();
    const auto blockSeconds = rate > 0.0 ? n / rate : 0.0;
    // A missing switch means different things: without nanInfSwitch the scan is off, without
    // slotTimingSwitch the timing is on. Each switch is read once, so all slots of a piece see the
    // same setting.
    const auto scrub = nanInfSwitch != nullptr && nanInfSwitch->load (std::memory_order_relaxed);
    const auto timing = (slotTimingSwitch == nullptr || slotTimingSwitch->load (std::memory_order_relaxed))
                        && blockSeconds > 0.0;
    const auto taps = anyTapWanted.load (std::memory_order_relaxed);

    // A chain being torn down has let go of its internal nodes: then they are skipped.
    if (inMeterNode != nullptr)
        inMeter->processBlock (main, midi);

    // Every slot's plugin up front: the node and plugin lines, cold after the device's
    // idle time, are fetched together instead of one after each plugin's block.
    std::array<juce::AudioProcessor*, numSlots> plugins {};

    for (int s = 0; s < numSlots; ++s)
    {
        if (const auto* node = slotNodes[(size_t) s].get())
        {
            plugins[(size_t) s] = node->getProcessor();
            __builtin_prefetch (plugins[(size_t) s]);
        }
    }

    int occupied = 0;

    // The clock reading that ended the last plugin's block; 0 once anything but the
    // chain's own bookkeeping ran since (see runSlot).
    std::uint64_t stamp = 0;

    for (int s = 0; s < numSlots; ++s)
    {
        if (slotNodes[(size_t) s] == nullptr)
            continue;

        // Tap k is the audio after the first k + 1 occupied slots, bypassed ones included.
        if (taps && occupied >= 1 && tapWanted[(size_t) (occupied - 1)].load (std::memory_order_relaxed))
        {
            writeTap (occupied - 1, main, start, n);
            stamp = 0;
        }

        ++occupied;
        runSlot (s, plugins[(size_t) s], buffer, main, start, n, midi, scrub, timing, blockSeconds, stamp);
    }

    if (taps && occupied >= 1 && tapWanted[(size_t) (occupied - 1)].load (std::memory_order_relaxed))
        writeTap (occupied - 1, main, start, n);

    loadedSlotCount.store (occupied, std::memory_order_relaxed);

    applyPadding (main, n);

    if (muteNode != nullptr)
        mute->processBlock (main, midi);

    if (outMeterNode != nullptr)
        outMeter->processBlock (main, midi);
}

// Runs one slot on the piece, in place when the plugin's layout matches the strip, otherwise
// through the scratch buffer. An empty, switched-off or bypassed slot returns early: audio, clock
// stamp and load figures stay as they are.
void ChannelGraph::runSlot (int s, juce::AudioProcessor* plugin, juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main,
                            int start, int n, juce::MidiBuffer& midi, bool scrub, bool timing, double blockSeconds,
                            std::uint64_t& stamp)
{
    const auto& node = *slotNodes[(size_t) s];

    if (plugin == nullptr || slotPoweredOff[(size_t) s].load (std::memory_order_relaxed) || isNodeBypassed (node))
        return;

    auto* playHead = getPlayHead();

    // The play head is handed over only when the plugin or the play head has changed. Other
    // methods store null in playHeadGivenTo to force it again on the next block.
    if (playHeadGivenTo[(size_t) s].load (std::memory_order_relaxed) != plugin || playHeadGiven[(size_t) s] != playHead)
    {
        plugin->setPlayHead (playHead);
        playHeadGiven[(size_t) s] = playHead;
        playHeadGivenTo[(size_t) s].store (plugin, std::memory_order_relaxed);
    }

    const auto bypassLeft = timeBypassRemaining[(size_t) s].load (std::memory_order_relaxed);

    if (bypassLeft >= 1)
    {
        // The dry signal must be saved before the plugin runs, because the plugin overwrites main.
        // applyTimeBypass() blends from this copy afterwards.
        for (int c = 0; c < std::min (numChannels, dryBuffer.getNumChannels()); ++c)
            dryBuffer.copyFrom (c, 0, main, c, 0, n);

        stamp = 0;
    }

    const auto& info = slotBusInfo[(size_t) s];
    // In-place processing needs exactly the strip's width on both sides and no sidechain. An extra
    // output bus also rules it out, since the plugin would expect channels that main does not
    // have.
    const auto fast = info.sidechainIns <= 0 && info.mainIns == numChannels && info.mainOuts == numChannels
                      && info.totalOuts == numChannels;
    // A slot's time runs from the previous plugin's end (the reading is shared when only
    // the chain's bookkeeping ran in between: one clock reading per slot, not two) to
    // the end of its own block.
    std::uint64_t t0 = 0, t1 = 0;

    if (fast)
    {
        if (timing)
            t0 = stamp != 0 ? stamp : platform::nowNanos();

        plugin->processBlock (main, midi);

        if (timing)
            t1 = stamp = platform::nowNanos();

        if (scrub)
        {
            stamp = 0; // the scan is not the next plugin's time

            if (anyNonFinite (main, numChannels, n))
            {
                // One bad sample silences the whole piece on every channel, which keeps NaN or
                // infinity from reaching later plugins and the padding delay. The flag stays set
                // until the slot's records are reset.
                main.clear();
                slotNanInfTripped[(size_t) s].store (true, std::memory_order_relaxed);
            }
        }
    }
    else
    {
        stamp = 0; // the wide path copies before and after the plugin's block

        if (! runSlotWide (s, *plugin, buffer, main, start, n, midi, scrub, timing, t0, t1))
            return; // too wide for the scratch buffer: the audio passes dry
    }

    if (timing)
    {
        // Load as a percentage of the piece's real-time length: 1 ms spent on a 10 ms piece is 10.
        // The average moves 5 % of the way each time, so from 10 a reading of 30 gives 11.
        const auto pct = static_cast<float> (platform::nanosToSeconds (t1 - t0) / blockSeconds * 100.0);
        auto& avgFigure = slotCpuAvgPercent[(size_t) s];
        auto& peakFigure = slotCpuPeakPercent[(size_t) s];
        const auto avg = avgFigure.load (std::memory_order_relaxed);
        avgFigure.store (avg + 0.05f * (pct - avg), std::memory_order_relaxed);

        auto peak = peakFigure.load (std::memory_order_relaxed);

        // On the direct path the peak rises by 30 % of the gap, from 10 towards 30 as 16; on the
        // wide path it jumps straight to 30. Both fall by 0.2 % per piece.
        if (fast)
            peak = peak < pct ? peak + 0.3f * (pct - peak) : peak * 0.998f;
        else
            peak = std::max (pct, peak * 0.998f);

        peakFigure.store (peak, std::memory_order_relaxed);
    }

    if (bypassLeft >= 1)
    {
        applyTimeBypass (s, main, n);
        stamp = 0;
    }
}

// Adapts between the strip's width and a plugin with another layout: copy in, add the sidechain,
// run, copy the main outputs back. Returns false before touching anything if the plugin needs more
// channels than were prepared. The clock readings enclose the plugin call alone, so the copies are
// not charged to it.
bool ChannelGraph::runSlotWide (int s, juce::AudioProcessor& plugin, juce::AudioBuffer<float>& buffer,
                                juce::AudioBuffer<float>& main, int start, int n, juce::MidiBuffer& midi,
                                bool scrub, bool timing, std::uint64_t& t0, std::uint64_t& t1)
{
    const auto& info = slotBusInfo[(size_t) s];
    const auto need = std::max (info.totalIns, info.totalOuts);

    if (need > scratchChannelCapacity || need < 0)
        return false;

    auto& scratch = slotScratch;
    scratch.setSize (need, n, false, false, true); // keeps the prepared allocation
    // Channels that no copy below fills must reach the plugin as silence, not as leftovers of the
    // slot that used the buffer before.
    scratch.clear();

    const auto N = numChannels;

    // Channel audio into the plugin's main inputs.
    if (info.mainIns == N)
    {
        for (int c = 0; c < N; ++c)
            scratch.copyFrom (c, 0, main, c, 0, n);
    }
    else if (N == 1 && info.mainIns == 2)
    {
        scratch.copyFrom (0, 0, main, 0, 0, n);
        scratch.copyFrom (1, 0, main, 0, 0, n);
    }
    else if (N == 2 && info.mainIns == 1)
    {
        // Stereo into a mono plugin is the scaled sum of both sides. If main is marked clear there
        // is nothing to add, and the scratch buffer is silent already.
        if (! main.hasBeenCleared())
        {
            scratch.copyFrom (0, 0, main, 0, 0, n);
            scratch.addFrom (0, 0, main, 1, 0, n);
            scratch.applyGain (0, 0, n, minus3dB);
        }
    }
    else
    {
        // Other widths match channel by channel: a plugin with 6 main inputs on a stereo strip
        // gets the first two filled and four silent, and one with no inputs gets nothing.
        for (int c = 0; c < std::min (N, info.mainIns); ++c)
            scratch.copyFrom (c, 0, main, c, 0, n);
    }

    // The slot's sidechain feed, which the rack put on this graph's inputs N + 2s, N + 2s + 1.
    if (info.sidechainIns >= 1)
    {
        // On a stereo strip, slot 3 reads its feed from inputs 2 + 2 * 3 = 8 and 9. The feed
        // follows the plugin's main inputs, and channels missing from the buffer stay silent. It
        // is read from buffer at start, since main covers only the strip's channels.
        const auto source = N + sidechainChannelsPerSlot * s;

        for (int k = 0; k < std::min (info.sidechainIns, sidechainChannelsPerSlot); ++k)
            if (source + k < buffer.getNumChannels() && info.mainIns + k < need)
                scratch.copyFrom (info.mainIns + k, 0, buffer, source + k, start, n);
    }

    if (timing)
        t0 = platform::nowNanos();

    plugin.processBlock (scratch, midi);

    if (timing)
        t1 = platform::nowNanos();

    const auto outs = std::min (need, info.mainOuts);

    // Only the main outputs are scanned, because the plugin's further outputs are not copied back.
    if (scrub && outs > 0 && anyNonFinite (scratch, outs, n))
    {
        for (int c = 0; c < outs; ++c)
            scratch.clear (c, 0, n);

        slotNanInfTripped[(size_t) s].store (true, std::memory_order_relaxed);
    }

    // The plugin's main outputs back onto the channel.
    if (info.mainOuts == N)
    {
        for (int c = 0; c < N; ++c)
            main.copyFrom (c, 0, scratch, c, 0, n);
    }
    else if (N == 1 && info.mainOuts >= 2)
    {
        main.copyFrom (0, 0, scratch, 0, 0, n);
        main.addFrom (0, 0, scratch, 1, 0, n);
        main.applyGain (0, 0, n, minus3dB);
    }
    else if (N == 2 && info.mainOuts == 1)
    {
        main.copyFrom (0, 0, scratch, 0, 0, n);
        main.copyFrom (1, 0, scratch, 0, 0, n);
    }
    else if (N == 2 && info.mainOuts >= 3)
    {
        main.copyFrom (0, 0, scratch, 0, 0, n);
        main.copyFrom (1, 0, scratch, 1, 0, n);
    }
    else
    {
        // Reached for instance when the plugin has no main outputs: nothing is copied, and the
        // strip's audio continues unchanged.
        for (int c = 0; c < std::min (N, outs); ++c)
            main.copyFrom (c, 0, scratch, c, 0, n);
    }

    return true;
}

void ChannelGraph::writeTap (int index, const juce::AudioBuffer<float>& main, int start, int n)
{
    auto& tap = tapBuffers[(size_t) index];

    // A piece of an over-long block lands where it belongs, as far as the tap reaches.
    if (start + n > tap.getNumSamples())
        return;

    for (int c = 0; c < std::min (numChannels, tap.getNumChannels()); ++c)
        tap.copyFrom (c, start, main, c, 0, n);
}

// Holds the slot's output on the dry copy while the countdown runs, then fades the plugin back in
// over its last samples. It relies on runSlot() having filled dryBuffer from the same piece.
void ChannelGraph::applyTimeBypass (int s, juce::AudioBuffer<float>& main, int n)
{
    auto& remaining = timeBypassRemaining[(size_t) s];
    auto r0 = remaining.load (std::memory_order_relaxed);

    if (r0 < 1)
        return;

    const auto fade = static_cast<float> (timeBypassFadeSamples);

    for (int c = 0; c < std::min (numChannels, dryBuffer.getNumChannels()); ++c)
    {
        auto* wet = main.getWritePointer (c);
        const auto* dry = dryBuffer.getReadPointer (c);

        for (int i = 0; i < n; ++i)
        {
            const auto r = r0 - i;
            // g is the plugin's share. With a fade of 480, 480 or more samples remaining give 0,
            // 240 give 0.5, and 0 or fewer give 1, so the plugin returns without a step.
            const auto g = r >= timeBypassFadeSamples ? 0.0f : (r >= 1 ? 1.0f - static_cast<float> (r) / fade : 1.0f);
            wet[i] = dry[i] + g * (wet[i] - dry[i]);
        }
    }

    // A new bypass stored meanwhile by the message thread wins over the count-down.
    remaining.compare_exchange_strong (r0, std::max (0, r0 - n), std::memory_order_relaxed);
}

// Delays the strip by paddingSamples through a ring buffer that keeps its contents from piece to
// piece.
void ChannelGraph::applyPadding (juce::AudioBuffer<float>& main, int n)
{
    const auto p = paddingSamples.load (std::memory_order_acquire);
    const auto length = paddingBuffer.getNumSamples();

    // The ring must be longer than the delay plus the piece; otherwise the audio passes without
    // delay and the ring is left alone.
    if (p < 1 || length <= p + n)
        return;

    for (int c = 0; c < std::min (numChannels, paddingBuffer.getNumChannels()); ++c)
    {
        auto* line = paddingBuffer.getWritePointer (c);
        auto* audio = main.getWritePointer (c);
        auto w = paddingWritePos;

        for (int i = 0; i < n; ++i)
        {
            // Reads p samples behind the write position, wrapping at the start: with length 48264,
            // p 100 and w 40, r becomes 48204. The old sample is fetched before the new one is
            // stored, because audio is both source and destination.
            auto r = w - p;

            if (r < 0)
                r += length;

            const auto delayed = line[r];
            line[w] = audio[i];
            audio[i] = delayed;

            if (++w == length)
                w = 0;
        }
    }

    // Each channel worked on its own copy of the position, so the shared one advances once, after
    // the last channel.
    paddingWritePos = (paddingWritePos + n) % length;
}

//==============================================================================
bool ChannelGraph::isSlotBypassed (int slot) const
{
    if (slot < 0 || slot >= numSlots || slotNodes[(size_t) slot] == nullptr)
        return false;

    return isNodeBypassed (*slotNodes[(size_t) slot]);
}

// Latency the slot adds right now: 0 when it is empty or bypassed, and never negative even if the
// plugin reports so. The index is not checked here, so callers must pass a valid slot.
int ChannelGraph::slotLatency (int slot) const
{
    const auto& node = slotNodes[(size_t) slot];

    if (node == nullptr || node->getProcessor() == nullptr || isNodeBypassed (*node))
        return 0;

    return std::max (0, node->getProcessor()->getLatencySamples());
}

// Counts only slots that are switched on. The latency of switched-off slots is made up by the
// padding, see recomputePadding().
int ChannelGraph::getTotalChainLatencySamples() const
{
    int total = 0;

    for (int s = 0; s < numSlots; ++s)
        if (! slotPoweredOff[(size_t) s].load (std::memory_order_relaxed))
            total += slotLatency (s);

    return total;
}

// Sets the delay that keeps the strip's total latency steady. It covers what switched-off slots
// used to add, plus whatever is still short of the reserve. With a reserve of 1000, 300 from
// active slots and 200 held for an off slot, the padding is 200 + 500 = 700, for a total of 1000.
// Callers hold the callback lock.
void ChannelGraph::recomputePadding()
{
    int heldOff = 0;

    for (size_t s = 0; s < (size_t) numSlots; ++s)
        if (slotPoweredOff[s].load (std::memory_order_relaxed) && ! slotReleaseLatencyWhenOff[s])
            heldOff += slotOffLatency[s];

    const auto chain = getTotalChainLatencySamples();
    const auto reserve = latencyReserveSamples.load (std::memory_order_relaxed);
    const auto wanted = heldOff + std::max (0, reserve - (chain + heldOff));
    // Leaves room in the ring for a prepared block: 48264 samples with blocks of 256 allow a delay
    // of at most 48007.
    const auto limit = std::max (0, paddingBuffer.getNumSamples() - std::max (getBlockSize(), minimumPreparedBlock) - 1);
    auto result = wanted;

    if (wanted > limit)
    {
        // Written from the message loop: the caller holds the chain's locks.
        juce::MessageManager::callAsync ([wanted, limit]
        {
            juce::Logger::writeToLog ("[Latency] reserve " + juce::String (wanted)
                                      + " samples exceeds the padding buffer; clamping to " + juce::String (limit));
        });
        result = limit;
    }

    if (result >= 1 && paddingSamples.load (std::memory_order_acquire) == 0)
    {
        // The delay line starts from silence; the block does not read it while the padding is 0.
        paddingBuffer.clear();
        paddingWritePos = 0;
    }

    paddingSamples.store (result, std::memory_order_release);
}

// Switches a slot off or on without removing its plugin. The latency is recorded on switching off,
// so the padding can stand in for it and the strip stays aligned.
void ChannelGraph::setSlotPoweredOff (int slot, bool off)
{
    if (slot < 0 || slot >= numSlots)
        return;

    const juce::ScopedLock lock (getCallbackLock());
    const auto s = (size_t) slot;

    // Switching on warms the plugin up without the chain's play head.
    playHeadGivenTo[s].store (nullptr, std::memory_order_relaxed);

    if (off)
    {
        // Switching off a slot that is already off keeps the first recorded latency; a plugin's
        // later changes do not move the padding.
        slotOffLatency[s] = slotPoweredOff[s].load (std::memory_order_relaxed) ? slotOffLatency[s] : slotLatency (slot);
        slotPoweredOff[s].store (true, std::memory_order_relaxed);
        slotCpuAvgPercent[s].store (0.0f, std::memory_order_relaxed);
        slotCpuPeakPercent[s].store (0.0f, std::memory_order_relaxed);
    }
    else
    {
        slotOffLatency[s] = 0;
        slotPoweredOff[s].store (false, std::memory_order_relaxed);
    }

    recomputePadding();
}

// Chooses whether a switched-off slot gives its latency back. With no reserve, an off slot of 200
// samples leaves a padding of 200, or 0 once released.
void ChannelGraph::setSlotLatencyReleasedWhenOff (int slot, bool released)
{
    if (slot < 0 || slot >= numSlots)
        return;

    const juce::ScopedLock lock (getCallbackLock());
    slotReleaseLatencyWhenOff[(size_t) slot] = released;
    recomputePadding();
}

void ChannelGraph::setLatencyReserveSamples (int samples)
{
    const juce::ScopedLock lock (getCallbackLock());
    // Negative requests count as 0, which means no reserve.
    latencyReserveSamples.store (std::max (0, samples), std::memory_order_relaxed);
    recomputePadding();
}

//==============================================================================
ChannelGraph::Node::Ptr ChannelGraph::stageSlotNode (std::unique_ptr<juce::AudioProcessor> processor,
                                                     const FaultCallback& onFault)
{
    if (processor == nullptr)
        return {};

    // A synchronous rebuild prepares the new node right here, outside every lock; it is
    // not in the chain yet, so no block runs it meanwhile. Every other node is prepared
    // already, so the plugin code this runs is the new node's prepareToPlay.
    jassert (juce::MessageManager::existsAndIsCurrentThread());
    const auto id = nextNodeId();
    Node::Ptr staged;

    if (SehGuard::runProtected ([&] { staged = addNode (std::move (processor), id, UpdateKind::sync); }, onFault))
        return staged;

    // The fault left the framework between its node list and its render sequence: the
    // node is in the list (so it must come out), the sequence was not rebuilt (so it
    // holds no reference). What faulted is never called again, its destructor included.
    if (auto faulted = removeNode (id, UpdateKind::async))
        faulted->incReferenceCount();

    return {};
}

// Puts a node from stageSlotNode() into a slot and returns the one it replaces, which the caller
// must release. The node must belong to this graph, have a processor and sit in no slot yet. An
// empty result means either that these conditions failed or that the slot held nothing before.
ChannelGraph::Node::Ptr ChannelGraph::installStagedNode (int slot, Node::Ptr staged)
{
    if (slot < 0 || slot >= numSlots || staged == nullptr || getNodeForId (staged->nodeID) != staged.get()
        || staged->getProcessor() == nullptr
        || std::find (slotNodes.begin(), slotNodes.end(), staged) != slotNodes.end())
        return {};

    const juce::ScopedLock lock (getCallbackLock());
    const auto s = (size_t) slot;
    // This reference keeps the old node alive after it leaves the graph, so its plugin is not
    // destroyed while the callback lock is held.
    auto previous = slotNodes[s];

    if (previous != nullptr)
        removeNode (previous->nodeID, UpdateKind::async);

    slotNodes[s] = staged;
    slotNodeIds[s] = staged->nodeID;
    slotBusInfo[s] = SlotBusInfo::of (*staged->getProcessor());
    // Must come before recomputePadding(), which would otherwise count latency held for the
    // previous plugin. The new plugin therefore starts switched on, with no bypass running.
    resetSlotRecords (slot);
    rewireChain();
    recomputePadding();
    return previous;
}

// Empties a slot and hands its node to the caller, as installStagedNode() does. The result is
// empty if there was nothing to remove.
ChannelGraph::Node::Ptr ChannelGraph::removeSlotNode (int slot)
{
    if (slot < 0 || slot >= numSlots)
        return {};

    const juce::ScopedLock lock (getCallbackLock());
    const auto s = (size_t) slot;
    auto previous = slotNodes[s];

    if (previous == nullptr)
        return {};

    removeNode (previous->nodeID, UpdateKind::async);
    slotNodes[s] = nullptr;
    slotNodeIds[s] = {};
    slotBusInfo[s] = {};
    resetSlotRecords (slot);
    rewireChain();
    recomputePadding();
    return previous;
}

void ChannelGraph::rebuild()
{
    // JUCE 7.0.5 has no public rebuild: any synchronous edit on the message thread runs
    // the pending update at once. Dropping connections whose channels no longer exist is
    // the one edit that is always right to make.
    jassert (juce::MessageManager::existsAndIsCurrentThread());
    removeIllegalConnections (UpdateKind::sync);
}

void ChannelGraph::releaseRemovedNode (Node::Ptr& node, const FaultCallback& onFault)
{
    if (node == nullptr)
        return;

    jassert (juce::MessageManager::existsAndIsCurrentThread());
    PluginTeardown::releaseNode (node, onFault);
}

// Performs a whole plugin change in one call; a null processor empties the slot. If staging fails,
// nothing is installed and the plugin already in the slot stays.
void ChannelGraph::setSlotProcessor (int slot, std::unique_ptr<juce::AudioProcessor> processor)
{
    if (slot < 0 || slot >= numSlots)
        return;

    Node::Ptr previous;

    if (processor != nullptr)
    {
        if (auto staged = stageSlotNode (std::move (processor)))
            previous = installStagedNode (slot, staged);
    }
    else
    {
        previous = removeSlotNode (slot);
    }

    // The rebuild goes before the release because the old render sequence may still refer to the
    // removed node.
    rebuild();
    releaseRemovedNode (previous);
}

void ChannelGraph::resetSlotRecords (int slot) noexcept
{
    const auto s = (size_t) slot;
    playHeadGivenTo[s].store (nullptr, std::memory_order_relaxed);
    slotNanInfTripped[s].store (false, std::memory_order_relaxed);
    slotPoweredOff[s].store (false, std::memory_order_relaxed);
    slotReleaseLatencyWhenOff[s] = false;
    slotOffLatency[s] = 0;
    slotCpuAvgPercent[s].store (0.0f, std::memory_order_relaxed);
    slotCpuPeakPercent[s].store (0.0f, std::memory_order_relaxed);
    timeBypassRemaining[s].store (0, std::memory_order_relaxed);
}

// Rebuilds every connection from slotNodeIds: input, input meter, occupied slots, mute, output
// meter, output. Starting from nothing means no link to a former neighbour survives. Callers may
// already hold the callback lock, as it is re-entrant. The edits are asynchronous, so the render
// sequence follows later or at rebuild().
void ChannelGraph::rewireChain()
{
    const juce::ScopedLock lock (getCallbackLock());
    constexpr auto async = UpdateKind::async;

    for (const auto id : { audioInputNodeId, inMeterNodeId, outMeterNodeId, muteNodeId, audioOutputNodeId, midiInputNodeId })
        disconnectNode (id, async);

    for (const auto id : slotNodeIds)
        if (id != NodeID {})
            disconnectNode (id, async);

    const auto connect = [this] (NodeID from, int fromChannel, NodeID to, int toChannel)
    {
        addConnection ({ { from, fromChannel }, { to, toChannel } }, UpdateKind::async);
    };

    for (int c = 0; c < numChannels; ++c)
        connect (audioInputNodeId, c, inMeterNodeId, c);

    auto previous = inMeterNodeId;

    // Empty slots are skipped, so their neighbours connect directly. With only slots 0 and 2
    // filled, slot 0 feeds slot 2; with none, the input meter feeds the mute.
    for (const auto id : slotNodeIds)
    {
        if (id == NodeID {})
            continue;

        for (int c = 0; c < numChannels; ++c)
            connect (previous, c, id, c);

        previous = id;
    }

    for (int c = 0; c < numChannels; ++c)
    {
        connect (previous, c, muteNodeId, c);
        connect (muteNodeId, c, outMeterNodeId, c);
        connect (outMeterNodeId, c, audioOutputNodeId, c);
    }

    for (int s = 0; s < numSlots; ++s)
    {
        const auto& node = slotNodes[(size_t) s];
        auto* plugin = node != nullptr ? node->getProcessor() : nullptr;

        if (plugin == nullptr)
            continue;

        if (plugin->acceptsMidi())
            connect (midiInputNodeId, juce::AudioProcessorGraph::midiChannelIndex, node->nodeID,
                     juce::AudioProcessorGraph::midiChannelIndex);

        if (plugin->getBusCount (true) > 1 && plugin->getChannelCountOfBus (true, 1) >= 1)
        {
            // The second input bus starts right after the main one in the plugin's channel
            // numbering. A mono sidechain takes only the first channel of the slot's pair.
            const auto mainIns = plugin->getChannelCountOfBus (true, 0);
            const auto source = numChannels + sidechainChannelsPerSlot * s;
            connect (audioInputNodeId, source, node->nodeID, mainIns);

            if (plugin->getChannelCountOfBus (true, 1) > 1)
                connect (audioInputNodeId, source + 1, node->nodeID, mainIns + 1);
        }
    }
}

bool ChannelGraph::hasAnySlotNode() const noexcept
{
    return std::any_of (slotNodes.begin(), slotNodes.end(), [] (const Node::Ptr& node) { return node != nullptr; });
}

// Returns a borrowed pointer: the node keeps ownership, so it is valid only while the plugin stays
// in its slot.
juce::AudioProcessor* ChannelGraph::getSlotProcessor (int slot) const noexcept
{
    if (slot < 0 || slot >= numSlots || slotNodes[(size_t) slot] == nullptr)
        return nullptr;

    return slotNodes[(size_t) slot]->getProcessor();
}

void ChannelGraph::resetCpuPeaks() noexcept
{
    for (auto& peak : slotCpuPeakPercent)
        peak.store (0.0f, std::memory_order_relaxed);
}
} // namespace ko
