// The 500/600 channel correction's state, loaders and channel response: a fresh
// correction, what each loader stores, the reported response in the cases whose answer
// is known in closed form, when the response is recomputed, the LF and HDR paths, the
// shared minimum phase, and short or hostile data.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/calkit/correction_design.hpp"
#include "common/external_correction_base.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "numa/FFT.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "test_root.hpp"
#include "toolbelt/Log.hpp"
#include "tests/support/log_text.hpp"

namespace {

using KVX500_API::ChannelCorrection;
using Numa::VecReal32;
using Numa::VecReal64;

constexpr double kRef = 28e6;  // the IF response's reference frequency

// Returns n values first, first + step and so on; the last is first + (n - 1) * step.
VecReal64 ramp(std::size_t n, double first, double step)
{
    VecReal64 v;
    v.Ramp(n, first, step);
    return v;
}

// An IF response across +-20 MHz of the reference, 1 MHz apart, with slope and ripple.
struct IFRow {
    // 8 to 48 MHz, which puts index 20 exactly on the reference.
    VecReal64 freqs = ramp(41, kRef - 20e6, 1e6);
    // Slope and ripple make the row asymmetric, so a reversed result cannot pass for an upright
    // one. Its value at index 20 is about 0.016 dB and not zero, so forgetting to refer the report
    // to the middle shows as well.
    VecReal64 values = [] {
        VecReal64 v(41);
        for (std::size_t k = 0; k < v.GetSize(); ++k)
            v[k] = 0.02 * static_cast<double>(k) + 0.4 * std::sin(static_cast<double>(k) / 4.0);
        return v;
    }();
};

// External losses rising 1 dB per GHz.
class SlopeExternal : public KVX_API::ExternalCorrectionBase {
public:
    // Accepts and ignores tables; the losses come from the formula in the two getters, so expected
    // values can be calculated by hand, such as 2 dB at 2 GHz.
    KVX_API::Status SetTables(const KVX_API::ExternalCorrectionTable*, const KVX_API::ExternalCorrectionTable*,
                              const KVX_API::ExternalCorrectionTable*) override
    {
        return 0;
    }
    KVX_API::Status GetCorrection(double* dB, double f) override
    {
        *dB = f / 1e9;
        return 0;
    }
    // Sizes the output itself, so the caller may pass an empty vector.
    KVX_API::Status GetCorrections(VecReal64& dB, const VecReal64& f) override
    {
        dB.Resize(f.GetSize());
        for (std::size_t k = 0; k < f.GetSize(); ++k)
            dB[k] = f[k] / 1e9;
        return 0;
    }
};

struct Report {
    VecReal32 f, m, p;
};

// Expects status 0 and three vectors of equal length. The status holds for unusable data too: the
// report then consists of zeros, and the error has to be read from RefreshChannelResponse().
Report report(ChannelCorrection& cc)
{
    Report r;
    EXPECT_EQ(cc.GetChannelResponse(r.f, r.m, r.p), 0);
    EXPECT_EQ(r.m.GetSize(), r.f.GetSize());
    EXPECT_EQ(r.p.GetSize(), r.f.GetSize());
    return r;
}

class ChannelCorrection500Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests count log lines, so channel-correction messages must be let through, and the
        // log is emptied to start each count from zero.
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_CHAN_CORR);
        KVX_API::GLOGGER().resetLog();
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    }
    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }
    // An RF-path correction with the IF row, tuned to cf with no offset, sideband flag clear.
    static void loadRF(ChannelCorrection& cc, double cf = 1e9)
    {
        // Sets each input that a fresh correction holds at an unsuitable value: the tuning offset
        // starts at 1e10 and the sideband flag starts set, which would reverse the reported
        // response.
        const IFRow row;
        cc.SetIFResponseData(false, row.freqs, row.values, kRef, 0.0);
        cc.SetTunedCenterFreq(cf);
        cc.SetTuningOffset(0.0);
        cc.SetSidebandFlag(0);
    }
    kvx::test::ScopedRoot root_;
};

