#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numa/FFT.hpp"
#include "numa/Interpolation.hpp"
#include "numa/LeastSqrFit.hpp"
#include "numa/MinimumPhase.hpp"

using namespace Numa;

namespace {
double cubic(double x) { return 0.5 * x * x * x - 2 * x * x + x - 3; }
}  // namespace

TEST(NumaInterpolation, StraightLineThroughTwoPointsAlsoOutside)
{
    VecReal64 x {1.0, 3.0}, y {10.0, 20.0};
    EXPECT_DOUBLE_EQ(Interpolation::Interpolate(x, y, 2.0), 15.0);
    EXPECT_DOUBLE_EQ(Interpolation::Interpolate(x, y, 5.0), 30.0);
    EXPECT_DOUBLE_EQ(Interpolation::Interpolate(x, y, -1.0), 0.0);
    VecReal32 xf {0.f, 1.f}, yf {1.f, -1.f};
    EXPECT_FLOAT_EQ(Interpolation::Interpolate(xf, yf, 0.25f), 0.5f);
}

// A not-a-knot spline reproduces any cubic, inside and outside the table, on an uneven grid.
TEST(NumaSpline, ReproducesCubicsAndLowerOrders)
{
    VecReal64 x {-2.0, -1.3, 0.0, 0.4, 1.7, 2.0, 3.5}, y(7), xi {-2.5, -1.0, 0.1, 1.0, 2.7, 4.0}, out;
    for (std::size_t k = 0; k < x.GetSize(); ++k)
        y[k] = cubic(x[k]);
    Spline s;
    ASSERT_EQ(s.Interpolate(out, x, y, xi), 0);
    for (std::size_t k = 0; k < xi.GetSize(); ++k)
        EXPECT_NEAR(out[k], cubic(xi[k]), 1e-10) << xi[k];
    // Four points: the one cubic through them; three: the parabola; two: the line.
    for (std::size_t n : {4u, 3u, 2u}) {
        VecReal64 xs(x.GetPtr(), n), ys(n);
        for (std::size_t k = 0; k < n; ++k)
            ys[k] = n == 4 ? cubic(xs[k]) : (n == 3 ? xs[k] * xs[k] : 2 * xs[k] + 1);
        double v = 0;
        ASSERT_EQ(s.Interpolate(v, xs, ys, -0.5), 0);
        const double want = n == 4 ? cubic(-0.5) : (n == 3 ? 0.25 : 0.0);
        EXPECT_NEAR(v, want, 1e-10) << n << " points";
    }
}

TEST(NumaSpline, ReportsBadTables)
{
    Spline s;
    VecReal64 out;
    EXPECT_EQ(s.Interpolate(out, VecReal64 {1, 2, 3}, VecReal64 {1, 2}, VecReal64 {1}), NUMA_ERR_SIZE);
    EXPECT_EQ(s.Interpolate(out, VecReal64 {1, 1, 3}, VecReal64 {1, 2, 3}, VecReal64 {1}), NUMA_ERR_ARGUMENT);
    EXPECT_EQ(s.Interpolate(out, VecReal64 {1}, VecReal64 {1}, VecReal64 {1}), NUMA_ERR_SIZE);
    EXPECT_EQ(s.Interpolate(out, VecReal64 {1, NAN}, VecReal64 {1, 2}, VecReal64 {1}), NUMA_ERR_ARGUMENT);
    CubicHermiteInterpolation h;
    EXPECT_EQ(h.Interpolate(out, VecReal64 {3, 2}, VecReal64 {1, 2}, VecReal64 {1}), NUMA_ERR_ARGUMENT);
}

// One kept spline over a series of tables (the same grid again, another grid, a bad row on
// a known grid, a shorter table) gives what a fresh one gives, in any order of the points.
TEST(NumaSpline, AKeptSplineMatchesAFreshOneTableAfterTable)
{
    VecReal64 even, uneven {-2.0, -1.3, 0.0, 0.4, 1.7, 2.0, 3.5};
    even.Ramp(7, -2.0, 0.9);
    const VecReal64 ascending {-2.5, -2.0, -0.7, -0.69, 0.3, 1.9, 3.4, 4.1};
    const VecReal64 mixed {3.4, -2.5, 0.3, 0.3, 4.1, -0.7, 1.9, -2.0};
    struct Case {
        const VecReal64* x;
        double scale;
        bool badRow;
    } cases[] = {{&even, 1.0, false}, {&even, -3.0, false}, {&uneven, 2.0, false},
                 {&uneven, 1.0, true}, {&uneven, 0.5, false}, {&even, 1.0, false}};
    Spline kept;
    for (const Case& c : cases) {
        VecReal64 y(c.x->GetSize());
        for (std::size_t k = 0; k < y.GetSize(); ++k)
            y[k] = c.scale * std::sin(1.3 * (*c.x)[k]) + (*c.x)[k];
        if (c.badRow) {
            y[3] = NAN;
            EXPECT_EQ(kept.Build(*c.x, y), NUMA_ERR_ARGUMENT);
            EXPECT_FALSE(kept.IsBuilt());
            continue;
        }
        Spline fresh;
        VecReal64 want, got;
        ASSERT_EQ(fresh.Interpolate(want, *c.x, y, ascending), 0);
        ASSERT_EQ(kept.Build(*c.x, y), 0);
        kept.Eval(got, ascending);
        for (std::size_t k = 0; k < ascending.GetSize(); ++k)
            EXPECT_NEAR(got[k], want[k], 1e-12) << ascending[k];
        kept.Eval(got, mixed);
        for (std::size_t k = 0; k < mixed.GetSize(); ++k)
            EXPECT_NEAR(got[k], fresh.Eval(mixed[k]), 1e-12) << mixed[k];
    }
    // Fewer points than before: the parabola through three.
    ASSERT_EQ(kept.Build(VecReal64 {0.0, 1.0, 2.0}, VecReal64 {0.0, 1.0, 4.0}), 0);
    EXPECT_NEAR(kept.Eval(1.5), 2.25, 1e-12);
}

