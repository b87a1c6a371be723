// The rational resampler: stages, chains, the plug-in's table and its exports.
#include "resampler.hpp"

#include "numa/FFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <numeric>
#include <vector>

using namespace kvx::sdrtap;

namespace {

using C = std::complex<float>;

// Chains come from the library's factory and must go back through DeleteResampler, not plain
// delete.
struct ChainDeleter {
    void operator()(IResampler* r) const { DeleteResampler(r); }
};
using Chain = std::unique_ptr<IResampler, ChainDeleter>;

// Builds the chain of the first table entry with this input rate, or returns null when the table
// has none, which is why callers assert on it.
Chain tableChain(uint64_t inputRate, uint32_t maxInput = 8192)
{
    for (const ResamplerTableEntry& e : resamplerTable()) {
        if (e.inputRate != inputRate)
            continue;
        // The stage records live in a local vector, so the chain has to work without them once
        // this function returns.
        const std::vector<ResamplerStage> st = stageRecords(e);
        return Chain(NewResampler(st.data(), static_cast<uint32_t>(st.size()), maxInput));
    }
    return nullptr;
}

// A complex exponential has a single spectral line, so +f and -f are distinct inputs and an image
// cannot hide behind a mirrored partner. At 10000 Hz and 250000 S/s one period takes 25 samples.
std::vector<C> tone(double f, double rate, size_t n, size_t offset = 0)
{
    std::vector<C> x(n);
    for (size_t i = 0; i < n; ++i) {
        // The phase comes from the index in double precision rather than from a running sum, so
        // rounding does not pile up over long tones.
        const double ph = 2 * std::numbers::pi * f * static_cast<double>(i + offset) / rate;
        x[i] = C(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
    }
    return x;
}

// Feeds x through the chain in calls of at most chunk samples and joins the outputs. The chain
// keeps its state between calls, so the result depends on what it processed before.
std::vector<C> run(IResampler& r, const std::vector<C>& x, size_t chunk)
{
    std::vector<C> out;
    // One buffer for every call: under the sanitizers a fresh one of megabytes costs more
    // than the chain that fills it.
    static std::vector<C> buf;
    // Room for 64 outputs per input, far above the steepest table ratio used here, 288000 / 128000
    // = 2.25. The buffer grows but does not shrink, and stale contents do no harm because the
    // first m samples alone are copied out.
    buf.resize(std::max(buf.size(), chunk * 64 + 64));
    for (size_t p = 0; p < x.size(); p += chunk) {
        // The last call takes the remainder: 20011 samples in calls of 7 end with one of 5.
        const uint32_t n = static_cast<uint32_t>(std::min(chunk, x.size() - p));
        const uint32_t m = r.processComplex(reinterpret_cast<const float*>(x.data() + p), n,
                                            reinterpret_cast<float*>(buf.data()), static_cast<uint32_t>(buf.size()));
        out.insert(out.end(), buf.begin(), buf.begin() + m);
    }
    return out;
}

// Amplitude of the component at `f` (Blackman-windowed correlation).
double amplitudeAt(const std::vector<C>& y, size_t from, double f, double rate)
{
    std::complex<double> acc = 0;
    double wsum = 0;
    // from skips the filters' start-up; at least two samples must remain after it, as the window
    // divides by n - 1.
    const size_t n = y.size() - from;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1)) +
            0.08 * std::cos(4 * std::numbers::pi * i / (n - 1));
        // Counting from i rather than from + i merely turns the phase of the sum, which std::abs
        // drops.
        const double ph = -2 * std::numbers::pi * f * static_cast<double>(i) / rate;
        acc += w * std::complex<double>(y[from + i]) * std::complex<double>(std::cos(ph), std::sin(ph));
        wsum += w;
    }
    // Dividing by the window's sum makes a tone of amplitude 1 read as 1.
    return std::abs(acc) / wsum;
}

