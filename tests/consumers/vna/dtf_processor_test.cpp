// The distance-to-fault trace of synthetic cables: one fault of known reflection at a known
// distance, for each window, with and without cable loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "consumers/vna/DTFSetup.hpp"
#include "consumers/vna/VNADTFProcessor.hpp"
#include "numa/FFT.hpp"

namespace {

using namespace KVX_API;

constexpr double kVf = 0.66;

// Transform plans made quickly: the tests compare results, not speed.
class QuickPlans : public ::testing::Environment {
public:
    void SetUp() override { Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate); }
};
const auto* const kQuickPlans = ::testing::AddGlobalTestEnvironment(new QuickPlans);

struct Sweep {
    Numa::VecReal64 freqs;
    Numa::VecCplx64 rc;
};

// gamma at distance d (m) on a cable losing lossDb per 100 m at 1 GHz (growing with the
// square root of frequency), n points from f0 in steps of df.
Sweep fault(std::size_t n, double d, double gamma = 0.5, double lossDb = 0.0, double f0 = 1e9, double df = 5e6)
{
    Sweep s;
    s.freqs.Resize(n);
    s.rc.Resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double f = f0 + static_cast<double>(i) * df;
        const double loss = std::pow(10.0, -lossDb * std::sqrt(f / 1e9) * (2.0 * d / 100.0) / 20.0);
        const double phase = -4.0 * std::numbers::pi * f * d / (kVf * kDtfSpeedOfLight);
        s.freqs[i] = f;
        s.rc[i] = std::polar(gamma * loss, phase);
    }
    return s;
}

struct Trace {
    Numa::VecReal64 distances, magnitudes;
    std::size_t peak() const
    {
        const double* m = magnitudes.GetPtr();
        return static_cast<std::size_t>(std::max_element(m, m + magnitudes.GetSize()) - m);
    }
    double peakMagnitude() const { return magnitudes[peak()]; }
};

Trace compute(VNADTFProcessor& p, const Sweep& s, std::uint32_t window = 0, double loss = 0.0, bool refine = true)
{
    p.Setup(kVf, loss, window, static_cast<std::uint32_t>(s.rc.GetSize()), s.freqs);
    p.refinePeaks = refine;
    Trace t;
    EXPECT_EQ(p.Compute(s.freqs, s.rc, t.distances, t.magnitudes), noError);
    return t;
}

TEST(DtfProcessor, SetupGivesTheDistanceAxis)
{
    VNADTFProcessor p;
    const Sweep s = fault(201, 5.0);
    p.Setup(kVf, 0.0, 1, 201, s.freqs);
    EXPECT_EQ(p.DistanceStart(), 0.0);
    EXPECT_DOUBLE_EQ(p.DistanceStop(), kVf * kDtfSpeedOfLight * 0.5 / 5e6);
    EXPECT_DOUBLE_EQ(p.DistanceStep(), p.DistanceStop() / 200.0);
    EXPECT_EQ(p.Window().GetSize(), 201u);
    // Fewer than two points: nothing to divide by.
    p.Setup(kVf, 0.0, 1, 1, s.freqs);
    EXPECT_EQ(p.DistanceStop(), 0.0);
    Numa::VecReal64 d, m;
    const Sweep one = fault(1, 5.0);
    EXPECT_EQ(p.Compute(one.freqs, one.rc, d, m), noError);
    EXPECT_EQ(d.GetSize(), 0u);
    EXPECT_EQ(m.GetSize(), 0u);
}

