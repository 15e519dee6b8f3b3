/*
 * Plays a real tone through a running audio engine over a JACK server started for the test, and
 * measures what comes out. The JACK functions are looked up at run time and shared by two clients,
 * one playing and one listening. The listener's process callback gathers figures on JACK's thread,
 * and the test thread reads them through atomics. Order matters: the server must run before the
 * engine opens its device, the engine's ports must exist before they are found and connected, and
 * measuring starts once the connections have settled.
 */
#include "RackFixture.h"

#include "Engine/AudioEngine.h"
#include "Support/JackServer.h"
#include "Support/MessagePump.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <dlfcn.h>
#include <memory>
#include <type_traits>
#include <vector>

namespace
{
using ko::RackChannel;

// libjack is loaded at run time, as JUCE loads it: the test shares that one library
// instance and needs no link dependency.
struct LibJack
{
    // Each pointer takes its type from jack.h; decltype only reads the declaration, so nothing has
    // to be linked. Null means the library or the symbol was not found, so isLoaded() has to be
    // checked before use.
    decltype (&::jack_client_open) clientOpen = nullptr;
    decltype (&::jack_client_close) clientClose = nullptr;
    decltype (&::jack_port_register) portRegister = nullptr;
    decltype (&::jack_set_process_callback) setProcessCallback = nullptr;
    decltype (&::jack_activate) activate = nullptr;
    decltype (&::jack_deactivate) deactivate = nullptr;
    decltype (&::jack_connect) connect = nullptr;
    decltype (&::jack_get_ports) getPorts = nullptr;
    decltype (&::jack_free) free = nullptr;
    decltype (&::jack_port_get_buffer) portGetBuffer = nullptr;
    decltype (&::jack_port_name) portName = nullptr;

    static const LibJack& get()
    {
        static const LibJack instance;
        return instance;
    }

    bool isLoaded() const
    {
        return clientOpen != nullptr && clientClose != nullptr && portRegister != nullptr
            && setProcessCallback != nullptr && activate != nullptr && deactivate != nullptr && connect != nullptr
            && getPorts != nullptr && free != nullptr && portGetBuffer != nullptr && portName != nullptr;
    }

private:
    LibJack()
    {
        void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);

        if (handle == nullptr)
            return;

        // Taking fn by reference lets one lambda fill members of different types: decay_t drops
        // the reference and leaves the pointer type to cast to.
        const auto load = [handle] (auto& fn, const char* name)
        { fn = reinterpret_cast<std::decay_t<decltype (fn)>> (::dlsym (handle, name)); };
        load (clientOpen, "jack_client_open");
        load (clientClose, "jack_client_close");
        load (portRegister, "jack_port_register");
        load (setProcessCallback, "jack_set_process_callback");
        load (activate, "jack_activate");
        load (deactivate, "jack_deactivate");
        load (connect, "jack_connect");
        load (getPorts, "jack_get_ports");
        load (free, "jack_free");
        load (portGetBuffer, "jack_port_get_buffer");
        load (portName, "jack_port_name");
    }
};

/** A JACK client of the test's own: its outputs play a 1 kHz sine of amplitude 0.5, its
    inputs record peak and mean square while `measuring` is set. */
