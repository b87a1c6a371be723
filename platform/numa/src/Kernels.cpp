#include "numa/Kernels.hpp"

#include <volk/volk.h>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NUMA_KERNELS_AVX2 1
#else
#define NUMA_KERNELS_AVX2 0
#endif

// Kernels of our own are built for several instruction sets; the loader picks one by the
// processor's features. Used where they measure faster than the kernel library's
// (bench_kernels: complex multiply, magnitude squared, split, interleave, int16 to float)
// or where its rounding differs from ours (float to integer: it rounds halves to even).
// Not under ThreadSanitizer: it instruments the loader's resolver, which runs before its
// runtime is up, and every program would crash at start.
#if defined(__SANITIZE_THREAD__)
#define NUMA_KERNELS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUMA_KERNELS_TSAN 1
#endif
#endif
#if defined(__x86_64__) && !defined(NUMA_KERNELS_TSAN) && \
    (defined(__clang__) ? __clang_major__ >= 14 : defined(__GNUC__))
#define NUMA_KERNEL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define NUMA_KERNEL_CLONES
#endif

#if NUMA_KERNELS_AVX2
// The C library's vector math (four doubles a call, within 4 ulp), for AVX2 callers.
// Declared for AVX2 code: their vector arguments travel in AVX registers.
extern "C" {
__attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_sin(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_cos(__m256d);
}
#endif

namespace Numa::Kernels {

namespace {

// 10^(dB/20) = e^(dB * ln(10)/20).
constexpr double kKernelsNepersPerDb = 0.11512925464970228420;

// The kernel library counts in unsigned int: longer arrays go in runs.
constexpr std::size_t kKernelsRun = std::size_t {1} << 30;

// The kernel library picks each kernel's machine code at that kernel's first call and
// stores the choice in a pointer without a lock: two threads making the first call together
// race on it. Every kernel used here makes its first call once, at load time or before the
// first use, whichever comes first.
void kernelsChooseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        alignas(64) float a[16] = {}, b[16] = {}, c[16] = {};
        alignas(64) Cplx32 x[16] = {}, y[16] = {}, z[16] = {};
        float dot = 0.0f;
        Cplx32 cdot {}, phase {1.0f, 0.0f};
        volk_32fc_32f_multiply_32fc(z, x, a, 16);
        volk_32f_x2_multiply_32f(c, a, b, 16);
        volk_32f_s32f_multiply_32f(c, a, 1.0f, 16);
        volk_32f_log2_32f(c, b, 16);
        volk_32fc_s32fc_x2_rotator_32fc(z, x, Cplx32(1.0f, 0.0f), &phase, 16);
        volk_32f_x2_dot_prod_32f(&dot, a, b, 16);
        volk_32fc_x2_dot_prod_32fc(&cdot, x, y, 16);
    });
}

[[maybe_unused]] const bool g_kernelsChosenAtLoad = (kernelsChooseOnce(), true);

template <typename F> void kernelsInRuns(std::size_t n, F&& f)
{
    kernelsChooseOnce();
    for (std::size_t k = 0; k < n; k += kKernelsRun)
        f(k, static_cast<unsigned>(std::min(kKernelsRun, n - k)));
}

// 10 log10(x) = log2(x) * 10 log10(2).
constexpr float kKernelsDbPerOctave = 3.01029995663981195f;

// Rounds halves away from zero, then saturates in float, so that every conversion is
// defined. Rounding: the largest float below one half, with the value's sign, added, then
// towards zero; the sum's own rounding carries a half up (0.5 + 0.49999997 rounds to 1)
// and leaves whole numbers whole. hi is the largest float not above the type's maximum.
template <bool Nearest> inline std::int32_t kernelsRoundSaturate(float v, float lo, float hi) noexcept
{
    float c = v;
    if constexpr (Nearest)
        c += std::copysign(0.49999997f, c);
    // In the forms of the vector max and min instructions, NaN out first.
    c = c == c ? c : 0.0f;
    c = c > lo ? c : lo;
    c = c < hi ? c : hi;
    return static_cast<std::int32_t>(c);
}

// The loops' bodies: each clone below inlines them for its instruction set (multiversioned
// functions cannot be templates everywhere).
template <bool Nearest>
inline __attribute__((always_inline)) void kernelsToInt16Body(std::int16_t* out, const float* in, std::size_t n,
                                                               float scale)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<std::int16_t>(kernelsRoundSaturate<Nearest>(in[k] * scale, -32768.0f, 32767.0f));
}