TEST_F(ChannelCorrection500Test, AFreshCorrectionAnswersItsInitialState)
{
    ChannelCorrection cc;
    // The lambdas read the one object by reference, so the same table serves for the initial
    // values and again after the setters have run.
    const struct {
        const char* name;
        std::function<bool()> get;
        bool want;
    } getters[] = {
        {"IsCorrectionEnabled", [&] { return cc.IsCorrectionEnabled(); }, false},
        {"GetBandEdgeEnable", [&] { return cc.GetBandEdgeEnable(); }, false},
        {"GetHDRPath", [&] { return cc.GetHDRPath(); }, false},
        {"GetIFNormEnable", [&] { return cc.GetIFNormEnable(); }, false},
        {"GetPRBSNormAvailable", [&] { return cc.GetPRBSNormAvailable(); }, false},
        {"GetHDRCorrectionEnable", [&] { return cc.GetHDRCorrectionEnable(); }, false},
    };
    for (const auto& g : getters)
        EXPECT_EQ(g.get(), g.want) << g.name;
    EXPECT_EQ(cc.GetSecondBandFreq(), 0.0);

    const ChannelCorrection::State s = cc.GetState();
    // Both stale marks start set, which makes the first request compute instead of returning
    // results that do not exist yet.
    EXPECT_TRUE(s.filterStale);
    EXPECT_TRUE(s.traceStale);
    EXPECT_TRUE(s.extCorrectionEnable);
    EXPECT_TRUE(s.sidebandFlag);
    EXPECT_FALSE(s.responseDataPresent || s.storedResponsePresent || s.highPhaseValid || s.lfPath);
    // Far outside real tuning offsets, so the first offset that is really set counts as a change.
    EXPECT_EQ(s.tuningOffset, 1e10);
    EXPECT_EQ(s.correctionFactor, 1.0);
    EXPECT_EQ(s.correctionFactorAtCF, 1.0);
    EXPECT_EQ(s.ifLevelCorrectionAtOffsetFreq, 1.0);
    EXPECT_EQ(s.fftSize, 1024);
    EXPECT_EQ(s.halfFftSize, 512);

    // Each setter reaches its getter.
    cc.SetCorrectionEnabled(true);
    cc.SetBandEdgeEnable(true);
    cc.SetHDRPath(true);
    cc.SetIFNormEnable(true);
    cc.SetPRBSNormAvailable(true);
    for (const auto& g : getters) {
        // This one has not been set yet. It is handled apart below because, with the HDR path
        // already on, it also makes the response data count as present.
        if (std::string(g.name) != "GetHDRCorrectionEnable") {
            EXPECT_TRUE(g.get()) << g.name;
        }
    }
    cc.SetHDRCorrectionEnable(true);
    EXPECT_TRUE(cc.GetHDRCorrectionEnable());
    EXPECT_TRUE(cc.GetState().responseDataPresent) << "the HDR path counts as having data";
}

TEST_F(ChannelCorrection500Test, IFResponseDataAndItsEmptyForm)
{
    ChannelCorrection cc;
    const IFRow row;
    // The 150 kHz shift is stored on its own and not worked into the grid: the first grid point
    // stays at 8 - 28 = -20 MHz.
    cc.SetIFResponseData(false, row.freqs, row.values, kRef, 150e3);
    ChannelCorrection::State s = cc.GetState();
    ASSERT_TRUE(s.responseDataPresent);
    EXPECT_FALSE(s.lfPath);
    ASSERT_EQ(s.grid.GetSize(), 41u);
    EXPECT_DOUBLE_EQ(s.grid[0], -20e6);
    EXPECT_DOUBLE_EQ(s.grid[20], 0.0);
    EXPECT_EQ(s.responseShift, 150e3);
    EXPECT_EQ(cc.GetSecondBandFreq(), kRef);
    EXPECT_EQ(s.rfChanResponse.GetSize(), 41u);
    EXPECT_EQ(s.extResponse.GetSize(), 41u);

    // Either vector being empty marks the data as absent but keeps the earlier points and
    // reference; the 1.0 passed here is ignored. Users of the points therefore have to test
    // responseDataPresent and not the vector's size.
    for (const bool emptyFreqs : {true, false}) {
        SCOPED_TRACE(emptyFreqs);
        cc.SetIFResponseData(false, emptyFreqs ? VecReal64() : row.freqs, emptyFreqs ? row.values : VecReal64(), 1.0,
                             0.0);
        s = cc.GetState();
        EXPECT_FALSE(s.responseDataPresent);
        ASSERT_EQ(s.ifFreqs.GetSize(), 41u) << "the old points stay";
        EXPECT_EQ(s.ifFreqs[3], row.freqs[3]);
        EXPECT_EQ(s.refFreq, kRef);
    }

    // On the LF path the points are signal frequencies.
    cc.SetIFResponseData(true, row.freqs, row.values, 0.0, 0.0);
    s = cc.GetState();
    EXPECT_TRUE(s.lfPath);
    // No reference is subtracted here, so the grid starts at 8 MHz where the RF form gave -20 MHz.
    EXPECT_EQ(s.grid[0], row.freqs[0]);
}

