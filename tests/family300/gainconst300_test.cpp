// The 300 family's RF path gain, gain normalisation and IF response constants on a board
// without chips: the path gain's interpolation windows within the stored bands, the
// first-IF step, the temperature drift of the normalisation and its data file, and the
// decoders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "family300/calconst/IFChanRespCalibConstant.hpp"
#include "family300/calconst/RFPathGainCalibConstant.hpp"
#include "family300/calconst/RFPathGainNormCalibConstant.hpp"
#include "family300/calconst/gain_drift300.hpp"
#include "numa/Interpolation.hpp"
#include "platform/data_files.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/family300/gain_board300.hpp"
#include "tests/support/test_root.hpp"

namespace kvx::family300test {
namespace {

using namespace KVX300_API;

// Block 5 with the given band rows, frequencies and four tables (path p: tables[p]).
Payload block5(std::int32_t version, const std::vector<KVX_API::BandPlanEntry>& rows, const std::vector<double>& f,
               const std::vector<std::vector<float>>& tables)
{
    const auto nB = static_cast<std::int32_t>(rows.size()), nF = static_cast<std::int32_t>(f.size());
    Payload p;
    // Ten 32-bit words make a 40-byte header, and a band row is also 40 bytes: two doubles and six
    // words. Two rows and eight frequencies therefore put the rows at byte 40, the frequencies at
    // 120 and the gains at 184. The decoder cases further down patch this header by byte offset,
    // so a change of field order must be carried over to them.
    p.i32(version).i32(40).i32(nB).i32(40 + 40 * nB).i32(nF).i32(40 + 40 * nB + 8 * nF).i32(4).i32(nF).i32(0).i32(0);
    for (const auto& r : rows) {
        p.f64(r.StartFreq).f64(r.StopFreq).i32(r.LFPath).i32(static_cast<std::int32_t>(r.FilterBand));
        p.i32(static_cast<std::int32_t>(r.FirstIFPath)).i32(r.LO1HighSide);
        p.i32(static_cast<std::int32_t>(r.SecondLOSetting)).i32(r.SwapIQ);
    }
    p.f64s(f);
    for (const auto& t : tables)
        p.f32s(t);
    return p;
}

// Expected values come from the library's own interpolator on a window chosen by hand, so a
// mismatch points at the choice of window and not at the arithmetic. A failed interpolation is
// reported without ending the test, and the result is then whatever out holds.
double hermite(const std::vector<double>& x, const std::vector<double>& y, double at)
{
    Numa::VecReal64 vx(x.data(), x.size()), vy(y.data(), y.size());
    double out = 0.0;
    EXPECT_EQ(Numa::CubicHermiteInterpolation().Interpolate(out, vx, vy, at), 0);
    return out;
}

class GainConst300 : public ::testing::Test {
protected:
    void SetUp() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }
    // Declared ahead of dm_, so the root is built first and torn down last.
    kvx::test::ScopedRoot root_;
    kvx::fakes::FakeDataManager dm_;
};

// Two bands with a gap: A [0, 0.95 GHz) band 1, B [1, 3 GHz) band 2; 0.95 to 1 GHz is
// looked up as band 2 but lies in no stored row.
class PathGainWindows : public GainConst300 {
protected:
    // This override replaces the base SetUp, which has to be called by hand. Both the row at 0.95
    // GHz and the one at 3 GHz exist in the board's plan but not in the stored block, which makes
    // lookups there fall back to the nearest stored row.
    void SetUp() override
    {
        GainConst300::SetUp();
        board_.plan({GainBoard::row(0, 0.95e9, 1, 1), GainBoard::row(0.95e9, 1e9, 2, 1), GainBoard::row(1e9, 3e9, 2, 1),
                     GainBoard::row(3e9, 6e9, 3, 1)});
        stored_ = {GainBoard::row(0, 0.95e9, 1, 1), GainBoard::row(1e9, 3e9, 2, 1)};
        // The step from 4 to 10 sits between the last point of A and the first of B, so taking
        // points from the wrong side of the edge shifts the result clearly. Path 3 gets the same
        // curve raised by 20, which tells its table from the others.
        const std::vector<float> g = {1, 2, 4, 10, 12, 15, 19, 24};
        std::vector<std::vector<float>> t(4, g);
        for (auto& v : t[3])
            v += 20.0f;
        const Payload p = block5(1, stored_, kFreqs, t);
        ASSERT_EQ(k_.DeserializePayload(p.b.data(), static_cast<std::int32_t>(p.b.size())), 0);
    }
    // Indices 0 to 2 lie in band A and 3 to 7 in band B; the windows in the tests are given as
    // these indices.
    const std::vector<double> kFreqs = {0.1e9, 0.5e9, 0.9e9, 1.0e9, 1.5e9, 2.0e9, 2.5e9, 2.9e9};
    const std::vector<double> kGains = {1, 2, 4, 10, 12, 15, 19, 24};
    // The calibration object keeps the board's address, so board_ must stay declared before k_.
    GainBoard board_ {dm_};
    std::vector<KVX_API::BandPlanEntry> stored_;
    RFPathGainCalibConstant k_ {&board_, nullptr};
};

TEST_F(PathGainWindows, WindowsStayInsideTheBand)
{
    // Both window ends are inclusive, hence the + 1 on the end iterators.
    auto pts = [&](std::size_t a, std::size_t b, double f) {
        return hermite(std::vector<double>(kFreqs.begin() + a, kFreqs.begin() + b + 1),
                       std::vector<double>(kGains.begin() + a, kGains.begin() + b + 1), f);
    };
    struct Case {
        const char* what;
        double f;
        std::size_t a, b;
    };
    // At 2.2 GHz the point below is index 5 (2.0 GHz), so the window runs from 4 to 7. At 0.6 GHz
    // the point below is index 1; index 3 would already be B's, so the window ends at 2. At 0.98
    // GHz B's start is 20 MHz away and A's stop 30 MHz, so B's first two points are extrapolated
    // downwards, and at 3.5 GHz B's last two are extrapolated upwards.
    const Case cases[] = {
        {"inside B: k-1 to k+2", 2.2e9, 4, 7},
        {"inside B on a point", 1.5e9, 3, 6},
        {"inside A: the first band's window starts at index 1, ends before B", 0.6e9, 1, 2},
        {"below B's first point (nearest row B)", 0.98e9, 3, 4},
        {"above B's edge, another band (nearest row B)", 3.5e9, 6, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(k_.GetPathGainByIndex(1, c.f), pts(c.a, c.b, c.f), 1e-9);
    }
    EXPECT_NEAR(k_.GetPathGainByIndex(3, 2.2e9), pts(4, 7, 2.2e9) + 20.0, 1e-6);
    // Attenuator off with both amplifiers on is path 3, so the call by flags and the call by index
    // must agree exactly.
    EXPECT_EQ(k_.GetPathGain(false, true, true, 2.2e9), k_.GetPathGainByIndex(3, 2.2e9));
    // Continuity stops at the band edge: just below 1 GHz the window is B's (nearest row)
    // and never mixes A's points.
    EXPECT_GT(k_.GetPathGainByIndex(1, 0.999e9), 9.0);
}

TEST_F(PathGainWindows, BandEdgesAndNearestRows)
{
    double lo = -1, hi = -1;
    EXPECT_TRUE(k_.GetBandEdges(2e9, &lo, &hi));
    EXPECT_EQ(lo, 1e9);
    EXPECT_EQ(hi, 3e9);
    // Rows are half-open, so A does not hold 0.95 GHz. The distance to A's stop is 0 and to B's
    // start 50 MHz, which makes A the nearest row.
    EXPECT_TRUE(k_.GetBandEdges(0.95e9, &lo, &hi)) << "A's upper edge belongs to the next band";
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 0.95e9) << "no stored row holds it: the nearest edge is A's (first found on a tie)";
    EXPECT_TRUE(k_.GetBandEdges(0.98e9, &lo, &hi));
    EXPECT_EQ(lo, 1e9) << "B's start is nearer than A's stop";
    // Above the stored rows B's stop is the closest edge, so the last band answers however far
    // away the frequency is.
    EXPECT_TRUE(k_.GetBandEdges(7e9, &lo, &hi));
    EXPECT_EQ(hi, 3e9);
    // Either output may be null when the caller does not want it.
    EXPECT_TRUE(k_.GetBandEdges(1e9, nullptr, nullptr));

    // Without stored rows the call still returns true and reports 0 for both edges, so the return
    // value alone does not tell a caller that a band was found.
    RFPathGainCalibConstant empty(&board_, nullptr);
    EXPECT_TRUE(empty.GetBandEdges(2e9, &lo, &hi));
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 0.0);
}

