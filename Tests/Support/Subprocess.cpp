/*
 * Runs a program as a child process, with its output and errors going to one file, and follows it
 * until it ends. start() prepares everything, forks and lets the child replace itself with the
 * program. poll() does the reaping and keeps the status; the waiting, signalling and stopping
 * methods go through it, so they agree on whether the child has ended. When a timed wait on the
 * host executable runs out, its thread stacks are collected with gdb, itself run as a Subprocess.
 */
#include "Support/Subprocess.h"

#include "Support/PluginPaths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ko::test
{
namespace
{
// Searched here, before the fork, because execve() does not look in PATH. A name with a slash is
// taken as a path; an empty PATH entry means the current folder. An empty result means not found.
std::string findProgram (const std::string& program)
{
    if (program.find ('/') != std::string::npos)
        return ::access (program.c_str(), X_OK) == 0 ? program : std::string();

    const char* path = std::getenv ("PATH");
    juce::StringArray folders;
    folders.addTokens (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ":", {});

    for (const auto& folder : folders)
    {
        const auto candidate = (folder.isEmpty() ? juce::String (".") : folder) + "/" + juce::String (program);
        if (::access (candidate.toRawUTF8(), X_OK) == 0)
            return candidate.toStdString();
    }

    return {};
}

// An extra entry "NAME=value" sets or replaces a variable, and a bare "NAME" removes it: {
// "DISPLAY=:401", "LANG" } changes the first and drops the second. Keying by name keeps one entry
// per variable.
std::vector<std::string> mergedEnvironment (const std::vector<std::string>& extra)
{
    std::map<std::string, std::string> entries;

    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        const std::string entry (*e);
        entries[entry.substr (0, entry.find ('='))] = entry;
    }

    for (const auto& entry : extra)
    {
        const auto equals = entry.find ('=');

        if (equals == std::string::npos)
            entries.erase (entry);
        else
            entries[entry.substr (0, equals)] = entry;
    }

    std::vector<std::string> result;
    for (auto& [name, entry] : entries)
        result.push_back (std::move (entry));

    return result;
}

// What gdb cannot show: a thread waiting inside the kernel (state D) holds the exit of the
// whole process, and a process whose first thread has ended is a zombie to gdb. Each
// thread's state, wait channel and kernel stack (the stack only where this process may
// read it) name such a wait.
juce::String kernelSideOfThreads (pid_t pid)
{
    const juce::File tasks ("/proc/" + juce::String ((int) pid) + "/task");
    juce::String text ("Threads as the kernel sees them:\n");

    for (const auto& task : tasks.findChildFiles (juce::File::findDirectories, false))
    {
        const auto stat = task.getChildFile ("stat").loadFileAsString();
        // The thread's name stands in parentheses and may itself hold spaces or a ")", so the
        // state is read after the last one: "12 (a) b) S 1" gives "S".
        const auto state = stat.fromLastOccurrenceOf (")", false, false).trim().upToFirstOccurrenceOf (" ", false, false);
        text << "-- thread " << task.getFileName() << " \"" << task.getChildFile ("comm").loadFileAsString().trim()
             << "\" state " << state << " wchan " << task.getChildFile ("wchan").loadFileAsString().trim() << "\n"
             << task.getChildFile ("stack").loadFileAsString();
    }

    return text;
}

// Follows the shell's convention for a death by signal: SIGKILL, number 9, becomes 137.
int statusFromWait (int waitStatus)
{
    if (WIFSIGNALED (waitStatus))
        return 128 + WTERMSIG (waitStatus);

    return WEXITSTATUS (waitStatus);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild (const char* program, char* const* argv, char* const* envp, int outputFd, pid_t parent)
{
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would ever come, so the child
    // leaves by itself.
    if (::getppid() != parent)
        ::_exit (127);

    // The signal mask and ignored signals survive execve(). A SIGTERM blocked in the parent would
    // otherwise stay blocked in the program, and terminate() would have to wait out its grace
    // time.
    sigset_t none;
    ::sigemptyset (&none);
    ::sigprocmask (SIG_SETMASK, &none, nullptr);
    ::signal (SIGPIPE, SIG_DFL);

    const int devNull = ::open ("/dev/null", O_RDONLY);
    // The copies dup2() makes do not carry the close-on-exec flag, so they stay open in the
    // program.
    if (devNull < 0 || ::dup2 (devNull, 0) < 0 || ::dup2 (outputFd, 1) < 0 || ::dup2 (outputFd, 2) < 0)
        ::_exit (127);

    // Must follow the dup2() calls, since outputFd is normally among the descriptors closed here.
    // The loop serves kernels without close_range.
    if (::syscall (SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < 65536; ++fd)
            ::close (fd);

    ::execve (program, argv, envp);
    ::_exit (127);
}
} // namespace

Subprocess::~Subprocess()
{
    // A child still running is killed and then reaped, so no zombie stays behind and nothing
    // writes to the output file when it is deleted.
    if (childPid > 0 && ! poll())
    {
        ::kill (childPid, SIGKILL);
        waitForExit (-1);
    }

    if (ownsOutputFile)
        outputPath.deleteFile();
}

bool Subprocess::start (const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
                        const juce::File& outputFile)
{
    jassert (childPid <= 0); // one child per object

    if (arguments.empty())
        return false;

    const auto program = findProgram (arguments.front());
    if (program.empty())
    {
        juce::Logger::writeToLog ("Subprocess: cannot find " + juce::String (arguments.front()));
        return false;
    }

    if (outputFile != juce::File())
    {
        // A file the caller names is kept; a temporary one goes with the object.
        outputPath = outputFile;
        ownsOutputFile = false;
    }
    else
    {
        outputPath = juce::File::createTempFile ("ko-subprocess.log");
        ownsOutputFile = true;
    }

    outputPath.getParentDirectory().createDirectory();
    const int outputFd
        = ::open (outputPath.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (outputFd < 0)
    {
        juce::Logger::writeToLog ("Subprocess: cannot open " + outputPath.getFullPathName());
        return false;
    }

    // Everything the child needs is built before fork: the child must not allocate.
    auto environment = mergedEnvironment (extraEnvironment);
    // These pointers lead into arguments and environment, so neither may change before the fork.
    // execve() needs the closing null in both lists.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();

    if (pid == 0)
        execChild (program.c_str(), argv.data(), envp.data(), outputFd, parent);

    ::close (outputFd);

    if (pid < 0)
    {
        juce::Logger::writeToLog ("Subprocess: fork failed: " + juce::String (std::strerror (errno)));
        return false;
    }

    // From here true means only that the fork worked: a program that cannot be executed shows up
    // later as exit status 127.
    childPid = pid;
    status.reset();
    // gdb is started through "timeout", which is not the host, so collecting stacks cannot set off
    // another report.
    namesItsHangs = juce::File (program).getFullPathName() == hostExecutable().getFullPathName();
    hangReported = false;
    lateReport.clear();
    return true;
}

// Once waitpid() has reaped the child, its pid may go to another process. The stored status
// therefore answers every later call, and keeps isRunning() false so that no signal goes to that
// pid.
bool Subprocess::poll() const
{
    if (status.has_value())
        return true;

    if (childPid <= 0)
        return false;

    int waitStatus = 0;
    pid_t result;
    do
        result = ::waitpid (childPid, &waitStatus, WNOHANG);
    while (result < 0 && errno == EINTR);

    // A result of 0 means the child still runs, and status stays empty.
    if (result == childPid)
        status = statusFromWait (waitStatus);
    else if (result < 0)
        status = -1; // reaped by someone else (SIGCHLD ignored?): gone, status unknown

    return status.has_value();
}

bool Subprocess::isRunning() const
{
    return childPid > 0 && ! poll();
}

// A negative timeout waits without limit, and 0 looks once without a report. The child is polled
// before the clock is checked, so one that ended during the last sleep still gives its status. A
// late host can hold the call well past the timeout while gdb reads its stacks.
std::optional<int> Subprocess::waitForExit (int timeoutMs)
{
    if (childPid <= 0)
        return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! poll())
    {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
        {
            if (timeoutMs > 0)
                reportLateChild (("a wait of " + std::to_string (timeoutMs) + " ms").c_str());
            return std::nullopt;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return status;
}

std::optional<int> Subprocess::exitStatus() const
{
    poll();
    return status;
}

void Subprocess::sendSignal (int signalNumber)
{
    if (isRunning())
        ::kill (childPid, signalNumber);
}

// Returns the child's own status if it ended in time, 143 if SIGTERM killed it, 137 if SIGKILL had
// to. A child that had already ended gets no signal and keeps its status; -1 means never started
// or status unknown.
int Subprocess::terminate (int graceMs)
{
    if (childPid <= 0)
        return -1;

    sendSignal (SIGTERM);

    if (auto result = waitForExit (graceMs))
        return *result;

    sendSignal (SIGKILL);
    return waitForExit (-1).value_or (-1);
}

void Subprocess::reportLateChild (const char* deadline)
{
    if (! namesItsHangs || hangReported || ! isRunning())
        return;

    // Set before the slow work, so each started child is reported at most once.
    hangReported = true;
    const juce::String pidText ((int) childPid);
    lateReport = "---- the host (pid " + pidText + ") still runs after " + deadline + "; every thread's stack follows ----\n"
                 + threadStacks() + "\n---- end of the stacks of pid " + pidText + " ----";
    std::cerr << lateReport << std::endl;
}

juce::String Subprocess::threadStacks() const
{
    if (! isRunning())
        return {};

    // gdb stops the child only while it reads the stacks; the time limit keeps a gdb that
    // cannot attach from holding the test.
    Subprocess gdb;
    if (! gdb.start ({ "timeout", "-k", "5", "120", "gdb", "-batch", "-nx", "-p", std::to_string (childPid), "-ex",
                       "set pagination off", "-ex", "thread apply all bt" }))
        return "(gdb could not be started)";

    // Needs no limit of its own: "timeout" sends SIGTERM after 120 s and SIGKILL 5 s later.
    gdb.waitForExit (-1);
    return gdb.output() + "\n" + kernelSideOfThreads (childPid);
}

// May be called while the child runs, and then gives what has been written so far.
juce::String Subprocess::output() const
{
    return outputPath.existsAsFile() ? outputPath.loadFileAsString() : juce::String();
}
} // namespace ko::test
