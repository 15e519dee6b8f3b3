/*
 * Starts child processes and ends them, and makes private temporary folders. launchChild prepares
 * the argument array and descriptor limit, then forks; the child runs becomeChild, which resets
 * signals and descriptors before exec and never returns. The parent gets the pid, which stays a
 * zombie after exit until it is waited for.
 */
#include "Platform/ChildLauncher.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ko::platform
{

namespace
{
// Runs between fork and exec: only async-signal-safe calls.
void closeDescriptorsFrom (int first, int highest) noexcept
{
#ifdef SYS_close_range
    // One call closes the whole range up to the largest descriptor number; if the kernel refuses
    // it, the loop below closes them one by one.
    if (::syscall (SYS_close_range, (unsigned) first, ~0u, 0u) == 0)
        return;
#endif
    for (int fd = first; fd <= highest; ++fd)
        ::close (fd);
}

[[noreturn]] void becomeChild (const char* program, char* const* argv, int highestDescriptor) noexcept
{
    // A signal mask survives exec, so one blocked in the forking thread would stay blocked in the
    // new program.
    sigset_t none;
    ::sigemptyset (&none);
    ::sigprocmask (SIG_SETMASK, &none, nullptr);

    struct sigaction defaults
    {
    };
    defaults.sa_handler = SIG_DFL;
    ::sigemptyset (&defaults.sa_mask);
    // Ignored signals stay ignored across exec, hence the explicit reset. SIGKILL and SIGSTOP are
    // skipped because their disposition cannot be changed.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
            ::sigaction (signalNumber, &defaults, nullptr);

    const int nullDevice = ::open ("/dev/null", O_RDWR);
    if (nullDevice >= 0)
    {
        ::dup2 (nullDevice, STDIN_FILENO);
        ::dup2 (nullDevice, STDOUT_FILENO);
        ::dup2 (nullDevice, STDERR_FILENO);
    }

    // Must follow the dup2 calls: it also closes nullDevice itself when that was opened as 3 or
    // higher.
    closeDescriptorsFrom (3, highestDescriptor);
    ::execv (program, argv);
    ::_exit (127);
}
} // namespace

pid_t launchChild (const std::vector<std::string>& arguments)
{
    if (arguments.empty() || arguments.front().empty())
        return -1;

    // Everything the child needs is built before fork: after it, in a
    // multi-threaded parent, the child may not allocate.
    std::vector<char*> argv;
    argv.reserve (arguments.size() + 1);
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back (nullptr);

    rlimit limit {};
    int highestDescriptor = 1023;
    // The highest descriptor is one below the limit: 1024 gives 1023. The cap of 1 << 20 bounds
    // the fallback loop at 1048575, and an unlimited or unreadable limit keeps 1023.
    if (::getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highestDescriptor = (int) std::min<rlim_t> (limit.rlim_cur, 1 << 20) - 1;

    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild (arguments.front().c_str(), argv.data(), highestDescriptor);

    return pid > 0 ? pid : -1;
}

void killAndReap (pid_t pid)
{
    // kill() treats 0 as the caller's process group and -1 as every process it may signal, so
    // launchChild's failure value must stop here.
    if (pid <= 0)
        return;

    ::kill (pid, SIGKILL);

    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}

juce::File privateFolderBase()
{
    if (const char* tmp = std::getenv ("TMPDIR"))
    {
        const auto candidate = juce::String (juce::CharPointer_UTF8 (tmp));
        if (juce::File::isAbsolutePath (candidate) && ! candidate.containsAnyOf (" \t\r\n")
            && juce::File (candidate).isDirectory())
            return juce::File (candidate);
    }
    return juce::File ("/tmp");
}

juce::File makePrivateFolder (const juce::String& prefix)
{
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and the result is read back from it.
    auto pattern = privateFolderBase().getChildFile (prefix + "XXXXXX").getFullPathName().toStdString();
    if (::mkdtemp (pattern.data()) == nullptr)
        return {};

    return juce::File (juce::String (juce::CharPointer_UTF8 (pattern.c_str())));
}

} // namespace ko::platform
