/*
 * Runs the host as a real scanner child and checks how that child ends. One case launches it from
 * this process, finds its pid in the process table and sends it a fatal signal. The other starts a
 * separate parent program, reads the child's pid from its output and kills the parent. Both
 * collect the exit status with waitForChild, which works only while the child belongs to this
 * process.
 */
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "Platform/ProcessTable.h"
#include "Support/HomeTest.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Polls without blocking and reaps the child on success, so a pid can be collected once. A normal
// exit gives its code, death by signal gives 128 plus the signal (SIGKILL: 137), and a timeout
// gives nullopt.
std::optional<int> waitForChild (int pid, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        std::this_thread::sleep_for (10ms);
    }
    return std::nullopt;
}

class Coordinator : public juce::ChildProcessCoordinator
{
public:
    void handleMessageFromWorker (const juce::MemoryBlock&) override {}
};

// Returns the first live child found, or 0 on timeout; zombies are skipped because they can still
// be listed under their parent.
int findChildOf (int parentPid, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10)
    {
        for (int pid : ko::platform::listAllPids())
            if (const auto info = ko::platform::describe (pid); info && info->parentPid == parentPid
                                                                 && ! ko::platform::isZombie (pid))
                return pid;
        std::this_thread::sleep_for (10ms);
    }
    return 0;
}

using ScannerChild = ko::test::HomeTest;
} // namespace

TEST_F (ScannerChild, FatalSignalEndsTheChildWithStatusOne)
{
    Coordinator coordinator;
    ASSERT_TRUE (coordinator.launchWorkerProcess (ko::test::hostExecutable(), "KOStagebayPluginScanner", 10000));

    const int child = findChildOf ((int) getpid(), 5000);
    ASSERT_GT (child, 0);
    // Give the child time to install its handlers after connecting.
    std::this_thread::sleep_for (300ms);

    kill (child, SIGSEGV);
    // An uncaught SIGSEGV would give 139 here, so 1 shows that the child handled the signal and
    // exited.
    EXPECT_EQ (waitForChild (child, 5000), std::optional<int> (1));

    // The scanner child writes no log and no crash record.
    EXPECT_FALSE (home.logFolder().exists());
}

TEST_F (ScannerChild, ChildFollowsItsParentWhenTheParentIsKilled)
{
    // Orphans come to this process, so their exit status can be read.
    ASSERT_EQ (prctl (PR_SET_CHILD_SUBREAPER, 1), 0);

    ko::test::Subprocess parent;
    ASSERT_TRUE (parent.start ({ (ko::test::buildFolder().getChildFile ("Tests/App/ko_test_scan_parent")).getFullPathName().toStdString(),
                                 ko::test::hostExecutable().getFullPathName().toStdString() },
                               home.environment()));

    int child = 0;
    for (int waited = 0; waited < 15000 && child == 0; waited += 20)
    {
        const auto out = parent.output();
        // getIntValue stops at the first non-digit, so "CHILD 4321 PIPES ..." gives 4321.
        if (out.contains ("CHILD "))
            child = out.fromFirstOccurrenceOf ("CHILD ", false, false).getIntValue();
        else
            std::this_thread::sleep_for (20ms);
    }
    ASSERT_GT (child, 0) << parent.output();
    std::this_thread::sleep_for (300ms);

    // SIGKILL lets no destructor run in the parent, so the child has to notice the loss itself.
    parent.sendSignal (SIGKILL);
    ASSERT_TRUE (parent.waitForExit (5000).has_value());

    EXPECT_EQ (waitForChild (child, 3000), std::optional<int> (0));
    EXPECT_FALSE (ko::platform::exists (child));
    prctl (PR_SET_CHILD_SUBREAPER, 0);
}
