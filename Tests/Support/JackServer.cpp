#include "Support/JackServer.h"

#include "Support/Subprocess.h"

#include <jack/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace ko::test
{
namespace
{
// libjack is loaded at run time, the way JUCE loads it, so the helper needs
// no link dependency and shares the one library instance with JUCE.
struct LibJack
{
    using OpenFn = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    using CloseFn = int (*) (jack_client_t*);
    using MessageFn = void (*) (const char*);

    OpenFn open = nullptr;
    CloseFn close = nullptr;
    MessageFn* errorCallback = nullptr;
    MessageFn* infoCallback = nullptr;

    static const LibJack& get()
    {
        static const LibJack instance;
        return instance;
    }

    bool isLoaded() const { return open != nullptr && close != nullptr; }

private:
    LibJack()
    {
        void* handle = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (handle == nullptr)
            return;

        open = reinterpret_cast<OpenFn> (::dlsym (handle, "jack_client_open"));
        close = reinterpret_cast<CloseFn> (::dlsym (handle, "jack_client_close"));
        errorCallback = static_cast<MessageFn*> (::dlsym (handle, "jack_error_callback"));
        infoCallback = static_cast<MessageFn*> (::dlsym (handle, "jack_info_callback"));
    }
};

void ignoreMessage (const char*) {}

std::optional<std::string> currentValue (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? std::optional<std::string> (value) : std::nullopt;
}

void restoreValue (const char* name, const std::optional<std::string>& value)
{
    if (value.has_value())
        ::setenv (name, value->c_str(), 1);
    else
        ::unsetenv (name);
}

juce::String uniqueServerName()
{
    static std::atomic<int> counter { 0 };
    return "ko-test-" + juce::String ((int) ::getpid()) + "-" + juce::String (++counter);
}
} // namespace

JackServer::JackServer()
    : serverName (uniqueServerName())
{
}

JackServer::~JackServer()
{
    stop();

    if (environmentSaved)
    {
        restoreValue ("JACK_DEFAULT_SERVER", previousDefaultServer);
        restoreValue ("JACK_NO_AUDIO_RESERVATION", previousNoReservation);
    }
}

bool JackServer::start (int sampleRate, int bufferSize, int inputs, int outputs)
{
    stop();

    rate = sampleRate;
    frames = bufferSize;
    numInputs = inputs;
    numOutputs = outputs;

    if (! environmentSaved)
    {
        previousDefaultServer = currentValue ("JACK_DEFAULT_SERVER");
        previousNoReservation = currentValue ("JACK_NO_AUDIO_RESERVATION");
        environmentSaved = true;
    }

    ::setenv ("JACK_DEFAULT_SERVER", serverName.toRawUTF8(), 1);
    ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);

    process = std::make_unique<Subprocess>();
    const bool launched = process->start ({ "jackd", "--no-realtime", "-n", serverName.toStdString(), "-d", "dummy",
                                            "-r", std::to_string (rate), "-p", std::to_string (frames), "-C",
                                            std::to_string (numInputs), "-P", std::to_string (numOutputs) });
    if (! launched)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (! process->isRunning())
            break;

        if (canConnect())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    juce::Logger::writeToLog ("JackServer: " + serverName + " did not come up:\n" + process->output());
    stop();
    return false;
}

bool JackServer::startAgain()
{
    return start (rate, frames, numInputs, numOutputs);
}

void JackServer::stop()
{
    if (process == nullptr)
        return;

    process->terminate (5000);
    lastLog = process->output();
    process.reset();
}

bool JackServer::isRunning() const
{
    return process != nullptr && process->isRunning();
}

int JackServer::pid() const
{
    return process != nullptr ? process->pid() : -1;
}

bool JackServer::canConnect() const
{
    const auto& jack = LibJack::get();
    if (! jack.isLoaded())
        return false;

    // Failed attempts would print connection errors on every poll: silence
    // libjack's messages for the probe, then put back whatever was installed.
    LibJack::MessageFn savedError = nullptr, savedInfo = nullptr;
    if (jack.errorCallback != nullptr)
        savedError = std::exchange (*jack.errorCallback, ignoreMessage);
    if (jack.infoCallback != nullptr)
        savedInfo = std::exchange (*jack.infoCallback, ignoreMessage);

    jack_status_t status {};
    auto* client = jack.open ("ko-test-probe", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                              &status, serverName.toRawUTF8());
    if (client != nullptr)
        jack.close (client);

    if (jack.errorCallback != nullptr)
        *jack.errorCallback = savedError;
    if (jack.infoCallback != nullptr)
        *jack.infoCallback = savedInfo;

    return client != nullptr;
}

juce::String JackServer::log() const
{
    return process != nullptr ? process->output() : lastLog;
}
} // namespace ko::test
