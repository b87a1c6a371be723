// The 500/600 channel correction's filter design and its level, IQ and trace corrections,
// driven with responses as data files record them and with factory rows: tap counts,
// the taps of flat and tilted responses, noise through a known channel, the shapes of
// ApplyToIQ's output, the swept filter against ApplyToIQ, the GLW trace correction and
// responses that cannot be designed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/calkit/correction_design.hpp"
#include "common/channel_correction_filter.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "kvx_status.h"
#include "numa/FFT.hpp"
#include "numa/FIRFilter.hpp"
#include "numa/Interpolation.hpp"
#include "test_root.hpp"
#include "toolbelt/Log.hpp"

namespace {

using KVX500_API::ChannelCorrection;
using Numa::Cplx32;
using Numa::Cplx64;
using Numa::VecCplx32;
using Numa::VecCplx64;
using Numa::VecReal64;

constexpr double kPi = 3.14159265358979323846;
constexpr double kFinalIF = 28e6;
constexpr double kIQRate = 56e6;
constexpr double kWideBw = 40e6;
constexpr std::uint32_t kMaxDelay = 1001;

using DbAt = std::function<double(double)>;
double zeroAt(double) { return 0.0; }

double dB(double ratio) { return 20 * std::log10(ratio); }

// n points from first in steps.
VecReal64 ramp(double first, double step, std::size_t n)
{
    VecReal64 v;
    v.Ramp(n, first, step);
    return v;
}

// Points step apart covering centre +- halfSpan (at least), one of them on the centre.
VecReal64 around(double centre, double halfSpan, double step)
{
    const auto half = static_cast<std::size_t>(std::ceil(halfSpan / step));
    return ramp(centre - static_cast<double>(half) * step, step, 2 * half + 1);
}

// A response as a data file records it: the correction to apply (dB, degrees) at
// baseband frequencies (RF path) or signal frequencies (LF path).
void loadRecorded(ChannelCorrection& cc, bool lf, const VecReal64& f, const DbAt& corrDb,
                  const DbAt& corrDeg = zeroAt)
{
    VecReal64 freqs(f), m(f.GetSize()), p(f.GetSize());
    for (std::size_t k = 0; k < f.GetSize(); ++k) {
        m[k] = corrDb(f[k]);
        p[k] = corrDeg(f[k]);
        if (!lf)
            freqs[k] += kFinalIF;
    }
    ASSERT_EQ(cc.SetIFResponseCalibration(lf, freqs, m, p), 0);
    cc.SetTuningOffset(0.0);
}

void tune(ChannelCorrection& cc, double cf, double fs, double bw, bool enabled = true)
{
    cc.SetTunedCenterFreq(cf);
    cc.SetSampleRateAndBandwidth(fs, bw);
    cc.SetCorrectionEnabled(enabled);
}

// The taps GetChannel hands out (empty without an active FIR).
VecCplx32 tapsOf(ChannelCorrection& cc)
{
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    EXPECT_EQ(cc.GetChannel(filter), 0);
    auto* f = dynamic_cast<KVX_API::ChannelCorrectionFilter*>(filter.get());
    return f != nullptr && f->IsEnabled() ? f->GetTaps() : VecCplx32 {};
}

// The taps' response at freq, the middle tap being time zero.
Cplx64 responseAt(const VecCplx32& taps, double freq, double fs)
{
    const double h = static_cast<double>(taps.GetSize() - 1) / 2;
    Cplx64 s(0, 0);
    for (std::size_t t = 0; t < taps.GetSize(); ++t)
        s += Cplx64(taps[t]) * std::polar(1.0, -2 * kPi * freq * (static_cast<double>(t) - h) / fs);
    return s;
}

VecCplx32 noise(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 0.5f);
    VecCplx32 v(n);
    for (auto& x : v)
        x = Cplx32(d(gen), d(gen));
    return v;
}

class ChannelCorrection500FilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
    }
    void TearDown() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }

    kvx::test::ScopedRoot root_;
};

// --- the design ----------------------------------------------------------------------------

