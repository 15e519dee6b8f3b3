#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ko::test
{
// Permission bits do not stop root; a thread without the capabilities that override them
// is stopped like any user. Capabilities are per thread on Linux, so a test drops them
// from its own thread's effective set for the life of this object and raises them again
// after.
class WithoutFileOverride
{
public:
    WithoutFileOverride()
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall (SYS_capget, &header, saved) != 0)
            return;

        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped = ::syscall (SYS_capset, &header, reduced) == 0;
    }

    ~WithoutFileOverride()
    {
        if (dropped)
            ::syscall (SYS_capset, &header, saved);
    }

    WithoutFileOverride (const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator= (const WithoutFileOverride&) = delete;

private:
    __user_cap_header_struct header {};
    __user_cap_data_struct saved[2] {};
    bool dropped = false;
};
} // namespace ko::test
