// A replay in real time against the wall clock: the IQ stream and the audio of a looping
// recording come at their stated rates over ten seconds, unless the host cannot keep up,
// which the frames then say as an instrument's do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "kvx_api.h"
#include "platform/settings.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/test_root.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Cumulative samples delivered by a moment.
struct Point {
    Clock::time_point t;
    double samples;
};

// Rate over [from, from + span] against the clock. What a reader holds at a moment is at
// most what was delivered by then, late by its own wake-up; the point of each end that is
// furthest ahead of the nominal rate is the one read with the least delay, so the estimate
// does not carry the reader's jitter.
double rateOver(const std::vector<Point>& points, Clock::time_point from, std::chrono::seconds span, double nominal)
{
    const auto best = [&](Clock::time_point a, Clock::time_point b) {
        const Point* chosen = nullptr;
        double lead = 0.0;
        for (const Point& p : points) {
            if (p.t < a || p.t > b)
                continue;
            const double l = p.samples - nominal * std::chrono::duration<double>(p.t - from).count();
            if (chosen == nullptr || l > lead) {
                chosen = &p;
                lead = l;
            }
        }
        return chosen;
    };
    const auto edge = std::chrono::milliseconds(500);
    const Point* first = best(from, from + edge);
    const Point* last = best(from + span - edge, from + span);
    if (first == nullptr || last == nullptr || last->t <= first->t)
        return 0.0;
    return (last->samples - first->samples) / std::chrono::duration<double>(last->t - first->t).count();
}

std::mutex gAudioMutex;
std::vector<Point> gAudio;
double gAudioSamples = 0.0;
// The audio's report, once a second: frames it took since its start, frames lost.
struct Report {
    Clock::time_point t;
    double received, lost;
};
std::vector<Report> gAudioReports;

class ReplayPace : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvx::platform::registrySet("SOFTWARE\\Corvane\\KVX", "AudioDevice", "null");
        std::lock_guard lock(gAudioMutex);
        gAudio.clear();
        gAudioSamples = 0.0;
        gAudioReports.clear();
    }
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    // A recording of `frames` silent frames at 1 GHz.
    std::wstring writeFile(std::uint32_t frames)
    {
        const auto path = root_.path() / "pace.q7f";
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        kvx::test::describeRecording(h, {1e9, 0.0, 28e6, 4e-6});
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        kvx::test::writeRecordedFrames(f, frames, nullptr, 1'000'000'000);
        std::fclose(f);
        return path.wstring();
    }

    kvx::test::ScopedRoot root_;
};

TEST_F(ReplayPace, StreamAndAudioComeAtTheirRatesAgainstTheClock)
{
    // 0.3 s of recording, looped.
    const std::wstring file = writeFile(4096);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, true), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(5e6), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
    ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(4096), noError);
    double bandwidth = 0, iqRate = 0;
    ASSERT_EQ(IQSTREAM_GetAcqParameters(&bandwidth, &iqRate), noError);
    ASSERT_EQ(iqRate, 7e6);
    constexpr double kAudioRate = 32000.0;
    ASSERT_EQ(AUDIO_SetMute(true), noError);
    ASSERT_EQ(AUDIO_RegisterDataCallback([](const int16_t*, uint16_t count) {
                  std::lock_guard lock(gAudioMutex);
                  gAudioSamples += count;
                  gAudio.push_back({Clock::now(), gAudioSamples});
              }),
              noError);
    ASSERT_EQ(AUDIO_RegisterDebugCallback([](uint64_t framesReceived, uint64_t framesLost) {
                  const auto now = Clock::now();
                  std::lock_guard lock(gAudioMutex);
                  gAudioReports.push_back({now, static_cast<double>(framesReceived), static_cast<double>(framesLost)});
              }),
              noError);

    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    uint32_t size = 0;
    ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
    std::vector<float> iq(2 * static_cast<std::size_t>(size));
    std::vector<Point> stream;
    double streamed = 0.0;
    std::uint32_t status = 0;  // of the reads measured
    // A while for the filters and threads to settle, ten seconds measured, a report of the
    // lost frames after them.
    const auto from = Clock::now() + std::chrono::milliseconds(1500);
    const auto span = std::chrono::seconds(10);
    while (Clock::now() < from + span + std::chrono::milliseconds(1200)) {
        bool ready = false;
        ASSERT_EQ(IQSTREAM_WaitForIQDataReady(20, &ready), noError);
        if (!ready)
            continue;
        int32_t n = 0;
        IQSTREAM_CLIENTINFO info {};
        ASSERT_EQ(IQSTREAM_GetIQData(iq.data(), &n, &info), noError);
        streamed += n;
        const auto now = Clock::now();
        stream.push_back({now, streamed});
        if (now >= from && now <= from + span)
            status |= info.acqStatus & ((1u << IQSTRM_STATUS_STICKY_SHIFT) - 1);
    }
    EXPECT_EQ(AUDIO_Stop(), noError);
    EXPECT_EQ(IQSTREAM_Stop(), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
    std::vector<Point> audio;
    Report before {}, after {};
    {
        // The last report before the measurement and the first after it.
        std::lock_guard lock(gAudioMutex);
        audio = gAudio;
        bool found = false;
        for (const Report& r : gAudioReports) {
            if (r.t <= from)
                before = r;
            else if (r.t >= from + span && !found) {
                after = r;
                found = true;
            }
        }
        ASSERT_TRUE(found) << "no audio report after the measurement";
        ASSERT_GT(before.received, 0.0) << "no audio report before the measurement";
    }
    AUDIO_RegisterDataCallback(nullptr);
    AUDIO_RegisterDebugCallback(nullptr);

    const double streamRate = rateOver(stream, from, span, iqRate);
    // The audio's pace: the frames it was handed, in audio samples (3,500 ADC samples
    // each), per wall second; what it put out follows, later by its own processing.
    const double audioLost = after.lost - before.lost;
    const double audioRate = (after.received - before.received) * static_cast<double>(KVX_API::kFrameSamples) /
        3500.0 / std::chrono::duration<double>(after.t - before.t).count();
    const double audioOut = rateOver(audio, from, span, kAudioRate);
    // Frames the replay could not hand over in time are lost as on an instrument: the
    // frame counter jumps (the audio counts the lost frames) and the stream says so.
    const bool streamShort = (status & (IQSTRM_STATUS_IBUFFOVFLOW | IQSTRM_STATUS_OBUFFOVFLOW)) != 0 || audioLost > 0.0;
    const bool audioShort = audioLost > 0.0;
    std::printf("IQ stream %.1f S/s (%+.3f %%), audio %.2f S/s (%+.3f %%; put out %+.3f %%), frames lost meanwhile "
                "%.0f, stream status 0x%x\n",
                streamRate, (streamRate / iqRate - 1) * 100, audioRate, (audioRate / kAudioRate - 1) * 100,
                (audioOut / kAudioRate - 1) * 100, audioLost, status);
    // Never faster than recorded; slower only when the shortfall is flagged.
    EXPECT_LE(streamRate, iqRate * 1.002);
    EXPECT_LE(audioRate, kAudioRate * 1.002);
    EXPECT_LE(audioOut, kAudioRate * 1.002);
    if (!streamShort) {
        EXPECT_GE(streamRate, iqRate * 0.998);
    }
    if (!audioShort) {
        EXPECT_GE(audioRate, kAudioRate * 0.998);
    }
}

}  // namespace
