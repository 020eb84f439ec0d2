// Value sampling at (row, column) coordinates of a CSR matrix, shared by the three samplers.
//
// Row coordinates address Ap, so each is checked in its own type against the matrix (the lowest
// bad sample is reported after the loop, for any thread count) and the row's pointers against Aj
// and Ax. Column coordinates are only compared with stored column indices. Integer sums wrap, done
// in unsigned arithmetic.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kernel.hpp"

namespace olmar::vemsora::sampling {

enum class Search { scan, canonical, sorted };

// The accumulator of a summing search: unsigned for integers so that overflow wraps.
template <class V, bool = std::is_integral_v<V>> struct SumOf { using type = V; };
template <class V> struct SumOf<V, true> { using type = std::make_unsigned_t<V>; };
template <class V> using Sum = typename SumOf<V>::type;

// First position p in [s, e) with Aj[p] >= c, or e.
template <class I>
inline int64_t lower_bound(const I* Aj, int64_t s, int64_t e, I c) {
    int64_t p = s, count = e - s;
    while (count > 0) {
        const int64_t half = count / 2;
        if (Aj[p + half] < c) {
            p += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return p;
}

template <Search S, class I, class V>
inline V value_at(const I* Aj, const V* Ax, int64_t s, int64_t e, I c) {
    if constexpr (S == Search::scan) {
        Sum<V> v = 0;
        for (int64_t j = s; j < e; ++j)
            if (Aj[j] == c) v += static_cast<Sum<V>>(Ax[j]);
        return static_cast<V>(v);
    } else if constexpr (S == Search::canonical) {
        if (s >= e) return V(0);
        const int64_t p = lower_bound(Aj, s, e, c);
        return p < e && Aj[p] == c ? Ax[p] : V(0);
    } else {
        Sum<V> v = 0;
        if (s < e)
            for (int64_t p = lower_bound(Aj, s, e, c); p < e && Aj[p] == c; ++p) v += static_cast<Sum<V>>(Ax[p]);
        return static_cast<V>(v);
    }
}

// A coordinate array of any integer type, read through its type code, so that the loops are
// compiled once per index and value type rather than once per pair of coordinate types.
struct Coords {
    const void* data;
    int code;  // 0 int32, 1 uint32, 2 int64, 3 uint64

    template <class T>
    static Coords of(const In<T>& a) {
        return Coords{a.data(), type_code<T>()};
    }
    // The value as a 64-bit pattern: sign- or zero-extended from 32 bits.
    uint64_t bits(int64_t k) const {
        switch (code) {
            case 0: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<const int32_t*>(data)[k]));
            case 1: return static_cast<const uint32_t*>(data)[k];
            default: return static_cast<const uint64_t*>(data)[k];
        }
    }
    bool is_signed() const { return code == 0 || code == 2; }
    // A column number as the index type I; false when the coordinate has no value in I (such as
    // 2^32 + c with int32 indices), so that it matches no stored column rather than column c.
    template <class I>
    bool column(int64_t k, I& c) const {
        const uint64_t v = bits(k);
        if (!is_signed() && v > static_cast<uint64_t>(INT64_MAX)) return false;
        const int64_t s = static_cast<int64_t>(v);
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max()))
            return false;
        c = static_cast<I>(s);
        return true;
    }
    // A row number in [0, n_rows), checked in the coordinate's own type.
    bool row(int64_t k, int64_t n_rows, int64_t& r) const {
        const uint64_t v = bits(k);
        if (is_signed() && static_cast<int64_t>(v) < 0) return false;
        if (v >= static_cast<uint64_t>(n_rows)) return false;
        r = static_cast<int64_t>(v);
        return true;
    }
};

