// Where the audio starts afresh, through the C exports: narrow FM of a steady carrier 2 kHz
// below the audio's tuning, on the simulated instrument and an emulated one of each family
// (at a quarter of real time), and on a looping real-time replay.
// - Every AUDIO_Start while frames flow, the first and those after AUDIO_Stop, begins
//   without a click: its first 0.1 s has no sample above 1,000 and no one-signed run of
//   10 ms. A 2 kHz move of the offset gives its transient to the same judge.
// - The audio's count follows the samples of its channel that came: with IQ blocks or
//   traces at the centre every 50 ms the audio a frame keeps at least 95 % of what a quiet
//   window before gave, at most its nominal rate (reference-level steps are the control
//   row), and a replay turning
//   every 82 ms keeps 98 % of 32,000 samples a second of its samples.
// Counts are judged against the frames the audio received (its status report), not the
// wall clock, so a loaded machine only slows the cases down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModelBase.hpp"
#include "kvx_api.h"
#include "tests/api/exports/audio_fixture.hpp"
#include "tests/api/exports/audio_listening.hpp"
#include "tests/support/instruments.hpp"
#include "tests/support/recorded_frames.hpp"

namespace {

using kvx::test::Instrument;
using kvx::test::Listener;

constexpr double kCentre = 1e9;
constexpr double kOffset = 1.002e6;
constexpr double kCarrierBelowTuning = 2e3;
constexpr double kToneDbm = -20.0;
constexpr double kAdcRate = 112e6;
constexpr std::size_t kMs = 32;  // audio samples a millisecond
constexpr std::size_t kFirstAudio = 100 * kMs;
constexpr int kClick = 1000;
constexpr std::size_t kClickRun = 10 * kMs;
constexpr int kClickRunLevel = 200;  // the retune table's level of a one-signed run
constexpr int kStarts = 20;
// Audio samples one frame's samples are worth: 32,000 a second of the ADC's 112 MHz.
constexpr double kAudioPerFrame = 32000.0 * KVX_API::kFrameSamples / kAdcRate;

// The audio's status report with the audio delivered by then: the frames the audio received
// since its start and the samples of audio its data callback has had.
struct Count {
    uint64_t frames = 0;
    uint64_t audio = 0;
    uint64_t lost = 0;
};
std::atomic<uint64_t> g_audio {0};
std::atomic<uint64_t> g_reportFrames {0};
std::atomic<uint64_t> g_reportAudio {0};
std::atomic<uint64_t> g_reportLost {0};
std::atomic<uint64_t> g_reports {0};

void onAudio(const int16_t*, uint16_t count) { g_audio += count; }
void onReport(uint64_t received, uint64_t lost)
{
    g_reportAudio = g_audio.load();
    g_reportFrames = received;
    g_reportLost = lost;
    ++g_reports;
}

// The next status report (once a second).
Count nextReport()
{
    const uint64_t reports = g_reports.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_reports.load() == reports && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(g_reports.load(), reports) << "no status report";
    return {g_reportFrames.load(), g_reportAudio.load(), g_reportLost.load()};
}

// Audio samples a received frame gave between two reports.
double audioPerFrame(const Count& from, const Count& to)
{
    return to.frames > from.frames ? double(to.audio - from.audio) / double(to.frames - from.frames) : 0.0;
}

class AudioStarts : public kvx::test::ExportsAudio, public ::testing::WithParamInterface<Instrument> {
protected:
    void TearDown() override
    {
        AUDIO_RegisterDebugCallback(nullptr);
        AUDIO_RegisterDataCallback(nullptr);
        AUDIO_Stop();
        SPECTRUM_SetEnable(false);
        DEVICE_Stop();
        kvx::test::ExportsAudio::TearDown();
        emu_.reset();
    }

    // Runs at the centre with the audio's mode and offset set (the audio not started); the
    // emulated carrier lies 2 kHz below the audio's tuning, as the simulated one does.
    void runAtTheCarrier()
    {
        const Instrument& in = GetParam();
        kvx::test::connectTo(in, emu_);
        if (emu_) {
            // A quarter of the instrument's rate: the audio keeps up on a loaded machine.
            emu_->instrument().setRealTimePacing(true, 0.25);
            model_ = emu_->instrument().useFamilySignalModel();
            model_->setNoise(-40.0, 7);
        }
        ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(-10.0), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        ASSERT_EQ(AUDIO_SetMode(AUDIO_MODE_FM_NARROW), noError);
        ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset), noError);
        if (model_) {
            double toneIF = 0.0;
            ASSERT_EQ(GetCenterFrequencyAtSampledIF(&toneIF), noError);
            model_->setTone(kToneDbm, toneIF + kOffset - kCarrierBelowTuning);
        }
    }

    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModelBase> model_;
};

// The click judge: a sample above 1,000 or a one-signed run of 10 ms.
std::string clickIn(const std::vector<int16_t>& audio)
{
    const int peak = kvx::test::loudest(audio);
    const std::size_t run = kvx::test::longestLoudRun(audio, kClickRunLevel);
    if (peak <= kClick && run < kClickRun)
        return {};
    return "the loudest " + std::to_string(peak) + ", a one-signed run of " + std::to_string(run);
}

