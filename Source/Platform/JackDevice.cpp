#include "Platform/JackDevice.h"

#include "Platform/JackCalls.h"
#include "Platform/JackClients.h"
#include "Platform/JackWakeUp.h"
#include "Platform/LibJack.h"

#include <jack/types.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ko::platform
{
namespace
{
    // JUCE's JACK devices name their client this way, and users' patchbays connect to it.
    constexpr const char* clientName = "JUCEJack";

    // Opens of a client that the server could not wake, before one is kept all the same.
    constexpr int maxWakeUpOpens = 3;

    /** The short port names of a client's ports with the given flag, in the server's order. */
    juce::StringArray portsOf (jack_client_t* handle, const juce::String& owner, unsigned long flags)
    {
        const auto& jack = LibJack::get();
        juce::StringArray names;
        if (const char** ports = jack.getPorts (handle, nullptr, nullptr, flags))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
            {
                const juce::String name (juce::CharPointer_UTF8 (ports[i]));
                if (name.upToFirstOccurrenceOf (":", false, false) == owner)
                    names.add (name.fromFirstOccurrenceOf (":", false, false));
            }
            jack.free (ports);
        }
        return names;
    }

    juce::String noAnswer()
    {
        const auto stuck = JackCalls::get().describeStuck();
        return stuck.isNotEmpty() ? "the JACK server does not answer (" + stuck + ")"
                                  : "the JACK server did not answer within "
                                        + juce::String (JackCalls::answerTimeoutMs) + " ms";
    }
} // namespace

//==============================================================================
struct JackDevice::Client : std::enable_shared_from_this<Client>
{
    // Used on the JACK thread only, and through JackClients::tryUse elsewhere: libjack
    // may delete it at another client's open.
    JackClients::Handle held;
    std::vector<jack_port_t*> inputPorts, outputPorts;
    juce::StringArray inputChannelNames, outputChannelNames;

    // Read by the audio thread. The channel lists change only while no callback is set
    // and no block runs (see swapCallback).
    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<int> blocksRunning { 0 };
    std::vector<int> activeInputIndices, activeOutputIndices;
    std::vector<const float*> inputData;
    std::vector<float*> outputData;

    std::atomic<int> xruns { 0 };
    std::atomic<bool> shutDown { false };
    std::atomic<bool> portUpdatePending { false };
    int portRetriesPending = 0; // message thread only

    // The server's rate and period as last read, for the moments when libjack may be
    // deleting clients and they cannot be read.
    std::atomic<int> bufferSize { 0 };
    std::atomic<double> sampleRate { 0.0 };

    /** The device playing on this client; message thread only. */
    JackDevice* owner = nullptr;

    // Deactivating or closing the client cancels this thread, also in the middle of a
    // block: cut off there, it would leave the device manager's, the player's and the
    // rack's locks held and blocksRunning raised for good. The block ends first.
    static int process (jack_nframes_t frames, void* argument)
    {
        int result = 0;
        JackCalls::withoutCancellation ([&] { result = processBlock (frames, *static_cast<Client*> (argument)); });
        return result;
    }

    static int processBlock (jack_nframes_t frames, Client& c)
    {
        const auto& jack = LibJack::get();

        c.blocksRunning.fetch_add (1);

        if (auto* target = c.callback.load())
        {
            int ins = 0, outs = 0;
            for (const auto index : c.activeInputIndices)
                if (auto* data = static_cast<const float*> (jack.portGetBuffer (c.inputPorts[(size_t) index], frames)))
                    c.inputData[(size_t) ins++] = data;
            for (const auto index : c.activeOutputIndices)
                if (auto* data = static_cast<float*> (jack.portGetBuffer (c.outputPorts[(size_t) index], frames)))
                    c.outputData[(size_t) outs++] = data;

            if (ins + outs > 0)
                target->audioDeviceIOCallbackWithContext (c.inputData.data(), ins, c.outputData.data(), outs,
                                                          (int) frames, {});
        }
        else
        {
            for (auto* port : c.outputPorts)
                if (auto* data = static_cast<float*> (jack.portGetBuffer (port, frames)))
                    juce::FloatVectorOperations::clear (data, (int) frames);
        }

        c.blocksRunning.fetch_sub (1);
        return 0;
    }

