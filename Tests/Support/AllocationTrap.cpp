/*
 * Counts allocator calls in process-wide atomics while a trap is armed. The allocator entry
 * points, or the sanitizer's hooks, report to noteAllocation and noteFree, which ignore calls from
 * threads that are not being watched. The trap's constructor zeroes the counters and then arms;
 * its destructor disarms but leaves the totals. Nothing on the reporting path may allocate, since
 * it runs inside malloc itself.
 */
#include "Support/AllocationTrap.h"

#include "Tuning/RealtimeWorkerPool.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define KO_TRAP_USES_SANITIZER_HOOKS 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // Nested because a preprocessor without __has_feature could not parse this expression if it
  // stood in the #elif line.
  #define KO_TRAP_USES_SANITIZER_HOOKS 1
 #endif
#endif

#ifndef KO_TRAP_USES_SANITIZER_HOOKS
 #define KO_TRAP_USES_SANITIZER_HOOKS 0
#endif

namespace
{
// These atomics are constant-initialised, so a malloc call made before dynamic initialisers run
// finds them ready.
std::atomic<int> armedTraps { 0 };
std::atomic<std::uint64_t> allocationCalls { 0 };
std::atomic<std::uint64_t> freeCalls { 0 };
std::atomic<std::uint64_t> allocatedBytes { 0 };
std::atomic<std::size_t> firstAllocationSize { 0 };

// Static TLS of the executable: reading it never allocates, even inside malloc.
thread_local bool armedOnThisThread = false;

// The armed flag is thread-local, so pool threads never see it set by the test thread; a worker
// index of 0 or more identifies them instead. The global count is tested first, which keeps
// unarmed calls to one relaxed load.
bool countsOnThisThread() noexcept
{
    return armedTraps.load (std::memory_order_relaxed) != 0 && (armedOnThisThread || ko::tlsWorkerIndex >= 0);
}

void noteAllocation (std::size_t size) noexcept
{
    if (! countsOnThisThread())
        return;

    // fetch_add returns the previous value, so exactly one call finds 0 and records its size, even
    // when threads race. Requests of 64 and then 32 bytes leave a count of 2, a first size of 64
    // and, below, a total of 96.
    if (allocationCalls.fetch_add (1, std::memory_order_relaxed) == 0)
        firstAllocationSize.store (size, std::memory_order_relaxed);

    allocatedBytes.fetch_add (size, std::memory_order_relaxed);
}

void noteFree (const volatile void* block) noexcept
{
    if (block != nullptr && countsOnThisThread())
        freeCalls.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

#if KO_TRAP_USES_SANITIZER_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, std::size_t),
                                                          void (*freeHook) (const volatile void*));

namespace
{
void sanitizerMallocHook (const volatile void*, std::size_t size) { noteAllocation (size); }
void sanitizerFreeHook (const volatile void* block) { noteFree (block); }

void installHooksOnce() noexcept
{
    // The runtime adds hooks instead of replacing them, so a second installation would count each
    // call twice. The function-local static keeps it to one, however many traps are made.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks (sanitizerMallocHook, sanitizerFreeHook) != 0;
    (void) installed;
}
} // namespace
#else
// glibc's own implementations, which stay reachable under these names when a program
// defines the public ones. Everything below forwards to them, so memory taken through
// any entry point may be given back through any other.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);
}

namespace
{
void installHooksOnce() noexcept {}
} // namespace

// Weak, so that a test program that still defines its own malloc keeps it.
extern "C"
{
__attribute__ ((weak)) void* malloc (std::size_t size) noexcept
{
    noteAllocation (size);
    return __libc_malloc (size);
}

__attribute__ ((weak)) void* calloc (std::size_t count, std::size_t size) noexcept
{
    noteAllocation (count * size);
    return __libc_calloc (count, size);
}

// Counts as one allocation of the full new size, even when the block shrinks. If the block moves,
// glibc releases the old one internally and no free is counted.
__attribute__ ((weak)) void* realloc (void* block, std::size_t size) noexcept
{
    noteAllocation (size);
    return __libc_realloc (block, size);
}

__attribute__ ((weak)) void* reallocarray (void* block, std::size_t count, std::size_t size) noexcept
{
    std::size_t total = 0;

    // A product that overflows is refused before it is noted, so it adds nothing to the counts and
    // the old block stays valid.
    if (__builtin_mul_overflow (count, size, &total))
    {
        errno = ENOMEM;
        return nullptr;
    }

    noteAllocation (total);
    return __libc_realloc (block, total);
}

__attribute__ ((weak)) void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation (size);
    return __libc_memalign (alignment, size);
}

__attribute__ ((weak)) void* memalign (std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation (size);
    return __libc_memalign (alignment, size);
}

__attribute__ ((weak)) int posix_memalign (void** result, std::size_t alignment, std::size_t size) noexcept
{
    // The alignment must be a power of two and a multiple of the pointer size. With 8-byte
    // pointers 16 passes, 4 fails the first test and 24 the second (24 & 23 is 16). Zero slips
    // through both, hence its own test.
    if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;

    noteAllocation (size);
    // This function reports errors by its return value, so the errno that a failed __libc_memalign
    // sets is put back.
    const auto saved = errno;
    auto* block = __libc_memalign (alignment, size);
    errno = saved;

    if (block == nullptr)
        return ENOMEM;

    *result = block;
    return 0;
}

__attribute__ ((weak)) void free (void* block) noexcept
{
    noteFree (block);
    __libc_free (block);
}
}
#endif

namespace ko::test
{
// Arming comes last: the hooks are in place and the counters are zero before any call can count.
// The counters are shared, so making a second trap would wipe the first one's totals.
AllocationTrap::AllocationTrap() noexcept
{
    installHooksOnce();
    allocationCalls.store (0, std::memory_order_relaxed);
    freeCalls.store (0, std::memory_order_relaxed);
    allocatedBytes.store (0, std::memory_order_relaxed);
    firstAllocationSize.store (0, std::memory_order_relaxed);
    armedOnThisThread = true;
    armedTraps.fetch_add (1, std::memory_order_seq_cst);
}

AllocationTrap::~AllocationTrap()
{
    armedTraps.fetch_sub (1, std::memory_order_seq_cst);
    armedOnThisThread = false;
}

std::uint64_t AllocationTrap::count() const noexcept
{
    return allocations() + frees();
}

std::uint64_t AllocationTrap::allocations() const noexcept
{
    return allocationCalls.load (std::memory_order_relaxed);
}

std::uint64_t AllocationTrap::frees() const noexcept
{
    return freeCalls.load (std::memory_order_relaxed);
}

std::uint64_t AllocationTrap::bytes() const noexcept
{
    return allocatedBytes.load (std::memory_order_relaxed);
}

std::size_t AllocationTrap::firstSize() const noexcept
{
    return firstAllocationSize.load (std::memory_order_relaxed);
}

// The result points into this trap's own buffer: it lasts until the next describe() or the trap's
// end. Longer text would be cut off at the buffer's size.
const char* AllocationTrap::describe()
{
    // Read before formatting: snprintf itself runs on the armed thread.
    const auto total = count();
    const auto allocated = allocations();
    const auto released = frees();
    const auto size = bytes();
    const auto first = firstSize();
    std::snprintf (text, sizeof (text), "%llu allocator call(s): %llu allocation(s) of %llu bytes (first of %zu bytes), %llu free(s)",
                   (unsigned long long) total, (unsigned long long) allocated, (unsigned long long) size, first,
                   (unsigned long long) released);
    return text;
}
} // namespace ko::test