TEST_F(ChannelCorrection500FilterTest, TapCounts)
{
    struct Case {
        const char* name;
        bool lf;
        double spacing, fs, bw;
        std::size_t taps;
    } cases[] = {
        {"RF 1 MHz at 56 MHz: 57, raised", false, 1e6, kIQRate, kWideBw, 101},
        {"RF 10 kHz at 56 MHz: 5601, held", false, 10e3, kIQRate, kWideBw, 1001},
        {"RF 200 made odd", false, 100e3, 19.95e6, 10e6, 201},
        {"LF 200 made odd", true, 100e3, 20e6, 10e6, 201},
        {"LF 1 kHz counts as 5 kHz", true, 1e3, 1e6, 0.5e6, 201},
    };
    constexpr double kLfCF = 50e6;
    for (const Case& c : cases) {
        ChannelCorrection cc;
        const double centre = c.lf ? kLfCF : 0.0;
        loadRecorded(cc, c.lf, around(centre, c.bw / 2 + 3e6 + 3 * c.spacing, c.spacing), zeroAt);
        tune(cc, c.lf ? kLfCF : 1e9, c.fs, c.bw);
        EXPECT_EQ(tapsOf(cc).GetSize(), c.taps) << c.name;
    }
}

TEST_F(ChannelCorrection500FilterTest, FlatResponsesGiveUnitGainAtZeroHertz)
{
    // RF, from a flat factory row: the taps sum to 1 with no imaginary part.
    ChannelCorrection rf;
    const VecReal64 baseband = around(0.0, 30e6, 100e3);
    VecReal64 row(baseband);
    row += kFinalIF;
    rf.SetIFResponseData(false, row, VecReal64(row.GetSize(), 0.0), kFinalIF, 0.0);
    rf.SetTuningOffset(0.0);
    rf.SetSidebandFlag(0);
    tune(rf, 1e9, kIQRate, kWideBw);
    const VecCplx32 rfTaps = tapsOf(rf);
    ASSERT_EQ(rfTaps.GetSize(), 561u);
    const Cplx64 rfSum = responseAt(rfTaps, 0.0, kIQRate);
    EXPECT_NEAR(rfSum.real(), 1.0, 1e-5);
    EXPECT_NEAR(rfSum.imag(), 0.0, 1e-5);

    // LF, flat: no normalisation, yet unit gain at 0 Hz.
    ChannelCorrection lf;
    loadRecorded(lf, true, around(40e6, 30e6, 100e3), zeroAt);
    tune(lf, 40e6, kIQRate, kWideBw);
    const Cplx64 lfSum = responseAt(tapsOf(lf), 0.0, kIQRate);
    EXPECT_NEAR(lfSum.real(), 1.0, 1e-5);
    EXPECT_NEAR(lfSum.imag(), 0.0, 1e-5);

    // HDR path: windowed taps (their ends are zero) of unit gain.
    ChannelCorrection hdr;
    loadRecorded(hdr, false, baseband, zeroAt);
    hdr.SetHDRPath(true);
    tune(hdr, 1e9, kIQRate, kWideBw);
    const VecCplx32 hdrTaps = tapsOf(hdr);
    ASSERT_EQ(hdrTaps.GetSize(), 561u);
    EXPECT_NEAR(std::abs(responseAt(hdrTaps, 0.0, kIQRate)), 1.0, 1e-5);
    EXPECT_LT(std::abs(hdrTaps[0]), 1e-9f);
    EXPECT_LT(std::abs(hdrTaps[560]), 1e-9f);
}

TEST_F(ChannelCorrection500FilterTest, TiltedLFFilterMatchesItsTargetOnEveryBandGridPoint)
{
    // Target 0 dB at the centre, 0.5 dB per MHz: one grid step (99 kHz) away is 0.05 dB off.
    constexpr double kCF = 30e6, kFs = 10e6, kBw = 8e6;
    const DbAt corr = [](double f) { return -0.5 * (f - kCF) / 1e6; };
    ChannelCorrection cc;
    loadRecorded(cc, true, around(kCF, 10e6, 100e3), corr);
    tune(cc, kCF, kFs, kBw);
    const VecCplx32 taps = tapsOf(cc);
    ASSERT_EQ(taps.GetSize(), 101u);
    const double step = kFs / 101;
    int checked = 0;
    for (int k = -50; k <= 50; ++k) {
        const double x = k * step;
        if (std::fabs(x) > kBw / 2)
            continue;
        const Cplx64 got = responseAt(taps, x, kFs);
        ASSERT_NEAR(std::abs(got), std::pow(10.0, corr(kCF + x) / 20), 2e-6) << x;
        ASSERT_NEAR(std::arg(got), 0.0, 2e-6) << x;
        ++checked;
    }
    EXPECT_EQ(checked, 81);
    EXPECT_NEAR(cc.GetState().lfLevelCorrectionAtCF, 0.0, 1e-12);
}

