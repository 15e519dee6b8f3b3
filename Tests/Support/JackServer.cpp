#include "Support/JackServer.h"

#include "Support/JackMetadataDatabase.h"
#include "Support/MessagePump.h"
#include "Support/Subprocess.h"
#include "Support/WaitFor.h"

#include "Platform/JackCalls.h"
#include "Platform/JackClients.h"
#include "Platform/LibJack.h"

#include <jack/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace ko::test
{
namespace
{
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

bool registryIsFull (const juce::String& serverLog)
{
    return serverLog.contains ("Too many servers")
        || (int) JackServer::registeredServers().size() >= JackServer::maxServers;
}

juce::String uniqueServerName()
{
    static std::atomic<int> counter { 0 };
    return "ko-test-" + juce::String ((int) ::getpid()) + "-" + juce::String (++counter);
}
} // namespace

// A device's client lives in this process beside the host's own clients, so it is opened
// and closed as theirs are, through JackClients on the JACK thread: libjack deletes every
// client of the process at the first open after a server has gone.
struct JackServer::Device
{
    juce::String name;
    ko::platform::JackClients::Handle client;
    std::atomic<bool> hanging { false };
    int captures = 0, playbacks = 0;

    // Named like the server's own interface ports, and flagged physical like them. JACK thread only.
    bool registerPorts (int moreCaptures, int morePlaybacks)
    {
        const auto& jack = ko::platform::LibJack::get();
        auto* handle = client != nullptr ? client->get() : nullptr;
        if (handle == nullptr)
            return false;

        const auto addPorts = [&] (const char* prefix, int& count, int more, unsigned long direction)
        {
            for (int i = 0; i < more; ++i)
            {
                const auto portName = juce::String (prefix) + juce::String (count + 1);
                if (jack.registerPort (handle, portName.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                       direction | JackPortIsPhysical | JackPortIsTerminal, 0)
                    == nullptr)
                    return false;
                ++count;
            }
            return true;
        };
        return addPorts ("capture_", captures, moreCaptures, JackPortIsOutput)
            && addPorts ("playback_", playbacks, morePlaybacks, JackPortIsInput);
    }

    static int process (jack_nframes_t, void* argument)
    {
        auto* device = static_cast<Device*> (argument);
        while (device->hanging.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return 0;
    }

    // Closing waits for the process callback: let it return first.
    static void close (std::unique_ptr<Device> device)
    {
        device->hanging = false;
        if (device->client == nullptr)
            return;
        auto* closing = device.release();
        // Freed only once the client is closed: libjack calls back with its address until then.
        ko::platform::JackCalls::get().post (
            [closing]
            {
                ko::platform::JackClients::close (closing->client);
                delete closing;
            });
    }
};

// libjack's registry holds at most 8 servers on a machine, and a server beyond them does
// not start. Tests run side by side, so each test server takes one of six slots (the run's
// own server and one of the machine's keep the other two) from its first start to its end:
// a test then waits for a slot instead of failing. A slot is a lock on a file, so a test
// that dies gives its slot back at once. A process that holds several servers could wait
// on itself, so after two minutes a server starts without a slot.
class JackServer::Slot
{
public:
    Slot()
    {
        const auto folder = juce::File ("/tmp").getChildFile ("ko-test-jack-slots-" + juce::String ((int) ::getuid()));
        folder.createDirectory();

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (2);
        while (std::chrono::steady_clock::now() < deadline)
        {
            for (int i = 0; i < numSlots; ++i)
            {
                const auto path = folder.getChildFile ("slot-" + juce::String (i)).getFullPathName();
                const int candidate = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (candidate < 0)
                    continue;
                if (::flock (candidate, LOCK_EX | LOCK_NB) == 0)
                {
                    fd = candidate;
                    return;
                }
                ::close (candidate);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        juce::Logger::writeToLog ("JackServer: no free server slot after 2 minutes, starting without one");
    }

    ~Slot()
    {
        if (fd >= 0)
            ::close (fd);
    }

    Slot (const Slot&) = delete;
    Slot& operator= (const Slot&) = delete;

private:
    static constexpr int numSlots = 6;
    int fd = -1;
};

JackServer::JackServer()
    : serverName (uniqueServerName())
{
}

JackServer::~JackServer()
{
    stop();
    slot.reset();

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

    if (slot == nullptr)
        slot = std::make_unique<Slot>();

    if (launch())
        return true;

    // A full registry may hold the places of servers that died with a crashed test: take
    // them back. Servers this run does not know (another user's, another test run's) end
    // in their own time: wait for one of them.
    const auto deadline = std::chrono::steady_clock::now() + waitForAPlace;
    while (registryIsFull (lastLog) && std::chrono::steady_clock::now() < deadline)
    {
        if (reclaimAbandonedServers() == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
        if (launch())
            return true;
    }
    return false;
}

namespace
{
// Whether this process may schedule a thread real-time (root, CAP_SYS_NICE or an
// RLIMIT_RTPRIO): asked once, of a thread of its own.
bool realTimeAllowed()
{
    static const bool allowed = []
    {
        bool granted = false;
        std::thread probe ([&granted]
                           {
                               sched_param param {};
                               param.sched_priority = 1;
                               granted = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param) == 0;
                           });
        probe.join();
        return granted;
    }();
    return allowed;
}

// jackd under that name, on the dummy backend, once a client can connect; null (with
// jackd's output in failureLog) when it never becomes reachable within 10 s.
//
// Real-time where the machine allows it, as a server runs on stage: its cycle and its
// clients' process threads then keep their timing while the machine is busy with other
// work. A server without it, on a busy machine, skips cycles for seconds at a time,
// which a host rightly takes for a stalled device.
//
// A server that runs but never becomes reachable sets `unreachable`; before it is ended,
// JACK's metadata database is set aside when it is shown to hold the server up (see
// JackMetadataDatabase).
std::unique_ptr<Subprocess> launchServer (const juce::String& name, int sampleRate, int bufferSize, int inputs,
                                          int outputs, juce::String& failureLog, bool& unreachable, bool verbose = false)
{
    unreachable = false;
    auto server = std::make_unique<Subprocess>();
    // jackd maps and locks shared memory (/dev/shm) for its largest graph: 107 MB at its
    // default of 2048 ports, 47 MB at 256. Several tests run servers at once, and a server
    // that does not fit in /dev/shm does not start.
    std::vector<std::string> arguments { "jackd", realTimeAllowed() ? "--realtime" : "--no-realtime", "--port-max",
                                         "256", "-n", name.toStdString(), "-d", "dummy", "-r",
                                         std::to_string (sampleRate), "-p", std::to_string (bufferSize), "-C",
                                         std::to_string (inputs), "-P", std::to_string (outputs) };
    if (verbose)
        arguments.insert (arguments.begin() + 1, "--verbose");
    if (! server->start (arguments))
        return nullptr;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (std::chrono::steady_clock::now() < deadline && server->isRunning())
    {
        if (JackServer::canConnectTo (name))
            return server;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    unreachable = server->isRunning();
    if (unreachable)
        JackMetadataDatabase::setAsideIfHeldByAnEndedProcess (server->pid());
    server->terminate (5000);
    failureLog = server->output();
    return nullptr;
}
} // namespace

bool JackServer::launch()
{
    // jackd gives up when one of its threads has not started within a second, which a
    // busy machine can take: a server that ended while starting is given two more tries,
    // and so is one that ran without answering (slow, or held up by JACK's metadata
    // database, which is then set aside).
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        bool unreachable = false;
        process = launchServer (serverName, rate, frames, numInputs, numOutputs, lastLog, unreachable, verbose);
        if (process != nullptr)
            return true;
        if (! unreachable && ! lastLog.contains ("cannot start thread"))
            break;
    }

    // A full registry is the cause that jackd's own words leave least clear, and the one a
    // person beside the tests (a server of their own, another test run) can mend.
    lastLog = registryReport() + "\n" + lastLog;
    juce::Logger::writeToLog ("JackServer: " + serverName + " did not come up:\n" + lastLog);
    return false;
}

std::vector<JackServer::RegisteredServer> JackServer::registeredServers()
{
    // The registry is a POSIX shared memory file: a header of 24 bytes whose bytes 16 to 19
    // hold its length, eight server entries in it (the rest over eight), each a pid and the
    // name the server was registered under, "jack-<uid>:<server>:". A place is free while its
    // pid is 0.
    std::vector<RegisteredServer> servers;
    const auto registry = juce::File ("/dev/shm/jack-shm-registry");
    juce::MemoryBlock bytes;
    if (registry.getSize() > 1024 * 1024 || ! registry.loadFileAsData (bytes) || bytes.getSize() < 24)
        return servers;

    constexpr int headerStart = 24;
    int headerLength = 0;
    std::memcpy (&headerLength, static_cast<const char*> (bytes.getData()) + 16, sizeof (headerLength));
    const int entryLength = (headerLength - headerStart) / maxServers;
    if (entryLength < (int) sizeof (pid_t) + 2 || headerLength > (int) bytes.getSize())
        return servers;

    for (int i = 0; i < maxServers; ++i)
    {
        const auto* entry = static_cast<const char*> (bytes.getData()) + headerStart + i * entryLength;
        pid_t pid = 0;
        std::memcpy (&pid, entry, sizeof (pid));
        if (pid <= 0)
            continue;

        const auto* nameStart = entry + sizeof (pid_t);
        const auto registered = juce::String (juce::CharPointer_UTF8 (nameStart),
                                              (size_t) (std::find (nameStart, entry + entryLength, '\0') - nameStart));
        RegisteredServer server;
        server.pid = (int) pid;
        if (registered.startsWith ("jack-"))
            server.uid = registered.fromFirstOccurrenceOf ("jack-", false, false).upToFirstOccurrenceOf (":", false, false).getIntValue();
        server.name = registered.fromFirstOccurrenceOf (":", false, false).upToLastOccurrenceOf (":", false, false);
        server.ended = ::kill (pid, 0) != 0 && errno == ESRCH;
        servers.push_back (server);
    }
    return servers;
}

juce::String JackServer::registryReport()
{
    const auto servers = registeredServers();
    juce::StringArray held;
    int ended = 0;
    for (const auto& server : servers)
    {
        held.add (server.name + " (pid " + juce::String (server.pid) + (server.ended ? ", ended" : "")
                  + (server.uid >= 0 && server.uid != (int) ::getuid() ? ", user " + juce::String (server.uid) : "")
                  + ")");
        ended += server.ended ? 1 : 0;
    }
    auto report = "JACK allows " + juce::String (maxServers) + " servers on one machine, and its registry holds "
                + juce::String ((int) servers.size()) + " now";
    if (ended > 0)
        report << ", " << ended << " of them of a process that has ended";
    if (! held.isEmpty())
        report << ": " << held.joinIntoString (", ");
    return report;
}

juce::StringArray JackServer::abandonedServers()
{
    juce::StringArray names;
    for (const auto& server : registeredServers())
        if (server.ended && server.uid == (int) ::getuid() && server.name.isNotEmpty())
            names.add (server.name);
    return names;
}

int JackServer::reclaimAbandonedServers()
{
    // The place of a killed server is taken back only by a server of the same name. Test
    // servers have names of their own, so the places of killed ones (a crashed test, a
    // server that did not end within its time) would pile up until no server can start:
    // each such name is started once and stopped cleanly.
    int reclaimed = 0;
    for (const auto& name : abandonedServers())
    {
        juce::String ignored;
        bool unreachable = false;
        if (auto server = launchServer (name, 48000, 256, 2, 2, ignored, unreachable))
        {
            server->terminate (5000);
            ++reclaimed;
        }
    }
    return reclaimed;
}

bool JackServer::startAgain()
{
    return start (rate, frames, numInputs, numOutputs);
}

void JackServer::stop()
{
    const bool closing = ! devices.empty();
    for (auto& device : devices)
        Device::close (std::move (device));
    devices.clear();

    if (process == nullptr)
        return;

    // The devices are closed before the server is ended, not while it goes: libjack ends a
    // closing client's notification thread by cancelling it wherever it is, and one taken
    // while it handles the server's goodbye can leave a lock of libjack's held for good,
    // which every later open and close in the process (the host's too) then waits for.
    // The closes come first in the JACK thread's queue.
    if (closing)
        ko::platform::JackCalls::get().ask<bool> ([] { return true; }, {}, 10000);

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
    return canConnectTo (serverName);
}

namespace
{
// Between two tries of an open: 200 to 800 ms, drawn apart in each process, so that two
// tests whose clients met once try again at moments of their own.
void pauseBeforeNextTry()
{
    static std::mt19937 generator { std::random_device {}() };
    static std::mutex mutex;
    int pauseMs = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pauseMs = std::uniform_int_distribution<int> (200, 800) (generator);
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (pauseMs));
}

// What a JACK tool or libjack prints when the tool's client did not open.
bool clientDidNotOpen (const juce::String& output)
{
    return output.contains ("Cannot open ") || output.contains ("jack_client_open() failed")
        || output.containsIgnoreCase ("server not running") || output.containsIgnoreCase ("server is not running");
}

juce::String commandLine (const std::vector<std::string>& arguments)
{
    juce::StringArray words;
    for (const auto& argument : arguments)
        words.add (argument);
    return words.joinIntoString (" ");
}
} // namespace

::testing::AssertionResult JackServer::retryOpen (const juce::String& what, const std::function<Try()>& attempt) const
{
    constexpr int tries = 3;
    juce::StringArray failures;
    for (int number = 1;; ++number)
    {
        const auto tried = attempt();
        if (tried.failure.isEmpty())
            return ::testing::AssertionSuccess();

        failures.add ("try " + juce::String (number) + ": " + tried.failure);
        if (! tried.retry || number >= tries)
            break;
        juce::Logger::writeToLog ("JackServer: " + what + " did not open on " + serverName + " (try "
                                  + juce::String (number) + " of " + juce::String (tries)
                                  + "), trying again: " + tried.failure);
        pauseBeforeNextTry();
    }

    return ::testing::AssertionFailure() << what << " did not open on " << serverName << " ("
                                         << (isRunning() ? "running" : "not running") << ") in " << failures.size()
                                         << (failures.size() == 1 ? " try" : " tries") << ":\n"
                                         << failures.joinIntoString ("\n") << "\nthe server's last lines:\n"
                                         << lastLogLines (30);
}

::testing::AssertionResult JackServer::openWithRetries (const std::function<juce::String()>& open) const
{
    return retryOpen ("a client", [&open] { return Try { open() }; });
}

::testing::AssertionResult JackServer::openWithRetries (const std::function<bool()>& open) const
{
    return retryOpen ("a client", [&open] { return Try { open() ? juce::String() : "it did not open" }; });
}

::testing::AssertionResult JackServer::openDevice (juce::AudioIODeviceType& type,
                                                   std::unique_ptr<juce::AudioIODevice>& device,
                                                   const juce::BigInteger& inputs, const juce::BigInteger& outputs,
                                                   const juce::String& deviceName) const
{
    return retryOpen ("the " + type.getTypeName() + " device '" + deviceName + "'",
                      [&]() -> Try
                      {
                          device.reset();
                          type.scanForDevices();
                          device.reset (type.createDevice (deviceName, deviceName));
                          if (device == nullptr)
                              return { "the scan found no such device, only '"
                                       + type.getDeviceNames (false).joinIntoString ("', '") + "'" };
                          const auto error = device->open (inputs, outputs, rate, frames);
                          if (error.isEmpty())
                              return {};
                          device.reset();
                          return { error };
                      });
}

::testing::AssertionResult JackServer::runClient (const std::vector<std::string>& arguments, juce::String* output) const
{
    return retryOpen (
        commandLine (arguments),
        [&]() -> Try
        {
            Subprocess client;
            if (! client.start (arguments))
                return { "it could not be started", false };
            const auto status = client.waitForExit (20000);
            if (output != nullptr)
                *output = client.output();
            if (status == 0)
                return {};
            if (! status.has_value())
                client.terminate (1000);
            const auto said = client.output().trim();
            return { (status.has_value() ? "exit " + juce::String (*status) : juce::String ("no end in 20 s"))
                         + ", it said: " + said,
                     status.has_value() && clientDidNotOpen (said) };
        });
}

::testing::AssertionResult JackServer::startClient (std::unique_ptr<Subprocess>& client,
                                                    const std::vector<std::string>& arguments,
                                                    const std::function<bool()>& isUp) const
{
    return retryOpen (
        commandLine (arguments),
        [&]() -> Try
        {
            // A Subprocess runs one child: each try has its own.
            client = std::make_unique<Subprocess>();
            if (! client->start (arguments))
                return { "it could not be started", false };
            // The message thread goes on with its work meanwhile, as the code under test expects.
            const auto* messages = juce::MessageManager::getInstanceWithoutCreating();
            const bool pump = messages != nullptr && messages->isThisTheMessageThread();
            const auto upOrEnded = [&] { return ! client->isRunning() || isUp(); };
            const bool settled = pump ? pumpUntil (upOrEnded, 20000) : waitFor (upOrEnded, 20000);
            if (client->isRunning())
                return { settled ? juce::String() : "it was not up in 20 s, it said: " + client->output().trim(),
                         false };
            const auto said = client->output().trim();
            return { "it ended with " + juce::String (client->exitStatus().value_or (-1)) + ", it said: " + said,
                     clientDidNotOpen (said) };
        });
}

juce::String JackServer::lastLogLines (int count) const
{
    auto lines = juce::StringArray::fromLines (log().trimEnd());
    lines.removeRange (0, lines.size() - count);
    return lines.joinIntoString ("\n");
}

bool JackServer::canConnectTo (const juce::String& name)
{
    // Asked of a child process: the host under test keeps every libjack call of this
    // process on its one JACK thread, and a second thread opening clients here (while the
    // host recovers from the very server this waits for) would race it inside libjack.
    // Under a client name of its own: probes of other tests' servers, made at the same
    // moment under jack_wait's own name, would take each other's socket (openWithRetries).
    static std::atomic<int> probes { 0 };
    const auto probeName = "ko-wait-" + juce::String ((int) ::getpid()) + "-" + juce::String (++probes);
    Subprocess probe;
    if (! probe.start ({ "jack_wait", "--server", name.toStdString(), "--name", probeName.toStdString(), "--check" }))
        return false;
    const auto status = probe.waitForExit (10000);
    if (! status.has_value())
    {
        probe.terminate (1000);
        return false;
    }
    return *status == 0 && juce::StringArray::fromLines (probe.output()).contains ("running");
}

namespace
{
// The bits libjack set in an open's status, by name: "0x11 (Failure, ServerFailed)".
juce::String describeStatus (jack_status_t status)
{
    static const std::pair<int, const char*> bits[] = {
        { JackFailure, "Failure" },
        { JackInvalidOption, "InvalidOption" },
        { JackNameNotUnique, "NameNotUnique" },
        { JackServerStarted, "ServerStarted" },
        { JackServerFailed, "ServerFailed" },
        { JackServerError, "ServerError" },
        { JackNoSuchClient, "NoSuchClient" },
        { JackLoadFailure, "LoadFailure" },
        { JackInitFailure, "InitFailure" },
        { JackShmFailure, "ShmFailure" },
        { JackVersionError, "VersionError" },
        { JackBackendError, "BackendError" },
        { JackClientZombie, "ClientZombie" },
    };
    juce::StringArray names;
    for (const auto& [bit, name] : bits)
        if ((status & bit) != 0)
            names.add (name);
    return "0x" + juce::String::toHexString ((int) status) + " ("
        + (names.isEmpty() ? "none" : names.joinIntoString (", ")) + ")";
}
} // namespace

bool JackServer::addDevice (const juce::String& deviceName, int captures, int playbacks)
{
    lastDeviceFailure = {};
    const auto& jack = ko::platform::LibJack::get();
    if (! jack.canRunDevices())
        return failDevice (deviceName, "libjack lacks a function a device needs");
    if (! isRunning())
        return failDevice (deviceName, "the server " + serverName + " does not run");

    // Many tests name their devices alike ("Late Rack"), each on a server of its own: an
    // open the server refuses is tried again (openWithRetries says why).
    const auto added = retryOpen (
        "the device '" + deviceName + "'",
        [&]() -> Try
        {
            auto device = std::make_unique<Device>();
            device->name = deviceName;

            struct Added
            {
                juce::String failure;
                bool refused = false; // the open, not a later step
            };

            // Runs on after a late answer too: it takes nothing from this frame by reference.
            const auto answer = ko::platform::JackCalls::get().ask<Added> (
                [&jack, device = device.get(), server = serverName.toStdString(), captures, playbacks]() -> Added
                {
                    jack.quietenMessages();
                    ko::platform::LibJack::takeFirstError();
                    jack_status_t status {};
                    device->client = ko::platform::JackClients::open (
                        device->name.toRawUTF8(),
                        static_cast<jack_options_t> (JackNoStartServer | JackServerName | JackUseExactName), status, {},
                        server.c_str());
                    auto* handle = device->client != nullptr ? device->client->get() : nullptr;
                    const auto why = [] (const juce::String& step)
                    {
                        const auto said = ko::platform::LibJack::takeFirstError();
                        return step + (said.isNotEmpty() ? "; libjack said: " + said : juce::String());
                    };
                    if (handle == nullptr)
                        return { why ("the client open failed, status " + describeStatus (status)), true };
                    if (! device->registerPorts (captures, playbacks))
                        return { why ("registering port " + juce::String (device->captures + device->playbacks + 1)
                                      + " of " + juce::String (captures + playbacks) + " failed") };
                    if (jack.setProcessCallback (handle, Device::process, device) != 0)
                        return { why ("setting the process callback failed") };
                    if (jack.activate (handle) != 0)
                        return { why ("the activation failed") };
                    return {};
                },
                {}, 20000);

            if (! answer.has_value())
            {
                // Still running on the JACK thread: the device it works on must outlive it.
                device.release();
                const auto& calls = ko::platform::JackCalls::get();
                return { calls.isStuck() ? calls.describeStuck() + ", so the open was not asked"
                                         : "the JACK thread did not answer within 20 s",
                         false };
            }
            if (answer->failure.isEmpty())
            {
                devices.push_back (std::move (device));
                return {};
            }
            Device::close (std::move (device));
            return { answer->failure, answer->refused && isRunning() };
        });

    return added ? true : failDevice (deviceName, added.message());
}

bool JackServer::failDevice (const juce::String& deviceName, const juce::String& why)
{
    lastDeviceFailure = "the device '" + deviceName + "' was not added on " + serverName + ": " + why;
    juce::Logger::writeToLog ("JackServer: " + lastDeviceFailure);
    return false;
}

void JackServer::removeDevice (const juce::String& deviceName)
{
    for (auto it = devices.begin(); it != devices.end();)
    {
        if ((*it)->name == deviceName)
        {
            Device::close (std::move (*it));
            it = devices.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

bool JackServer::addPorts (const juce::String& deviceName, int captures, int playbacks)
{
    for (auto& device : devices)
        if (device->name == deviceName)
            return ko::platform::JackCalls::get()
                       .ask<bool> ([d = device.get(), captures, playbacks] { return d->registerPorts (captures, playbacks); },
                                   {}, 20000)
                       .value_or (false);
    return false;
}

void JackServer::setDeviceHanging (const juce::String& deviceName, bool shouldHang)
{
    for (auto& device : devices)
        if (device->name == deviceName)
            device->hanging = shouldHang;
}

juce::String JackServer::log() const
{
    return process != nullptr ? process->output() : lastLog;
}
} // namespace ko::test