TEST_F(PathGainWindows, NominalWhenNotInForceOrTablesDisagree)
{
    // Nothing was loaded into this object, so its gains come from the board's level constants and
    // band plan.
    RFPathGainCalibConstant fresh(&board_, nullptr);
    // Nominal gains of the model: attenuator path, bare, ME amplifier, both amplifiers.
    const double nominal[4] = {-5.3 - 14.6, -5.3, -5.3 + 12.4, -5.3 + 12.4 + 14.6};
    // Index 2 is the board's 1 to 3 GHz row. Moving it to first IF path 0 adds 5.3 to the nominal
    // gain there: path 0 gives -5.3 - 14.6 = -19.9 at 0.5 GHz and -14.6 at 2 GHz.
    board_.bands[2].FirstIFPath = 0;
    for (int p = 0; p < 4; ++p) {
        EXPECT_DOUBLE_EQ(fresh.GetPathGainByIndex(p, 0.5e9), nominal[p]);
        EXPECT_DOUBLE_EQ(fresh.GetPathGainByIndex(p, 2e9), nominal[p] + 5.3) << "the plan takes the first IF path 0";
    }
    EXPECT_DOUBLE_EQ(fresh.GetPathGainByIndex(4, 0.5e9), nominal[1]) << "path index 4 answers path 1's nominal gain";
    // Attenuator and preamplifier together match none of the four stored paths, and index 4 stands
    // for that.
    EXPECT_EQ(fresh.GetPathIndex(true, true, false), 4);
    // A loaded calibration does not change the answer for an index outside 0 to 3; it is still the
    // bare path's -5.3.
    EXPECT_DOUBLE_EQ(k_.GetPathGainByIndex(4, 0.5e9), nominal[1]);
    EXPECT_DOUBLE_EQ(k_.GetPathGainByIndex(-1, 0.5e9), nominal[1]);

    // A calibration that replaced the axis but not every table reads those tables as nominal.
    const double axis[3] = {1e9, 2e9, 3e9};
    // The axis shrinks from eight points to three while the gain tables keep eight values. Table 1
    // is then replaced and fits again, so path 1 reads 8 at its 2 GHz point; path 0 has eight
    // gains for three frequencies and falls back to the nominal -14.6.
    ASSERT_EQ(k_.SetFrequencies(3, axis), 0);
    const float g[3] = {7, 8, 9};
    ASSERT_EQ(k_.SetGainTable(1, 3, g), 0);
    EXPECT_DOUBLE_EQ(k_.GetPathGainByIndex(0, 2e9), nominal[0] + 5.3);
    EXPECT_NEAR(k_.GetPathGainByIndex(1, 2e9), 8.0, 1e-9);

    // An axis needs at least one point and strictly rising frequencies; equal neighbours are
    // refused as well, since an interval of width 0 cannot be interpolated.
    const double down[3] = {1e9, 3e9, 2e9}, flat[2] = {1e9, 1e9};
    EXPECT_EQ(k_.SetFrequencies(3, down), 302);
    EXPECT_EQ(k_.SetFrequencies(2, flat), 302);
    EXPECT_EQ(k_.SetFrequencies(0, axis), 302);
    // Path indices stop at 3, and neither an empty table nor a null one is accepted.
    EXPECT_EQ(k_.SetGainTable(4, 3, g), 302);
    EXPECT_EQ(k_.SetGainTable(0, 0, g), 302);
    EXPECT_EQ(k_.SetGainTable(0, 3, nullptr), 302);
}

