// The audio demodulation engine: its filter tables against their properties, the
// oscillator plans, the automatic gain on an injected clock, configuration, and FM and AM
// carriers demodulated into a clean 1 kHz tone (checked with an independent FFT).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include "consumers/audio/AudioFilters.hpp"
#include "consumers/audio/AudioProcessing.hpp"
#include "platform/clock.hpp"

namespace {

using KVX_API::AudioFilter;
using KVX_API::AudioFilterTaps;
using KVX_API::AudioProcessing;

// |H(f)| of the taps at f cycles per sample.
double Magnitude(const float* h, std::size_t n, double f)
{
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += static_cast<double>(h[k]) * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(k));
    return std::abs(sum);
}

// First frequency (Hz) at which the response is levelDb below DC, to about 1e-5 of the rate.
double EdgeHz(const float* h, std::size_t n, double rate, double levelDb)
{
    const double dc = Magnitude(h, n, 0.0);
    const double threshold = dc * std::pow(10.0, levelDb / 20.0);
    constexpr int kSteps = 2000;
    for (int i = 1; i <= kSteps; ++i) {
        double hi = 0.5 * i / kSteps;
        if (Magnitude(h, n, hi) >= threshold)
            continue;
        double lo = 0.5 * (i - 1) / kSteps;
        for (int it = 0; it < 30; ++it) {
            const double mid = 0.5 * (lo + hi);
            (Magnitude(h, n, mid) < threshold ? hi : lo) = mid;
        }
        return hi * rate;
    }
    return 0.5 * rate;
}

struct TableProperties {
    AudioFilter table;
    std::size_t taps;
    double rate, sum, centre, edge3, edge40;
};

TEST(AudioFilterTables, EveryDesignedTableHasItsProperties)
{
    const TableProperties cases[] = {
        {AudioFilter::S14, 41, 112e6, 1.0036, 0.0580, 2.23e6, 7.01e6},
        {AudioFilter::S25, 250, 8e6, 0.9899, 0.0311, 115e3, 155e3},
        {AudioFilter::S5, 75, 320e3, 1.0020, 0.0946, 13.9e3, 18.9e3},
        {AudioFilter::A, 121, 64e3, 0.9997, 0.1409, 4.34e3, 5.08e3},
        {AudioFilter::B, 101, 64e3, 1.0005, 0.2269, 7.03e3, 8.04e3},
        {AudioFilter::C, 81, 320e3, 0.9987, 0.2565, 39.7e3, 45.5e3},
        {AudioFilter::D, 121, 64e3, 1.0021, 0.1097, 3.34e3, 4.07e3},
        {AudioFilter::E, 151, 320e3, 1.0047, 0.0721, 10.9e3, 13.5e3},
        {AudioFilter::R1, 21, 320e3, 1.1486, 0.0914, 9.3e3, 24.2e3},
        {AudioFilter::R2, 21, 64e3, 1.0055, 0.4653, 13.9e3, 18.3e3},
    };
    for (const TableProperties& c : cases) {
        const auto& h = AudioFilterTaps(c.table);
        SCOPED_TRACE(KVX_API::AudioFilterDesigns()[static_cast<std::size_t>(c.table)].name);
        ASSERT_EQ(h.size(), c.taps);
        double sum = 0.0;
        for (std::size_t k = 0; k < h.size(); ++k) {
            sum += h[k];
            EXPECT_FLOAT_EQ(h[k], h[h.size() - 1 - k]) << "linear phase, tap " << k;
        }
        EXPECT_NEAR(sum, c.sum, 1e-5);
        EXPECT_NEAR(h[c.taps / 2], c.centre, 0.003 * c.centre);
        EXPECT_NEAR(EdgeHz(h.GetPtr(), h.size(), c.rate, -3.0), c.edge3, 0.002 * c.edge3);
        EXPECT_NEAR(EdgeHz(h.GetPtr(), h.size(), c.rate, -40.0), c.edge40, 0.002 * c.edge40);
    }
}

