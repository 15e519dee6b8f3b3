/*
 * Installs one handler for a fixed set of fatal signals, run on a static stack of its own, that
 * leaves the process without unwinding or exit handlers.
 */
#include "App/ScannerChildEntry.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace ko
{
namespace
{
    constexpr std::size_t workerSignalStackBytes = 49152;
    alignas (16) char workerSignalStack[workerSignalStackBytes];

    void exitOnFatalSignal (int) { std::_Exit (1); }
} // namespace

void installWorkerFatalSignalExit()
{
    // After a stack overflow the thread's own stack has no room left to run a handler. The
    // alternate stack applies to the calling thread.
    stack_t stack {};
    stack.ss_sp = workerSignalStack;
    stack.ss_size = workerSignalStackBytes;
    stack.ss_flags = 0;
    sigaltstack (&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = exitOnFatalSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_ONSTACK;

    for (int signal : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS })
        sigaction (signal, &action, nullptr);
}
} // namespace ko