TEST_F(ChannelCorrection500Test, ExternalGainBecomesAVoltageFactor)
{
    ChannelCorrection cc;
    // The factor is 10^(-dB/20), which undoes the gain: 6 dB gives 10^-0.3 = 0.501187, and a 20 dB
    // loss gives 10.
    const struct {
        double dB, factor;
    } cases[] = {{6.0, 0.501187}, {0.0, 1.0}, {-20.0, 10.0}};
    for (const auto& c : cases) {
        cc.SetExternalGain(c.dB);
        EXPECT_NEAR(cc.GetState().correctionFactor, c.factor, 1e-6) << c.dB;
        EXPECT_EQ(cc.GetState().extGainDb, c.dB);
    }
}

TEST_F(ChannelCorrection500Test, NormalizationDataGoesToTheRecordOfItsPreampState)
{
    // Only the value 1 selects record 1. Other non-zero values such as 2 and 255 go to record 0,
    // so the argument is not treated as a boolean.
    const struct {
        std::uint8_t which;
        int record;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.which));
        ChannelCorrection cc;
        Numa::MatReal64 values(3, 2);
        values[2][1] = 4.5;
        // Offsets are passed before centres, while the matrix has a row for each centre and a
        // column for each offset: 3 by 2 here.
        cc.SetNormalizationData(c.which, ramp(2, -1e6, 2e6), ramp(3, 1e9, 1e6), values);
        const ChannelCorrection::State s = cc.GetState();
        EXPECT_EQ(s.rfCentreFreqs[c.record].GetSize(), 3u);
        EXPECT_EQ(s.rfOffsetFreqs[c.record].GetSize(), 2u);
        EXPECT_EQ(s.rfValues[c.record][2][1], 4.5);
        // The record of the other preamplifier state must remain empty.
        EXPECT_EQ(s.rfCentreFreqs[1 - c.record].GetSize(), 0u);
    }
}

TEST_F(ChannelCorrection500Test, PhaseDetrendingLeavesTheRipple)
{
    const std::size_t n = 64;
    VecReal64 wrapped(n), ripple(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double x = static_cast<double>(k);
        ripple[k] = 0.1 * std::sin(2.0 * std::numbers::pi * x / 16.0);
        // A ramp of 0.9 rad per point wraps about every seven points. The true step stays well
        // below pi, so unwrapping can recover it without ambiguity.
        wrapped[k] = std::remainder(0.9 * x + 1.0 + ripple[k], 2.0 * std::numbers::pi);
    }
    // The ripple's own straight-line part goes with the ramp.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = static_cast<double>(k);
        sx += x;
        sy += ripple[k];
        sxx += x * x;
        sxy += x * ripple[k];
    }
    // Ordinary least-squares line through the ripple. The fit is linear in its data, so detrending
    // ramp plus ripple leaves the ripple minus its own fitted line, not the bare ripple; the
    // constant and whole turns of 2 pi vanish with the intercept.
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), intercept = (sy - slope * sx) / n;

    ChannelCorrection cc;
    VecReal64 p = wrapped;
    // Works in place: the vector goes in wrapped and comes back as the deviation from the fitted
    // line.
    cc.SetPhaseData(p, true);
    ASSERT_EQ(p.GetSize(), n);
    for (std::size_t k = 0; k < n; ++k)
        EXPECT_NEAR(p[k], ripple[k] - (slope * static_cast<double>(k) + intercept), 1e-9) << k;

    // Without unwrapping a straight line leaves nothing.
    VecReal64 line = ramp(n, 3.0, 0.25);
    cc.SetPhaseData(line, false);
    for (std::size_t k = 0; k < n; ++k)
        EXPECT_NEAR(line[k], 0.0, 1e-9);
}

TEST_F(ChannelCorrection500Test, RecordedResponseIsTakenBackNegated)
{
    // Phases are given in degrees and stored in radians with the sign turned: 90 becomes -pi/2 and
    // -180 becomes +pi.
    const VecReal64 f {28e6 - 1e6, 28e6, 28e6 + 1e6}, m {1.0, -2.0, 0.5}, deg {90.0, 0.0, -180.0};
    for (const bool lf : {false, true}) {
        SCOPED_TRACE(lf);
        ChannelCorrection cc;
        EXPECT_EQ(cc.SetIFResponseCalibration(lf, f, m, deg), 0);
        const ChannelCorrection::State s = cc.GetState();
        EXPECT_TRUE(s.storedResponsePresent && s.filterStale && s.traceStale);
        EXPECT_EQ(s.lfPath, lf);
        for (std::size_t k = 0; k < 3; ++k) {
            // The RF form is stored relative to 28 MHz, giving -1, 0 and +1 MHz; the LF form keeps
            // the frequencies as they are.
            EXPECT_DOUBLE_EQ(s.storedFreqs[k], f[k] - (lf ? 0.0 : 28e6));
            EXPECT_DOUBLE_EQ(s.storedMagnitudes[k], -m[k]);
            EXPECT_DOUBLE_EQ(s.storedPhases[k], -deg[k] * std::numbers::pi / 180.0);
        }
    }
}