TEST(SdrTapResampler, EveryChainHasUnityDcAndPassband)
{
    // {input rate, a passband tone}
    for (uint64_t in : {128000u, 200000u, 250000u, 640000u, 1000000u}) {
        SCOPED_TRACE(in);
        Chain r = tableChain(in);
        ASSERT_TRUE(r);
        const size_t n = in / 2;  // half a second
        const std::vector<C> dc(n, C(1.0f, 0.0f));
        const std::vector<C> y = run(*r, dc, 4096);
        // Output count follows the rate ratio (half a second in, half a second out).
        EXPECT_NEAR(static_cast<double>(y.size()), 144000.0, 10.0);
        // Mean over a settled stretch: every stage is scaled to unity DC gain.
        double mean = 0;
        // The first 1000 outputs, about 3.5 ms, are left out while the delay lines fill.
        for (size_t i = 1000; i < y.size(); ++i)
            mean += y[i].real();
        mean /= static_cast<double>(y.size() - 1000);
        EXPECT_NEAR(mean, 1.0, 2e-3);

        // A new chain, since the first one still holds the constant input in its history.
        Chain r2 = tableChain(in);
        const std::vector<C> t = run(*r2, tone(10000, static_cast<double>(in), n), 4096);
        const double a = amplitudeAt(t, 2000, 10000, 288000);
        std::printf("chain %6llu: DC %.4f, 10 kHz %.2f dB\n", static_cast<unsigned long long>(in), mean,
                    20 * std::log10(a));
        // 0.88 is -1.1 dB and 1.12 is +1.0 dB.
        EXPECT_NEAR(a, 1.0, 0.12);  // within about 1 dB at 10 kHz
    }
}

TEST(SdrTapResampler, TwoHundredKiloChainProducesOutputAndRejectsImages)
{
    Chain r = tableChain(200000);
    ASSERT_TRUE(r);
    const double f0 = 20000;
    // 400000 samples are two seconds, so about 576000 outputs are due; the check below leaves
    // slack for the start.
    const std::vector<C> y = run(*r, tone(f0, 200000, 400000), 4096);
    ASSERT_GT(y.size(), 570000u);
    const double wanted = amplitudeAt(y, 4000, f0, 288000);
    double worst = 0;
    for (int k = -7; k <= 7; ++k) {
        if (k == 0)
            continue;
        // Upsampling leaves copies of the tone at multiples of the input rate. The correlation at
        // 288000 S/s folds them by itself: k = 1 is 220 kHz and lands at -68 kHz, k = 7 is 1420
        // kHz and lands at -20 kHz.
        worst = std::max(worst, amplitudeAt(y, 4000, f0 + k * 200000.0, 288000));
    }
    const double rejection = 20 * std::log10(wanted / worst);
    std::printf("200000 S/s chain image rejection (20 kHz tone): %.1f dB\n", rejection);
    ::testing::Test::RecordProperty("image_rejection_db_200k", std::to_string(rejection));
    EXPECT_NEAR(wanted, 1.0, 0.05);
    EXPECT_GT(rejection, 20.0);
}

// Both the delay lines and the position between input and output samples must carry over from call
// to call; losing either would change the values or the count. Calls of 7 do not line up with the
// rate ratios, so they stop at many different positions.
TEST(SdrTapResampler, SmallCallsEqualOneLargeCall)
{
    for (uint64_t in : {128000u, 200000u, 250000u, 640000u, 1000000u}) {
        SCOPED_TRACE(in);
        const std::vector<C> x = tone(7300, static_cast<double>(in), 20011);
        Chain a = tableChain(in), b = tableChain(in);
        const std::vector<C> big = run(*a, x, 8192);
        const std::vector<C> small = run(*b, x, 7);
        ASSERT_EQ(big.size(), small.size());
        for (size_t i = 0; i < big.size(); ++i)
            ASSERT_LT(std::abs(big[i] - small[i]), 1e-4f) << i;
    }
}