TEST(AudioFilterTables, ModeThreeChannelIsExactlyADelayAndAScale)
{
    const auto& p = AudioFilterTaps(AudioFilter::P);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.99f);
    EXPECT_EQ(p[2], 0.0f);
}

TEST(AudioFilterTables, LeadingPartOfTheWideAudioFilterServesModeZero)
{
    const auto& e = AudioFilterTaps(AudioFilter::E);
    double sum = 0.0;
    for (std::size_t k = 0; k < 121; ++k)
        sum += e[k];
    EXPECT_NEAR(sum, 1.0186, 0.001);
    EXPECT_NEAR(EdgeHz(e.GetPtr(), 121, 64e3, -3.0), 2.15e3, 0.01 * 2.15e3);
}

// ---- oscillators --------------------------------------------------------------------

constexpr double kRate = 112e6;
constexpr double kRate8 = 8e6;

TEST(AudioOscillators, CarrierAtZeroRunsAt200HzAndBack)
{
    const auto plan = KVX_API::PlanAudioOscillators(0.0, kRate, kRate8);
    EXPECT_EQ(plan.firstLength, 1120000);
    EXPECT_NEAR(plan.firstHz, 200.0, 1e-9);
    ASSERT_TRUE(plan.second);
    EXPECT_NEAR(plan.secondHz, -200.0, 1e-9);
    EXPECT_EQ(plan.secondLength, 1000000);
}

TEST(AudioOscillators, CloseFirstApproximationNeedsNoSecond)
{
    const auto exact = KVX_API::PlanAudioOscillators(28e6, kRate, kRate8);
    EXPECT_FALSE(exact.second);
    EXPECT_EQ(exact.firstHz, 28e6);

    // 0.3 Hz off the first whole-cycle approximation: retuned 200 Hz higher.
    const auto off = KVX_API::PlanAudioOscillators(28e6 + 0.3, kRate, kRate8);
    ASSERT_TRUE(off.second);
    EXPECT_GT(off.firstHz, 28e6 + 100.0);
    EXPECT_LT(off.firstHz, 28e6 + 300.0);
    EXPECT_NEAR(off.secondHz, 28e6 + 0.3 - off.firstHz, 1e-3);
}

TEST(AudioOscillators, EveryCarrierIsMixedToZeroWithBoundedTables)
{
    // 1 Hz and 1 mHz once asked for tables of 112 million and 1e11 entries.
    for (double f : {1e-3, 1.0, 50.0, 111.9, 112.0, 150.0, 1e3, 1234567.891, 28e6 + 12750.0, 55.999e6, 5.6e7}) {
        SCOPED_TRACE(f);
        const auto plan = KVX_API::PlanAudioOscillators(f, kRate, kRate8);
        EXPECT_GE(plan.firstLength, 1);
        EXPECT_LE(plan.firstLength, 1400000);
        EXPECT_LE(plan.secondLength, 1400000);
        EXPECT_NEAR(plan.firstHz, static_cast<double>(plan.firstCycles) / plan.firstLength * kRate, 1e-6);
        const double mixed = plan.firstHz + (plan.second ? plan.secondHz : 0.0);
        EXPECT_NEAR(mixed, f, plan.second ? 1e-3 : 0.25);
    }
}

TEST(AudioOscillators, EngineClampsTheFrequency)
{
    AudioProcessing engine(AudioProcessing::Threading::Caller);
    std::uint32_t count = 0;
    EXPECT_EQ(engine.Configure(0, 40e6, kRate, 7e7, &count), AudioProcessing::kBlockLength);
    EXPECT_EQ(count, AudioProcessing::kOutputPerBlock);
    EXPECT_EQ(engine.IfFrequency(), 5.6e7);
    EXPECT_EQ(engine.Oscillators().firstHz, 5.6e7);

    engine.Configure(0, 40e6, kRate, -5.0, &count);
    EXPECT_EQ(engine.IfFrequency(), 0.0);
    EXPECT_EQ(engine.Oscillators().firstLength, 1120000);
    EXPECT_NEAR(engine.Oscillators().secondHz, -200.0, 1e-9);
}

