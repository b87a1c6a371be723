#include "fir_kernels.hpp"

#include <algorithm>
#include <vector>

// The hot loops are built twice, for plain x86-64 and for AVX2 with FMA, and the
// loader picks one by CPU.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define NUMA_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define NUMA_CLONES
#endif

namespace Numa::detail {

namespace {

constexpr std::size_t kBlock = 16;   // outputs kept in registers
constexpr std::size_t kChunk = 2048; // outputs per polyphase chunk

// y[i] = sum_k g[k] x[i + k] for contiguous x (decimation 1).
template <typename R, bool Two>
inline __attribute__((always_inline)) void corr1(const R* x, std::size_t nOut, const R* g1, const R* g2,
                                                 std::size_t T, R* y1, R* y2) {
    std::size_t i0 = 0;
    for (; i0 + kBlock <= nOut; i0 += kBlock) {
        R a1[kBlock] = {};
        R a2[kBlock] = {};
        for (std::size_t k = 0; k < T; ++k) {
            const R c1 = g1[k];
            const R c2 = Two ? g2[k] : R(0);
            const R* xp = x + i0 + k;
            for (std::size_t j = 0; j < kBlock; ++j) {
                a1[j] += c1 * xp[j];
                if constexpr (Two) a2[j] += c2 * xp[j];
            }
        }
        for (std::size_t j = 0; j < kBlock; ++j) {
            y1[i0 + j] = a1[j];
            if constexpr (Two) y2[i0 + j] = a2[j];
        }
    }
    for (; i0 < nOut; ++i0) {
        R s1 = 0, s2 = 0;
        for (std::size_t k = 0; k < T; ++k) {
            s1 += g1[k] * x[i0 + k];
            if constexpr (Two) s2 += g2[k] * x[i0 + k];
        }
        y1[i0] = s1;
        if constexpr (Two) y2[i0] = s2;
    }
}

// Decimating form: the input of each chunk is split into its D phases, so that every
// tap walks a contiguous run: y[i] = sum_r sum_q g[qD + r] p_r[i + q], p_r[j] = x[jD + r].
template <typename R, bool Two>
inline __attribute__((always_inline)) void corrD(const R* x, std::size_t nOut, const R* g1, const R* g2,
                                                 std::size_t T, std::size_t D, R* y1, R* y2) {
    const std::size_t Q = (T + D - 1) / D;
    std::vector<R> phases;
    // Tap sets regrouped by phase: gp_r[q] = g[qD + r] (0 past the end).
    std::vector<R> gp1(D * Q, R(0)), gp2(Two ? D * Q : 0, R(0));
    for (std::size_t k = 0; k < T; ++k) {
        gp1[(k % D) * Q + k / D] = g1[k];
        if constexpr (Two) gp2[(k % D) * Q + k / D] = g2[k];
    }
    std::vector<R> t1(kChunk), t2(Two ? kChunk : 0);
    for (std::size_t c0 = 0; c0 < nOut; c0 += kChunk) {
        const std::size_t nc = std::min(kChunk, nOut - c0);
        const std::size_t len = nc + Q - 1;  // phase samples needed
        phases.assign(D * len, R(0));
        const R* xc = x + c0 * D;
        const std::size_t avail = (nc - 1) * D + T;  // input values this chunk may read
        for (std::size_t j = 0; j < len; ++j)
            for (std::size_t r = 0; r < D; ++r) {
                const std::size_t idx = j * D + r;
                if (idx < avail) phases[r * len + j] = xc[idx];
            }
        for (std::size_t r = 0; r < D; ++r) {
            // Accumulate phase r's contribution.
            const R* p = phases.data() + r * len;
            if (r == 0) {
                corr1<R, Two>(p, nc, gp1.data(), Two ? gp2.data() : nullptr, Q, y1 + c0, Two ? y2 + c0 : nullptr);
            } else {
                corr1<R, Two>(p, nc, gp1.data() + r * Q, Two ? gp2.data() + r * Q : nullptr, Q, t1.data(),
                              Two ? t2.data() : nullptr);
                for (std::size_t i = 0; i < nc; ++i) {
                    y1[c0 + i] += t1[i];
                    if constexpr (Two) y2[c0 + i] += t2[i];
                }
            }
        }
    }
}

template <typename R>
inline __attribute__((always_inline)) void dispatch(const R* x, std::size_t nOut, const R* g1, const R* g2,
                                                    std::size_t T, std::size_t D, R* y1, R* y2) {
    if (nOut == 0) return;
    if (D == 1) {
        if (g2) corr1<R, true>(x, nOut, g1, g2, T, y1, y2);
        else corr1<R, false>(x, nOut, g1, nullptr, T, y1, nullptr);
    } else {
        if (g2) corrD<R, true>(x, nOut, g1, g2, T, D, y1, y2);
        else corrD<R, false>(x, nOut, g1, nullptr, T, D, y1, nullptr);
    }
}

}  // namespace

NUMA_CLONES void corrDecim(const float* x, std::size_t nOut, const float* g1, const float* g2, std::size_t T,
                           std::size_t D, float* y1, float* y2) {
    dispatch(x, nOut, g1, g2, T, D, y1, y2);
}

NUMA_CLONES void corrDecim(const double* x, std::size_t nOut, const double* g1, const double* g2, std::size_t T,
                           std::size_t D, double* y1, double* y2) {
    dispatch(x, nOut, g1, g2, T, D, y1, y2);
}

}  // namespace Numa::detail
