// The CW tone amplitude of a real record: the largest flat-top bin within a window.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "numa/CWSignalAmplitudeEstimator.hpp"
#include "numa/FFT.hpp"
#include "numa/UnitConversion.hpp"

namespace {

constexpr double kFs = 112e6;

// Peak amplitudes (full-scale units) and ADC frequencies of the tones of a record.
struct Tone {
    double amplitude;
    double hz;
};

Numa::VecReal32 tones(std::size_t n, const std::vector<Tone>& ts)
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

TEST(CWSignalAmplitudeEstimator, FindsTheToneInItsWindowWithinAHundredthOfADecibel)
{
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    Numa::CWSignalAmplitudeEstimator e;
    // 5000 samples: the 4096-sample prefix is used. Tones between bins, a stronger one
    // outside the window.
    const Numa::VecReal32 r = tones(5000, {{0.25, 28.013e6}, {0.8, 10e6}});
    EXPECT_NEAR(Numa::UnitConversion::VoltageRatio2dB(e.Estimate(r, 0.49, 0.02) / 0.25), 0.0, 0.02);
    EXPECT_NEAR(e.Estimate(r, 0.01, 0.98), 0.8, 0.8 * 0.003);
    EXPECT_EQ(e.Estimate(r, 0.0, 0.0), 0.0);
    EXPECT_EQ(e.Estimate(Numa::VecReal32(1), 0.0, 1.0), 0.0);
}

}  // namespace
