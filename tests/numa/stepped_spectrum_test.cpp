#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "numa/NumaException.hpp"
#include "numa/SteppedSpectrum.hpp"
#include "numa/Window.hpp"

using namespace Numa;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSampleRate = 56e6;
constexpr double kAcqBandwidth = 40e6;

struct Planned {
    VecReal64 freqs, bws;
    VecInt32 points, samples;
    double rbw = 0, vbw = 0;
};

Planned plan(SteppedSpectrum& ss, double span, double cf, double rbw, int window = WINDOW_HANN, int length = 801,
             double acq = kAcqBandwidth, double fs = kSampleRate, double vbw = 0, bool settingsOnly = false)
{
    Planned p;
    ss.Init(p.freqs, p.bws, p.points, p.samples, p.rbw, p.vbw, span, cf, rbw, window, length, acq, fs, 0, DETECTOR_PEAK,
            settingsOnly, vbw, 0, false);
    return p;
}

// A complex tone of amplitude a at baseband frequency f, n samples.
VecCplx32 tone(double a, double f, double fs, std::size_t n)
{
    VecCplx32 x(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double ph = 2 * kPi * f * static_cast<double>(k) / fs;
        x[k] = Cplx32(static_cast<float>(a * std::cos(ph)), static_cast<float>(a * std::sin(ph)));
    }
    return x;
}

}  // namespace

struct StepCase {
    double span;
    double acq;
    int traceLength;
    int steps;
};

class NumaSteppedPlan : public ::testing::TestWithParam<StepCase> {};

// Steps cover the trace once, in order, and every point lies inside its step's band.
TEST_P(NumaSteppedPlan, StepsPartitionTheTraceInsideTheirBands)
{
    const StepCase c = GetParam();
    const double cf = 3e9;
    SteppedSpectrum ss;
    const Planned p = plan(ss, c.span, cf, 100e3, WINDOW_HANN, c.traceLength, c.acq, c.acq * 1.4);
    ASSERT_EQ(static_cast<int>(p.freqs.GetSize()), c.steps);
    EXPECT_EQ(ss.GetStepCount(), c.steps);
    const double start = cf - c.span / 2, df = c.span / (c.traceLength - 1);
    int next = 0;
    for (int s = 0; s < c.steps; ++s) {
        EXPECT_GT(p.points[s], 0);
        EXPECT_EQ(p.bws[s], c.acq);
        EXPECT_EQ(static_cast<std::size_t>(p.samples[s]), ss.GetFFTSize() * ss.GetAverages());
        for (int j = 0; j < p.points[s]; ++j) {
            const double f = start + (next + j) * df;
            EXPECT_LE(std::abs(f - p.freqs[s]), c.acq / 2 * (1 + 1e-12)) << "step " << s << " point " << j;
        }
        next += p.points[s];
        if (s > 0) {
            EXPECT_GT(p.freqs[s], p.freqs[s - 1]);
        }
    }
    EXPECT_EQ(next, c.traceLength);
}

INSTANTIATE_TEST_SUITE_P(Spans, NumaSteppedPlan,
                         ::testing::Values(StepCase {1000, 40e6, 801, 1}, StepCase {40e6, 40e6, 801, 1},
                                           StepCase {40.001e6, 40e6, 801, 2}, StepCase {100e6, 40e6, 801, 3},
                                           StepCase {1e9, 40e6, 64001, 25},
                                           // more sub-bands than points: one step a point
                                           StepCase {6e9, 40e6, 3, 3}));