TEST(SdrTapResampler, NineQuartersStageGivesNinePerFour)
{
    Chain r = tableChain(128000);
    std::vector<C> x(4, C(1, 0)), out(16);
    for (int call = 0; call < 50; ++call) {
        const uint32_t m =
            r->processComplex(reinterpret_cast<const float*>(x.data()), 4, reinterpret_cast<float*>(out.data()), 16);
        // 4 * 9 / 4 = 9 exactly, so each call must return the same count once the start is past;
        // the first three calls are not checked.
        if (call > 2) {
            EXPECT_EQ(m, 9u) << call;
        }
    }
}

TEST(SdrTapResampler, DecimatorGivesOneInFive)
{
    std::vector<float> taps(39, 1.0f / 39);
    // Up by 1, down by 5, with 39 equal taps. 100 is a multiple of 5, so each call ends where it
    // began in the cycle and gives 20 from the first call on.
    ResamplerStage st {1, 5, 39, 0, taps.data()};
    Chain r(NewResampler(&st, 1, 100));
    std::vector<C> x(100, C(1, 0)), out(64);
    for (int call = 0; call < 5; ++call)
        EXPECT_EQ(
            r->processComplex(reinterpret_cast<const float*>(x.data()), 100, reinterpret_cast<float*>(out.data()), 64),
            20u);
}

TEST(SdrTapResampler, ContinuousToggleStartsFromSilence)
{
    for (uint64_t in : {128000u, 250000u}) {
        const std::vector<C> x = tone(5000, static_cast<double>(in), 3000);
        Chain fresh = tableChain(in), used = tableChain(in);
        run(*used, tone(9000, static_cast<double>(in), 5000), 512);  // leaves history behind
        // The return value is the new setting. Going off and on again must clear the history left
        // by the 9 kHz tone, so the used chain then matches a fresh one sample by sample.
        EXPECT_FALSE(used->setContinuous(false));
        EXPECT_TRUE(used->setContinuous(true));
        const std::vector<C> a = run(*fresh, x, 512), b = run(*used, x, 512);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_LT(std::abs(a[i] - b[i]), 1e-5f);
    }
}

TEST(SdrTapResampler, KindsAndInvalidChains)
{
    std::vector<float> taps(8, 0.125f);
    ResamplerStage st {2, 3, 8, 0, taps.data()};
    Chain cplx(NewResampler(&st, 1, 64)), real(NewFloatResampler(&st, 1, 64));
    ASSERT_TRUE(cplx && real);
    // Sized for the complex calls: 128 floats are 64 complex inputs, and 256 floats hold 128
    // complex outputs.
    std::vector<float> in(128, 1.0f), out(256);
    // A chain handles the one kind it was made for; the other call returns 0 instead of misreading
    // the samples.
    EXPECT_EQ(cplx->processReal(in.data(), 64, out.data(), 128), 0u);
    EXPECT_EQ(real->processComplex(in.data(), 64, out.data(), 128), 0u);
    EXPECT_GT(real->processReal(in.data(), 64, out.data(), 128), 0u);
    SampleSpan si {in.data(), 64}, so {out.data(), 128};
    EXPECT_GT(cplx->processComplex(si, so), 0u);
    DeleteResampler(nullptr);

    // No stages is a valid chain that yields no output, and null is accepted as the stage pointer
    // because the count is 0. With a count of 1 the same null is refused below.
    Chain empty(NewResampler(nullptr, 0, 16));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->processComplex(in.data(), 8, out.data(), 8), 0u);

    // Each row breaks one field: zero up factor, zero down factor, no taps, null taps, then an up
    // and a down factor of 1048576, which are too large.
    const ResamplerStage bad[] = {
        {0, 1, 8, 0, taps.data()}, {1, 0, 8, 0, taps.data()},        {2, 1, 0, 0, taps.data()},
        {2, 1, 8, 0, nullptr},     {1u << 20, 1, 8, 0, taps.data()}, {1, 1u << 20, 8, 0, taps.data()},
    };
    for (const ResamplerStage& b : bad)
        EXPECT_EQ(NewResampler(&b, 1, 64), nullptr);
    EXPECT_EQ(NewResampler(nullptr, 1, 64), nullptr);
    EXPECT_EQ(NewResampler(&st, 1, 0), nullptr);
    // A chain whose buffers would run to gigabytes is refused rather than overflowing.
    ResamplerStage big[2] = {{65536, 1, 8, 0, taps.data()}, {1, 65536, 8, 0, taps.data()}};
    // The first stage alone would turn 2^32 inputs into about 2^48 samples, although the second
    // brings the overall ratio back to 1.
    EXPECT_EQ(NewResampler(big, 2, 0xFFFFFFFFu), nullptr);
}

