#include "Tuning/ForeignProcessMonitor.h"

#include "Platform/HostClock.h"
#include "Platform/ProcessTable.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace ko
{

namespace
{
// A name is protected when its lower-cased form contains any of these. The
// first 34 are the system, audio-driver and host processes of the other
// desktop systems the host knows; the rest are their Linux counterparts: the
// sound servers (a niced sound server is an audible one) and display servers.
const char* const kCritical[] = {
    "system", "registry", "smss.exe", "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe",
    "lsass.exe", "svchost.exe", "fontdrvhost.exe", "dwm.exe", "audiodg.exe", "explorer.exe",
    "taskhostw.exe", "sihost.exe", "ctfmon.exe", "msmpeng.exe", "securityhealthservice.exe",
    "memcompression", "firefaceusb.exe", "fireface usb settings.exe", "totalmixfx.exe",
    "rmefireface.exe", "kernel_task", "launchd", "windowserver", "coreaudiod", "audiomxd",
    "loginwindow", "opendirectoryd", "securityd", "watchdogd", "ko stagebay", "kostagebay",
    // Linux
    "jackd", "jackdbus", "pipewire", "wireplumber", "pulseaudio", "a2jmidid", "xorg", "xvfb", "xwayland",
    "gnome-shell", "kwin_", "dbus-daemon", "dbus-broker"
};

struct SampleState
{
    std::unordered_map<int, std::uint64_t> previousCpuTicks; // utime + stime, clock ticks
    double previousSampleMs = 0.0;
};

// Each monitor's previous sample, keyed by the monitor. Holding at most nine
// keeps a careless creator of monitors from growing it without bound.
struct StateTable
{
    std::mutex lock;
    std::map<const void*, SampleState> states;
};

StateTable& stateTable()
{
    static StateTable table;
    return table;
}

SampleState& stateFor (StateTable& table, const void* monitor)
{
    if (table.states.size() >= 9 && table.states.count (monitor) == 0)
        table.states.clear();

    return table.states[monitor];
}

double ticksToMs()
{
    static const double factor = []
    {
        const auto ticksPerSecond = ::sysconf (_SC_CLK_TCK);
        return ticksPerSecond > 0 ? 1000.0 / (double) ticksPerSecond : 10.0;
    }();
    return factor;
}

// User + system CPU time of all threads of a process, from /proc/<pid>/stat
// (fields 14 and 15, in clock ticks).
std::optional<std::uint64_t> cpuTicksOf (int pid)
{
    std::ifstream file ("/proc/" + std::to_string (pid) + "/stat");
    std::string line;

    if (! file || ! std::getline (file, line))
        return std::nullopt;

    // The name in parentheses may hold blanks and ')': fields start after the last ')'.
    const auto close = line.rfind (')');
    if (close == std::string::npos)
        return std::nullopt;

    const auto* cursor = line.c_str() + close + 1;
    std::uint64_t utime = 0, stime = 0;

    for (int field = 3; field <= 15; ++field)
    {
        while (*cursor == ' ')
            ++cursor;

        if (*cursor == '\0')
            return std::nullopt;

        const auto* start = cursor;
        while (*cursor != ' ' && *cursor != '\0')
            ++cursor;

        if (field == 14 || field == 15)
        {
            char* end = nullptr;
            const auto value = std::strtoull (start, &end, 10);
            if (end != cursor)
                return std::nullopt;
            (field == 14 ? utime : stime) = value;
        }
    }

    return utime + stime;
}

juce::String nameOf (int pid)
{
    if (const auto info = platform::describe (pid))
    {
        if (info->name.isNotEmpty())
            return info->name;
        if (info->comm.isNotEmpty())
            return info->comm;
    }

    return "(pid " + juce::String (pid) + ")";
}
} // namespace

ForeignProcessMonitor::~ForeignProcessMonitor()
{
    auto& table = stateTable();
    const std::lock_guard<std::mutex> guard (table.lock);
    table.states.erase (this);
}

std::vector<ForeignProcessMonitor::Entry> ForeignProcessMonitor::sample (int topN, unsigned ownPid)
{
    auto& table = stateTable();
    const std::lock_guard<std::mutex> guard (table.lock);
    auto& state = stateFor (table, this);

    const auto now = (double) platform::nowNanos() / 1.0e6;
    const auto elapsed = state.previousSampleMs > 0.0 ? now - state.previousSampleMs : 0.0;

    const auto pids = platform::listAllPids();
    if (pids.empty())
        return {};

    std::vector<Entry> entries;
    std::unordered_map<int, std::uint64_t> cpuTicks;
    cpuTicks.reserve (pids.size());

    for (const auto pid : pids)
    {
        if (pid == 0 || (unsigned) pid == ownPid)
            continue;

        const auto ticks = cpuTicksOf (pid);
        if (! ticks)
            continue;

        cpuTicks[pid] = *ticks;

        if (elapsed <= 0.0)
            continue;

        const auto previous = state.previousCpuTicks.find (pid);
        if (previous == state.previousCpuTicks.end() || previous->second > *ticks)
            continue;

        const auto usedMs = (double) (*ticks - previous->second) * ticksToMs();
        const auto percent = (float) juce::jlimit (0.0, 100.0, usedMs * 100.0 / elapsed);

        if (percent >= minimumPercent)
        {
            const auto name = nameOf (pid);
            entries.push_back ({ pid, name, percent, isSystemCritical (name) });
        }
    }

    state.previousCpuTicks = std::move (cpuTicks);
    state.previousSampleMs = now;

    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.cpuPercent > b.cpuPercent; });

    if (topN >= 0 && (size_t) topN < entries.size())
        entries.resize ((size_t) topN);

    return entries;
}

bool ForeignProcessMonitor::isSystemCritical (const juce::String& name)
{
    const auto lower = name.toLowerCase();

    return std::any_of (std::begin (kCritical), std::end (kCritical), [&] (const char* pattern)
    {
        return lower.contains (pattern);
    });
}

} // namespace ko
