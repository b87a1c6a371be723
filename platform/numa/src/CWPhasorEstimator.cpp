#include "numa/CWPhasorEstimator.hpp"
#include "numa/MathUtils.hpp"

#include <Eigen/Dense>
#include <cmath>

namespace Numa {

namespace {

// Samples per block: the block's rotations come from a table, each block's start from an
// exactly reduced phase, so the phase error does not grow with the record length.
constexpr std::size_t kBlock = 256;

// The fractional part of cycles * k with cycles split into a part with at most 20
// significant bits (its product with any k below 2^32 is exact) and a small rest.
struct CycleSplit {
    double high;
    double low;
    explicit CycleSplit(double cycles)
    {
        high = std::ldexp(std::floor(std::ldexp(cycles, 20)), -20);
        low = cycles - high;
    }
    double fraction(std::size_t k) const
    {
        const double kd = static_cast<double>(k);
        double f = high * kd;
        f -= std::floor(f);
        f += low * kd;
        return f - std::floor(f);
    }
};

double reducedCycles(double cycles) { return cycles - std::floor(cycles); }

// sum over k < n of exp(j 2 pi cycles k), summed block by block.
Cplx64 sumOfRotations(double cycles, std::size_t n)
{
    const CycleSplit split(cycles);
    Cplx64 inner(0.0, 0.0);
    for (std::size_t m = 0; m < kBlock && m < n; ++m)
        inner += std::polar(1.0, kTwoPi * split.fraction(m));
    const std::size_t full = n / kBlock;
    Cplx64 total(0.0, 0.0);
    for (std::size_t b = 0; b < full; ++b)
        total += std::polar(1.0, kTwoPi * split.fraction(b * kBlock)) * inner;
    for (std::size_t k = full * kBlock; k < n; ++k)
        total += std::polar(1.0, kTwoPi * split.fraction(k));
    return total;
}

}  // namespace

CWPhasorEstimator::CWPhasorEstimator(std::size_t n, double toneFrequency, double sampleRate)
    : n_(n), toneFrequency_(toneFrequency), sampleRate_(sampleRate)
{
    NUMA_REQUIRE(n > 0, NUMA_ERR_ARGUMENT, "CWPhasorEstimator: no samples");
    NUMA_REQUIRE(std::isfinite(sampleRate) && sampleRate > 0.0, NUMA_ERR_ARGUMENT,
                 "CWPhasorEstimator: invalid sample rate");
    NUMA_REQUIRE(std::isfinite(toneFrequency), NUMA_ERR_ARGUMENT, "CWPhasorEstimator: invalid tone frequency");
    cycles_ = reducedCycles(toneFrequency / sampleRate);
    const CycleSplit split(cycles_);
    cyclesHigh_ = split.high;
    cyclesLow_ = split.low;

    blockTable_.resize(kBlock);
    for (std::size_t m = 0; m < kBlock; ++m)
        blockTable_[m] = std::polar(1.0, -kTwoPi * split.fraction(m));

    // Normal matrix of the columns cos, sin and 1 over the record.
    const double nd = static_cast<double>(n);
    const Cplx64 g1 = sumOfRotations(cycles_, n);
    const Cplx64 g2 = sumOfRotations(reducedCycles(2.0 * cycles_), n);
    Eigen::Matrix3d a;
    a << (nd + g2.real()) / 2.0, g2.imag() / 2.0, g1.real(),  //
        g2.imag() / 2.0, (nd - g2.real()) / 2.0, g1.imag(),  //
        g1.real(), g1.imag(), nd;
    // A tone at 0 or fs/2 leaves the matrix singular: the pseudo-inverse then gives the
    // smallest fit.
    Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> cod(a);
    cod.setThreshold(1e-12);
    const Eigen::Matrix3d pinv = cod.pseudoInverse();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            solve_[static_cast<std::size_t>(r * 3 + c)] = pinv(r, c);
}

Cplx64 CWPhasorEstimator::blockRotation(std::size_t k) const
{
    const double kd = static_cast<double>(k);
    double f = cyclesHigh_ * kd;
    f -= std::floor(f);
    f += cyclesLow_ * kd;
    f -= std::floor(f);
    return std::polar(1.0, -kTwoPi * f);
}

template <typename T> Cplx64 CWPhasorEstimator::estimate(const T* x, std::size_t count) const
{
    NUMA_REQUIRE(count >= n_, NUMA_ERR_SIZE, "CWPhasorEstimator: fewer samples than the estimator was built for");
    NUMA_REQUIRE(x != nullptr, NUMA_ERR_ARGUMENT, "CWPhasorEstimator: no samples");
    // e = sum x[k] exp(-j 2 pi c k) = sum x cos - j sum x sin.
    double eRe = 0.0, eIm = 0.0, sum = 0.0;
    const double* tr = reinterpret_cast<const double*>(blockTable_.data());
    for (std::size_t start = 0; start < n_; start += kBlock) {
        const std::size_t len = std::min(kBlock, n_ - start);
        double br = 0.0, bi = 0.0, bs = 0.0;
        const T* p = x + start;
        for (std::size_t m = 0; m < len; ++m) {
            const double v = static_cast<double>(p[m]);
            br += v * tr[2 * m];
            bi += v * tr[2 * m + 1];
            bs += v;
        }
        const Cplx64 rot = blockRotation(start);
        eRe += rot.real() * br - rot.imag() * bi;
        eIm += rot.real() * bi + rot.imag() * br;
        sum += bs;
    }
    const double rhs[3] = {eRe, -eIm, sum};
    double sol[2];
    for (int r = 0; r < 2; ++r)
        sol[r] = solve_[static_cast<std::size_t>(r * 3)] * rhs[0] +
            solve_[static_cast<std::size_t>(r * 3 + 1)] * rhs[1] + solve_[static_cast<std::size_t>(r * 3 + 2)] * rhs[2];
    // x = a cos + b sin = Re((a - j b) exp(j 2 pi c k)).
    return {sol[0], -sol[1]};
}

Cplx64 CWPhasorEstimator::EstimatePhasor(const VecReal32& samples) const
{
    return estimate(samples.GetPtr(), samples.GetSize());
}
Cplx64 CWPhasorEstimator::EstimatePhasor(const VecReal64& samples) const
{
    return estimate(samples.GetPtr(), samples.GetSize());
}
Cplx64 CWPhasorEstimator::EstimatePhasor(const float* samples, std::size_t count) const
{
    return estimate(samples, count);
}
Cplx64 CWPhasorEstimator::EstimatePhasor(const double* samples, std::size_t count) const
{
    return estimate(samples, count);
}

}  // namespace Numa