class TestClient
{
public:
    // A step that fails leaves a partly built client instead of throwing; isReady() tells the
    // caller, who can drop it and try again.
    TestClient (const juce::String& clientName, const juce::String& serverName, int numOutputs, int numInputs)
        : jack (LibJack::get())
    {
        jack_status_t status {};
        // JackNoStartServer makes a missing server an error, where libjack could otherwise start
        // one. JackServerName announces the extra argument after the status, the server's name.
        client
            = jack.clientOpen (clientName.toRawUTF8(), static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                               &status, serverName.toRawUTF8());

        if (client == nullptr)
            return;

        for (int i = 0; i < numOutputs; ++i)
            outputs.push_back (jack.portRegister (client, ("play_" + juce::String (i + 1)).toRawUTF8(),
                                                  JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));

        for (int i = 0; i < numInputs; ++i)
            inputs.push_back (jack.portRegister (client, ("hear_" + juce::String (i + 1)).toRawUTF8(),
                                                 JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

        // The counters are sized before activation because the callback indexes them by input. The
        // vector is built at full length, since elements holding atomics can be neither copied nor
        // moved into a larger one.
        heard = std::vector<Heard> ((size_t) numInputs);
        jack.setProcessCallback (client, &TestClient::processCallback, this);
        active = jack.activate (client) == 0;
    }

    ~TestClient()
    {
        if (client == nullptr)
            return;

        // Deactivating stops the callbacks, which use this object, before the client is closed and
        // the members go.
        if (active)
            jack.deactivate (client);

        jack.clientClose (client);
    }

    bool isReady() const
    {
        return client != nullptr && active
            && std::none_of (outputs.begin(), outputs.end(), [] (jack_port_t* p) { return p == nullptr; })
            && std::none_of (inputs.begin(), inputs.end(), [] (jack_port_t* p) { return p == nullptr; });
    }

    juce::String outputName (int i) const { return jack.portName (outputs[(size_t) i]); }
    juce::String inputName (int i) const { return jack.portName (inputs[(size_t) i]); }

    /** The port of the host (no client of the test) whose name ends in `suffix`. */
    juce::String findPort (const juce::String& suffix, bool isInput) const
    {
        juce::String found;
        // JACK reads the pattern as a regular expression, so the $ ties it to the end of the name:
        // ":in_1$" matches a port in_1 but not in_10.
        const auto** names = jack.getPorts (client, (suffix + "$").toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                            isInput ? JackPortIsInput : JackPortIsOutput);

        if (names == nullptr)
            return found;

        // The array ends with a null entry. The test's own ports are told apart by their client
        // name's prefix alone, so a new test client must keep it. If several other ports match,
        // the last one wins.
        for (auto** n = names; *n != nullptr; ++n)
            if (! juce::String (*n).startsWith ("ko-e2e"))
                found = *n;

        jack.free (names);
        return found;
    }

    bool connect (const juce::String& from, const juce::String& to) const
    {
        return jack.connect (client, from.toRawUTF8(), to.toRawUTF8()) == 0;
    }

    struct Heard
    {
        std::atomic<float> peak { 0.0f };
        std::atomic<double> sumSquares { 0.0 };
        std::atomic<std::int64_t> samples { 0 };
    };

    std::vector<Heard> heard;
    std::atomic<bool> measuring { false };

private:
    static int processCallback (jack_nframes_t frames, void* arg)
    {
        static_cast<TestClient*> (arg)->process ((int) frames);
        return 0;
    }

    void process (int frames)
    {
        for (auto* port : outputs)
        {
            auto* out = static_cast<float*> (jack.portGetBuffer (port, (jack_nframes_t) frames));
            auto phase = sinePhase;

            for (int i = 0; i < frames; ++i)
            {
                out[i] = 0.5f * (float) std::sin (phase);
                // One sample advances the wave by 1/48 of a turn, so this is 1 kHz only at 48000
                // Hz, the rate the test starts its server with.
                phase += juce::MathConstants<double>::twoPi * 1000.0 / 48000.0;
            }

            // Wrapping keeps the number small without a jump between blocks: 256 frames are 5 1/3
            // turns, so the next block starts a third of a turn in.
            nextPhase = std::fmod (phase, juce::MathConstants<double>::twoPi);
        }

        sinePhase = nextPhase;

        if (! measuring.load())
            return;

        for (size_t k = 0; k < inputs.size(); ++k)
        {
            const auto* in = static_cast<const float*> (jack.portGetBuffer (inputs[k], (jack_nframes_t) frames));
            auto& h = heard[k];
            auto peak = h.peak.load();
            double squares = 0.0;

            for (int i = 0; i < frames; ++i)
            {
                peak = std::max (peak, std::abs (in[i]));
                squares += (double) in[i] * (double) in[i];
            }

            // Load and store do instead of an atomic addition because this thread is the only
            // writer while measuring. The sample count goes last, so a reader who sees enough
            // samples also sees the sums behind them.
            h.peak.store (peak);
            h.sumSquares.store (h.sumSquares.load() + squares);
            h.samples.store (h.samples.load() + frames);
        }
    }

    const LibJack& jack;
    jack_client_t* client = nullptr;
    bool active = false;
    std::vector<jack_port_t*> outputs, inputs;
    double sinePhase = 0.0, nextPhase = 0.0;
};

// The whole way a live signal travels: a sine played into the host's first JACK input
// runs through the rack's first channel, whose gain processor halves it, and out of the
// host's first JACK output; the second channel, routed from another input, stays silent.
TEST (JackEndToEnd, SignalCrossesOneChannelAndNoOther)
{
    ASSERT_TRUE (LibJack::get().isLoaded());

    ko::test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256)) << server.log();

