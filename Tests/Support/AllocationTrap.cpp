#include "Support/AllocationTrap.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<bool> armed { false };
std::atomic<std::uint64_t> allocations { 0 };
std::atomic<std::uint64_t> allocatedBytes { 0 };
std::atomic<std::size_t> firstAllocationSize { 0 };

void note (std::size_t size) noexcept
{
    if (! armed.load (std::memory_order_relaxed))
        return;

    if (allocations.fetch_add (1, std::memory_order_relaxed) == 0)
        firstAllocationSize.store (size, std::memory_order_relaxed);

    allocatedBytes.fetch_add (size, std::memory_order_relaxed);
}

void* allocate (std::size_t size)
{
    note (size);

    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    note (size);
    const auto align = static_cast<std::size_t> (alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const auto rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;

    if (void* p = std::aligned_alloc (align, rounded))
        return p;

    throw std::bad_alloc();
}
} // namespace

namespace ko::test
{
AllocationTrap::AllocationTrap() noexcept
{
    allocations.store (0, std::memory_order_relaxed);
    allocatedBytes.store (0, std::memory_order_relaxed);
    firstAllocationSize.store (0, std::memory_order_relaxed);
    armed.store (true, std::memory_order_seq_cst);
}

AllocationTrap::~AllocationTrap()
{
    armed.store (false, std::memory_order_seq_cst);
}

std::uint64_t AllocationTrap::count() const noexcept
{
    return allocations.load (std::memory_order_relaxed);
}

std::uint64_t AllocationTrap::bytes() const noexcept
{
    return allocatedBytes.load (std::memory_order_relaxed);
}

std::size_t AllocationTrap::firstSize() const noexcept
{
    return firstAllocationSize.load (std::memory_order_relaxed);
}

const char* AllocationTrap::describe()
{
    std::snprintf (text, sizeof (text), "%llu allocation(s), %llu bytes, first of %zu bytes",
                   (unsigned long long) count(), (unsigned long long) bytes(), firstSize());
    return text;
}
} // namespace ko::test

// The replaceable global allocation functions (every form the library can call).
void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void* operator new (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try
    {
        return allocateAligned (size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try
    {
        return allocateAligned (size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}

void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
