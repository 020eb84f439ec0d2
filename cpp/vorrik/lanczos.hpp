// Restarted Lanczos bidiagonalisation of the centred and scaled matrix, serial and parallel modes.
//
// Both modes build a left basis U (cells) and a right basis V (genes) of s columns each, with
// A V = U B and A^T U = V B^T + r e^T, B upper bidiagonal plus the restart column; the small B is
// decomposed by sgesdd and the best Ritz vectors are kept for the next cycle (thick restart).
// The parallel mode releases the interpreter lock for its cycles and sums over cells by fixed
// blocks of `chunk` cells added in block order, so its bits do not depend on the thread count.
//
// Loss of a direction: when a new basis vector is (numerically) already in the span of the
// basis, the one classical Gram-Schmidt pass leaves mostly rounding, and normalising that would
// put a copy of an old direction into the basis (a ghost singular value). A second pass is made
// when the first removed all but a sqrt(eps) fraction of the vector; when the second removes
// nearly everything again the Krylov space is exhausted: the B entry is 0 and the basis goes on
// from a fresh random vector orthogonal to it (drawn from the call's stream).
#pragma once
#include "olmar/scipy_linalg.hpp"
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "olmar/capi.hpp"
#include "olmar/errors.hpp"
#include "olmar/large_array.hpp"
#include "olmar/parallel.hpp"

#include "compact.hpp"
#include "kernels.hpp"

namespace olmar::vorrik {

// SciPy's Fortran-convention sgesdd (every argument by address).
using sgesdd_fn = scipy_linalg::sgesdd_t;

// Everything bound at import.
struct Services {
    capi::norm_fn norm = nullptr;
    capi::random_float_fn random_normal = nullptr;
    capi::srand_fn srand = nullptr;
    capi::sgemm_fn sgemm = nullptr;
    capi::sgemv_fn sgemv = nullptr;
    capi::get_thread_offsets_fn<int32_t> offsets_i32 = nullptr;
    capi::get_thread_offsets_fn<int64_t> offsets_i64 = nullptr;
    sgesdd_fn sgesdd = nullptr;
};
extern Services services;

inline void thread_offsets(const int32_t* indptr, int64_t length, uint32_t* out, uint32_t shares) {
    services.offsets_i32(capi::Slice<const int32_t>{indptr, length}, out, shares);
}
inline void thread_offsets(const int64_t* indptr, int64_t length, uint32_t* out, uint32_t shares) {
    services.offsets_i64(capi::Slice<const int64_t>{indptr, length}, out, shares);
}
inline void thread_offsets(const long long* indptr, int64_t length, uint32_t* out, uint32_t shares) {
    thread_offsets(reinterpret_cast<const int64_t*>(indptr), length, out, shares);
}

template <class I>
struct Compressed {
    const float* data;
    const I* indices;
    const I* indptr;
    int64_t indptr_length;
    int64_t entries;  // length of `indices`
};

struct Settings {
    uint64_t num_cells;
    uint32_t num_genes, k, s;
    float tolerance;
    uint32_t max_iterations;
    uint64_t seed;
    bool parallel, is_csr;
    uint32_t num_threads;  // resolved, at least 1
    uint64_t chunk;
};

inline constexpr float clip_val = 1e-8f;
inline constexpr float initial_smax = 2.4221817e-05f;  // float eps^(2/3)
// A pass that keeps less than this fraction of a vector's length leaves mostly rounding.
inline const float keep_fraction = std::sqrt(FLT_EPSILON);

template <class I>
class Lanczos {
public:
    Lanczos(const Compressed<I>& mv, const Compressed<I>& rv, const Settings& st, float* pcs)
        : mv_(mv), rv_(rv), st_(st), n_(st.num_cells), g_(st.num_genes), s_(st.s), k_(st.k), pcs_(pcs) {}

    bool run() {
        state_ = services.srand(st_.seed);
        const uint64_t n = n_, g = g_, s = s_;
        sd_.assign(g, 0.0f);
        U_.assign(n * s, 0.0f);
        U_new_.assign(n * s, 0.0f);
        V_.assign(g * s, 0.0f);
        V_new_.assign(g * s, 0.0f);
        B_.assign(s * (s + 1), 0.0f);
        Ub_.assign(s * s, 0.0f);
        Sb_.assign(s, 0.0f);
        Vbt_.assign(s * (s + 1), 0.0f);
        remainder_.assign(g, 0.0f);
        iwork_.assign(8 * s, 0);
        temp_.assign(s, 0.0f);
        query_workspace();
        if (st_.parallel) set_up_parallel();
        compute_sigma();
        start_vector();
        const bool converged = st_.parallel ? cycles_parallel() : cycles_serial();
        scores();
        return converged;
    }

private:
    // ---- storage ----------------------------------------------------------------------------------
    float* U(uint32_t j) { return U_.data() + static_cast<uint64_t>(j) * n_; }
    float* V(uint32_t j) { return V_.data() + static_cast<uint64_t>(j) * g_; }
    float& Bat(uint32_t r, uint32_t c) { return B_[r + static_cast<uint64_t>(c) * s_]; }
    float Ub(uint32_t r, uint32_t c) const { return Ub_[r + static_cast<uint64_t>(c) * s_]; }
    float norm(const float* v, uint64_t len) const {
        return services.norm(capi::Slice<const float>{v, static_cast<Py_ssize_t>(len)});
    }

    // ---- set-up -----------------------------------------------------------------------------------
    void query_workspace() {
        float query = 0.0f;
        lwork_ = -1;
        sgesdd(&query);
        // The size comes back as a float; above 2^24 it may have been rounded down.
        double size = std::trunc(static_cast<double>(query));
        if (query >= 16777216.0f) size += std::ldexp(static_cast<double>(query), -23) + 1.0;
        if (!(size >= 1.0)) size = 1.0;
        if (size > 2147483647.0) throw std::bad_alloc();
        lwork_ = static_cast<int>(size);
        work_.assign(static_cast<size_t>(lwork_), 0.0f);
    }

    void sgesdd(float* work) {
        char jobz = 'S';
        int m = static_cast<int>(s_), nn = static_cast<int>(s_) + 1, ld = static_cast<int>(s_), info = 0;
        services.sgesdd(&jobz, &m, &nn, B_.data(), &ld, Sb_.data(), Ub_.data(), &ld, Vbt_.data(), &ld, work, &lwork_,
                        iwork_.data(), &info);
        if (info != 0)
            raise(PyExc_RuntimeError, "sgesdd failed with info %d on the %u x %u projected matrix", info, s_, s_ + 1);
    }

    void set_up_parallel() {
        const uint64_t n = n_;
        blocks_ = n / st_.chunk + (n % st_.chunk != 0 ? 1 : 0);
        block_sums_.assign(blocks_, 0.0f);
        partial_work_.assign(blocks_ * s_, 0.0f);
        gene_work_.assign(g_, 0.0f);
        // Each product row is one thread's sum in storage order, so the number of ranges only
        // balances the work.
        mv_shares_ = pieces_for(clamp_threads(st_.num_threads, n_), n_);
        rv_shares_ = pieces_for(clamp_threads(st_.num_threads, g_), g_);
        mv_offsets_.assign(mv_shares_ + 1, 0);
        rv_offsets_.assign(rv_shares_ + 1, 0);
        thread_offsets(mv_.indptr, mv_.indptr_length, mv_offsets_.data(), mv_shares_);
        thread_offsets(rv_.indptr, rv_.indptr_length, rv_offsets_.data(), rv_shares_);
        cell_shares_ = clamp_threads(st_.num_threads, n_);
        mv_team_ = exact_result_shares(clamp_threads(st_.num_threads, n_));
        rv_team_ = exact_result_shares(clamp_threads(st_.num_threads, g_));
        mv_compact_ = make_compact(mv_.data, mv_.indices, mv_.indptr, n_, g_, st_.num_threads);
        rv_compact_ = make_compact(rv_.data, rv_.indices, rv_.indptr, g_, n_, st_.num_threads);
    }

    // Every entry of a matrix once, plus its rows: sizes the products' teams.
    static uint64_t product_work(const Compressed<I>& m, uint64_t rows) {
        return static_cast<uint64_t>(m.indptr[rows] - m.indptr[0]) + rows;
    }

    // Row dot products of a matrix over its compact copy (its own arrays when it has none).
    static auto rows_of(const Compressed<I>& m, const CompactMatrix& c) {
        return [&m, &c](uint64_t r0, uint64_t r1, const float* x, float* y) {
            compact_rows(c, m.data, m.indices, m.indptr, r0, r1, x, y);
        };
    }

    // U[:, j] = X (V[:, j] / sigma), not centred.
    void matvec(uint32_t j, float* u) {
        matvec_parallel(V(j), sd_.data(), u, remainder_.data(), g_, product_work(mv_, n_), mv_shares_,
                        mv_offsets_.data(), mv_team_, rows_of(mv_, mv_compact_));
    }

    // y = (X^T x) / sigma.
    void rmatvec(const float* x, float* y) {
        rmatvec_parallel(x, sd_.data(), y, g_, product_work(rv_, g_), rv_shares_, rv_offsets_.data(), rv_team_,
                         rows_of(rv_, rv_compact_));
    }

    // Row ranges of equal stored entries for the products: several per running thread, handed out
    // as threads come free, so that the team finishes together; one when a single thread runs.
    static uint32_t pieces_for(uint32_t threads, uint64_t rows) {
        const uint32_t team = exact_result_shares(threads);
        if (team <= 1) return team;
        return static_cast<uint32_t>(std::min<uint64_t>(rows, uint64_t{16} * team));
    }

    void compute_sigma() {
        if (!st_.parallel && st_.is_csr) {
            try {
                std::vector<float> sum(g_, 0.0f), squares(g_, 0.0f), value(g_, 0.0f);
                std::vector<uint32_t> rows_seen(g_, 0);
                clipped_stddev_csr(mv_.data, mv_.indices, mv_.indptr, mv_.entries, n_, g_, clip_val, sd_.data(),
                                   sum.data(), squares.data(), rows_seen.data(), value.data());
            } catch (...) {
                set_python_error_from_current_exception();
                add_traceback(qualified("clipped_stddev_csr").c_str());
                throw PythonError();
            }
        } else if (st_.parallel) {
            clipped_stddev_csc(rv_.data, rv_.indices, rv_.indptr, n_, g_, clip_val, sd_.data(), rv_shares_,
                               rv_offsets_.data());
        } else {
            clipped_stddev_csc(rv_.data, rv_.indices, rv_.indptr, n_, g_, clip_val, sd_.data(), 1u, nullptr);
        }
    }

    static std::string qualified(const char* fn);

    void start_vector() {
        float* v = V(0);
        for (uint32_t gi = 0; gi < g_; ++gi) v[gi] = services.random_normal(&state_);
        const float inverse = 1.0f / norm(v, g_);
        for (uint32_t gi = 0; gi < g_; ++gi) v[gi] *= inverse;
    }

    // ---- orthogonalisation shared by both modes ------------------------------------------------
    struct Orth {
        float norm;       // length of what is left
        bool exhausted;   // nothing but rounding is left
    };

    // Serial mode: classical Gram-Schmidt against the first m columns of Q (column-major, ld len)
    // by two sgemv calls; returns the squared length removed.
    double pass_blas(const float* Q, uint64_t len, uint32_t m, float* w) {
        const int L = static_cast<int>(len), M = static_cast<int>(m);
        services.sgemv('T', L, M, 1.0f, Q, L, w, 1, 0.0f, temp_.data(), 1);
        services.sgemv('N', L, M, -1.0f, Q, L, temp_.data(), 1, 1.0f, w, 1);
        return squared_temp(m);
    }

    // Parallel mode, V side: the same on the calling thread in a fixed order.
    double pass_fixed(const float* Q, uint64_t len, uint32_t m, float* w) {
        std::fill(temp_.begin(), temp_.begin() + m, 0.0f);
        accumulate_dots(w, Q, len, m, 0, len, temp_.data());
        float* acc = gene_work_.data();
        std::fill(acc, acc + len, 0.0f);
        for (uint32_t i = 0; i < m; ++i) {
            const float* q = Q + static_cast<uint64_t>(i) * len;
            const float t = temp_[i];
            for (uint64_t p = 0; p < len; ++p) acc[p] += q[p] * t;
        }
        for (uint64_t p = 0; p < len; ++p) w[p] -= acc[p];
        return squared_temp(m);
    }

    double squared_temp(uint32_t m) const {
        double sq = 0.0;
        for (uint32_t i = 0; i < m; ++i) sq += static_cast<double>(temp_[i]) * temp_[i];
        return sq;
    }