    static int xrun (void* argument)
    {
        JackCalls::withoutCancellation ([argument] { static_cast<Client*> (argument)->xruns.fetch_add (1); });
        return 0;
    }

    // On libjack's notification thread: the message thread follows up.
    static void portConnection (jack_port_id_t, jack_port_id_t, int, void* argument)
    {
        auto* c = static_cast<Client*> (argument);
        if (c->portUpdatePending.exchange (true))
            return;

        JackCalls::withoutCancellation (
            [c]
            {
                JackCalls::tellMessageThread (
                    [self = c->shared_from_this()]
                    {
                        self->portUpdatePending = false;
                        if (self->owner != nullptr)
                            self->owner->updateActivePorts();
                    });
            });
    }

    static void shutDownByServer (jack_status_t, const char* reason, void* argument)
    {
        auto* c = static_cast<Client*> (argument);

        // Closing the client cancels this thread, often while it is still here.
        JackCalls::withoutCancellation (
            [c, reason]
            { c->tellShutDown (reason != nullptr ? juce::String (juce::CharPointer_UTF8 (reason)) : juce::String()); });
    }

    // The device hears it once, on the message thread, whoever says it first: the server,
    // or libjack having deleted the client at another client's open.
    void tellShutDown (const juce::String& why)
    {
        if (shutDown.exchange (true))
            return;
        JackCalls::tellMessageThread (
            [self = shared_from_this(), why]
            {
                if (self->owner != nullptr)
                    self->owner->clientShutDown (why);
            });
    }

    void setActive (const juce::BigInteger& ins, const juce::BigInteger& outs)
    {
        activeInputIndices.clear();
        activeOutputIndices.clear();
        for (int i = 0; i < (int) inputPorts.size(); ++i)
            if (ins[i])
                activeInputIndices.push_back (i);
        for (int i = 0; i < (int) outputPorts.size(); ++i)
            if (outs[i])
                activeOutputIndices.push_back (i);
    }

    int largestLatency (const std::vector<jack_port_t*>& ports) const
    {
        int latency = 0;
        JackClients::tryUse (held,
                             [&] (jack_client_t* handle)
                             {
                                 for (auto* port : ports)
                                     latency = juce::jmax (latency,
                                                           (int) LibJack::get().portTotalLatency (handle, port));
                             });
        return latency;
    }

    void readRateAndPeriod()
    {
        JackClients::tryUse (held,
                             [this] (jack_client_t* handle)
                             {
                                 bufferSize = (int) LibJack::get().getBufferSize (handle);
                                 sampleRate = (double) LibJack::get().getSampleRate (handle);
                             });
    }

    /** On the JACK thread, or inside JackClients::tryUse. */
    void connectedPorts (juce::BigInteger& ins, juce::BigInteger& outs) const
    {
        const auto& jack = LibJack::get();
        ins.clear();
        outs.clear();
        for (int i = 0; i < (int) inputPorts.size(); ++i)
            if (jack.portConnected (inputPorts[(size_t) i]) > 0)
                ins.setBit (i);
        for (int i = 0; i < (int) outputPorts.size(); ++i)
            if (jack.portConnected (outputPorts[(size_t) i]) > 0)
                outs.setBit (i);
    }
};