// ---- automatic gain ------------------------------------------------------------------

TEST(AudioGain, AttackHoldDecayAndFloor)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    KVX_API::AudioGainControl agc;
    agc.Reset();
    const std::vector<float> loud = {500.0f, -500.0f, 0.0f};  // peak to peak 1,000
    const std::vector<float> louder = {1000.0f, -1000.0f, 0.0f};  // peak to peak 2,000
    const std::vector<float> quiet(3, 0.0f);

    // The first block after a reset sets the level: the signal starts at its own level.
    EXPECT_FLOAT_EQ(agc.Gain(loud.data(), loud.size()), 48000.0f / 1000.0f);
    EXPECT_FLOAT_EQ(agc.Level(), 1000.0f);
    agc.Gain(louder.data(), louder.size());
    EXPECT_FLOAT_EQ(agc.Level(), 1250.0f);  // 1,000 + 0.25 x 1,000

    // Held for 20 ms after the last rise.
    clock.advance(std::chrono::milliseconds(20));
    agc.Gain(quiet.data(), quiet.size());
    EXPECT_FLOAT_EQ(agc.Level(), 1250.0f);
    // Then 0.9 a step, one step per 5 ms.
    clock.advance(std::chrono::microseconds(1));
    agc.Gain(quiet.data(), quiet.size());
    EXPECT_FLOAT_EQ(agc.Level(), 1250.0f * 0.9f);
    clock.advance(std::chrono::milliseconds(4));
    agc.Gain(quiet.data(), quiet.size());
    EXPECT_FLOAT_EQ(agc.Level(), 1250.0f * 0.9f);
    clock.advance(std::chrono::milliseconds(1));
    agc.Gain(quiet.data(), quiet.size());
    EXPECT_FLOAT_EQ(agc.Level(), 1250.0f * 0.9f * 0.9f);

    // Down to the floor of 10: gain 4,800.
    float gain = 0.0f;
    for (int i = 0; i < 200; ++i) {
        clock.advance(std::chrono::milliseconds(5));
        gain = agc.Gain(quiet.data(), quiet.size());
    }
    EXPECT_FLOAT_EQ(agc.Level(), 10.0f);
    EXPECT_FLOAT_EQ(gain, 4800.0f);
    // A reset starts again at the next block's level, below the floor too.
    agc.Reset();
    agc.Gain(loud.data(), loud.size());
    EXPECT_FLOAT_EQ(agc.Level(), 1000.0f);
    agc.Reset();
    EXPECT_FLOAT_EQ(agc.Gain(quiet.data(), quiet.size()), 4800.0f);
}

// ---- demodulation ----------------------------------------------------------------------

constexpr double kToneHz = 1000.0;
// A multiple of 250 Hz: a whole number of carrier cycles fits one block, so one block of
// the modulated carrier repeats exactly.
constexpr double kCarrierHz = 28e6 + 12750.0;

// The set-up every demodulation here starts from: the carrier's IF over a 40 MHz band.
void configureAtCarrier(AudioProcessing& engine, int mode)
{
    std::uint32_t perBlock = 0;
    engine.Configure(mode, 40e6, kRate, kCarrierHz, &perBlock);
}