template <bool Nearest>
inline __attribute__((always_inline)) void kernelsToInt32Body(std::int32_t* out, const float* in, std::size_t n,
                                                               float scale)
{
    constexpr float kTop = 2147483648.0f;  // 2^31, the first float past the maximum
    constexpr float kBelowTop = 2147483520.0f;
    for (std::size_t k = 0; k < n; ++k) {
        const float v = in[k] * scale;
        const std::int32_t r = kernelsRoundSaturate<Nearest>(v, -kTop, kBelowTop);
        out[k] = v >= kTop ? std::numeric_limits<std::int32_t>::max() : r;
    }
}

NUMA_KERNEL_CLONES void kernelsToInt16Nearest(std::int16_t* out, const float* in, std::size_t n, float scale)
{
    kernelsToInt16Body<true>(out, in, n, scale);
}
NUMA_KERNEL_CLONES void kernelsToInt16Truncate(std::int16_t* out, const float* in, std::size_t n, float scale)
{
    kernelsToInt16Body<false>(out, in, n, scale);
}
NUMA_KERNEL_CLONES void kernelsToInt32Nearest(std::int32_t* out, const float* in, std::size_t n, float scale)
{
    kernelsToInt32Body<true>(out, in, n, scale);
}
NUMA_KERNEL_CLONES void kernelsToInt32Truncate(std::int32_t* out, const float* in, std::size_t n, float scale)
{
    kernelsToInt32Body<false>(out, in, n, scale);
}

#if NUMA_KERNELS_AVX2
// The float to integer conversions written out for AVX-512 and AVX2: the compiler's own
// vector code for the loops above takes three times as long.
// The widest vectors (bits) the written-out conversions may use; tests lower it to run
// the narrower ones on a processor that has wider.
std::atomic<int> g_kernelsWidest {512};

bool kernelsHaveAvx2() noexcept
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have && g_kernelsWidest.load(std::memory_order_relaxed) >= 256;
}

bool kernelsHaveAvx512() noexcept
{
    static const bool have = __builtin_cpu_supports("avx512f");
    return have && g_kernelsWidest.load(std::memory_order_relaxed) >= 512;
}

template <bool Nearest>
__attribute__((target("avx512f"))) inline __m512i kernelsRoundSaturate16(__m512 v, __m512 lo, __m512 hi) noexcept
{
    __m512 c = v;
    if constexpr (Nearest) {
        const __m512i sign = _mm512_and_epi32(_mm512_castps_si512(c), _mm512_set1_epi32(static_cast<int>(0x80000000u)));
        const __m512i half = _mm512_or_epi32(sign, _mm512_castps_si512(_mm512_set1_ps(0.49999997f)));
        c = _mm512_add_ps(c, _mm512_castsi512_ps(half));
    }
    // The masked forms with every lane set: the plain ones start from an undefined
    // register, which this compiler's headers make a warning of.
    constexpr __mmask16 kAll = 0xffff;
    c = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(c, c, _CMP_ORD_Q), c);
    c = _mm512_mask_max_ps(c, kAll, c, lo);
    c = _mm512_mask_min_ps(c, kAll, c, hi);
    return _mm512_mask_cvttps_epi32(_mm512_setzero_si512(), kAll, c);
}

template <bool Nearest>
__attribute__((target("avx512f"))) std::size_t kernelsToInt16Avx512(std::int16_t* out, const float* in, std::size_t n,
                                                                    float scale)
{
    const __m512 s = _mm512_set1_ps(scale), lo = _mm512_set1_ps(-32768.0f), hi = _mm512_set1_ps(32767.0f);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512i r = kernelsRoundSaturate16<Nearest>(_mm512_mul_ps(_mm512_loadu_ps(in + k), s), lo, hi);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm512_mask_cvtsepi32_epi16(_mm256_setzero_si256(), 0xffff, r));
    }
    return k;
}