TEST_F(GainConst300, FirstIFPathOffsetFromTheSplitOrTheModel)
{
    GainBoard board(dm_);
    // The last two rows share filter band 2 and differ in first IF path. That split is what lets
    // the offset be measured from the calibration itself.
    board.plan({GainBoard::row(0, 1e9, 1, 1), GainBoard::row(1e9, 2e9, 2, 1), GainBoard::row(2e9, 3e9, 2, 0)});
    const std::vector<double> f = {0.5e9, 1.2e9, 1.6e9, 1.9e9, 2.1e9, 2.5e9, 2.9e9};
    // The gain jumps from 3 at 1.9 GHz to 10 at 2.1 GHz, so the step at the 2 GHz split is
    // measured between two separate windows.
    const std::vector<float> g = {0, 1, 2, 3, 10, 11, 12};
    RFPathGainCalibConstant k(&board, nullptr);
    EXPECT_DOUBLE_EQ(k.GetFirstIFPathOffset(), 5.3) << "nominal: the gain model's step";
    const Payload split = block5(1, board.bands, f, std::vector<std::vector<float>>(4, g));
    ASSERT_EQ(k.DeserializePayload(split.b.data(), static_cast<std::int32_t>(split.b.size())), 0);
    // Row 2 continues band 2 on first IF path 0: gain at its start minus just below it.
    const double expected = k.GetPathGainByIndex(1, 2e9) - k.GetPathGainByIndex(1, 2e9 - 10.0);
    EXPECT_DOUBLE_EQ(k.GetFirstIFPathOffset(), expected);
    // Both sides of the comparison above come from the same object; this bound makes sure the step
    // is a real one and not 0 on both sides.
    EXPECT_GT(expected, 5.0);

    auto noSplit = board.bands;
    // With another filter band the row no longer continues its neighbour, so there is no split to
    // measure and the model's 5.3 comes back. The new payload replaces the earlier one in the same
    // object.
    noSplit[2].FilterBand = 3;
    const Payload plain = block5(1, noSplit, f, std::vector<std::vector<float>>(4, g));
    ASSERT_EQ(k.DeserializePayload(plain.b.data(), static_cast<std::int32_t>(plain.b.size())), 0);
    EXPECT_DOUBLE_EQ(k.GetFirstIFPathOffset(), 5.3);
}

