// The VNA kit of the DSP layer: tone phasors, the coaxial standards' models and the
// one-port error correction.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "numa/CWPhasorEstimator.hpp"
#include "numa/NumaException.hpp"
#include "numa/VNACoaxCalKitCorrection.hpp"
#include "numa/VnaOnePortCorrection.hpp"

using namespace Numa;

namespace {

// Where long double is wider than double, the reference samples carry less rounding than the
// estimator under test.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// A clean tone of the given phasor plus an offset, computed in long double.
VecReal64 tone(std::size_t n, double cyclesPerSample, Cplx64 phasor, double offset)
{
    VecReal64 x(n);
    const long double a = std::abs(phasor), ph = std::arg(phasor);
    for (std::size_t k = 0; k < n; ++k) {
        // The cosine needs only the fraction of a turn. Dropping whole turns before multiplying by
        // 2 pi keeps the argument small: the 1120000-sample record runs to about 355178 turns,
        // which would cost digits of phase.
        const long double turns = static_cast<long double>(cyclesPerSample) * static_cast<long double>(k);
        const long double frac = turns - std::floor(turns);
        x[k] = static_cast<double>(a * std::cos(2.0L * kPiL * frac + ph) + offset);
    }
    return x;
}

// The complex difference catches amplitude and phase errors together; want must not be 0.
double relErr(Cplx64 got, Cplx64 want) { return std::abs(got - want) / std::abs(want); }

}  // namespace

TEST(CWPhasorEstimator, ExactForCleanTonesOverWholeAndFractionalCycles)
{
    struct Case {
        std::size_t n;
        double cycles;  // per sample
        Cplx64 phasor;
        double offset;
    };
    const double fs = 112e6;
    // Frequencies are in cycles per sample and scaled by fs for the constructor. At 112 MS/s the
    // 1120000-sample record lasts 10 ms, one period of 100 Hz. Over fractional cycles the offset
    // and the mirror image at -f leak into a plain correlation, so 1e-9 is met only if they are
    // separated from the tone.
    const Case cases[] = {
        {8192, 128.0 / 8192.0, std::polar(0.25, 0.7), 0.0},  // whole cycles
        {8192, 0.25, std::polar(0.5, -2.1), 0.0},  // fs/4
        {8192, 1234.37 / 8192.0, std::polar(0.1, 1.3), 0.02},  // fractional, with an ADC offset
        {1000, 0.123456789, std::polar(1.0, 3.0), -0.3},  // short record
        {100, 2.5 / 100.0, std::polar(0.3, -0.4), 0.0},  // two and a half cycles
        {1120000, 0.3171234567, std::polar(0.01, 0.123), 0.001},  // the 100 Hz step's record
        {8178, 0.49, std::polar(0.2, 2.5), 0.0},  // near fs/2
    };
    for (const Case& c : cases) {
        const CWPhasorEstimator est(c.n, c.cycles * fs, fs);
        const VecReal64 x = tone(c.n, c.cycles, c.phasor, c.offset);
        EXPECT_LT(relErr(est.EstimatePhasor(x), c.phasor), 1e-9) << "n " << c.n << " cycles " << c.cycles;
    }
    // The tone frequency folds into one sample-rate period (negative and aliased alike).
    const VecReal64 x = tone(5000, 0.2, std::polar(0.4, 0.9), 0.0);
    // 1.2 fs - fs and -0.8 fs + fs are both 0.2 fs, so the samples are the same and the phasor
    // must come back unconjugated.
    EXPECT_LT(relErr(CWPhasorEstimator(5000, 1.2 * fs, fs).EstimatePhasor(x), std::polar(0.4, 0.9)), 1e-9);
    EXPECT_LT(relErr(CWPhasorEstimator(5000, -0.8 * fs, fs).EstimatePhasor(x), std::polar(0.4, 0.9)), 1e-9);
}