// int32 takes the conversion's own saturation: it answers INT32_MIN for NaN and for
// anything out of range, so only NaN (to 0) and the top (to INT32_MAX) are patched, with
// no clamp before it: seven instructions a vector where the clamped form takes eleven.
template <bool Nearest>
__attribute__((target("avx512f"))) std::size_t kernelsToInt32Avx512(std::int32_t* out, const float* in, std::size_t n,
                                                                    float scale)
{
    const __m512 s = _mm512_set1_ps(scale), top = _mm512_set1_ps(2147483648.0f);
    const __m512i max = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::max());
    const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512i half = _mm512_castps_si512(_mm512_set1_ps(0.49999997f));
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(in + k), s);
        __m512 c = v;
        if constexpr (Nearest)  // (v & sign) | half: the half with the value's sign
            c = _mm512_add_ps(v,
                              _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(v), sign, half, 0xea)));
        const __m512i r = _mm512_maskz_cvttps_epi32(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), c);
        _mm512_storeu_si512(out + k, _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, top, _CMP_GE_OQ), max));
    }
    return k;
}

template <bool Nearest>
__attribute__((target("avx2"))) inline __m256i kernelsRoundSaturate8(__m256 v, __m256 lo, __m256 hi) noexcept
{
    __m256 c = v;
    if constexpr (Nearest)
        c = _mm256_add_ps(c, _mm256_or_ps(_mm256_and_ps(c, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.49999997f)));
    c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));
    c = _mm256_min_ps(_mm256_max_ps(c, lo), hi);
    return _mm256_cvttps_epi32(c);
}

template <bool Nearest>
__attribute__((target("avx2"))) std::size_t kernelsToInt16Avx2(std::int16_t* out, const float* in, std::size_t n,
                                                               float scale)
{
    const __m256 s = _mm256_set1_ps(scale), lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i a = kernelsRoundSaturate8<Nearest>(_mm256_mul_ps(_mm256_loadu_ps(in + k), s), lo, hi);
        const __m256i b = kernelsRoundSaturate8<Nearest>(_mm256_mul_ps(_mm256_loadu_ps(in + k + 8), s), lo, hi);
        // The pack works per 128-bit half: put the quarters back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), packed);
    }
    return k;
}

// As the AVX-512 form: at the top the conversion's INT32_MIN with every bit flipped is
// INT32_MAX.
template <bool Nearest>
__attribute__((target("avx2"))) std::size_t kernelsToInt32Avx2(std::int32_t* out, const float* in, std::size_t n,
                                                               float scale)
{
    const __m256 s = _mm256_set1_ps(scale), top = _mm256_set1_ps(2147483648.0f);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(in + k), s);
        __m256 c = v;
        if constexpr (Nearest)
            c = _mm256_add_ps(v, _mm256_or_ps(_mm256_and_ps(v, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.49999997f)));
        const __m256i r =
            _mm256_and_si256(_mm256_cvttps_epi32(c), _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_ORD_Q)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm256_xor_si256(r, _mm256_castps_si256(_mm256_cmp_ps(v, top, _CMP_GE_OQ))));
    }
    return k;
}
#endif

}  // namespace

NUMA_KERNEL_CLONES void Multiply(Cplx32* out, const Cplx32* a, const Cplx32* b, std::size_t n)
{
    const float* x = reinterpret_cast<const float*>(a);
    const float* y = reinterpret_cast<const float*>(b);
    float* r = reinterpret_cast<float*>(out);
    for (std::size_t k = 0; k < n; ++k) {
        const float ar = x[2 * k], ai = x[2 * k + 1], br = y[2 * k], bi = y[2 * k + 1];
        r[2 * k] = ar * br - ai * bi;
        r[2 * k + 1] = ar * bi + ai * br;
    }
}

void Multiply(Cplx32* out, const Cplx32* a, const float* b, std::size_t n)
{
    kernelsInRuns(n, [&](std::size_t k, unsigned m) { volk_32fc_32f_multiply_32fc(out + k, a + k, b + k, m); });
}

void Multiply(float* out, const float* a, const float* b, std::size_t n)
{
    kernelsInRuns(n, [&](std::size_t k, unsigned m) { volk_32f_x2_multiply_32f(out + k, a + k, b + k, m); });
}

void Scale(float* out, const float* a, float s, std::size_t n)
{
    kernelsInRuns(n, [&](std::size_t k, unsigned m) { volk_32f_s32f_multiply_32f(out + k, a + k, s, m); });
}