// Actual RBW never exceeds the request inside the size limits; VBW averages segments.
TEST(NumaSteppedSpectrum, ResolutionAndVideoBandwidth)
{
    SteppedSpectrum ss;
    struct Rate {
        double rbw, fs;
    };
    // The narrow rates go with narrow spans, as the acquisition tables pair them.
    for (const Rate r : {Rate {10.0, kSampleRate / 32768}, Rate {1e3, kSampleRate / 64}, Rate {30e3, kSampleRate},
                         Rate {300e3, kSampleRate}, Rate {1e6, kSampleRate}, Rate {3e6, kSampleRate}}) {
        const double rbw = r.rbw;
        for (int w : {WINDOW_RECTANGULAR, WINDOW_HANN, WINDOW_FLATTOP, WINDOW_TRIANGULAR}) {
            const Planned p = plan(ss, 1000, 1e9, rbw, w, 801, r.fs / 1.4, r.fs);
            EXPECT_LE(p.rbw, rbw) << rbw << " window " << w;
            EXPECT_GT(p.rbw, rbw / 1.2) << rbw << " window " << w;  // smooth sizes are dense
            EXPECT_DOUBLE_EQ(p.vbw, p.rbw);
        }
    }
    const Planned v = plan(ss, 10e6, 1e9, 300e3, WINDOW_HANN, 801, kAcqBandwidth, kSampleRate, 30e3);
    EXPECT_EQ(ss.GetAverages(), static_cast<int>(std::lround(v.rbw / 30e3)));
    EXPECT_DOUBLE_EQ(v.vbw, v.rbw / ss.GetAverages());
    EXPECT_EQ(static_cast<std::size_t>(v.samples[0]), ss.GetFFTSize() * ss.GetAverages());
    // A tiny VBW is capped, not an endless block.
    plan(ss, 10e6, 1e9, 300e3, WINDOW_HANN, 801, kAcqBandwidth, kSampleRate, 1.0);
    EXPECT_EQ(ss.GetAverages(), SteppedSpectrum::kMaxAverages);
}

// The caller's loop "scale the request down while the actual RBW is above the limit"
// ends, also where the smallest FFT sets the RBW.
TEST(NumaSteppedSpectrum, RbwSearchAgainstALimitTerminates)
{
    SteppedSpectrum ss;
    const double maxRbw = 1e7;
    for (int w : {WINDOW_FLATTOP, WINDOW_TRIANGULAR}) {
        double rbw = maxRbw;
        Planned p = plan(ss, 40e6, 1e9, rbw, w, 801, kAcqBandwidth, 200e6);
        int rounds = 0;
        while (p.rbw > maxRbw) {
            ASSERT_LT(++rounds, 50);
            rbw /= p.rbw / maxRbw;
            p = plan(ss, 40e6, 1e9, rbw, w, 801, kAcqBandwidth, 200e6);
        }
        EXPECT_LE(p.rbw, maxRbw);
    }
}

struct ToneCase {
    double span;
    int window;
    double scallopingdB;
};

class NumaSteppedTone : public ::testing::TestWithParam<ToneCase> {};

// A tone shows its level at its frequency, within the window's scalloping, in a
// single-step and a multi-step span.
TEST_P(NumaSteppedTone, PeakAtToneFrequencyAndLevel)
{
    const ToneCase c = GetParam();
    const double cf = 2e9, amplitude = 0.01;  // 0.01 V peak: -30 dBm
    const double expected = 10 * std::log10(amplitude * amplitude * 10);
    const double toneFreq = cf + 0.3137 * c.span / 2;
    SteppedSpectrum ss;
    const int length = 1601;
    const Planned p = plan(ss, c.span, cf, 100e3, c.window, length);
    std::vector<float> trace;
    for (int s = 0; s < ss.GetStepCount(); ++s) {
        // The receiver's anti-alias filter removes what lies beyond half the sample rate.
        const double offset = toneFreq - p.freqs[s];
        const double a = std::abs(offset) < kSampleRate / 2 ? amplitude : 0.0;
        const VecCplx32 iq = tone(a, offset, kSampleRate, static_cast<std::size_t>(p.samples[s]));
        VecReal64 power;
        ss.Apply1(power, iq, s, DETECTOR_PEAK);
        VecReal32 part;
        ss.Apply2(part, power, s, DETECTOR_PEAK);
        ASSERT_EQ(static_cast<int>(part.GetSize()), p.points[s]);
        trace.insert(trace.end(), part.begin(), part.end());
    }
    ASSERT_EQ(static_cast<int>(trace.size()), length);
    const auto peak = std::max_element(trace.begin(), trace.end());
    const double df = c.span / (length - 1);
    const double peakFreq = cf - c.span / 2 + static_cast<double>(peak - trace.begin()) * df;
    EXPECT_LE(std::abs(peakFreq - toneFreq), std::max(df, p.rbw));
    EXPECT_LE(*peak, expected + 0.05);
    EXPECT_GE(*peak, expected - c.scallopingdB - 0.05);
    // Far from the tone the trace is well down.
    EXPECT_LT(trace.front(), expected - 40);
}

