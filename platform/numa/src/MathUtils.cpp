/*
 * Rounds numbers, finds neighbouring powers of two, takes magnitudes and conjugates of vectors,
 * and builds tables of unit phasors. The phasor tables come in two kinds: expj takes a fractional
 * number of cycles per sample and a start phase, while expjEP takes whole cycles over the table
 * and tracks the phase in integers.
 */
#include "numa/MathUtils.hpp"

#include <cmath>

#include "numa/Complex.hpp"

namespace Numa {

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double MathUtils::Round(double x) noexcept { return std::round(x); }
float MathUtils::Round(float x) noexcept { return std::round(x); }

std::uint64_t MathUtils::GetPowerOfTwoInteger_LTorEQ(std::uint64_t n) noexcept
{
    if (n == 0)
        return 0;
    std::uint64_t p = 1;
    // Comparing with n / 2 instead of doubling p first avoids overflow for large n. For n = 5 the
    // limit is 2, so p goes 1, 2, 4 and stops.
    while (p <= n / 2)
        p <<= 1;
    return p;
}

std::uint64_t MathUtils::GetPowerOfTwoInteger_GTorEQ(std::uint64_t n)
{
    // Above 2^63 the shift would take p to 0 and the loop below would never end. Both 0 and 1 give
    // 1.
    NUMA_REQUIRE(n <= (std::uint64_t(1) << 63), NUMA_ERR_ARGUMENT, "GetPowerOfTwoInteger_GTorEQ: too large");
    std::uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

void MathUtils::Abs(VecReal32& out, const VecReal32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = std::fabs(in[k]);
}
void MathUtils::Abs(VecReal64& out, const VecReal64& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = std::fabs(in[k]);
}
void MathUtils::Abs(VecReal32& out, const VecCplx32& in) { Complex::Mag(out, in); }
void MathUtils::Abs(VecReal64& out, const VecCplx64& in) { Complex::Mag(out, in); }

void MathUtils::Conj(VecCplx32& out, const VecCplx32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = std::conj(in[k]);
}
void MathUtils::Conj(VecCplx64& out, const VecCplx64& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = std::conj(in[k]);
}

namespace {

template <typename C> void expj(Vec<C>& out, std::size_t n, double cps, double phase)
{
    using R = typename C::value_type;
    out.Resize(n);
    // Reduce the cycle count per sample to [0, 1) so k * f stays exact for long tables.
    const double f = cps - std::floor(cps);
    for (std::size_t k = 0; k < n; ++k) {
        double cyc = static_cast<double>(k) * f;
        // Whole turns are dropped before the angle is formed, so cos and sin get less than one
        // turn plus the phase.
        cyc -= std::floor(cyc);
        const double a = kTwoPi * cyc + phase;
        out[k] = C(static_cast<R>(std::cos(a)), static_cast<R>(std::sin(a)));
    }
}

template <typename C> void expjEP(Vec<C>& out, std::int64_t cycles, std::size_t length)
{
    using R = typename C::value_type;
    NUMA_REQUIRE(length > 0, NUMA_ERR_ARGUMENT, "Expj_EP: length 0");
    out.Resize(length);
    const auto L = static_cast<std::int64_t>(length);
    // The remainder takes the sign of cycles, so a negative one is moved up by L. With cycles = -1
    // and length = 4, c is 3 and acc runs 0, 3, 2, 1: a phasor turning backwards.
    std::int64_t c = cycles % L;
    if (c < 0)
        c += L;
    std::int64_t acc = 0;  // (c * k) mod L, kept without overflow
    for (std::size_t k = 0; k < length; ++k) {
        const double a = kTwoPi * static_cast<double>(acc) / static_cast<double>(L);
        out[k] = C(static_cast<R>(std::cos(a)), static_cast<R>(std::sin(a)));
        acc += c;
        // Both acc and c are below L before the addition, so one subtraction is enough.
        if (acc >= L)
            acc -= L;
    }
}
}  // namespace

void MathUtils::Expj(VecCplx32& out, std::size_t n, double cps, double phase) { expj(out, n, cps, phase); }
void MathUtils::Expj(VecCplx64& out, std::size_t n, double cps, double phase) { expj(out, n, cps, phase); }
void MathUtils::Expj_EP(VecCplx32& out, std::int64_t cycles, std::size_t length) { expjEP(out, cycles, length); }
void MathUtils::Expj_EP(VecCplx64& out, std::int64_t cycles, std::size_t length) { expjEP(out, cycles, length); }

}  // namespace Numa
