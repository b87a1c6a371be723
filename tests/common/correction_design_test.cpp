// The channel-correction design steps both families take: the grid arithmetic, the
// extension to the grid, the minimum phase, the taps of a spectrum and their level.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>

#include "common/calkit/correction_design.hpp"
#include "numa/NumaException.hpp"

namespace {

using Numa::Cplx64;
using Numa::VecCplx64;
using Numa::VecReal64;
namespace chdesign = KVX_API::chdesign;

TEST(ChannelDesign, TapCounts)
{
    struct Case {
        bool lf;
        double ratio;
        std::int32_t taps;
    } cases[] = {
        {false, 300.4, 301},   {true, 300.4, 301},  // floor + 1 and ceil agree
        {false, 300.0, 301},   {true, 300.0, 301},  // LF: 300 is even, made odd
        {false, 299.5, 301},   {true, 299.5, 301},  // IF: 300 made odd
        {false, 1000.0, 1001}, {false, 5000.0, 1001}, {true, 1e6, 1001},  // upper bound
        {false, 3.0, 101},     {true, 0.5, 101},  // lower bound
    };
    for (const Case& c : cases)
        EXPECT_EQ(chdesign::TapCount(c.lf, c.ratio * 1e3, 1e3, 101, 1001), c.taps) << c.lf << " " << c.ratio;
    EXPECT_EQ(chdesign::TapCount(false, 56e6, 0.0, 101, 1001), 1001);  // zero spacing: the finest design
    EXPECT_EQ(chdesign::TapCount(false, 0.0, 1e3, 101, 1001), 101);
}

TEST(ChannelDesign, BandIndicesKeepOnePointToSpare)
{
    const VecReal64 g {-3, -2, -1, 0, 1, 2, 3};
    struct Case {
        double lo, hi;
        std::size_t first, last;
        bool encloses;  // g reaches past both ends without clipping
    } cases[] = {
        {-1.5, 1.5, 1, 5, true},  // -1 is the first above -1.5: keep -2; 1 the last below 1.5: keep 2
        {-1.0, 1.0, 2, 4, true},  // on a point: the one before the first above, the one after the last below
        {-10, 10, 0, 6, false},  // clipped to the grid
        {-2.5, -2.2, 0, 1, true},
        {-3.0, 3.0, 0, 6, true},  // the grid's ends themselves
        {-3.1, 0.5, 0, 4, false},  // nothing at or below the lower edge
        {-0.5, 3.1, 2, 6, false},  // nothing at or above the upper edge
    };
    for (const Case& c : cases) {
        std::size_t first = 99, last = 99;
        ASSERT_TRUE(chdesign::BandIndices(g, c.lo, c.hi, first, last)) << c.lo;
        EXPECT_EQ(first, c.first) << c.lo;
        EXPECT_EQ(last, c.last) << c.lo;
        std::size_t efirst = 99, elast = 99;
        ASSERT_EQ(chdesign::EnclosingIndices(g, c.lo, c.hi, efirst, elast), c.encloses) << c.lo;
        if (c.encloses) {
            EXPECT_EQ(efirst, c.first) << c.lo;
            EXPECT_EQ(elast, c.last) << c.lo;
        }
    }
    std::size_t first = 0, last = 0;
    EXPECT_FALSE(chdesign::BandIndices(VecReal64 {}, -1, 1, first, last));
    EXPECT_EQ(chdesign::NearestIndex(VecReal64 {0, 2, 4}, 1.0), 0u);  // tie: the first
    EXPECT_EQ(chdesign::NearestIndex(VecReal64 {0, 2, 4}, 3.1), 2u);
}

TEST(ChannelDesign, WidenedBandStaysOffTheGridEnds)
{
    struct Case {
        std::size_t n, first, last, wantFirst, wantLast;
    } cases[] = {
        {101, 20, 80, 15, 85},  // room on both sides
        {101, 0, 100, 1, 99},  // the whole grid: pulled in off both ends
        {101, 3, 97, 1, 99},  // would pass the ends
        {101, 5, 95, 1, 99},  // exactly onto them: kept one point inside
        {101, 7, 93, 2, 98},
        {3, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        std::size_t first = c.first, last = c.last;
        ASSERT_TRUE(chdesign::WidenInsideGrid(c.n, 5, first, last)) << c.first;
        EXPECT_EQ(first, c.wantFirst) << c.first;
        EXPECT_EQ(last, c.wantLast) << c.first;
    }
    std::size_t first = 0, last = 1;
    EXPECT_FALSE(chdesign::WidenInsideGrid(2, 5, first, last));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 1u);
}

TEST(ChannelDesign, ExtendToGridRunsToZeroAtBothEnds)
{
    VecReal64 grid;
    grid.Ramp(101, -50.0, 1.0);
    struct Case {
        const char* name;
        std::function<double(double)> band;
        bool exact;  // the band lies on a parabola through both zero ends
    } cases[] = {
        {"parabola", [](double x) { return 1.0 - (x / 50) * (x / 50); }, true},
        {"flat", [](double) { return 1.0; }, false},
        {"sloped", [](double x) { return 0.5 + 0.01 * x; }, false},
    };
    for (const Case& c : cases) {
        VecReal64 v(101, 0.0);
        for (std::size_t k = 30; k <= 70; ++k)
            v[k] = c.band(grid[k]);
        const VecReal64 band = v;
        ASSERT_EQ(chdesign::ExtendToGrid(grid, 30, 70, v), 0) << c.name;
        EXPECT_NEAR(v[0], 0.0, 1e-12) << c.name;
        EXPECT_NEAR(v[100], 0.0, 1e-12) << c.name;
        for (std::size_t k = 30; k <= 70; ++k)
            ASSERT_EQ(v[k], band[k]) << c.name << " " << k;
        for (std::size_t k = 0; k < 101; ++k) {
            ASSERT_TRUE(std::isfinite(v[k]));
            if (c.exact) {
                ASSERT_NEAR(v[k], c.band(grid[k]), 1e-9) << k;
            }
        }
        // The extension meets the band without a jump.
        EXPECT_NEAR(v[29], v[30], 0.1) << c.name;
        EXPECT_NEAR(v[71], v[70], 0.1) << c.name;
    }
    VecReal64 whole(101, 1.0);
    EXPECT_EQ(chdesign::ExtendToGrid(grid, 0, 100, whole), 0);  // no outside points: nothing to do
    EXPECT_EQ(whole[0], 1.0);
}

TEST(ChannelDesign, KeptMinimumPhaseWorkspaceGivesTheFreshPhaseInEitherForm)
{
    // Responses on one table, met in turn: each phase is the one a fresh workspace gives,
    // whether the kept workspace answers step by step or by its matrix.
    const std::function<double(double)> responses[] = {
        [](double f) { return 0.1 * f + 0.01 * f * f; },
        [](double f) { return 2.0 * std::exp(-f * f / 50.0); },
        [](double f) { return 0.5 * std::sin(f / 3.0) - 0.02 * f; },
    };
    struct Case {
        std::size_t points;
        bool matrix;  // the table is short enough for its matrix
    } cases[] = {{84, true}, {21, true}, {301, false}};
    chdesign::MinimumPhaseWork work;
    for (const Case& c : cases) {
        VecReal64 f;
        f.Ramp(c.points, -25.0, 50.0 / static_cast<double>(c.points - 1));
        for (int round = 0; round < 2; ++round) {
            for (const auto& r : responses) {
                VecReal64 m(c.points), fresh, kept;
                for (std::size_t k = 0; k < c.points; ++k)
                    m[k] = r(f[k]);
                ASSERT_EQ(chdesign::MinimumPhaseOf(f, m, 512, fresh), 0);
                ASSERT_EQ(chdesign::MinimumPhaseOf(f, m, 512, kept, work), 0);
                ASSERT_EQ(kept.GetSize(), c.points);
                for (std::size_t k = 0; k < c.points; ++k)
                    ASSERT_NEAR(kept[k], fresh[k], 1e-10) << c.points << " " << k;
                // Met once, a table is taken step by step; met again, a short one has its matrix.
                EXPECT_EQ(work.HasMatrix(), c.matrix && (round > 0 || &r != &responses[0])) << c.points;
            }
        }
        // A magnitude that is not finite is refused as a fresh workspace refuses it, and
        // the next one is answered.
        VecReal64 bad(c.points, 0.0), phase;
        bad[c.points / 2] = std::numeric_limits<double>::quiet_NaN();
        EXPECT_EQ(chdesign::MinimumPhaseOf(f, bad, 512, phase), Numa::NUMA_ERR_ARGUMENT);
        EXPECT_EQ(chdesign::MinimumPhaseOf(f, bad, 512, phase, work), Numa::NUMA_ERR_ARGUMENT) << c.points;
        EXPECT_EQ(chdesign::MinimumPhaseOf(f, VecReal64(c.points, 1.0), 512, phase, work), 0);
        for (double p : phase)
            ASSERT_NEAR(p, 0.0, 1e-12) << c.points;  // a flat magnitude has no phase
    }
}

TEST(ChannelDesign, TapsOfAFlatSpectrumAreOneCentredImpulseOfTheWantedLevel)
{
    VecCplx64 taps = chdesign::TapsOf(VecCplx64(101, Cplx64(1.0, 0.0)));
    ASSERT_EQ(taps.GetSize(), 101u);
    ASSERT_EQ(chdesign::NormaliseLevel(taps, 0.5), 0);
    for (std::size_t k = 0; k < taps.GetSize(); ++k)
        EXPECT_NEAR(std::abs(taps[k]), k == 50 ? 0.5 : 0.0, 1e-12) << k;
    VecCplx64 zeros(5, Cplx64(0.0, 0.0));
    EXPECT_EQ(chdesign::NormaliseLevel(zeros, 1.0), Numa::NUMA_ERR_NUMERIC);
}

}  // namespace
