// The C-level function table that quotrel exports and the other modules bind.
//
// Every exported name, its function-pointer type and its signature text live here once: quotrel
// exports with them, importers bind with them. A capsule's name is the signature text; an importer
// accepts a capsule only when that text matches byte for byte.
#pragma once
#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace olmar::capi {

// A one-dimensional contiguous array passed by value: first element and extent.
template <class T>
struct Slice {
    T* data;
    Py_ssize_t size;
};

using ThreadRange = std::pair<unsigned int, unsigned int>;

using norm_fn = float (*)(Slice<const float>);
using random_float_fn = float (*)(unsigned long long*);
template <class I> using get_thread_offset_fn = ThreadRange (*)(Slice<const I>, const unsigned int, const unsigned int);
using srand_fn = unsigned long long (*)(const unsigned long long);
using rand_fn = unsigned int (*)(unsigned long long*);
using randint_fn = unsigned int (*)(const unsigned int, unsigned long long*);
template <class I> using bin_count_nogil_fn = void (*)(Slice<const I>, Slice<unsigned int>, unsigned int);
template <class I> using get_thread_offsets_fn = void (*)(Slice<const I>, unsigned int*, const unsigned int);
using sgemm_fn = void (*)(const char, const char, const int, const int, const int, const float, const float*,
                          const int, const float*, const int, const float, float*, const int);
using sgemv_fn = void (*)(const char, const int, const int, const float, const float*, const int, const float*,
                          const int, const float, float*, const int);
using partial_distances_fn = void (*)(const float*, const float*, const float*, float*, const unsigned int,
                                      const unsigned int, const unsigned int, const unsigned int);
using heap_fn = void (*)(unsigned int*, float*, const unsigned int);
using heap_replace_top_fn = void (*)(unsigned int*, float*, const unsigned int, const float, const unsigned int);

namespace sig {
inline constexpr const char* norm = "float (__Pyx_memviewslice)";
inline constexpr const char* random_float = "float (unsigned PY_LONG_LONG *)";
inline constexpr const char* get_thread_offset =
    "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )";
inline constexpr const char* srand = "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )";
inline constexpr const char* rand = "unsigned int (unsigned PY_LONG_LONG *)";
inline constexpr const char* randint = "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)";
inline constexpr const char* bin_count_nogil = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)";
inline constexpr const char* get_thread_offsets = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )";
inline constexpr const char* sgemm =
    "void (char const , char const , int const , int const , int const , float const , float const *, int const , "
    "float const *, int const , float const , float *, int const )";
inline constexpr const char* sgemv =
    "void (char const , int const , int const , float const , float const *, int const , float const *, int const , "
    "float const , float *, int const )";
inline constexpr const char* partial_distances =
    "void (float const *, float const *, float const *, float *, unsigned int const , unsigned int const , unsigned "
    "int const , unsigned int const )";
inline constexpr const char* heap = "void (unsigned int *, float *, unsigned int const )";
inline constexpr const char* heap_replace_top =
    "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )";
}  // namespace sig

// Keys of a type-generic function's variant: position key and declared-type key.
struct VariantKeys {
    const char* position;
    const char* declared;
};
inline constexpr VariantKeys get_thread_offset_i32{"__pyx_fuse_0get_thread_offset", "get_thread_offset[const int[::1]]"};
inline constexpr VariantKeys get_thread_offset_i64{"__pyx_fuse_1get_thread_offset",
                                                   "get_thread_offset[const long long[::1]]"};
inline constexpr VariantKeys get_thread_offsets_i32{"__pyx_fuse_0get_thread_offsets",
                                                    "get_thread_offsets[const int[::1]]"};
inline constexpr VariantKeys get_thread_offsets_i64{"__pyx_fuse_1get_thread_offsets",
                                                    "get_thread_offsets[const long long[::1]]"};
inline constexpr VariantKeys bin_count_nogil_i32{"__pyx_fuse_0bin_count_nogil", "bin_count_nogil[const int[::1]]"};
inline constexpr VariantKeys bin_count_nogil_u32{"__pyx_fuse_1bin_count_nogil",
                                                 "bin_count_nogil[const unsigned int[::1]]"};
inline constexpr VariantKeys bin_count_nogil_i64{"__pyx_fuse_2bin_count_nogil",
                                                 "bin_count_nogil[const long long[::1]]"};
inline constexpr VariantKeys bin_count_nogil_u64{"__pyx_fuse_3bin_count_nogil",
                                                 "bin_count_nogil[const unsigned long long[::1]]"};

// Exporting (quotrel): adds a capsule under each key, creating `__pyx_capi__` if needed.
void export_function(PyObject* module, const char* key, void* fn, const char* signature);
void export_variant(PyObject* module, VariantKeys keys, void* fn, const char* signature);

// Binding (every importer). Declare what is needed, then bind():
//   Binder b("olmar.x86_64_v2.quotrel");
//   b.variant(thread_offset_i32, capi::get_thread_offset_i32, capi::sig::get_thread_offset);
//   b.function(srand_ptr, "srand", capi::sig::srand);
//   b.bind();
// Pass one looks up declared-type keys and tolerates their absence; pass two imports the module
// again and looks up the position key (or the plain name) of everything still unbound, which must
// be present. A present key whose capsule carries another signature fails at once.
class Binder {
public:
    explicit Binder(const char* module_name) : module_name_(module_name) {}

    template <class F>
    void variant(F& slot, VariantKeys keys, const char* signature) {
        entries_.push_back({reinterpret_cast<void**>(&slot), keys.declared, keys.position, signature});
    }
    template <class F>
    void function(F& slot, const char* key, const char* signature) {
        entries_.push_back({reinterpret_cast<void**>(&slot), nullptr, key, signature});
    }
    void bind();  // throws PythonError with the ImportError or TypeError set

private:
    struct Entry {
        void** slot;
        const char* declared_key;
        const char* key;
        const char* signature;
    };
    const char* module_name_;
    std::vector<Entry> entries_;
};

// Reads the function pointer under `key` of a capsule table (a dict) after checking the
// capsule's name; `module_name` names the exporting module in the messages. Returns false
// (no error set) when the key is absent and `optional` is true.
bool read_capsule(PyObject* table, const char* module_name, const char* key, const char* signature, void** out,
                  bool optional);

// Imports `module_name` and returns its `__pyx_capi__` (a new reference).
PyObject* import_capsule_table(const char* module_name);

}  // namespace olmar::capi
