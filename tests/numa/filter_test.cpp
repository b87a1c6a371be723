/*
 * Checks the FIR, decimating and recursive filters against results worked out independently: a
 * plain double-precision convolution for the first two, closed-form step responses for the last.
 * Windowed-sinc taps and seeded random records go through the filters whole, in pieces and in
 * place, and the largest deviation must stay within float rounding. The streaming filters keep
 * history between calls, so the order of calls on one object is part of what is tested. The kernel
 * switch is shared by the whole program and has to be turned on again by the test that turns it
 * off.
 */
#include <gtest/gtest.h>

#include <random>

#include "numa/FIRFilter.hpp"
#include "numa/IIRFilter.hpp"
#include "numa/VecUtils.hpp"
#include "tests/numa/numa_test_util.hpp"

using namespace Numa;

namespace Numa::detail {
// Declared by hand here, so the name and parameter must stay in step with the library's definition
// or the test no longer links.
void allowAvx2Kernels(bool allow) noexcept;  // internal switch of the library
}

namespace {

VecCplx64 lowPassTaps(std::size_t t, bool complex)
{
    VecCplx64 h(t);
    const double g = (t - 1) / 2.0;
    for (std::size_t k = 0; k < t; ++k) {
        const double x = k - g;
        // The limit of the sinc at its centre, where the formula would be 0/0. With an even tap
        // count x is always a half-integer and this case does not arise.
        const double s = x == 0 ? 0.2 : std::sin(0.2 * M_PI * x) / (M_PI * x);
        // Counting from k + 1 over t + 1 keeps the end taps above zero and makes a single tap
        // work: for t = 1 the cosine is -1 and the weight 1.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (k + 1) / (t + 1));
        h[k] = complex ? std::polar(s * w, 0.7 * x) : Cplx64(s * w, 0);
    }
    return h;
}

// out[n] = sum_k h[k] in[n*D - k]
VecCplx64 naive(const VecCplx64& h, const VecCplx64& x, std::size_t d = 1)
{
    // Rounded up, since an output falls on input 0 and on each multiple of d within the record:
    // 5000 samples at d = 14 give 358.
    const std::size_t nOut = (x.GetSize() + d - 1) / d;
    VecCplx64 y(nOut);
    for (std::size_t n = 0; n < nOut; ++n)
        for (std::size_t k = 0; k < h.GetSize() && k <= n * d; ++k)
            y[n] += h[k] * x[n * d - k];
    return y;
}

VecCplx32 toF(const VecCplx64& v)
{
    VecCplx32 r;
    r.Import(v.GetPtr(), v.GetSize());
    return r;
}
// Compares over the length of b, so a must be at least as long; anything a holds beyond that is
// not looked at.
double maxDiff(const VecCplx32& a, const VecCplx64& b)
{
    double m = 0;
    for (std::size_t k = 0; k < b.GetSize(); ++k)
        m = std::max(m, std::abs(Cplx64(a[k].real(), a[k].imag()) - b[k]));
    return m;
}

}  // namespace

// Output sample k + (taps-1)/2 lines up with input sample k, for the direct and the FFT path.
TEST(NumaFIR, AlignmentRuleForShortAndLongFilters)
{
    for (std::size_t t : {31u, 1001u}) {
        VecCplx32 taps = toF(lowPassTaps(t, false));
        SFIRFilter f(taps);
        VecCplx32 in(3000), out;
        in[700] = Cplx32(1, 0);
        f.Apply(out, in);
        ASSERT_EQ(out.GetSize(), in.GetSize());
        std::size_t peak = 0;
        float best = 0;
        for (std::size_t k = 0; k < out.GetSize(); ++k)
            if (std::abs(out[k]) > best)
                best = std::abs(out[k]), peak = k;
        // The symmetric taps peak in their middle, so the impulse at 700 comes out at 715 for 31
        // taps and at 1200 for 1001.
        EXPECT_EQ(peak, 700 + (t - 1) / 2) << t << " taps";
    }
}

