#include <gtest/gtest.h>

#include "Platform/JackCalls.h"
#include "Support/WaitFor.h"

#include <atomic>
#include <chrono>
#include <future>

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