// Noise through a known channel (tilt and ripple, minimum phase) comes out of ApplyToIQ
// flat across the band; on the LF path up to a pure delay, which its design leaves alone.
TEST_F(ChannelCorrection500FilterTest, KnownChannelIsFlattened)
{
    struct Case {
        const char* name;
        bool lf;
        double cf;
    } cases[] = {{"RF", false, 1e9}, {"LF", true, 40e6}};
    constexpr std::size_t L = 1 << 15;
    for (const Case& c : cases) {
        const double centre = c.lf ? c.cf : 0.0;
        const VecReal64 f = around(centre, 32e6, 100e3);
        VecReal64 m(f.GetSize()), phase;
        for (std::size_t k = 0; k < f.GetSize(); ++k) {
            const double x = (f[k] - centre) / 1e6;
            m[k] = 0.03 * x + 0.25 * std::sin(2 * kPi * x / 6.0);
        }
        ASSERT_EQ(KVX_API::chdesign::MinimumPhaseOf(f, m, 512, phase), 0);
        ChannelCorrection cc;
        loadRecorded(
            cc, c.lf, f, [&](double fr) { return -m[KVX_API::chdesign::NearestIndex(f, fr)]; },
            [&](double fr) { return -phase[KVX_API::chdesign::NearestIndex(f, fr)] * 180 / kPi; });
        tune(cc, c.cf, kIQRate, kWideBw);

        // The channel applied round the circle, so that the record's ends continue it.
        const VecCplx32 x32 = noise(L, 11);
        VecCplx64 x(L), X, Y, y;
        for (std::size_t k = 0; k < L; ++k)
            x[k] = Cplx64(x32[k]);
        Numa::FT::Forward(X, x);
        VecReal64 bins(L), mAt, pAt;
        for (std::size_t k = 0; k < L; ++k)
            bins[k] = centre + (k < L / 2 ? double(k) : double(k) - double(L)) * kIQRate / double(L);
        Numa::Spline spline;
        ASSERT_EQ(spline.Interpolate(mAt, f, m, bins), 0);
        ASSERT_EQ(spline.Interpolate(pAt, f, phase, bins), 0);
        Y.Resize(L);
        for (std::size_t k = 0; k < L; ++k)
            Y[k] = X[k] * std::polar(std::pow(10.0, mAt[k] / 20), pAt[k]);
        Numa::FT::Inverse(y, Y);
        VecCplx32 in(L + 2 * kMaxDelay);
        for (std::size_t k = 0; k < in.GetSize(); ++k) {
            const Cplx64 v = y[(k + L - kMaxDelay) % L];
            in[k] = Cplx32(static_cast<float>(v.real()), static_cast<float>(v.imag()));
        }
        VecCplx32 out;
        ASSERT_EQ(cc.ApplyToIQ(out, in), 0) << c.name;
        ASSERT_EQ(out.GetSize(), L) << c.name;
        VecCplx64 o(L), O;
        for (std::size_t k = 0; k < L; ++k)
            o[k] = Cplx64(out[k]);
        Numa::FT::Forward(O, o);

        // In-band ratios from 0 Hz outward, their phase unwrapped.
        std::vector<std::pair<double, Cplx64>> ratios;
        for (std::size_t k = 0; k < L; ++k)
            if (std::fabs(bins[k] - centre) < kWideBw / 2)
                ratios.emplace_back(bins[k] - centre, O[k] / X[k]);
        std::sort(ratios.begin(), ratios.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<double> ph(ratios.size());
        for (std::size_t k = 0; k < ratios.size(); ++k) {
            ph[k] = std::arg(ratios[k].second);
            if (k > 0)
                ph[k] -= 2 * kPi * std::round((ph[k] - ph[k - 1]) / (2 * kPi));
        }
        // A pure delay on the LF path: its straight line taken out.
        double slope = 0, icpt = 0;
        if (c.lf) {
            double sx = 0, sy = 0, sxx = 0, sxy = 0;
            const double n = static_cast<double>(ph.size());
            for (std::size_t k = 0; k < ph.size(); ++k) {
                sx += ratios[k].first;
                sy += ph[k];
                sxx += ratios[k].first * ratios[k].first;
                sxy += ratios[k].first * ph[k];
            }
            slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
            icpt = (sy - slope * sx) / n;
        } else {
            icpt = ph[ph.size() / 2];
        }
        const double level = std::abs(ratios[ratios.size() / 2].second);
        double worstDb = 0, worstDeg = 0;
        for (std::size_t k = 0; k < ratios.size(); ++k) {
            worstDb = std::max(worstDb, std::fabs(dB(std::abs(ratios[k].second) / level)));
            worstDeg = std::max(worstDeg, std::fabs(ph[k] - (icpt + slope * ratios[k].first)) * 180 / kPi);
        }
        EXPECT_LT(worstDb, 0.1) << c.name;
        EXPECT_LT(worstDeg, 1.0) << c.name;
        EXPECT_NEAR(dB(level), 0.0, 0.1) << c.name;
    }
}

// --- filter lengths and ApplyToIQ ----------------------------------------------------------

TEST_F(ChannelCorrection500FilterTest, FilterDelayAndLengthAtTheBandwidthThresholds)
{
    struct Case {
        bool lf;
        double bw;
        std::uint32_t delay;
    } cases[] = {
        {false, 40000.0, 0}, {false, 40000.1, 1001}, {true, 10000.0, 0}, {true, 10000.1, 1001}, {true, 40000.0, 1001},
    };
    for (const Case& c : cases) {
        ChannelCorrection cc;
        loadRecorded(cc, c.lf, around(c.lf ? 50e6 : 0.0, 10e6, 100e3), zeroAt);
        tune(cc, 50e6, 1e6, c.bw, false);  // neither the enable nor the data matter
        EXPECT_EQ(cc.GetFilterDelay(), c.delay) << c.lf << " " << c.bw;
        EXPECT_EQ(cc.GetFilterLength(), 2 * c.delay) << c.lf << " " << c.bw;
    }
}

TEST_F(ChannelCorrection500FilterTest, ApplyToIQShapes)
{
    const VecReal64 baseband = around(0.0, 30e6, 100e3);
    const DbAt tilt = [](double f) { return 0.1 * f / 1e6; };

    // A delta at input 1001 + j arrives at output j.
    {
        ChannelCorrection cc;
        loadRecorded(cc, false, baseband, zeroAt);
        tune(cc, 1e9, kIQRate, kWideBw);
        for (std::size_t j : {std::size_t {0}, std::size_t {333}, std::size_t {4095}}) {
            VecCplx32 in(4096 + 2 * kMaxDelay, Cplx32(0, 0)), out;
            in[kMaxDelay + j] = Cplx32(1, 0);
            ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
            ASSERT_EQ(out.GetSize(), 4096u);
            const auto peak = std::max_element(out.begin(), out.end(),
                                               [](Cplx32 a, Cplx32 b) { return std::abs(a) < std::abs(b); });
            EXPECT_EQ(static_cast<std::size_t>(peak - out.begin()), j);
        }
    }

    // Bypass: copied from sample 1001 on, scaled by the RF level at the offset only (the
    // external gain is not applied), or not at all on the LF path.
    for (const bool lf : {false, true}) {
        ChannelCorrection cc;
        loadRecorded(cc, lf, lf ? around(40e6, 30e6, 100e3) : baseband, tilt);
        cc.SetTuningOffset(lf ? 0.0 : 2e6);
        cc.SetExternalGain(6.0);
        tune(cc, lf ? 40e6 : 1e9, kIQRate, kWideBw);
        VecCplx32 out;
        const VecCplx32 in = noise(3000 + 2 * kMaxDelay, 3);
        ASSERT_EQ(cc.ApplyToIQ(out, in), 0);  // designs
        const auto level = static_cast<float>(lf ? 1.0 : cc.GetState().ifLevelCorrectionAtOffsetFreq);
        if (!lf) {
            EXPECT_GT(std::fabs(dB(level)), 0.1);
        }
        KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_BYPASS_CHANNEL_CORR);
        ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        ASSERT_EQ(out.GetSize(), in.GetSize() - kMaxDelay);
        for (std::size_t k = 0; k < out.GetSize(); ++k)
            ASSERT_EQ(out[k], in[k + kMaxDelay] * Cplx32(level, 0.0f)) << lf << " " << k;
    }

    // Without data the record comes back as it was.
    {
        ChannelCorrection cc;
        tune(cc, 1e9, kIQRate, kWideBw);
        const VecCplx32 in = noise(700, 5);
        VecCplx32 out;
        ASSERT_EQ(cc.ApplyToIQ(out, in), 0);
        ASSERT_EQ(out.GetSize(), in.GetSize());
        for (std::size_t k = 0; k < in.GetSize(); ++k)
            ASSERT_EQ(out[k], in[k]);
        // ... and the swept filter is a disabled, unity one without delay.
        std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
        ASSERT_EQ(cc.GetChannel(filter), 0);
        ASSERT_TRUE(filter);
        EXPECT_FALSE(filter->IsEnabled());
        EXPECT_EQ(filter->GetFilterDelay(), 0u);
        EXPECT_EQ(dynamic_cast<const KVX_API::ChannelCorrectionFilter&>(*filter).GetGain(), 1.0f);
    }

    // Shorter than the samples the record loses: 302, out untouched.
    {
        struct Case {
            bool enabled;
            std::size_t size;
        } cases[] = {{true, 2 * kMaxDelay - 1}, {false, kMaxDelay - 1}};
        for (const Case& c : cases) {
            ChannelCorrection cc;
            loadRecorded(cc, false, baseband, zeroAt);
            tune(cc, 1e9, kIQRate, kWideBw, c.enabled);
            VecCplx32 out(3, Cplx32(7, 7));
            EXPECT_EQ(cc.ApplyToIQ(out, VecCplx32(c.size, Cplx32(1, 0))), errorParameter) << c.enabled;
            ASSERT_EQ(out.GetSize(), 3u);
            EXPECT_EQ(out[0], Cplx32(7, 7));
        }
    }
}

