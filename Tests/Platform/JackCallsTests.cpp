#include <gtest/gtest.h>

#include "Platform/JackCalls.h"
#include "Platform/JackDevice.h"
#include "Support/MessagePump.h"
#include "Support/WaitFor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <vector>
#include <thread>

#include <pthread.h>
#include <sched.h>

using ko::platform::JackCalls;

// The JACK thread with calls that stand in for libjack's: one that answers, and one that
// does not return, as a call against a frozen server does not.
TEST (JackCalls, ACallThatDoesNotReturnIsWaitedForOnceAndNothingNewStartsBehindIt)
{
    auto& calls = JackCalls::get();
    ASSERT_TRUE (calls.waitUntilIdle (10000));

    EXPECT_EQ (calls.ask<int> ([] { return 7; }, {}, 10000), std::optional<int> (7));

    std::promise<void> thaw;
    const auto thawed = thaw.get_future().share();
    std::atomic<int> discarded { 0 };
    EXPECT_FALSE (calls.ask<int> (
                           [thawed]
                           {
                               thawed.wait();
                               return 1;
                           },
                           [&discarded] (int&) { ++discarded; }, 200)
                      .has_value());
    ASSERT_TRUE (ko::test::waitFor ([&calls] { return calls.isStuck(); }, 5000));
    EXPECT_TRUE (calls.describeStuck().startsWith ("a JACK call has not returned for ")) << calls.describeStuck();

    // Refused without waiting the ten seconds it allows, and never run.
    std::atomic<bool> asked { false };
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE (calls.ask<int> (
                           [&asked]
                           {
                               asked = true;
                               return 2;
                           },
                           {}, 10000)
                      .has_value());
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (5));

    // Work that does not wait (closing a client) still runs, in its turn.
    std::atomic<bool> posted { false };
    calls.post ([&posted] { posted = true; });
    EXPECT_FALSE (calls.waitUntilIdle (100));

    thaw.set_value();
    ASSERT_TRUE (calls.waitUntilIdle (10000));
    EXPECT_TRUE (posted);
    EXPECT_FALSE (asked);
    EXPECT_EQ (discarded.load(), 1) << "the answer nobody waited for goes to its discard";
    EXPECT_FALSE (calls.isStuck());
    EXPECT_EQ (calls.ask<int> ([] { return 3; }, {}, 10000), std::optional<int> (3));
}

namespace
{
// A thread as libjack runs its own: cancelled asynchronously, at any instruction.
struct CallbackThread
{
    std::atomic<bool> entered { false }, cancelAsked { false }, finished { false };

    static void* run (void* argument)
    {
        auto& t = *static_cast<CallbackThread*> (argument);
        pthread_setcanceltype (PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        JackCalls::withoutCancellation (
            [&t]
            {
                t.entered = true;
                while (! t.cancelAsked)
                    std::this_thread::yield();
                // Work that must not be cut off, as a post to the message thread is not.
                juce::String text;
                for (int i = 0; i < 1000; ++i)
                    text << i;
                t.finished = ! text.isEmpty();
            });
        for (;;)
            pthread_testcancel();
    }
};
} // namespace

TEST (JackCalls, ACallbackIsNotCutOffByTheCancellationOfItsThread)
{
    CallbackThread state;
    pthread_t thread {};
    ASSERT_EQ (pthread_create (&thread, nullptr, CallbackThread::run, &state), 0);
    ASSERT_TRUE (ko::test::waitFor ([&state] { return state.entered.load(); }, 10000));

    ASSERT_EQ (pthread_cancel (thread), 0);
    state.cancelAsked = true;

    // The thread can only end by its cancellation, and it does once the callback is done.
    ASSERT_EQ (pthread_join (thread, nullptr), 0);
    EXPECT_TRUE (state.finished) << "the callback ran to its end";
}

namespace
{
// libjack's closing thread asks for the cancellation at any moment, also just as its
// callback thread enters a callback. Each thread here enters the held-off work again and
// again, with cancellation enabled and asynchronous in between, as libjack's threads run.
struct EnteringThread
{
    std::atomic<bool> started { false }, inside { false };

    [[gnu::noinline]] static void spin (int turns)
    {
        for (volatile int i = 0; i < turns; ++i) {}
    }