TEST(CWPhasorEstimator, SinglePrecisionSamplesAndLongerRecords)
{
    const std::size_t n = 4000;
    const VecReal64 x = tone(n + 100, 0.1, std::polar(0.6, -1.0), 0.0);
    // Rounding to float costs up to about 3e-8 per sample at this amplitude, hence the 1e-6 bound
    // here against 1e-9 for the double samples.
    VecReal32 xf(n + 100);
    for (std::size_t k = 0; k < xf.GetSize(); ++k)
        xf[k] = static_cast<float>(x[k]);
    const CWPhasorEstimator est(n, 0.1 * 112e6, 112e6);
    // Only the first n samples count.
    EXPECT_LT(relErr(est.EstimatePhasor(xf), std::polar(0.6, -1.0)), 1e-6);
    EXPECT_LT(relErr(est.EstimatePhasor(x.GetPtr(), n), std::polar(0.6, -1.0)), 1e-9);
}

TEST(CWPhasorEstimator, NyquistToneAndBadArguments)
{
    // At fs/2 only the cosine exists: the real part is the sample amplitude, no phase.
    VecReal64 x(64);
    // The samples are 0.5 cos(pi k); sin(pi k) is 0 at each of them. Below fs/2 a real tone splits
    // evenly between f and -f, but here the two coincide, so the usual doubling would give 1.0
    // instead of 0.5.
    for (std::size_t k = 0; k < x.GetSize(); ++k)
        x[k] = (k % 2 == 0 ? 0.5 : -0.5);
    const Cplx64 p = CWPhasorEstimator(64, 56e6, 112e6).EstimatePhasor(x);
    EXPECT_NEAR(p.real(), 0.5, 1e-12);
    EXPECT_NEAR(p.imag(), 0.0, 1e-12);

    EXPECT_THROW(CWPhasorEstimator(0, 1e6, 112e6), NumaException);
    EXPECT_THROW(CWPhasorEstimator(10, 1e6, 0.0), NumaException);
    EXPECT_THROW(CWPhasorEstimator(10, NAN, 112e6), NumaException);
    // The 64 samples are one short of the 65 asked for. Too short a record is refused, while a
    // longer one is accepted and its tail ignored.
    EXPECT_THROW(CWPhasorEstimator(65, 1e6, 112e6).EstimatePhasor(x), NumaException);
}

TEST(VNACoaxCalKitCorrection, IdealKitAndOffsetDelay)
{
    // 0 Hz is included because a line model with w in a denominator breaks down there, yet the
    // ideal kit must still give exactly 1 and -1.
    const VecReal64 freqs {0.0, 1e6, 1e9, 6.2e9};
    // The default kit and one whose offset Z0 is left 0 are both ideal.
    VNACoaxCalKitCorrection::VNACoaxCalKitInfo zeroZ0;
    zeroZ0.openOffsetZ0 = zeroZ0.shortOffsetZ0 = 0.0;
    for (const auto& kit : {VNACoaxCalKitCorrection::VNACoaxCalKitInfo {}, zeroZ0}) {
        const VNACoaxCalKitCorrection model(kit);
        VecCplx64 open, shrt;
        model.ComputeOpenReflectionCoefficient(open, freqs);
        model.ComputeShortReflectionCoefficient(shrt, freqs);
        ASSERT_EQ(open.GetSize(), freqs.GetSize());
        for (std::size_t i = 0; i < freqs.GetSize(); ++i) {
            EXPECT_NEAR(std::abs(open[i] - Cplx64(1.0, 0.0)), 0.0, 1e-12);
            EXPECT_NEAR(std::abs(shrt[i] - Cplx64(-1.0, 0.0)), 0.0, 1e-12);
        }
    }
    // A lossless matched offset of delay t turns the phase by -2 w t (out and back).
    VNACoaxCalKitCorrection::VNACoaxCalKitInfo kit;
    kit.openOffsetDelay = 29.243;  // ps
    kit.shortOffsetDelay = 31.785;
    const VNACoaxCalKitCorrection model(kit);
    for (double f : {1e9, 3e9, 6e9}) {
        const double w = 2.0 * M_PI * f;
        // The kit takes picoseconds, hence the 1e-12. At 1 GHz the open turns by 2 * 2 pi * 1e9 *
        // 29.243e-12 = 0.367 rad, about 21 degrees.
        EXPECT_LT(std::abs(model.OpenReflectionCoefficient(f) - std::polar(1.0, -2.0 * w * 29.243e-12)), 1e-12);
        EXPECT_LT(std::abs(model.ShortReflectionCoefficient(f) - std::polar(-1.0, -2.0 * w * 31.785e-12)), 1e-12);
    }
}

