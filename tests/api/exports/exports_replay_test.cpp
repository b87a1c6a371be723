// Replay of a file written here with the project's header writer: the recorded scaling
// factor and IF reach the IQ blocks and the spectrum, two tones keep their places and level
// difference, every run takes the recording's centre frequency and reference level, the
// stream follows IQ blocks without a stop, and a file without frames completes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "api/frames/DataFrame.hpp"
#include "tests/support/recorded_frames.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"

namespace {

constexpr double kCentre = 1.0e9;
constexpr double kLevel = 0.0;  // the recording's reference level
constexpr double kIF = 27.25e6;  // not the nominal 28 MHz
constexpr double kOffset = 2.5e6;  // the tone, above the centre
constexpr double kFactor = 4e-6;  // volts per count
constexpr double kCounts = 12000.0;

// One spectrum trace of the replayed file with these settings; s holds the settings in force.
void takeTrace(double span, double rbw, int points, int window, Spectrum_Settings& s, std::vector<float>& trace)
{
    std::memset(&s, 0, sizeof s);
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = span;
    s.rbw = rbw;
    s.traceLength = points;
    s.window = window;
    ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    bool ready = false;
    ReturnStatus st = noError;
    for (int i = 0; i < 200 && !ready && st == noError; ++i)
        st = SPECTRUM_WaitForTraceReady(100, &ready);
    ASSERT_EQ(st, noError);
    ASSERT_TRUE(ready);
    trace.assign(static_cast<std::size_t>(points), 0.0f);
    uint32_t got = 0;
    ASSERT_EQ(SPECTRUM_GetTrace(0, points, trace.data(), &got), noError);
    ASSERT_EQ(got, static_cast<uint32_t>(points));
}

// Waits for the IQ block of a run and reads its header.
void readBlock(IQBLK_HEADER& h)
{
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    std::vector<float> iq(2 * 1024);
    int n = 0;
    ASSERT_EQ(GetIQHeader(&h), noError);
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, 1024), noError);
    ASSERT_EQ(IQBLK_FinishedIQData(), noError);
}

// The frequency of the highest trace point.
double peakFrequency(const Spectrum_Settings& s, const std::vector<float>& trace)
{
    const auto peak = std::max_element(trace.begin(), trace.end());
    return s.actualStartFreq + s.actualFreqStepSize * static_cast<double>(peak - trace.begin());
}

class ReplayExports : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    struct Tone {
        double offset;  // from the centre, Hz
        double counts;
    };

    // A header as a recording writes it, then `frames` frames of a real tone of kCounts at
    // kIF + kOffset.
    std::wstring writeFile(const char* name, std::uint32_t frames)
    {
        return writeFile(name, frames, {{kOffset, kCounts}});
    }

    // The same with real tones at kIF + offset.
    std::wstring writeFile(const char* name, std::uint32_t frames, const std::vector<Tone>& tones)
    {
        const auto path = root_.path() / name;
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        kvx::test::describeRecording(h, {kCentre, kLevel, kIF, kFactor});
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        kvx::test::writeRecordedFrames(f, frames, [&](double n) {
            double v = 0;
            for (const Tone& t : tones)
                v += t.counts * std::cos(2 * std::numbers::pi * (kIF + t.offset) / KVX_API::kAdcSampleRate * n);
            return v;
        });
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

    // Spectrum: the peak 2.5 MHz above the centre, at the same level. (The tone's place
    // relative to the centre is what the IF decides.)
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    Spectrum_Settings s;
    std::vector<float> trace;
    // Flat-top: the level is true within hundredths of a dB between bins.
    ASSERT_NO_FATAL_FAILURE(takeTrace(20e6, 100e3, 801, SPECTRUM_WINDOW_FLATTOP, s, trace));
    const auto peak = std::max_element(trace.begin(), trace.end());
    const double peakFreq = s.actualStartFreq + s.actualFreqStepSize * static_cast<double>(peak - trace.begin());
    double cf = 0;
    ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
    std::printf("spectrum: peak at %+.4f MHz from the centre, %.3f dBm\n", (peakFreq - cf) / 1e6, *peak);
    EXPECT_NEAR(peakFreq, cf + kOffset, 1.5 * s.actualFreqStepSize);
    EXPECT_NEAR(*peak, expected, 0.2);
}