//==============================================================================
std::shared_ptr<JackDevice::Client> JackDevice::openClient (const juce::String& inputDeviceName,
                                                            const juce::String& outputDeviceName, juce::String& error)
{
    const auto& jack = LibJack::get();
    if (! jack.canRunDevices())
    {
        error = "the JACK library is not available";
        return {};
    }

    jack.quietenMessages();

    struct Opened
    {
        std::shared_ptr<Client> client;
        juce::String error;
    };

    const auto opened = JackCalls::get().ask<Opened> (
        [inputDeviceName, outputDeviceName]
        {
            const auto& lib = LibJack::get();
            std::shared_ptr<Client> c;
            jack_client_t* handle = nullptr;
            for (int attempt = 1;; ++attempt)
            {
                jack_status_t status {};
                LibJack::takeFirstError();
                c = std::make_shared<Client>();
                c->held = JackClients::open (clientName, JackNoStartServer, status,
                                             [weak = std::weak_ptr<Client> (c)]
                                             {
                                                 if (auto gone = weak.lock())
                                                     gone->tellShutDown ("libjack closed the client when the server went away");
                                             });
                handle = c->held != nullptr ? c->held->get() : nullptr;
                if (handle == nullptr)
                {
                    // The status says little (33: "a failure, talking to the server"); libjack's
                    // own first complaint says what failed.
                    const auto why = LibJack::takeFirstError();
                    return Opened { {}, "the JACK server refused a client (status " + juce::String ((int) status)
                                            + (why.isNotEmpty() ? ": " + why : juce::String()) + ")" };
                }

                // A client that libjack gave the wake-up of one that has gone would never
                // run (JackWakeUp). Closing it frees that entry: the next open of the same
                // number maps its own.
                const char* given = lib.clientName != nullptr ? lib.clientName (handle) : nullptr;
                const auto name = given != nullptr ? juce::String (juce::CharPointer_UTF8 (given)) : juce::String();
                if (name.isEmpty() || JackWakeUp::check (name) != JackWakeUp::Answer::another)
                    break;
                juce::Logger::writeToLog ("[AUDIO] JACK: libjack gave the new client '" + name
                                          + "' the wake-up of a client that has left the server, so the server "
                                            "could never run it - "
                                          + (attempt < maxWakeUpOpens ? "opening it again" : "keeping it all the same"));
                if (attempt >= maxWakeUpOpens)
                    break;
                JackClients::close (c->held);
            }

            c->inputChannelNames = portsOf (handle, inputDeviceName, JackPortIsOutput);
            c->outputChannelNames = portsOf (handle, outputDeviceName, JackPortIsInput);

            for (int i = 0; i < c->inputChannelNames.size(); ++i)
                c->inputPorts.push_back (lib.registerPort (handle, ("in_" + std::to_string (i + 1)).c_str(),
                                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            for (int i = 0; i < c->outputChannelNames.size(); ++i)
                c->outputPorts.push_back (lib.registerPort (handle, ("out_" + std::to_string (i + 1)).c_str(),
                                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));

            c->activeInputIndices.reserve (c->inputPorts.size());
            c->activeOutputIndices.reserve (c->outputPorts.size());
            c->inputData.resize (c->inputPorts.size() + 1);
            c->outputData.resize (c->outputPorts.size() + 1);

            // Set once, while the client is inactive, as libjack requires; they stay for its life.
            lib.setProcessCallback (handle, Client::process, c.get());
            lib.setXRunCallback (handle, Client::xrun, c.get());
            lib.setPortConnectCallback (handle, Client::portConnection, c.get());
            lib.onInfoShutdown (handle, Client::shutDownByServer, c.get());
            c->readRateAndPeriod();
            return Opened { c, {} };
        },
        [] (Opened& late)
        {
            if (late.client != nullptr)
                JackClients::close (late.client->held);
        });

    if (! opened.has_value())
    {
        error = noAnswer();
        return {};
    }

    error = opened->error;
    return opened->client;
}

JackDevice::JackDevice (const juce::String& inputDeviceName, const juce::String& outputDeviceName,
                        std::shared_ptr<Client> clientToUse, const juce::String& error,
                        std::function<void()> onChannelsChanged)
    : juce::AudioIODevice (outputDeviceName.isEmpty() ? inputDeviceName : outputDeviceName, "JACK"),
      inputName (inputDeviceName),
      outputName (outputDeviceName),
      client (std::move (clientToUse)),
      lastError (error),
      channelsChanged (std::move (onChannelsChanged))
{
    if (client != nullptr)
        client->owner = this;
    else if (lastError.isEmpty())
        lastError = "No JACK client running";
}

JackDevice::~JackDevice()
{
    close();

    if (client == nullptr)
        return;

    client->owner = nullptr;

    // Closed on the JACK thread; the shared client lives until libjack is done with it.
    JackCalls::get().post ([c = std::move (client)] { JackClients::close (c->held); });
}

bool JackDevice::clientAlive() const
{
    return client != nullptr && ! client->shutDown.load();
}

juce::StringArray JackDevice::getOutputChannelNames()
{
    return client != nullptr ? client->outputChannelNames : juce::StringArray();
}

juce::StringArray JackDevice::getInputChannelNames()
{
    return client != nullptr ? client->inputChannelNames : juce::StringArray();
}

juce::Array<double> JackDevice::getAvailableSampleRates()
{
    if (! clientAlive())
        return {};
    return { getCurrentSampleRate() };
}

juce::Array<int> JackDevice::getAvailableBufferSizes()
{
    if (! clientAlive())
        return {};
    return { getCurrentBufferSizeSamples() };
}

int JackDevice::getDefaultBufferSize()
{
    return getCurrentBufferSizeSamples();
}

// The rate and the period live in the server's shared memory: reading them never waits.
int JackDevice::getCurrentBufferSizeSamples()
{
    if (! clientAlive())
        return 0;
    client->readRateAndPeriod();
    return client->bufferSize.load();
}

double JackDevice::getCurrentSampleRate()
{
    if (! clientAlive())
        return 0.0;
    client->readRateAndPeriod();
    return client->sampleRate.load();
}

juce::String JackDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double,
                               int)
{
    if (client == nullptr)
        return lastError;

    if (! clientAlive())
    {
        lastError = "the JACK server has shut this client down";
        return lastError;
    }

    lastError.clear();
    close();

    struct Opened
    {
        int activateError = 0;
        bool gone = false;
        juce::BigInteger ins, outs;
    };

    const auto opened = JackCalls::get().ask<Opened> (
        [c = client, in = inputName, out = outputName, inputChannels, outputChannels]
        {
            const auto& lib = LibJack::get();
            Opened result;
            auto* handle = c->held->get();
            if (handle == nullptr)
            {
                result.gone = true;
                return result;
            }
            result.activateError = lib.activate (handle);
            if (result.activateError != 0)
                return result;

            // The device's ports as they are listed now, in the server's order, as JUCE's
            // JACK device connects them.
            // A connection the server made shows in the ports' shared state only from its
            // next cycle on: the ports it connected count as connected now.
            const auto made = [] (int error) { return error == 0 || error == EEXIST; };
            juce::BigInteger connectedIns, connectedOuts;
            const auto sources = portsOf (handle, in, JackPortIsOutput);
            for (int i = 0; i < juce::jmin (sources.size(), (int) c->inputPorts.size()); ++i)
                if (inputChannels[i]
                    && made (lib.connect (handle, (in + ":" + sources[i]).toRawUTF8(),
                                          lib.portName (c->inputPorts[(size_t) i]))))
                    connectedIns.setBit (i);

            const auto destinations = portsOf (handle, out, JackPortIsInput);
            for (int i = 0; i < juce::jmin (destinations.size(), (int) c->outputPorts.size()); ++i)
                if (outputChannels[i]
                    && made (lib.connect (handle, lib.portName (c->outputPorts[(size_t) i]),
                                          (out + ":" + destinations[i]).toRawUTF8())))
                    connectedOuts.setBit (i);

            c->connectedPorts (result.ins, result.outs);
            result.ins |= connectedIns;
            result.outs |= connectedOuts;
            return result;
        },
        [c = client] (Opened& late)
        {
            if (late.activateError == 0 && ! late.gone)
                if (auto* handle = c->held->get())
                    LibJack::get().deactivate (handle);
        });

    if (! opened.has_value())
    {
        lastError = noAnswer();
        return lastError;
    }

    if (opened->gone)
    {
        lastError = "libjack closed the client when the server went away";
        return lastError;
    }

    if (opened->activateError != 0)
    {
        lastError = "the JACK server refused to activate the client (error " + juce::String (opened->activateError) + ")";
        return lastError;
    }

    activated = true;
    deviceIsOpen = true;
    activeInputs = opened->ins;
    activeOutputs = opened->outs;
    client->setActive (activeInputs, activeOutputs);
    return {};
}

void JackDevice::close()
{
    stop();

    if (std::exchange (activated, false) && clientAlive())
        JackCalls::get().post (
            [c = client]
            {
                if (auto* handle = c->held->get())
                    LibJack::get().deactivate (handle);
            });

    deviceIsOpen = false;
}

bool JackDevice::isOpen()
{
    return deviceIsOpen;
}

void JackDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! deviceIsOpen || newCallback == callback)
        return;

    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart (this);

    auto* previous = std::exchange (callback, newCallback);
    swapCallback (newCallback);

    if (previous != nullptr)
        previous->audioDeviceStopped();
}

