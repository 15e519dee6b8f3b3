#include "Foundation/SehGuard.h"

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace ko::SehGuard
{
namespace
{
    struct sigaction g_oldSegv {};
    struct sigaction g_oldBus {};
    struct sigaction g_oldFpe {};
    struct sigaction g_oldIll {};

    thread_local sigjmp_buf* tlActiveFaultGuard = nullptr;

    constexpr std::size_t faultStackBytes = 131072;

    // The alternate stack of one thread, released when that thread ends: threads that
    // call plugin code come and go (scans, loads, pools), and a stack kept for each of
    // them would add up for as long as the host runs.
    struct FaultStack
    {
        bool ready = false;
        void* memory = nullptr;

        ~FaultStack()
        {
            if (memory == nullptr)
                return;

            stack_t current {};
            if (sigaltstack (nullptr, &current) != 0)
                return;

            if (current.ss_sp == memory && (current.ss_flags & SS_DISABLE) == 0)
            {
                // Still the thread's alternate stack: the kernel must stop using it before
                // it goes back to the allocator. Should that fail (a handler is running on
                // it), the block is kept rather than freed under the kernel.
                stack_t off {};
                off.ss_flags = SS_DISABLE;
                if ((current.ss_flags & SS_ONSTACK) != 0 || sigaltstack (&off, nullptr) != 0)
                    return;
            }

            std::free (memory);
        }
    };

    thread_local FaultStack tlFaultStack;

    const struct sigaction* previousActionFor (int signal) noexcept
    {
        switch (signal)
        {
            case SIGSEGV: return &g_oldSegv;
            case SIGBUS: return &g_oldBus;
            case SIGFPE: return &g_oldFpe;
            case SIGILL: return &g_oldIll;
            default: return nullptr;
        }
    }

    // Runs in signal context: reads thread-local and saved state, jumps, chains or
    // re-raises. Allocates nothing and takes no lock.
    void faultHandler (int signal, siginfo_t*, void*)
    {
        if (auto* guard = tlActiveFaultGuard)
            siglongjmp (*guard, signal);

        if (const auto* old = previousActionFor (signal))
        {
            if ((old->sa_flags & SA_SIGINFO) != 0)
            {
                if (old->sa_sigaction != nullptr)
                {
                    old->sa_sigaction (signal, nullptr, nullptr);
                    return;
                }
            }
            else if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN)
            {
                old->sa_handler (signal);
                return;
            }
        }

        ::signal (signal, SIG_DFL);
        ::raise (signal);
    }
} // namespace

namespace detail
{
    const char* const hardwareFaultText = "hardware fault (POSIX signal) \xe2\x80\x94 plugin discarded";

    sigjmp_buf*& activeFaultGuard() noexcept { return tlActiveFaultGuard; }

    void ensureFaultStackForThisThread()
    {
        auto& faultStack = tlFaultStack;
        if (faultStack.ready)
            return;

        // Set before allocating: a failed allocation is not retried on this thread.
        faultStack.ready = true;

        // Kept until the thread ends (see FaultStack).
        if (auto* memory = std::malloc (faultStackBytes))
        {
            stack_t stack {};
            stack.ss_sp = memory;
            stack.ss_size = faultStackBytes;
            stack.ss_flags = 0;
            if (sigaltstack (&stack, nullptr) == 0)
                faultStack.memory = memory;
            else
                std::free (memory);
        }
    }
} // namespace detail

void ensureAlternateStackForThisThread() { detail::ensureFaultStackForThisThread(); }

void installProcessFaultHandlers()
{
    static std::once_flag once;
    std::call_once (once, [] {
        struct sigaction action {};
        action.sa_sigaction = faultHandler;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;

        sigaction (SIGSEGV, &action, &g_oldSegv);
        sigaction (SIGBUS, &action, &g_oldBus);
        sigaction (SIGFPE, &action, &g_oldFpe);
        sigaction (SIGILL, &action, &g_oldIll);
    });
}
} // namespace ko::SehGuard
