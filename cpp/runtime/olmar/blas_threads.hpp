// BLAS on one thread for the calling thread, for code that calls BLAS from its own teams.
//
// A threaded BLAS called from every thread of a team oversubscribes the machine many times over,
// and the products such kernels make (a chunk of rows against a tile) gain nothing from threads.
// OpenBLAS (0.3.27 and newer) and MKL let a thread choose its own BLAS thread count; this scope
// sets it to 1 for the thread that creates it and restores the previous value when it ends. A BLAS
// without that control is left alone. Results are unchanged: only the split of a product changes.
//
//   run_shares(T, [&](uint32_t s) { SingleThreadedBlas one; ... sgemm ... });
#pragma once

namespace olmar {

class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    static constexpr int kMaxLibraries = 4;
    int previous_[kMaxLibraries];
};

}  // namespace olmar
