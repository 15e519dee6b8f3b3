/*
 * Finds out how much latency a plugin reports by running real instances on silent blocks. Both
 * entry points prepare an instance through the same helper, which sets the channel layout and
 * feeds it cleared buffers. The plain measurement stops early once the reported value has settled,
 * while the search for a minimum runs a fixed number of blocks for each parameter setting and
 * compares the final values. Instances are created, run and released one after another on the
 * calling thread.
 */
#include "Scanning/LatencyMeasurement.h"

#include <cmath>
#include <thread>

namespace ko
{
namespace
{
constexpr double defaultRate = 48000.0;
constexpr int defaultBlock = 256;
constexpr int maxCandidates = 4;
constexpr int nameLength = 64;

int channelsFor (int declared)
{
    // Without a declared channel count stereo is assumed; larger counts are capped, so 40 becomes
    // 32.
    if (declared <= 0)
        return 2;
    return declared > 31 ? 32 : declared;
}

int maxBlocksFor (double rate, int block)
{
    // Half a second of audio, but at least 96 blocks: 48000 Hz with 256 samples gives 94, raised
    // to 96, while 64 samples gives 375. Both arguments must be above zero because of the
    // division.
    return juce::jmax (96, (int) std::ceil (0.5 * rate / block));
}

/** One instance prepared for silent blocks, with its scratch buffers. */
struct PreparedRun
{
    PreparedRun (juce::AudioPluginInstance& p, const juce::PluginDescription& d, double r, int b)
        : plugin (p),
          rate (r),
          block (b)
    {
        plugin.enableAllBuses();
        plugin.setPlayConfigDetails (channelsFor (d.numInputChannels), channelsFor (d.numOutputChannels), rate, block);
        plugin.prepareToPlay (rate, block);
        // Comes after the layout and preparation, because the buffer takes its channel count from
        // what the plugin then reports.
        allocateBuffer();
    }

    void allocateBuffer()
    {
        const int channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels(), 1);
        buffer.setSize (channels, block);
        buffer.clear();
        bufferClear = true;
    }

    void processBlock()
    {
        // The plugin writes its output into this same buffer, so it is wiped before each later
        // block to keep the input silent; the first block uses the buffer as allocated.
        if (! bufferClear)
            buffer.clear();
        midi.clear();
        plugin.processBlock (buffer, midi);
        bufferClear = false;

        // Give the plugin's background threads (lookahead set-up, latency reports) time.
        if ((++blocksRun % 16) == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (4));
    }

    // Held by reference only: the instance must outlive the last processed block, and releasing
    // its resources is left to the caller.
    juce::AudioPluginInstance& plugin;
    double rate;
    int block;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    bool bufferClear = false;
    int blocksRun = 0;
};

std::unique_ptr<juce::AudioPluginInstance>
makeInstance (juce::AudioPluginFormat& format, const juce::PluginDescription& description, double rate, int block)
{
    juce::String error;
    // The error text is dropped; callers recognise failure by the null pointer alone.
    return format.createInstanceFromDescription (description, rate, block, error);
}

juce::String nameOf (juce::AudioProcessorParameter& p)
{
    // Listing and later lookup both cut names at this length, so a shortened name still matches
    // itself on another instance.
    return p.getName (nameLength);
}
} // namespace

bool isLatencyRelatedParameterName (const juce::String& name)
{
    // Turns "Look-Ahead" into "look ahead", so one spelling covers both forms.
    const auto text = name.toLowerCase().replace ("-", " ");
    return text.contains ("lookahead") || text.contains ("look ahead")
        || (text.contains ("linear") && text.contains ("phase")) || text.contains ("zero latency")
        || text.contains ("latency") || text.contains ("processing mode") || text.contains ("phase mode");
}