TEST_P(AudioStarts, EveryStartIsCleanAndAMoveOfTheOffsetIsHeard)
{
    runAtTheCarrier();
    for (int start = 0; start < kStarts; ++start) {
        SCOPED_TRACE(start);
        // The audio of the start before is drained: the listener hears this start's from its first sample.
        int16_t rest[1024];
        uint16_t n = 0;
        do
            ASSERT_EQ(AUDIO_GetData(rest, 1024, &n), noError);
        while (n > 0);
        Listener listener;
        ASSERT_EQ(AUDIO_Start(), noError);
        ASSERT_TRUE(listener.WaitFor(kFirstAudio)) << "no audio";
        const std::string click = clickIn(listener.Range(0, kFirstAudio));
        EXPECT_TRUE(click.empty()) << "a click at the start: " << click;
        ASSERT_EQ(AUDIO_Stop(), noError);
    }

    // Liveness: the judge hears the transient of a move of the offset. Where frames are lost
    // across it (a host too slow for the instrument), the demodulation starts afresh on the
    // moved carrier, after the silence of the samples it dropped, and settled: nothing to
    // hear, so the move is judged only without losses.
    Listener listener;
    ASSERT_EQ(AUDIO_RegisterDebugCallback(onReport), noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    ASSERT_TRUE(listener.WaitFor(500 * kMs));
    ASSERT_TRUE(clickIn(listener.Range(400 * kMs, 500 * kMs)).empty()) << "the settled audio clicks itself";
    const uint64_t lostBefore = nextReport().lost;
    const std::size_t from = listener.Size();
    ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset + 2e3), noError);
    ASSERT_TRUE(listener.WaitFor(from + kFirstAudio));
    const bool heard = !clickIn(listener.Range(from, from + kFirstAudio)).empty();
    if (nextReport().lost == lostBefore) {
        EXPECT_TRUE(heard) << "a move of the offset not heard";
    }
}

// IQ blocks or traces at the centre every 50 ms keep the audio a frame of a quiet window.
TEST_P(AudioStarts, BlocksAndTracesAtTheCentreKeepTheAudiosCount)
{
    runAtTheCarrier();
    ASSERT_EQ(AUDIO_RegisterDataCallback(onAudio), noError);
    ASSERT_EQ(AUDIO_RegisterDebugCallback(onReport), noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    struct Row {
        const char* event;
        std::function<ReturnStatus(int)> call;
    };
    const Row rows[] = {
        {"reference level -9 / -10", [](int r) { return CONFIG_SetReferenceLevel(r % 2 == 0 ? -9.0 : -10.0); }},
        {"an IQ block", [](int) { return kvx::test::iqBlock(); }},
        {"a 20 MHz single-step trace",
         [](int) {
             const ReturnStatus st = kvx::test::trace(20e6);
             return st != noError ? st : DEVICE_Run();
         }},
    };
    // Past the start's first report.
    nextReport();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        const Count quietFrom = nextReport();
        const Count quietTo = nextReport();
        // Events through two reports, then a quiet one: the window ends with the audio caught up.
        const uint64_t until = g_reports.load() + 2;
        int r = 0;
        while (g_reports.load() < until) {
            ASSERT_EQ(row.call(r++), noError);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        nextReport();
        const Count eventsTo = nextReport();
        // A quiet window that caught up with audio owed from before gives more than its
        // frames are worth: the reference is at most the audio's nominal rate.
        const double quiet = std::min(audioPerFrame(quietFrom, quietTo), kAudioPerFrame);
        const double events = audioPerFrame(quietTo, eventsTo);
        ASSERT_GT(quiet, 0.0) << "no frames: received " << quietFrom.frames << " then " << quietTo.frames
                              << ", audio " << quietFrom.audio << " then " << quietTo.audio;
        EXPECT_GE(events, 0.95 * quiet) << r << " events; audio a frame " << events << " against " << quiet
                                        << " (" << kAudioPerFrame << " at 32,000 a second)";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, AudioStarts, kvx::test::everyInstrument(), kvx::test::instrumentName);

class AudioReplay : public kvx::test::ExportsAudio {};

// A replay of 82 ms looping in real time keeps the audio's count through every turn.
TEST_F(AudioReplay, ALoopingReplayKeepsThirtyTwoThousandSamplesASecond)
{
    constexpr double kFileIF = 28e6;
    const auto path = root_.path() / "loop.q7f";
    {
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        kvx::test::describeRecording(h, {kCentre, 0.0, kFileIF, 4e-6});
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        h.Write(f);
        const double w = 2 * std::numbers::pi * (kFileIF + kOffset - kCarrierBelowTuning) / kAdcRate;
        const auto frames = static_cast<uint32_t>(0.082 * kAdcRate / KVX_API::kFrameSamples);
        kvx::test::writeRecordedFrames(f, frames, [&](double n) { return 3000.0 * std::cos(w * n); });
        std::fclose(f);
    }
    ASSERT_EQ(PLAYBACK_OpenDiskFile(path.wstring().c_str(), 0, 100, 0, true, true), noError);
    ASSERT_EQ(AUDIO_SetMode(AUDIO_MODE_FM_NARROW), noError);
    ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset), noError);
    ASSERT_EQ(AUDIO_RegisterDataCallback(onAudio), noError);
    ASSERT_EQ(AUDIO_RegisterDebugCallback(onReport), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    nextReport();
    const Count from = nextReport();
    nextReport();
    nextReport();
    const Count to = nextReport();
    const double perFrame = audioPerFrame(from, to);
    EXPECT_GE(perFrame, 0.98 * kAudioPerFrame)
        << "audio " << perFrame * kAdcRate / KVX_API::kFrameSamples << " samples a second of the replay";
    AUDIO_RegisterDebugCallback(nullptr);
    AUDIO_RegisterDataCallback(nullptr);
    EXPECT_EQ(AUDIO_Stop(), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

}  // namespace