TEST_F(ChannelCorrection500Test, SimpleCaseReportsTheNegatedIFResponse)
{
    ChannelCorrection cc;
    loadRF(cc);
    const IFRow row;
    const Report r = report(cc);
    ASSERT_EQ(r.f.GetSize(), 41u);
    // The report is relative to the middle point. At index 0 the row is 0 dB and the middle about
    // 0.016 dB, so +0.016 dB is reported; at index 40, where the row is about 0.582 dB, it is
    // -0.566 dB.
    const double mid = row.values[20];
    for (std::size_t k = 0; k < 41; ++k) {
        EXPECT_FLOAT_EQ(r.f[k], static_cast<float>(row.freqs[k] - kRef + 28e6)) << k;
        EXPECT_NEAR(r.m[k], -(row.values[k] - mid), 1e-5) << k;
        EXPECT_EQ(r.p[k], 0.0f) << k;
    }
}

TEST_F(ChannelCorrection500Test, ExternalResponseAndGainArePartOfTheReport)
{
    ChannelCorrection cc;
    loadRF(cc, 2e9);
    cc.SetExternalCorrection(std::make_shared<SlopeExternal>());
    cc.SetExternalGain(3.0);
    bool updated = false;
    ASSERT_EQ(cc.RefreshChannelResponse(updated), 0);
    // The negated losses at grid + centre, relative to the centre, and their value there.
    const ChannelCorrection::State s = cc.GetState();
    // The loss at the 2 GHz centre is 2 dB, stored negated. At grid -20 MHz it is 1.98 dB, so
    // relative to the centre the stored response is -1.98 - (-2) = +0.02 dB.
    EXPECT_NEAR(s.extValueAtCF, -2.0, 1e-12);
    EXPECT_NEAR(s.extResponse[0], 20e6 / 1e9, 1e-12);
    // This factor covers the external losses alone, 10^(2/20) = 1.259. The 3 dB gain is not in it.
    EXPECT_NEAR(s.correctionFactorAtCF, 1.0 / std::pow(10.0, -2.0 / 20.0), 1e-9);

    const IFRow row;
    const Report r = report(cc);
    for (std::size_t k = 0; k < 41; ++k) {
        // Unlike the IF part, the external part enters the report with its full value, not
        // relative to the centre. At index 20 the IF term is zero and the result is -(0 - 2 + 3) =
        // -1 dB.
        const double ext = -(row.freqs[k] - kRef + 2e9) / 1e9;
        EXPECT_NEAR(r.m[k], -((row.values[k] - row.values[20]) + ext + 3.0), 1e-5) << k;
    }
}