class NumaFIRTaps : public ::testing::TestWithParam<std::size_t> {};

// Filtering in pieces of any size (including empty and single samples) gives the
// one-shot result, which is the plain convolution.
TEST_P(NumaFIRTaps, StreamingAcrossCallsEqualsOneShot)
{
    const std::size_t t = GetParam();
    const VecCplx64 h = lowPassTaps(t, true);
    const VecCplx64 x = numa_test::randomCplx(6000, static_cast<unsigned>(t));
    const VecCplx64 ref = naive(h, x);

    SFIRFilter oneShot(toF(h));
    VecCplx32 whole;
    oneShot.Apply(whole, toF(x));
    EXPECT_LT(maxDiff(whole, ref), 2e-4);

    SFIRFilter s(toF(h));
    std::mt19937 g(1);
    std::uniform_int_distribution<std::size_t> len(0, 700);
    VecCplx32 joined;
    for (std::size_t pos = 0; pos < x.GetSize();) {
        // A length of 0 leaves pos where it is and the next draw moves on. The first piece is
        // forced to one sample, so the filter starts with almost no input to work from.
        std::size_t n = std::min(len(g), x.GetSize() - pos);
        if (pos == 0)
            n = 1;
        VecCplx32 piece(toF(x).GetPtr() + pos, n), y;
        s.Apply(y, piece);
        ASSERT_EQ(y.GetSize(), n);
        VecUtils::Append(joined, y);
        pos += n;
    }
    EXPECT_LT(maxDiff(joined, ref), 2e-4);

    // In place (out is in) gives the same, for both paths.
    SFIRFilter inPlace(toF(h));
    // Each output overwrites an input that later outputs still need, so the filter must have saved
    // it beforehand.
    VecCplx32 buf = toF(x);
    inPlace.Apply(buf, buf);
    EXPECT_LT(maxDiff(buf, ref), 2e-4);

    // reset = true forgets the history.
    VecCplx32 again;
    // This object has already taken in the whole record; without the reset its last t - 1 samples
    // would leak into the first outputs.
    s.Apply(again, toF(x), true);
    EXPECT_LT(maxDiff(again, ref), 2e-4);
}

// The outputs that need no history, straight from a record (several blocks of the FFT
// form, the last one short): the plain convolution's, into another array and in place
// ahead of the input; the streaming history is left as it was.
TEST_P(NumaFIRTaps, ValidOutputsFromARecord)
{
    const std::size_t t = GetParam();
    const VecCplx64 h = lowPassTaps(t, true);
    const VecCplx64 x = numa_test::randomCplx(30011, static_cast<unsigned>(t) + 3);
    const VecCplx64 ref = naive(h, x);
    // The first valid output is the one whose t taps all fall on samples from index 17 on, which
    // is ref[17 + t - 1]. Five samples stay unused at the end, so n is 28989 for 1001 taps.
    const std::size_t from = 17, n = x.GetSize() - from - (t - 1) - 5;
    const VecCplx64 want(ref.GetPtr() + from + t - 1, n);

    SFIRFilter f(toF(h));
    VecCplx32 out(n);
    const VecCplx32 in = toF(x);
    f.ApplyValid(out.GetPtr(), in.GetPtr() + from, n);
    EXPECT_LT(maxDiff(out, want), 2e-4);

    VecCplx32 buf = toF(x);
    // Output i goes to buf[i] and needs buf[17 + i] to buf[17 + i + t - 1], so writing in order
    // stays behind the samples still to be read.
    f.ApplyValid(buf.GetPtr(), buf.GetPtr() + from, n);
    EXPECT_LT(maxDiff(VecCplx32(buf.GetPtr(), n), want), 2e-4);

    VecCplx32 streamed;
    f.Apply(streamed, in);  // no history from the calls above
    EXPECT_LT(maxDiff(streamed, ref), 2e-4);
}