// One block of a carrier FM-modulated (deviation in Hz) or AM-modulated (depth) by 1 kHz.
// The carrier must be a multiple of 250 Hz for the block to repeat exactly.
std::vector<std::int16_t> ModulatedBlock(bool am, double deviationOrDepth, double carrierHz = kCarrierHz)
{
    std::vector<std::int16_t> block(AudioProcessing::kBlockLength);
    for (std::size_t n = 0; n < block.size(); ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double tone = 2.0 * std::numbers::pi * kToneHz * t;
        const double carrier = 2.0 * std::numbers::pi * std::fmod(carrierHz * t, 1.0);
        const double v = am ? 6000.0 * (1.0 + deviationOrDepth * std::cos(tone)) * std::cos(carrier)
                            : 8000.0 * std::cos(carrier + deviationOrDepth / kToneHz * std::sin(tone));
        block[n] = static_cast<std::int16_t>(std::lround(v));
    }
    return block;
}

// Power of the 1 kHz tone against everything else but DC, in dB (Hann window).
double ToneSnrDb(const std::vector<std::int16_t>& audio, double rate)
{
    const int n = static_cast<int>(audio.size());
    std::vector<double> in(audio.size());
    for (int k = 0; k < n; ++k)
        in[k] = audio[k] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n));
    std::vector<fftw_complex> out(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    const int toneBin = static_cast<int>(std::lround(kToneHz * n / rate));
    double tone = 0.0, rest = 0.0;
    for (int b = 3; b <= n / 2; ++b) {
        const double p = out[b][0] * out[b][0] + out[b][1] * out[b][1];
        (std::abs(b - toneBin) <= 2 ? tone : rest) += p;
    }
    return 10.0 * std::log10(tone / rest);
}

struct ModeCase {
    int mode;
    bool am;
    double deviationOrDepth;
};

TEST(AudioDemodulation, EveryModeGivesACleanOneKilohertzTone)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    const ModeCase cases[] = {
        {0, false, 2000.0}, {1, false, 3000.0}, {2, false, 20000.0}, {3, false, 50000.0}, {4, true, 0.5},
    };
    constexpr int kSettle = 16, kMeasure = 8;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::vector<std::int16_t> block = ModulatedBlock(c.am, c.deviationOrDepth);
        AudioProcessing engine(AudioProcessing::Threading::Caller);
        std::uint32_t perBlock = 0;
        ASSERT_EQ(engine.Configure(c.mode, 40e6, kRate, kCarrierHz, &perBlock), AudioProcessing::kBlockLength);
        std::vector<std::int16_t> audio;
        for (int b = 0; b < kSettle + kMeasure; ++b) {
            engine.PushInput(block.data(), static_cast<std::uint32_t>(block.size()));
            ASSERT_TRUE(engine.ProcessPass());
            std::int16_t out[AudioProcessing::kOutputPerBlock] = {};
            std::uint32_t count = 0;
            engine.GetOutput(out, &count, std::chrono::milliseconds(0));
            ASSERT_EQ(count, perBlock);
            if (b >= kSettle)
                audio.insert(audio.end(), out, out + count);
            clock.advance(std::chrono::milliseconds(4));
        }
        EXPECT_GE(ToneSnrDb(audio, 32000.0), 30.0);
    }
}

TEST(AudioDemodulation, VolumeScalesTheOutput)
{
    const std::vector<std::int16_t> block = ModulatedBlock(false, 2000.0);
    std::vector<std::int16_t> results[2];
    const float volumes[2] = {1.0f, 0.5f};
    for (int v = 0; v < 2; ++v) {
        kvx::platform::ManualClock clock;
        kvx::platform::ScopedClock scoped(clock);
        AudioProcessing engine(AudioProcessing::Threading::Caller);
        engine.SetVolume(volumes[v]);
        EXPECT_EQ(engine.GetVolume(), volumes[v]);
        configureAtCarrier(engine, 0);
        for (int b = 0; b < 6; ++b) {
            engine.PushInput(block.data(), static_cast<std::uint32_t>(block.size()));
            engine.ProcessPass();
            std::int16_t out[AudioProcessing::kOutputPerBlock] = {};
            std::uint32_t count = 0;
            engine.GetOutput(out, &count, std::chrono::milliseconds(0));
            results[v].assign(out, out + count);
        }
    }
    ASSERT_EQ(results[0].size(), AudioProcessing::kOutputPerBlock);
    for (std::size_t k = 0; k < results[0].size(); ++k)
        EXPECT_NEAR(results[1][k], results[0][k] / 2.0, 1.0);
}

