#include "Support/ThreadRefusal.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

namespace ko::test
{
namespace
{
/** From here on, on this thread only, each of these system calls fails with `error`. */
bool refuseOnThisThread (std::initializer_list<long> calls, int error)
{
#if defined(__x86_64__)
    const auto count = (unsigned char) calls.size();
    std::vector<sock_filter> filter {
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, arch)),
        BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT (BPF_LD | BPF_W | BPF_ABS, (unsigned) offsetof (seccomp_data, nr)),
    };
    // Each match jumps over the remaining comparisons and the allow to the refusal.
    unsigned char left = count;
    for (const auto call : calls)
        filter.push_back (BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, (unsigned) call, left--, 0));
    filter.push_back (BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back (BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned) error & SECCOMP_RET_DATA)));
    sock_fprog program { (unsigned short) filter.size(), filter.data() };

    // Both are properties of this thread alone.
    return ::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && ::prctl (PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    (void) calls;
    (void) error;
    return false;
#endif
}

bool runWithRefusal (std::initializer_list<long> calls, int error, const std::function<void()>& body)
{
    bool refused = false;
    std::thread ([&] {
        refused = refuseOnThisThread (calls, error);
        if (refused)
            body();
    }).join();
    return refused;
}
} // namespace

bool runWhereThreadsCannotStart (const std::function<void()>& body)
{
#if defined(__x86_64__) && defined(__NR_clone3)
    return runWithRefusal ({ __NR_clone, __NR_clone3 }, EAGAIN, body);
#else
    (void) body;
    return false;
#endif
}

bool runWhereHardLinksFail (int error, const std::function<void()>& body)
{
#if defined(__x86_64__)
    return runWithRefusal ({ __NR_link, __NR_linkat }, error, body);
#else
    (void) error;
    (void) body;
    return false;
#endif
}
} // namespace ko::test