TEST(VNACoaxCalKitCorrection, FringeCapacitanceInductanceAndLoss)
{
    VNACoaxCalKitCorrection::VNACoaxCalKitInfo kit;
    kit.openC0 = 49.43;  // fF
    kit.openC1 = -310.1;  // 1e-27 F/Hz
    kit.shortL0 = 2.077;  // pH
    const VNACoaxCalKitCorrection model(kit);
    const double f = 2e9, w = 2.0 * M_PI * f;
    // The capacitance is a polynomial in frequency: at 2 GHz, 49.43 fF - 0.62 fF = 48.81 fF.
    const double c = 49.43e-15 - 310.1e-27 * f;
    // This is j w C Z0, about 0.031j here. Multiplying (Z - Z0) / (Z + Z0) through by j w C gives
    // the form below, which has no division by C and tends to 1 as C goes to 0.
    const Cplx64 jwcz(0.0, w * c * 50.0);
    EXPECT_LT(std::abs(model.OpenReflectionCoefficient(f) - (1.0 - jwcz) / (1.0 + jwcz)), 1e-12);
    // The short's inductance is in series, so its impedance j w L, about 0.026j ohm, is used
    // directly.
    const Cplx64 zl(0.0, w * 2.077e-12);
    EXPECT_LT(std::abs(model.ShortReflectionCoefficient(f) - (zl - 50.0) / (zl + 50.0)), 1e-12);

    // Loss on a delayed offset: the textbook line, Zin = Zc tanh(gamma l) for a short.
    kit = {};
    kit.shortOffsetDelay = 30.0;
    kit.shortOffsetLoss = 1.3;  // Gohm/s
    const VNACoaxCalKitCorrection lossy(kit);
    for (double fl : {1e9, 6e9}) {
        // The loss figure applies at 1 GHz and grows with the square root of frequency, as skin
        // effect does: a factor of 1 at 1 GHz and 2.45 at 6 GHz.
        const double wl = 2.0 * M_PI * fl, skin = std::sqrt(fl / 1e9);
        const Cplx64 zc(50.0 + 1.3e9 / (2.0 * wl) * skin, -1.3e9 / (2.0 * wl) * skin);
        // Attenuation in nepers for one pass: 3.9e-4 at 1 GHz, 9.6e-4 at 6 GHz. The same amount is
        // added to the phase below, because skin effect adds as much reactance as resistance.
        const double al = 1.3e9 * 30e-12 / (2.0 * 50.0) * skin;
        const Cplx64 zin = zc * std::tanh(Cplx64(al, wl * 30e-12 + al));
        EXPECT_LT(std::abs(lossy.ShortReflectionCoefficient(fl) - (zin - 50.0) / (zin + 50.0)), 1e-12);
    }
    EXPECT_LT(std::abs(lossy.ShortReflectionCoefficient(6e9)), std::abs(lossy.ShortReflectionCoefficient(1e9)));

    // A NaN coefficient must be refused when the model is built, not surface later as NaN
    // reflections.
    kit.openC2 = NAN;
    EXPECT_THROW(VNACoaxCalKitCorrection {kit}, NumaException);
}

namespace {

// The three unknowns per frequency: directivity ed, source match es and reflection tracking er.
struct ErrorTerms {
    Cplx64 ed, es, er;
};

// The one-port error model that the correction has to invert: g = (m - ed) / (er + es (m - ed)). A
// perfect load, g = 0, reads ed directly. es * g must not be 1.
Cplx64 measure(const ErrorTerms& t, Cplx64 g) { return t.ed + t.er * g / (1.0 - t.es * g); }

// Measured rows of the given standards (open, short, load models) under the terms of
// each frequency.
void measureStandards(const std::vector<ErrorTerms>& terms, const VecCplx64& open, const VecCplx64& shrt,
                      std::size_t standards, MatReal64& re, MatReal64& im)
{
    // One row per standard, one column per frequency. Both matrices are resized, so a caller can
    // reuse them with fewer standards.
    const std::size_t n = terms.size();
    re.Resize(standards, n);
    im.Resize(standards, n);
    for (std::size_t i = 0; i < n; ++i) {
        // The row order open, short, load is what Init relies on. The load is always ideal, and
        // standards may be at most 3.
        const Cplx64 g[3] = {open[i], shrt[i], 0.0};
        for (std::size_t s = 0; s < standards; ++s) {
            const Cplx64 m = measure(terms[i], g[s]);
            re(s, i) = m.real();
            im(s, i) = m.imag();
        }
    }
}

ErrorTerms termsAt(double f)
{
    // Each term varies with frequency, so a mixed-up index shows. At 2 GHz ed is 0.07 + 0.02j, es
    // is 0.1 - 0.1j and er is 0.86 at -0.7 rad.
    const double x = f / 1e9;
    return {Cplx64(0.05 + 0.01 * x, 0.02), Cplx64(0.1, -0.05 * x), std::polar(0.9 - 0.02 * x, 0.3 - 0.5 * x)};
}

}  // namespace