// A single tap has no history at all, and 64 taps have their centre between two samples.
INSTANTIATE_TEST_SUITE_P(TapCounts, NumaFIRTaps, ::testing::Values(1, 7, 64, 65, 301, 1001));

TEST(NumaFIR, FFTAndDirectPathsAgree)
{
    const VecCplx64 h = lowPassTaps(257, true);
    const VecCplx64 x = numa_test::randomCplx(20000, 4);
    SFIRFilter direct(h), fft(h);
    direct.SetMethod(FirMethod::Direct);
    fft.SetMethod(FirMethod::FFT);
    VecCplx64 a, b;
    direct.Apply(a, x);
    fft.Apply(b, x);
    EXPECT_LT(numa_test::maxAbsDiff(a, b), 1e-11);  // double precision

    VecReal32 rt(120), rx(9000), ra, rb;
    for (std::size_t k = 0; k < rt.GetSize(); ++k)
        rt[k] = static_cast<float>(h[k].real());
    for (std::size_t k = 0; k < rx.GetSize(); ++k)
        rx[k] = static_cast<float>(x[k].imag());
    // The same comparison for real float taps and data, with a limit loosened to suit single
    // precision.
    SFIRFilter d2(rt), f2(rt);
    d2.SetMethod(FirMethod::Direct);
    f2.SetMethod(FirMethod::FFT);
    d2.Apply(ra, rx);
    f2.Apply(rb, rx);
    double m = 0;
    for (std::size_t k = 0; k < ra.GetSize(); ++k)
        m = std::max(m, double(std::abs(ra[k] - rb[k])));
    EXPECT_LT(m, 1e-4);
}

// The plain and the AVX2 build of the inner loops give the same filter.
TEST(NumaFIR, PlainAndVectorKernelsAgree)
{
    const VecCplx64 h = lowPassTaps(33, true);
    const VecCplx64 x = numa_test::randomCplx(3000, 6);
    VecCplx32 a, b;
    SFIRFilter(toF(h)).Apply(a, toF(x));
    detail::allowAvx2Kernels(false);
    SFIRFilter(toF(h)).Apply(b, toF(x));
    const VecCplx64 h97 = lowPassTaps(97, false);
    VecReal32 taps(97), in(2000), c, d;
    for (std::size_t k = 0; k < 97; ++k)
        taps[k] = static_cast<float>(h97[k].real());
    for (std::size_t k = 0; k < 2000; ++k)
        in[k] = static_cast<float>(x[k].real());
    SFIRFilterDec(taps, 5).Apply(c, in);
    // Turned on again before the second decimated run and before any assertion, so that an ASSERT
    // that ends the test early cannot leave it off for later tests.
    detail::allowAvx2Kernels(true);
    SFIRFilterDec(taps, 5).Apply(d, in);
    EXPECT_LT(numa_test::maxAbsDiff(a, b), 1e-5);
    ASSERT_EQ(c.GetSize(), d.GetSize());
    for (std::size_t k = 0; k < c.GetSize(); ++k)
        EXPECT_NEAR(c[k], d[k], 1e-5);
}

TEST(NumaFIR, OneShotFormsAndMisuse)
{
    const VecCplx64 h = lowPassTaps(11, true);
    const VecCplx64 x = numa_test::randomCplx(50, 2);
    FIRFilter f;
    VecCplx32 out;
    f.Apply(out, toF(h), toF(x), true);  // full convolution
    ASSERT_EQ(out.GetSize(), 60u);
    // The full convolution has 50 + 11 - 1 = 60 outputs, while the reference gives one per input,
    // so the input is padded with zeros to 60.
    VecCplx64 padded(60);
    for (std::size_t k = 0; k < 50; ++k)
        padded[k] = x[k];
    EXPECT_LT(maxDiff(out, naive(h, padded)), 1e-5);
    f.Apply(out, toF(x));  // no history between calls
    VecCplx32 again;
    f.Apply(again, toF(x));
    EXPECT_EQ(out, again);

    // Complex taps cannot give a real output, a filter without taps cannot run, and an empty tap
    // set is refused.
    SFIRFilter complexTaps(toF(h));
    VecReal32 real(10), y;
    EXPECT_THROW(complexTaps.Apply(y, real), NumaException);
    SFIRFilter none;
    EXPECT_THROW(none.Apply(y, real), NumaException);
    EXPECT_THROW(none.SetTaps(VecReal32()), NumaException);
}

