#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "numa/Spectrum.hpp"
#include "numa/Window.hpp"

using namespace Numa;

struct WindowFigures {
    int type;
    double scallopingdB;
    double enbwBins;
};

class NumaWindowFigures : public ::testing::TestWithParam<WindowFigures> {};

// The figures documented for each window type.
TEST_P(NumaWindowFigures, ScallopingAndNoiseBandwidthAsDocumented)
{
    const WindowFigures f = GetParam();
    const Window w(f.type, 1024, 0.0, true);
    EXPECT_NEAR(w.ScallopingLossdB(), f.scallopingdB, 0.01) << "type " << f.type;
    EXPECT_NEAR(w.NoiseBandwidthBins(), f.enbwBins, 0.01) << "type " << f.type;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, NumaWindowFigures,
                         ::testing::Values(WindowFigures {0, 3.92, 1.000}, WindowFigures {1, 1.42, 1.500},
                                           WindowFigures {2, 0.01, 3.77}, WindowFigures {3, 0.83, 2.004},
                                           WindowFigures {4, 1.51, 1.467}, WindowFigures {5, 1.58, 1.446},
                                           WindowFigures {6, 1.10, 1.727}, WindowFigures {7, 1.82, 1.333},
                                           WindowFigures {8, 1.75, 1.363}),
                         [](const auto& info) { return "Type" + std::to_string(info.param.type); });

TEST(NumaWindow, SymmetricShapeFactoryAndErrors)
{
    std::unique_ptr<Window> w(WindowFactory::MakeWindow(1, 9));
    const VecReal64& c = w->GetCoefficients();
    ASSERT_EQ(c.GetSize(), 9u);
    EXPECT_NEAR(c[0], 0.0, 1e-15);
    EXPECT_NEAR(c[4], 1.0, 1e-15);
    for (std::size_t k = 0; k < 9; ++k)
        EXPECT_NEAR(c[k], c[8 - k], 1e-15);
    VecReal32 x(9, 2.0f);
    w->Apply(x);
    EXPECT_FLOAT_EQ(x[4], 2.0f);
    VecReal32 wrong(8);
    EXPECT_THROW(w->Apply(wrong), NumaException);
    EXPECT_THROW(Window(9, 16), NumaException);
    EXPECT_THROW(Window(1, 0), NumaException);
    EXPECT_EQ(Window(8, 1).GetCoefficients()[0], 1.0);
}

// A real sine's two bins each hold half its amplitude; the flat top keeps that to
// 0.01 dB even half-way between bins, so a peak search reads the level directly.
TEST(NumaSpectrum, SinePeakIsHalfTheAmplitudeWithWindowType2)
{
    const std::size_t n = 4096;
    const double fs = 112e6, amp = 0.8;
    Spectrum spec(n, 2, 0.0f);
    spec.SetUnit(SPECTRUM_UNIT_AMPLITUDE);
    for (double bin : {300.0, 300.5, 1234.25}) {
        VecReal32 x(n), s;
        for (std::size_t k = 0; k < n; ++k)
            x[k] = static_cast<float>(amp * std::sin(2 * M_PI * bin * (fs / n) * k / fs + 0.3));
        spec.Apply(s, x);
        ASSERT_EQ(s.GetSize(), n);
        // The positive-frequency half: index n/2 is 0 Hz.
        VecReal32 upper(s.GetPtr() + n / 2, n / 2);
        std::size_t peak = 0;
        upper.Max(&peak);
        peak += n / 2;
        EXPECT_NEAR(static_cast<double>(peak), n / 2 + bin, 0.5 + 1e-9);
        EXPECT_NEAR(20 * std::log10(s[peak] / (amp / 2)), 0.0, 0.011) << "bin " << bin;
        // Its mirror image below 0 Hz.
        EXPECT_NEAR(s[n - peak], s[peak], 1e-4);
    }
}

TEST(NumaSpectrum, ComplexToneUnitsAndPadding)
{
    const std::size_t n = 64;
    VecCplx32 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = std::polar(0.5f, static_cast<float>(-2 * M_PI * 5 * k / n));
    Spectrum spec(n, 0);
    VecReal32 s;
    spec.Apply(s, x);
    EXPECT_NEAR(s[n / 2 - 5], 0.5f, 1e-6);  // -5 bins
    spec.SetUnit(SPECTRUM_UNIT_DBM);
    spec.Apply(s, x);
    EXPECT_NEAR(s[n / 2 - 5], 10 * std::log10(0.25 / 100 * 1000), 1e-4);  // 0.5 V peak in 50 ohm
    spec.SetUnit(SPECTRUM_UNIT_POWER);
    spec.Apply(s, x);
    EXPECT_NEAR(s[n / 2 - 5], 0.25f, 1e-6);
    EXPECT_THROW(spec.SetUnit(7), NumaException);
    VecCplx32 shortIn(10);
    spec.Apply(s, shortIn);  // zero-padded
    EXPECT_EQ(s.GetSize(), n);
}

// Part of the spectrum is that part of the whole, below and above 0 Hz, for real input
// (whose negative frequencies mirror the positive ones) and complex input, of even and
// odd sizes; a part reaching past the end is refused.
TEST(NumaSpectrum, APartIsThatPartOfTheWhole)
{
    for (const std::size_t n : {std::size_t {64}, std::size_t {63}}) {
        VecReal32 r(n);
        VecCplx32 c(n);
        for (std::size_t k = 0; k < n; ++k) {
            const auto t = static_cast<float>(k);
            r[k] = std::cos(0.9f * t) + 0.3f * std::sin(2.1f * t) + 0.1f;
            c[k] = Cplx32(r[k], std::sin(0.4f * t));
        }
        Spectrum spec(n, 2);
        spec.SetUnit(SPECTRUM_UNIT_DB);
        VecReal32 whole, part;
        struct Range {
            std::size_t first, count;
        };
        const Range ranges[] = {{0, n}, {3, 10}, {n / 2 - 4, 9}, {n / 2, n - n / 2}, {n - 1, 1}, {5, 0}};
        for (const bool real : {true, false}) {
            real ? spec.Apply(whole, r) : spec.Apply(whole, c);
            ASSERT_EQ(whole.GetSize(), n);
            for (const Range& g : ranges) {
                real ? spec.Apply(part, r, g.first, g.count) : spec.Apply(part, c, g.first, g.count);
                ASSERT_EQ(part.GetSize(), g.count);
                for (std::size_t k = 0; k < g.count; ++k)
                    ASSERT_EQ(part[k], whole[g.first + k]) << n << " " << real << " " << g.first << " " << k;
            }
        }
        // The real input's spectrum is that of the same samples as complex ones.
        VecCplx32 asComplex(n);
        for (std::size_t k = 0; k < n; ++k)
            asComplex[k] = Cplx32(r[k], 0.0f);
        VecReal32 fromReal, fromComplex;
        spec.Apply(fromReal, r);
        spec.Apply(fromComplex, asComplex);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_NEAR(fromReal[k], fromComplex[k], 1e-3) << n << " " << k;
        EXPECT_THROW(spec.Apply(part, r, n - 2, 3), NumaException);
    }
}