TEST(VnaOnePortCorrection, ThreeStandardsRemoveKnownErrorTerms)
{
    const VecReal64 freqs {1e9, 2e9, 3e9};
    std::vector<ErrorTerms> terms;
    for (double f : freqs)
        terms.push_back(termsAt(f));
    const Cplx64 dut(0.3, -0.4);

    // Ideal standards, and modelled ones (offset delays) handed to Init.
    VNACoaxCalKitCorrection::VNACoaxCalKitInfo kit;
    kit.openOffsetDelay = 29.0;
    kit.shortOffsetDelay = 31.0;
    kit.openC0 = 40.0;
    VecCplx64 openModel, shortModel;
    VNACoaxCalKitCorrection(kit).ComputeOpenReflectionCoefficient(openModel, freqs);
    VNACoaxCalKitCorrection(kit).ComputeShortReflectionCoefficient(shortModel, freqs);
    // The ideal pass uses the shorter Init, which must assume 1 and -1. The modelled pass must
    // hand over the same reflections the rows were simulated with, or the solved terms would
    // absorb the difference.
    for (bool modelled : {false, true}) {
        const VecCplx64 open = modelled ? openModel : VecCplx64(3, 1.0);
        const VecCplx64 shrt = modelled ? shortModel : VecCplx64(3, -1.0);
        MatReal64 re, im;
        measureStandards(terms, open, shrt, 3, re, im);
        VnaOnePortCorrection corr;
        if (modelled)
            corr.Init(freqs, re, im, MatReal64(), open, shrt);
        else
            corr.Init(freqs, re, im, MatReal64());
        ASSERT_TRUE(corr.IsInitialized());
        EXPECT_EQ(corr.GetStandardCount(), 3u);
        // Measurement points equal to the calibration frequencies let index i mean the same
        // frequency in GetErrorTerms and ApplyCorrection.
        corr.SetMeasurementFrequencies(freqs);
        for (std::size_t i = 0; i < 3; ++i) {
            Cplx64 ed, es, er;
            // For ideal standards, with a = open - ed and b = short - ed, the solution is es = (a
            // + b) / (a - b) and er = -2ab / (a - b).
            corr.GetErrorTerms(i, ed, es, er);
            EXPECT_LT(std::abs(ed - terms[i].ed), 1e-12);
            EXPECT_LT(std::abs(es - terms[i].es), 1e-12);
            EXPECT_LT(std::abs(er - terms[i].er), 1e-12);
            Cplx64 out;
            EXPECT_TRUE(corr.ApplyCorrection(out, i, measure(terms[i], dut)));
            EXPECT_LT(std::abs(out - dut), 1e-9) << "point " << i << (modelled ? " modelled" : " ideal");
        }
        VecCplx64 in(3), out;
        for (std::size_t i = 0; i < 3; ++i)
            in[i] = measure(terms[i], dut);
        // The whole-sweep overload must agree with the point-by-point one.
        corr.ApplyCorrection(out, in, false);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_LT(std::abs(out[i] - dut), 1e-9);
    }
}