TEST_F(GainConst300, PathSettingsReferenceLevelsAndTables)
{
    GainBoard board(dm_);
    RFPathGainCalibConstant k(&board, nullptr);
    // Columns are attenuator, preamplifier and ME amplifier, and the row number is the path index.
    // Path 2 has the ME amplifier alone and path 3 has both.
    const bool flags[4][3] = {{true, false, false}, {false, false, false}, {false, false, true}, {false, true, true}};
    // Worked through: path 0 gives -31 + 14.6 = -16.4, cut to -16; path 2 gives -31 - 12.4 =
    // -43.4, cut to -43; path 3 gives -31 - 12.4 - 14.6 = -58. Truncation goes towards zero, so
    // rounding down would turn -16.4 into -17 and fail here.
    const float refs[4] = {-16.0f, -31.0f, -43.0f, -58.0f};  // x = -31: trunc(x - stage gains)
    for (int p = 0; p < 4; ++p) {
        bool a = false, pre = false, me = false;
        ASSERT_EQ(k.GetPathSettings(p, &a, &pre, &me), 0);
        // Settings and index are inverse to each other for the four paths.
        EXPECT_EQ(k.GetPathIndex(a, pre, me), p);
        EXPECT_EQ((std::vector<bool> {a, pre, me}), (std::vector<bool> {flags[p][0], flags[p][1], flags[p][2]}));
        float dBm = 0;
        ASSERT_EQ(k.GetRefLevel(p, &dBm), 0);
        EXPECT_EQ(dBm, refs[p]);
    }
    bool b = false;
    float dBm = 0;
    // One variable can serve as all three outputs because the call is refused.
    EXPECT_EQ(k.GetPathSettings(4, &b, &b, &b), 302);
    EXPECT_EQ(k.GetPathSettings(0, nullptr, &b, &b), 302);
    EXPECT_EQ(k.GetRefLevel(4, &dBm), 302);

    // The setters accept two frequencies and a table of three gains without complaint, since axis
    // and tables are replaced one call at a time. The mismatch shows only when the data are read
    // or written.
    const double axis[2] = {1e9, 2e9};
    const float g[3] = {1, 2, 3};
    ASSERT_EQ(k.SetFrequencies(2, axis), 0);
    ASSERT_EQ(k.SetGainTable(2, 3, g), 0);
    std::int32_t n = 0;
    float* gains = nullptr;
    double* freqs = nullptr;
    // The getter allocates both arrays and the caller owns them, so they are handed to array smart
    // pointers before an assertion can leave the test.
    ASSERT_EQ(k.GetGainTable(2, &n, &gains, &freqs), 0);
    const std::unique_ptr<float[]> og(gains);
    const std::unique_ptr<double[]> of(freqs);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(gains[2], 3.0f);
    EXPECT_EQ(freqs[1], 2e9);
    EXPECT_EQ(freqs[2], 0.0) << "as many frequencies as gains, the missing ones 0";
    EXPECT_EQ(k.GetGainTable(2, &n, nullptr, nullptr), 302);
    EXPECT_EQ(k.GetGainTable(-1, &n, &gains, nullptr), 302);
    std::uint8_t* raw = nullptr;
    std::int32_t size = 0;
    // A mismatch of this kind can be held in memory but not written, which keeps an inconsistent
    // block out of storage.
    EXPECT_EQ(k.SerializePayload(&raw, &size), 3308) << "tables of another length than the axis";
}

// ---- temperature drift ---------------------------------------------------------------------

class Drift : public GainConst300 {
protected:
    // A board of the given revision, aligned at t (no alignment when t is NaN).
    std::unique_ptr<RFPathGainNormCalibConstant> make(GainBoard& board, double t, bool split = false)
    {
        auto k = std::make_unique<RFPathGainNormCalibConstant>(&board, nullptr);
        // On the older board the flag chooses between variants B and C; on revision 7 it makes no
        // difference, as the variant table below shows.
        k->SetSplitBandPlan(split);
        // NaN leaves the alignment unset, the state in which no normalisation is applied.
        if (!std::isnan(t))
            k->SetAlignmentTemperature(t);
        return k;
    }
    GainBoard above6_ {dm_, 7};
    GainBoard older_ {dm_, 5};
};

TEST_F(Drift, ValuesAtTheTemperaturePointsWithTheVariantsOffset)
{
    struct Variant {
        const char* name;
        GainBoard* board;
        bool split;
        // t holds the five temperature points, and the other two arrays the drift at those points
        // for path 1 in the first band and path 3 in the last band. c is the constant added on
        // top.
        std::array<double, 5> t, path1First, path3Last;
        double lastBandFreq, c;
    };
    // Revision 7 takes variant A whatever the split flag says; revision 5 takes B with the flag
    // and C without it. The middle drift value is 0 in all of them, so the third temperature point
    // leaves just c. Example for C at 16.93 degrees: 1.561 - 0.1 = 1.461.
    const Variant variants[] = {
        {"A",
         &above6_,
         false,
         {-5.05, 14.91, 32.24, 43.78, 58.74},
         {2.74, 1.48, 0.0, -1.04, -2.30},
         {4.49, 2.43, 0.0, -1.64, -3.65},
         6.0e9,
         -0.1},
        {"A (split ignored)",
         &above6_,
         true,
         {-5.05, 14.91, 32.24, 43.78, 58.74},
         {2.74, 1.48, 0.0, -1.04, -2.30},
         {4.49, 2.43, 0.0, -1.64, -3.65},
         6.0e9,
         -0.1},
        {"B",
         &older_,
         true,
         {-5.7, 15.5, 28.5, 44.0, 58.0},
         {2.57, 1.07, 0.0, -1.70, -3.02},
         {3.62, 1.49, 0.0, -2.32, -3.95},
         6.0e9,
         0.47},
        {"C",
         &older_,
         false,
         {-3.672, 16.93, 34.282, 45.85, 61.3},
         {3.216, 1.561, 0.0, -1.407, -2.949},
         {4.317, 2.063, 0.0, -2.140, -4.389},
         6.0e9,
         -0.1},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        for (std::size_t i = 0; i < 5; ++i) {
            // Aligning exactly on a table temperature makes the expected value a table entry, so
            // no interpolation enters the comparison.
            const auto k = make(*v.board, v.t[i], v.split);
            EXPECT_NEAR(k->GetGainNormalization(100e6, 1), v.path1First[i] + v.c, 1e-9);
            EXPECT_NEAR(k->GetGainNormalization(v.lastBandFreq, 3), v.path3Last[i] + v.c, 1e-9);
            EXPECT_NEAR(k->GetGainNormalization(100e6, 2), v.c, 1e-9) << "undocumented rows are 0";
        }
    }
}

