#include "Scanning/PluginScannerCoordinator.h"

#include "Platform/ChildLauncher.h"
#include "Platform/ParentWatch.h"
#include "Scanning/ChildMessagePipe.h"
#include "Scanning/ScannerProtocol.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ko
{
namespace
{
// JUCE's child-process wire format (framed by ChildMessagePipe): its three special
// 8-byte messages, which never reach the reply queue.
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

// The children of the coordinators that exist. A child is entered under the lock in the
// same step as it is started and leaves only after it was reaped, so whoever holds the lock
// never takes an owned child for a stray one, nor a reaped (reusable) pid for a live one.
std::mutex liveChildrenLock;
std::set<pid_t> liveChildren;
std::atomic<int> childrenStarted { 0 };
} // namespace

int PluginScannerCoordinator::childrenStartedInThisProcess() noexcept
{
    return childrenStarted.load();
}

void PluginScannerCoordinator::withLiveChildPids (const std::function<void (const std::set<pid_t>&)>& f)
{
    const std::lock_guard<std::mutex> lock (liveChildrenLock);
    f (liveChildren);
}

//==============================================================================
/** The pipe pair, a reader thread that turns the child's frames into replies, and a
    watch thread that pings the child every second, counts the connection lost after the
    time-out without a message, and notices at once when the child process has ended.

    Whatever ends the link (a framing fault, a failed read or ping, the child's end, the
    owner), the pipe is closed first and the loss reported once after it, so a requester
    that hears of it finds no connection. */
class PluginScannerCoordinator::Connection : private juce::Thread
{
public:
    Connection (PluginScannerCoordinator& ownerToUse, pid_t& pidSlot)
        : juce::Thread ("KOStagebay scanner link"),
          owner (ownerToUse),
          pid (pidSlot),
          pipe (ScannerProtocol::maxReplyBytes),
          reader (*this)
    {
    }

    ~Connection() override
    {
        signalThreadShouldExit();
        notify();
        stopThread (10000);
        disconnect();
        reportLost();
    }

    /** Creates the two fifos; a name that already exists is refused. */
    bool open (const juce::String& pipePath) { return pipe.create (pipePath, connectionTimeoutMs); }

    void startWatching()
    {
        reader.startThread();
        startThread();
    }

    bool send (const juce::MemoryBlock& message) { return pipe.send (message); }

    bool isConnected() const noexcept { return pipe.isOpen(); }

    /** Closes the pipe and waits for the reader to finish what it was delivering. Never
        called on the reader thread. */
    void disconnect()
    {
        pipe.close();
        reader.stopThread (10000);
    }

    bool childAlive() const noexcept { return ! hasExited (pid); }

private:
    struct Reader : juce::Thread
    {
        explicit Reader (Connection& c)
            : juce::Thread ("KOStagebay scanner reader"),
              link (c)
        {
        }
        void run() override { link.readUntilClosed(); }
        Connection& link;
    };

    void readUntilClosed()
    {
        juce::MemoryBlock message;
        for (;;)
        {
            const auto received = pipe.receive (message);

            if (received == ChildMessagePipe::Received::message)
            {
                // JUCE's reader drops an empty frame too: it is neither a reply nor a sign of life.
                if (message.isEmpty())
                    continue;

                lastMessageMs = juce::Time::getMillisecondCounter();
                countdown = connectionTimeoutMs / 1000 + 1;

                if (! isSpecial (message, pingMessage))
                    owner.handleMessageFromWorker (message);
                continue;
            }

            if (received == ChildMessagePipe::Received::closed)
                return; // whoever closed it reports the loss

            if (received == ChildMessagePipe::Received::badMagic)
                juce::Logger::writeToLog ("  [scan] scanner child " + juce::String ((int) pid)
                                          + " sent a message header with the magic number 0x"
                                          + juce::String::toHexString ((int) pipe.lastMagic())
                                          + ": connection dropped");
            else if (received == ChildMessagePipe::Received::tooLarge)
                juce::Logger::writeToLog (
                    "  [scan] scanner child " + juce::String ((int) pid) + " announced a message of "
                    + juce::String ((juce::int64) pipe.lastDeclaredSize()) + " bytes, more than the "
                    + juce::String ((juce::int64) ScannerProtocol::maxReplyBytes)
                    + " a reply may hold: connection dropped");

            // The stream is no longer at a frame boundary (or silent past the time-out):
            // nothing more from this child is read.
            pipe.close();
            reportLost();
            notify();
            return;
        }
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
            if (! pipe.isOpen())
            {
                // Ended by the reader (a framing fault or a silent child) or by a start
                // message that could not be written: the reader is joined before the
                // loss is reported (once, whoever reports it).
                disconnect();
                reportLost();
                return;
            }

            if (hasExited (pid))
            {
                // Everything the child wrote before it ended is already in the pipe:
                // let the reader drain it so that no reply comes after the loss.
                const auto exitSeen = juce::Time::getMillisecondCounter();
                while (! threadShouldExit() && pipe.isOpen())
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
                    disconnect();
                    reportLost();
                }
                return;
            }

            if (sinceLastPingMs >= 1000)
            {
                sinceLastPingMs = 0;
                if (--countdown <= 0 || ! send ({ pingMessage, specialMessageSize }))
                {
                    disconnect();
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
    ChildMessagePipe pipe;
    Reader reader;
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

    {
        const std::lock_guard<std::mutex> lock (liveChildrenLock);
        launchedPid = platform::launchChild (
            { executable.getFullPathName().toStdString(),
              ("--" + juce::String (ScannerProtocol::uniqueId) + ":" + pipePath).toStdString() });
        if (launchedPid > 0)
        {
            liveChildren.insert (launchedPid);
            ++childrenStarted;
        }
    }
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
        connection->disconnect();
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
        {
            const std::lock_guard<std::mutex> lock (liveChildrenLock);
            liveChildren.erase (launchedPid);
        }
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