int measureLatencyForDescription (juce::AudioPluginFormat& format, const juce::PluginDescription& description,
                                  double sampleRate, int blockSize,
                                  std::unique_ptr<juce::AudioPluginInstance>* instanceOut)
{
    const double rate = sampleRate > 0 ? sampleRate : defaultRate;
    const int block = blockSize > 0 ? blockSize : defaultBlock;

    auto instance = makeInstance (format, description, rate, block);
    if (instance == nullptr)
        return -1;

    {
        PreparedRun run (*instance, description, rate, block);

        const int maxBlocks = maxBlocksFor (rate, block);
        // Counts are in blocks: at 48000 Hz and 256 samples, 19 steady blocks settle a latency and
        // 57 zero blocks settle its absence.
        const int stableNeeded = juce::jmax (8, (int) std::ceil (0.1 * rate / block));
        const int zeroNeeded = (int) std::ceil (0.3 * rate / block);

        int seen = juce::jmax (0, instance->getLatencySamples());
        int stable = 0;
        int zero = 0;
        const double start = juce::Time::getMillisecondCounterHiRes();

        for (int i = 0;; ++i)
        {
            run.processBlock();
            const int latency = instance->getLatencySamples();
            const double elapsed = juce::Time::getMillisecondCounterHiRes() - start;

            // Compared with the maximum before this block, so a drop or a zero restarts the count.
            stable = (latency >= seen && latency > 0) ? stable + 1 : 0;
            seen = juce::jmax (seen, latency);
            // Blocks can run much faster than real time, so wall-clock time must pass as well
            // before a value is believed; plugins may report late from their own threads.
            if (stable >= stableNeeded && elapsed >= 150.0)
                break;

            // Counts only while no latency above zero has ever been seen. The block cap ends the
            // loop even when neither time limit has been reached.
            zero = (latency == 0 && seen == 0) ? zero + 1 : 0;
            if ((elapsed >= 300.0 && zero >= zeroNeeded) || i + 1 == maxBlocks)
                break;
        }

        // One last reading catches a change reported after the loop's final check.
        seen = juce::jmax (seen, instance->getLatencySamples());
        instance->releaseResources();

        if (instanceOut != nullptr)
            *instanceOut = std::move (instance);
        return seen;
    }
}

MinLatencyResult probeMinAchievableLatency (juce::AudioPluginFormat& format, const juce::PluginDescription& description,
                                            int baseLatency, double sampleRate, int blockSize,
                                            juce::AudioPluginInstance* listingInstance)
{
    MinLatencyResult result;
    result.minLatency = juce::jmax (0, baseLatency);
    int maxSeen = result.minLatency;
    juce::String settingText;

    juce::StringArray candidates;
    {
        // Lives only in this block, so an instance made just for listing is gone before the trial
        // instances are created.
        std::unique_ptr<juce::AudioPluginInstance> ownListing;
        if (listingInstance == nullptr)
        {
            ownListing = makeInstance (format, description, sampleRate, blockSize);
            if (ownListing == nullptr)
                return result;
            listingInstance = ownListing.get();
        }

        for (auto* p : listingInstance->getParameters())
        {
            const auto name = nameOf (*p);
            // Repeated names are dropped because the trials find a parameter by name and take the
            // first match.
            if (isLatencyRelatedParameterName (name) && ! candidates.contains (name))
                candidates.add (name);
            if (candidates.size() >= maxCandidates)
                break;
        }
    }

    const int maxBlocks = maxBlocksFor (sampleRate, blockSize);

    for (const auto& candidate : candidates)
    {
        for (const float value : { 0.0f, 1.0f })
        {
            // A new instance for each value keeps an earlier setting from influencing this one; a
            // failed creation skips just this value.
            auto instance = makeInstance (format, description, sampleRate, blockSize);
            if (instance == nullptr)
                continue;

            juce::AudioProcessorParameter* parameter = nullptr;
            for (auto* p : instance->getParameters())
                if (nameOf (*p) == candidate)
                {
                    parameter = p;
                    break;
                }
            if (parameter == nullptr)
                continue;

            parameter->setValue (value);
            // Set before preparing: the framework's VST3 host hands the value to the edit
            // controller at once and reads the latency when the instance is prepared (checked
            // with a plugin whose latency follows a "Look-Ahead" switch).
            PreparedRun run (*instance, description, sampleRate, blockSize);
            for (int i = 0; i < maxBlocks; ++i)
                run.processBlock();

            const int v = juce::jmax (0, instance->getLatencySamples());
            instance->releaseResources();
            instance.reset();

            maxSeen = juce::jmax (maxSeen, v);
            // Equality counts too, so a setting can be recorded when the base is already the
            // minimum. With base 0, a value 0.0 giving 0 and 1.0 giving 64, the text names 0.0. On
            // a tie the later setting wins.
            if (v <= result.minLatency)
            {
                result.minLatency = v;
                settingText = candidate + " = " + juce::String (value, 1);
            }
        }

        // Nothing can go below 0, and a higher latency has been seen, so the setting is worth
        // reporting and further instances would add nothing.
        if (result.minLatency == 0 && maxSeen >= 1)
            break;
    }

    // If every reading equals the base, no setting made a difference and the text stays empty.
    if (result.minLatency < maxSeen)
        result.via = settingText;
    return result;
}
} // namespace ko
