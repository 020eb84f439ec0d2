// Test builds only: C++ allocations made inside an active parallel region can be made to fail,
// so that tests can prove every team carries std::bad_alloc out as MemoryError after the join
// instead of letting it escape the region (which terminates the process).
//
// OLMAR_TEST_FAIL_TEAM_ALLOCATIONS=<bytes>, read once per module: inside a team of two or more
// threads, every allocation of at least <bytes> through operator new fails. Outside teams nothing
// changes. Each module links its own hidden copy of these operators, so only our code is affected.
#ifdef OLMAR_TESTING
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

size_t fail_from_bytes() {
    static const size_t bytes = [] {
        const char* s = std::getenv("OLMAR_TEST_FAIL_TEAM_ALLOCATIONS");
        return s && *s ? static_cast<size_t>(std::strtoull(s, nullptr, 10)) : SIZE_MAX;
    }();
    return bytes;
}

bool should_fail(size_t size) { return size >= fail_from_bytes() && omp_in_parallel(); }

void* allocate(size_t size) {
    if (should_fail(size)) return nullptr;
    return std::malloc(size ? size : 1);
}

void* allocate_aligned(size_t size, std::align_val_t align) {
    if (should_fail(size)) return nullptr;
    const size_t a = static_cast<size_t>(align);
    const size_t rounded = ((size ? size : 1) + a - 1) / a * a;  // aligned_alloc wants a multiple
    return std::aligned_alloc(a, rounded);
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(size_t size, std::align_val_t align) {
    if (void* p = allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t align) { return ::operator new(size, align); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif
