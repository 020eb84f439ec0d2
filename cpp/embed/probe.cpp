// A test-only module: the edge loop's inline powers on whole arrays, to be held against the C
// library's own powf and pow, and its sampling test, to be held against the float formula.
#include <vector>

#include "olmar/olmar.hpp"

#include "power.hpp"
#include "umap.hpp"

namespace olmar::embed_probe {

namespace {

void require_same_size(const FixedIn<float>& x, const FixedOut<float>& out) {
    if (out.size() != x.size()) raise_value_error("shapes do not agree");
}

// The exponent ranges the inline forms take; others go to the library as in the edge loop.
bool powf_inline_covers(float y) { return std::isfinite(y) && y != 0.0f && embed::power::inline_ok(); }

// out[i] = powf(x[i], y), element by element.
void powf_each(FixedIn<float> x, FixedOut<float> out, float y) {
    require_same_size(x, out);
    const bool fast = powf_inline_covers(y);
    for (Py_ssize_t i = 0; i < x.size(); ++i)
        out.data()[i] = fast ? embed::power::powf_lib_steps(x.data()[i], y) : embed::power::lib_powf(x.data()[i], y);
}

// The same, four elements to a vector (a short tail element by element).
void powf_vector(FixedIn<float> x, FixedOut<float> out, float y) {
    require_same_size(x, out);
    Py_ssize_t i = 0;
#ifdef OLMAR_EMBED_INLINE_POW
    if (powf_inline_covers(y)) {
        const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
        for (; i + 4 <= x.size(); i += 4)
            _mm_storeu_ps(out.data() + i, embed::power::powf_lib_steps4(_mm_loadu_ps(x.data() + i), y, all));
    }
#endif
    for (; i < x.size(); ++i) out.data()[i] = embed::power::lib_powf(x.data()[i], y);
}

// out[i] = (float)pow((double)x[i], (double)y).
void pow_to_float(FixedIn<float> x, FixedOut<float> out, float y) {
    require_same_size(x, out);
    const bool fast = embed::power::inline_ok() && std::fabs(y) <= 65536.0f;
    for (Py_ssize_t i = 0; i < x.size(); ++i)
        out.data()[i] = fast ? embed::power::pow_to_float(x.data()[i], y) : embed::power::lib_pow_to_float(x.data()[i], y);
}

// out[i] = 1 where the edge loop samples an edge of weight w[i] on the draw draws[i], else 0.
void sampled(FixedIn<float> w, FixedIn<uint32_t> draws, FixedOut<uint32_t> out) {
    if (draws.size() != w.size() || out.size() != w.size()) raise_value_error("shapes do not agree");
    for (Py_ssize_t i = 0; i < w.size(); ++i) {
        const float wi = w.data()[i];
        out.data()[i] = embed::is_sampled(draws.data()[i], embed::sample_threshold(wi), wi);
    }
}

// The edge loop's walk over the edges it does not sample, from edge `begin` with the generator at
// `state` (per_head: a change of head from `cur` stops it too): out = [the edge it stops at, the
// generator state then].
void skip_edges(FixedIn<int32_t> head, FixedIn<float> w, uint64_t begin, uint64_t end, uint32_t cur, uint64_t state,
                uint32_t per_head, FixedOut<uint64_t> out) {
    if (w.size() != head.size() || out.size() != 2) raise_value_error("shapes do not agree");
    if (begin > end || end > static_cast<uint64_t>(w.size())) raise_value_error("edges out of range");
    std::vector<uint32_t> thr(static_cast<size_t>(w.size()));
    for (size_t i = 0; i < thr.size(); ++i) thr[i] = embed::sample_threshold(w.data()[i]);
    const int32_t* h = head.data();
    const embed::Skip sk = per_head ? embed::skip_unsampled<true>(h, thr.data(), w.data(), begin, end, cur, state)
                                    : embed::skip_unsampled<false>(h, thr.data(), w.data(), begin, end, cur, state);
    out.data()[0] = sk.k;
    out.data()[1] = sk.state;
}

PyObject* inline_ok() { return PyBool_FromLong(embed::power::inline_ok()); }

void exec(PyObject* m) {
    add_function<&powf_each>(m, "powf_each", {"x", "out", "y"});
    add_function<&powf_vector>(m, "powf_vector", {"x", "out", "y"});
    add_function<&pow_to_float>(m, "pow_to_float", {"x", "out", "y"});
    add_function<&inline_ok>(m, "inline_ok", {});
    add_function<&sampled>(m, "sampled", {"w", "draws", "out"});
    add_function<&skip_edges>(m, "skip_edges", {"head", "w", "begin", "end", "cur", "state", "per_head", "out"});
}

}  // namespace

}  // namespace olmar::embed_probe

OLMAR_MODULE(_embed_probe, olmar::embed_probe::exec)
