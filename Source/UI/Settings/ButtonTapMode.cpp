/*
 * Keeps two independent flags in function-local statics, which callers read and write by
 * reference.
 */
#include "UI/Settings/ButtonTapMode.h"

namespace ko::ButtonTapMode
{
bool& bypassSingleTapFlag() noexcept
{
    static bool flag = false;
    return flag;
}

bool& muteSingleTapFlag() noexcept
{
    static bool flag = false;
    return flag;
}
} // namespace ko::ButtonTapMode