TEST(VnaOnePortCorrection, OneAndTwoStandardsCorrectWhatTheyDetermine)
{
    const VecReal64 freqs {1e9, 2e9};
    const Cplx64 dut(-0.2, 0.5);
    // Open and short: directivity and tracking, the source match taken as 0.
    std::vector<ErrorTerms> terms {{Cplx64(0.04, 0.01), 0.0, std::polar(0.8, 0.4)},
                                   {Cplx64(0.03, -0.02), 0.0, std::polar(0.7, -0.9)}};
    MatReal64 re, im;
    // With es = 0 the open reads ed + er and the short ed - er, so half the sum gives ed and half
    // the difference er.
    measureStandards(terms, VecCplx64(2, 1.0), VecCplx64(2, -1.0), 2, re, im);
    VnaOnePortCorrection two;
    two.Init(freqs, re, im, MatReal64());
    two.SetMeasurementFrequencies(freqs);
    EXPECT_EQ(two.GetStandardCount(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        Cplx64 out;
        two.ApplyCorrection(out, i, measure(terms[i], dut));
        EXPECT_LT(std::abs(out - dut), 1e-12);
    }
    // Open alone: tracking only.
    for (auto& t : terms)
        t.ed = 0.0;
    // One reading cannot tell ed from er, so ed was cleared above and the open's reading is er
    // itself. Resizing to one row is what tells Init that only the open was measured.
    measureStandards(terms, VecCplx64(2, 1.0), VecCplx64(2, -1.0), 1, re, im);
    VnaOnePortCorrection one;
    one.Init(freqs, re, im, MatReal64());
    one.SetMeasurementFrequencies(freqs);
    Cplx64 out;
    one.ApplyCorrection(out, 1, measure(terms[1], dut));
    EXPECT_LT(std::abs(out - dut), 1e-12);
}

TEST(VnaOnePortCorrection, InterpolatesWithinABandAndNeverAcrossItsEdge)
{
    // Band 0 up to 30 MHz, band 1 above; the error terms step at the edge.
    const VecReal64 freqs {10e6, 20e6, 30e6, 40e6, 50e6};
    // Each row holds a band's lower and upper edge in Hz. 30 MHz belongs to both rows, and the
    // expectations below give it to the lower band.
    MatReal64 bands(2, 2);
    bands(0, 0) = 10e6;
    bands(0, 1) = 30e6;
    bands(1, 0) = 30e6;
    bands(1, 1) = 60e6;
    const ErrorTerms a {Cplx64(0.05, 0.0), Cplx64(0.1, 0.0), std::polar(0.9, 0.2)};
    const ErrorTerms b {Cplx64(-0.05, 0.03), Cplx64(0.0, 0.2), std::polar(0.6, -1.2)};
    std::vector<ErrorTerms> terms {a, a, a, b, b};
    MatReal64 re, im;
    measureStandards(terms, VecCplx64(5, 1.0), VecCplx64(5, -1.0), 3, re, im);
    VnaOnePortCorrection corr;
    corr.Init(freqs, re, im, bands);
    // 5 MHz lies below the first calibration point and takes its terms. 30.0005 and 35 MHz are in
    // band 1 but below its first point, so they take those of 40 MHz, not a mix with 30 MHz. 70
    // MHz is past the last band and still uses the last terms.
    const VecReal64 meas {5e6, 25e6, 30e6, 30.0005e6, 35e6, 45e6, 70e6};
    const ErrorTerms expected[] = {a, a, a, b, b, b, b};
    corr.SetMeasurementFrequencies(meas);
    const Cplx64 dut(0.1, 0.7);
    for (std::size_t i = 0; i < meas.GetSize(); ++i) {
        Cplx64 out;
        EXPECT_TRUE(corr.ApplyCorrection(out, i, measure(expected[i], dut)));
        EXPECT_LT(std::abs(out - dut), 1e-9) << meas[i] << " Hz";
    }
    // Without the band table the 35 MHz point mixes both sides.
    VnaOnePortCorrection smeared;
    smeared.Init(freqs, re, im, MatReal64());
    smeared.SetMeasurementFrequencies(meas);
    Cplx64 out;
    // 35 MHz is half-way between 30 and 40 MHz, so the directivity, for one, becomes the mean
    // 0.015j instead of -0.05 + 0.03j.
    smeared.ApplyCorrection(out, 4, measure(b, dut));
    EXPECT_GT(std::abs(out - dut), 1e-3);

    // Terms that change linearly within a band are interpolated exactly.
    const VecReal64 lin {1e9, 2e9};
    std::vector<ErrorTerms> linTerms {{Cplx64(0.0, 0.0), 0.0, Cplx64(0.8, 0.0)},
                                      {Cplx64(0.1, 0.0), 0.0, Cplx64(0.6, 0.0)}};
    MatReal64 lre, lim;
    measureStandards(linTerms, VecCplx64(2, 1.0), VecCplx64(2, -1.0), 2, lre, lim);
    VnaOnePortCorrection linear;
    linear.Init(lin, lre, lim, MatReal64());
    // 1.25 GHz is a quarter of the way: ed = 0.25 * 0.1 = 0.025 and er = 0.8 - 0.25 * 0.2 = 0.75.
    linear.SetMeasurementFrequencies(VecReal64 {1.25e9});
    Cplx64 ed, es, er;
    ASSERT_TRUE(linear.GetMeasurementErrorTerms(0, ed, es, er));
    EXPECT_NEAR(ed.real(), 0.025, 1e-15);
    EXPECT_NEAR(er.real(), 0.75, 1e-15);
}

TEST(VnaOnePortCorrection, PointsWithoutCalibrationAndBadInputs)
{
    const VecReal64 freqs {10e6, 20e6};
    MatReal64 bands(3, 2);
    // Both calibration frequencies fall in the first band, which leaves the other two without any.
    const double edges[3][2] = {{0, 25e6}, {25e6, 50e6}, {50e6, 100e6}};
    for (std::size_t r = 0; r < 3; ++r) {
        bands(r, 0) = edges[r][0];
        bands(r, 1) = edges[r][1];
    }
    std::vector<ErrorTerms> terms(2, ErrorTerms {Cplx64(0.1, 0.0), 0.0, Cplx64(0.5, 0.0)});
    MatReal64 re, im;
    measureStandards(terms, VecCplx64(2, 1.0), VecCplx64(2, -1.0), 3, re, im);
    VnaOnePortCorrection corr;
    // Measurement points set before the calibration are brought up to date by Init.
    corr.SetMeasurementFrequencies(VecReal64 {15e6, 40e6});
    Cplx64 out;
    // Before Init there is nothing to correct with, which is reported by the return value and not
    // by an exception.
    EXPECT_FALSE(corr.ApplyCorrection(out, 0, Cplx64(0.3, 0.0)));
    corr.Init(freqs, re, im, bands);
    EXPECT_TRUE(corr.ApplyCorrection(out, 0, Cplx64(0.3, 0.0)));
    // 40 MHz lies in a band without calibration frequencies: handed back unchanged.
    EXPECT_FALSE(corr.ApplyCorrection(out, 1, Cplx64(0.3, 0.2)));
    EXPECT_EQ(out, Cplx64(0.3, 0.2));
    // An index past the two measurement points is a caller's error and throws, unlike a valid
    // point that merely lacks calibration. The same goes for a sweep of the wrong length.
    EXPECT_THROW(corr.ApplyCorrection(out, 2, Cplx64()), NumaException);
    VecCplx64 vout;
    EXPECT_THROW(corr.ApplyCorrection(vout, VecCplx64(3), false), NumaException);

    // Shapes that do not fit, frequencies out of order, and standards that determine nothing.
    VnaOnePortCorrection bad;
    EXPECT_THROW(bad.Init(VecReal64 {1e9, 2e9, 3e9}, re, im, MatReal64()), NumaException);
    EXPECT_THROW(bad.Init(VecReal64 {2e9, 1e9}, re, im, MatReal64()), NumaException);
    MatReal64 same(3, 2), zero(3, 2);
    // Open and short read alike, so the difference a - b that es and er are divided by is 0.
    same.Set(0.5);
    EXPECT_THROW(bad.Init(freqs, same, zero, MatReal64()), NumaException);
    EXPECT_FALSE(bad.IsInitialized());
    // Reset drops the measurement points along with the calibration, so both must be set again
    // before further use.
    corr.Reset();
    EXPECT_FALSE(corr.IsInitialized());
    EXPECT_EQ(corr.GetMeasurementFrequencies().GetSize(), 0u);
}
