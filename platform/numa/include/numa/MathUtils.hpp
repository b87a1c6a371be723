#pragma once
// Small numeric helpers: rounding, powers of two, magnitudes, conjugates, range
// copies and complex exponential tables.
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "numa/Vec.hpp"

namespace Numa {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

class MathUtils {
public:
    // Nearest integer value, halves away from zero (2.5 -> 3, -2.5 -> -3).
    static double Round(double x) noexcept;
    static float Round(float x) noexcept;

    // Largest power of two <= n (0 for n == 0) and smallest power of two >= n (1 for n <= 1).
    static std::uint64_t GetPowerOfTwoInteger_LTorEQ(std::uint64_t n) noexcept;
    static std::uint64_t GetPowerOfTwoInteger_GTorEQ(std::uint64_t n);
    static bool IsPowerOfTwo(std::uint64_t n) noexcept { return n && !(n & (n - 1)); }

    // |x| element by element (magnitude for complex input).
    static void Abs(VecReal32& out, const VecReal32& in);
    static void Abs(VecReal64& out, const VecReal64& in);
    static void Abs(VecReal32& out, const VecCplx32& in);
    static void Abs(VecReal64& out, const VecCplx64& in);
    static void Conj(VecCplx32& out, const VecCplx32& in);
    static void Conj(VecCplx64& out, const VecCplx64& in);

    // Copies n elements of src from srcStart into dst from dstStart; dst grows when
    // it is too short. Throws when the source range lies outside src.
    template <typename T, typename U>
    static void Copy(Vec<T>& dst, const Vec<U>& src, std::size_t n, std::size_t srcStart = 0, std::size_t dstStart = 0)
    {
        NUMA_REQUIRE(srcStart <= src.GetSize() && n <= src.GetSize() - srcStart, NUMA_ERR_RANGE,
                     "MathUtils::Copy: source range outside the vector");
        if (dst.GetSize() < dstStart + n)
            dst.Resize(dstStart + n);
        for (std::size_t k = 0; k < n; ++k)
            dst[dstStart + k] = detail::convertElement<T>(src[srcStart + k]);
    }

    // out[k] = exp(j (2 pi cyclesPerSample k + phase)), k = 0 .. n-1. The phase is
    // reduced in double precision per sample, so long tables do not drift.
    static void Expj(VecCplx32& out, std::size_t n, double cyclesPerSample, double phase = 0.0);
    static void Expj(VecCplx64& out, std::size_t n, double cyclesPerSample, double phase = 0.0);
    // Exactly periodic table: out[k] = exp(j 2 pi cycles k / length), k = 0 .. length-1,
    // with the phase taken modulo the period in integers, so the table can be read round
    // and round without a phase jump. A negative cycle count gives a negative frequency.
    static void Expj_EP(VecCplx32& out, std::int64_t cycles, std::size_t length);
    static void Expj_EP(VecCplx64& out, std::int64_t cycles, std::size_t length);
};

}  // namespace Numa
