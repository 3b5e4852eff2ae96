/*
 * Replaces the global new and delete operators so that C++ heap use can be measured. They all go
 * through counted_alloc and counted_free, which keep running totals in atomics shared by all
 * threads. A HeapScope notes the totals when constructed, and stats() reports the change since
 * then. The peak is one global value that each constructor restarts, so it belongs to the scope
 * constructed last.
 */
#include "alloc_counter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qvx::bench {

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void *counted_alloc(std::size_t size, std::size_t align)
{
    // malloc(0) may return null, which would read as failure, hence at least 1 byte. aligned_alloc
    // gets a multiple of the alignment: 100 bytes at 64 become 128.
    void *p = align <= alignof(std::max_align_t) ? std::malloc(size ? size : 1)
                                                 : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (!p)
        return nullptr;
    // Counts the usable size, not the requested one: counted_free has only the pointer and must
    // subtract the same figure.
    const auto usable = std::int64_t(malloc_usable_size(p));
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(std::uint64_t(usable), std::memory_order_relaxed);
    const std::int64_t live = g_live.fetch_add(usable, std::memory_order_relaxed) + usable;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread's value is stored or
    // another thread's is at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_free(void *p) noexcept
{
    if (!p)
        return;
    // The size has to be read while the block is still allocated.
    g_live.fetch_sub(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

HeapScope::HeapScope() : allocations0_(g_allocations.load()), bytes0_(g_bytes.load()), live0_(g_live.load())
{
    g_peak.store(live0_);
}

HeapStats HeapScope::stats() const
{
    // With 1000 bytes live at the start and a peak of 1500, this gives 500. The clamp keeps a
    // negative difference from wrapping to a huge unsigned value.
    return {g_allocations.load() - allocations0_, g_bytes.load() - bytes0_,
            std::uint64_t(std::max<std::int64_t>(0, g_peak.load() - live0_))};
}

}  // namespace qvx::bench

// Exported from the executable (the build hides symbols by default) so that
// the shared libraries' allocations bind to them as well.
#define QVX_REPLACED __attribute__((visibility("default")))

QVX_REPLACED void *operator new(std::size_t size)
{
    // Alignment 0 selects the malloc branch.
    if (void *p = qvx::bench::counted_alloc(size, 0))
        return p;
    throw std::bad_alloc();
}
QVX_REPLACED void *operator new[](std::size_t size) { return ::operator new(size); }
QVX_REPLACED void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return qvx::bench::counted_alloc(size, 0);
}
QVX_REPLACED void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return qvx::bench::counted_alloc(size, 0);
}
QVX_REPLACED void *operator new(std::size_t size, std::align_val_t align)
{
    if (void *p = qvx::bench::counted_alloc(size, std::size_t(align)))
        return p;
    throw std::bad_alloc();
}
QVX_REPLACED void *operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
QVX_REPLACED void operator delete(void *p) noexcept { qvx::bench::counted_free(p); }
QVX_REPLACED void operator delete[](void *p) noexcept { qvx::bench::counted_free(p); }
QVX_REPLACED void operator delete(void *p, std::size_t) noexcept { qvx::bench::counted_free(p); }
QVX_REPLACED void operator delete[](void *p, std::size_t) noexcept { qvx::bench::counted_free(p); }
// free() also takes blocks from aligned_alloc, so the aligned forms need no separate path.
QVX_REPLACED void operator delete(void *p, std::align_val_t) noexcept { qvx::bench::counted_free(p); }
QVX_REPLACED void operator delete[](void *p, std::align_val_t) noexcept { qvx::bench::counted_free(p); }
QVX_REPLACED void operator delete(void *p, std::size_t, std::align_val_t) noexcept { qvx::bench::counted_free(p); }
QVX_REPLACED void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { qvx::bench::counted_free(p); }
