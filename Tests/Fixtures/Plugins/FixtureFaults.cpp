#include "FixtureIdentity.h"

#include <csignal>
#include <unistd.h>

namespace kofixture
{
void crashNow()
{
    // A real invalid write, as a broken plugin makes it. Both the pointer and the target are
    // volatile: the compiler can neither drop the store nor turn it into a trap instruction
    // (a SIGILL, not a SIGSEGV).
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    std::raise (SIGSEGV);

    for (;;)
        ::pause();
}

void hangForever()
{
    for (;;)
        ::sleep (1);
}
} // namespace kofixture
