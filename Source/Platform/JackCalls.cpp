#include "Platform/JackCalls.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <pthread.h>
#include <thread>

namespace ko::platform
{
namespace
{
    std::atomic<JackCalls*> made { nullptr };
}

JackCalls& JackCalls::get()
{
    // Never deleted: the thread may be inside libjack for good, and nothing at exit may
    // wait for it or pull its queue away from under it.
    static auto* const instance = [] { auto* calls = new JackCalls(); made = calls; return calls; }();
    return *instance;
}

bool JackCalls::anyCallPending()
{
    auto* calls = made.load();
    return calls != nullptr && ! calls->waitUntilIdle (0);
}

JackCalls::JackCalls()
{
    std::thread ([this] { run(); }).detach();
    std::thread ([this] { runTeller(); }).detach();
}

void JackCalls::tellMessageThread (std::function<void()> work)
{
    auto& calls = get();
    {
        const std::lock_guard<std::mutex> lock (calls.tellMutex);
        calls.toTell.push_back (std::move (work));
    }
    calls.tellWake.notify_one();
}

void JackCalls::runTeller()
{
    pthread_setname_np (pthread_self(), "ko-jack-tell");

    for (;;)
    {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock (tellMutex);
            tellWake.wait (lock, [this] { return ! toTell.empty(); });
            work = std::move (toTell.front());
            toTell.pop_front();
        }
        juce::MessageManager::callAsync (std::move (work));
    }
}

// The type goes to deferred before the state goes off, and comes back after it. The C
// library sends a thread its cancellation signal once it has seen cancellation enabled and
// asynchronous, and its handler then checks the type alone: a signal on its way while the
// state goes off would still unwind the thread in the middle of the work. With the type
// deferred first, a signal that lands later only marks the thread cancelled, and the
// cancellation takes effect inside the call that makes it asynchronous again, after the
// work. Nothing here needs a cleanup, so an earlier signal unwinds through this frame.
void JackCalls::runWithoutCancellation (void (*work) (void*), void* argument)
{
    int previousType = PTHREAD_CANCEL_DEFERRED;
    int previousState = PTHREAD_CANCEL_ENABLE;
    pthread_setcanceltype (PTHREAD_CANCEL_DEFERRED, &previousType);
    pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &previousState);
    work (argument);
    pthread_setcancelstate (previousState, nullptr);
    pthread_setcanceltype (previousType, nullptr);
}

bool JackCalls::enqueueQuestion (std::shared_ptr<Ticket> ticket, std::function<void()> work, int timeoutMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (stuckLocked())
        return false;

    queue.push_back ({ std::move (work), std::move (ticket), juce::jmax (1, timeoutMs) });
    wake.notify_one();
    return true;
}

void JackCalls::post (std::function<void()> work)
{
    const std::lock_guard<std::mutex> lock (mutex);
    queue.push_back ({ std::move (work), nullptr, answerTimeoutMs });
    wake.notify_one();
}

bool JackCalls::waitFor (Ticket& ticket, int timeoutMs)
{
    std::unique_lock<std::mutex> lock (ticket.mutex);
    if (ticket.changed.wait_for (lock, std::chrono::milliseconds (juce::jmax (0, timeoutMs)),
                                 [&ticket] { return ticket.state == Ticket::finished; }))
        return true;

    // Still queued: it will be skipped. Running: its result goes to its discard.
    ticket.state = Ticket::abandoned;
    return false;
}

void JackCalls::run()
{
    pthread_setname_np (pthread_self(), "ko-jack-calls");

    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lock (mutex);
            busy = false;
            idle.notify_all();
            wake.wait (lock, [this] { return ! queue.empty(); });

            job = std::move (queue.front());
            queue.pop_front();
            busy = true;
            runningSinceMs = juce::Time::getMillisecondCounter();
            runningAllowedMs = job.allowedMs;
        }

        if (job.ticket != nullptr)
        {
            const std::lock_guard<std::mutex> lock (job.ticket->mutex);
            if (job.ticket->state == Ticket::abandoned)
                continue;
            job.ticket->state = Ticket::running;
        }

        job.work();
    }
}

bool JackCalls::stuckLocked() const
{
    return busy && (int) (juce::Time::getMillisecondCounter() - runningSinceMs) > runningAllowedMs;
}

bool JackCalls::isStuck() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return stuckLocked();
}

juce::String JackCalls::describeStuck() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (! stuckLocked())
        return {};

    const auto seconds = (juce::Time::getMillisecondCounter() - runningSinceMs) / 1000;
    return "a JACK call has not returned for " + juce::String (seconds) + " s";
}

int JackCalls::stuckForMs() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return stuckLocked() ? (int) (juce::Time::getMillisecondCounter() - runningSinceMs) : 0;
}

bool JackCalls::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (mutex);
    return idle.wait_for (lock, std::chrono::milliseconds (juce::jmax (0, timeoutMs)),
                          [this] { return ! busy && queue.empty(); });
}
} // namespace ko::platform