    // One pass, the norm, and a second pass when the first left only a small fraction.
    template <class Pass>
    Orth orthogonalise(float* w, uint64_t len, uint32_t m, Pass&& pass) {
        if (m == 0) {
            const float n1 = norm(w, len);
            return {n1, n1 == 0.0f};
        }
        const double removed = pass(w);
        const float n1 = norm(w, len);
        if (n1 == 0.0f) return {0.0f, true};
        const double before = std::sqrt(static_cast<double>(n1) * n1 + removed);
        if (!(n1 < keep_fraction * before)) return {n1, false};
        pass(w);
        const float n2 = norm(w, len);
        return {n2, !(n2 > keep_fraction * n1)};
    }

    // A random unit vector orthogonal to the first m columns of Q (centred first for the cell
    // side); zero when no direction is left.
    template <class Pass>
    void fresh_vector(float* w, uint64_t len, uint32_t m, bool centre, Pass&& pass) {
        for (uint64_t p = 0; p < len; ++p) w[p] = services.random_normal(&state_);
        if (centre) subtract_mean(w, len);
        const float before = norm(w, len);
        if (m > 0) {
            pass(w);
            pass(w);
        }
        const float after = norm(w, len);
        if (!(after > keep_fraction * before)) {
            std::fill(w, w + len, 0.0f);
            return;
        }
        const float inverse = 1.0f / after;
        for (uint64_t p = 0; p < len; ++p) w[p] *= inverse;
    }

    // A new basis vector w (len entries) against the first m columns: orthogonalised and
    // normalised, its length returned (clipped below); or, when nothing but rounding is left, a
    // fresh random direction in its place and 0 (centred when it lives on the cell side).
    template <class Pass>
    float settle(float* w, uint64_t len, uint32_t m, bool cell_side, Pass&& pass) {
        const Orth o = orthogonalise(w, len, m, pass);
        if (o.exhausted) {
            fresh_vector(w, len, m, cell_side, pass);
            return 0.0f;
        }
        const float length = o.norm < clip_val ? clip_val : o.norm;
        const float inverse = 1.0f / length;
        for (uint64_t p = 0; p < len; ++p) w[p] *= inverse;
        return length;
    }

    // V[:, j+1] from its raw value: orthogonalise, normalise, return beta (0 when exhausted).
    template <class Pass>
    float finish_v(uint32_t j, Pass&& pass) {
        return settle(V(j + 1), g_, j + 1, false, pass);
    }

    // The residual of a cycle: A^T U[:, s-1] - alpha V[:, s-1], orthogonalised against V. Its
    // length, or 0 when nothing but rounding is left (remainder_exhausted_).
    template <class Pass>
    float finish_remainder(float alpha, Pass&& pass) {
        float* r = remainder_.data();
        const float* v = V(s_ - 1);
        for (uint32_t gi = 0; gi < g_; ++gi) r[gi] -= alpha * v[gi];
        const Orth o = orthogonalise(r, g_, s_, pass);
        remainder_exhausted_ = o.exhausted;
        return o.exhausted ? 0.0f : o.norm;
    }

    // ---- the end of a cycle, both modes -----------------------------------------------------------
    // Decomposition and convergence test; returns the number of converged values.
    uint32_t decompose_and_test(float remainder_norm) {
        sgesdd(work_.data());
        if (!remainder_exhausted_) {
            const float inverse = 1.0f / remainder_norm;
            for (uint32_t gi = 0; gi < g_; ++gi) remainder_[gi] *= inverse;
        }
        smax_ = std::max(smax_, Sb_[0]);
        uint32_t converged = 0;
        for (uint32_t i = 0; i < k_; ++i) {
            const float residual = std::fabs(remainder_norm * Ub(s_ - 1, i));
            if (smax_ * st_.tolerance > residual) ++converged;
        }
        return converged;
    }