    juce::ApplicationProperties settings;
    juce::PropertiesFile::Options options;
    options.applicationName = "KOStagebay";
    options.filenameSuffix = ".settings";
    options.folderName = ".config/Corradine/KOStagebay";
    settings.setStorageParameters (options);

    std::unique_ptr<ko::AudioEngine> engine;
    ASSERT_TRUE (server.openWithRetries (
        [&]
        {
            // The old engine goes first; assignment alone would build the new one while the old
            // one still existed.
            engine.reset();
            engine = std::make_unique<ko::AudioEngine> (settings, true);
            return engine->deviceManager.getCurrentAudioDevice() != nullptr;
        }));
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_EQ (device->getTypeName(), "JACK");
    auto& rack = engine->rackEngine;
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return engine->heartbeatCount.load() > 0; }, 5000))
        << "the device never ran";
    ASSERT_EQ (rack.deviceInputs.load(), 8);

    // Both channels are added while the device runs, as a user would.
    auto& through = *rack.channels[rack.addChannel (RackChannel::mono)];
    ko::test::putInSlot (rack, through, 0, std::make_unique<ko::test::GainProcessor> (1, 0.5f));
    auto& elsewhere = *rack.channels[rack.addChannel (RackChannel::mono)];
    ko::test::putInSlot (rack, elsewhere, 0, std::make_unique<ko::test::GainProcessor> (1, 1.0f));
    // The two channels must sit on different device ports for the comparison to mean anything:
    // index 0 carries the tone, index 1 is the control.
    ASSERT_EQ (through.getFirstInputCh(), 0);
    ASSERT_EQ (through.getFirstOutputCh(), 0);
    ASSERT_EQ (elsewhere.getFirstInputCh(), 1);
    ASSERT_EQ (elsewhere.getFirstOutputCh(), 1);

    // The dummy driver's capture ports are silent: our own clients play and listen.
    std::unique_ptr<TestClient> playing, listening;
    const auto openClient = [&server] (std::unique_ptr<TestClient>& client, const char* name, int outputs, int inputs)
    {
        return server.openWithRetries (
            [&]
            {
                client.reset();
                client = std::make_unique<TestClient> (name, server.name(), outputs, inputs);
                return client->isReady();
            });
    };
    ASSERT_TRUE (openClient (playing, "ko-e2e-player", 1, 0));
    ASSERT_TRUE (openClient (listening, "ko-e2e-listener", 0, 2));
    auto& player = *playing;
    auto& listener = *listening;

    const auto hostIn1 = player.findPort (":in_1", true);
    const auto hostOut1 = listener.findPort (":out_1", false);
    const auto hostOut2 = listener.findPort (":out_2", false);
    ASSERT_TRUE (hostIn1.isNotEmpty() && hostOut1.isNotEmpty() && hostOut2.isNotEmpty());
    ASSERT_TRUE (player.connect (player.outputName (0), hostIn1));
    ASSERT_TRUE (listener.connect (hostOut1, listener.inputName (0)));
    ASSERT_TRUE (listener.connect (hostOut2, listener.inputName (1)));

    ko::test::pumpMessagesFor (300); // connections settle
    listener.measuring = true;
    // At 48 kHz 24000 samples are half a second, or 500 whole cycles of the tone, enough for a
    // steady mean square.
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return listener.heard[0].samples.load() >= 24000; }, 10000));
    listener.measuring = false;
    // Lets a callback that had already passed the measuring check finish its stores before the
    // figures are read.
    ko::test::pumpMessagesFor (50);

    const auto& routed = listener.heard[0];
    const auto& other = listener.heard[1];
    const auto rms = std::sqrt (routed.sumSquares.load() / (double) routed.samples.load());
    // A peak of 0.5 times the gain of 0.5 gives 0.25. One cycle is 48 samples, so a sample can
    // land on the crest and the measured peak can reach the true one. The RMS of that sine is 0.25
    // / 1.414, about 0.177.
    EXPECT_NEAR (routed.peak.load(), 0.25f, 0.005f);
    EXPECT_NEAR (rms, 0.25 / std::sqrt (2.0), 0.005); // a sine, not a click or a level
    EXPECT_LT (other.peak.load(), 1.0e-6f);
    // Shows that the second input was really measured; with no samples its peak would still be 0
    // and the check above would pass for nothing.
    EXPECT_GT (other.samples.load(), 0);
}
} // namespace