TEST_F(ChannelCorrection500Test, OnlyAChangedInputRecomputesTheResponse)
{
    KVX500_API::IFNormCorrection norm;
    const VecReal64 d = ramp(101, -25e6, 0.5e6);
    // The normalisation is attached but not enabled, and its values are zero. Its update notice
    // must still cause a recomputation.
    ASSERT_TRUE(norm.SetNormVectors(d, VecReal64(101, 0.0), VecReal64(101, 0.0), VecReal64(101, 0.0)));

    const struct {
        const char* what;
        std::function<void(ChannelCorrection&)> change;
        bool recomputes;
    } cases[] = {
        {"nothing", [](ChannelCorrection&) {}, false},
        {"same centre again", [](ChannelCorrection& c) { c.SetTunedCenterFreq(1e9); }, false},
        {"centre", [](ChannelCorrection& c) { c.SetTunedCenterFreq(1.1e9); }, true},
        {"preamp", [](ChannelCorrection& c) { c.SetPreampEnable(1); }, true},
        {"tuning offset", [](ChannelCorrection& c) { c.SetTuningOffset(1e3); }, true},
        {"sideband", [](ChannelCorrection& c) { c.SetSidebandFlag(1); }, true},
        {"external correction", [](ChannelCorrection& c) { c.InvalidateExternalCorrection(); }, true},
        {"IF normalisation", [](ChannelCorrection& c) { c.SetIFNormUpdated(); }, true},
        {"external gain", [](ChannelCorrection& c) { c.SetExternalGain(5.0); }, false},
    };
    // The setters compare values: repeating the 1 GHz that loadRF() set is no change. The external
    // gain is kept as a separate scalar factor, so changing it alters the report but does not make
    // the channel response stale.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelCorrection cc;
        loadRF(cc);
        cc.SetIFNormCorrection(&norm);
        bool updated = false;
        ASSERT_EQ(cc.RefreshChannelResponse(updated), 0);
        EXPECT_TRUE(updated);
        // The first computation has logged its message too; clearing it leaves just the line that
        // the change causes.
        KVX_API::GLOGGER().resetLog();
        c.change(cc);
        ASSERT_EQ(cc.RefreshChannelResponse(updated), 0);
        EXPECT_EQ(updated, c.recomputes);
        EXPECT_EQ(logLines("CC: Channel response was updated"), c.recomputes ? 1 : 0);
        // The counter includes the first computation, hence 2 after a change and 1 without.
        EXPECT_EQ(cc.GetState().responseUpdates, c.recomputes ? 2u : 1u);
        // Each refresh has to clear the stale mark it acted on, otherwise every block would
        // recompute the response.
        ASSERT_EQ(cc.RefreshChannelResponse(updated), 0);
        EXPECT_FALSE(updated) << "the second identical request";
    }
}

TEST_F(ChannelCorrection500Test, AnInvertedSpectrumReversesTheReport)
{
    KVX500_API::IFNormCorrection norm;
    const VecReal64 d = ramp(101, -25e6, 0.5e6);
    VecReal64 level(101), residual(101);
    for (std::size_t k = 0; k < 101; ++k) {
        // Level and residual phase are both asymmetric about the middle index 50, so reversing
        // them gives a visibly different curve.
        level[k] = 0.3 * std::cos(static_cast<double>(k) / 9.0);
        residual[k] = 0.05 * static_cast<double>(k % 7);
    }
    ASSERT_TRUE(norm.SetNormVectors(d, level, VecReal64(101, 0.0), residual));
    for (const bool withNorm : {false, true}) {
        SCOPED_TRACE(withNorm);
        ChannelCorrection cc;
        loadRF(cc);
        cc.SetIFNormCorrection(&norm);
        cc.SetIFNormEnable(withNorm);
        const Report upright = report(cc);
        // Changes the flag on the same object, so the case also depends on the setter marking the
        // response stale.
        cc.SetSidebandFlag(1);
        const Report inverted = report(cc);
        const std::size_t n = upright.f.GetSize();
        ASSERT_EQ(inverted.f.GetSize(), n);
        bool anyPhase = false;
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(inverted.f[k], upright.f[k]);
            // Inverting the spectrum mirrors the response about its centre and conjugates it:
            // magnitudes are reversed, phases are reversed and change sign, and the frequency axis
            // stays in ascending order.
            EXPECT_NEAR(inverted.m[k], upright.m[n - 1 - k], 1e-4) << k;
            EXPECT_NEAR(inverted.p[k], -upright.p[n - 1 - k], 1e-3) << k;
            anyPhase = anyPhase || std::fabs(upright.p[k]) > 0.1f;
        }
        // Guards against an empty comparison: with the normalisation on, the phases must really be
        // non-zero, and without it they must be absent.
        EXPECT_EQ(anyPhase, withNorm);
    }
}

TEST_F(ChannelCorrection500Test, TheHighBandTakesItsPhaseFromTheHighBandData)
{
    // Without high-band phase data the high band gets no phase term; outside it the
    // normalisation's residual phase is used.
    KVX500_API::IFNormCorrection norm;
    const VecReal64 d = ramp(101, -25e6, 0.5e6);
    VecReal64 residual(101);
    for (std::size_t k = 0; k < 101; ++k)
        residual[k] = 0.2 * std::sin(static_cast<double>(k) / 5.0);
    ASSERT_TRUE(norm.SetNormVectors(d, VecReal64(101, 0.0), VecReal64(101, 0.0), residual));
    // Brackets both limits to 1 Hz: the high band includes 4000.5 MHz and ends just before 7500.5
    // MHz.
    const struct {
        double cf;
        bool highBand;
    } cases[] = {{4000499999.0, false}, {4000500000.0, true}, {7500499999.0, true}, {7500500000.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cf);
        ChannelCorrection cc;
        // loadRF() supplies no high-band phase data, so inside the band there is nothing to draw a
        // phase from and the report must be exactly zero, even though the enabled normalisation
        // has a residual phase.
        loadRF(cc, c.cf);
        cc.SetIFNormCorrection(&norm);
        cc.SetIFNormEnable(true);
        const Report r = report(cc);
        float largest = 0.0f;
        for (const float p : r.p)
            largest = std::max(largest, std::fabs(p));
        if (c.highBand) {
            EXPECT_EQ(largest, 0.0f);
        } else {
            EXPECT_GT(largest, 1.0f);  // degrees
        }
    }
}