    template <class RestartU, class Pass>
    void restart(uint32_t converged, float remainder_norm, RestartU&& restart_u, Pass&& pass) {
        k_current_ = std::min<uint32_t>(s_ - 1, std::max<uint32_t>(k_current_, converged + k_));
        const int g = static_cast<int>(g_), s = static_cast<int>(s_);
        const int kc = static_cast<int>(k_current_);
        restart_u(kc);
        std::swap(U_, U_new_);
        services.sgemm('N', 'T', g, kc, s, 1.0f, V_.data(), g, Vbt_.data(), s, 0.0f, V_new_.data(), g);
        std::swap(V_, V_new_);
        float* next = V(k_current_);
        if (remainder_exhausted_) {
            fresh_vector(next, g_, k_current_, false, pass);
        } else {
            std::copy(remainder_.begin(), remainder_.end(), next);
        }
        std::fill(B_.begin(), B_.end(), 0.0f);
        for (uint32_t i = 0; i < k_current_; ++i) {
            Bat(i, i) = Sb_[i];
            Bat(i, k_current_) = remainder_norm * Ub(s_ - 1, i);
        }
    }

    // ---- serial mode ------------------------------------------------------------------------------
    bool cycles_serial() {
        const SerialProduct<I> matvec = st_.is_csr ? &matvec_csr<I> : &matvec_csc<I>;
        const SerialProduct<I> rmatvec = st_.is_csr ? &rmatvec_csr<I> : &rmatvec_csc<I>;
        auto pass_v = [&](float* w) { return pass_blas(V_.data(), g_, current_columns_, w); };
        for (uint32_t iteration = 0; iteration < st_.max_iterations; ++iteration) {
            float alpha = 0.0f;
            for (uint32_t j = k_current_; j < s_; ++j) {
                float* u = U(j);
                matvec(mv_.data, mv_.indices, mv_.indptr, V(j), sd_.data(), u, remainder_.data(), n_, g_);
                current_columns_ = j;
                alpha = finish_u_serial(j);
                Bat(j, j) = alpha;
                if (j == s_ - 1) break;
                float* v = V(j + 1);
                rmatvec(rv_.data, rv_.indices, rv_.indptr, u, sd_.data(), U_new_.data(), v, n_, g_);
                const float* vj = V(j);
                for (uint32_t gi = 0; gi < g_; ++gi) v[gi] -= alpha * vj[gi];
                current_columns_ = j + 1;
                Bat(j, j + 1) = finish_v(j, pass_v);
                check_signals();
            }
            rmatvec(rv_.data, rv_.indices, rv_.indptr, U(s_ - 1), sd_.data(), U_new_.data(), remainder_.data(), n_,
                    g_);
            current_columns_ = s_;
            const float rn = finish_remainder(alpha, pass_v);
            const uint32_t converged = decompose_and_test(rn);
            if (converged == k_) return true;
            if (iteration + 1 == st_.max_iterations) return false;
            restart(
                converged, rn,
                [&](int kc) {
                    const int n = static_cast<int>(n_), s = static_cast<int>(s_);
                    services.sgemm('N', 'N', n, kc, s, 1.0f, U_.data(), n, Ub_.data(), s, 0.0f, U_new_.data(), n);
                    current_columns_ = static_cast<uint32_t>(kc);
                },
                pass_v);
        }
        return false;
    }

    float finish_u_serial(uint32_t j) {
        auto pass_u = [&](float* w) { return pass_blas(U_.data(), n_, j, w); };
        return settle(U(j), n_, j, true, pass_u);
    }

