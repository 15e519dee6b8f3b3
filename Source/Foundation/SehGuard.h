#pragma once

#include <juce_core/juce_core.h>

#include <csetjmp>
#include <functional>

namespace ko::SehGuard
{
// Calls into plugin code off the audio thread run through runProtected: a hardware
// fault or an exception inside the call costs that plugin, not the show.

/** Takes over SIGSEGV, SIGBUS, SIGFPE and SIGILL once per process. Install it after
    the application crash handler, so that faults outside a guarded call still reach it. */
void installProcessFaultHandlers();

/** Gives the calling thread its 128 KiB alternate signal stack now rather than at its
    first guarded call, so that a fault from exhausting the thread's own stack can still be
    handled (and recorded). The stack is released when the thread ends. */
void ensureAlternateStackForThisThread();

namespace detail
{
    // The jump buffer of the innermost guarded call running on this thread.
    sigjmp_buf*& activeFaultGuard() noexcept;
    void ensureFaultStackForThisThread();
    extern const char* const hardwareFaultText;
} // namespace detail

/** Runs fn. Returns true when it returned normally; false when a hardware fault or an
    exception ended it, after handing onFault the reason. Nests; works on any thread.
    A faulted call is abandoned where it stood: nothing it set up is cleaned up, so the
    caller must treat the object it was working on as unusable. */
template <typename Fn>
bool runProtected (Fn&& fn, const std::function<void (const juce::String&)>& onFault)
{
    detail::ensureFaultStackForThisThread();

    auto& active = detail::activeFaultGuard();
    sigjmp_buf* const previous = active;

    struct Restore
    {
        sigjmp_buf*& slot;
        sigjmp_buf* value;
        ~Restore() { slot = value; }
    } restore { active, previous };

    // volatile: the buffer's address must survive the jump back into this frame.
    sigjmp_buf buffer;
    sigjmp_buf* volatile bufferAddress = &buffer;
    active = bufferAddress;

    if (sigsetjmp (buffer, 1) != 0)
    {
        active = previous;
        if (onFault)
            onFault (juce::String (juce::CharPointer_UTF8 (detail::hardwareFaultText)));
        return false;
    }

    try
    {
        fn();
    }
    catch (const std::exception& e)
    {
        active = previous;
        if (onFault)
            onFault (juce::String (e.what()));
        return false;
    }
    catch (...)
    {
        active = previous;
        if (onFault)
            onFault ("unknown native exception");
        return false;
    }

    return true;
}
} // namespace ko::SehGuard
