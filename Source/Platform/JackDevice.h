#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace ko::platform
{
/** One JACK client of the host, playing as an audio device: its input ports take the
    output ports of the JACK client named as input device, its output ports feed the
    input ports of the one named as output device.

    It behaves as JUCE's own JACK device does (client "JUCEJack", ports "in_<n>" and
    "out_<n>", the same names and channels), with two differences that keep the message
    thread free. Every libjack call that waits for the server (activating, connecting,
    deactivating, closing) runs on the JACK thread (JackCalls); opening waits a bounded
    time for it, closing and destruction do not wait at all. And when the server shuts
    the client down (it died or dropped the client), the device closes itself on the
    message thread, where its callback hears that it stopped, instead of on a libjack
    thread: the device manager then finds no open device and the engine recovers.

    Made by JackDeviceType; message thread only, except the audio callback. */
class JackDevice : public juce::AudioIODevice
{
public:
    /** The client and ports, shared with libjack's callbacks and the JACK thread, so
        that it outlives both: it goes only once the client is closed. */
    struct Client;

    /** A device on a client made by JackDeviceType, or, with no client, a device that
        only reports `error` (the server did not answer). */
    JackDevice (const juce::String& inputDeviceName, const juce::String& outputDeviceName,
                std::shared_ptr<Client> client, const juce::String& error, std::function<void()> onChannelsChanged);
    ~JackDevice() override;

    /** Opens a client with ports for the two devices, on the JACK thread. Returns null
        when the server does not answer in time (`error` then says why) or refuses. */
    static std::shared_ptr<Client> openClient (const juce::String& inputDeviceName,
                                               const juce::String& outputDeviceName, juce::String& error);

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

    /** How many reads of the ports' connections wait to be made again, because libjack
        was deleting clients when they were asked for. Message thread. */
    int portRetriesPending() const;

    const juce::String inputName, outputName;

private:
    friend struct Client;

    /** Another client connected or disconnected one of our ports. */
    void updateActivePorts();

    /** The server shut the client down: no callback comes any more. */
    void clientShutDown (const juce::String& reason);

    /** Swaps the callback the audio thread calls; returns once no block runs the old one. */
    void swapCallback (juce::AudioIODeviceCallback* newCallback);

    bool clientAlive() const;

    std::shared_ptr<Client> client;
    juce::String lastError;
    std::function<void()> channelsChanged;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger activeInputs, activeOutputs;
    bool deviceIsOpen = false;
    bool activated = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDevice)
};
} // namespace ko::platform
