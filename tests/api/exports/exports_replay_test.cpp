// Replay of a file written here with the project's header writer: the recorded scaling
// factor and IF reach the IQ blocks and the spectrum, and a file without frames completes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "api/frames/DataFrame.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"

namespace {

constexpr double kCentre = 1.0e9;
constexpr double kIF = 27.25e6;  // not the nominal 28 MHz
constexpr double kOffset = 2.5e6;  // the tone, above the centre
constexpr double kFactor = 4e-6;  // volts per count
constexpr double kCounts = 12000.0;

class ReplayExports : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    // A header as a recording writes it, then `frames` frames of a real tone of kCounts at
    // kIF + kOffset.
    std::wstring writeFile(const char* name, std::uint32_t frames)
    {
        const auto path = root_.path() / name;
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        h.Set<std::string>("FileID", "File_ID", KVX_API::KVXVersionedHeaderFile::kFileId);
        h.Set("InstrumentSetup", "RF_Center_Frequency", kCentre);
        h.Set("InstrumentSetup", "Reference_Level", 0.0);
        h.Set("DataFormat", "Center_IF_Frequency", kIF);
        h.Set("DataFormat", "Ticks_Per_Second", 112000000ull);
        h.Set("SignalPath", "Sample_Gain_Scaling_Factor", kFactor);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        std::vector<std::uint8_t> frame(KVX_API::kFrameBytes);
        const double w = 2 * std::numbers::pi * (kIF + kOffset) / KVX_API::kAdcSampleRate;
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::fill(frame.begin(), frame.end(), 0);
            for (std::size_t k = 0; k < KVX_API::kFrameSamples; ++k) {
                const double n = static_cast<double>(i) * KVX_API::kFrameSamples + static_cast<double>(k);
                const auto s = static_cast<std::int16_t>(std::lround(kCounts * std::cos(w * n)));
                std::memcpy(frame.data() + 2 * k, &s, 2);
            }
            auto* footer = KVX_API::FooterOf(frame.data());
            footer->frameId = i;
            footer->timeStamp = static_cast<std::uint64_t>(i) * KVX_API::kFrameSamples;
            std::fwrite(frame.data(), 1, frame.size(), f);
        }
        std::fclose(f);
        return path.wstring();
    }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock clockGuard_ {clock_};
};

double dBm(double volts) { return 10.0 * std::log10(volts * volts / (2.0 * 50.0) / 1e-3); }

TEST_F(ReplayExports, ToneAtItsRecordedFrequencyAndScaledLevel)
{
    const std::wstring file = writeFile("tone.q7f", 600);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
    const double expected = dBm(kCounts * kFactor);

    // IQ block: the tone 2.5 MHz above the centre, at counts x factor.
    ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(8192), noError);
    double fs = 0;
    ASSERT_EQ(IQBLK_GetIQSampleRate(&fs), noError);
    ASSERT_EQ(IQBLK_AcquireIQData(), noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    std::vector<float> iq(2 * 8192);
    int n = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, 8192), noError);
    ASSERT_EQ(IQBLK_FinishedIQData(), noError);
    ASSERT_EQ(n, 8192);
    std::complex<double> turn = 0;
    double mag = 0;
    for (int k = 1024; k + 1 < n; ++k) {
        const std::complex<double> a(iq[2 * k], iq[2 * k + 1]), b(iq[2 * k + 2], iq[2 * k + 3]);
        turn += b * std::conj(a);
        mag += std::abs(a);
    }
    mag /= (n - 1025);
    const double offset = std::arg(turn) * fs / (2 * std::numbers::pi);
    std::printf("IQ block: tone at %+.4f MHz, %.3f dBm (expected %.3f dBm)\n", offset / 1e6, dBm(mag), expected);
    EXPECT_NEAR(offset, kOffset, 2e3);
    EXPECT_NEAR(dBm(mag), expected, 0.2);

    // Spectrum: the peak 2.5 MHz above the centre, at the same level. (The spectrum takes
    // the client's centre frequency, not the file's; the tone's place relative to it is
    // what the IF decides.)
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    Spectrum_Settings s;
    std::memset(&s, 0, sizeof s);
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = 20e6;
    s.rbw = 100e3;
    s.traceLength = 801;
    s.window = SPECTRUM_WINDOW_FLATTOP;  // level true within hundredths of a dB between bins
    ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    ready = false;
    ReturnStatus st = noError;
    for (int i = 0; i < 200 && !ready && st == noError; ++i)
        st = SPECTRUM_WaitForTraceReady(100, &ready);
    ASSERT_EQ(st, noError);
    ASSERT_TRUE(ready);
    std::vector<float> trace(801);
    uint32_t points = 0;
    ASSERT_EQ(SPECTRUM_GetTrace(0, 801, trace.data(), &points), noError);
    ASSERT_EQ(points, 801u);
    const auto peak = std::max_element(trace.begin(), trace.end());
    const double peakFreq = s.actualStartFreq + s.actualFreqStepSize * static_cast<double>(peak - trace.begin());
    double cf = 0;
    ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
    std::printf("spectrum: peak at %+.4f MHz from the centre, %.3f dBm\n", (peakFreq - cf) / 1e6, *peak);
    EXPECT_NEAR(peakFreq, cf + kOffset, 1.5 * s.actualFreqStepSize);
    EXPECT_NEAR(*peak, expected, 0.2);
}

void onCompleted();
int gCompleted = 0;
void onCompleted() { ++gCompleted; }

TEST_F(ReplayExports, FileWithoutFramesCompletesAtOnce)
{
    const std::wstring file = writeFile("empty.q7f", 0);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, false, false), noError);
    bool complete = false;
    ASSERT_EQ(PLAYBACK_GetReplayComplete(&complete), noError);
    EXPECT_TRUE(complete);
    gCompleted = 0;
    ASSERT_EQ(PLAYBACK_RegisterCompletedCallback(onCompleted), noError);
    EXPECT_EQ(gCompleted, 1) << "a client registering after the end hears of it";

    // A file with frames is not complete at its open.
    const std::wstring frames = writeFile("frames.q7f", 4);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(frames.c_str(), 0, 100, 0, false, false), noError);
    ASSERT_EQ(PLAYBACK_GetReplayComplete(&complete), noError);
    EXPECT_FALSE(complete);
}

}  // namespace
