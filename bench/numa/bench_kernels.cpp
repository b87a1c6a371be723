// Each element-wise kernel beside the plain loop it replaces, on one 4,096-value block
// (a stream block's size). Where the kernel library has the operation, a kernel of our
// own built for several instruction sets runs too ("own"): the faster of the two is the
// one Numa::Kernels uses. Rows: <operation>/<plain|kernels|volk|own>; items/s per value.
#include <benchmark/benchmark.h>
#include <volk/volk.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numa/Kernels.hpp"
#include "numa/TargetLib.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
// With GCC on x86-64 each marked function is built three times, and the build that suits the
// processor is picked at run time. Elsewhere the macro is empty and the loop gets only what the
// file's own compile flags allow.
#define BENCH_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BENCH_CLONES
#endif

namespace {

using Numa::Cplx32;
// Must stay a multiple of 4: the mix_table_split rows go through their table in kN / 4 = 1024
// steps, four times per block.
constexpr std::size_t kN = 4096;

// Operands shared by the rows. Every array holds kN values, so a kernel may run over the full
// length of any of them without a check.
struct Buffers {
    std::vector<float> a, b, c, d, o1, o2;
    std::vector<Cplx32> x, y, z;
    std::vector<std::int16_t> s16;
    std::vector<std::int32_t> s32;
    Buffers() : a(kN), b(kN), c(kN), d(kN), o1(kN), o2(kN), x(kN), y(kN), z(kN), s16(kN), s32(kN)
    {
        // The fixed seed gives the same operands on every run of one build, so timings of
        // data-dependent code can be compared.
        std::mt19937 g(1);
        std::normal_distribution<float> nd;
        for (std::size_t k = 0; k < kN; ++k) {
            a[k] = nd(g);
            b[k] = nd(g);
            c[k] = nd(g);
            // Kept above zero so that the logarithm in the power_to_db rows has a finite result.
            d[k] = std::fabs(nd(g)) + 1e-6f;
            x[k] = {nd(g), nd(g)};
            y[k] = {nd(g), nd(g)};
            // The generator's 32-bit draw is cut to its low 16 bits, which covers the whole int16
            // range, negatives included.
            s16[k] = static_cast<std::int16_t>(g());
        }
    }
};
// Built on the first call and kept until the program exits, which is what lets the rows hold
// references to it after rows() has returned.
Buffers& buffers()
{
    static Buffers b;
    return b;
}

// The plain loops as they stood in the hot paths.
template <typename I> I plainToInt(float v)
{
    // Widened first because the int32 maximum, 2147483647, is exact in double but not in float;
    // the limit tests below depend on that.
    double d = static_cast<double>(v);
    // NaN has to go first: it fails both limit tests, and casting it to an integer is undefined.
    if (std::isnan(d))
        return 0;
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    d = std::round(d);
    // Saturates before the cast, since casting an out-of-range value is undefined. For int16,
    // 40000 gives 32767.
    if (d >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    if (d <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    return static_cast<I>(d);
}

// Our own builds of what the kernel library offers.
BENCH_CLONES void ownMultiply(Cplx32* o, const Cplx32* a, const Cplx32* b, std::size_t n)
{
    // The casts rely on a complex array being laid out as real, imaginary float pairs, so value k
    // sits at 2k and 2k + 1.
    const float* x = reinterpret_cast<const float*>(a);
    const float* y = reinterpret_cast<const float*>(b);
    float* r = reinterpret_cast<float*>(o);
    for (std::size_t k = 0; k < n; ++k) {
        // All four parts are read before either result is stored, so the output may be the same
        // array as an input.
        const float ar = x[2 * k], ai = x[2 * k + 1], br = y[2 * k], bi = y[2 * k + 1];
        r[2 * k] = ar * br - ai * bi;
        r[2 * k + 1] = ar * bi + ai * br;
    }
}
BENCH_CLONES void ownMagSq(float* o, const Cplx32* a, std::size_t n)
{
    const float* x = reinterpret_cast<const float*>(a);
    for (std::size_t k = 0; k < n; ++k)
        o[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
}
BENCH_CLONES void ownSplit(float* re, float* im, const Cplx32* a, std::size_t n)
{
    const float* x = reinterpret_cast<const float*>(a);
    for (std::size_t k = 0; k < n; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
}
BENCH_CLONES void ownMultiplyReal(float* o, const float* a, const float* b, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        o[k] = a[k] * b[k];
}

struct Row {
    std::string name;
    // One pass over the whole block; the benchmark loop in main calls it once per iteration.
    std::function<void()> run;
};

// The lambdas outlive this call: they may refer to the buffers, which are static, but must copy n,
// a local. VOLK's int16 conversion divides by its scalar, hence 2.0 there beside 0.5 in the own
// row.
std::vector<Row> rows()
{
    Buffers& B = buffers();
    const auto n = static_cast<unsigned>(kN);
    return {
        {"multiply_complex/plain",
         [&B] {
             for (std::size_t k = 0; k < kN; ++k) {
                 // Written out because the library's complex product may add handling for NaN and
                 // infinity, which would slow the plain loop.
                 const float ar = B.x[k].real(), ai = B.x[k].imag(), br = B.y[k].real(), bi = B.y[k].imag();
                 B.z[k] = Cplx32(ar * br - ai * bi, ar * bi + ai * br);
             }
         }},
        {"multiply_complex/volk", [&B, n] { volk_32fc_x2_multiply_32fc(B.z.data(), B.x.data(), B.y.data(), n); }},
        {"multiply_complex/own", [&B] { ownMultiply(B.z.data(), B.x.data(), B.y.data(), kN); }},
        {"multiply_real/volk", [&B, n] { volk_32f_x2_multiply_32f(B.o1.data(), B.a.data(), B.b.data(), n); }},
        {"multiply_real/own", [&B] { ownMultiplyReal(B.o1.data(), B.a.data(), B.b.data(), kN); }},
        {"magnitude_squared/plain",
         [&B] {
             for (std::size_t k = 0; k < kN; ++k)
                 B.o1[k] = std::norm(B.x[k]);
         }},
        {"magnitude_squared/volk", [&B, n] { volk_32fc_magnitude_squared_32f(B.o1.data(), B.x.data(), n); }},
        {"magnitude_squared/own", [&B] { ownMagSq(B.o1.data(), B.x.data(), kN); }},
        {"power_to_db/plain",
         [&B] {
             // The floor keeps log10 away from zero: 1e-30 would give -300 dB.
             for (std::size_t k = 0; k < kN; ++k)
                 B.o1[k] = static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(B.d[k]), 1e-30)));
         }},
        {"power_to_db/kernels", [&B] { Numa::Kernels::PowerToDb(B.o1.data(), B.d.data(), kN, 1e-30f); }},
        {"to_int16/plain",
         [&B] {
             for (std::size_t k = 0; k < kN; ++k)
                 B.s16[k] = plainToInt<std::int16_t>(B.a[k] * 1e4f);
         }},
        {"to_int16/own",
         [&B] { Numa::Kernels::ToInt16(B.s16.data(), B.a.data(), kN, 1e4f, Numa::RoundingMode::Nearest); }},
        // Rounds halves to even: not our rounding, shown for its speed only.
        {"to_int16/volk", [&B, n] { volk_32f_s32f_convert_16i(B.s16.data(), B.a.data(), 1e4f, n); }},
        {"to_int32/plain",
         [&B] {
             // At this scale inputs beyond about 2.147 in size saturate: 2.5 becomes 2.5e9 and is
             // held at 2147483647.
             for (std::size_t k = 0; k < kN; ++k)
                 B.s32[k] = plainToInt<std::int32_t>(B.a[k] * 1e9f);
         }},
        {"to_int32/own",
         [&B] { Numa::Kernels::ToInt32(B.s32.data(), B.a.data(), kN, 1e9f, Numa::RoundingMode::Nearest); }},
        {"to_int32/volk", [&B, n] { volk_32f_s32f_convert_32i(B.s32.data(), B.a.data(), 1e9f, n); }},
        {"int16_to_float/own", [&B] { Numa::Kernels::ToFloat(B.o1.data(), B.s16.data(), kN, 0.5f); }},
        {"int16_to_float/volk", [&B, n] { volk_16i_s32f_convert_32f(B.o1.data(), B.s16.data(), 2.0f, n); }},
        {"split/plain",
         [&B] {
             for (std::size_t k = 0; k < kN; ++k) {
                 B.o1[k] = B.x[k].real();
                 B.o2[k] = B.x[k].imag();
             }
         }},
        {"split/volk", [&B, n] { volk_32fc_deinterleave_32f_x2(B.o1.data(), B.o2.data(), B.x.data(), n); }},
        {"split/own", [&B] { ownSplit(B.o1.data(), B.o2.data(), B.x.data(), kN); }},
        {"interleave/volk", [&B, n] { volk_32f_x2_interleave_32fc(B.z.data(), B.a.data(), B.b.data(), n); }},
        {"interleave/own", [&B] { Numa::Kernels::Interleave(B.z.data(), B.a.data(), B.b.data(), kN); }},
        {"mix_table_split/plain",
         [&B] {
             std::size_t t = 0;
             for (std::size_t k = 0; k < kN; ++k) {
                 // Both parts are saved first, because a[k] is overwritten before the line for
                 // b[k] needs its old value.
                 const float re = B.a[k], im = B.b[k];
                 B.a[k] = re * B.c[t] - im * B.d[t];
                 B.b[k] = re * B.d[t] + im * B.c[t];
                 // The table index wraps from 1023 to 0, a test made on every value.
                 if (++t == kN / 4)
                     t = 0;
             }
         }},
        {"mix_table_split/own",
         [&B] {
             // Starting each call at the head of the table (k = 0, 1024, 2048, 3072) replaces the
             // wrap test.
             for (std::size_t k = 0; k < kN; k += kN / 4)
                 Numa::Kernels::MultiplySplit(B.a.data() + k, B.b.data() + k, B.c.data(), B.d.data(), kN / 4);
         }},
        {"rotator/plain",
         [&B] {
             Cplx32 ph(1, 0);
             const Cplx32 inc = std::polar(1.0f, 0.01f);
             for (std::size_t k = 0; k < kN; ++k) {
                 B.z[k] = B.x[k] * ph;
                 // Each phase depends on the one before, a chain that hinders vectorising the
                 // loop.
                 ph *= inc;
             }
             benchmark::DoNotOptimize(ph);
         }},
        {"rotator/volk",
         [&B] {
             // Starts from 1 on every pass, as the plain row does, so both rotate by the same
             // angles.
             Cplx32 ph(1, 0);
             Numa::Kernels::Rotate(B.z.data(), B.x.data(), kN, std::polar(1.0f, 0.01f), ph);
         }},
        {"dot_complex/plain",
         [&B] {
             // Summed in double to limit rounding error over 4,096 terms; neither operand is
             // conjugated.
             double re = 0, im = 0;
             for (std::size_t k = 0; k < kN; ++k) {
                 const double ar = B.x[k].real(), ai = B.x[k].imag(), br = B.y[k].real(), bi = B.y[k].imag();
                 re += ar * br - ai * bi;
                 im += ar * bi + ai * br;
             }
             // Using the sum of both parts keeps the compiler from dropping either accumulation.
             benchmark::DoNotOptimize(re + im);
         }},
        {"dot_complex/volk", [&B] { benchmark::DoNotOptimize(Numa::Kernels::Dot(B.x.data(), B.y.data(), kN)); }},
        {"dot_real/plain",
         [&B] {
             double s = 0;
             for (std::size_t k = 0; k < kN; ++k)
                 s += static_cast<double>(B.a[k]) * B.b[k];
             benchmark::DoNotOptimize(s);
         }},
        {"dot_real/volk", [&B] { benchmark::DoNotOptimize(Numa::Kernels::Dot(B.a.data(), B.b.data(), kN)); }},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    for (const Row& r : rows()) {
        // The callable is copied into the benchmark because the vector of rows is gone once this
        // loop ends, before anything runs.
        benchmark::RegisterBenchmark(("BM_Kernel/" + r.name).c_str(), [run = r.run](benchmark::State& state) {
            for (auto _ : state) {
                run();
                // Makes the compiler treat the buffers as read here, so the stores of a pass
                // cannot be removed.
                benchmark::ClobberMemory();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(kN) * state.iterations());
        });
    }
    // Rows are registered before the run starts, so a name filter on the command line applies to
    // them too.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