void JackDevice::stop()
{
    auto* previous = std::exchange (callback, nullptr);
    if (previous == nullptr)
        return;

    swapCallback (nullptr);
    previous->audioDeviceStopped();
}

void JackDevice::swapCallback (juce::AudioIODeviceCallback* newCallback)
{
    if (client == nullptr)
        return;

    client->callback.store (newCallback);

    // A block that took the old callback finishes with it first. The audio thread waits for
    // the server between blocks, never in here, so a frozen server does not hold this.
    while (client->blocksRunning.load() != 0)
        std::this_thread::yield();
}

bool JackDevice::isPlaying()
{
    return callback != nullptr;
}

juce::String JackDevice::getLastError()
{
    return lastError;
}

juce::BigInteger JackDevice::getActiveOutputChannels() const
{
    return activeOutputs;
}

juce::BigInteger JackDevice::getActiveInputChannels() const
{
    return activeInputs;
}

int JackDevice::getOutputLatencyInSamples()
{
    return clientAlive() ? client->largestLatency (client->outputPorts) : 0;
}

int JackDevice::getInputLatencyInSamples()
{
    return clientAlive() ? client->largestLatency (client->inputPorts) : 0;
}

int JackDevice::portRetriesPending() const
{
    return client != nullptr ? client->portRetriesPending : 0;
}

