#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <pthread.h>

namespace ko::platform
{
/** The one thread of the process that makes the libjack calls which wait for the JACK
    server: opening and closing clients, activating, connecting, registering ports.

    Such a call waits for the server's reply without a time limit, and libjack lets one
    client open or close at a time in the whole process: a call stuck against a frozen or
    dying server holds every later open or close with it. Made on the message thread, it
    would freeze the host; made on several threads, one stuck call would freeze the
    others. Here they run one after the other on this thread, and a caller waits at most a
    given time for an answer. Once a call has taken longer than that, the thread counts as
    stuck: questions are refused at once, without a new call into the library, until the
    stuck call returns. Work posted without waiting (closing a client) still runs in its
    turn, after the stuck call.

    The thread and its queue are never destroyed: a call that never returns must not hold
    up the end of the process. */
class JackCalls
{
public:
    /** How long a caller waits for an answer, and how long a call may run before the
        thread counts as stuck. A running server answers within milliseconds. */
    static constexpr int answerTimeoutMs = 1500;

    static JackCalls& get();

    /** A call has been queued or runs now. False when the JACK thread was never needed. */
    static bool anyCallPending();

    /** Runs work on the JACK thread and returns its result, or nothing when the thread is
        stuck (work is not run) or the answer took longer than timeoutMs. A result that comes
        too late is handed to discard on the JACK thread (to close a client nobody took). */
    template <typename Result>
    std::optional<Result> ask (std::function<Result()> work, std::function<void (Result&)> discard,
                               int timeoutMs = answerTimeoutMs)
    {
        auto answer = std::make_shared<Answer<Result>>();
        answer->discard = std::move (discard);

        // The result is handed over and the question marked answered in one step, so
        // that either the caller takes it or discard gets it, never both or neither.
        const bool asked = enqueueQuestion (answer, [answer, work = std::move (work)]
                                            {
                                                auto result = work();
                                                std::unique_lock<std::mutex> lock (answer->mutex);
                                                if (answer->state == Ticket::abandoned)
                                                {
                                                    lock.unlock();
                                                    if (answer->discard)
                                                        answer->discard (result);
                                                    return;
                                                }
                                                answer->value = std::move (result);
                                                answer->state = Ticket::finished;
                                                answer->changed.notify_all();
                                            },
                                            timeoutMs);
        if (! asked || ! waitFor (*answer, timeoutMs))
            return std::nullopt;

        const std::lock_guard<std::mutex> lock (answer->mutex);
        return std::move (answer->value);
    }

    /** Runs work in a callback on one of libjack's own threads with that thread's
        cancellation held off. libjack ends its threads with asynchronous cancellation when
        a client closes, also while one is inside a callback: work cut off half-way through
        a lock, an allocation or a post to the message thread takes the process down, or
        leaves the lock held for good. A cancellation asked for meanwhile takes effect once
        libjack has its thread back.

        The work's captures must need no destructor: the callback's own frame then has no
        cleanup for the unwinder to run, so a cancellation that lands on its first
        instructions, before it is held off, passes through it as through libjack's code.
        The work must not make a call that is a cancellation point (a read or write, a
        sleep, a wait on a condition): see tellMessageThread. */
    template <typename Work>
    static void withoutCancellation (Work&& work)
    {
        using Callable = std::remove_reference_t<Work>;
        static_assert (std::is_trivially_destructible_v<Callable>,
                       "capture pointers and references only: see withoutCancellation");
        runWithoutCancellation ([] (void* w) { (*static_cast<Callable*> (w))(); },
                                const_cast<void*> (static_cast<const void*> (std::addressof (work))));
    }

    /** withoutCancellation for a plain function and its argument. */
    static void runWithoutCancellation (void (*work) (void*), void* argument);

    /** Hands work to the message thread from a callback on one of libjack's threads.
        Posting it there directly writes to the message loop's wake-up socket, and a write
        is a cancellation point: the C library turns the cancellation asynchronous for the
        time of the call, and a cancellation signal on its way then lands in it even with
        cancellation held off. Here the callback only queues the work, taking a lock and
        making no such call, and a thread of our own, which nobody cancels, posts it. */
    static void tellMessageThread (std::function<void()> work);

    /** Runs work on the JACK thread after everything queued before it; returns at once. */
    void post (std::function<void()> work);

    /** A call has run longer than its callers were willing to wait and has not returned. */
    bool isStuck() const;

    /** What is stuck, for the log: "a JACK call has not returned for 12 s"; empty when
        nothing is. */
    juce::String describeStuck() const;

    /** How long the stuck call has been running; 0 when nothing is stuck. */
    int stuckForMs() const;

    /** Waits until every queued call has returned; false when that took longer than
        timeoutMs (a call is stuck, or the queue is long). */
    bool waitUntilIdle (int timeoutMs);

private:
    struct Ticket
    {
        enum State
        {
            queued,
            running,
            finished,
            abandoned
        };

        std::mutex mutex;
        std::condition_variable changed;
        State state = queued;
    };

    template <typename Result>
    struct Answer : Ticket
    {
        std::optional<Result> value;
        std::function<void (Result&)> discard;
    };

    struct Job
    {
        std::function<void()> work;
        std::shared_ptr<Ticket> ticket; // null for posted work
        int allowedMs = answerTimeoutMs;
    };

    JackCalls();

    bool enqueueQuestion (std::shared_ptr<Ticket> ticket, std::function<void()> work, int timeoutMs);
    static bool waitFor (Ticket& ticket, int timeoutMs);
    void run();
    void runTeller();
    bool stuckLocked() const;

    mutable std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<Job> queue;
    bool busy = false;
    juce::uint32 runningSinceMs = 0;
    int runningAllowedMs = 0;

    // Work for the message thread from libjack's callbacks, posted by a thread of its own.
    std::mutex tellMutex;
    std::condition_variable tellWake;
    std::deque<std::function<void()>> toTell;

    JackCalls (const JackCalls&) = delete;
    JackCalls& operator= (const JackCalls&) = delete;
};
} // namespace ko::platform
