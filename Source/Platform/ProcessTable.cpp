/*
 * Reads process details straight from /proc, without starting a helper program. The public
 * functions list pids, describe one process, or search by executable path, and share small file
 * readers and strict number parsers. Describing a process combines its stat and status files with
 * its exe link, and falls back to its command line for a name. Nothing is cached or locked, so a
 * result is a snapshot: a process may exit between two reads, which shows up as an empty or
 * missing result.
 */
#include "Platform/ProcessTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ko::platform
{

namespace
{
// /proc files report a size of 0, so they are read until end of file.
std::optional<std::string> readProcFile (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return std::nullopt;

    std::string text;
    char buffer[4096];

    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));

        if (n > 0)
        {
            text.append (buffer, static_cast<std::size_t> (n));
            continue;
        }

        // A signal that interrupts the read is not a failure: the text gathered so far is kept and
        // the read repeated.
        if (n < 0 && errno == EINTR)
            continue;

        ::close (fd);
        if (n < 0)
            return std::nullopt;
        return text;
    }
}

std::string procPath (int pid, const char* entry)
{
    return "/proc/" + std::to_string (pid) + "/" + entry;
}

juce::String readExecutablePath (int pid)
{
    const auto link = procPath (pid, "exe");
    std::string target (4096, '\0');

    for (;;)
    {
        const auto n = ::readlink (link.c_str(), target.data(), target.size());

        if (n <= 0)
            return {};

        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // buffer may be cut short. Only a shorter one is accepted; otherwise the buffer doubles,
        // 4096 to 8192, and the link is read again.
        if (static_cast<std::size_t> (n) < target.size())
            return juce::String::fromUTF8 (target.data(), static_cast<int> (n));

        target.resize (target.size() * 2);
    }
}

juce::String fileNameOf (const juce::String& path)
{
    return path.fromLastOccurrenceOf ("/", false, false);
}

// Accepts decimal digits only, with no sign, blank or empty text, and leaves the result untouched
// on failure. The pid listing relies on this to reject names such as "self".
bool parseUnsigned (const std::string& text, std::uint64_t& result)
{
    if (text.empty())
        return false;

    std::uint64_t value = 0;

    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t> (c - '0');
    }

    result = value;
    return true;
}

bool parseSigned (const std::string& text, int& result)
{
    if (! text.empty() && text[0] == '-')
    {
        std::uint64_t magnitude = 0;
        if (! parseUnsigned (text.substr (1), magnitude))
            return false;
        result = -static_cast<int> (magnitude);
        return true;
    }

    std::uint64_t value = 0;
    if (! parseUnsigned (text, value))
        return false;
    result = static_cast<int> (value);
    return true;
}

// The comm field sits in parentheses and may itself contain blanks and ')':
// only the last ')' of the line closes it.
bool parseStat (const std::string& stat, ProcessInfo& info)
{
    // For "12 (a) b) S 1 ..." the comm is "a) b" and the fields start with "S" and "1".
    const auto open = stat.find ('(');
    const auto close = stat.rfind (')');

    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;

    info.comm = juce::String::fromUTF8 (stat.data() + open + 1, static_cast<int> (close - open - 1));

    // Fields from 3 (state) on, separated by single blanks.
    std::vector<std::string> fields;
    std::string current;

    for (auto i = close + 1; i < stat.size(); ++i)
    {
        const char c = stat[i];

        if (c == ' ' || c == '\n')
        {
            if (! current.empty())
                fields.push_back (std::move (current));
            // The string may just have been moved from, so it is cleared before it collects the
            // next field.
            current.clear();
        }
        else
        {
            current += c;
        }
    }

    if (! current.empty())
        fields.push_back (std::move (current));

    constexpr std::size_t stateIndex = 0;      // field 3
    constexpr std::size_t parentIndex = 1;     // field 4
    // Field 1 is the pid and field 2 the comm, so an index here is the field number minus 3: 22 -
    // 3 = 19.
    constexpr std::size_t startTimeIndex = 19; // field 22

    if (fields.size() <= startTimeIndex || fields[stateIndex].size() != 1)
        return false;

    info.state = fields[stateIndex][0];
    return parseSigned (fields[parentIndex], info.parentPid) && parseUnsigned (fields[startTimeIndex], info.startTime);
}