// Shape preservation: monotone steps stay monotone and within the data; lines are exact.
TEST(NumaCubicHermite, NoOvershootAndExactLines)
{
    VecReal64 x {0, 1, 2, 3, 4, 5}, y {0, 0, 0, 1, 1, 1}, xi, out;
    xi.Ramp(101, 0.0, 0.05);
    CubicHermiteInterpolation h;
    ASSERT_EQ(h.Interpolate(out, x, y, xi), 0);
    for (std::size_t k = 0; k < out.GetSize(); ++k) {
        EXPECT_GE(out[k], -1e-12);
        EXPECT_LE(out[k], 1 + 1e-12);
        if (k) {
            EXPECT_GE(out[k], out[k - 1] - 1e-12);
        }
    }
    VecReal64 line {3, 5, 7, 9, 11, 13};
    ASSERT_EQ(h.Interpolate(out, x, line, xi), 0);
    for (std::size_t k = 0; k < out.GetSize(); ++k)
        EXPECT_NEAR(out[k], 3 + 2 * xi[k], 1e-12);
    double v = 0;
    ASSERT_EQ(h.Interpolate(v, x, y, 2.5), 0);
    EXPECT_NEAR(v, 0.5, 1e-12);
}

TEST(NumaLeastSqrFit, LinesAndPolynomials)
{
    VecReal64 x, y;
    x.Ramp(20, 1e9, 1e6);  // frequencies in Hz: the fit must not lose precision
    y.Resize(20);
    for (std::size_t k = 0; k < 20; ++k)
        y[k] = 3e-9 * x[k] - 2.0 + (k % 2 ? 1e-3 : -1e-3);
    double a = 0, b = 0;
    ASSERT_EQ(LeastSqrFit::LinearLeastSquareFit(x, y, a, b), 0);
    EXPECT_NEAR(a, 3e-9, 2e-11);  // the +-1e-3 ripple tilts the line a little
    EXPECT_NEAR(a * 1e9 + b, 1.0, 1e-3);
    VecReal64 idx {5, 7, 9, 11};
    ASSERT_EQ(LeastSqrFit::LinearLeastSquareFit(idx, a, b), 0);
    EXPECT_NEAR(a, 2.0, 1e-12);
    EXPECT_NEAR(b, 5.0, 1e-12);
    EXPECT_EQ(LeastSqrFit::LinearLeastSquareFit(VecReal64 {1}, a, b), NUMA_ERR_SIZE);

    // The vector form answers the fitted line at the inputs, not the coefficients.
    VecReal64 fx {0, 1, 2, 3}, fy {1, 2, 2, 5}, line;
    ASSERT_EQ(LeastSqrFit::LinearLeastSquareFit(line, fx, fy), 0);
    ASSERT_EQ(line.GetSize(), 4u);
    const double fitted[] = {0.7, 1.9, 3.1, 4.3};  // slope 1.2, intercept 0.7
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(line[k], fitted[k], 1e-12);
    EXPECT_EQ(LeastSqrFit::LinearLeastSquareFit(line, VecReal64 {1}, VecReal64 {1}), NUMA_ERR_SIZE);
    EXPECT_EQ(line.GetSize(), 4u);

    // A fit held through a fixed point: exact there, least squares elsewhere, and exact
    // everywhere for data on a polynomial of its order through that point.
    VecReal64 qx, qy, at {-2e6, 0.0, 3e6, 1e7};
    qx.Ramp(10, 2e6, 1e6);  // Hz, as the filter designs use it
    qy.Resize(10);
    const auto quad = [](double f) { return 1.0 - 0.3 * (f / 1e7) - 0.7 * (f / 1e7) * (f / 1e7); };
    for (std::size_t k = 0; k < 10; ++k)
        qy[k] = quad(qx[k]);
    VecReal64 q;
    ASSERT_EQ(LeastSqrFit::PolyfitThrough(q, qx, qy, 2, 1e7, 0.0, at), 0);
    for (std::size_t k = 0; k < at.GetSize(); ++k)
        EXPECT_NEAR(q[k], quad(at[k]), 1e-9);
    qy[3] += 0.5;  // off the curve: the end point still holds exactly
    ASSERT_EQ(LeastSqrFit::PolyfitThrough(q, qx, qy, 2, -5e6, 0.25, VecReal64 {-5e6}), 0);
    EXPECT_DOUBLE_EQ(q[0], 0.25);
    EXPECT_EQ(LeastSqrFit::PolyfitThrough(q, VecReal64 {1}, VecReal64 {1}, 2, 0, 0, at), NUMA_ERR_SIZE);
    EXPECT_EQ(LeastSqrFit::PolyfitThrough(q, VecReal64 {1, 1}, VecReal64 {1, 2}, 2, 1, 0, at), NUMA_ERR_NUMERIC);

    VecReal64 px {-3, -1, 0, 2, 4, 5, 7}, py(7), c;
    for (std::size_t k = 0; k < 7; ++k)
        py[k] = cubic(px[k]);
    ASSERT_EQ(LeastSqrFit::Polyfit(c, px, py, 3), 0);
    ASSERT_EQ(c.GetSize(), 4u);
    const double want[] = {0.5, -2, 1, -3};  // highest power first
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(c[k], want[k], 1e-9);
    VecReal64 ev;
    LeastSqrFit::Polyval(ev, c, VecReal64 {10.0});
    EXPECT_NEAR(ev[0], cubic(10.0), 1e-7);
    // Order 2 through 3 points fits exactly; too few points is an error.
    ASSERT_EQ(LeastSqrFit::Polyfit(c, VecReal64 {0, 1, 2}, VecReal64 {1, 2, 5}, 2), 0);
    EXPECT_NEAR(LeastSqrFit::Polyval(c, 3.0), 10.0, 1e-9);
    EXPECT_EQ(LeastSqrFit::Polyfit(c, VecReal64 {0, 1}, VecReal64 {1, 2}, 2), NUMA_ERR_SIZE);
}

