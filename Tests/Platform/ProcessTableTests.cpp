/*
 * Compares what the process table reports with processes whose state the tests control: this one,
 * pids that cannot exist, and a child taken from start through stop and kill to reaping. The child
 * test is one sequence in which each step relies on the state the one before left. Changes made by
 * signals or by starting a program take effect a little later, so they are waited for rather than
 * read at once.
 */
#include <gtest/gtest.h>

#include "Support/WaitFor.h"

#include "Platform/ProcessTable.h"
#include "Support/Subprocess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace ko::platform
{
namespace
{
using ko::test::waitFor;

juce::String ownExecutable()
{
    return juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName();
}

bool contains (const std::vector<int>& pids, int pid)
{
    return std::find (pids.begin(), pids.end(), pid) != pids.end();
}


TEST (ProcessTable, DescribesThisProcess)
{
    const auto info = describe (static_cast<int> (::getpid()));
    ASSERT_TRUE (info.has_value());

    EXPECT_EQ (info->pid, ::getpid());
    EXPECT_EQ (info->parentPid, ::getppid());
    EXPECT_EQ (info->uid, ::getuid());
    // A process that reads its own entry is running at that moment, so no other state can appear
    // here.
    EXPECT_EQ (info->state, 'R');
    EXPECT_GT (info->startTime, 0u);
    EXPECT_EQ (info->executablePath, ownExecutable());
    EXPECT_EQ (info->name, juce::File (ownExecutable()).getFileName());

    const auto pids = listAllPids();
    EXPECT_TRUE (std::is_sorted (pids.begin(), pids.end()));
    EXPECT_TRUE (contains (pids, static_cast<int> (::getpid())));
}

TEST (ProcessTable, NonexistentProcessIsNotDescribed)
{
    EXPECT_FALSE (describe (0).has_value());
    EXPECT_FALSE (describe (-5).has_value());
    // This number is far above the highest pid Linux hands out, so no process can hold it.
    EXPECT_FALSE (describe (0x7ffffffe).has_value());
    EXPECT_FALSE (exists (0x7ffffffe));
    EXPECT_FALSE (isZombie (0x7ffffffe));
}

// A name with blanks and ')' in it must not shift the fields after comm, and
// the child's whole life (running, zombie, gone) must read correctly.
TEST (ProcessTable, FollowsAChildWithAnAwkwardNameThroughItsLife)
{
    // Each test runs in its own temporary HOME.
    const auto program = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("odd) (name");
    // A copy of sleep under the odd name makes the kernel report that name; its 10 characters fit
    // the 15 that comm can hold.
    ASSERT_TRUE (juce::File ("/bin/sleep").copyFileTo (program));
    ASSERT_TRUE (program.setExecutePermission (true));

    ko::test::Subprocess child;
    ASSERT_TRUE (child.start ({ program.getFullPathName().toStdString(), "300" }));
    const int pid = child.pid();

    // Until the child has started the program its entry may still show the test's own executable,
    // so the path is awaited before anything else is compared.
    ASSERT_TRUE (waitFor (
        [&] { return describe (pid).has_value() && describe (pid)->executablePath == program.getFullPathName(); }));

    const auto info = describe (pid);
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->comm, "odd) (name");
    EXPECT_EQ (info->name, "odd) (name");
    EXPECT_EQ (info->parentPid, ::getpid());
    EXPECT_EQ (info->uid, ::getuid());
    // Equality is allowed, because start times are counted in coarse clock ticks.
    EXPECT_GE (info->startTime, describe (static_cast<int> (::getpid()))->startTime);
    EXPECT_TRUE (exists (pid));
    EXPECT_FALSE (isZombie (pid));
    EXPECT_TRUE (contains (listAllPids(), pid));
    EXPECT_EQ (findByExecutableSuffix ("/odd) (name"), std::vector<int> { pid });
    // The text must match up to the end of the path; a part that stops one letter early finds
    // nothing.
    EXPECT_TRUE (findByExecutableSuffix ("/odd) (nam").empty());

    // A binary replaced on disk while it runs is still found by its path.
    ASSERT_TRUE (program.deleteFile());
    // Linux adds the marker to the link target. The path keeps it, while the name and the search
    // by suffix do without it.
    EXPECT_EQ (describe (pid)->executablePath, program.getFullPathName() + " (deleted)");
    EXPECT_EQ (describe (pid)->name, "odd) (name");
    EXPECT_EQ (findByExecutableSuffix ("/odd) (name"), std::vector<int> { pid });

    ::kill (pid, SIGSTOP);
    EXPECT_TRUE (waitFor ([&] { return describe (pid)->state == 'T'; }));

    // Killed but not yet reaped: a zombie still exists.
    ::kill (pid, SIGKILL);
    EXPECT_TRUE (waitFor ([&] { return isZombie (pid); }));
    EXPECT_TRUE (exists (pid));

    // Waiting for the exit also reaps the child, and only then does its pid leave the table.
    ASSERT_TRUE (child.waitForExit (5000).has_value());
    EXPECT_FALSE (exists (pid));
    EXPECT_FALSE (describe (pid).has_value());
}

TEST (ProcessTable, DeletedMarkerIsStrippedOnlyAtTheEnd)
{
    EXPECT_EQ (withoutDeletedMarker ("/opt/app/bin/slack (deleted)"), "/opt/app/bin/slack");
    EXPECT_EQ (withoutDeletedMarker ("/opt/a (deleted)/slack"), "/opt/a (deleted)/slack");
    EXPECT_EQ (withoutDeletedMarker (""), "");
}
} // namespace
} // namespace ko::platform
