#include "Scanning/PluginScannerCoordinator.h"

#include "Platform/ChildLauncher.h"
#include "Platform/ParentWatch.h"
#include "Scanning/ScannerProtocol.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ko
{
namespace
{
// JUCE's child-process wire format: the connection's magic header and its three
// special 8-byte messages, which never reach the reply queue.
constexpr juce::uint32 magicConnectionHeader = 0x712baf04;
constexpr size_t specialMessageSize = 8;
const char* const startMessage = "__ipc_st";
const char* const killMessage = "__ipc_k_";
const char* const pingMessage = "__ipc_p_";

bool isSpecial (const juce::MemoryBlock& message, const char* kind) noexcept
{
    return message.getSize() == specialMessageSize && message.matches (kind, specialMessageSize);
}

/** True once the child has exited; the child is not reaped, so the owner's waitpid
    still finds it. */
bool hasExited (pid_t pid) noexcept
{
    if (pid <= 0)
        return true;

    siginfo_t info {};
    if (::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;

    return info.si_pid != 0;
}
} // namespace

//==============================================================================
/** The pipe pair plus a watch thread that pings the child every second, counts the
    connection lost after the time-out without a message, and notices at once when the
    child process has ended. */
class PluginScannerCoordinator::Connection : public juce::InterprocessConnection, private juce::Thread
{
public:
    Connection (PluginScannerCoordinator& ownerToUse, pid_t& pidSlot)
        : juce::InterprocessConnection (false, magicConnectionHeader),
          juce::Thread ("KOStagebay scanner link"),
          owner (ownerToUse),
          pid (pidSlot)
    {
    }

    ~Connection() override
    {
        signalThreadShouldExit();
        notify();
        stopThread (10000);
        disconnect();
    }

    /** Creates the two fifos; a name that already exists is refused. */
    bool open (const juce::String& pipePath) { return createPipe (pipePath, connectionTimeoutMs, true); }

    void startWatching() { startThread(); }

    bool send (const juce::MemoryBlock& message)
    {
        // The watch thread pings while a requester sends: one writer at a time keeps
        // two messages from interleaving in the pipe.
        const std::lock_guard<std::mutex> lock (sendLock);
        return sendMessage (message);
    }

    bool childAlive() const noexcept { return ! hasExited (pid); }

private:
    void connectionMade() override {}

    void connectionLost() override { reportLost(); }

    void messageReceived (const juce::MemoryBlock& message) override
    {
        lastMessageMs = juce::Time::getMillisecondCounter();
        countdown = connectionTimeoutMs / 1000 + 1;

        if (! isSpecial (message, pingMessage))
            owner.handleMessageFromWorker (message);
    }

    void reportLost()
    {
        if (! lostReported.exchange (true))
            owner.handleConnectionLost();
    }

    void run() override
    {
        constexpr int sliceMs = 50;
        int sinceLastPingMs = 0;

        while (! threadShouldExit())
        {
            if (hasExited (pid))
            {
                // Everything the child wrote before it ended is already in the pipe:
                // let the reader drain it so that no reply comes after the loss.
                const auto exitSeen = juce::Time::getMillisecondCounter();
                while (! threadShouldExit())
                {
                    const auto now = juce::Time::getMillisecondCounter();
                    if (now - exitSeen >= 100 && now - lastMessageMs.load() >= 100)
                        break;
                    wait (10);
                }

                if (! threadShouldExit())
                {
                    // Closed before the loss is reported, so a requester that hears
                    // of it finds no connection; this also ends a write still waiting
                    // for the child.
                    disconnect (4000, Notify::no);
                    reportLost();
                }
                return;
            }

            if (sinceLastPingMs >= 1000)
            {
                sinceLastPingMs = 0;
                if (--countdown <= 0 || ! send ({ pingMessage, specialMessageSize }))
                {
                    disconnect (4000, Notify::no);
                    reportLost();
                    return;
                }
            }

            wait (sliceMs);
            sinceLastPingMs += sliceMs;
        }
    }

    PluginScannerCoordinator& owner;
    const pid_t& pid;
    std::mutex sendLock;
    std::atomic<int> countdown { connectionTimeoutMs / 1000 + 1 };
    std::atomic<juce::uint32> lastMessageMs { 0 };
    std::atomic<bool> lostReported { false };
};

//==============================================================================
PluginScannerCoordinator::PluginScannerCoordinator()
{
    launch (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
}

PluginScannerCoordinator::PluginScannerCoordinator (const juce::File& executable)
{
    launch (executable);
}

PluginScannerCoordinator::~PluginScannerCoordinator()
{
    killWorkerProcess();
}

/** Pipe folders carry their owner's pid: "<prefix><pid>-XXXXXX". A host killed
    outright leaves its folder behind; the next coordinator removes every folder whose
    owner no longer runs. */
static void removeFoldersOfDeadOwners()
{
    for (const auto& folder : platform::privateFolderBase().findChildFiles (
             juce::File::findDirectories, false, juce::String (privatePipeFolderPrefix) + "*"))
    {
        const auto owner = folder.getFileName()
                               .fromFirstOccurrenceOf (privatePipeFolderPrefix, false, false)
                               .upToFirstOccurrenceOf ("-", false, false);
        if (owner.isEmpty() || ! owner.containsOnly ("0123456789"))
            continue;
        if (::kill ((pid_t) owner.getIntValue(), 0) != 0 && errno == ESRCH)
            folder.deleteRecursively();
    }
}

void PluginScannerCoordinator::launch (const juce::File& executable)
{
    removeFoldersOfDeadOwners();
    pipeFolder
        = platform::makePrivateFolder (juce::String (privatePipeFolderPrefix) + juce::String ((int) ::getpid()) + "-");
    if (pipeFolder == juce::File())
        return;

    // The pipes exist before the child starts, so it never looks for them in vain.
    const auto pipePath
        = pipeFolder.getChildFile ("p" + juce::String::toHexString (juce::Random().nextInt64())).getFullPathName();
    auto link = std::make_unique<Connection> (*this, launchedPid);
    if (! link->open (pipePath))
    {
        pipeFolder.deleteRecursively();
        pipeFolder = juce::File();
        return;
    }

    launchedPid
        = platform::launchChild ({ executable.getFullPathName().toStdString(),
                                   ("--" + juce::String (ScannerProtocol::uniqueId) + ":" + pipePath).toStdString() });
    if (launchedPid <= 0)
    {
        link.reset();
        pipeFolder.deleteRecursively();
        pipeFolder = juce::File();
        return;
    }

    childPid = launchedPid;
    connection = std::move (link);
    connection->startWatching();

    // The first write waits until the child has opened its end; a child that dies
    // first makes it fail.
    if (! connection->send ({ startMessage, specialMessageSize }))
        connection->disconnect (4000, juce::InterprocessConnection::Notify::no);
}

bool PluginScannerCoordinator::isConnected() const
{
    return connection != nullptr && connection->isConnected();
}

bool PluginScannerCoordinator::sendMessageToWorker (const juce::MemoryBlock& message)
{
    return isConnected() && connection->send (message);
}

void PluginScannerCoordinator::killWorkerProcess()
{
    if (connection != nullptr)
    {
        if (connection->isConnected() && connection->childAlive())
            connection->send ({ killMessage, specialMessageSize });

        connection.reset();
    }

    if (launchedPid > 0)
    {
        platform::killAndReap (launchedPid);
        launchedPid = -1;
        childPid = -1;
    }

    if (pipeFolder != juce::File())
    {
        pipeFolder.deleteRecursively();
        pipeFolder = juce::File();
    }
}

void PluginScannerCoordinator::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    juce::String error;
    auto xml = ScannerProtocol::parseReply (message, error);

    {
        const std::lock_guard<std::mutex> lock (replyLock);
        replyQueue.push_back (std::move (xml));
    }
    replyReady.notify_one();
}

void PluginScannerCoordinator::handleConnectionLost()
{
    {
        const std::lock_guard<std::mutex> lock (replyLock);
        connectionLost = true;
    }
    replyReady.notify_one();
}

PluginScannerCoordinator::Response PluginScannerCoordinator::waitForResponse()
{
    std::unique_lock<std::mutex> lock (replyLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (100);

    const auto take = [this] (Response& response)
    {
        if (! replyQueue.empty())
        {
            response.kind = Response::message;
            response.xml = std::move (replyQueue.front());
            replyQueue.pop_front();
            return true;
        }

        if (connectionLost)
        {
            connectionLost = false;
            response.kind = Response::lost;
            return true;
        }

        return false;
    };

    Response response;
    while (! take (response))
    {
        if (replyReady.wait_until (lock, deadline) == std::cv_status::timeout)
        {
            take (response);
            break;
        }
    }

    return response;
}
} // namespace ko