TEST(SdrTapResampler, NeverWritesPastCapacityAndSplitsLargeInput)
{
    Chain r = tableChain(128000, 1000);
    std::vector<C> x = tone(3000, 128000, 10000);
    // Room for 100 outputs, guarded by canaries.
    std::vector<C> out(110, C(-7, -7));
    const uint32_t m =
        r->processComplex(reinterpret_cast<const float*>(x.data()), 10000, reinterpret_cast<float*>(out.data()), 100);
    // The call fills the room exactly and reports what it wrote, not the 22500 samples the input
    // would have given.
    EXPECT_EQ(m, 100u);
    for (size_t i = 100; i < out.size(); ++i)
        EXPECT_EQ(out[i], C(-7, -7));
    // Input above maxInput is split, not overrun: 10000 in at 9/4 gives 22500 out.
    Chain r2 = tableChain(128000, 1000);
    std::vector<C> big(23000);
    EXPECT_NEAR(r2->processComplex(reinterpret_cast<const float*>(x.data()), 10000,
                                   reinterpret_cast<float*>(big.data()), 23000),
                22500.0, 2.0);
}

// Every output component of a tone, measured exactly: rates and tones lie on a 500 Hz grid,
// so 576 outputs (2 ms at 288 kS/s) hold a whole number of periods of each component and a
// DFT separates them without leakage.
struct ChannelSpectrum {
    // 288000 / 576 = 500 Hz per bin, and 37500 / 500 = 75 bins on each side. These constants
    // depend on each other and must change together.
    static constexpr double kBin = 500.0, kOut = 288000.0, kEdge = 37500.0;
    static constexpr size_t kN = 576;
    static constexpr int kHalf = 75;  // channel bins each side of 0
    // Magnitudes of the channel bins of y[from, from + kN).
    std::vector<double> bins(const std::vector<C>& y, size_t from) const
    {
        // y must hold at least from + kN samples.
        std::vector<std::complex<double>> x(y.begin() + static_cast<std::ptrdiff_t>(from),
                                            y.begin() + static_cast<std::ptrdiff_t>(from + kN));
        std::vector<std::complex<double>> spectrum(kN);
        Numa::FFT::Transform(spectrum.data(), x.data(), kN, false);
        std::vector<double> m(2 * kHalf + 1);
        for (int b = -kHalf; b <= kHalf; ++b)
            m[b + kHalf] = std::abs(spectrum[(b + kN) % kN]) / kN;
        return m;
    }
};

