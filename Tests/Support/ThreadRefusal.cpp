#include "Support/ThreadRefusal.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>

namespace ko::test
{
namespace
{
bool refuseThreadCreationOnThisThread()
{
#if defined(__x86_64__) && defined(__NR_clone3)
    sock_filter filter[] = {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, arch)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, nr)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };

    // Both are properties of this thread alone.
    return ::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && ::prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    return false;
#endif
}
} // namespace

bool runWhereThreadsCannotStart (const std::function<void()>& body)
{
    bool refused = false;
    std::thread ([&] {
        refused = refuseThreadCreationOnThisThread();
        if (refused)
            body();
    }).join();
    return refused;
}
} // namespace ko::test