// H(z) = (1 - a z^-1)(1 - b z^-1) with |a|, |b| < 1 is minimum phase: from |H| alone the
// cepstrum method must give back arg H, on even circles (real transforms of half of it,
// also when only that half is given) and odd ones alike.
TEST(NumaMinimumPhase, RecoversThePhaseOfAKnownSystem)
{
    MinimumPhase mp;
    for (const std::size_t n : {1024u, 1023u, 512u}) {
        const Cplx64 a = std::polar(0.6, 0.8), b = std::conj(a);
        VecReal64 logMag(n), phase;
        VecReal64 want(n);
        for (std::size_t k = 0; k < n; ++k) {
            const Cplx64 z1 = std::polar(1.0, -2 * M_PI * k / n);  // z^-1
            const Cplx64 h = (1.0 - a * z1) * (1.0 - b * z1);
            logMag[k] = std::log(std::abs(h));
            want[k] = std::arg(h);
        }
        mp.Apply(phase, logMag);
        ASSERT_EQ(phase.GetSize(), n);
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_NEAR(phase[k], want[k], 1e-9) << n << " " << k;
        if (n % 2 != 0)
            continue;
        // The even circle given by its first half + 1 points, in place.
        VecReal64 half(logMag.GetPtr(), n / 2 + 1);
        mp.ApplyMirrored(half, half);
        ASSERT_EQ(half.GetSize(), n / 2 + 1);
        for (std::size_t k = 0; k <= n / 2; ++k)
            EXPECT_NEAR(half[k], want[k], 1e-9) << n << " mirrored " << k;
    }
    VecReal64 phase;
    EXPECT_THROW(mp.Apply(phase, VecReal64 {1.0}), NumaException);
}

// A log-magnitude that is not mirrored: the phase is still the definition's, the imaginary
// part of the transform of the folded real part of the cepstrum, computed here term by term.
TEST(NumaMinimumPhase, AnUnmirroredInputFollowsTheDefinition)
{
    MinimumPhase mp;
    for (const std::size_t n : {2u, 3u, 4u, 64u, 63u}) {
        VecReal64 logMag(n), phase;
        for (std::size_t k = 0; k < n; ++k)
            logMag[k] = std::sin(0.7 * static_cast<double>(k) + 0.3) + 0.1 * static_cast<double>(k);
        std::vector<double> folded(n, 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            double c = 0;
            for (std::size_t k = 0; k < n; ++k)
                c += logMag[k] * std::cos(2 * M_PI * static_cast<double>(j * k) / static_cast<double>(n));
            c /= static_cast<double>(n);
            if (j == 0 || 2 * j == n)
                folded[j] = c;
            else if (2 * j < n)
                folded[j] = 2 * c;
        }
        mp.Apply(phase, logMag);
        ASSERT_EQ(phase.GetSize(), n);
        for (std::size_t k = 0; k < n; ++k) {
            double want = 0;
            for (std::size_t j = 0; j < n; ++j)
                want -= folded[j] * std::sin(2 * M_PI * static_cast<double>(j * k) / static_cast<double>(n));
            EXPECT_NEAR(phase[k], want, 1e-12) << n << " " << k;
        }
    }
}