TEST_F(Drift, BandsSegmentsAndTheCases)
{
    // Variant A, path 1, first band (22 to 700 MHz), aligned at 70 deg C: above T[4], the
    // segment (3, 4) extrapolates.
    const double slope = (-2.30 + 1.04) / (58.74 - 43.78);
    // The slope is -1.26 / 14.96, about -0.0842 per degree. At 70 degrees, 11.26 above the last
    // point, it adds about -0.948, so the result is -2.30 - 0.948 - 0.1, about -3.348.
    auto k = make(above6_, 70.0);
    EXPECT_NEAR(k->GetGainNormalization(699.99e6, 1), -2.30 + slope * (70.0 - 58.74) - 0.1, 1e-9);
    // Path 1 has no drift values in the second band, so just the offset remains.
    EXPECT_NEAR(k->GetGainNormalization(700e6, 1), -0.1, 1e-9) << "an upper band edge belongs to the next band";
    EXPECT_NEAR(k->GetGainNormalization(22e6, 1), -2.30 + slope * (70.0 - 58.74) - 0.1, 1e-9);
    // Below 22 MHz the result is exactly 0: not even the offset is applied, unlike a band whose
    // drift row is 0.
    EXPECT_EQ(k->GetGainNormalization(21.9e6, 1), 0.0) << "below the first band";
    EXPECT_NEAR(k->GetGainNormalization(9e9, 3), -3.65 + (-3.65 + 1.64) / (58.74 - 43.78) * (70.0 - 58.74) - 0.1, 1e-9)
        << "above the last band: the last band";
    // A path index outside 0 to 3 also gives a plain 0 without the offset.
    EXPECT_EQ(k->GetGainNormalization(100e6, 4), 0.0);
    EXPECT_EQ(k->GetGainNormalization(100e6, -1), 0.0);
    // Below T[0] the segment (0, 1).
    k = make(above6_, -15.0);
    // Here the first segment is extended 9.95 degrees downwards: 2.74 + 0.628 - 0.1, about 3.268.
    EXPECT_NEAR(k->GetGainNormalization(100e6, 1), 2.74 + (1.48 - 2.74) / (14.91 + 5.05) * (-15.0 + 5.05) - 0.1, 1e-9);

    // The calibration temperature of a newer board replaces the constant offset.
    k = make(above6_, 14.91);
    // With a calibration temperature the result is the drift at alignment minus the drift at
    // calibration, 1.48 + 1.04 = 2.52, and the -0.1 is dropped. Equal temperatures therefore
    // cancel to 0.
    k->SetCalTemperature(43.78);
    EXPECT_NEAR(k->GetGainNormalization(100e6, 1), 1.48 - (-1.04), 1e-9);
    k->SetAlignmentTemperature(43.78);
    EXPECT_NEAR(k->GetGainNormalization(100e6, 1), 0.0, 1e-9) << "aligned at the calibration temperature";
    auto older = make(older_, 15.5, true);
    older->SetCalTemperature(43.78);
    EXPECT_NEAR(older->GetGainNormalization(100e6, 1), 1.07 + 0.47, 1e-9) << "older boards keep the constant";

    // Each condition that switches normalisation off gives exactly 0, whereas a zero drift row
    // would leave -0.1; the exact comparison tells the two apart.
    EXPECT_EQ(make(above6_, std::nan(""))->GetGainNormalization(100e6, 1), 0.0) << "no alignment since connect";
    EXPECT_EQ(make(above6_, 250.0)->GetGainNormalization(100e6, 1), 0.0) << "implausible temperature";
    // The override counts only with its Set flag raised. Turned off it gives 0, and turned on it
    // gives the usual 1.48 - 0.1 = 1.38.
    above6_.file.overrides.ApplyGainAlignSet = true;
    above6_.file.overrides.ApplyGainAlign = false;
    EXPECT_EQ(make(above6_, 14.91)->GetGainNormalization(100e6, 1), 0.0) << "APPLYGAINALIGN 0";
    above6_.file.overrides.ApplyGainAlign = true;
    EXPECT_NEAR(make(above6_, 14.91)->GetGainNormalization(100e6, 1), 1.38, 1e-9);
    above6_.HwConfigFile = nullptr;
    EXPECT_EQ(make(above6_, 14.91)->GetGainNormalization(100e6, 1), 0.0) << "no override-file object";

    // The connect-time reset turns the drift off again.
    k = make(older_, 15.5);
    // The alignment temperature was set before this reset, yet the result is 0 until a drift table
    // arrives. The check after that asks just for a value other than 0, which the offset alone can
    // satisfy.
    k->ResetToBandPlan();
    EXPECT_EQ(k->GetGainNormalization(100e6, 1), 0.0);
    Numa::MatReal32 m(1, 1);
    EXPECT_EQ(k->SetDriftTable(m), 0);
    EXPECT_NE(k->GetGainNormalization(100e6, 1), 0.0) << "a drift table turns it on";
    // A matrix without elements is refused.
    EXPECT_EQ(k->SetDriftTable(Numa::MatReal32()), 302);
}

// KVX_DATA_DIR for the guard's lifetime.
class ScopedDataDir {
public:
    // The environment belongs to the whole process, so the variable must be gone before a later
    // test looks for its data files. The destructor clears it and does not bring back an earlier
    // value, so guards must not be nested.
    explicit ScopedDataDir(const std::string& dir) { ::setenv("KVX_DATA_DIR", dir.c_str(), 1); }
    ~ScopedDataDir() { ::unsetenv("KVX_DATA_DIR"); }
};

