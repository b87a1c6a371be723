/*
 * Checks the FFT and chirp-z transforms against direct evaluation of their sums or against spectra
 * known in closed form. Inputs are seeded random vectors or pure tones, so a failure repeats. Most
 * comparisons go through rel, which scales the error by the reference's peak.
 */
#include <gtest/gtest.h>

#include "numa/ChirpZ.hpp"
#include "numa/FFT.hpp"
#include "tests/numa/numa_test_util.hpp"

using namespace Numa;
using numa_test::directDft;
using numa_test::randomCplx;

namespace {
// Largest error over the largest reference magnitude, so weak bins are judged against the peak and
// not against themselves. b is the reference; if it is all zero or empty the quotient is not
// finite, and the EXPECT_LT around it fails.
double rel(const VecCplx64& a, const VecCplx64& b)
{
    double num = 0, den = 0;
    for (std::size_t k = 0; k < a.GetSize(); ++k) {
        num = std::max(num, std::abs(a[k] - b[k]));
        den = std::max(den, std::abs(b[k]));
    }
    return num / den;
}
}  // namespace

class NumaFFTLengths : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NumaFFTLengths, ForwardAndInverseMatchDirectDft)
{
    const std::size_t n = GetParam();
    const VecCplx64 x = randomCplx(n, static_cast<unsigned>(n));
    VecCplx64 y;
    FFT f(n);
    f.Forward(y, x);
    EXPECT_LT(rel(y, directDft(x)), 1e-12);
    VecCplx64 back;
    f.Inverse(back, y);
    // The result is compared with x itself, so Inverse has to include the 1/n factor that
    // directDft leaves out.
    EXPECT_LT(rel(back, x), 1e-12);

    // Single precision, in place.
    VecCplx32 xf;
    xf.Import(x.GetPtr(), n);
    FT::Forward(xf, xf);
    VecCplx64 yf;
    yf.Import(xf.GetPtr(), n);
    // Float input and arithmetic carry about seven digits, hence the much wider bound than in
    // double precision.
    EXPECT_LT(rel(yf, directDft(x)), 2e-5);
}

// 97 is prime, 1121 = 19 * 59 and 2047 = 23 * 89, so radix 2, 3 or 5 steps alone cannot handle
// them. Length 1 is the trivial edge.
INSTANTIATE_TEST_SUITE_P(AwkwardLengths, NumaFFTLengths, ::testing::Values(1, 2, 3, 7, 16, 97, 1121, 2047));

TEST(NumaFFT, RealInputGivesConjugateSymmetricSpectrumAtBinFrequencies)
{
    const std::size_t n = 30;
    VecReal64 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = std::cos(2 * M_PI * 4 * k / n);  // bin 4 = 4 fs / N
    VecCplx64 y;
    FT::Forward(y, x);
    // A real cosine splits evenly between bin 4 and its mirror, bin 26, which gives 30 / 2 = 15 in
    // each.
    EXPECT_NEAR(y[4].real(), n / 2.0, 1e-9);
    EXPECT_NEAR(y[n - 4].real(), n / 2.0, 1e-9);
    EXPECT_NEAR(std::abs(y[5]), 0.0, 1e-9);
}

TEST(NumaFFT, RejectsLengthMismatchAndSharesPlans)
{
    FFT f(8);
    VecCplx64 x(7), y;
    EXPECT_THROW(f.Forward(y, x), NumaException);
    VecCplx64 a(8), b;
    f.Forward(b, a);
    // Counted after f has run, so a plan made as late as the first transform is already included
    // and g must add none.
    const std::size_t plans = FFT::CachedPlanCount();
    FFT g(8);
    g.Forward(b, a);
    EXPECT_EQ(FFT::CachedPlanCount(), plans);
}

TEST(NumaFFT, UnalignedArraysUseTheirOwnPlans)
{
    const std::size_t n = 64;
    const VecCplx64 x = randomCplx(n + 1, 5);
    VecCplx64 out(n + 1);
    FFT::Transform(out.GetPtr() + 1, x.GetPtr() + 1, n, false);  // 16-byte offset
    VecCplx64 sub(x.GetPtr() + 1, n), ref = directDft(sub);
    VecCplx64 got(out.GetPtr() + 1, n);
    EXPECT_LT(rel(got, ref), 1e-12);
}

// Chirp-z against its definition X[k] = sum x[n] A^-n W^(nk).
TEST(NumaChirpZ, MatchesDefinitionOnASpiral)
{
    const std::size_t n = 13, m = 7;
    // Neither magnitude is 1, so the points a * w^-k spiral inwards from radius 0.9 to about 0.85
    // at k = 6. A mistake in handling magnitudes would not show on the unit circle.
    const Cplx64 w = std::polar(1.01, -0.3), a = std::polar(0.9, 0.2);
    const VecCplx64 x = randomCplx(n, 3);
    ChirpZ czt(n, m, w, a);
    VecCplx64 y;
    czt.Apply(y, x);
    ASSERT_EQ(y.GetSize(), m);
    VecCplx64 ref(m);
    for (std::size_t k = 0; k < m; ++k) {
        Cplx64 s = 0;
        for (std::size_t i = 0; i < n; ++i)
            s += x[i] * std::pow(a, -static_cast<double>(i)) * std::pow(w, static_cast<double>(i * k));
        ref[k] = s;
    }
    EXPECT_LT(rel(y, ref), 1e-10);
}

TEST(NumaChirpZ, FullCircleEqualsDftAndZoomHitsATone)
{
    const std::size_t n = 1121;
    const VecCplx64 x = randomCplx(n, 9);
    ChirpZ czt;
    czt.SetupFrequency(n, n, 0.0, 1.0, static_cast<double>(n));  // bins of fs / N
    VecCplx64 y;
    czt.Apply(y, x);
    EXPECT_LT(rel(y, directDft(x)), 1e-9);

    // Zoom: 50 points from 100 Hz in 0.5 Hz steps; a tone at 110.5 Hz peaks at point 21.
    const double fs = 1000.0;
    VecCplx64 tone(200);
    for (std::size_t k = 0; k < 200; ++k)
        tone[k] = std::polar(1.0, 2 * M_PI * 110.5 * k / fs);
    czt.SetupFrequency(200, 50, 100.0, 0.5, fs);
    czt.Apply(y, tone);
    std::size_t best = 0;
    for (std::size_t k = 0; k < 50; ++k)
        if (std::abs(y[k]) > std::abs(y[best]))
            best = k;
    EXPECT_EQ(best, 21u);
    // At the tone's own frequency all 200 unit samples add in phase.
    EXPECT_NEAR(std::abs(y[21]), 200.0, 1e-6);
    EXPECT_THROW(czt.Apply(y, x), NumaException);  // wrong input length
}