// A correction that filters record after record follows a retune, a new response and a
// new external gain between them: each record comes out as from a correction that never
// filtered before.
TEST_F(ChannelCorrection500FilterTest, EachRecordTakesTheFilterInForceWhenItComes)
{
    const VecReal64 baseband = around(0.0, 30e6, 100e3);
    const DbAt tilt = [](double f) { return 0.1 * f / 1e6; };
    const DbAt ripple = [](double f) { return 0.5 * std::sin(f / 3e6); };
    struct Step {
        const char* name;
        double offset;
        const DbAt* response;
        double externalDb;
    };
    const Step steps[] = {
        {"first record", 0.0, &tilt, 0.0},
        {"retuned", 2e6, &tilt, 0.0},
        {"new response", 2e6, &ripple, 0.0},
        {"new external gain", 2e6, &ripple, 6.0},
    };
    const VecCplx32 in = noise(5000 + 2 * kMaxDelay, 11);
    ChannelCorrection kept;
    for (const Step& st : steps) {
        ChannelCorrection fresh;
        for (ChannelCorrection* cc : {&kept, &fresh}) {
            loadRecorded(*cc, false, baseband, *st.response);
            cc->SetTuningOffset(st.offset);
            cc->SetExternalGain(st.externalDb);
            tune(*cc, 1e9, kIQRate, kWideBw);
        }
        VecCplx32 a, b;
        ASSERT_EQ(kept.ApplyToIQ(a, in), 0) << st.name;
        ASSERT_EQ(fresh.ApplyToIQ(b, in), 0) << st.name;
        ASSERT_EQ(a.GetSize(), b.GetSize()) << st.name;
        for (std::size_t k = 0; k < a.GetSize(); ++k)
            ASSERT_EQ(a[k], b[k]) << st.name << " " << k;
    }
}

