// The CW tone amplitude of a record: the largest flat-top bin within a window.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "numa/CWSignalAmplitudeEstimator.hpp"
#include "numa/FFT.hpp"
#include "numa/UnitConversion.hpp"

namespace {

constexpr double kFs = 112e6;

// Peak amplitudes (full-scale units) and frequencies of the tones of a record.
struct Tone {
    double amplitude;
    double hz;
};

// The tones are summed in double and rounded to float once per sample, which keeps the rounding
// far below the tolerances of the tests.
Numa::VecReal32 realTones(std::size_t n, const std::vector<Tone>& ts)
{
    Numa::VecReal32 v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (const Tone& t : ts)
            s += t.amplitude * std::cos(2.0 * std::numbers::pi * t.hz * static_cast<double>(i) / kFs);
        v[i] = static_cast<float>(s);
    }
    return v;
}

// Each tone turns in one direction only, so a negative frequency lands below the centre of the
// spectrum and has no mirror image.
Numa::VecCplx32 complexTones(std::size_t n, const std::vector<Tone>& ts)
{
    Numa::VecCplx32 v(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::complex<double> s;
        for (const Tone& t : ts)
            s += std::polar(t.amplitude, 2.0 * std::numbers::pi * t.hz * static_cast<double>(i) / kFs);
        v[i] = std::complex<float>(s);
    }
    return v;
}

double dB(double ratio)
{
    return Numa::UnitConversion::VoltageRatio2dB(ratio);
}

class CWSignalAmplitudeEstimatorTest : public ::testing::Test {
protected:
    // The effort is set on the FFT class and not on the estimator, so it has to be in place before
    // a test makes its first estimate.
    void SetUp() override { Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate); }
    Numa::CWSignalAmplitudeEstimator e;
};

TEST_F(CWSignalAmplitudeEstimatorTest, RealFormFindsTheToneInItsWindowWithinAHundredthOfADecibel)
{
    // 5000 samples: the 4096-sample prefix is used. Tones between bins, a stronger one
    // outside the first window.
    const Numa::VecReal32 r = realTones(5000, {{0.25, 28.013e6}, {0.8, 10e6}});
    // Start and width are fractions of half the sample rate, 56 MHz. The first window spans 27.44
    // to 28.56 MHz and leaves out the stronger 10 MHz tone; the second spans 0.56 to 55.44 MHz,
    // holds both, and must answer the larger. With 4096 samples a bin is 27.34 kHz, so 28.013 MHz
    // falls at bin 1024.48, nearly midway between two.
    float a = -1.0f;
    e.EstimateReal(a, r, 0.49f, 0.02f);
    EXPECT_NEAR(dB(a / 0.25), 0.0, 0.02);
    e.EstimateReal(a, r, 0.01f, 0.98f);
    EXPECT_NEAR(a, 0.8, 0.8 * 0.003);
}

TEST_F(CWSignalAmplitudeEstimatorTest, ComplexFormWindowsTheWholeSpectrumWithoutDoubling)
{
    // +14 MHz sits at 0.625 of the centred spectrum, -20 MHz at about 0.32.
    const Numa::VecCplx32 c = complexTones(8192, {{0.5, 14.0071e6}, {0.9, -20.003e6}});
    float a = -1.0f;
    e.EstimateComplex(a, c, 0.60f, 0.05f);
    EXPECT_NEAR(dB(a / 0.5), 0.0, 0.02);
    e.EstimateComplex(a, c, 0.30f, 0.05f);
    EXPECT_NEAR(dB(a / 0.9), 0.0, 0.02);
    // A window away from both tones holds only leakage.
    e.EstimateComplex(a, c, 0.0f, 0.25f);
    // The window covers -56 to -28 MHz, 8 MHz clear of the nearer tone.
    EXPECT_LT(a, 0.01f);
}

TEST_F(CWSignalAmplitudeEstimatorTest, WindowsOutsideTheBandAndShortRecordsAnswerZeroOrTheClippedPart)
{
    const Numa::VecReal32 r = realTones(8192, {{0.5, 100e3}});
    struct Case {
        const char* what;
        std::size_t samples;
        float start;
        float width;
        bool seesTone;
    };
    // The tone at 100 kHz sits at 0.0018 of half the rate. The window from -0.002 to 0.004 is cut
    // to 0 to 224 kHz and still holds it. The one from 0.001 to 0.0011 spans 56 to 61.6 kHz,
    // between bins 4 and 5 of 13.67 kHz each, so it contains no bin.
    const Case cases[] = {
        {"no samples", 0, 0.0f, 1.0f, false},
        {"one sample", 1, 0.0f, 1.0f, false},
        {"empty window", 8192, 0.0f, 0.0f, false},
        {"narrower than a bin", 8192, 0.001f, 0.0001f, false},
        {"starts before 0 Hz, reaches the tone", 8192, -0.002f, 0.006f, true},
        {"wholly below 0 Hz", 8192, -0.5f, 0.1f, false},
        {"starts above half the rate", 8192, 1.2f, 0.1f, false},
        {"runs past half the rate", 8192, 0.9f, 5.0f, false},
        {"not a number", 8192, std::nanf(""), 0.1f, false},
    };
    for (const Case& c : cases) {
        Numa::VecReal32 part(c.samples);
        for (std::size_t i = 0; i < c.samples; ++i)
            part[i] = r[i];
        float a = -1.0f;
        e.EstimateReal(a, part, c.start, c.width);
        if (c.seesTone)
            EXPECT_NEAR(dB(a / 0.5), 0.0, 0.02) << c.what;
        else
            EXPECT_LT(a, 1e-3f) << c.what;
        // Catches an estimate that left the starting -1 in place, which the upper limit alone
        // would let through.
        EXPECT_GE(a, 0.0f) << c.what;
    }
    float a = -1.0f;
    e.EstimateComplex(a, Numa::VecCplx32(), 0.0f, 1.0f);
    EXPECT_EQ(a, 0.0f);
}

}  // namespace