bool parseRealUid (const std::string& status, uid_t& uid)
{
    // The leading newline ties the match to the start of a line. The first number after the label
    // is the real uid: "Uid:\t1000\t1001" gives 1000.
    const auto line = status.find ("\nUid:");

    if (line == std::string::npos)
        return false;

    auto pos = line + 5;
    while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t'))
        ++pos;

    auto end = pos;
    while (end < status.size() && status[end] >= '0' && status[end] <= '9')
        ++end;

    std::uint64_t value = 0;
    if (! parseUnsigned (status.substr (pos, end - pos), value))
        return false;

    uid = static_cast<uid_t> (value);
    return true;
}

juce::String firstArgumentFileName (int pid)
{
    const auto cmdline = readProcFile (procPath (pid, "cmdline"));

    if (! cmdline || cmdline->empty())
        return {};

    // Arguments are separated by zero bytes: "/usr/bin/foo", then "--x", gives "foo". Without a
    // zero byte the whole text is taken.
    const auto first = cmdline->substr (0, cmdline->find ('\0'));
    return fileNameOf (juce::String::fromUTF8 (first.data(), static_cast<int> (first.size())));
}
} // namespace

std::vector<int> listAllPids()
{
    std::vector<int> pids;
    DIR* dir = ::opendir ("/proc");

    if (dir == nullptr)
        return pids;

    while (const dirent* entry = ::readdir (dir))
    {
        std::uint64_t value = 0;

        // The upper bound keeps the pid within a positive int.
        if (parseUnsigned (entry->d_name, value) && value > 0 && value <= 0x7fffffffu)
            pids.push_back (static_cast<int> (value));
    }

    ::closedir (dir);
    std::sort (pids.begin(), pids.end());
    return pids;
}

std::optional<ProcessInfo> describe (int pid)
{
    if (pid <= 0)
        return std::nullopt;

    const auto stat = readProcFile (procPath (pid, "stat"));
    const auto status = readProcFile (procPath (pid, "status"));

    if (! stat || ! status)
        return std::nullopt;

    ProcessInfo info;
    info.pid = pid;

    if (! parseStat (*stat, info) || ! parseRealUid (*status, info.uid))
        return std::nullopt;

    info.executablePath = readExecutablePath (pid);

    // The name comes from the executable's path, else from the first argument, else from the comm.
    // The path itself keeps any deleted marker; only the name is formed without it.
    if (info.executablePath.isNotEmpty())
        info.name = fileNameOf (withoutDeletedMarker (info.executablePath));
    else
        info.name = firstArgumentFileName (pid);

    if (info.name.isEmpty())
        info.name = info.comm;

    return info;
}

// Still true for a zombie, whose /proc entry stays until its parent reaps it; isZombie tells the
// two apart.
bool exists (int pid)
{
    return pid > 0 && ::access (procPath (pid, "stat").c_str(), F_OK) == 0;
}

bool isZombie (int pid)
{
    const auto info = describe (pid);
    return info && (info->state == 'Z' || info->state == 'X');
}

std::vector<int> findByExecutableSuffix (const juce::String& suffix)
{
    std::vector<int> found;

    // Every path ends with the empty string, so an empty suffix would match every process with a
    // readable path.
    if (suffix.isEmpty())
        return found;

    for (const int pid : listAllPids())
    {
        const auto path = withoutDeletedMarker (readExecutablePath (pid));

        // A plain text match: "/foo" finds only files named foo, while "foo" also finds "barfoo".
        if (path.isNotEmpty() && path.endsWith (suffix))
            found.push_back (pid);
    }

    return found;
}

juce::String withoutDeletedMarker (const juce::String& executablePath)
{
    // Linux appends this to the exe link once the running file has been unlinked, for instance
    // when it was replaced on disk.
    static const juce::String marker (" (deleted)");
    return executablePath.endsWith (marker) ? executablePath.dropLastCharacters (marker.length()) : executablePath;
}

} // namespace ko::platform
