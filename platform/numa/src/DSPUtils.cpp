/*
 * Computes mean power, levels in dB, phases, phase wrapping and unwrapping, and a centred moving
 * average over whole vectors. The public overloads for the different sample types forward to
 * shared templates, which do their sums and level arithmetic in double even for single-precision
 * data.
 */
#include "numa/DSPUtils.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Numa {

namespace {
// Mean of |x|^2, with 0 for an empty vector instead of a division by zero. Each factor is widened
// before multiplying, so large float samples don't overflow.
template <typename T> double meanSqr(const Vec<T>& x) noexcept
{
    if (x.GetSize() == 0)
        return 0.0;
    double s = 0.0;
    for (std::size_t k = 0; k < x.GetSize(); ++k) {
        if constexpr (IsComplexV<T>)
            s += double(x[k].real()) * x[k].real() + double(x[k].imag()) * x[k].imag();
        else
            s += double(x[k]) * x[k];
    }
    return s / static_cast<double>(x.GetSize());
}

template <typename R, typename C> void magdB(Vec<R>& out, const Vec<C>& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k) {
        const double m = std::hypot(double(in[k].real()), double(in[k].imag()));
        // Magnitude 10 gives 20 dB. Zero has no finite logarithm and is set to the -400 dB floor,
        // as is a NaN magnitude, which fails the comparison too.
        out[k] = static_cast<R>(m > 0 ? std::max(20.0 * std::log10(m), -400.0) : -400.0);
    }
}
template <typename R, typename C> void phase(Vec<R>& out, const Vec<C>& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = static_cast<R>(std::atan2(in[k].imag(), in[k].real()));
}

template <typename T> void movingAverage(Vec<T>& out, const Vec<T>& in, std::size_t n)
{
    NUMA_REQUIRE(n >= 1, NUMA_ERR_ARGUMENT, "MovingAverage: window of 0 points");
    const std::size_t len = in.GetSize();
    // An even n acts as n + 1, because the window is symmetric about its centre: n = 4 and n = 5
    // both average 5 points.
    const std::size_t half = n / 2;
    // Prefix sums in double keep long vectors exact enough.
    std::vector<double> prefix(len + 1, 0.0);
    for (std::size_t k = 0; k < len; ++k)
        prefix[k + 1] = prefix[k] + static_cast<double>(in[k]);
    Vec<T> r(len);
    for (std::size_t k = 0; k < len; ++k) {
        // Near the ends the window shrinks on both sides equally, so it stays centred and inside
        // the data. With n = 5 and 10 samples, k = 1 gets h = 1 and averages samples 0 to 2, and
        // the first sample passes unchanged.
        const std::size_t h = std::min({half, k, len - 1 - k});
        r[k] = static_cast<T>((prefix[k + h + 1] - prefix[k - h]) / static_cast<double>(2 * h + 1));
    }
    out = std::move(r);
}
}  // namespace

double DSPUtils::MeanSqrMag(const VecReal32& x) noexcept { return meanSqr(x); }
double DSPUtils::MeanSqrMag(const VecReal64& x) noexcept { return meanSqr(x); }
double DSPUtils::MeanSqrMag(const VecCplx32& x) noexcept { return meanSqr(x); }
double DSPUtils::MeanSqrMag(const VecCplx64& x) noexcept { return meanSqr(x); }

void DSPUtils::MagdB(VecReal64& out, const VecCplx64& in) { magdB(out, in); }
void DSPUtils::MagdB(VecReal32& out, const VecCplx32& in) { magdB(out, in); }
void DSPUtils::Phase(VecReal64& out, const VecCplx64& in) { phase(out, in); }
void DSPUtils::Phase(VecReal32& out, const VecCplx32& in) { phase(out, in); }

void DSPUtils::MapPhase(VecReal64& out, const VecReal64& in, double period)
{
    NUMA_REQUIRE(period > 0, NUMA_ERR_ARGUMENT, "MapPhase: period must be positive");
    out.Resize(in.GetSize());
    const double half = period / 2.0;
    for (std::size_t k = 0; k < in.GetSize(); ++k) {
        // With period 360, an input of 190 becomes 370, then 10, and ends as -170. Both 180 and
        // -180 leave a remainder of 0, which the next step lifts to 360, so both end as 180.
        double v = std::fmod(in[k] + half, period);  // (-period, period)
        if (v <= 0)
            v += period;  // (0, period]
        out[k] = v - half;  // (-half, half]
    }
}

void DSPUtils::Unwrap(VecReal64& out, const VecReal64& in, double period)
{
    NUMA_REQUIRE(period > 0, NUMA_ERR_ARGUMENT, "Unwrap: period must be positive");
    Vec<double> r(in);
    double offset = 0.0;
    // Steps are measured on the raw input, and the offset accumulates the corrections for all
    // later samples. With period 360, going from 170 to -170 is a step of -340, which rounds to -1
    // period, so the offset grows by 360 and the sample becomes 190. A step of exactly half a
    // period is left alone, and the first sample keeps its value.
    for (std::size_t k = 1; k < in.GetSize(); ++k) {
        const double d = in[k] - in[k - 1];
        if (std::fabs(d) > period / 2.0)
            offset -= period * std::round(d / period);
        r[k] = in[k] + offset;
    }
    out = std::move(r);
}

void DSPUtils::MovingAverage(VecReal64& out, const VecReal64& in, std::size_t n) { movingAverage(out, in, n); }
void DSPUtils::MovingAverage(VecReal32& out, const VecReal32& in, std::size_t n) { movingAverage(out, in, n); }

}  // namespace Numa