TEST_F(ChannelCorrection500Test, HighBandPhaseDataAreDetrendedAgainstTheReference)
{
    ChannelCorrection cc;
    const VecReal64 f = ramp(915, -25e6, 54713.0);
    VecReal64 phase(915);
    for (std::size_t k = 0; k < 915; ++k)
        phase[k] = 0.001 * static_cast<double>(k);
    // Three magnitudes beside 915 frequencies do not matter here; the validity of the high-band
    // phase rests on the phase data.
    cc.SetResponseData(f, VecReal64(3, 1.0), phase, 1.0, 2.0);
    ChannelCorrection::State s = cc.GetState();
    ASSERT_TRUE(s.highPhaseValid);
    ASSERT_EQ(s.highPhaseDeviation.GetSize(), 915u);
    // The raw phases average 0.457, so a mean of zero shows that a line with its constant part was
    // removed. A least-squares fit with an intercept leaves residuals that sum to zero.
    double mean = 0.0;
    for (const double p : s.highPhaseDeviation)
        mean += p;
    EXPECT_NEAR(mean / 915.0, 0.0, 1e-9) << "a deviation from a fitted line";

    // 914 phases are refused and leave the data invalid.
    phase.Resize(914);
    // The object held valid data a moment ago. A refused set must clear the validity, or the old
    // deviation would go on being applied as if it belonged to the new data.
    cc.SetResponseData(ramp(914, -25e6, 54713.0), VecReal64(), phase, 1.0, 2.0);
    s = cc.GetState();
    EXPECT_FALSE(s.highPhaseValid);
    EXPECT_EQ(logLines("high-band phase not used"), 1);
}

TEST_F(ChannelCorrection500Test, LFPathResponseDipsHalfADecibelAtZero)
{
    const VecReal64 fr {1000.0, 2000.0, 3000.0, 5000.0, 10000.0, 20000.0};
    const VecReal64 v {-1.0, -1.2, -1.5, -2.0, -2.5, -3.0};
    ChannelCorrection cc;
    // The six points are positive frequencies only; the response has to be extended to negative
    // frequencies and across zero, where no point was measured.
    cc.SetIFResponseData(true, fr, v, 0.0, 0.0);
    cc.SetTunedCenterFreq(4200.0);
    bool updated = false;
    ASSERT_EQ(cc.RefreshChannelResponse(updated), 0);
    ASSERT_TRUE(updated);
    const ChannelCorrection::State s = cc.GetState();
    // Outer points mirrored, the near-zero segment 1 kHz apart from -3 kHz to 3 kHz.
    ASSERT_EQ(s.respFreqs.GetSize(), 2u * 3u + 7u);
    EXPECT_EQ(s.respFreqs[0], -20000.0);
    EXPECT_EQ(s.respFreqs[3], -3000.0);
    EXPECT_EQ(s.respFreqs[6], 0.0);
    EXPECT_EQ(s.respFreqs[12], 20000.0);
    // Zero takes the first point's value less 0.5 dB, -1.0 - 0.5 = -1.5 dB. The neighbour at -1
    // kHz is back at -1.0 dB, so the dip is confined to the centre point.
    EXPECT_NEAR(s.respMagnitudes[6], v[0] - 0.5, 1e-12);
    EXPECT_NEAR(s.respMagnitudes[5], v[0], 1e-9);
    EXPECT_NEAR(s.respMagnitudes[0], v[5], 1e-12);
    EXPECT_EQ(s.respPhases.GetSize(), s.respFreqs.GetSize());
    // The tuning offset moves the nearest point (5 kHz) onto the centre.
    EXPECT_DOUBLE_EQ(s.tuningOffset, 4200.0 - 5000.0);

    // The report: signal frequencies, the negated response, and the correction's own
    // response untouched by it.
    const Report r = report(cc);
    ASSERT_EQ(r.f.GetSize(), 13u);
    EXPECT_EQ(r.f[6], 0.0f);
    EXPECT_NEAR(r.m[6], -(v[0] - 0.5), 1e-6);
    // The report negates a copy. Negating the stored response would flip its sign with each
    // further request.
    EXPECT_EQ(cc.GetState().respMagnitudes[6], s.respMagnitudes[6]);
}