    // ---- parallel mode ----------------------------------------------------------------------------
    // Centres U[:, j] and removes its projections on columns 0 .. j-1, one subtraction per cell;
    // the mean and the projections are block sums added in block order. Returns the squared
    // length left (block order) and, through `removed`, the squared length taken away.
    float centre_orthogonalise_pass(uint32_t j, double& removed) {
        float* u = U(j);
        const uint64_t n = n_, chunk = st_.chunk;
        const uint32_t s = s_;
        // Block sums and dot products, each in cell order over its block. The work items are
        // (block, group of eight earlier columns), so that the team stays balanced whatever the
        // number of blocks; group 0 also carries the plain sum.
        const uint32_t groups = std::max<uint32_t>(1, (j + 7) / 8);
        run_items_dynamic(n * (j + 1), blocks_ * groups, st_.num_threads, [&](uint64_t item) {
            const uint64_t b = item / groups;
            const uint32_t l0 = static_cast<uint32_t>(item % groups) * 8, l1 = std::min(j, l0 + 8);
            const uint64_t begin = b * chunk, end = std::min(n, begin + chunk);
            float* pw = partial_work_.data() + b * s;
            for (uint32_t l = l0; l < l1; ++l) pw[l] = 0.0f;
            if (l1 > l0) accumulate_dots(u, U_.data() + static_cast<uint64_t>(l0) * n, n, l1 - l0, begin, end, pw + l0);
            if (l0 == 0) {
                float sum = 0.0f;
                for (uint64_t c = begin; c < end; ++c) sum += u[c];
                block_sums_[b] = sum;
            }
        });
        float total = 0.0f;
        for (uint64_t b = 0; b < blocks_; ++b) total += block_sums_[b];
        const float mean = total / static_cast<float>(n);
        for (uint32_t l = 0; l < j; ++l) {
            float t = 0.0f;
            for (uint64_t b = 0; b < blocks_; ++b) t += partial_work_[b * s + l];
            temp_[l] = t;
        }
        // The subtraction is per cell (mean first, then the columns in order), so the cells are
        // split evenly among the team, eight columns at a time over a tile held in cache.
        const float* tc = temp_.data();
        run_shares_for(n * (j + 1), cell_shares_, [&](uint32_t share) {
            constexpr uint64_t tile = 1024;
            float acc[tile];
            const Block range = static_block(n, cell_shares_, share);
            for (uint64_t t0 = range.begin; t0 < range.end; t0 += tile) {
                const uint64_t m = std::min(range.end, t0 + tile) - t0;
                for (uint64_t i = 0; i < m; ++i) acc[i] = mean;
                uint32_t l = 0;
                for (; l + 8 <= j; l += 8) {
                    const float* q = U_.data() + static_cast<uint64_t>(l) * n + t0;
                    const float* q1 = q + n; const float* q2 = q1 + n; const float* q3 = q2 + n;
                    const float* q4 = q3 + n; const float* q5 = q4 + n; const float* q6 = q5 + n;
                    const float* q7 = q6 + n;
                    const float c0 = tc[l], c1 = tc[l + 1], c2 = tc[l + 2], c3 = tc[l + 3];
                    const float c4 = tc[l + 4], c5 = tc[l + 5], c6 = tc[l + 6], c7 = tc[l + 7];
                    for (uint64_t i = 0; i < m; ++i) {
                        float x = acc[i];
                        x += q[i] * c0;
                        x += q1[i] * c1;
                        x += q2[i] * c2;
                        x += q3[i] * c3;
                        x += q4[i] * c4;
                        x += q5[i] * c5;
                        x += q6[i] * c6;
                        x += q7[i] * c7;
                        acc[i] = x;
                    }
                }
                for (; l < j; ++l) {
                    const float* q = U_.data() + static_cast<uint64_t>(l) * n + t0;
                    const float t = tc[l];
                    for (uint64_t i = 0; i < m; ++i) acc[i] += q[i] * t;
                }
                float* w = u + t0;
                for (uint64_t i = 0; i < m; ++i) w[i] -= acc[i];
            }
        });
        // Squares of the new values, per block in cell order (a pass over one column in cache).
        run_items_dynamic(n, blocks_, st_.num_threads, [&](uint64_t b) {
            const uint64_t begin = b * chunk, end = std::min(n, begin + chunk);
            float squares = 0.0f;
            for (uint64_t c = begin; c < end; ++c) squares += u[c] * u[c];
            block_sums_[b] = squares;
        });
        float squared = 0.0f;
        for (uint64_t b = 0; b < blocks_; ++b) squared += block_sums_[b];
        removed = squared_temp(j) + static_cast<double>(n) * mean * mean;
        return squared;
    }

    void scale_u(uint32_t j, float inverse) {
        float* u = U(j);
        run_shares_for(n_, cell_shares_, [&](uint32_t share) {
            const Block b = static_block(n_, cell_shares_, share);
            for (uint64_t c = b.begin; c < b.end; ++c) u[c] *= inverse;
        });
    }