TEST_F(Drift, ShippedFileHoldsTheDocumentedRowsAndZeros)
{
    const std::filesystem::path shipped = kvx::platform::dataFile(kGainDriftFile);
    ASSERT_FALSE(shipped.empty());
    std::ifstream in(shipped);
    std::string first;
    std::getline(in, first);
    // rfind with start position 0 can match only at the beginning, so this is a starts-with check.
    EXPECT_EQ(first.rfind("# PLACEHOLDER", 0), 0u);
    const GainDriftTables t = LoadGainDriftTables();
    // Variants A and C have 14 bands and B has 13, so B's last band is index 12. Row takes the
    // path and then the band, and its subscript is the temperature point.
    ASSERT_EQ(t[kDriftA].bandTops.size(), 14u);
    ASSERT_EQ(t[kDriftB].bandTops.size(), 13u);
    EXPECT_EQ(t[kDriftB].bandTops[2], 2340e6);
    EXPECT_EQ(t[kDriftC].Row(1, 0)[0], 3.216);
    EXPECT_EQ(t[kDriftB].Row(3, 12)[4], -3.95);
    // The total catches a stray value in a row that should be zero: three variants with two rows
    // each, and four values a row because the middle one is 0, make 24.
    std::size_t nonZero = 0;
    for (const auto& v : t)
        for (const auto& r : v.rows)
            for (double x : r)
                nonZero += x != 0.0 ? 1 : 0;
    EXPECT_EQ(nonZero, 6u * 4u) << "two rows a variant, four non-zero values each";
}

