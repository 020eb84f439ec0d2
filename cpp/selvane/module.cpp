// olmar.<level>.selvane: trimmed-mean-of-log-ratios normalisation factors, returned as effective
// library sizes.
#include <cmath>
#include <cstdint>
#include <vector>

#include "olmar/olmar.hpp"
#include "tmm.hpp"

namespace olmar::selvane {

namespace {

using LibrarySizeTypes = Types<int64_t, uint64_t, float, double>;

template <class T, class L>
void calc_selvane(In<T, 2> X, float logratio_trim, float sum_trim, float A_cutoff, uint32_t ref_sample,
                  FixedOut<float> selvane, Out<L> library_size, uint32_t num_threads) {
    if (X.rows() > static_cast<int64_t>(UINT32_MAX) || X.cols() > static_cast<int64_t>(UINT32_MAX))
        raise_value_error("X has %lld samples and %lld genes; at most 4294967295 of each are supported",
                          static_cast<long long>(X.rows()), static_cast<long long>(X.cols()));
    const uint32_t num_samples = static_cast<uint32_t>(X.rows());
    const uint32_t num_genes = static_cast<uint32_t>(X.cols());
    // A trim is the fraction cut from each end of a ranking: outside [0, 0.5) it cuts every gene
    // (or none is defined), and each factor would silently become 1.
    for (auto [name, trim] : {std::pair{"logratio_trim", logratio_trim}, std::pair{"sum_trim", sum_trim}})
        if (!(trim >= 0.0f && trim < 0.5f))
            raise_value_error("%s is %s; it must be at least 0 and below 0.5", name, float_repr(trim).c_str());
    if (num_samples == 0 || num_genes == 0)
        raise_value_error("Cannot create an array from a null pointer: X has %s",
                          num_samples == 0 ? "no samples" : "no genes");
    // Reads and writes below index these arrays by sample: refuse what would leave them.
    if (ref_sample >= num_samples)
        raise_value_error("ref_sample is %u, but X has only %u samples", ref_sample, num_samples);
    require_exact_length("selvane", selvane.size(), num_samples);
    require_exact_length("library_size", library_size.size(), num_samples);

    const L* lib = library_size.data();
    const L ref_library_size = lib[ref_sample];
    std::vector<float> inverse_relative(num_samples);
    for (uint32_t s = 0; s < num_samples; ++s)
        inverse_relative[s] = inverse_relative_library_size(ref_library_size, lib[s]);
    const float inverse_ref = inverse_library_size(ref_library_size);

    const T* ref_row = X.row(ref_sample);
    std::vector<float> log_normalized(num_genes);
    std::vector<uint32_t> present;
    std::vector<double> inverse_counts(num_genes);
    present.reserve(num_genes);
    for (uint32_t g = 0; g < num_genes; ++g) {
        log_normalized[g] = log_normalized_ref(ref_row[g], inverse_ref);
        inverse_counts[g] = 1.0 / static_cast<double>(ref_row[g]);
        if (!is_absent(ref_row[g])) present.push_back(g);
    }
    const Reference<T> ref{ref_row, log_normalized.data(), present.data(), inverse_counts.data(),
                           static_cast<uint32_t>(present.size()), inverse_ref};
    const Trims trims{logratio_trim, sum_trim, A_cutoff};
    float* out = selvane.data();
    auto one_sample = [&](uint32_t s, Workspace<T>& w) {
        out[s] = sample_factor(X.row(s), ref, inverse_library_size(lib[s]), inverse_relative[s], trims, w);
    };

    const uint32_t T_ = clamp_threads(num_threads, num_samples);
    if (T_ <= 1) {
        Workspace<T> w;
        w.resize(ref.num_present);  // only genes present in the reference can be kept
        for (uint32_t s = 0; s < num_samples; ++s) one_sample(s, w);
    } else {
        // Share t of T_ takes samples [t n / T_, (t + 1) n / T_) (64-bit products); a team of at most
        // min(T_, cores) threads runs the shares, each thread sizing its arrays once for all of them.
        GilRelease nogil;
        run_shares_with_scratch(
            T_,
            [&] {
                Workspace<T> w;
                w.resize(ref.num_present);  // only genes present in the reference can be kept
                return w;
            },
            [&](uint32_t t, Workspace<T>& w) {
                const uint64_t start = static_cast<uint64_t>(t) * num_samples / T_;
                const uint64_t end = t + 1 == T_ ? num_samples : static_cast<uint64_t>(t + 1) * num_samples / T_;
                for (uint64_t s = start; s < end; ++s) one_sample(static_cast<uint32_t>(s), w);
            });
    }

    // Geometric mean of the factors brought to 1, then factors times library sizes.
    float log_sum = 0.0f;
    for (uint32_t s = 0; s < num_samples; ++s) log_sum += std::log(out[s]);
    const float scale = std::exp((-1.0f / static_cast<float>(num_samples)) * log_sum);
    for (uint32_t s = 0; s < num_samples; ++s) out[s] = scale * out[s];
    for (uint32_t s = 0; s < num_samples; ++s) out[s] = effective_library_size(lib[s], out[s]);
}

void exec_selvane(PyObject* m) {
    add_generic<[]<class T, class L>() { return &calc_selvane<T, L>; }, ValueTypes, LibrarySizeTypes>(
        m, "calc_selvane",
        {"X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample", "selvane", "library_size", "num_threads"},
        {"X", "library_size"});
}

}  // namespace

}  // namespace olmar::selvane

OLMAR_MODULE(selvane, olmar::selvane::exec_selvane)
