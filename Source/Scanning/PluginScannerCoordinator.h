#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sys/types.h>

namespace ko
{
/** The host's end of one scanner child: constructing it starts the child, destroying it
    kills the child, and in between every reply of the child becomes a parsed XML element
    in a queue that the one requesting thread drains with waitForResponse.

    The messages travel in JUCE's child-process wire format (the magic header, its start,
    kill and ping messages, a ping every second and a connection counted lost after 8 s of
    silence), so the child is a plain juce::ChildProcessWorker. The child is launched here
    and not by juce::ChildProcessCoordinator, which on Linux lets the child inherit every
    open descriptor, makes its pipes in the shared temporary folder and never kills or
    reaps it. Here the child holds no descriptor above 2, the pipes live in a private 0700
    folder where no earlier name is reused, and the destructor sends the kill message,
    then SIGKILL, then reaps the pid and removes the folder: no zombie and no pipe file
    outlives a coordinator.

    The child runs untrusted plugin code, so its frames are read by ChildMessagePipe and
    not by juce::InterprocessConnection, which allocates whatever size a header declares:
    a header with a wrong magic number or declaring more than
    ScannerProtocol::maxReplyBytes ends the connection (logged once) before anything is
    allocated for it, and the child counts as lost.

    A child that dies is reported as a lost connection as soon as the pipe has been
    drained, without waiting for the ping time-out; replies it sent before dying are
    delivered first. */
class PluginScannerCoordinator
{
public:
    /** The outcome of one wait. */
    struct Response
    {
        enum Kind
        {
            none = 0,    ///< nothing arrived in time
            message = 1, ///< a reply was taken (xml is null when it did not parse)
            lost = 2     ///< the connection to the child was lost
        };

        int kind = none;
        std::unique_ptr<juce::XmlElement> xml;
    };

    /** Launches this very executable as the child. */
    PluginScannerCoordinator();

    /** Launches the given executable as the child (tests use the host binary). */
    explicit PluginScannerCoordinator (const juce::File& executable);

    ~PluginScannerCoordinator();

    PluginScannerCoordinator (const PluginScannerCoordinator&) = delete;
    PluginScannerCoordinator& operator= (const PluginScannerCoordinator&) = delete;

    /** True while the child was started and its connection is open. */
    bool isConnected() const;

    /** Sends one request; false when there is no connection or the write failed. */
    bool sendMessageToWorker (const juce::MemoryBlock& message);

    /** Waits up to 100 ms for a reply or a loss; queued replies always come before a
        loss. Only one thread may wait on a coordinator at a time. */
    Response waitForResponse();

    /** Sends the kill message, SIGKILLs and reaps the child and removes its pipes. Every
        later send fails. Called by the destructor; harmless to call twice. */
    void killWorkerProcess();

    /** The child's process id, or -1 when none was started (or it was killed). */
    pid_t getChildPid() const noexcept { return childPid.load(); }

    /** Calls f with the pids of the children of every coordinator that exists. While f
        runs no coordinator can start a child, and a reaped child leaves the set only
        after f has returned, so no pid f sees is reused meanwhile. Lets the clean-up of
        stray scanner children spare the ones that have an owner. f must not create or
        destroy a coordinator. */
    static void withLiveChildPids (const std::function<void (const std::set<pid_t>&)>& f);

    /** How many scanner children this process has started so far. */
    static int childrenStartedInThisProcess() noexcept;

    /** The private folder holding the pipes (empty once the child is killed). */
    juce::File getPipeFolder() const { return pipeFolder; }

    /** How long the coordinator waits for a silent child before counting it lost, and
        the longest a write may block. */
    static constexpr int connectionTimeoutMs = 8000;

private:
    class Connection;

    void launch (const juce::File& executable);
    void handleMessageFromWorker (const juce::MemoryBlock& message);
    void handleConnectionLost();

    std::mutex replyLock;
    std::condition_variable replyReady;
    std::deque<std::unique_ptr<juce::XmlElement>> replyQueue;
    bool connectionLost = false;

    pid_t launchedPid = -1;             // read by the link's watch thread while it runs
    std::atomic<pid_t> childPid { -1 }; // the same, for other threads
    juce::File pipeFolder;
    std::unique_ptr<Connection> connection;
};
} // namespace ko