TEST(AudioDemodulation, BlocksOfAnotherLengthAreNotProcessed)
{
    AudioProcessing engine(AudioProcessing::Threading::Caller);
    configureAtCarrier(engine, 4);
    const std::vector<std::int16_t> shortBlock(1000, 100);
    engine.PushInput(shortBlock.data(), static_cast<std::uint32_t>(shortBlock.size()));
    EXPECT_FALSE(engine.ProcessPass());
    std::uint32_t count = 7;
    std::int16_t out[AudioProcessing::kOutputPerBlock];
    engine.GetOutput(out, &count, std::chrono::milliseconds(0));
    EXPECT_EQ(count, 0u);
}

// Blocks pushed and processed one by one on the caller's thread, and the audio delivered.
std::vector<std::int16_t> Demodulate(AudioProcessing& engine, const std::vector<std::int16_t>& block, int blocks,
                                     kvx::platform::ManualClock& clock,
                                     const std::vector<AudioProcessing::InputScale>& scales = {})
{
    std::vector<std::int16_t> audio;
    for (int b = 0; b < blocks; ++b) {
        engine.PushInput(block.data(), static_cast<std::uint32_t>(block.size()), scales.data(), scales.size());
        EXPECT_TRUE(engine.ProcessPass());
        std::int16_t out[AudioProcessing::kOutputPerBlock] = {};
        std::uint32_t count = 0;
        engine.GetOutput(out, &count, std::chrono::milliseconds(0));
        audio.insert(audio.end(), out, out + count);
        clock.advance(std::chrono::milliseconds(4));
    }
    return audio;
}

int Loudest(const std::vector<std::int16_t>& a, std::size_t from = 0)
{
    int m = 0;
    for (std::size_t k = from; k < a.size(); ++k)
        m = std::max(m, std::abs(int(a[k])));
    return m;
}