INSTANTIATE_TEST_SUITE_P(Spans, NumaSteppedTone,
                         ::testing::Values(ToneCase {20e6, WINDOW_HANN, 1.42}, ToneCase {20e6, WINDOW_FLATTOP, 0.01},
                                           ToneCase {100e6, WINDOW_BLACKMAN_HARRIS, 0.83},
                                           ToneCase {100e6, WINDOW_HANN, 1.42}));

// Tones on trace points whose spacing divides the sample rate: each shows at its own point
// with its full level, with every window, also where the RBW bins are coarser than the
// points (10 kHz points, 20 kHz RBW at 14 MS/s).
TEST(NumaSteppedSpectrum, TonesOnTracePointsKeepPlaceAndLevel)
{
    const double fs = 14e6, cf = 1e9, amplitude = 0.01;
    const double expected = 10 * std::log10(amplitude * amplitude * 10);
    const int length = 1001;
    for (int w : {WINDOW_RECTANGULAR, WINDOW_HANN, WINDOW_FLATTOP, WINDOW_BLACKMAN_HARRIS, WINDOW_BLACKMAN,
                  WINDOW_TRIANGULAR}) {
        for (const double offset : {2.5e6, -1.3e6, 0.01e6}) {
            SteppedSpectrum ss;
            const Planned p = plan(ss, 10e6, cf, 20e3, w, length, 10e6, fs);
            ASSERT_EQ(ss.GetStepCount(), 1);
            EXPECT_EQ(ss.GetTransformSize() % 1400, 0u);
            VecReal64 power;
            ss.Apply1(power, tone(amplitude, offset, fs, static_cast<std::size_t>(p.samples[0])), 0, DETECTOR_PEAK);
            VecReal32 trace;
            ss.Apply2(trace, power, 0, DETECTOR_PEAK);
            const auto peak = std::max_element(trace.begin(), trace.end());
            EXPECT_EQ(peak - trace.begin(), (length - 1) / 2 + std::lround(offset / 10e3)) << "window " << w;
            EXPECT_NEAR(*peak, expected, 0.02) << "window " << w << " offset " << offset;
        }
    }
}

// Where the trace points fall on bins, the padded transform is R * m bins (R = 1,120 sample
// rate to point spacing here, m bins per point): m stays even and free of prime factors
// above 5, which would slow the transform and its planning (at 875 Hz the Hann segment
// needs m >= 22 = 2 * 11, at 737 Hz m >= 26 = 2 * 13; at 10 Hz with the Blackman-Harris
// window, m >= 2,512 = 16 * 157).
TEST(NumaSteppedSpectrum, PaddedTransformHasOnlySmallFactors)
{
    const auto smooth = [](std::size_t n) {
        for (std::size_t f : {2u, 3u, 5u})
            while (n % f == 0)
                n /= f;
        return n == 1;
    };
    const std::size_t perPoint = 1120;
    for (const double rbw : {875.0, 737.0}) {
        SteppedSpectrum ss;
        plan(ss, 10e6, 1e9, rbw, WINDOW_HANN, 801, 10e6, 14e6, 0, true);
        const std::size_t n = ss.GetTransformSize();
        ASSERT_EQ(n % perPoint, 0u) << rbw;
        EXPECT_GE(n, ss.GetFFTSize()) << rbw;
        EXPECT_EQ(n / perPoint % 2, 0u) << rbw;
        EXPECT_TRUE(smooth(n / perPoint)) << rbw << " Hz: " << n / perPoint << " bins per point";
    }
}