int JackDevice::getXRunCount() const noexcept
{
    return client != nullptr ? client->xruns.load() : 0;
}

void JackDevice::updateActivePorts()
{
    if (! clientAlive() || ! deviceIsOpen)
        return;

    juce::BigInteger ins, outs;
    if (! JackClients::tryUse (client->held, [&] (jack_client_t*) { client->connectedPorts (ins, outs); }))
    {
        // libjack may be deleting clients right now: asked again in a moment. One ask
        // waits at a time, whatever changed meanwhile: it reads all of it.
        if (client->portRetriesPending > 0)
            return;
        ++client->portRetriesPending;
        juce::Timer::callAfterDelay (50,
                                     [self = client]
                                     {
                                         --self->portRetriesPending;
                                         if (self->owner != nullptr)
                                             self->owner->updateActivePorts();
                                     });
        return;
    }
    if (ins == activeInputs && outs == activeOutputs)
        return;

    // As JUCE's device does: the callback is stopped and started again, so that it is
    // prepared for the new channels.
    auto* running = callback;
    stop();
    activeInputs = ins;
    activeOutputs = outs;
    client->setActive (activeInputs, activeOutputs);
    if (running != nullptr)
        start (running);

    if (channelsChanged != nullptr)
        channelsChanged();
}

void JackDevice::clientShutDown (const juce::String& reason)
{
    lastError = "the JACK server shut the client down" + (reason.isNotEmpty() ? ": " + reason : juce::String());
    juce::Logger::writeToLog ("[AUDIO] JACK: " + lastError);

    // The client is gone with the server: nothing is deactivated. The callback hears that
    // the device stopped, and the device manager then finds it closed.
    activated = false;
    stop();
    deviceIsOpen = false;
}
} // namespace ko::platform