template <Search S, class I, class V>
void sample(uint32_t n_row, const In<I>& Ap, const In<I>& Aj, const In<V>& Ax, I n_samples, Coords bi,
            int64_t bi_size, Coords bj, int64_t bj_size, const Out<V>& Bx, uint32_t num_threads) {
    if (n_samples <= 0) return;
    const int64_t n = static_cast<int64_t>(n_samples);
    require_length("Bi", bi_size, n);
    require_length("Bj", bj_size, n);
    require_length("Bx", Bx.size(), n);
    // Rows of the matrix: as many as Ap describes (n_row is accepted and not read).
    (void)n_row;
    const int64_t n_rows = std::max<int64_t>(Ap.size() - 1, 0);
    const int64_t stored = std::min(Aj.size(), Ax.size());
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const V* ax = Ax.data();
    V* bx = Bx.data();
    const Signals signals = S == Search::canonical ? Signals::off : Signals::on;
    const uint64_t bad = scan_items(n, team_for(num_threads, n), signals, [&](uint64_t b, uint64_t e) {
        for (uint64_t k = b; k < e; ++k) {
            int64_t r;
            if (!bi.row(k, n_rows, r) || !row_in_bounds(ap, r, stored)) return k;
            I c;
            bx[k] = bj.column(k, c) ? value_at<S>(aj, ax, static_cast<int64_t>(ap[r]), static_cast<int64_t>(ap[r + 1]), c)
                                    : V(0);
        }
        return e;
    });
    if (bad < static_cast<uint64_t>(n)) {
        int64_t r;
        if (!bi.row(bad, n_rows, r)) {
            const uint64_t v = bi.bits(bad);
            if (bi.is_signed())
                raise_value_error("Bi[%lld] = %lld is out of bounds for a matrix of %lld rows",
                                  static_cast<long long>(bad), static_cast<long long>(v), static_cast<long long>(n_rows));
            raise_value_error("Bi[%lld] = %llu is out of bounds for a matrix of %lld rows", static_cast<long long>(bad),
                              static_cast<unsigned long long>(v), static_cast<long long>(n_rows));
        }
        raise_bad_row("Ap", ap, r, stored);
    }
}

// ---------------------------------------------------------------------------------------------
// Binding. Each sampler has one variant per (index, value, row, column) type, 448 in all. The
// variants are ordinary type-generic variants (keys, names, argument conversion and messages as
// with add_generic), but each converts its coordinate arrays through their type code, so the
// compiled code grows with the index and value types only and the module builds in seconds.

// A read-only coordinate array of one of the four integer types, chosen at run time.
class CoordArray {
public:
    CoordArray(PyObject* obj, const char* name, int code) {
        switch (code) {
            case 0: view_.template emplace<In<int32_t>>(obj, name); break;
            case 1: view_.template emplace<In<uint32_t>>(obj, name); break;
            case 2: view_.template emplace<In<int64_t>>(obj, name); break;
            default: view_.template emplace<In<uint64_t>>(obj, name); break;
        }
        std::visit(
            [&](auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                    coords_ = Coords::of(v);
                    size_ = v.size();
                }
            },
            view_);
    }
    Coords coords() const { return coords_; }
    int64_t size() const { return size_; }
    ArgSpan span() const {
        return std::visit(
            [](const auto& v) -> ArgSpan {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) return {};
                else return arg_span(v);
            },
            view_);
    }

private:
    std::variant<std::monostate, In<int32_t>, In<uint32_t>, In<int64_t>, In<uint64_t>> view_;
    Coords coords_{nullptr, 0};
    int64_t size_ = 0;
};

struct SamplerInfo : FunctionInfo {
    int index_code, value_code, row_code, col_code;
};

inline const std::vector<const char*> arg_names = {"n_row", "Ap", "Aj", "Ax", "n_samples",
                                                   "Bi",    "Bj", "Bx", "num_threads"};