// After a restart nothing of the signal before is left (oscillator phase, filter states, DC
// level, gain): the engine answers as one restarted without it. The filters fill with the
// new samples first and give no audio; then the signal comes out settled, with no
// transient of the DC level or the gain.
TEST(AudioDemodulation, ARestartLeavesNothingOfTheSignalBeforeAndStartsSettled)
{
    struct Case {
        int mode;
        bool am;
        double deviationOrDepth;
        double carrierHz;
    };
    // A steady carrier 2 kHz below the tuning (FM: a DC level; AM: a steady amplitude) and
    // modulated carriers.
    const Case cases[] = {
        {0, false, 0.0, kCarrierHz - 2000.0}, {4, true, 0.0, kCarrierHz - 2000.0}, {0, false, 2000.0, kCarrierHz},
        {4, true, 0.5, kCarrierHz},           {2, false, 20000.0, kCarrierHz},
    };
    const std::vector<std::int16_t> before = ModulatedBlock(true, 0.9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.deviationOrDepth);
        const std::vector<std::int16_t> after = ModulatedBlock(c.am, c.deviationOrDepth, c.carrierHz);
        std::vector<std::int16_t> results[2];
        for (int signalBefore = 0; signalBefore < 2; ++signalBefore) {
            kvx::platform::ManualClock clock;
            kvx::platform::ScopedClock scoped(clock);
            AudioProcessing engine(AudioProcessing::Threading::Caller);
            configureAtCarrier(engine, c.mode);
            if (signalBefore != 0) {
                // Three blocks of another signal, one of them pushed but never processed.
                for (int b = 0; b < 3; ++b) {
                    engine.PushInput(before.data(), static_cast<std::uint32_t>(before.size()));
                    if (b < 2)
                        engine.ProcessPass();
                    clock.advance(std::chrono::milliseconds(4));
                }
            }
            // One block's worth of samples the feeder dropped before the restart.
            engine.Restart(signalBefore);
            // What the signal before left (two blocks not read, one pushed, one dropped) is
            // its time in silence.
            std::vector<std::int16_t> left;
            for (;;) {
                std::int16_t out[AudioProcessing::kOutputPerBlock] = {};
                std::uint32_t count = 0;
                engine.GetOutput(out, &count, std::chrono::milliseconds(0));
                if (count == 0)
                    break;
                left.insert(left.end(), out, out + count);
            }
            EXPECT_EQ(left.size(), signalBefore != 0 ? 4 * AudioProcessing::kOutputPerBlock : 0u);
            EXPECT_EQ(Loudest(left), 0) << "audio of the signal before came out";
            results[signalBefore] = Demodulate(engine, after, 40, clock);
        }
        EXPECT_EQ(results[1], results[0]);
        const std::vector<std::int16_t>& audio = results[1];
        EXPECT_EQ(audio.size(), 40u * AudioProcessing::kOutputPerBlock) << "every block's samples give audio";
        constexpr std::size_t filling = AudioProcessing::kWarmUpBlocks * AudioProcessing::kOutputPerBlock;
        EXPECT_EQ(Loudest({audio.begin(), audio.begin() + filling}), 0) << "the filling is heard";
        // The first 10 ms after the filling are no louder than the output settled by then (the
        // last 50 ms).
        const std::size_t settledFrom = audio.size() - 50 * 32;
        EXPECT_LE(Loudest({audio.begin() + filling, audio.begin() + filling + 320}),
                  Loudest(audio, settledFrom) * 11 / 10 + 2);
    }
}