// One signal through ApplyToIQ and through GetChannel's filter as the swept processor
// runs it (an applied filter with its own extra samples; a filter that is not applied
// scales the record, no samples extra) gives the same samples and level.
TEST_F(ChannelCorrection500FilterTest, SweptFilterAgreesWithApplyToIQ)
{
    struct Case {
        const char* name;
        bool lf, enabled;
        double bw, extGainDb;
    } cases[] = {
        {"RF FIR", false, true, kWideBw, 0.0},       {"RF FIR, external gain", false, true, kWideBw, 6.0},
        {"RF disabled", false, false, kWideBw, 0.0}, {"RF disabled, external gain", false, false, kWideBw, 6.0},
        {"RF narrow", false, true, 40e3, 0.0},       {"RF narrow, external gain", false, true, 40e3, 6.0},
        {"LF FIR, external gain", true, true, kWideBw, 6.0}, {"LF narrow, external gain", true, true, 10e3, 6.0},
    };
    constexpr std::size_t L = 5000;
    for (const Case& c : cases) {
        ChannelCorrection cc;
        loadRecorded(cc, c.lf, c.lf ? around(40e6, 30e6, 100e3) : around(0.0, 30e6, 100e3),
                     [](double f) { return 0.1 * f / 1e6 - 0.002 * (f / 1e6) * (f / 1e6); });
        if (!c.lf)
            cc.SetTuningOffset(2e6);  // the level at the offset is about 0.2 dB
        cc.SetExternalGain(c.extGainDb);
        // Narrow steps are sampled at twice their bandwidth, as the swept set-up does.
        tune(cc, c.lf ? 40e6 : 1e9, c.bw < 1e6 ? 2 * c.bw : kIQRate, c.bw, c.enabled);
        const std::size_t D = cc.GetFilterDelay();
        const VecCplx32 in = noise(L + 2 * D, 9);
        VecCplx32 out;
        ASSERT_EQ(cc.ApplyToIQ(out, in), 0) << c.name;
        ASSERT_EQ(out.GetSize() >= L, true) << c.name;

        std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
        ASSERT_EQ(cc.GetChannel(filter), 0) << c.name;
        ASSERT_TRUE(filter) << c.name;
        VecCplx32 swept;
        if (filter->IsEnabled()) {
            const std::size_t d = filter->GetFilterDelay();
            ASSERT_LE(d, D);
            const VecCplx32 sub(in.GetPtr() + D - d, L + 2 * d);
            std::unique_ptr<Numa::SFIRFilter> fir;
            ASSERT_EQ(filter->Apply(swept, sub, fir), 0) << c.name;
        } else {
            const float gain = dynamic_cast<const KVX_API::ChannelCorrectionFilter&>(*filter).GetGain();
            swept = VecCplx32(in.GetPtr() + D, L);
            swept *= Cplx32(gain, 0.0f);
        }
        ASSERT_EQ(swept.GetSize(), L) << c.name;
        double pa = 0, pb = 0;
        for (std::size_t k = 0; k < L; ++k) {
            ASSERT_NEAR(std::abs(out[k] - swept[k]), 0.0f, 1e-4f * std::abs(out[k]) + 1e-5f) << c.name << " " << k;
            pa += std::norm(out[k]);
            pb += std::norm(swept[k]);
        }
        EXPECT_NEAR(10 * std::log10(pa / pb), 0.0, 1e-4) << c.name;
    }
}