TEST_F(ChannelCorrection500Test, HDRPathWithoutDataReportsNothing)
{
    KVX500_API::HDRNormCorrection emptyNorm;
    for (const bool withObject : {false, true}) {
        SCOPED_TRACE(withObject);
        ChannelCorrection cc;
        cc.SetHDRPath(true);
        cc.SetHDRCorrectionEnable(true);
        // A normalisation object without data must act exactly like no object at all.
        if (withObject)
            cc.SetHDRNormCorrection(&emptyNorm);
        cc.SetTunedCenterFreq(1e9);
        cc.SetTuningOffset(0.0);
        const Report r = report(cc);
        EXPECT_EQ(r.f.GetSize(), 0u);
        EXPECT_EQ(r.m.GetSize(), 0u);
        EXPECT_EQ(r.p.GetSize(), 0u);
        bool updated = false;
        // Missing HDR data are not an error: the status is 0 and the refresh counts as an update
        // even though a report was requested before it.
        EXPECT_EQ(cc.RefreshChannelResponse(updated), 0);
        EXPECT_TRUE(updated);
        EXPECT_EQ(cc.GetState().extValueAtCF, 0.0) << "an empty grid has 0 dB at its centre";
    }
}

TEST_F(ChannelCorrection500Test, RFChannelResponseTermIsInterpolatedAtTheCentre)
{
    // Rows 1 MHz apart whose values are the row's centre in GHz times the offset in MHz:
    // at 1.0037 GHz the term is linear in the offset, reported relative to the middle.
    Numa::MatReal64 values(11, 5);
    const VecReal64 centres = ramp(11, 998e6, 1e6), offsets = ramp(5, -20e6, 10e6);
    for (std::size_t r = 0; r < 11; ++r)
        for (std::size_t c = 0; c < 5; ++c)
            values[r][c] = centres[r] / 1e9 * offsets[c] / 1e6;
    for (const std::uint32_t preamp : {0u, 1u}) {
        SCOPED_TRACE(preamp);
        ChannelCorrection cc;
        loadRF(cc, 1003.7e6);
        // The data go to the record of this preamplifier state and the next line selects the same
        // record. If the two differed, the lookup would meet an empty record.
        cc.SetNormalizationData(static_cast<std::uint8_t>(preamp), offsets, centres, values);
        cc.SetPreampEnable(preamp);
        // This flag also switches the RF channel-response term on; without it the matrix is stored
        // but not applied.
        cc.SetBandEdgeEnable(true);
        bool updated = false;
        ASSERT_EQ(cc.RefreshChannelResponse(updated), 0);
        const VecReal64 term = cc.GetState().rfChanResponse;
        // The five offsets 10 MHz apart are interpolated onto the 41 grid points. At index 0 the
        // term is 1.003 * -20 = -20.06 dB. Rounding the centre to 1004 MHz would give -20.08 dB,
        // far outside the tolerance.
        ASSERT_EQ(term.GetSize(), 41u);
        // The row at 1003 MHz (the centre truncated to whole MHz).
        for (std::size_t k = 0; k < 41; ++k)
            EXPECT_NEAR(term[k], 1.003 * (static_cast<double>(k) - 20.0), 1e-9) << k;
    }
}

TEST(ChannelCorrectionMinimumPhase, SharedCodeRecoversAKnownMinimumPhaseFIR)
{
    // h = [1, -0.9 cos(0.8) * 2, 0.81] has both zeros inside the unit circle; its
    // magnitude in dB on an uneven grid from 0 to half the sample rate.
    const double fs = 2e6;
    const std::complex<double> a = std::polar(0.9, 0.8), b = std::conj(a);
    VecReal64 f(301), magDb(301), want(301);
    for (std::size_t k = 0; k < 301; ++k) {
        const double x = static_cast<double>(k) / 300.0;
        // Bends the spacing while keeping the points ascending, so the resampling onto the even
        // FFT grid is exercised too.
        f[k] = fs / 2 * (x + 0.05 * std::sin(std::numbers::pi * x) * x) / 1.0;
    }
    // Sets the end point exactly to half the sample rate, since the sine of pi is not exactly zero
    // in floating point.
    f[300] = fs / 2;
    for (std::size_t k = 0; k < 301; ++k) {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f[k] / fs);
        const std::complex<double> h = (1.0 - a * z1) * (1.0 - b * z1);
        magDb[k] = 20.0 * std::log10(std::abs(h));
        // Each zero has radius 0.9 and contributes less than about 64.2 degrees, so the sum stays
        // below 180 and std::arg returns the phase without a jump.
        want[k] = std::arg(h);
    }
    VecReal64 phase;
    // For a minimum-phase system the magnitude determines the phase, so the known phase of h can
    // be demanded from its decibel values alone.
    ASSERT_EQ(KVX_API::chdesign::MinimumPhaseOf(f, magDb, 512, phase), 0);
    ASSERT_EQ(phase.GetSize(), 301u);
    for (std::size_t k = 0; k < 301; ++k)
        EXPECT_NEAR(phase[k], want[k], 0.02) << k;  // the 513-point grid's resolution
}

