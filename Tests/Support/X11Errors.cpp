/*
 * Swaps Xlib's process-wide error handler for one that only counts.
 */
#include "Support/X11Errors.h"

#include <X11/Xlib.h>

#include <atomic>

namespace ko::test
{
namespace
{
std::atomic<int> errors { 0 };

int countError (::Display*, ::XErrorEvent*)
{
    errors.fetch_add (1, std::memory_order_relaxed);
    return 0;
}
} // namespace

void tolerateXErrors()
{
    // A static's initialiser runs once, even when threads race, so later calls install nothing.
    static const bool installed = []
    {
        ::XSetErrorHandler (countError);
        return true;
    }();
    (void) installed;
}

int xErrorCount()
{
    return errors.load (std::memory_order_relaxed);
}
} // namespace ko::test
