/*
 * Checks a monitor that lists the other processes using the CPU, busiest first, and a name check
 * that marks system, sound and host programs as protected. Load is the difference between two
 * samples of the same monitor, so a first sample returns nothing. The tests use an endless shell
 * loop as the busy process and pass their own pid, which is kept out of the list.
 */
#include "Tuning/ForeignProcessMonitor.h"

#include "Support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace ko
{
namespace
{
bool startBusyChild (test::Subprocess& child)
{
    return child.start ({ "/bin/sh", "-c", "while :; do :; done" });
}

// The result points into the given vector and is valid only as long as that vector is; it is null
// if the pid is not listed.
const ForeignProcessMonitor::Entry* find (const std::vector<ForeignProcessMonitor::Entry>& entries, int pid)
{
    const auto it = std::find_if (entries.begin(), entries.end(), [pid] (const auto& e) { return e.pid == pid; });
    return it == entries.end() ? nullptr : &*it;
}

TEST (ForeignProcessMonitor, SecondSampleListsABusyProcessBusiestFirst)
{
    test::Subprocess busy;
    ASSERT_TRUE (startBusyChild (busy));

    ForeignProcessMonitor monitor;
    const auto self = (unsigned) ::getpid();

    EXPECT_TRUE (monitor.sample (12, self).empty()); // only records times

    std::this_thread::sleep_for (std::chrono::milliseconds (600));
    // The limit of 100 leaves room for the child even if other processes on the machine are
    // busier.
    const auto entries = monitor.sample (100, self);

    const auto* child = find (entries, busy.pid());
    ASSERT_NE (child, nullptr);
    EXPECT_GE (child->cpuPercent, ForeignProcessMonitor::minimumPercent);
    EXPECT_LE (child->cpuPercent, 100.0f);
    // The name is that of the program really running, so this expects /bin/sh to be dash, as it is
    // on Debian.
    EXPECT_EQ (child->name, "dash");
    EXPECT_FALSE (child->isProtected);

    EXPECT_EQ (find (entries, (int) self), nullptr);

    for (size_t i = 0; i < entries.size(); ++i)
    {
        EXPECT_GE (entries[i].cpuPercent, ForeignProcessMonitor::minimumPercent);
        if (i > 0)
        {
            EXPECT_GE (entries[i - 1].cpuPercent, entries[i].cpuPercent);
        }
    }

    // The first argument caps the number of entries. The pauses give each sample a span to
    // measure, so an empty result for 0 comes from the cap.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_LE (monitor.sample (1, self).size(), 1u);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (monitor.sample (0, self).empty());
}

TEST (ForeignProcessMonitor, EachMonitorMeasuresFromItsOwnPreviousSample)
{
    test::Subprocess busy;
    ASSERT_TRUE (startBusyChild (busy));
    const auto self = (unsigned) ::getpid();

    ForeignProcessMonitor first;
    first.sample (12, self);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    ForeignProcessMonitor second;
    EXPECT_TRUE (second.sample (12, self).empty()); // does not inherit the first's sample
    // The pointer is only compared with null, as the vector it points into is a temporary.
    EXPECT_NE (find (first.sample (100, self), busy.pid()), nullptr);
}

TEST (ForeignProcessMonitor, ProtectsSystemSoundServerAndHostProcesses)
{
    // The table mixes macOS and Linux names, and both spellings of the host. An empty name is not
    // protected.
    const struct
    {
        const char* name;
        bool isProtected;
    } cases[] = {
        { "launchd", true },        { "WindowServer", true },   { "systemstats", true },  { "systemd-journald", true },
        { "KO Stagebay", true },    { "KOStagebay", true },     { "coreaudiod", true },   { "pipewire-pulse", true },
        { "wireplumber", true },    { "jackd", true },          { "Xorg", true },         { "pulseaudio", true },
        { "Xvfb", true },
        { "dash", false },          { "firefox-esr", false },   { "cc1plus", false },     { "", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ForeignProcessMonitor::isSystemCritical (c.name), c.isProtected) << c.name;
}

} // namespace
} // namespace ko
