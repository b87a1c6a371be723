// The down-converter on its own: the plan, the filter cascade, the mixers, block
// continuity, tones through the chain (checked with an independent FFT) and the equaliser.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "tests/fakes/fake_channel_correction.hpp"
#include "consumers/iqstream/IQStreamDDC.hpp"
#include "tests/consumers/iqstream/ddc_model.hpp"

namespace {

using KVX_API::IQStreamDDC;
using KVX_API::IQStreamPlan;
using KVX_API::MixerDesign;
using Cplx = std::complex<float>;

constexpr std::int32_t kBlock = 65536;

// Real ADC samples of a tone (and an optional second one), rounded to counts.
std::vector<std::int16_t> tone(std::size_t n, double hz, double amplitude, double hz2 = 0.0, double amp2 = 0.0)
{
    std::vector<std::int16_t> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 112e6;
        double v = amplitude * std::cos(2 * std::numbers::pi * hz * t);
        if (amp2 != 0.0)
            v += amp2 * std::cos(2 * std::numbers::pi * hz2 * t);
        x[i] = static_cast<std::int16_t>(std::lround(v));
    }
    return x;
}

// Runs `blocks` blocks of `block` samples through the whole chain.
std::vector<Cplx> run(IQStreamDDC& ddc, const std::vector<std::int16_t>& x, std::int32_t block)
{
    const IQStreamPlan& p = ddc.Plan();
    const std::size_t blocks = x.size() / static_cast<std::size_t>(block);
    std::vector<float> i1(block / 2), q1(block / 2), i2(p.outputBlockSize), q2(p.outputBlockSize);
    std::vector<Cplx> out;
    std::vector<Cplx> z(p.outputBlockSize);
    for (std::size_t b = 0; b < blocks; ++b) {
        ddc.Stage1(x.data() + b * block, block, i1.data(), q1.data());
        ddc.Stage2Decimate(0, i1.data(), block / 2, i2.data());
        ddc.Stage2Decimate(1, q1.data(), block / 2, q2.data());
        ddc.Mix2AndEQ(i2.data(), q2.data(), p.outputBlockSize, z.data());
        out.insert(out.end(), z.begin(), z.end());
    }
    return out;
}

IQStreamDDC designed(double ifHz, double bandwidth, double scale = -1.0, std::int32_t block = kBlock)
{
    IQStreamDDC ddc;
    EXPECT_TRUE(ddc.Configure(ifHz, 112e6, bandwidth, 1.0, block));
    ddc.SetEQEnabled(false);
    ddc.DesignFilters(scale, nullptr, nullptr);
    return ddc;
}

// Magnitude of each bin of an FFT of n samples (no window), divided by n.
std::vector<double> spectrum(const Cplx* z, std::size_t n)
{
    std::vector<fftwf_complex> in(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        in[i][0] = z[i].real();
        in[i][1] = z[i].imag();
    }
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), in.data(), out.data(), FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    std::vector<double> mag(n);
    for (std::size_t i = 0; i < n; ++i)
        mag[i] = std::hypot(out[i][0], out[i][1]) / static_cast<double>(n);
    return mag;
}

TEST(IQStreamPlanTable, DecimationFollowsTheBandwidth)
{
    struct Row {
        double bandwidth;
        std::int32_t decimation;
        double sampleRate;
    } rows[] = {
        {50e6, 2, 56e6},
        {40e6, 2, 56e6},
        {20e6 + 1, 2, 56e6},
        {20e6, 4, 28e6},
        {10e6, 8, 14e6},
        {9765.625 * 2, 4096, 27343.75},
        {9765.625, 8192, 13671.875},
        {1000, 8192, 13671.875},
    };
    for (const Row& r : rows) {
        const IQStreamPlan p = IQStreamPlan::Make(28e6, 112e6, r.bandwidth, 1.0, kBlock);
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(p.decimation, r.decimation) << r.bandwidth;
        EXPECT_EQ(p.sampleRate, r.sampleRate) << r.bandwidth;
        EXPECT_EQ(p.outputBlockSize, kBlock / r.decimation);
        EXPECT_EQ(p.bandwidth, std::clamp(r.bandwidth, 9765.625, 40e6));
    }
    // The plan needs the 112 MHz clock and whole 8,192-sample records.
    EXPECT_FALSE(IQStreamPlan::Make(28e6, 100e6, 40e6, 1.0, kBlock).valid);
    EXPECT_EQ(IQStreamPlan::Make(28e6, 100e6, 40e6, 1.0, kBlock).decimation, 0);
    EXPECT_FALSE(IQStreamPlan::Make(28e6, 112e6, 40e6, 1.0, 65535).valid);
}