    // Nothing in this frame needs a cleanup: a cancellation that lands between two
    // callbacks ends the thread as it ends libjack's.
    static void* run (void* argument)
    {
        auto& t = *static_cast<EnteringThread*> (argument);
        pthread_setcanceltype (PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        t.started = true;
        for (;;)
        {
            JackCalls::withoutCancellation (
                [&t]
                {
                    t.inside = true;
                    spin (2000);
                    t.inside = false;
                });
            spin (200);
        }
    }
};
} // namespace

// The C library sends the cancellation signal once it has seen cancellation enabled, and
// acts on it when it lands: it must not land in the work when the work began meanwhile.
// That takes the two threads running at once, on two cores of their own.
TEST (JackCalls, ACancellationAskedAsACallbackBeginsWaitsForItsEnd)
{
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    ASSERT_EQ (sched_getaffinity (0, sizeof (allowed), &allowed), 0);
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu)
        if (CPU_ISSET (cpu, &allowed))
            cores.push_back (cpu);
    if (cores.size() < 2)
        GTEST_SKIP() << "needs two cores to ask for the cancellation while the thread runs";

    const auto pinTo = [] (int cpu)
    {
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (cpu, &one);
        return one;
    };
    struct Unpin
    {
        cpu_set_t allowed;
        ~Unpin() { pthread_setaffinity_np (pthread_self(), sizeof (allowed), &allowed); }
    } unpin { allowed };
    const auto asker = pinTo (cores[0]);
    ASSERT_EQ (pthread_setaffinity_np (pthread_self(), sizeof (asker), &asker), 0);
    pthread_attr_t attributes;
    pthread_attr_init (&attributes);
    const auto callbacks = pinTo (cores[1]);
    pthread_attr_setaffinity_np (&attributes, sizeof (callbacks), &callbacks);

    std::minstd_rand random (12345);
    int cutOff = 0;
    constexpr int threads = 2000;
    for (int n = 0; n < threads; ++n)
    {
        EnteringThread state;
        pthread_t thread {};
        ASSERT_EQ (pthread_create (&thread, &attributes, EnteringThread::run, &state), 0);
        while (! state.started)
            std::this_thread::yield();
        EnteringThread::spin ((int) (random() % 5000));
        ASSERT_EQ (pthread_cancel (thread), 0);
        ASSERT_EQ (pthread_join (thread, nullptr), 0);
        cutOff += state.inside ? 1 : 0;
    }
    pthread_attr_destroy (&attributes);
    EXPECT_EQ (cutOff, 0) << "threads cancelled in the middle of the work, of " << threads;
}

namespace
{
// A cancellation asked for with the type deferred is taken at the thread's first
// cancellation point: where the work of a callback has one, a cancellation on its way
// lands there although the callback holds cancellation off.
struct TellingThread
{
    std::atomic<bool> inside { false };
    std::atomic<int> told { 0 };

    static void* run (void* argument)
    {
        auto& t = *static_cast<TellingThread*> (argument);
        pthread_setcanceltype (PTHREAD_CANCEL_DEFERRED, nullptr);
        pthread_cancel (pthread_self());
        t.inside = true;
        for (int i = 0; i < 3; ++i)
            JackCalls::tellMessageThread ([&t] { ++t.told; });
        t.inside = false;
        pthread_testcancel();
        return nullptr;
    }
};
} // namespace

TEST (JackCalls, TellingTheMessageThreadFromACallbackMakesNoCallThatIsACancellationPoint)
{
    TellingThread state;
    pthread_t thread {};
    ASSERT_EQ (pthread_create (&thread, nullptr, TellingThread::run, &state), 0);
    void* result = nullptr;
    ASSERT_EQ (pthread_join (thread, &result), 0);
    EXPECT_EQ (result, PTHREAD_CANCELED);
    EXPECT_FALSE (state.inside) << "the thread was cancelled while it told the message thread";
    EXPECT_TRUE (ko::test::pumpUntil ([&state] { return state.told == 3; }, 10000)) << state.told.load();
}

// A client the server does not take says why in libjack's own words, not by its status
// alone, which is the same for every failure of an open.
TEST (JackDevice, AClientThatCannotOpenSaysWhatLibjackReported)
{
    const auto* previous = std::getenv ("JACK_DEFAULT_SERVER");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv ("JACK_DEFAULT_SERVER", ("ko-no-such-server-" + std::to_string (::getpid())).c_str(), 1);

    juce::String error;
    EXPECT_EQ (ko::platform::JackDevice::openClient ("system", "system", error), nullptr);
    EXPECT_TRUE (error.startsWith ("the JACK server refused a client (status ")) << error;
    EXPECT_TRUE (error.contains (": Cannot connect to server")) << error;

    // The next failure reports its own first error, not the first one of the process.
    EXPECT_EQ (ko::platform::JackDevice::openClient ("system", "system", error), nullptr);
    EXPECT_EQ (error.indexOf ("status "), error.lastIndexOf ("status ")) << error;
    EXPECT_TRUE (error.contains (": Cannot connect to server")) << error;

    if (previous != nullptr)
        ::setenv ("JACK_DEFAULT_SERVER", kept.c_str(), 1);
    else
        ::unsetenv ("JACK_DEFAULT_SERVER");
}
