// Storage for large working arrays: new elements are left uninitialised, and arrays of several
// megabytes are asked for large pages.
// - Uninitialised: arrays that a team writes in full before reading them get their pages first
//   touched (and zeroed by the system) on the team's threads rather than all by the caller.
// - Large pages: a kernel that reads rows or columns of a big array in an order of its own (or
//   many streams of it at once) would otherwise miss the translation buffer on nearly every one.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace olmar {

inline constexpr size_t large_page_bytes = size_t{2} << 20;

// Memory for `bytes` bytes: from the general heap below two large pages, else aligned to a large
// page, rounded up to whole ones and advised to use them (advice only: nothing changes if the
// system refuses). Release with release_large().
inline void* allocate_large(size_t bytes) {
    if (bytes < 2 * large_page_bytes) return ::operator new(bytes);
    const size_t rounded = (bytes + large_page_bytes - 1) / large_page_bytes * large_page_bytes;
    void* p = std::aligned_alloc(large_page_bytes, rounded);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

inline void release_large(void* p, size_t bytes) noexcept {
    if (bytes < 2 * large_page_bytes) ::operator delete(p);
    else std::free(p);
}

// A std::vector allocator over allocate_large whose resize() leaves new elements uninitialised.
template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { release_large(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace olmar