NUMA_KERNEL_CLONES void MultiplySplit(float* re, float* im, const float* c, const float* s, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k) {
        const float r = re[k], i = im[k];
        re[k] = r * c[k] - i * s[k];
        im[k] = r * s[k] + i * c[k];
    }
}

NUMA_KERNEL_CLONES void Add(float* out, const float* a, const float* b, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = a[k] + b[k];
}

NUMA_KERNEL_CLONES void Max(float* out, const float* a, const float* b, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = a[k] < b[k] ? b[k] : a[k];
}

NUMA_KERNEL_CLONES void Min(float* out, const float* a, const float* b, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = b[k] < a[k] ? b[k] : a[k];
}

NUMA_KERNEL_CLONES void MagnitudeSquared(float* out, const Cplx32* in, std::size_t n)
{
    const float* x = reinterpret_cast<const float*>(in);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
}

void PowerToDb(float* out, const float* in, std::size_t n, float floor)
{
    // Floor first (the logarithm of zero or a NaN is no level), then log2, then scale.
    for (std::size_t k = 0; k < n; ++k)
        out[k] = in[k] > floor ? in[k] : floor;
    kernelsInRuns(n, [&](std::size_t k, unsigned m) {
        volk_32f_log2_32f(out + k, out + k, m);
        volk_32f_s32f_multiply_32f(out + k, out + k, kKernelsDbPerOctave, m);
    });
}

void ToInt16(std::int16_t* out, const float* in, std::size_t n, float scale, RoundingMode mode)
{
#if NUMA_KERNELS_AVX2
    if (kernelsHaveAvx512()) {
        const std::size_t done = mode == RoundingMode::Nearest ? kernelsToInt16Avx512<true>(out, in, n, scale)
                                                               : kernelsToInt16Avx512<false>(out, in, n, scale);
        out += done;
        in += done;
        n -= done;
    } else if (kernelsHaveAvx2()) {
        const std::size_t done = mode == RoundingMode::Nearest ? kernelsToInt16Avx2<true>(out, in, n, scale)
                                                               : kernelsToInt16Avx2<false>(out, in, n, scale);
        out += done;
        in += done;
        n -= done;
    }
#endif
    if (mode == RoundingMode::Nearest)
        kernelsToInt16Nearest(out, in, n, scale);
    else
        kernelsToInt16Truncate(out, in, n, scale);
}

void ToInt32(std::int32_t* out, const float* in, std::size_t n, float scale, RoundingMode mode)
{
#if NUMA_KERNELS_AVX2
    if (kernelsHaveAvx512()) {
        const std::size_t done = mode == RoundingMode::Nearest ? kernelsToInt32Avx512<true>(out, in, n, scale)
                                                               : kernelsToInt32Avx512<false>(out, in, n, scale);
        out += done;
        in += done;
        n -= done;
    } else if (kernelsHaveAvx2()) {
        const std::size_t done = mode == RoundingMode::Nearest ? kernelsToInt32Avx2<true>(out, in, n, scale)
                                                               : kernelsToInt32Avx2<false>(out, in, n, scale);
        out += done;
        in += done;
        n -= done;
    }
#endif
    if (mode == RoundingMode::Nearest)
        kernelsToInt32Nearest(out, in, n, scale);
    else
        kernelsToInt32Truncate(out, in, n, scale);
}

NUMA_KERNEL_CLONES void ToFloat(float* out, const std::int16_t* in, std::size_t n, float scale)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(in[k]) * scale;
}

NUMA_KERNEL_CLONES void ToFloatTimes(float* out, const std::int16_t* in, const float* table, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(in[k]) * table[k];
}

NUMA_KERNEL_CLONES void QuarterRateMix(float* even, float* odd, const std::int16_t* in, std::size_t m)
{
    for (std::size_t k = 0; k < m; ++k) {
        const float sign = (k & 1) != 0 ? -1.0f : 1.0f;
        even[k] = sign * static_cast<float>(in[2 * k]);
        odd[k] = -sign * static_cast<float>(in[2 * k + 1]);
    }
}

void Rotate(Cplx32* out, const Cplx32* in, std::size_t n, Cplx32 increment, Cplx32& phase)
{
    kernelsInRuns(n, [&](std::size_t k, unsigned m) {
        volk_32fc_s32fc_x2_rotator_32fc(out + k, in + k, increment, &phase, m);
    });
}

