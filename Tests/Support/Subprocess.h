#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ko::test
{
// A child process for tests, started with fork + exec and always reaped.
// The child gets /dev/null as stdin, stdout and stderr both go to one file,
// every descriptor above 2 is closed, and the child is killed if the thread
// that started it dies (so a crashed or timed-out test leaves no server behind;
// start it from the test's own thread). Only this child's pid is ever waited
// for, so it never steals the exit status of a child that the code under test
// started. The destructor kills (SIGKILL) and reaps a child still running.
// A child that runs the host executable names the cause of a hang: when a wait for
// it runs out (waitForExit with a deadline, terminate's grace), every thread's stack
// goes to the test's output before anything kills it.
class Subprocess
{
public:
    Subprocess() = default;
    ~Subprocess();

    Subprocess (const Subprocess&) = delete;
    Subprocess& operator= (const Subprocess&) = delete;

    // arguments[0] is the program: a path, or a name looked up in PATH.
    // extraEnvironment holds "NAME=value" entries that are added to, or
    // replace, this process's environment; a bare "NAME" removes it.
    // Output goes to outputFile when given, else to a temporary file that is
    // deleted with this object. Returns false (and logs why) when the program
    // cannot be found or the child cannot be created; a program that exists but
    // fails to exec exits with status 127.
    bool start (const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {},
                const juce::File& outputFile = {});

    bool hasStarted() const { return childPid > 0; }
    int pid() const { return (int) childPid; }
    bool isRunning() const;

    // The exit status once the child has ended: its exit code, or 128 + the
    // signal number when a signal killed it (-1 if something else reaped it
    // first). nullopt if it still runs after
    // timeoutMs (0 only checks; negative waits for ever).
    std::optional<int> waitForExit (int timeoutMs);

    std::optional<int> exitStatus() const;

    void sendSignal (int signalNumber);

    // SIGTERM, up to graceMs for the child to end, then SIGKILL; always reaps.
    // Returns the exit status.
    int terminate (int graceMs = 5000);

    // Every thread's stack of the running child, as gdb prints it (empty when gdb is
    // missing or cannot attach within its own time limit).
    juce::String threadStacks() const;

    // What was written when a wait for this host ran out (empty until then).
    juce::String hangReport() const { return lateReport; }

    // Everything the child has written to stdout and stderr so far.
    juce::String output() const;
    juce::File outputFile() const { return outputPath; }

private:
    bool poll() const;
    void reportLateChild (const char* deadline);

    pid_t childPid = -1;
    mutable std::optional<int> status;
    juce::File outputPath;
    bool ownsOutputFile = false;
    bool namesItsHangs = false, hangReported = false;
    juce::String lateReport;
};
} // namespace ko::test