TEST(NumaFIRDec, StreamingDecimationMatchesDefinition)
{
    const std::size_t d = 14;
    const VecCplx64 h = lowPassTaps(97, false);
    VecReal32 taps(97);
    for (std::size_t k = 0; k < 97; ++k)
        taps[k] = static_cast<float>(h[k].real());
    const VecCplx64 x = numa_test::randomCplx(5000, 8);
    const VecCplx64 ref = naive(h, x, d);

    SFIRFilterDec f(taps, d);
    VecReal32 joined;
    VecCplx32 joinedC;
    SFIRFilterDec fc(taps, d);
    // Piece lengths run 1, 4, 13, 40, 121, 364, 96 and so on, mostly not multiples of 14, so the
    // filter must carry its decimation phase as well as its history from call to call.
    for (std::size_t pos = 0, n = 1; pos < x.GetSize(); pos += n, n = n * 3 % 997 + 1) {
        n = std::min(n, x.GetSize() - pos);
        VecReal32 piece(n), y;
        VecCplx32 pieceC(n), yc;
        for (std::size_t k = 0; k < n; ++k) {
            piece[k] = static_cast<float>(x[pos + k].real());
            pieceC[k] = Cplx32(static_cast<float>(x[pos + k].real()), static_cast<float>(x[pos + k].imag()));
        }
        f.Apply(y, piece);
        fc.Apply(yc, pieceC);
        VecUtils::Append(joined, y);
        VecUtils::Append(joinedC, yc);
    }
    ASSERT_EQ(joined.GetSize(), ref.GetSize());
    // The taps are real, so the real input gives exactly the real part of the complex reference.
    for (std::size_t k = 0; k < ref.GetSize(); ++k)
        EXPECT_NEAR(joined[k], ref[k].real(), 1e-5) << k;
    EXPECT_LT(maxDiff(joinedC, ref), 1e-5);
}

TEST(NumaIIR, DcBlockerAndRcLowPassClosedForms)
{
    // This is y[n] = x[n] - x[n-1] + 0.9991 y[n-1]: a unit step gives 1 at first and then decays
    // by 0.9991 per sample.
    FirstOrderIIRFilter dc(1.0, -1.0, -0.9991);
    VecReal64 step(200, 1.0), y;
    dc.Apply(y, step);
    for (std::size_t n = 0; n < 200; ++n)
        EXPECT_NEAR(y[n], std::pow(0.9991, double(n)), 1e-12);

    FirstOrderRCLowPass rc(75e-6, 320e3);
    // The time constant is 75e-6 * 320e3 = 24 samples, so alpha is about 0.0408, which is also the
    // first output of the unit step.
    const double alpha = 1 - std::exp(-1 / (75e-6 * 320e3));
    EXPECT_NEAR(rc.GetAlpha(), alpha, 1e-15);
    rc.Apply(y, step);
    for (std::size_t n = 0; n < 200; ++n)
        EXPECT_NEAR(y[n], 1 - std::pow(1 - alpha, double(n + 1)), 1e-12);
    // The state carries over: the next call continues the same curve.
    VecReal64 y2;
    rc.Apply(y2, step);
    // The first sample of the second call is the 201st of the step, hence the exponent.
    EXPECT_NEAR(y2[0], 1 - std::pow(1 - alpha, 201.0), 1e-12);
    EXPECT_THROW(rc.SetTimeConstant(0, 1e3), NumaException);
}