TEST(IQStreamDDCDesign, PrototypesAndDelaysByDecimation)
{
    double scale = 0, delay = 0;
    IQStreamDDC d2 = designed(28e6, 40e6);
    d2.DesignFilters(-1.0, &scale, &delay);
    EXPECT_EQ(d2.FirstStageLength(), 31);
    EXPECT_EQ(d2.StageCount(), 0);
    EXPECT_EQ(delay, 15.0);
    EXPECT_EQ(scale, 1.0);
    EXPECT_EQ(d2.Mix1Length(), 0) << "centred at 28 MHz: the fs/4 conversion alone";

    IQStreamDDC d4 = designed(28e6, 20e6);
    d4.DesignFilters(256.0, &scale, &delay);
    EXPECT_EQ(d4.FirstStageLength(), 15);
    ASSERT_EQ(d4.StageCount(), 1);
    EXPECT_EQ(d4.StageLength(0), 39);
    EXPECT_EQ(delay, 7 + 19 * 2);
    EXPECT_DOUBLE_EQ(scale, 1.0 / 32767 * 2 / 256);

    IQStreamDDC d8 = designed(28e6, 10e6);
    EXPECT_EQ(d8.FirstStageLength(), 7);
    ASSERT_EQ(d8.StageCount(), 2);
    EXPECT_EQ(d8.StageLength(0), 23);
    EXPECT_EQ(d8.StageLength(1), 39);

    IQStreamDDC d32 = designed(28e6, 2.5e6);
    ASSERT_EQ(d32.StageCount(), 4);
    EXPECT_EQ(d32.StageLength(0), 15);
    EXPECT_EQ(d32.StageLength(1), 15);
    EXPECT_EQ(d32.StageLength(2), 23);
    EXPECT_EQ(d32.StageLength(3), 39);
}

TEST(IQStreamDDCMixers, WholeCycleTablesAndTheirLimits)
{
    // 500 Hz above the centre: 9 cycles in 1,008,000 entries at 56 MS/s, exact.
    IQStreamDDC a = designed(28.0005e6, 40e6);
    EXPECT_EQ(a.Mix1Length(), 1008000);
    EXPECT_DOUBLE_EQ(a.Mix1Frequency(), 500.0);
    EXPECT_EQ(a.Mix2Length(), 0);
    EXPECT_NEAR(a.ResidualFrequency(), 0.0, 1e-9);

    // A residual between the tolerance and 100 Hz moves Mix1 by 200 Hz; Mix2 takes about -200 Hz.
    const double offset = 734567.89;
    const MixerDesign plain = MixerDesign::Make(offset, 56e6, 0.1);
    ASSERT_GE(std::abs(offset - plain.frequency), 0.1);
    ASSERT_LT(std::abs(offset - plain.frequency), 100.0);
    IQStreamDDC b = designed(28e6 + offset, 40e6);
    EXPECT_DOUBLE_EQ(b.Mix1Frequency(), MixerDesign::Make(offset + 200.0, 56e6, 0.1).frequency);
    EXPECT_GT(b.Mix2Length(), 0);
    EXPECT_NEAR(b.Mix2Frequency(), -200.0, 5.0);
    EXPECT_LT(std::abs(b.ResidualFrequency()), 0.1);

    // Tiny offsets: never a table of millions of entries.
    for (const double tiny : {1.0, 1e-3, 0.05, 27.0}) {
        IQStreamDDC c = designed(28e6 + tiny, 40e6);
        EXPECT_LE(c.Mix1Length(), IQStreamDDC::kMaxMixerTable) << tiny;
        EXPECT_LE(c.Mix2Length(), IQStreamDDC::kMaxMixerTable) << tiny;
        EXPECT_LT(std::abs(c.ResidualFrequency()), 0.1) << tiny;
    }
    IQStreamDDC milli = designed(28e6 + 1e-3, 40e6);
    EXPECT_EQ(milli.Mix1Length(), 0) << "below the tolerance: no mixer";
    EXPECT_EQ(milli.Mix2Length(), 0);
    IQStreamDDC narrow = designed(28e6 + 1.0, 9765.625);
    EXPECT_LE(narrow.Mix1Length(), IQStreamDDC::kMaxMixerTable);
    EXPECT_LE(narrow.Mix2Length(), IQStreamDDC::kMaxMixerTable);
}

