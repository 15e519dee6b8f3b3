#pragma once

#include "Platform/AudioWorkgroup.h"
#include "Probe/BlockProbe.h"
#include "Rack/RackChannel.h"
#include "Rack/RackTestSignals.h"
#include "Rack/RackTimingStats.h"
#include "Rack/TempoPlayHead.h"

#include "Rack/ProcessorDefaults.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ko
{
class BackgroundTamer;
class PerformanceMode;
class PluginDefaultsManager;
class PluginScanManager;
class RealtimeWorkerPool;
class SessionManager;
struct WatchdogConfig;

/** The rack: the one audio processor the audio engine's processor player runs on the
    device thread.

    Every block travels from the device inputs (or a test signal) into each channel's
    work buffer, through the channel's chain, serially or on the real-time worker pool,
    and is summed into the device outputs; the block's timing, load and probe figures
    are recorded on the way. The fields are public: the audio engine, the channels, the
    main window, the diagnostics page and the bench read and write them directly.
    Fields another thread touches while audio runs are atomics; everything else the
    audio thread reads changes only under the rack lock (getCallbackLock()), which
    processBlock only ever tries.

    The timing stores and read-outs come from RackTimingStats, the test-signal
    generators from RackTestSignals. */
class RackEngine : public ProcessorDefaults<>,
                   public RackTimingStats,
                   public RackTestSignals
{
public:
    /** The most channels the rack holds: the add-channel buttons stop here, and a session
        restore reads no more. */
    static constexpr int maxChannels = 48;
    static constexpr int maxDeviceChannels = 64;
    /** Device channels a route may name: 0 .. maxRoutableChannels - 1, more than any
        interface has. A session or preset naming another is read as none. */
    static constexpr int maxRoutableChannels = 1024;
    static constexpr int maxTimedChannels = 64;
    static constexpr int sidechainChannels = 16;
    static constexpr int midiBufferBytes = 4096;

    /** Chooses the audio and worker cores and starts the worker pool. The format
        manager may still be empty; the channels use it only later. */
    explicit RackEngine (juce::AudioPluginFormatManager& formatManager);
    ~RackEngine() override;

    //==============================================================================
    const juce::String getName() const override { return "KO Rack Engine"; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override;
    bool acceptsMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

    /** Hands the device's audio workgroup to the worker pool (nothing without a pool).
        The audio engine calls it where a device reports its workgroup. */
    void setAudioWorkgroup (const platform::AudioWorkgroup& workgroup);

    /** Sizes the per-channel buffers and tasks for count channels (rack lock taken;
        message thread). Invalidates the longest-first order. */
    void resizeWorkBuffersForChannelCount (int count, int blockSize);

    //==============================================================================
    // The channel list. It changes only through these, on the message thread; the
    // work is RackChannelManagement's.

    /** Adds a channel at the end of the rack on the first free device inputs and
        outputs (none on a side where no run of its width is free: logged, the channel is
        made all the same) with the next free "Channel N" label and its chain prepared.
        Returns its index. The rack sets no limit on the number of channels. */
    int addChannel (RackChannel::ChannelType type);

    /** First device channel of a run of `width` channels that no channel's path A (and
        path B, once materialised) occupies; -1 when there is none, 0 for a width below 1.
        Counts the open device's channels once known, else 64. A channel not routed on
        that side occupies nothing. */
    int findFirstFreeInputChannel (int width) const;
    int findFirstFreeOutputChannel (int width) const;

    /** Rebuilds the chains' tap wishes and outputTapNeeded from every sidechain route
        (rack lock taken). */
    void recomputeOutputTapFlag();

    /** Before channel `removed` leaves the list: routes from it become {-1, postAll},
        routes from a later channel follow it down by one (rack lock taken). The taps
        must be recomputed once the channel is off the list; removeChannel does all of it. */
    void rewriteSidechainsForChannelRemovalLocked (int removed);

    /** Removes one channel: its sidechain sources are rewritten and it leaves the list
        under the rack lock; its plugins are then unloaded and it is deleted under the
        fault guard. An invalid index does nothing. */
    void removeChannel (int index);

    /** Removes every channel (last first, each torn down under the fault guard, faults
        logged and passed over), drops the channels not played, and puts the rack back on
        path A with path B not materialised. */
    void clearAllChannels();

    /** Replaces the channels by those of a "Rack" element (tags compared without regard
        to case); the rack then plays path A. Channels beyond maxChannels are kept in
        channelsNotPlayed. Any other element: false, rack untouched. */
    bool restoreFromXml (const juce::XmlElement& rack);

    /** Applies the tempo to slots 0..7 of every channel in rack order
        (RackChannel::applyTempoSync); slots without tempo sync are left alone. The caller
        stores the tempo in the play head itself. Message thread. */
    void applyAllTempoSync (double bpm);

    /** Processing time of the recent blocks against the prepared block period. */
    ProcessBlockTimingStats getProcessBlockTimingStats() const;

    /** How long a timing stamp (stripPollStampMs, detailTimingStamp) keeps its switch on:
        two missed ticks of a 250 ms timer. */
    static constexpr std::uint32_t timingStampFreshMs = 500;

    /** Writes `now` (the millisecond counter) into detailTimingStamp; a counter reading
        of 0 is written as 1, which is not "never". */
    void stampDetailTiming (std::uint32_t now) noexcept
    {
        detailTimingStamp.store (now == 0 ? 1 : now, std::memory_order_relaxed);
    }

    /** Sets slotTimingEnabled (its stamp is 0, or fresh), detailTimingEnabled (its stamp is
        not 0 and fresh) and the worker pool's telemetry (= detailTimingEnabled) from the
        two stamps as of `now` (the millisecond counter; ages are unsigned differences, so
        the counter may wrap). Message thread: the main window's and the bench's timers. */
    void updateTimingSwitches (std::uint32_t now);

    //==============================================================================
    // Collaborators, set after construction.
    juce::AudioPluginFormatManager& formatManager;
    PluginDefaultsManager* pluginDefaults = nullptr;
    PluginScanManager* scanManager = nullptr;
    SessionManager* sessionManager = nullptr;
    WatchdogConfig* watchdogConfig = nullptr;
    PerformanceMode* performanceMode = nullptr;
    BackgroundTamer* backgroundTamer = nullptr;
    std::function<void()> onRoutingPathChanged;
    std::function<void (juce::AudioProcessorGraph::NodeID)> onNodeRemoved;

    //==============================================================================
    // Channels and routing.
    juce::OwnedArray<RackChannel> channels;
    /** The Channel elements of the last restored rack beyond maxChannels, as they were read:
        not played, written back after the played channels so that no save loses them. A
        clear drops them. Message thread. */
    juce::OwnedArray<juce::XmlElement> channelsNotPlayed;
    int activeRoutingPath = 0; // 0 = path A, 1 = path B
    bool pathBMaterialised = false;
    std::atomic<bool> outputSilenced { false };
    std::atomic<bool> inProcessBlock { false };
    std::atomic<int> pluginsLoading { 0 };
    std::atomic<bool> muteArmed { false };
    std::atomic<bool> outputTapNeeded { false };
    std::atomic<bool> slotTimingEnabled { true };
    /** Millisecond counter of the last timer tick of a showing channel strip or insert
        slot, or of the diagnostics page; 0 = none yet. The main window turns it into
        slotTimingEnabled, so the chains stop timing their plugins while nothing that
        shows their figures is on screen. */
    std::atomic<int> stripPollStampMs { 0 };
    /** Millisecond counter of the diagnostics page's (or the bench's) last tick; 0 = never.
        Turned into detailTimingEnabled and the worker pool's telemetry: the per-channel
        placement, processing times and block phases cost the audio thread a few clock
        readings per channel, paid only while someone looks at them. */
    std::atomic<std::uint32_t> detailTimingStamp { 0 };
    std::atomic<bool> deviceCountsKnown { false };
    std::atomic<int> deviceInputs { 2 };
    std::atomic<int> deviceOutputs { 2 };
    std::atomic<double> sampleRate { 48000.0 };
    std::atomic<int> blockSize { 256 };

    //==============================================================================
    // Audio buffers and tasks: sized on the message thread for blockCapacity samples
    // (twice the prepared block, at least 512), used by the device thread, which only
    // changes the number of samples a work buffer uses and never reallocates. A block
    // longer than pieceSamples (the prepared block, at least 256: what the plugins were
    // prepared for) runs through the chains in pieces of at most that length.
    int blockCapacity = 512;
    int pieceSamples = 256;
    juce::AudioBuffer<float> inputCopy;
    std::vector<juce::AudioBuffer<float>> workBuffers;
    std::vector<juce::AudioBuffer<float>> tapBuffers;
    std::vector<juce::MidiBuffer> midiBuffers;
    std::vector<std::function<void()>> tasks;
    // Per channel, for the piece in progress: 1 when its inputs were filled before the
    // chains ran, 0 when its own task fills them (see fillChannelInputs).
    std::vector<std::uint8_t> inputsFilled;
    std::unique_ptr<RealtimeWorkerPool> workerPool; // absent: every block runs serially
    std::array<std::atomic<float>, maxTimedChannels> costEma {}; // smoothed processing time, ms
    // Recorded while detailTimingEnabled is set: each channel's last processing time (ms)
    // and the worker (-1 the audio thread) and core that ran it.
    std::array<std::atomic<float>, maxTimedChannels> lastProcessMs {};
    std::array<std::atomic<int>, maxTimedChannels> channelWorker {};
    std::array<std::atomic<int>, maxTimedChannels> channelCore {};
    std::vector<int> lptOrder;
    std::vector<std::function<void()>> orderedTasks;
    std::vector<float> lptCosts;
    int lptOrderCount = -1;
    std::atomic<bool> lptEnabled { true };
    std::atomic<bool> detailTimingEnabled { false };

    //==============================================================================
    // Core placement, chosen by the constructor.
    int audioCore = 1;
    int uiCore = -1;
    std::uint64_t coreMask = 0;

    /** The play head every plugin sees; the rack's own play head too. */
    TempoPlayHead tempoPlayHead;

    /** The bench's per-block probe; armed and read by the bench. */
    BlockProbe probe;

private:
    void runChannelTask (int index);
    void prepareChain (RackChannel& channel, double rate, int samplesPerBlock);
    void copyDeviceInputs (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int& numInputs);
    void fillChannelInputs (const juce::MidiBuffer& midi, int start, int numInputs, int numSamples);
    void fillChannelInput (size_t index, bool withSidechains);
    void feedSidechains (RackChannel& channel, juce::AudioBuffer<float>& work, int numSamples);

    // The piece in progress, for the channel tasks that fill their own inputs.
    const juce::MidiBuffer* pieceMidi = nullptr;
    int pieceStart = 0, pieceInputs = 0, pieceLength = 0;
    /** Runs every channel's chain, on the pool when it pays. Run serially with sumInto
        given, each channel's output tap and its sum into sumInto follow its chain at once,
        while its buffer is still in the cache, and the result is true; false when the taps
        and the sum are still to do. */
    bool runChains (BlockProbe::Scratch& scratch, bool probing, juce::AudioBuffer<float>* sumInto, int start, int numSamples);
    void keepOutputTaps (int numSamples);
    void keepOutputTap (size_t i, int numSamples);
    void sumIntoOutputs (juce::AudioBuffer<float>& buffer, int start, int numSamples);
    void sumChannelIntoOutputs (size_t i, juce::AudioBuffer<float>& buffer, int start, int numSamples);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackEngine)
};
} // namespace ko