// Each way of starting a run, after the client changed the centre frequency and the
// reference level: the run is the recording's, and so are the settings read afterwards.
TEST_F(ReplayExports, EveryRunTakesTheRecordingsCentreAndReferenceLevel)
{
    const std::wstring file = writeFile("setup.q7f", 200);
    constexpr double kClientCentre = 1.2e9;
    const std::vector<const char*> paths {"DEVICE_Run", "IQBLK_AcquireIQData", "SPECTRUM_AcquireTrace",
                                          "IQSTREAM_Start"};
    for (const std::string path : paths) {
        SCOPED_TRACE(path);
        ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
        ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(1024), noError);
        IQBLK_HEADER h {};
        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        ASSERT_NO_FATAL_FAILURE(readBlock(h));
        EXPECT_EQ(h.centerFrequency, kCentre);
        ASSERT_EQ(CONFIG_SetReferenceLevel(10.0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(kClientCentre), noError);
        ASSERT_EQ(DEVICE_Stop(), noError);

        if (path == "DEVICE_Run" || path == "IQBLK_AcquireIQData") {
            ASSERT_EQ(path == "DEVICE_Run" ? DEVICE_Run() : IQBLK_AcquireIQData(), noError);
            ASSERT_NO_FATAL_FAILURE(readBlock(h));
            EXPECT_EQ(h.centerFrequency, kCentre);
        } else if (path == "SPECTRUM_AcquireTrace") {
            ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
            Spectrum_Settings s;
            std::vector<float> trace;
            ASSERT_NO_FATAL_FAILURE(takeTrace(20e6, 100e3, 801, SPECTRUM_WINDOW_FLATTOP, s, trace));
            EXPECT_NEAR(peakFrequency(s, trace), kCentre + kOffset, 1.5 * s.actualFreqStepSize);
        } else {
            ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
            ASSERT_EQ(IQSTREAM_Start(), noError);
        }
        double cf = 0, level = 1;
        ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
        ASSERT_EQ(CONFIG_GetReferenceLevel(&level), noError);
        EXPECT_EQ(cf, kCentre);
        EXPECT_EQ(level, kLevel);
        ASSERT_EQ(DEVICE_Disconnect(), noError);
    }
}

// The first trace after the open, with no centre set by the client: centred on the
// recording's centre, which the settings and the next IQ block keep.
TEST_F(ReplayExports, FirstTraceAfterTheOpenIsCentredOnTheRecording)
{
    const std::wstring file = writeFile("first.q7f", 200);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
    double cf = 0;
    ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
    EXPECT_EQ(cf, kCentre);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    ASSERT_EQ(SPECTRUM_SetDefault(), noError);
    Spectrum_Settings s;
    std::vector<float> trace;
    ASSERT_NO_FATAL_FAILURE(takeTrace(10e6, 20e3, 1001, SPECTRUM_WINDOW_BLACKMAN_HARRIS, s, trace));
    EXPECT_EQ(s.actualStartFreq, kCentre - 5e6);
    EXPECT_NEAR(peakFrequency(s, trace), kCentre + kOffset, 1.5 * s.actualFreqStepSize);
    ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
    EXPECT_EQ(cf, kCentre);

    ASSERT_EQ(SPECTRUM_SetEnable(false), noError);
    ASSERT_EQ(IQBLK_AcquireIQData(), noError);
    IQBLK_HEADER h {};
    ASSERT_NO_FATAL_FAILURE(readBlock(h));
    EXPECT_EQ(h.centerFrequency, kCentre);
}

// A client-paced replay switches from IQ blocks to the stream without a stop, as an
// instrument does: the running replay feeds the stream.
TEST_F(ReplayExports, StreamFollowsIQBlocksWithoutAStop)
{
    const std::wstring file = writeFile("switch.q7f", 200);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(1024), noError);
    IQBLK_HEADER h {};
    for (int block = 0; block < 2; ++block) {
        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        ASSERT_NO_FATAL_FAILURE(readBlock(h));
    }
    ASSERT_EQ(IQBLK_AcquireIQData(), noError);  // a record the client never fetches

    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    uint32_t size = 0;
    ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
    std::vector<float> iq(2 * static_cast<std::size_t>(size));
    const auto streamRead = [&] {
        // The fixture's clock stands still: the waits are the thread's own.
        bool ready = false;
        ReturnStatus st = noError;
        for (int i = 0; i < 500 && !ready && st == noError; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            st = IQSTREAM_WaitForIQDataReady(0, &ready);
        }
        ASSERT_EQ(st, noError);
        ASSERT_TRUE(ready);
        int32_t n = 0;
        IQSTREAM_CLIENTINFO info {};
        ASSERT_EQ(IQSTREAM_GetIQData(iq.data(), &n, &info), noError);
        EXPECT_EQ(n, static_cast<int32_t>(size));
    };
    ASSERT_NO_FATAL_FAILURE(streamRead());
    // The block not read yet is there for its reader, and the stream goes on, beyond what it
    // had buffered before the block was read.
    ASSERT_NO_FATAL_FAILURE(readBlock(h));
    EXPECT_EQ(h.centerFrequency, kCentre);
    for (int read = 0; read < 10; ++read)
        ASSERT_NO_FATAL_FAILURE(streamRead()) << "read " << read;
    EXPECT_EQ(IQSTREAM_Stop(), noError);
}