// Samples brought to one unit by their factors demodulate as if they had been taken in it:
// a block whose second half came with 6 dB more gain and a factor of a half gives the audio
// of the block as it was.
TEST(AudioDemodulation, ScaledSamplesDemodulateAsSamplesOfOneUnit)
{
    for (const bool am : {true, false}) {
        SCOPED_TRACE(am);
        const std::vector<std::int16_t> block = ModulatedBlock(am, am ? 0.5 : 2000.0);
        std::vector<std::int16_t> louder = block;
        const std::uint32_t half = AudioProcessing::kBlockLength / 2;
        for (std::size_t n = half; n < louder.size(); ++n)
            louder[n] = static_cast<std::int16_t>(2 * block[n]);
        std::vector<std::int16_t> results[2];
        for (int scaled = 0; scaled < 2; ++scaled) {
            kvx::platform::ManualClock clock;
            kvx::platform::ScopedClock scoped(clock);
            AudioProcessing engine(AudioProcessing::Threading::Caller);
            configureAtCarrier(engine, am ? 4 : 0);
            results[scaled] = scaled != 0 ? Demodulate(engine, louder, 12, clock, {{0, 1.0f}, {half, 0.5f}})
                                          : Demodulate(engine, block, 12, clock);
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (std::size_t k = 0; k < results[0].size(); ++k)
            ASSERT_NEAR(results[1][k], results[0][k], 2) << k;
    }
}

// ---- configuration and the processing thread -------------------------------------------

TEST(AudioEngineThread, ReconfiguresOnlyOnAChangeOfModeOrFrequency)
{
    AudioProcessing engine;
    std::uint32_t count = 0;
    EXPECT_EQ(engine.Mode(), AudioProcessing::kNotConfigured);
    EXPECT_EQ(engine.Configure(1, 40e6, kRate, 28e6, &count), AudioProcessing::kBlockLength);
    EXPECT_TRUE(engine.ProcessingThreadRunning());
    EXPECT_EQ(engine.ThreadStarts(), 1u);
    EXPECT_EQ(engine.TableBuilds(), 1u);
    // Same mode and frequency; a new sample rate alone changes nothing either.
    EXPECT_EQ(engine.Configure(1, 20e6, 100e6, 28e6, &count), AudioProcessing::kBlockLength);
    EXPECT_EQ(engine.ThreadStarts(), 1u);
    EXPECT_EQ(engine.GetBandwidth(), 20e6);
    engine.Configure(2, 20e6, kRate, 28e6, &count);
    EXPECT_EQ(engine.ThreadStarts(), 2u);
    EXPECT_EQ(engine.TableBuilds(), 1u) << "the oscillators depend on the frequency alone";
    engine.Configure(2, 20e6, kRate, 28.001e6, &count);
    EXPECT_EQ(engine.ThreadStarts(), 3u);
    EXPECT_EQ(engine.TableBuilds(), 2u);

    engine.Stop();
    EXPECT_FALSE(engine.ProcessingThreadRunning());
    EXPECT_EQ(engine.Mode(), AudioProcessing::kNotConfigured);
    // After a stop the same settings configure again, on the tables built before.
    engine.Configure(2, 20e6, kRate, 28.001e6, &count);
    EXPECT_EQ(engine.ThreadStarts(), 4u);
    EXPECT_EQ(engine.TableBuilds(), 2u);
}

// Tables kept through a stop demodulate as tables built afresh: after a fresh start both
// engines give the same audio.
TEST(AudioEngineThread, AStopAndTheSameSettingsDemodulateAsANewEngine)
{
    const std::vector<std::int16_t> block = ModulatedBlock(false, 2000.0);
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    AudioProcessing fresh(AudioProcessing::Threading::Caller);
    configureAtCarrier(fresh, 0);
    fresh.Restart();
    const std::vector<std::int16_t> expected = Demodulate(fresh, block, 6, clock);
    AudioProcessing engine(AudioProcessing::Threading::Caller);
    configureAtCarrier(engine, 0);
    Demodulate(engine, ModulatedBlock(false, 2000.0, kCarrierHz + 250.0), 3, clock);
    engine.Stop();
    configureAtCarrier(engine, 0);
    EXPECT_EQ(engine.TableBuilds(), 1u);
    engine.Restart();
    EXPECT_EQ(Demodulate(engine, block, 6, clock), expected);
}

TEST(AudioEngineThread, ModesOutsideTheTableRunAsModeZero)
{
    AudioProcessing engine(AudioProcessing::Threading::Caller);
    std::uint32_t count = 0;
    for (int mode : {5, 7, -1, 1000}) {
        engine.Configure(mode, 40e6, kRate, 28e6, &count);
        EXPECT_EQ(engine.Mode(), 0) << mode;
        engine.Stop();
    }
}

TEST(AudioEngineThread, ProcessesPushedBlocksAndWakesTheReader)
{
    const std::vector<std::int16_t> block = ModulatedBlock(true, 0.5);
    AudioProcessing engine;
    configureAtCarrier(engine, 4);
    int delivered = 0;
    for (int b = 0; b < 3; ++b) {
        engine.PushInput(block.data(), static_cast<std::uint32_t>(block.size()));
        std::int16_t out[AudioProcessing::kOutputPerBlock];
        std::uint32_t count = 0;
        engine.GetOutput(out, &count, std::chrono::seconds(30));
        delivered += static_cast<int>(count);
    }
    EXPECT_EQ(delivered, 3 * 128);

    // A reader waiting with nothing to come is released by Interrupt.
    std::atomic<bool> done {false};
    std::thread reader([&] {
        std::int16_t out[AudioProcessing::kOutputPerBlock];
        std::uint32_t count = 1;
        engine.GetOutput(out, &count, std::chrono::seconds(60));
        EXPECT_EQ(count, 0u);
        done = true;
    });
    while (!done.load()) {
        engine.Interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
}

}  // namespace