TEST(DtfProcessor, OneFaultPeaksAtItsDistanceAndReflectionForEveryWindow)
{
    // Off the axis points, so that refinement has something to restore.
    const double step = kVf * kDtfSpeedOfLight * 0.5 / 5e6 / 200.0;
    const double d = 57.3 * step;
    const Sweep s = fault(201, d);
    for (std::uint32_t window : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(::testing::Message() << "window " << window);
        VNADTFProcessor p;
        const Trace t = compute(p, s, window);
        EXPECT_NEAR(t.distances[t.peak()], d, step);
        EXPECT_NEAR(t.peakMagnitude(), 0.5, 0.02);
        const Trace raw = compute(p, s, window, 0.0, false);
        EXPECT_LT(raw.peakMagnitude(), t.peakMagnitude());
        EXPECT_LE(raw.peakMagnitude(), 0.5);
        for (std::size_t i = 0; i < t.magnitudes.GetSize(); ++i)
            ASSERT_LE(t.magnitudes[i], 1.0);
    }
    // On an axis point every window reads the reflection exactly.
    const Sweep onPoint = fault(201, 80.0 * step);
    for (std::uint32_t window : {0u, 1u, 2u, 3u}) {
        VNADTFProcessor p;
        const Trace t = compute(p, onPoint, window, 0.0, false);
        EXPECT_EQ(t.peak(), 80u);
        EXPECT_NEAR(t.peakMagnitude(), 0.5, 1e-9) << window;
    }
}

TEST(DtfProcessor, WeakTracesAreNotRefined)
{
    const double step = kVf * kDtfSpeedOfLight * 0.5 / 5e6 / 200.0;
    const Sweep s = fault(201, 40.5 * step, 0.01);  // -40 dB
    VNADTFProcessor p;
    const Trace refined = compute(p, s, 0, 0.0, true);
    const Trace raw = compute(p, s, 0, 0.0, false);
    for (std::size_t i = 0; i < raw.magnitudes.GetSize(); ++i)
        ASSERT_EQ(refined.magnitudes[i], raw.magnitudes[i]) << i;
}

TEST(DtfProcessor, CableLossCompensation)
{
    // Below 128 points that are not a power of two: no compensation.
    {
        const Sweep s = fault(100, 20.0, 0.5, 20.0);
        VNADTFProcessor p;
        const Trace lossy = compute(p, s, 1, 20.0);
        const Trace plain = compute(p, s, 1, 0.0);
        for (std::size_t i = 0; i < plain.magnitudes.GetSize(); ++i)
            ASSERT_EQ(lossy.magnitudes[i], plain.magnitudes[i]) << i;
    }
    // A lossy cable's fault is raised toward its lossless value (64 and 201 points).
    for (std::size_t n : {64u, 201u}) {
        SCOPED_TRACE(::testing::Message() << n << " points");
        const double step = kVf * kDtfSpeedOfLight * 0.5 / 5e6 / static_cast<double>(n - 1);
        const double d = 0.4 * static_cast<double>(n) * step;
        const Sweep lossless = fault(n, d, 0.5, 0.0);
        const Sweep lossy = fault(n, d, 0.5, 20.0);
        VNADTFProcessor p;
        const double clean = compute(p, lossless, 1, 0.0).peakMagnitude();
        const double uncompensated = compute(p, lossy, 1, 0.0).peakMagnitude();
        const Trace compensated = compute(p, lossy, 1, 20.0);
        ASSERT_LT(uncompensated, clean * 0.8);
        EXPECT_GT(compensated.peakMagnitude(), uncompensated * 1.2);
        EXPECT_LT(std::abs(compensated.peakMagnitude() - clean), std::abs(uncompensated - clean));
        for (std::size_t i = 0; i < compensated.magnitudes.GetSize(); ++i) {
            ASSERT_TRUE(std::isfinite(compensated.magnitudes[i])) << i;
            ASSERT_LE(compensated.magnitudes[i], 1.0) << i;
        }
    }
    // Very short sweeps (blocks of 8 points or fewer) still give finite traces.
    for (std::size_t n : {2u, 4u, 8u, 16u}) {
        const Sweep s = fault(n, 3.0, 0.5, 50.0);
        VNADTFProcessor p;
        const Trace t = compute(p, s, 3, 50.0);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(std::isfinite(t.magnitudes[i])) << n << " " << i;
    }
}

}  // namespace
