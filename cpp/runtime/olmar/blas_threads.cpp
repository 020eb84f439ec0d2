#include "olmar/blas_threads.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace olmar {

namespace {

using set_local_fn = int (*)(int);

// Per-thread thread-count setters of the BLAS libraries loaded in the process (found once; the
// BLAS that SciPy binds is loaded before any module can call it).
struct Setters {
    set_local_fn fn[4] = {};  // at most SingleThreadedBlas::kMaxLibraries
    int count = 0;
};

int collect(struct dl_phdr_info* info, size_t, void* data) {
    auto* paths = static_cast<std::vector<std::string>*>(data);
    const char* name = info->dlpi_name;
    if (!name || !*name) return 0;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strstr(base, "openblas") || std::strstr(base, "mkl_rt") || std::strstr(base, "libmkl_core"))
        paths->push_back(name);
    return 0;
}

const Setters& setters() {
    static Setters s;
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::string> paths;
        dl_iterate_phdr(collect, &paths);
        for (const std::string& path : paths) {
            // RTLD_NOLOAD: only libraries already loaded; the handle stays open for the process.
            void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (!handle) continue;
            void* fn = dlsym(handle, "openblas_set_num_threads_local");
            if (!fn) fn = dlsym(handle, "mkl_set_num_threads_local");
            if (!fn) continue;
            bool seen = false;
            for (int i = 0; i < s.count; ++i) seen = seen || reinterpret_cast<void*>(s.fn[i]) == fn;
            if (!seen && s.count < 4) s.fn[s.count++] = reinterpret_cast<set_local_fn>(fn);
        }
    });
    return s;
}

}  // namespace

SingleThreadedBlas::SingleThreadedBlas() {
    const Setters& s = setters();
    for (int i = 0; i < s.count; ++i) previous_[i] = s.fn[i](1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    const Setters& s = setters();
    for (int i = 0; i < s.count; ++i) s.fn[i](previous_[i]);
}

}  // namespace olmar