// Converts the arguments left to right, as a typed variant does, and runs the kernel.
template <Search S, class I, class V>
void run(const SamplerInfo& info, PyObject** a) {
    const uint32_t n_row = convert_scalar<uint32_t>(a[0]);
    In<I> Ap(a[1], "Ap");
    In<I> Aj(a[2], "Aj");
    In<V> Ax(a[3], "Ax");
    const I n_samples = convert_scalar<I>(a[4]);
    CoordArray Bi(a[5], "Bi", info.row_code);
    CoordArray Bj(a[6], "Bj", info.col_code);
    Out<V> Bx(a[7], "Bx");
    const uint32_t num_threads = convert_scalar<uint32_t>(a[8]);
    const ArgSpan spans[9] = {{}, arg_span(Ap), arg_span(Aj), arg_span(Ax), {}, Bi.span(), Bj.span(), arg_span(Bx), {}};
    check_overlaps(info, spans, 9);
    sample<S, I, V>(n_row, Ap, Aj, Ax, n_samples, Bi.coords(), Bi.size(), Bj.coords(), Bj.size(), Bx, num_threads);
}

template <Search S, class I>
void run_index(const SamplerInfo& info, PyObject** a) {
    if constexpr (S == Search::canonical) {
        if (info.value_code == 1) return run<S, I, uint32_t>(info, a);
        return run<S, I, uint64_t>(info, a);
    } else {
        switch (info.value_code) {
            case 0: return run<S, I, int32_t>(info, a);
            case 1: return run<S, I, uint32_t>(info, a);
            case 2: return run<S, I, int64_t>(info, a);
            case 3: return run<S, I, uint64_t>(info, a);
            case 4: return run<S, I, float>(info, a);
            default: return run<S, I, double>(info, a);
        }
    }
}

template <Search S>
PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto* info = static_cast<const SamplerInfo*>(function_info(self));
    PyObject* objs[9];
    if (!parse_arguments(*info, args, PyVectorcall_NARGS(nargsf), kwnames, objs)) {
        add_traceback(info->qualname.c_str());
        return nullptr;
    }
    try {
        if (info->index_code == 0) run_index<S, int32_t>(*info, objs);
        else run_index<S, int64_t>(*info, objs);
    } catch (...) {
        set_python_error_from_current_exception();
        add_traceback(info->qualname.c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Registers sampler `name` with the value types `value_codes` (element-type name codes).
template <Search S>
void register_sampler(PyObject* m, const char* name, std::vector<int> value_codes) {
    const FunctionInfo* base = new_function_info(m, name, arg_names);
    const std::vector<int> index_codes = {0, 2}, integer_codes = {0, 1, 2, 3};
    std::vector<Variant> variants;
    auto array = [](bool read_only, int code) {
        return std::string(read_only ? "const " : "") + type_code_name(code) + "[::1]";
    };
    for (int i : index_codes)
        for (int v : value_codes)
            for (int r : integer_codes)
                for (int c : integer_codes) {
                    auto* info = new SamplerInfo{*base, i, v, r, c};  // lives as long as the module
                    auto* qual = new std::string(std::string(name) + "[" + array(true, i) + "," + array(true, i) + "," +
                                                 array(true, v) + "," + type_code_name(i) + "," + array(true, r) + "," +
                                                 array(true, c) + "," + array(false, v) + "]");
                    Variant var;
                    var.key = {i, v, r, c};
                    for (int code : var.key)
                        var.key_text += (var.key_text.empty() ? "" : "|") + std::string(type_code_name(code));
                    const std::vector<std::string> types = {
                        "unsigned int", array(true, i), array(true, i), array(true, v), type_code_name(i),
                        array(true, r), array(true, c), array(false, v), "unsigned int"};
                    var.function =
                        make_function(m, qual->c_str(), reinterpret_cast<vectorcallfunc>(&call<S>), info, types, "None");
                    if (!var.function) throw PythonError();
                    variants.push_back(std::move(var));
                }
    std::vector<Decider> deciders = {{"Ap", 1, 1, index_codes},
                                     {"Ax", 3, 1, value_codes},
                                     {"Bi", 5, 1, integer_codes},
                                     {"Bj", 6, 1, integer_codes}};
    add_fused_function(m, base, std::move(deciders), std::move(variants));
}

}  // namespace olmar::vemsora::sampling
