/*
 * Passes callables to ko::SehGuard::runProtected and checks that a null write or a thrown
 * exception comes back as a false result with a reason text, while the thread stays usable. The
 * guarded helper packs one such call into an Outcome that a test can inspect afterwards. Tests on
 * the FaultGuard fixture need real signals and the process handlers installed first; the two plain
 * tests at the end do their own set-up and cover memory held by ended threads and a fault outside
 * a guard.
 */
#include <gtest/gtest.h>

#include "Foundation/SehGuard.h"
#include "Support/RealSignals.h"

#include <malloc.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
using ko::test::realSignalsAllowed;
using ko::test::writeThroughNull;

struct Outcome
{
    // Starts as true so that a worker thread that never assigned its Outcome fails the
    // EXPECT_FALSE on it.
    bool result = true;
    juce::String text;
    int reports = 0;
};

template <typename Fn>
Outcome guarded (Fn&& fn)
{
    Outcome outcome;
    // The text keeps the last reason while the counter goes up on each call, so a failure reported
    // twice shows as 2.
    outcome.result = ko::SehGuard::runProtected (fn, [&] (const juce::String& reason) {
        outcome.text = reason;
        ++outcome.reports;
    });
    return outcome;
}

class FaultGuard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no handler is
        // installed in that case.
        if (! realSignalsAllowed)
            GTEST_SKIP() << "raises real signals; runs outside the sanitizer builds";
        ko::SehGuard::installProcessFaultHandlers();
    }
};
} // namespace

TEST_F (FaultGuard, NormalReturnLeavesNoGuardArmed)
{
    const auto outcome = guarded ([] {});
    EXPECT_TRUE (outcome.result);
    EXPECT_EQ (outcome.reports, 0);
    EXPECT_EQ (ko::SehGuard::detail::activeFaultGuard(), nullptr);
}

TEST_F (FaultGuard, NullWriteIsContainedAndTheThreadGoesOn)
{
    const auto first = guarded (writeThroughNull);
    EXPECT_FALSE (first.result);
    // The three escaped bytes are one dash in UTF-8, so the literal goes through CharPointer_UTF8
    // instead of being read as plain ASCII.
    EXPECT_EQ (first.text, juce::String (juce::CharPointer_UTF8 ("hardware fault (POSIX signal) \xe2\x80\x94 plugin discarded")));
    EXPECT_EQ (ko::SehGuard::detail::activeFaultGuard(), nullptr);

    // The same thread takes a second fault just as well, and ordinary calls still work.
    EXPECT_FALSE (guarded (writeThroughNull).result);
    EXPECT_TRUE (guarded ([] {}).result);
}

TEST_F (FaultGuard, ExceptionsBecomeTheirTexts)
{
    const auto standard = guarded ([] { throw std::runtime_error ("plugin state is corrupt"); });
    EXPECT_FALSE (standard.result);
    EXPECT_EQ (standard.text, "plugin state is corrupt");

    // An int has no what() to read, so a fixed text is expected in its place.
    const auto foreign = guarded ([] { throw 7; });
    EXPECT_FALSE (foreign.result);
    EXPECT_EQ (foreign.text, "unknown native exception");
}

TEST_F (FaultGuard, EmptyReporterStillReportsFailure)
{
    // With no reporter given, the false result is the only sign of the failure.
    EXPECT_FALSE (ko::SehGuard::runProtected (writeThroughNull, {}));
    EXPECT_FALSE (ko::SehGuard::runProtected ([] { throw 1; }, {}));
}

TEST_F (FaultGuard, NestedGuardsEndOnlyTheFaultingLevel)
{
    bool outerContinued = false;
    bool innerResult = true;

    const auto outer = guarded ([&] {
        innerResult = ko::SehGuard::runProtected (writeThroughNull, {});
        outerContinued = true;
    });
    EXPECT_FALSE (innerResult);
    EXPECT_TRUE (outerContinued);
    EXPECT_TRUE (outer.result);

    // A fault in the outer callable after its inner call returned ends the outer one.
    bool afterFault = false;
    const auto outerFaulting = guarded ([&] {
        // The inner call must put the outer guard back when it returns, or the fault on the next
        // line would find none armed.
        EXPECT_TRUE (ko::SehGuard::runProtected ([] {}, {}));
        writeThroughNull();
        afterFault = true;
    });
    EXPECT_FALSE (outerFaulting.result);
    EXPECT_FALSE (afterFault);
    EXPECT_EQ (ko::SehGuard::detail::activeFaultGuard(), nullptr);
}

TEST_F (FaultGuard, GuardsOnOtherThreadsAreIndependent)
{
    Outcome onWorker;
    std::thread worker ([&] { onWorker = guarded (writeThroughNull); });
    // Joining first makes the worker's write to onWorker visible here without a lock.
    worker.join();
    EXPECT_FALSE (onWorker.result);
    EXPECT_EQ (onWorker.reports, 1);
}

TEST_F (FaultGuard, ReporterThatThrowsStillDisarmsTheGuard)
{
    // The reporter's exception leaves through runProtected, so disarming cannot depend on a normal
    // return.
    EXPECT_THROW (ko::SehGuard::runProtected ([] { throw 1; },
                                              [] (const juce::String&) { throw std::logic_error ("reporter"); }),
                  std::logic_error);
    EXPECT_EQ (ko::SehGuard::detail::activeFaultGuard(), nullptr);
}

TEST (FaultGuardStacks, ThreadsThatEndGiveTheirAlternateStacksBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory in quarantine";
#endif

    // Bytes the allocator has handed out (all arenas and mapped blocks).
    const auto bytesInUse = [] {
        const auto info = mallinfo2();
        // Blocks served by mmap count in hblkhd and not in uordblks, so the sum needs both.
        return (std::size_t) info.uordblks + (std::size_t) info.hblkhd;
    };

    const auto runShortThreads = [] (int count) {
        for (int i = 0; i < count; ++i)
        {
            std::thread worker ([] { EXPECT_TRUE (ko::SehGuard::runProtected ([] {}, {})); });
            // Joining inside the loop keeps one worker alive at a time, so growth means memory
            // left behind by ended threads.
            worker.join();
        }
    };

    // The first threads settle the allocator's own per-thread state.
    runShortThreads (20);
    const auto before = bytesInUse();
    runShortThreads (400);
    // The values are unsigned: a drop in use would wrap to a huge number, so it counts as 0.
    const auto grown = bytesInUse() > before ? bytesInUse() - before : 0;

    // Kept, 400 stacks of 128 KiB would be 50 MiB.
    EXPECT_LT (grown, (std::size_t) 4 * 1024 * 1024);
}

TEST (FaultGuardOutsideAGuard, FaultWithNoGuardEndsTheProcessTheDefaultWay)
{
    if (! realSignalsAllowed)
        GTEST_SKIP() << "raises real signals; runs outside the sanitizer builds";

    // Installing twice keeps the first saved actions: the chain still ends in the default.
    ko::SehGuard::installProcessFaultHandlers();
    ko::SehGuard::installProcessFaultHandlers();
    // EXPECT_EXIT runs the write in a child process, so the signal kills that child and the test
    // run goes on.
    EXPECT_EXIT (writeThroughNull(), ::testing::KilledBySignal (SIGSEGV), "");
}
