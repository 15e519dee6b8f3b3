#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ko::test
{
class Subprocess;

// A private JACK server on the dummy backend, for tests that need a real audio
// device without a sound card. Each instance has its own server name; start()
// points JACK_DEFAULT_SERVER at it for this process and its children, so JUCE's
// JACK device type and the host executable find it. The variable's previous
// value comes back on destruction.
class JackServer
{
public:
    JackServer();
    ~JackServer();

    JackServer (const JackServer&) = delete;
    JackServer& operator= (const JackServer&) = delete;

    // Launches jackd and waits (up to 10 s) until a client can connect.
    // Returns false, logging jackd's output, if it never becomes reachable.
    bool start (int sampleRate = 48000, int bufferSize = 256, int inputs = 8, int outputs = 8);

    // Starts again with the same name and settings after stop(): the device
    // that went away comes back.
    bool startAgain();

    // Closes the devices added, then SIGTERM, up to 5 s, then SIGKILL; always reaped.
    void stop();

    // How long start() waits for a place in a full registry of servers (a minute unless set):
    // servers that this run does not know end in their own time.
    void setWaitForAPlace (std::chrono::milliseconds wait) { waitForAPlace = wait; }

    // From the next start on, the server runs verbose: libjack then also tells its clients'
    // every step (a hold of an open midway needs it).
    void setVerbose (bool shouldBeVerbose) { verbose = shouldBeVerbose; }

    juce::String name() const { return serverName; }
    bool isRunning() const;
    int pid() const;

    int sampleRate() const { return rate; }
    int bufferSize() const { return frames; }

    // True when a JACK client can open a connection to this server right now.
    bool canConnect() const;
    static bool canConnectTo (const juce::String& serverName);

    // The one way a test opens a JACK client: `open` is run until it opens, at most three
    // times. An open can fail while the server runs on, and the next try finds it: libjack
    // gives a new client two seconds to answer the server's greetings, which a busy machine
    // can miss, and it names the socket on which a client hears from its server after the
    // client alone, so that a test beside this one opening a client of the same name on a
    // server of its own (every JUCE device is a "JUCEJack", every scan a "JuceJackDummy",
    // every jack_lsp an "lsp") can take that socket at that moment. The tries are a moment
    // of random length apart, so that tests which met once do not meet again.
    //
    // `open` says why a try did not open, and nothing when it opened. After the last try
    // the result is a failure that gives each try's reason and the server's last lines.
    ::testing::AssertionResult openWithRetries (const std::function<juce::String()>& open) const;
    // The same for an `open` that only says whether it opened.
    ::testing::AssertionResult openWithRetries (const std::function<bool()>& open) const;

    // The device of that name of `type` (JUCE's JACK type or the host's), opened with these
    // channels at the server's rate and period through openWithRetries: each try scans
    // again and makes the device anew, since a JACK device opens its client when it is made.
    ::testing::AssertionResult openDevice (juce::AudioIODeviceType& type, std::unique_ptr<juce::AudioIODevice>& device,
                                           const juce::BigInteger& inputs, const juce::BigInteger& outputs,
                                           const juce::String& deviceName = "system") const;

    // A JACK client program (jack_lsp, jack_connect, ...) run to its end on the server the
    // environment names, which start() made this one: started again, as openWithRetries
    // tries, when it ended because its client did not open. Its output goes to `output`.
    ::testing::AssertionResult runClient (const std::vector<std::string>& arguments,
                                          juce::String* output = nullptr) const;

    // A JACK client program that stays (jack_metro), started as `client` and waited for
    // until `isUp` holds; started again, as a new child, when it ended because its client
    // did not open.
    ::testing::AssertionResult startClient (std::unique_ptr<Subprocess>& client,
                                            const std::vector<std::string>& arguments,
                                            const std::function<bool()>& isUp) const;

    // What jackd printed during its latest run.
    juce::String log() const;

    // An audio interface of another name on this server: a client with capture
    // and playback ports, which JUCE's JACK device type lists as a device of that
    // name, as it lists the server's own "system" ports. Removing it is the
    // interface going away (or coming back under a new name when another one is
    // added). stop() removes every such device. An open the server refuses is tried again
    // as openWithRetries tries.
    bool addDevice (const juce::String& deviceName, int captures = 2, int playbacks = 2);

    // Why the latest addDevice failed: the step (client open with its status bits, a port,
    // the activation) and libjack's own first complaint. Empty after one that succeeded.
    juce::String deviceFailure() const { return lastDeviceFailure; }
    void removeDevice (const juce::String& deviceName);

    // More ports on a device already added, numbered on from its last ones: an interface
    // whose ports come up one after the other.
    bool addPorts (const juce::String& deviceName, int captures, int playbacks);

    // While hanging, the device's process callback does not return: the clients fed
    // by it stop getting callbacks although the server runs and answers.
    void setDeviceHanging (const juce::String& deviceName, bool shouldHang);

    // libjack's registry of the machine's JACK servers, every user's: it has room for
    // maxServers, and a server beyond them does not start. A server killed before it gave its
    // place back keeps it until a server of the same name starts.
    static constexpr int maxServers = 8;
    struct RegisteredServer
    {
        int pid = 0;
        int uid = -1;          // the user it was registered for
        juce::String name;     // without libjack's "jack-<uid>:" before it and ":" after
        bool ended = false;    // its process is gone and its place is held still
    };
    // Empty when the registry does not exist (no server has run since the machine started)
    // or cannot be read.
    static std::vector<RegisteredServer> registeredServers();
    // How many of the places are held and by whom, naming JACK's limit, for the failure of a
    // server that did not come up.
    static juce::String registryReport();

    // Servers of this user that were killed and still hold their place in the registry;
    // taking them back starts and stops each name once.
    static juce::StringArray abandonedServers();
    static int reclaimAbandonedServers();

private:
    struct Device;

    class Slot;

    bool failDevice (const juce::String& deviceName, const juce::String& why);

    // What one try of an open said: nothing when it opened; `retry` false when what
    // failed was not the open (a port, an activation), which a new try would not mend.
    struct Try
    {
        juce::String failure;
        bool retry = true;
    };
    ::testing::AssertionResult retryOpen (const juce::String& what, const std::function<Try()>& attempt) const;
    juce::String lastLogLines (int count) const;

    bool launch();

    juce::String serverName;
    int rate = 48000, frames = 256, numInputs = 8, numOutputs = 8;
    bool verbose = false;
    std::chrono::milliseconds waitForAPlace { std::chrono::minutes (1) };
    std::unique_ptr<Slot> slot;
    std::unique_ptr<Subprocess> process;
    juce::String lastLog, lastDeviceFailure;
    bool environmentSaved = false;
    std::optional<std::string> previousDefaultServer, previousNoReservation;
    std::vector<std::unique_ptr<Device>> devices;
};
} // namespace ko::test