// Detectors over a known step power: a cell of several bins.
TEST(NumaSteppedSpectrum, DetectorsOverACell)
{
    SteppedSpectrum ss;
    // Three points over 40 MHz with a fine RBW: each cell holds many bins.
    const Planned p = plan(ss, 40e6, 1e9, 10e3, WINDOW_HANN, 3);
    const std::size_t n = ss.GetTransformSize();
    VecReal64 power(n, 1.0);
    power[n / 2] = 100.0;  // centre point's cell
    power[n / 2 + 1] = 0.01;
    VecReal32 out;
    ss.Apply2(out, power, 0, DETECTOR_PEAK);
    EXPECT_NEAR(out[1], 20.0, 1e-4);
    ss.Apply2(out, power, 0, DETECTOR_NEGATIVE_PEAK);
    EXPECT_NEAR(out[1], -20.0, 1e-4);
    ss.Apply2(out, power, 0, DETECTOR_SAMPLE);
    EXPECT_NEAR(out[1], 20.0, 1e-4);
    ss.Apply2(out, power, 0, DETECTOR_AVERAGE);
    EXPECT_GT(out[1], 0.0f);
    EXPECT_LT(out[1], 1.0f);
    // All-zero power stays finite.
    power.SetZero();
    ss.Apply2(out, power, 0, DETECTOR_PEAK);
    EXPECT_TRUE(std::isfinite(out[0]));
    (void)p;
}

// Bad arguments throw and keep the previous plan; processing needs a processing plan.
TEST(NumaSteppedSpectrum, ErrorsKeepThePlan)
{
    SteppedSpectrum ss;
    VecReal64 power;
    VecReal32 out;
    EXPECT_THROW(ss.Apply1(power, VecCplx32(64), 0, DETECTOR_PEAK), NumaException);
    EXPECT_THROW(ss.Apply2(out, power, 0, DETECTOR_PEAK), NumaException);

    const Planned good = plan(ss, 100e6, 1e9, 300e3);
    const int steps = ss.GetStepCount();
    const std::size_t n = ss.GetFFTSize();
    struct Bad {
        double span, rbw;
        int window, length;
        double acq, fs, vbw;
    };
    for (const Bad& b : {Bad {0, 1e3, 1, 801, 40e6, 56e6, 0}, Bad {1e6, 0, 1, 801, 40e6, 56e6, 0},
                         Bad {1e6, 1e3, 9, 801, 40e6, 56e6, 0}, Bad {1e6, 1e3, 1, 1, 40e6, 56e6, 0},
                         Bad {1e6, 1e3, 1, 801, 0, 56e6, 0}, Bad {1e6, 1e3, 1, 801, 40e6, 30e6, 0},
                         Bad {1e6, 1e3, 1, 801, 40e6, 56e6, -1}, Bad {NAN, 1e3, 1, 801, 40e6, 56e6, 0}}) {
        EXPECT_THROW(plan(ss, b.span, 1e9, b.rbw, b.window, b.length, b.acq, b.fs, b.vbw), NumaException);
    }
    Planned junk;
    EXPECT_THROW(ss.Init(junk.freqs, junk.bws, junk.points, junk.samples, junk.rbw, junk.vbw, 1e6, 1e9, 1e3, 1, 801,
                         40e6, 56e6, 0, 3, false, 0, 0, false),
                 NumaException);
    EXPECT_EQ(ss.GetStepCount(), steps);
    EXPECT_EQ(ss.GetFFTSize(), n);

    const VecCplx32 shortBlock(static_cast<std::size_t>(good.samples[0]) - 1);
    EXPECT_THROW(ss.Apply1(power, shortBlock, 0, DETECTOR_PEAK), NumaException);
    const VecCplx32 block(static_cast<std::size_t>(good.samples[0]));
    EXPECT_THROW(ss.Apply1(power, block, steps, DETECTOR_PEAK), NumaException);
    EXPECT_THROW(ss.Apply1(power, block, -1, DETECTOR_PEAK), NumaException);
    EXPECT_THROW(ss.Apply1(power, block, 0, 0), NumaException);
    ss.Apply1(power, block, 0, DETECTOR_AVERAGE);
    EXPECT_THROW(ss.Apply2(out, VecReal64(n + 1), 0, DETECTOR_PEAK), NumaException);
    EXPECT_THROW(ss.Apply2(out, power, steps, DETECTOR_PEAK), NumaException);

    // A reporting instance plans the same but does not process.
    SteppedSpectrum report;
    const Planned r = plan(report, 100e6, 1e9, 300e3, WINDOW_HANN, 801, kAcqBandwidth, kSampleRate, 0, true);
    EXPECT_EQ(r.rbw, good.rbw);
    EXPECT_EQ(r.samples[0], good.samples[0]);
    EXPECT_THROW(report.Apply1(power, block, 0, DETECTOR_PEAK), NumaException);
}