TEST(SdrTapResampler, EveryChainRejectsImagesAndAliasesWithFlatPassband)
{
    // Floors: whatever a tone anywhere in the input band puts into the +-37.5 kHz channel,
    // other than itself, lies 60 dB below it; the channel is flat within 0.2 dB.
    constexpr double kFloorDb = 60.0, kRippleDb = 0.2;
    const ChannelSpectrum spec;
    for (uint64_t in : {128000u, 200000u, 250000u, 640000u, 1000000u}) {
        SCOPED_TRACE(in);
        const double rate = static_cast<double>(in);
        // A 1.5 kHz grid over the input band, plus the tones that showed the old faults.
        std::vector<double> tones;
        // Half of each rate is a multiple of 500, so the start and the 1500 Hz step stay on the
        // bin grid; at 128000 the tones run -63500, -62000 and so on.
        for (double f = -rate / 2 + 500; f < rate / 2; f += 1500)
            tones.push_back(f);
        for (double f : {35000.0, -35000.0, 37500.0, -37500.0, 70000.0, -70000.0, 0.0})
            tones.push_back(f);
        double worstImage = 0, worstAlias = 0, gMin = 1e9, gMax = 0;
        for (double f : tones) {
            // Tones the input rate cannot carry are skipped, such as 70 kHz at 128000 S/s.
            if (std::abs(f) >= rate / 2)
                continue;
            // A new chain per tone, or the end of the previous one would show up as a spur.
            Chain r = tableChain(in);
            ASSERT_TRUE(r);
            const std::vector<C> y = run(*r, tone(f, rate, in / 125), 4096);  // 8 ms
            ASSERT_GE(y.size(), 3 * ChannelSpectrum::kN);
            // 8 ms give about 2304 outputs. The first two stretches of 576 are left to the
            // start-up and the third is measured.
            const std::vector<double> m = spec.bins(y, 2 * ChannelSpectrum::kN);
            const bool inChannel = std::abs(f) <= ChannelSpectrum::kEdge;
            // -35000 Hz gives -70 + 75 = 5. For a tone outside the channel the index may lie past
            // the 151 bins, so it is used for tones inside it alone.
            const int own = static_cast<int>(std::lround(f / ChannelSpectrum::kBin)) + ChannelSpectrum::kHalf;
            double spur = 0;
            for (int b = 0; b < static_cast<int>(m.size()); ++b)
                if (!inChannel || b != own)
                    spur = std::max(spur, m[b]);
            if (inChannel) {
                gMin = std::min(gMin, m[own]);
                gMax = std::max(gMax, m[own]);
                worstImage = std::max(worstImage, spur);
            } else {
                worstAlias = std::max(worstAlias, spur);
            }
        }
        // Levels are relative to the input amplitude of 1, so a spur of 0.001 reads as 60 dB.
        const double imageDb = -20 * std::log10(worstImage), aliasDb = -20 * std::log10(worstAlias);
        const double rippleDb = 20 * std::log10(gMax / gMin);
        std::printf(
            "chain %7llu: image rejection %.1f dB, alias rejection %.1f dB, ripple %.3f dB (gain %.3f..%.3f dB)\n",
            static_cast<unsigned long long>(in), imageDb, aliasDb, rippleDb, 20 * std::log10(gMin),
            20 * std::log10(gMax));
        EXPECT_GE(imageDb, kFloorDb);
        EXPECT_GE(aliasDb, kFloorDb);
        EXPECT_LE(rippleDb, kRippleDb);
        // The ripple alone would pass a gain error common to the whole channel, so both extremes
        // are also held near 0 dB.
        EXPECT_LE(std::abs(20 * std::log10(gMax)), kRippleDb);
        EXPECT_LE(std::abs(20 * std::log10(gMin)), kRippleDb);
    }
}

TEST(SdrTapResampler, TapSetsAreSymmetricWithUnityDcPerStage)
{
    for (const ResamplerTableEntry& e : resamplerTable()) {
        SCOPED_TRACE(e.inputRate);
        uint64_t rate = e.inputRate;
        for (const TableStage& st : e.stages) {
            const std::vector<float>& h = *st.taps;
            // Raising the rate by L puts L - 1 zeros between inputs, so an output meets about one
            // tap in L. Taps that sum to L make up for that and keep the gain at 0 Hz at 1.
            EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), st.L, 1e-4);
            // Compared bit for bit: mirrored taps give linear phase, so all frequencies are
            // delayed alike.
            for (size_t i = 0; i < h.size(); ++i)
                ASSERT_EQ(h[i], h[h.size() - 1 - i]);
            // Multiplying before dividing avoids early truncation; the stages together must land
            // on the output rate, as 128000 * 9 / 4 = 288000 does.
            rate = rate * st.L / st.M;
        }
        EXPECT_EQ(rate, e.outputRate);
    }
}

}  // namespace