// Two tones of different level either side of the centre: the spectrum puts each on its
// own trace point and keeps their recorded level difference, and so do IQ blocks.
TEST_F(ReplayExports, TwoTonesAtTheirFrequenciesAndRelativeLevel)
{
    constexpr double kHigh = 2.5e6, kLow = -1.3e6;
    constexpr double kRatio = 0.25;  // the second tone 12.04 dB below the first
    const std::wstring file = writeFile("two.q7f", 600, {{kHigh, kCounts / 2}, {kLow, kCounts / 2 * kRatio}});
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
    const double recorded = 20.0 * std::log10(1.0 / kRatio);

    // IQ block: the level of each tone by a window-weighted transform at its frequency.
    ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
    constexpr int kLength = 8192;
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    double fs = 0;
    ASSERT_EQ(IQBLK_GetIQSampleRate(&fs), noError);
    ASSERT_EQ(IQBLK_AcquireIQData(), noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    std::vector<float> iq(2 * kLength);
    int n = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, kLength), noError);
    ASSERT_EQ(IQBLK_FinishedIQData(), noError);
    ASSERT_EQ(n, kLength);
    const auto level = [&](double f) {
        std::complex<double> sum = 0;
        double weight = 0;
        for (int k = 0; k < n; ++k) {
            const double x = 2 * std::numbers::pi * k / (n - 1);  // Blackman-Harris
            const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
            sum += w * std::complex<double>(iq[2 * k], iq[2 * k + 1]) *
                   std::polar(1.0, -2 * std::numbers::pi * f / fs * k);
            weight += w;
        }
        return 20.0 * std::log10(std::abs(sum) / weight);
    };
    const double iqDiff = level(kHigh) - level(kLow);
    std::printf("IQ block: %.3f dB between the tones (recorded %.3f dB)\n", iqDiff, recorded);
    EXPECT_NEAR(iqDiff, recorded, 0.3);

    // Spectrum: 10 MHz span, 20 kHz RBW, 1001 points (10 kHz apart), for every window.
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    for (const int window : {SPECTRUM_WINDOW_TRIANGULAR, SPECTRUM_WINDOW_BLACKMAN, SPECTRUM_WINDOW_HANN,
                             SPECTRUM_WINDOW_RECTANGULAR, SPECTRUM_WINDOW_FLATTOP, SPECTRUM_WINDOW_BLACKMAN_HARRIS}) {
        SCOPED_TRACE(window);
        Spectrum_Settings s;
        std::vector<float> trace;
        ASSERT_NO_FATAL_FAILURE(takeTrace(10e6, 20e3, 1001, window, s, trace));
        // The highest point within 100 kHz of each tone.
        const auto peakNear = [&](double offset) {
            const double centre = (s.actualStartFreq + s.actualStopFreq) / 2;
            const auto at = static_cast<std::ptrdiff_t>(std::lround((centre + offset - s.actualStartFreq) / s.actualFreqStepSize));
            if (at < 10 || at > 990) {
                ADD_FAILURE() << "tone at " << offset << " Hz outside the trace starting at " << s.actualStartFreq;
                return std::pair<std::ptrdiff_t, double> {-1000, 0.0};
            }
            const auto peak = std::max_element(trace.begin() + at - 10, trace.begin() + at + 11);
            return std::pair<std::ptrdiff_t, double> {peak - trace.begin() - at, static_cast<double>(*peak)};
        };
        const auto [highAt, high] = peakNear(kHigh);
        const auto [lowAt, low] = peakNear(kLow);
        std::printf("window %d: tones %+td and %+td points from their place, %.3f dB apart (recorded %.3f dB)\n",
                    window, highAt, lowAt, high - low, recorded);
        EXPECT_EQ(highAt, 0);
        EXPECT_EQ(lowAt, 0);
        EXPECT_NEAR(high - low, recorded, 0.3);
    }
}

// A skip time of 1 ms (14 frames): every record starts after the previous one's end plus
// the skip, however the client's reads and the file source interleave.
TEST_F(ReplayExports, SkipTimeSeparatesConsecutiveRecords)
{
    const std::wstring file = writeFile("skip.q7f", 1200);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 1e-3, true, false), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
    constexpr int kLength = 4096;
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    double fs = 0;
    ASSERT_EQ(IQBLK_GetIQSampleRate(&fs), noError);
    const auto skipTicks = static_cast<std::uint64_t>(std::lround(1e-3 / KVX_API::kFrameSeconds)) * KVX_API::kFrameSamples;
    const auto recordTicks = static_cast<std::uint64_t>(std::ceil(kLength * KVX_API::kAdcSampleRate / fs));
    std::vector<float> iq(2 * kLength);
    std::uint64_t previous = 0;
    for (int r = 0; r < 50; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        int n = 0;
        ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, kLength), noError);
        IQBLK_ACQINFO info {};
        ASSERT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
        ASSERT_EQ(IQBLK_FinishedIQData(), noError);
        if (r > 0) {
            ASSERT_GT(info.sample0Timestamp, previous);
            EXPECT_GE(info.sample0Timestamp - previous, recordTicks + skipTicks);
        }
        previous = info.sample0Timestamp;
    }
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
