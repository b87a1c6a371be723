/*
 * Pins the conversion, rounding, table, phase, smoothing and reordering helpers to values that can
 * be worked out by hand. The cases are independent of each other. Within a case an output vector
 * is often reused for the next call, so the helpers must also replace old contents and lengths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numa/Complex.hpp"
#include "numa/DSPUtils.hpp"
#include "numa/MathUtils.hpp"
#include "numa/TargetLib.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/VecUtils.hpp"

using namespace Numa;

TEST(NumaUnits, KnownValues)
{
    EXPECT_DOUBLE_EQ(UnitConversion::Watt2dBm(1e-3), 0.0);
    EXPECT_NEAR(UnitConversion::dBm2Watt(30.0), 1.0, 1e-12);
    EXPECT_NEAR(UnitConversion::dB2VoltageRatio(20.0), 10.0, 1e-12);
    EXPECT_NEAR(UnitConversion::dB2PowerRatio(20.0), 100.0, 1e-12);
    EXPECT_NEAR(UnitConversion::VoltageRatio2dB(0.5), -6.0206, 1e-4);
    // 1 V peak into 50 ohm is 10 mW; the instrument's ADC full scale (1 V peak over 150 ohm + 4.77 dB) is 10 dBm.
    EXPECT_NEAR(UnitConversion::PeakVolt2dBm(1.0), 10.0, 1e-12);
    // 1 / 300 W is 3.33 mW or 5.23 dBm, and the factor of three adds 4.77 dB.
    EXPECT_NEAR(UnitConversion::Watt2dBm(1.0 / 2.0 / 150.0) + 10 * std::log10(3.0), 10.0, 1e-12);
    EXPECT_NEAR(UnitConversion::dBm2Volt(UnitConversion::Volt2dBm(0.3)), 0.3, 1e-12);
    // 1 mW in 50 ohm is sqrt(0.05) = 0.2236 V rms, or 223.6 mV, and 20 * log10(223.6) = 46.99.
    EXPECT_NEAR(UnitConversion::dBm2dBmV(0.0), 46.9897, 1e-4);
    EXPECT_NEAR(UnitConversion::dBmV2dBm(46.9897000433602), 0.0, 1e-9);
    // The current is sqrt(1 mW / 50 ohm) = 4.472 mA.
    EXPECT_NEAR(UnitConversion::dBm2MicroAmp(0.0), 4472.136, 1e-3);
    EXPECT_NEAR(UnitConversion::Rad2Deg(UnitConversion::Deg2Rad(123.0)), 123.0, 1e-12);
}

TEST(NumaMathUtils, RoundingAndPowersOfTwo)
{
    // Halves go away from zero; rounding to even would give 2 and -2 here.
    EXPECT_EQ(MathUtils::Round(2.5), 3.0);
    EXPECT_EQ(MathUtils::Round(-2.5), -3.0);
    EXPECT_EQ(MathUtils::Round(1.4999), 1.0);
    EXPECT_EQ(MathUtils::GetPowerOfTwoInteger_LTorEQ(1000), 512u);
    EXPECT_EQ(MathUtils::GetPowerOfTwoInteger_LTorEQ(1024), 1024u);
    // No power of two is at or below zero, so 0 is the agreed result.
    EXPECT_EQ(MathUtils::GetPowerOfTwoInteger_LTorEQ(0), 0u);
    EXPECT_EQ(MathUtils::GetPowerOfTwoInteger_GTorEQ(1000), 1024u);
    EXPECT_EQ(MathUtils::GetPowerOfTwoInteger_GTorEQ(1), 1u);
}

TEST(NumaMathUtils, ExpjTablesAndExactPeriod)
{
    VecCplx64 t;
    MathUtils::Expj_EP(t, -3, 7);  // e^{-j 2 pi 3 n / 7}
    ASSERT_EQ(t.GetSize(), 7u);
    for (std::size_t n = 0; n < 7; ++n) {
        const double a = -2 * M_PI * 3.0 * n / 7.0;
        EXPECT_NEAR(std::abs(t[n] - Cplx64(std::cos(a), std::sin(a))), 0.0, 1e-12);
    }
    VecCplx32 e;
    // The step is in cycles per sample: a quarter turn takes element 1 to j.
    MathUtils::Expj(e, 4, 0.25, 0.0);
    EXPECT_NEAR(std::abs(e[1] - Cplx32(0, 1)), 0.0, 1e-6);
    // Copy grows the destination and checks the source range.
    VecReal32 src {1, 2, 3, 4}, dst;
    // The numbers are count 2, source start 1 and destination start 3. Values 2 and 3 land in
    // dst[3] and dst[4], so the empty dst grows to five elements.
    MathUtils::Copy(dst, src, 2, 1, 3);
    ASSERT_EQ(dst.GetSize(), 5u);
    EXPECT_EQ(dst[4], 3.0f);
    // Four elements from index 1 would run one past the end of src.
    EXPECT_THROW(MathUtils::Copy(dst, src, 4, 1), NumaException);
}

TEST(NumaTargetLib, ConversionsRoundAndSaturate)
{
    VecReal32 in {1.5f, -1.5f, 40000.f, -40000.f, 2.49f, std::numeric_limits<float>::quiet_NaN()};
    VecInt16 out;
    TargetLib::ConvertToInt16(out, in, RoundingMode::Nearest);
    // Both tie rules, to even and away from zero, turn 1.5 into 2 and -1.5 into -2, so these
    // checks do not settle which one applies.
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[3], -32768);
    EXPECT_EQ(out[4], 2);
    EXPECT_EQ(out[5], 0);
    TargetLib::ConvertToInt16(out, in, RoundingMode::Truncate);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -1);
    VecReal32 back;
    TargetLib::ConvertToFloat(back, out, 0.5f);
    // out[2] is still the saturated 32767, now from the truncating call, and half of it is exact
    // in float.
    EXPECT_EQ(back[2], 16383.5f);
    VecCplx32 a {Cplx32(1, 2), Cplx32(3, -1)}, b {Cplx32(0, 1), Cplx32(2, 2)};
    // Neither operand is conjugated: (1 + 2j) * j = -2 + j and (3 - j) * (2 + 2j) = 8 + 4j.
    EXPECT_EQ(TargetLib::Dot(a, b), Cplx64(-2 + 8, 1 + 4));
}

TEST(NumaDSPUtils, PhaseWrapUnwrapAndMagnitude)
{
    VecReal64 in {0.0, 3.0, 3.5, 7.0, -4.0};
    VecReal64 w;
    DSPUtils::MapPhase(w, in);
    for (double v : w) {
        EXPECT_GT(v, -M_PI);
        EXPECT_LE(v, M_PI);
    }
    EXPECT_NEAR(w[2], 3.5 - 2 * M_PI, 1e-12);
    // A phase ramp wrapped and unwrapped comes back.
    VecReal64 ramp, wrapped, un;
    // Steps of 0.9 stay below pi, so each wrap can be recognised, and the start at 0.1 already
    // lies in the wrapped range, so no whole turn is left over.
    ramp.Ramp(50, 0.1, 0.9);
    DSPUtils::MapPhase(wrapped, ramp);
    DSPUtils::Unwrap(un, wrapped, DSPUtils::kTwoPi);
    for (std::size_t k = 0; k < 50; ++k)
        EXPECT_NEAR(un[k], ramp[k], 1e-9);

    VecCplx64 y {Cplx64(10, 0), Cplx64(0, -0.1)};
    VecReal64 db, ph;
    DSPUtils::MagdB(db, y);
    DSPUtils::Phase(ph, y);
    EXPECT_NEAR(db[0], 20.0, 1e-12);
    EXPECT_NEAR(db[1], -20.0, 1e-12);
    EXPECT_NEAR(ph[1], -M_PI / 2, 1e-12);
    EXPECT_NEAR(DSPUtils::MeanSqrMag(y), (100 + 0.01) / 2, 1e-12);
}

TEST(NumaDSPUtils, MovingAverageKeepsLengthAndLines)
{
    VecReal64 line, out;
    line.Ramp(20, 3.0, -0.5);
    // The ends matter here: a one-sided mean of elements 0 to 4 would give 2.0 at index 0, not
    // 3.0.
    DSPUtils::MovingAverage(out, line, 9);
    ASSERT_EQ(out.GetSize(), 20u);
    for (std::size_t k = 0; k < 20; ++k)
        EXPECT_NEAR(out[k], line[k], 1e-12);
    VecReal64 spike(11);
    spike[5] = 9.0;
    DSPUtils::MovingAverage(out, spike, 3);
    EXPECT_NEAR(out[4], 3.0, 1e-12);
    EXPECT_NEAR(out[0], 0.0, 1e-12);
}

TEST(NumaDSPUtils, FFTShiftMovesZeroToTheMiddleAndBack)
{
    VecReal64 even {0, 1, 2, 3}, odd {0, 1, 2, 3, 4}, s, b;
    DSPUtils::FFTShift(s, even);
    EXPECT_EQ(s, (VecReal64 {2, 3, 0, 1}));
    DSPUtils::FFTShift(s, odd);
    EXPECT_EQ(s, (VecReal64 {3, 4, 0, 1, 2}));
    EXPECT_EQ(s[2], 0.0);  // element 0 at floor(N/2)
    // For odd lengths a second FFTShift would give {1, 2, 3, 4, 0}, so the way back needs its own
    // function.
    DSPUtils::IFFTShift(b, s);
    EXPECT_EQ(b, odd);
}

TEST(NumaVecUtils, FlipConcatenateConvert)
{
    VecReal32 a {1, 2, 3}, b {4};
    VecReal32 f;
    VecUtils::Flip(f, a);
    EXPECT_EQ(f, (VecReal32 {3, 2, 1}));
    VecUtils::Concatenate(f, a, b);
    EXPECT_EQ(f, (VecReal32 {1, 2, 3, 4}));
    // Source and destination are the same vector, so growing it must not lose the four elements
    // still to be copied.
    VecUtils::Append(f, f);
    EXPECT_EQ(f.GetSize(), 8u);
    VecCplx64 c;
    VecUtils::Convert(c, a);
    EXPECT_EQ(c[2], Cplx64(3, 0));
    EXPECT_FLOAT_EQ(Complex::Mag(Cplx32(3, 4)), 5.0f);
}
