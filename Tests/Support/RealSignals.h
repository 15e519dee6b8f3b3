#pragma once

namespace ko::test
{
// Tests that raise real hardware signals cannot run under the sanitizers, which own
// those signals themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool realSignalsAllowed = false;
#else
constexpr bool realSignalsAllowed = true;
#endif

// Sanitizer builds instrument the fixture plugins too: their code alone then weighs more
// than the 8 MiB at which a scan takes a bundle for a heavy shell.
constexpr bool fixturesWeighAsReleased = realSignalsAllowed;

/** A write through a null pointer that the compiler cannot see is null, so it stays a
    real SIGSEGV at every optimisation level (a pointer known to be null lets the compiler
    drop the write or turn it into a trap). */
[[gnu::noinline]] inline void writeThroughNull()
{
    volatile int* volatile nowhere = nullptr;
    *nowhere = 42;
}
} // namespace ko::test
