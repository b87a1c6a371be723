/*
 * Computes sliding sums of taps times input, for one or two tap sets and with optional decimation.
 * corrDecim picks the AVX2 or the plain build, and both run the same dispatch() code. That turns
 * the taps into lists of offsets and values, rearranges decimated input so that each tap reads
 * consecutive samples, and passes the lists through run() to corrTaps(), which does the
 * arithmetic. The only shared mutable state is the atomic switch that can turn AVX2 off.
 */
#include "platform/numa/src/fir_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

// The hot loops are built twice, for plain x86-64 and for AVX2 with FMA; the first
// call picks one by the CPU's features.
#if defined(__x86_64__) && defined(__GNUC__)
#define NUMA_HAVE_AVX2_BUILD 1
// Applies to the marked function alone. The templates below are always_inline so that their loops
// are compiled inside each caller with that caller's instruction set; as ordinary calls they would
// lose AVX2.
#define NUMA_AVX2 __attribute__((target("avx2,fma")))
#else
#define NUMA_HAVE_AVX2_BUILD 0
#define NUMA_AVX2
#endif

namespace Numa::detail {

namespace {

constexpr std::size_t kChunk = 4096;  // outputs per polyphase chunk

// One tap: its input offset and its values in the two sets.
template <typename R> struct Tap {
    // Equals the tap's index without decimation, otherwise a position in the phase buffer that
    // dispatch() fills.
    std::size_t off;
    R c1, c2;
};

// y[i] = sum_t c[t] x[off[t] + i]: a block of outputs stays in registers (explicit
// 32-byte vectors) while the taps stream past.
template <typename R, bool Two>
inline __attribute__((always_inline)) void corrTaps(const R* x, std::size_t nOut, const Tap<R>* taps, std::size_t nTaps,
                                                    R* y1, R* y2)
{
    typedef R V __attribute__((vector_size(32)));
    constexpr std::size_t W = 32 / sizeof(R);
    // Either way 8 accumulators are live, which leaves some of the 16 AVX2 registers for
    // coefficients and input. A float block is therefore 64 outputs for one set and 32 for two.
    constexpr std::size_t NV = Two ? 4 : 8;  // vectors per block and tap set
    constexpr std::size_t kBlock = W * NV;
    std::size_t i0 = 0;
    for (; i0 + kBlock <= nOut; i0 += kBlock) {
        V a1[NV], a2[NV];
        for (std::size_t v = 0; v < NV; ++v)
            a1[v] = a2[v] = V {};
        for (std::size_t t = 0; t < nTaps; ++t) {
            // Adding a scalar to a zero vector copies it into every lane.
            const V c1 = V {} + taps[t].c1;
            const V c2 = V {} + taps[t].c2;
            const R* xp = x + taps[t].off + i0;
            for (std::size_t v = 0; v < NV; ++v) {
                V xv;
                // memcpy makes this an unaligned load, needed because tap offsets put xp at
                // arbitrary element positions.
                __builtin_memcpy(&xv, xp + v * W, sizeof(V));
                a1[v] += c1 * xv;
                if constexpr (Two)
                    a2[v] += c2 * xv;
            }
        }
        for (std::size_t v = 0; v < NV; ++v) {
            __builtin_memcpy(y1 + i0 + v * W, &a1[v], sizeof(V));
            if constexpr (Two)
                __builtin_memcpy(y2 + i0 + v * W, &a2[v], sizeof(V));
        }
    }
    // Outputs that do not fill a block are summed one at a time: 100 float outputs of one set take
    // one block of 64 and then 36 passes here.
    for (; i0 < nOut; ++i0) {
        R s1 = 0, s2 = 0;
        for (std::size_t t = 0; t < nTaps; ++t) {
            s1 += taps[t].c1 * x[taps[t].off + i0];
            if constexpr (Two)
                s2 += taps[t].c2 * x[taps[t].off + i0];
        }
        y1[i0] = s1;
        if constexpr (Two)
            y2[i0] = s2;
    }
}

template <typename R>
inline __attribute__((always_inline)) void run(const R* x, std::size_t nOut, const std::vector<Tap<R>>& t1,
                                               const std::vector<Tap<R>>& t2, bool dual, R* y1, R* y2)
{
    if (dual) {
        corrTaps<R, true>(x, nOut, t1.data(), t1.size(), y1, y2);
    } else {
        // An empty tap list still writes zeros to its outputs, so a set whose taps are all zero
        // needs no special case.
        corrTaps<R, false>(x, nOut, t1.data(), t1.size(), y1, nullptr);
        if (y2)
            corrTaps<R, false>(x, nOut, t2.data(), t2.size(), y2, nullptr);
    }
}

template <typename R>
inline __attribute__((always_inline)) void dispatch(const R* x, std::size_t nOut, const R* g1, const R* g2,
                                                    std::size_t T, std::size_t D, R* y1, R* y2)
{
    if (nOut == 0)
        return;
    // Decimating: each chunk's input is split into its D phases, p_r[j] = x[jD + r], so
    // tap k = qD + r walks the contiguous run p_r[i + q].
    const std::size_t Q = (T + D - 1) / D;
    // The stride is sized for the largest chunk and kept for a shorter last one, so the offsets
    // computed once stay valid. With T = 5, D = 2 and nOut = 10, Q is 3 and len is 12; tap 3 (r =
    // 1, q = 1) then gets offset 12 + 1 = 13.
    const std::size_t len = std::min(kChunk, nOut) + Q - 1;  // phase samples per chunk
    auto offset = [&](std::size_t k) { return D == 1 ? k : (k % D) * len + k / D; };
    // Tap lists without zero taps; one shared list when both sets use the same taps.
    std::vector<Tap<R>> t1, t2;
    // One shared list works only if both sets are zero at the same taps. Otherwise each set gets
    // its own list and its own pass, which saves multiplying by zeros.
    bool dual = g2 != nullptr;
    for (std::size_t k = 0; k < T && dual; ++k)
        dual = (g1[k] != R(0)) == (g2[k] != R(0));
    for (std::size_t k = 0; k < T; ++k) {
        if (dual) {
            if (g1[k] != R(0))
                t1.push_back({offset(k), g1[k], g2[k]});
        } else {
            if (g1[k] != R(0))
                t1.push_back({offset(k), g1[k], R(0)});
            if (g2 && g2[k] != R(0))
                t2.push_back({offset(k), g2[k], R(0)});
        }
    }
    // Without decimation the taps already walk consecutive input, so x is read in place with no
    // copy.
    if (D == 1) {
        run(x, nOut, t1, t2, dual, y1, g2 ? y2 : nullptr);
        return;
    }
    std::vector<R> phases(D * len);
    for (std::size_t c0 = 0; c0 < nOut; c0 += kChunk) {
        const std::size_t nc = std::min(kChunk, nOut - c0);
        const R* xc = x + c0 * D;
        const std::size_t avail = (nc - 1) * D + T;  // input values this chunk may read
        for (std::size_t r = 0; r < D; ++r) {
            R* p = phases.data() + r * len;
            // Rounds up to the number of samples phase r has within avail, so the copy stops at
            // the end of the input. In the example above avail is 23: phase 0 has 12 samples, but
            // phase 1 has 11, as a twelfth would be x[23].
            const std::size_t have = avail > r ? std::min(len, (avail - r + D - 1) / D) : 0;
            for (std::size_t j = 0; j < have; ++j)
                p[j] = xc[j * D + r];
            std::fill(p + have, p + len, R(0));
        }
        run(phases.data(), nc, t1, t2, dual, y1 + c0, g2 ? y2 + c0 : nullptr);
    }
}

template <typename R>
void corrGeneric(const R* x, std::size_t nOut, const R* g1, const R* g2, std::size_t T, std::size_t D, R* y1, R* y2)
{
    dispatch(x, nOut, g1, g2, T, D, y1, y2);
}

std::atomic<bool> g_allowAvx2 {true};

#if NUMA_HAVE_AVX2_BUILD
NUMA_AVX2 void corrAvx2(const float* x, std::size_t nOut, const float* g1, const float* g2, std::size_t T,
                        std::size_t D, float* y1, float* y2)
{
    dispatch(x, nOut, g1, g2, T, D, y1, y2);
}
NUMA_AVX2 void corrAvx2(const double* x, std::size_t nOut, const double* g1, const double* g2, std::size_t T,
                        std::size_t D, double* y1, double* y2)
{
    dispatch(x, nOut, g1, g2, T, D, y1, y2);
}
bool haveAvx2()
{
    // The switch is read on every call, so a change affects later calls, while the CPU test runs
    // once and is remembered. Relaxed order is enough because no other data depends on the flag.
    if (!g_allowAvx2.load(std::memory_order_relaxed))
        return false;
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes;
}
#endif

}  // namespace

// Passing true only permits AVX2; haveAvx2() still requires the CPU to support both AVX2 and FMA.
void allowAvx2Kernels(bool allow) noexcept { g_allowAvx2.store(allow); }

void corrDecim(const float* x, std::size_t nOut, const float* g1, const float* g2, std::size_t T, std::size_t D,
               float* y1, float* y2)
{
#if NUMA_HAVE_AVX2_BUILD
    if (haveAvx2())
        return corrAvx2(x, nOut, g1, g2, T, D, y1, y2);
#endif
    corrGeneric(x, nOut, g1, g2, T, D, y1, y2);
}

void corrDecim(const double* x, std::size_t nOut, const double* g1, const double* g2, std::size_t T, std::size_t D,
               double* y1, double* y2)
{
#if NUMA_HAVE_AVX2_BUILD
    if (haveAvx2())
        return corrAvx2(x, nOut, g1, g2, T, D, y1, y2);
#endif
    corrGeneric(x, nOut, g1, g2, T, D, y1, y2);
}

}  // namespace Numa::detail
