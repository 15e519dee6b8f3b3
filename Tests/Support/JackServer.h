#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <string>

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

    // SIGTERM, up to 5 s, then SIGKILL; always reaped.
    void stop();

    juce::String name() const { return serverName; }
    bool isRunning() const;
    int pid() const;

    int sampleRate() const { return rate; }
    int bufferSize() const { return frames; }

    // True when a JACK client can open a connection to this server right now.
    bool canConnect() const;

    // What jackd printed during its latest run.
    juce::String log() const;

private:
    juce::String serverName;
    int rate = 48000, frames = 256, numInputs = 8, numOutputs = 8;
    std::unique_ptr<Subprocess> process;
    juce::String lastLog;
    bool environmentSaved = false;
    std::optional<std::string> previousDefaultServer, previousNoReservation;
};
} // namespace ko::test
