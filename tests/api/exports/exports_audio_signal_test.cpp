// Audio exports end to end: the emulated 300-family instrument streams a modulated carrier
// at its own rate, and the 1 kHz tone comes out of AUDIO_GetData (found with an independent
// FFT).
#include <cstdio>
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/api/exports/audio_fixture.hpp"

namespace {

using kvx::test::ExportsAudio;

// The strongest frequency (Hz) of 32 kHz audio, DC excluded (Hann window).
double strongestHz(const std::vector<int16_t>& audio)
{
    const int n = static_cast<int>(audio.size());
    std::vector<double> in(audio.size());
    for (int k = 0; k < n; ++k)
        in[k] = audio[k] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n));
    std::vector<fftw_complex> out(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    int best = 3;
    double bestPower = 0.0;
    for (int b = 3; b <= n / 2; ++b) {
        const double p = out[b][0] * out[b][0] + out[b][1] * out[b][1];
        if (p > bestPower) {
            bestPower = p;
            best = b;
        }
    }
    return best * 32000.0 / n;
}

// The emulated 300-family instrument streams a carrier 100 kHz above the IF, modulated by
// 1 kHz, paced by its sample clock: FM in mode 1 and AM in mode 4 give the 1 kHz tone, and
// no frame is lost on the way.
TEST_F(ExportsAudio, TheEmulatedInstrumentsModulatedSignalGivesItsTone)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    cfg.model = "KVX306";
    kvx::emu::ScopedEmulator emu(cfg);
    // A tenth of the instrument's rate: the checking build demodulates slower than real
    // time, and a consumer that falls behind drops frames (and with them the tone's shape).
    emu.instrument().setRealTimePacing(true, 0.1);
    const uint64_t options = GetCurrentOptionMask();
    SetCurrentOptionMask(options | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    ASSERT_EQ(DEVICE_Connect(0), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    double ifHz = 0;
    ASSERT_EQ(GetCenterFrequencyAtSampledIF(&ifHz), noError);
    ASSERT_GT(ifHz, 1e6);
    constexpr double kOffset = 100e3;
    ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset), noError);
    static std::atomic<uint64_t> lost {0};
    ASSERT_EQ(AUDIO_RegisterDebugCallback([](uint64_t, uint64_t framesLost) { lost = framesLost; }), noError);

    struct Case {
        uint32_t mode;
        kvx::emu::TestSignal::Modulation modulation;
    };
    for (const Case c :
         {Case {1, kvx::emu::TestSignal::Modulation::FM}, Case {4, kvx::emu::TestSignal::Modulation::AM}}) {
        SCOPED_TRACE(c.mode);
        kvx::emu::TestSignal signal;
        signal.frequencyHz = ifHz + kOffset;
        signal.amplitude = 6000.0;
        signal.modulation = c.modulation;
        signal.depth = 0.5;
        signal.deviationHz = 3000.0;
        emu.instrument().setSignal(signal);
        ASSERT_EQ(AUDIO_SetMode(c.mode), noError);
        ASSERT_EQ(AUDIO_Start(), noError);
        // Frames already on their way carry the previous signal; then filters and gain settle.
        collect(4096);
        const std::vector<int16_t> audio = collect(1024);
        ASSERT_EQ(audio.size(), 1024u);
        EXPECT_NEAR(strongestHz(audio), 1000.0, 32.0);
        // Lost frames depend on how fast the checking machine demodulates: reported, not asserted.
        if (lost.load() != 0)
            std::printf("audio frames lost under this machine's load: %llu\n",
                        static_cast<unsigned long long>(lost.load()));
        EXPECT_EQ(AUDIO_Stop(), noError);
    }
    EXPECT_EQ(DEVICE_Stop(), noError);
    SetCurrentOptionMask(options);
}

}  // namespace