// --- GLW trace correction ------------------------------------------------------------------

TEST_F(ChannelCorrection500FilterTest, TraceCorrection)
{
    // LF response on signal frequencies round 1 GHz: 0.2 dB per MHz.
    constexpr double kCF = 1e9;
    ChannelCorrection cc;
    loadRecorded(cc, true, around(kCF, 10e6, 100e3), [](double f) { return -0.2 * (f - kCF) / 1e6; });
    tune(cc, kCF, 1e6, 500e3);
    cc.SetExternalGain(6.0);

    VecReal64 out(3, 7.0);
    ASSERT_EQ(cc.GetTraceCorrection(out), 0);  // no trace set up yet
    EXPECT_EQ(out.GetSize(), 0u);

    cc.SetTraceFrequencies(1.0e9, 1.0e3, 801);  // centred at 1.0004e9 Hz
    ASSERT_EQ(cc.GetTraceCorrection(out), 0);
    ASSERT_EQ(out.GetSize(), 801u);
    // A power ratio per trace point: the external gain of 6 dB is 10^(-6/10).
    const double external = std::pow(cc.GetState().correctionFactorAtCF, 2) * std::pow(10.0, -6.0 / 10);
    for (std::size_t k = 0; k < 801; ++k) {
        const double v = 0.2 * (1.0e9 + 1e3 * static_cast<double>(k) - kCF) / 1e6;
        const double c = 0.2 * 0.4e6 / 1e6;
        ASSERT_NEAR(out[k], std::pow(10.0, -(v - c) / 10) * external, 1e-9) << k;
    }
    EXPECT_NEAR(out[400], external, 1e-12);

    // A new external gain reaches the next trace correction, nothing else changed.
    cc.SetExternalGain(-4.0);
    ASSERT_EQ(cc.GetTraceCorrection(out), 0);
    EXPECT_NEAR(10.0 * std::log10(out[400] / std::pow(cc.GetState().correctionFactorAtCF, 2)), 4.0, 1e-9);
    cc.SetExternalGain(6.0);
    ASSERT_EQ(cc.GetTraceCorrection(out), 0);

    // Disabled, or bypassed: ones, though the correction was computed.
    cc.SetCorrectionEnabled(false);
    ASSERT_EQ(cc.GetTraceCorrection(out), 0);
    ASSERT_EQ(out.GetSize(), 801u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 1.0; }));
    cc.SetCorrectionEnabled(true);
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_BYPASS_CHANNEL_CORR);
    ASSERT_EQ(cc.GetTraceCorrection(out), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 1.0; }));
    KVX_API::GLOGGER().setCurrentOptionMask(0);

    // Without data: ones for the current trace.
    ChannelCorrection empty;
    empty.SetTraceFrequencies(0.0, 1.0, 5);
    ASSERT_EQ(empty.GetTraceCorrection(out), 0);
    EXPECT_EQ(out.GetSize(), 5u);
}