TEST_F(ChannelCorrection500Test, ShortEmptyAndHostileDataGiveZerosOrAStatus)
{
    // The rows cover too few points, frequencies that do not rise, and extreme values. A 1 Hz
    // spacing carried towards 1e300 Hz would ask for an impossible number of points, and a NaN
    // makes every ordered comparison false, so an order check has to be written to reject it.
    const struct {
        const char* what;
        bool lf;
        VecReal64 freqs, values;
        std::size_t reportedPoints;
    } cases[] = {
        {"one point", false, {28e6}, {1.0}, 1},
        {"two equal frequencies", false, {28e6, 28e6}, {1.0, 2.0}, 2},
        {"falling frequencies", false, {29e6, 28e6, 27e6}, {1.0, 2.0, 3.0}, 3},
        {"LF with two points", true, {1000.0, 2000.0}, {1.0, 2.0}, 2},
        {"LF with a huge first segment", true, {1.0, 2.0, 1e300, 2e300}, {1.0, 2.0, 3.0, 4.0}, 4},
        {"LF not a number", true, {1.0, 2.0, std::nan("")}, {1.0, 2.0, 3.0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelCorrection cc;
        cc.SetIFResponseData(c.lf, c.freqs, c.values, kRef, 0.0);
        cc.SetTunedCenterFreq(1e9);
        cc.SetTuningOffset(0.0);
        const Report r = report(cc);
        // The report keeps the length of the input, so its reader still gets matching vectors;
        // they just hold zeros.
        ASSERT_EQ(r.f.GetSize(), c.reportedPoints);
        for (std::size_t k = 0; k < r.f.GetSize(); ++k) {
            EXPECT_EQ(r.m[k], 0.0f);
            EXPECT_EQ(r.p[k], 0.0f);
        }
        bool updated = false;
        // The report has already been requested once, and the error must appear again: a failed
        // computation is not remembered as a finished one.
        EXPECT_NE(cc.RefreshChannelResponse(updated), 0);
    }

    // Vectors of different lengths are not taken.
    ChannelCorrection cc;
    cc.SetIFResponseData(false, VecReal64(5, 1.0), VecReal64(4, 1.0), kRef, 0.0);
    EXPECT_FALSE(cc.GetState().responseDataPresent);
    // Unequal lengths give status 302 and leave no stored response, whereas three empty vectors
    // are accepted with status 0.
    EXPECT_EQ(cc.SetIFResponseCalibration(false, VecReal64(3, 1.0), VecReal64(2, 1.0), VecReal64(3, 1.0)), 302);
    EXPECT_FALSE(cc.GetState().storedResponsePresent);
    EXPECT_EQ(cc.SetIFResponseCalibration(false, VecReal64(), VecReal64(), VecReal64()), 0);
    EXPECT_FALSE(cc.GetState().storedResponsePresent) << "an empty record is no recorded response";

    // An RF channel-response matrix that does not match its frequencies is not read.
    loadRF(cc);
    // Eleven centres and five offsets would need an 11 by 5 matrix, and this one is 3 by 2.
    // Reading it by the frequency counts would run past its end.
    cc.SetNormalizationData(0, ramp(5, -20e6, 10e6), ramp(11, 995e6, 1e6), Numa::MatReal64(3, 2));
    cc.SetBandEdgeEnable(true);
    bool updated = false;
    // Here the IF data are usable, so the refresh succeeds and the mismatched term contributes
    // nothing, in contrast to the unusable IF data above, which give a status.
    EXPECT_EQ(cc.RefreshChannelResponse(updated), 0);
    for (const double t : cc.GetState().rfChanResponse)
        EXPECT_EQ(t, 0.0);
}

}  // namespace