    float finish_u_parallel(uint32_t j) {
        double removed = 0.0;
        float squared = centre_orthogonalise_pass(j, removed);
        float n1 = std::sqrt(squared);
        bool exhausted = n1 == 0.0f;
        if (!exhausted && n1 < keep_fraction * std::sqrt(static_cast<double>(squared) + removed)) {
            squared = centre_orthogonalise_pass(j, removed);
            const float n2 = std::sqrt(squared);
            exhausted = !(n2 > keep_fraction * n1);
        }
        if (exhausted) {
            float* u = U(j);
            for (uint64_t c = 0; c < n_; ++c) u[c] = services.random_normal(&state_);
            const float before = norm(u, n_);
            centre_orthogonalise_pass(j, removed);
            const float after = std::sqrt(centre_orthogonalise_pass(j, removed));
            if (after > keep_fraction * before) scale_u(j, 1.0f / after);
            else std::fill(u, u + n_, 0.0f);
            return 0.0f;
        }
        const float root = std::sqrt(squared);
        const float alpha = root < clip_val ? clip_val : root;
        scale_u(j, 1.0f / alpha);
        return alpha;
    }

    bool cycles_parallel() {
        GilRelease nogil;
        auto pass_v = [&](float* w) { return pass_fixed(V_.data(), g_, current_columns_, w); };
        for (uint32_t iteration = 0; iteration < st_.max_iterations; ++iteration) {
            float alpha = 0.0f;
            for (uint32_t j = k_current_; j < s_; ++j) {
                float* u = U(j);
                matvec(j, u);
                alpha = finish_u_parallel(j);
                Bat(j, j) = alpha;
                if (j == s_ - 1) break;
                float* v = V(j + 1);
                rmatvec(u, v);
                const float* vj = V(j);
                for (uint32_t gi = 0; gi < g_; ++gi) v[gi] -= alpha * vj[gi];
                current_columns_ = j + 1;
                Bat(j, j + 1) = finish_v(j, pass_v);
                check_signals_in_team();
            }
            rmatvec(U(s_ - 1), remainder_.data());
            current_columns_ = s_;
            const float rn = finish_remainder(alpha, pass_v);
            const uint32_t converged = decompose_and_test(rn);
            if (converged == k_) return true;
            if (iteration + 1 == st_.max_iterations) return false;
            restart(
                converged, rn,
                [&](int kc) {
                    matmul_parallel(static_cast<int32_t>(n_), static_cast<uint32_t>(kc), s_, U_.data(), Ub_.data(),
                                    U_new_.data(), cell_shares_);
                    current_columns_ = static_cast<uint32_t>(kc);
                },
                pass_v);
        }
        return false;
    }

    // ---- scores -----------------------------------------------------------------------------------
    void scores() {
        for (uint32_t i = 0; i < k_; ++i)
            for (uint32_t l = 0; l < s_; ++l) Ub_[l + static_cast<uint64_t>(i) * s_] *= Sb_[i];
        if (k_ == 0) return;  // nothing to write (and BLAS refuses a zero leading dimension)
        if (st_.parallel) {
            matmul_parallel_row_major(static_cast<int32_t>(n_), k_, s_, U_.data(), Ub_.data(), pcs_,
                                      clamp_threads(st_.num_threads, n_));
        } else {
            const int n = static_cast<int>(n_), s = static_cast<int>(s_), k = static_cast<int>(k_);
            services.sgemm('T', 'T', k, n, s, 1.0f, Ub_.data(), s, U_.data(), n, 0.0f, pcs_, k);
        }
    }

    const Compressed<I> mv_, rv_;
    const Settings st_;
    const uint64_t n_;
    const uint32_t g_, s_, k_;
    float* const pcs_;

    unsigned long long state_ = 0;
    uint32_t k_current_ = 0;
    uint32_t current_columns_ = 0;  // V columns the V-side passes orthogonalise against
    float smax_ = initial_smax;
    bool remainder_exhausted_ = false;
    int lwork_ = 0;

    // The cell-side bases on large pages: every pass over them reads up to s columns at once.
    LargeVector<float> U_, U_new_;
    std::vector<float> sd_, V_, V_new_, B_, Ub_, Sb_, Vbt_, remainder_, work_, temp_;
    std::vector<int> iwork_;
    // parallel mode
    uint64_t blocks_ = 0;
    std::vector<float> block_sums_, partial_work_, gene_work_;
    uint32_t mv_shares_ = 0, rv_shares_ = 0, cell_shares_ = 0, mv_team_ = 0, rv_team_ = 0;
    std::vector<uint32_t> mv_offsets_, rv_offsets_;
    CompactMatrix mv_compact_, rv_compact_;  // the matrices as the products read them, when they fit
};

}  // namespace olmar::vorrik