float Dot(const float* a, const float* b, std::size_t n)
{
    float total = 0.0f;
    kernelsInRuns(n, [&](std::size_t k, unsigned m) {
        float part = 0.0f;
        volk_32f_x2_dot_prod_32f(&part, a + k, b + k, m);
        total += part;
    });
    return total;
}

Cplx32 Dot(const Cplx32* a, const Cplx32* b, std::size_t n)
{
    Cplx32 total {};
    kernelsInRuns(n, [&](std::size_t k, unsigned m) {
        Cplx32 part {};
        volk_32fc_x2_dot_prod_32fc(&part, a + k, b + k, m);
        total += part;
    });
    return total;
}

// Our own: the library's unaligned build of this one reads out of bounds (version 2.5).
// Eight partial sums per part, so the lanes add independently.
NUMA_KERNEL_CLONES Cplx32 Dot(const Cplx32* a, const float* b, std::size_t n)
{
    const float* x = reinterpret_cast<const float*>(a);
    float re[8] = {}, im[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t l = 0; l < 8; ++l) {
            re[l] += x[2 * (k + l)] * b[k + l];
            im[l] += x[2 * (k + l) + 1] * b[k + l];
        }
    }
    for (; k < n; ++k) {
        re[0] += x[2 * k] * b[k];
        im[0] += x[2 * k + 1] * b[k];
    }
    float sr = 0.0f, si = 0.0f;
    for (std::size_t l = 0; l < 8; ++l) {
        sr += re[l];
        si += im[l];
    }
    return {sr, si};
}

NUMA_KERNEL_CLONES void Split(float* re, float* im, const Cplx32* in, std::size_t n)
{
    const float* x = reinterpret_cast<const float*>(in);
    for (std::size_t k = 0; k < n; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
}

NUMA_KERNEL_CLONES void Interleave(Cplx32* out, const float* re, const float* im, std::size_t n)
{
    float* o = reinterpret_cast<float*>(out);
    if (im == nullptr) {
        for (std::size_t k = 0; k < n; ++k) {
            o[2 * k] = re[k];
            o[2 * k + 1] = 0.0f;
        }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        o[2 * k] = re[k];
        o[2 * k + 1] = im[k];
    }
}

NUMA_KERNEL_CLONES void InterleaveWeighted(Cplx32* out, const float* re, const float* im, const float* w,
                                           std::size_t n)
{
    float* o = reinterpret_cast<float*>(out);
    if (im == nullptr) {
        for (std::size_t k = 0; k < n; ++k) {
            o[2 * k] = w[k] * re[k];
            o[2 * k + 1] = 0.0f;
        }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        o[2 * k] = w[k] * re[k];
        o[2 * k + 1] = w[k] * im[k];
    }
}

namespace {

inline void kernelsPackedPowersAt(float* p1, float* p2, const float* z, std::size_t n, std::size_t b, std::size_t i)
{
    const std::size_t m = b == 0 ? 0 : n - b;
    const float ar = z[2 * b], ai = z[2 * b + 1], cr = z[2 * m], ci = z[2 * m + 1];
    const float sr = ar + cr, si = ai - ci, dr = ar - cr, di = ai + ci;
    p1[i] = 0.25f * (sr * sr + si * si);
    p2[i] = 0.25f * (dr * dr + di * di);
}

#if NUMA_KERNELS_AVX2
// Four bins at a time from bin first >= 1, whose mirrors are read backwards (the compiler
// does not vectorise that loop); answers how many bins it did.
__attribute__((target("avx2"))) std::size_t kernelsPackedPowersAvx2(float* p1, float* p2, const float* z,
                                                                    std::size_t n, std::size_t first,
                                                                    std::size_t count)
{
    const __m256 quarter = _mm256_set1_ps(0.25f);
    const __m256 conj = _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::size_t b = first + i;
        const __m256 a = _mm256_loadu_ps(z + 2 * b);
        // Bins n - b - 3 .. n - b, reversed into the order of b .. b + 3, conjugated.
        __m256 c = _mm256_loadu_ps(z + 2 * (n - b - 3));
        c = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(c), 0x1B));
        c = _mm256_xor_ps(c, conj);
        const __m256 s = _mm256_add_ps(a, c), d = _mm256_sub_ps(a, c);
        // Pairs summed: s0 s1 d0 d1 | s2 s3 d2 d3, then s0..s3 | d0..d3.
        const __m256 h = _mm256_hadd_ps(_mm256_mul_ps(s, s), _mm256_mul_ps(d, d));
        const __m256 o = _mm256_mul_ps(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(h), 0xD8)), quarter);
        _mm_storeu_ps(p1 + i, _mm256_castps256_ps128(o));
        _mm_storeu_ps(p2 + i, _mm256_extractf128_ps(o, 1));
    }
    return i;
}
#endif

}  // namespace