// Blocks joined end to end are the processing of one long signal, at every decimation.
TEST(IQStreamDDCBlocks, ProcessingInBlocksEqualsOnePiece)
{
    const auto x = tone(4 * kBlock, 29.3e6, 6000.0, 27.1e6, 3000.0);
    for (std::int32_t dec = 2; dec <= 8192; dec *= 2) {
        const double bw = 9765.625 * 8192 / dec;
        // Centred without Mix1 at every decimation; the mixed first stage (a table of
        // about a million entries to build) at a few.
        for (const double ifHz : {28e6, 17e6}) {
            if (ifHz != 28e6 && dec != 2 && dec != 4 && dec != 64 && dec != 8192)
                continue;
            IQStreamDDC blocks = designed(ifHz, bw, -1.0, kBlock);
            IQStreamDDC whole = designed(ifHz, bw, -1.0, 4 * kBlock);
            ASSERT_EQ(blocks.Plan().decimation, dec);
            const auto a = run(blocks, x, kBlock);
            const auto b = run(whole, x, 4 * kBlock);
            ASSERT_EQ(a.size(), b.size());
            float peak = 0;
            for (const Cplx& v : b)
                peak = std::max(peak, std::abs(v));
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_LE(std::abs(a[i] - b[i]), 1e-5f * peak + 1e-12f)
                    << "decimation " << dec << " IF " << ifHz << " sample " << i;
        }
    }
}

// Against the direct model of ddc_model.hpp (plain convolutions and exponentials in double):
// every output sample of two blocks, at each prototype combination and each mixer path.
TEST(IQStreamDDCModel, EveryPathMatchesADirectModel)
{
    struct Case {
        double ifHz;
        std::int32_t decimation;
        const char* what;
    } cases[] = {
        {28e6, 2, "quarter-rate conversion, prototype A"},
        {17e6, 2, "first stage mixed at the ADC rate"},
        {17e6, 4, "mixed, B then D"},
        {28.3e6, 8, "first mixer after the first stage, C E D"},
        {28e6 + 734567.89, 16, "both mixers, C F E D"},
        {28e6 + 27.0, 256, "a first mixer moved by 200 Hz and the second taking it back"},
        {28e6, 8192, "the longest cascade"},
    };
    for (const Case& c : cases) {
        const double bandwidth = 9765.625 * 8192 / c.decimation;
        IQStreamDDC ddc = designed(c.ifHz, bandwidth);
        ASSERT_EQ(ddc.Plan().decimation, c.decimation) << c.what;
        const auto x = ddc_model::testSignal(2 * kBlock, c.ifHz, bandwidth);
        const auto got = run(ddc, x, kBlock);
        const ddc_model::Signal want = ddc_model::downConvert(x, ddc, 2.0 / 32767);
        ASSERT_EQ(got.size(), want.re.size()) << c.what;
        std::size_t at = 0;
        EXPECT_LE(ddc_model::worstRelativeError(got, want, &at), 1e-5) << c.what << ", sample " << at;
    }
}

