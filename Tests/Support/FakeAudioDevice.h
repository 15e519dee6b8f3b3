#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <utility>

namespace ko::test
{
/** What a fake audio device reports. The test owns it and may change it while the device
    is open; the device type and its devices read it. JACK and ALSA choose their own
    latencies, channel names and xrun counts, so tests that need particular ones use this. */
struct FakeDeviceTraits
{
    juce::String typeName = "Fake";
    juce::StringArray deviceNames { "Desk" };
    juce::String brokenDevice;   // a device of this name refuses to open
    juce::StringArray inputs { "In 1", "In 2" }, outputs { "Out 1", "Out 2" };
    juce::Array<double> rates { 48000.0 };
    juce::Array<int> sizes { 256 };
    int inputLatency = 0, outputLatency = 0;
    std::atomic<int> xruns { -1 }; // -1: the driver does not report them
    bool hasPanel = false;
    double reportedRate = 0.0; // when set, the rate the device claims to run at
    int sizeAfterPanel = 0;    // when set, the size the driver's panel leaves behind
    int opens = 0, panelShows = 0;
};

class FakeAudioDevice : public juce::AudioIODevice
{
public:
    FakeAudioDevice (const juce::String& name, FakeDeviceTraits& traitsToUse)
        : juce::AudioIODevice (name, traitsToUse.typeName),
          traits (traitsToUse)
    {
    }

    juce::StringArray getOutputChannelNames() override { return traits.outputs; }
    juce::StringArray getInputChannelNames() override { return traits.inputs; }
    juce::Array<double> getAvailableSampleRates() override { return traits.rates; }
    juce::Array<int> getAvailableBufferSizes() override { return traits.sizes; }
    int getDefaultBufferSize() override { return traits.sizes.isEmpty() ? 256 : traits.sizes[0]; }

    juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double sr, int bs) override
    {
        if (traits.brokenDevice.isNotEmpty() && getName() == traits.brokenDevice)
            return "the interface does not answer";
        ++traits.opens;
        inputs = ins;
        outputs = outs;
        rate = sr;
        size = bs;
        isOpenNow = true;
        return {};
    }

    void close() override { isOpenNow = false; }
    bool isOpen() override { return isOpenNow; }

    void start (juce::AudioIODeviceCallback* callbackToUse) override
    {
        callback = callbackToUse;
        if (callback != nullptr)
            callback->audioDeviceAboutToStart (this);
    }

    void stop() override
    {
        if (auto* previous = std::exchange (callback, nullptr))
            previous->audioDeviceStopped();
    }

    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return size; }
    double getCurrentSampleRate() override { return traits.reportedRate > 0.0 ? traits.reportedRate : rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return outputs; }
    juce::BigInteger getActiveInputChannels() const override { return inputs; }
    int getOutputLatencyInSamples() override { return traits.outputLatency; }
    int getInputLatencyInSamples() override { return traits.inputLatency; }
    int getXRunCount() const noexcept override { return traits.xruns.load(); }
    bool hasControlPanel() const override { return traits.hasPanel; }

    bool showControlPanel() override
    {
        ++traits.panelShows;
        if (traits.sizeAfterPanel > 0)
            size = traits.sizeAfterPanel;
        return true;
    }

private:
    FakeDeviceTraits& traits;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger inputs, outputs;
    double rate = 0.0;
    int size = 0;
    bool isOpenNow = false;
};

/** Lists the traits' device names; a name it lists opens a FakeAudioDevice. */
class FakeAudioDeviceType : public juce::AudioIODeviceType
{
public:
    explicit FakeAudioDeviceType (FakeDeviceTraits& traitsToUse)
        : juce::AudioIODeviceType (traitsToUse.typeName),
          traits (traitsToUse)
    {
    }

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return traits.deviceNames; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override
    {
        return device != nullptr ? traits.deviceNames.indexOf (device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return false; }

    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override
    {
        const auto name = output.isNotEmpty() ? output : input;
        return traits.deviceNames.contains (name) ? new FakeAudioDevice (name, traits) : nullptr;
    }

private:
    FakeDeviceTraits& traits;
};
} // namespace ko::test