void PackedPowers(float* p1, float* p2, const Cplx32* z, std::size_t n, std::size_t first, std::size_t count)
{
    const float* zf = reinterpret_cast<const float*>(z);
    std::size_t i = 0;
    if (count > 0 && first == 0)
        kernelsPackedPowersAt(p1, p2, zf, n, 0, i++);
#if NUMA_KERNELS_AVX2
    if (kernelsHaveAvx2())
        i += kernelsPackedPowersAvx2(p1 + i, p2 + i, zf, n, first + i, count - i);
#endif
    for (; i < count; ++i)
        kernelsPackedPowersAt(p1, p2, zf, n, first + i, i);
}

namespace {

#if NUMA_KERNELS_AVX2
// Both kernels in whole vectors of four; they answer how many points they did.
__attribute__((target("avx2"))) std::size_t kernelsDbToVoltageRatioAvx2(double* out, const double* db,
                                                                             std::size_t n)
{
    const __m256d k = _mm256_set1_pd(kKernelsNepersPerDb);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(out + i, _ZGVdN4v_exp(_mm256_mul_pd(_mm256_loadu_pd(db + i), k)));
    return i;
}

__attribute__((target("avx2"))) std::size_t kernelsPolarFromDbAvx2(double* re, double* im, const double* db,
                                                                       const double* phase, std::size_t n)
{
    const __m256d k = _mm256_set1_pd(kKernelsNepersPerDb);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d a = _ZGVdN4v_exp(_mm256_mul_pd(_mm256_loadu_pd(db + i), k));
        const __m256d p = _mm256_loadu_pd(phase + i);
        const __m256d c = _ZGVdN4v_cos(p);
        const __m256d s = _ZGVdN4v_sin(p);
        _mm256_storeu_pd(re + i, _mm256_mul_pd(a, c));
        _mm256_storeu_pd(im + i, _mm256_mul_pd(a, s));
    }
    return i;
}
#endif

}  // namespace

void DbToVoltageRatio(double* out, const double* db, std::size_t n)
{
    std::size_t i = 0;
#if NUMA_KERNELS_AVX2
    if (kernelsHaveAvx2())
        i = kernelsDbToVoltageRatioAvx2(out, db, n);
#endif
    for (; i < n; ++i)
        out[i] = std::exp(db[i] * kKernelsNepersPerDb);
}

void MatrixTimesVector(double* out, const double* a, const double* x, std::size_t rows, std::size_t cols)
{
    const auto r = static_cast<Eigen::Index>(rows), c = static_cast<Eigen::Index>(cols);
    Eigen::Map<Eigen::VectorXd>(out, r).noalias() =
        Eigen::Map<const Eigen::MatrixXd>(a, r, c) * Eigen::Map<const Eigen::VectorXd>(x, c);
}

void PolarFromDb(double* re, double* im, const double* db, const double* phase, std::size_t n)
{
    std::size_t i = 0;
#if NUMA_KERNELS_AVX2
    if (kernelsHaveAvx2())
        i = kernelsPolarFromDbAvx2(re, im, db, phase, n);
#endif
    for (; i < n; ++i) {
        const double a = std::exp(db[i] * kKernelsNepersPerDb);
        re[i] = a * std::cos(phase[i]);
        im[i] = a * std::sin(phase[i]);
    }
}

}  // namespace Numa::Kernels

namespace Numa::detail {

// Internal switch for the tests: 512, 256 or 0 (the plain loops' own builds only).
void limitConversionKernels(int widestBits) noexcept
{
#if NUMA_KERNELS_AVX2
    Kernels::g_kernelsWidest.store(widestBits, std::memory_order_relaxed);
#else
    (void)widestBits;
#endif
}

}  // namespace Numa::detail