// A tone f0 above the IF comes out at f0 with its input amplitude in volts (scale -1), or
// times the data scale (1 and 256); the image and out-of-band aliases stay below a floor.
TEST(IQStreamDDCTones, ToneAtItsFrequencyAndAmplitude)
{
    constexpr double kCounts = 8000.0;
    const double volts = kCounts / 32767.0;
    struct Case {
        double ifHz;
        double bandwidth;
    } cases[] = {{28e6, 40e6}, {28e6, 5e6}, {10e6, 40e6}, {10e6, 2e6}};
    for (const Case& c : cases) {
        for (const double scale : {-1.0, 1.0, 256.0}) {
            IQStreamDDC ddc;
            ASSERT_TRUE(ddc.Configure(c.ifHz, 112e6, c.bandwidth, 1.0, kBlock));
            ddc.SetEQEnabled(false);
            double dataScale = 0;
            ddc.DesignFilters(scale, &dataScale, nullptr);
            const IQStreamPlan& p = ddc.Plan();
            const std::int32_t n = p.outputBlockSize * 4;
            const int k = n / 8;  // an eighth of the rate: well inside the band
            const double f0 = k * p.sampleRate / n;
            const auto x = tone(static_cast<std::size_t>(kBlock) * 8, c.ifHz + f0, kCounts);
            const auto z = run(ddc, x, kBlock);
            const auto mag = spectrum(z.data() + z.size() - n, static_cast<std::size_t>(n));
            std::size_t peakBin = 0;
            for (std::size_t i = 1; i < mag.size(); ++i)
                if (mag[i] > mag[peakBin])
                    peakBin = i;
            EXPECT_EQ(peakBin, static_cast<std::size_t>(k)) << c.ifHz << " " << c.bandwidth;
            EXPECT_NEAR(mag[k] * dataScale, volts, 0.01 * volts) << c.ifHz << " " << c.bandwidth << " " << scale;
            const double image = 20 * std::log10(mag[n - k] / mag[k] + 1e-30);
            EXPECT_LT(image, -70.0) << c.ifHz << " " << c.bandwidth;
        }
    }
    // A tone beyond the band folds back attenuated: 30 MHz above the centre at 14 MS/s.
    IQStreamDDC ddc = designed(28e6, 10e6, -1.0);
    const auto x = tone(static_cast<std::size_t>(kBlock) * 8, 28e6 + 30e6, kCounts);
    const auto z = run(ddc, x, kBlock);
    const std::size_t n = 4 * static_cast<std::size_t>(ddc.Plan().outputBlockSize);
    const auto mag = spectrum(z.data() + z.size() - n, n);
    double worst = 0;
    for (const double m : mag)
        worst = std::max(worst, m);
    EXPECT_LT(20 * std::log10(worst / volts + 1e-30), -70.0);
}

TEST(IQStreamDDCEqualiser, TapsTrimmedFromTheCorrectionsImpulseResponse)
{
    kvx::fakes::FakeChannelCorrection cc;
    cc.kernel = {Cplx(0.0001f, 0), Cplx(0.2f, 0), Cplx(1.0f, 0.1f), Cplx(0.3f, 0), Cplx(0.0001f, 0)};
    cc.centre = 2;
    IQStreamDDC ddc;
    ASSERT_TRUE(ddc.Configure(28e6, 112e6, 20e6, 1.0, kBlock));
    ddc.SetCorrection(&cc);
    double delay = 0;
    ddc.DesignFilters(-1.0, nullptr, &delay);
    const auto& eq = ddc.EQ();
    ASSERT_EQ(eq.taps.GetSize(), 3u) << "taps under 0.001 of the peak are trimmed";
    EXPECT_EQ(eq.trimLength, 10000);
    EXPECT_EQ(eq.trimStart, 5000 - 2 + 1);
    EXPECT_EQ(eq.trimEnd, 5000 - 2 + 3);
    EXPECT_EQ(eq.delay, 1.0);
    EXPECT_EQ(delay, 45.0 + 4 * 1.0);

    // Blocks pass unchanged with the equaliser off, and without a correction.
    const auto x = tone(2 * kBlock, 29e6, 5000.0);
    IQStreamDDC off;
    off.Configure(28e6, 112e6, 20e6, 1.0, kBlock);
    off.SetCorrection(&cc);
    off.SetEQEnabled(false);
    off.DesignFilters(-1.0, nullptr, nullptr);
    IQStreamDDC none;
    none.Configure(28e6, 112e6, 20e6, 1.0, kBlock);
    none.DesignFilters(-1.0, nullptr, nullptr);
    EXPECT_EQ(none.EQ().taps.GetSize(), 0u);
    EXPECT_EQ(none.EQ().delay, 0.0);
    const auto a = run(off, x, kBlock), b = run(none, x, kBlock), c = run(ddc, x, kBlock);
    ASSERT_EQ(a.size(), c.size());
    EXPECT_EQ(a, b);
    // On: the output is the unequalised one through the taps.
    for (std::size_t i = 2; i < a.size(); ++i) {
        const Cplx want = eq.taps[0] * a[i] + eq.taps[1] * a[i - 1] + eq.taps[2] * a[i - 2];
        ASSERT_LE(std::abs(c[i] - want), 1e-4f * (std::abs(want) + 1e-3f)) << i;
    }
}

}  // namespace