// --- what cannot be designed ---------------------------------------------------------------

TEST_F(ChannelCorrection500FilterTest, RangesThatCannotBeDesignedAnswer3008)
{
    struct Case {
        const char* name;
        bool lf, hdr;
        VecReal64 freqs;
        double cf, fs, bw, offset;
    } cases[] = {
        {"RF response inside the band with margin", false, false, around(0.0, 20e6, 100e3), 1e9, kIQRate, kWideBw,
         0.0},
        {"RF too few band points on the tap grid", false, false, around(0.0, 20e6, 1e6), 1e9, kIQRate, 50e3, 0.0},
        {"HDR band round an offset past the response", false, true, around(0.0, 20e6, 100e3), 1e9, kIQRate, 10e6,
         18e6},
        {"LF response away from the centre", true, false, ramp(100e6, 100e3, 500), 1e9, kIQRate, kWideBw, 0.0},
        {"LF response all above the band", true, false, ramp(200e6, 100e3, 300), 100e6, kIQRate, kWideBw, 0.0},
    };
    for (const Case& c : cases) {
        ChannelCorrection cc;
        loadRecorded(cc, c.lf, c.freqs, zeroAt);
        cc.SetHDRPath(c.hdr);
        cc.SetTuningOffset(c.offset);
        tune(cc, c.cf, c.fs, c.bw);
        VecCplx32 out(3, Cplx32(7, 7));
        EXPECT_EQ(cc.ApplyToIQ(out, noise(10000, 1)), errorNumaException) << c.name;
        EXPECT_EQ(out.GetSize(), 3u) << c.name;
        auto held = std::make_unique<KVX_API::ChannelCorrectionFilter>(false, 7, 0.5f);
        const auto* before = held.get();
        std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter = std::move(held);
        EXPECT_EQ(cc.GetChannel(filter), errorNumaException) << c.name;
        EXPECT_EQ(filter.get(), before) << c.name;
    }

    // A failed design keeps the taps of the last good one, and the next good request designs.
    ChannelCorrection cc;
    loadRecorded(cc, false, around(0.0, 30e6, 100e3), [](double f) { return 0.1 * f / 1e6; });
    tune(cc, 1e9, kIQRate, 20e6);
    const VecCplx32 good = tapsOf(cc);
    ASSERT_FALSE(good.IsEmpty());
    tune(cc, 1e9, kIQRate, 60e6);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    EXPECT_EQ(cc.GetChannel(filter), errorNumaException);
    tune(cc, 1e9, kIQRate, 20e6);
    const VecCplx32 again = tapsOf(cc);
    ASSERT_EQ(again.GetSize(), good.GetSize());
    for (std::size_t k = 0; k < good.GetSize(); ++k)
        ASSERT_EQ(again[k], good[k]) << k;
}

}  // namespace