TEST_F(Drift, MalformedFilesGiveZeroRowsAndALogLine)
{
    std::string good;
    // Every variant, path and band combination gets one row, 56 + 52 + 56 = 164 in all, because
    // the parser demands a complete set.
    for (char v : {'A', 'B', 'C'})
        for (int p = 0; p < 4; ++p)
            for (int b = 0; b < (v == 'B' ? 13 : 14); ++b)
                good += std::string(1, v) + " " + std::to_string(p) + " " + std::to_string(b) + " 1 2 0 -1 -2\n";
    GainDriftTables t;
    std::size_t bad = 99;
    // The comment and the blank line in front show that the parser skips both. The 99 is a marker
    // no case expects, so a line number left unset would show.
    ASSERT_TRUE(ParseGainDriftTables("# header\n\n" + good, t, &bad));
    EXPECT_EQ(t[kDriftB].Row(2, 7)[4], -2.0);
    struct Case {
        const char* what;
        std::string text;
        std::size_t line;
    };
    const Case cases[] = {
        {"missing row", good.substr(good.find('\n') + 1), 0},
        {"duplicate row", "A 0 0 1 2 0 -1 -2\n" + good, 2},
        {"band past the variant's", "B 0 13 1 2 0 -1 -2\n" + good, 1},
        {"four values", "A 0 0 1 2 0 -1\n", 1},
        {"six values", "A 0 0 1 2 0 -1 -2 3\n", 1},
        {"not a number", "A 0 0 1 x 0 -1 -2\n", 1},
        {"infinite", "A 0 0 1 inf 0 -1 -2\n", 1},
        {"variant D", "D 0 0 1 2 0 -1 -2\n", 1},
        {"path 4", "A 4 0 1 2 0 -1 -2\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bad = 99;
        EXPECT_FALSE(ParseGainDriftTables(c.text, t, &bad));
        EXPECT_EQ(bad, c.line);
        // On entry to the first case t still holds the good tables, so zeros here show that a
        // failed parse clears them instead of leaving old or partly read rows.
        for (const auto& v : t)
            for (const auto& r : v.rows)
                EXPECT_EQ(r, (std::array<double, 5> {}));
    }

    const std::filesystem::path dir = kvx::platform::settingsRoot() / "data";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loader opens it.
    std::ofstream(dir / kGainDriftFile) << "# PLACEHOLDER\nA 0 0 1 2\n";
    const ScopedDataDir guard(dir.string());
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
    t = LoadGainDriftTables();
    EXPECT_EQ(t[kDriftA].Row(1, 0)[0], 0.0);
    auto k = std::make_unique<RFPathGainNormCalibConstant>(&above6_, nullptr);
    k->SetAlignmentTemperature(14.91);
    // A file that cannot be parsed does not switch normalisation off: the drift terms become 0 and
    // the constant -0.1 is still applied.
    EXPECT_NEAR(k->GetGainNormalization(100e6, 1), -0.1, 1e-12) << "no drift, the offset only";
}

// ---- decoders ------------------------------------------------------------------------------

TEST_F(GainConst300, DecodersRefuseWhatDoesNotHoldTogether)
{
    GainBoard board(dm_);
    board.plan({GainBoard::row(0, 1e9, 1, 1), GainBoard::row(1e9, 3e9, 2, 0)});
    const std::vector<double> f = {0.5e9, 2e9};
    const std::vector<std::vector<float>> t(4, {1.0f, 2.0f});
    // Every call starts from a sound block and changes one aspect, so a refusal can be traced to
    // that edit. The offsets are those of block5's header: 8 is the band count, 12 the frequency
    // offset, 16 the frequency count, 24 the table count and 28 the points per table.
    auto b5 = [&](auto edit) {
        Payload p = block5(1, board.bands, f, t);
        edit(p);
        return p.b;
    };
    // Block 6/8 layout: R rows of C points.
    auto ifResp = [](std::int32_t version, std::int32_t R, std::int32_t C) {
        Payload p;
        // The header takes 20 bytes and a row 40, four doubles and two words, so two rows of three
        // points put the values at byte 100 and end at 124.
        p.i32(version).i32(R).i32(C).i32(20).i32(20 + 40 * R);
        for (std::int32_t r = 0; r < R; ++r)
            p.f64(1e9).f64(-1e6).f64(1e4).f64(0.0).i32(1).i32(0);
        for (std::int32_t i = 0; i < R * C; ++i)
            p.f32(static_cast<float>(i));
        return p.b;
    };
    auto b7 = [](std::int32_t version, std::vector<double> freqs) {
        const auto F = static_cast<std::int32_t>(freqs.size());
        Payload p;
        p.i32(version).i32(1).i32(F).i32(24).i32(24 + 8 * F).i32(24 + 56 * F).f64s(freqs);
        for (std::int32_t i = 0; i < F; ++i)
            p.f64(0).f64(1e9).i32(0).i32(1).i32(1).i32(1).i32(1).i32(0).i32(0).i32(0).i32(0);
        for (std::int32_t i = 0; i < F; ++i)
            p.f32(0.5f);
        return p.b;
    };
    const Bytes whole5 = b5([](Payload&) {});
    struct Case {
        const char* what;
        int block;
        Bytes bytes;
    };
    // The large numbers aim at size arithmetic. A frequency offset of 0x7ffffff0 plus two doubles
    // is 0x80000000, just beyond a signed 32-bit integer. The huge counts change both fields
    // together, so the equal-count rule holds and the length check has to refuse them.
    const Case cases[] = {
        {"block 5 version 2", 5, b5([](Payload& p) { p.at(0, 2); })},
        {"block 5 three tables", 5, b5([](Payload& p) { p.at(24, 3); })},
        {"block 5 points differ from frequencies", 5, b5([](Payload& p) { p.at(28, 1); })},
        {"block 5 without band rows", 5, b5([](Payload& p) { p.at(8, 0); })},
        {"block 5 negative band rows", 5, b5([](Payload& p) { p.at(8, -1); })},
        {"block 5 band rows past the end", 5, b5([](Payload& p) { p.at(8, 0x7fffffff); })},
        {"block 5 frequencies past the end", 5, b5([](Payload& p) { p.at(12, 0x7ffffff0); })},
        {"block 5 huge counts", 5, b5([](Payload& p) { p.at(16, 0x7fffffff).at(28, 0x7fffffff); })},
        {"block 5 falling axis", 5, block5(1, board.bands, {2e9, 0.5e9}, t).b},
        {"block 5 cut short", 5, Bytes(whole5.begin(), whole5.end() - 1)},
        {"block 5 header only", 5, Bytes(whole5.begin(), whole5.begin() + 30)},
        {"block 6 version 0", 6, ifResp(0, 2, 3)},
        {"block 6 no rows", 6, ifResp(1, 0, 3)},
        {"block 6 table past the end", 6,
         [&] {
             // Dropping 4 bytes removes exactly the last value, so the block is short by one
             // element.
             auto b = ifResp(1, 2, 3);
             b.resize(b.size() - 4);
             return b;
         }()},
        {"block 8 three rows", 8, ifResp(1, 3, 3)},
        {"block 8 one row", 8, ifResp(1, 1, 3)},
        {"block 8 version 2", 8, ifResp(2, 2, 3)},
        {"block 8 huge table", 8,
         [&] {
             Payload p;
             p.b = ifResp(1, 2, 3);
             // Two rows of 0x40000000 floats need 2^33 bytes, which wraps to 0 in 32 bits; the
             // bounds check needs wider arithmetic to notice.
             p.at(8, 0x40000000);
             return p.b;
         }()},
        {"block 7 version 1", 7, b7(1, {1e9, 2e9})},
        {"block 7 flat axis", 7, b7(0, {1e9, 1e9})},
        {"block 7 no frequencies", 7, b7(0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CalibConstantBase> k;
        switch (c.block) {
        case 5:
            k = std::make_unique<RFPathGainCalibConstant>(&board, nullptr);
            break;
        case 6:
            k = std::make_unique<IFChanRespCalibConstant>(&board, nullptr);
            break;
        case 7:
            k = std::make_unique<RFPathGainNormCalibConstant>(&board, nullptr);
            break;
        // Block 8 is the remaining number in the case list.
        default:
            k = std::make_unique<IFChanRespNormCalibConstant>(&board, nullptr);
            break;
        }
        const Bytes good = c.block == 5 ? b5([](Payload&) {}) : c.block == 7 ? b7(0, {1e9, 2e9}) : ifResp(1, 2, 3);
        // A sound payload is loaded first, so there are contents a refused one could damage.
        ASSERT_EQ(k->DeserializePayload(good.data(), static_cast<std::int32_t>(good.size())), 0);
        std::uint8_t* raw = nullptr;
        std::int32_t size = 0;
        ASSERT_EQ(k->SerializePayload(&raw, &size), 0);
        // The serialised bytes serve as a snapshot. The serializer allocates the buffer and the
        // caller frees it with delete[].
        const Bytes before(raw, raw + size);
        delete[] raw;
        EXPECT_EQ(k->DeserializePayload(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), 3307);
        ASSERT_EQ(k->SerializePayload(&raw, &size), 0);
        EXPECT_EQ(Bytes(raw, raw + size), before) << "the previous contents stay";
        delete[] raw;
        // The block 6 object keeps its contents after a refusal but no longer counts as loaded,
        // while the others stay in force.
        EXPECT_EQ(k->IsLoaded(), c.block != 6) << "block 6 is out of force after a refused payload";
    }
}

TEST_F(GainConst300, NormalisationRowsAreReversedOnReadAndStoredAsRead)
{
    GainBoard board(dm_);
    IFChanRespNormCalibConstant k(&board, nullptr);
    Payload p;
    // Two rows of three points: the rows start at byte 20 and the values at 100.
    p.i32(1).i32(2).i32(3).i32(20).i32(100);
    p.f64(2.4e9).f64(-1e6).f64(1e6).f64(12.5).i32(1).i32(0);
    p.f64(1.2e9).f64(-2e6).f64(2e6).f64(0.0).i32(0).i32(0);
    p.f32s({1, 2, 3, 4, 5, 6});
    // The second pass loads into an object that already holds reversed rows, so a reversal carried
    // over from the first pass would show as the wrong order.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(k.DeserializePayload(p.b.data(), static_cast<std::int32_t>(p.b.size())), 0);
        std::int32_t n = 0;
        double *f = nullptr, cf = 0, first = 0, step = 0, off = 0;
        float* v = nullptr;
        bool side = false, second = false;
        ASSERT_EQ(k.GetRowDetails(1, &n, &f, &v, &cf, &first, &step, &off, &side, &second), 0);
        const std::unique_ptr<double[]> of(f);
        const std::unique_ptr<float[]> ov(v);
        ASSERT_EQ(n, 3);
        // Row 1 is stored as 4, 5, 6 and read back to front. The frequency axis is not reversed:
        // it is the first offset plus i times the step, so -2 MHz, 0 and 2 MHz.
        EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float> {6, 5, 4})) << "pass " << pass;
        EXPECT_EQ(std::vector<double>(f, f + 3), (std::vector<double> {-2e6, 0.0, 2e6}));
        EXPECT_EQ(cf, 1.2e9);
        EXPECT_TRUE(second);
        EXPECT_FALSE(side);
        std::uint8_t* raw = nullptr;
        std::int32_t size = 0;
        ASSERT_EQ(k.SerializePayload(&raw, &size), 0);
        EXPECT_EQ(Bytes(raw, raw + size), p.b) << "a store after a load writes the block unchanged";
        delete[] raw;
    }
    // A row set anew is stored as held.
    const Numa::VecReal32 row {7, 8, 9};
    // This row replaces a loaded one and must come out as 7, 8, 9; reversing it on the way out, as
    // for rows read from a block, would be wrong.
    ASSERT_EQ(k.SetRow(0, row, 1e9, 0.0, 1.0, 0.0, true), 0);
    std::uint8_t* raw = nullptr;
    std::int32_t size = 0;
    ASSERT_EQ(k.SerializePayload(&raw, &size), 0);
    // The expected block differs from the loaded one in two places: the first row record at bytes
    // 20 to 59 and its three values at 100 to 111. Comparing all bytes also proves that row 1 is
    // untouched.
    Payload expected = p;
    for (std::size_t i = 0; i < 40; ++i)
        expected.b[20 + i] = 0;
    Payload rec;
    rec.f64(1e9).f64(0.0).f64(1.0).f64(0.0).i32(1).i32(0);
    std::copy(rec.b.begin(), rec.b.end(), expected.b.begin() + 20);
    Payload vals;
    vals.f32s({7, 8, 9});
    std::copy(vals.b.begin(), vals.b.end(), expected.b.begin() + 100);
    EXPECT_EQ(Bytes(raw, raw + size), expected.b);
    delete[] raw;

    const Numa::VecReal32 shortRow {1, 2};
    // The table has two rows, so valid indices are 0 and 1, and a new row must match the table's
    // three columns.
    EXPECT_EQ(k.SetRow(2, row, 1e9, 0, 1, 0, false), 302);
    EXPECT_EQ(k.SetRow(-1, row, 1e9, 0, 1, 0, false), 302);
    EXPECT_EQ(k.SetRow(1, shortRow, 1e9, 0, 1, 0, false), 302);
    // The row count is fixed at two, and a table without columns is refused.
    EXPECT_EQ(k.SetTableSize(3, 10), 302);
    EXPECT_EQ(k.SetTableSize(2, 0), 302);

    IFChanRespNormCalibInfo info {};
    ASSERT_EQ(k.GetCalibInfo(&info), 0);
    EXPECT_EQ(info.bandFreqA, 2.16e9);
    EXPECT_EQ(info.bandFreqB, 1.28e9);
    // The split flag swaps the pair of band frequencies that the object reports, without another
    // load.
    k.SetSplitBandPlan(true);
    ASSERT_EQ(k.GetCalibInfo(&info), 0);
    EXPECT_EQ(info.bandFreqA, 1.88e9);
    EXPECT_EQ(info.bandFreqB, 4.2e9);
    k.Reset();
    EXPECT_FALSE(k.IsSplitBandPlan());
    EXPECT_TRUE(k.IsLoaded()) << "the reset clears the split flag only";
}

}  // namespace
}  // namespace kvx::family300test
