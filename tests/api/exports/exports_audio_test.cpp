// Audio exports: the connection check, argument checks, the settings, audio from the
// simulated instrument (ten seconds of it on a paced clock, counting every sample and every
// lost frame), start, stop and disconnect loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/api/exports/audio_fixture.hpp"

namespace {

using kvx::test::ExportsAudio;

struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

TEST_F(ExportsAudio, EveryExportAnswers101WithoutConnection)
{
    bool b = false;
    uint32_t u = 0;
    float f = 0;
    double d = 0;
    int16_t s[4];
    uint16_t n = 0;
    const Named calls[] = {
        {"AUDIO_Start", [] { return AUDIO_Start(); }},
        {"AUDIO_StartAudio", [] { return AUDIO_StartAudio(); }},
        {"AUDIO_Stop", [] { return AUDIO_Stop(); }},
        {"AUDIO_StopAudio", [] { return AUDIO_StopAudio(); }},
        {"AUDIO_Running", [&] { return AUDIO_Running(&b); }},
        {"AUDIO_GetEnable", [&] { return AUDIO_GetEnable(&b); }},
        {"AUDIO_GetData", [&] { return AUDIO_GetData(s, 4, &n); }},
        {"AUDIO_RegisterDataCallback", [] { return AUDIO_RegisterDataCallback(nullptr); }},
        {"AUDIO_RegisterDebugCallback", [] { return AUDIO_RegisterDebugCallback(nullptr); }},
        {"AUDIO_SetMode", [] { return AUDIO_SetMode(1); }},
        {"AUDIO_GetMode", [&] { return AUDIO_GetMode(&u); }},
        {"AUDIO_SetVolume", [] { return AUDIO_SetVolume(0.5f); }},
        {"AUDIO_GetVolume", [&] { return AUDIO_GetVolume(&f); }},
        {"AUDIO_SetMute", [] { return AUDIO_SetMute(true); }},
        {"AUDIO_GetMute", [&] { return AUDIO_GetMute(&b); }},
        {"AUDIO_SetFrequencyOffset", [] { return AUDIO_SetFrequencyOffset(1e3); }},
        {"AUDIO_GetFrequencyOffset", [&] { return AUDIO_GetFrequencyOffset(&d); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
}

TEST_F(ExportsAudio, SettingsAndArgumentChecks)
{
    ASSERT_EQ(SetSimMode(), noError);
    EXPECT_EQ(AUDIO_Stop(), noError) << "a stop before any start";

    const Named nullOutputs[] = {
        {"AUDIO_Running", [] { return AUDIO_Running(nullptr); }},
        {"AUDIO_GetEnable", [] { return AUDIO_GetEnable(nullptr); }},
        {"AUDIO_GetData",
         [] {
             uint16_t n = 0;
             return AUDIO_GetData(nullptr, 10, &n);
         }},
        {"AUDIO_GetData count",
         [] {
             int16_t s[4];
             return AUDIO_GetData(s, 4, nullptr);
         }},
        {"AUDIO_GetMode", [] { return AUDIO_GetMode(nullptr); }},
        {"AUDIO_GetVolume", [] { return AUDIO_GetVolume(nullptr); }},
        {"AUDIO_GetMute", [] { return AUDIO_GetMute(nullptr); }},
        {"AUDIO_GetFrequencyOffset", [] { return AUDIO_GetFrequencyOffset(nullptr); }},
    };
    for (const Named& c : nullOutputs)
        EXPECT_EQ(c.call(), errorParameter) << c.name;

    // Defaults of a new connection.
    uint32_t mode = 9;
    float volume = 0;
    bool mute = true, running = true;
    double offset = 1;
    EXPECT_EQ(AUDIO_GetMode(&mode), noError);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(AUDIO_GetVolume(&volume), noError);
    EXPECT_EQ(volume, 1.0f);
    EXPECT_EQ(AUDIO_GetMute(&mute), noError);
    EXPECT_FALSE(mute);
    EXPECT_EQ(AUDIO_GetFrequencyOffset(&offset), noError);
    EXPECT_EQ(offset, 0.0);
    EXPECT_EQ(AUDIO_Running(&running), noError);
    EXPECT_FALSE(running);

    // Any mode is kept as set.
    EXPECT_EQ(AUDIO_SetMode(7), noError);
    EXPECT_EQ(AUDIO_GetMode(&mode), noError);
    EXPECT_EQ(mode, 7u);
    EXPECT_EQ(AUDIO_SetVolume(0.25f), noError);
    EXPECT_EQ(AUDIO_GetVolume(&volume), noError);
    EXPECT_EQ(volume, 0.25f);
    EXPECT_EQ(AUDIO_SetMute(true), noError);
    EXPECT_EQ(AUDIO_GetMute(&mute), noError);
    EXPECT_TRUE(mute);

    // The offset: +-2e7 Hz; beyond, 302 and the old one kept.
    EXPECT_EQ(AUDIO_SetFrequencyOffset(2e7), noError);
    EXPECT_EQ(AUDIO_SetFrequencyOffset(-2.0001e7), errorParameter);
    EXPECT_EQ(AUDIO_SetFrequencyOffset(NAN), errorParameter);
    EXPECT_EQ(AUDIO_GetFrequencyOffset(&offset), noError);
    EXPECT_EQ(offset, 2e7);

    uint16_t n = 5;
    EXPECT_EQ(AUDIO_GetData(nullptr, 0, &n), noError);
    EXPECT_EQ(n, 0u);
}

TEST_F(ExportsAudio, StartStopAndDisconnectLoops)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(SetSimMode(), noError);
        ASSERT_EQ(AUDIO_SetMode(static_cast<uint32_t>(round)), noError);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(AUDIO_Start(), noError);
            EXPECT_EQ(AUDIO_StartAudio(), noError);
            bool running = false;
            EXPECT_EQ(AUDIO_GetEnable(&running), noError);
            EXPECT_TRUE(running);
            EXPECT_EQ(AUDIO_StopAudio(), noError);
            EXPECT_EQ(AUDIO_Running(&running), noError);
            EXPECT_FALSE(running);
        }
        // Left running: the disconnect stops it.
        EXPECT_EQ(AUDIO_Start(), noError);
        ASSERT_EQ(DEVICE_Disconnect(), noError);
    }
    ASSERT_EQ(SetSimMode(), noError);
}

TEST_F(ExportsAudio, TheSimulatedInstrumentGivesAudio)
{
    ASSERT_EQ(SetSimMode(), noError);
    static std::atomic<uint64_t> received {0};
    received = 0;
    ASSERT_EQ(AUDIO_RegisterDebugCallback([](uint64_t frames, uint64_t) { received = frames; }), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    EXPECT_GE(collect(512).size(), 512u);
    EXPECT_EQ(AUDIO_Stop(), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// A clock whose time moves only as far as the audio read so far allows: a sleeper (the
// simulated instrument's frame pacing above all) waits until the reader holds the audio
// of the time it would move to, less `slack` samples for the blocks on their way. Time
// thus never runs ahead of the audio path however slow the machine, and a lost frame is a
// fault of the path, not of the machine.
//
// Audio is owed only for time in which the path took frames. Time stands still while the
// audio starts (`hold`) and is counted from where it stood once it has (`pace`). Right
// after the start the consumer still turns frames away until its input thread has run;
// frames spent so would be owed for ever, the feed waiting for audio only its own next
// frames can bring. So while nothing has been read and a sleeper waits, two status
// reports in a row that no frame has been taken (the second read after the first came)
// wipe the debt: nothing is on its way. A sleeper's wake-up time is fixed when it goes to
// sleep, and time moves to the latest wake-up, so sleepers on several threads do not add
// up. Free (the start), sleeping moves the time at once.
class AudioPacedClock : public kvx::platform::Clock {
public:
    static constexpr double kRate = 32000.0;
    static constexpr double kSlackSamples = 1024.0;  // 32 ms: two frame steps and eight blocks

    std::chrono::steady_clock::time_point steadyNow() const override
    {
        std::lock_guard lock(m_);
        return steady_;
    }
    std::chrono::system_clock::time_point systemNow() const override
    {
        std::lock_guard lock(m_);
        return system_;
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        std::unique_lock lock(m_);
        const auto wake = steady_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        auto mayWake = [&] {
            if (mode_ == Mode::Free)
                return true;
            const double until = std::chrono::duration<double>(wake - origin_).count();
            return mode_ == Mode::Paced && static_cast<double>(samples_) >= until * kRate - kSlackSamples;
        };
        if (!mayWake()) {
            if (waiting_++ == 0)
                ++stall_;
            moved_.wait(lock, mayWake);
            --waiting_;
        }
        if (wake > steady_) {
            system_ += wake - steady_;
            steady_ = wake;
        }
    }
    // Time stands still: the audio path is starting.
    void hold() { setMode(Mode::Held); }
    // From now on time follows the audio read.
    void pace() { setMode(Mode::Paced); }
    void release() { setMode(Mode::Free); }
    void read(std::size_t samples)
    {
        {
            std::lock_guard lock(m_);
            samples_ += samples;
        }
        moved_.notify_all();
    }
    // A status report of the frames the path has taken.
    void report(std::uint64_t framesTaken)
    {
        {
            std::lock_guard lock(m_);
            if (mode_ != Mode::Paced || samples_ != 0 || framesTaken != 0 || waiting_ == 0) {
                reportedStall_ = 0;
                return;
            }
            if (reportedStall_ != stall_) {
                reportedStall_ = stall_;  // the next report is read after this one came
                return;
            }
            origin_ = steady_;
            reportedStall_ = 0;
        }
        moved_.notify_all();
    }

private:
    enum class Mode { Free, Held, Paced };
    void setMode(Mode mode)
    {
        {
            std::lock_guard lock(m_);
            mode_ = mode;
            origin_ = steady_;
            samples_ = 0;
            reportedStall_ = 0;
        }
        moved_.notify_all();
    }

    mutable std::mutex m_;
    mutable std::condition_variable moved_;
    mutable std::chrono::steady_clock::time_point steady_ {std::chrono::steady_clock::now()};
    mutable std::chrono::system_clock::time_point system_ {std::chrono::system_clock::now()};
    std::chrono::steady_clock::time_point origin_ {};
    Mode mode_ = Mode::Free;
    std::uint64_t samples_ = 0;
    mutable int waiting_ = 0;  // sleepers waiting for audio
    mutable std::uint64_t stall_ = 0;  // counts the times sleepers began to wait
    std::uint64_t reportedStall_ = 0;  // the wait the last report saw, 0 for none
};

// Ten seconds of the simulated instrument's stream on the paced clock: every 4 ms block of
// frames becomes its 128 samples in AUDIO_GetData (32,000 a second) and no frame is lost.
// Under ThreadSanitizer one second: the threads meet the same way, ten would take minutes.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kPacedSeconds = 1;
#else
constexpr std::size_t kPacedSeconds = 10;
#endif

TEST_F(ExportsAudio, TenSimulatedSecondsGiveAllTheirAudioAndLoseNoFrame)
{
    // Never destroyed: the simulated instrument's feed may still hold it when the test ends.
    static AudioPacedClock* const clock = new AudioPacedClock;
    kvx::platform::ScopedClock installed(*clock);
    // However the test ends, no sleeper is left waiting for audio nobody reads.
    struct Release {
        AudioPacedClock* clock;
        ~Release() { clock->release(); }
    } releaseAtEnd {clock};
    ASSERT_EQ(SetSimMode(), noError);
    static std::atomic<uint64_t> received {0}, lost {0};
    received = 0;
    lost = 0;
    ASSERT_EQ(AUDIO_RegisterDebugCallback([](uint64_t frames, uint64_t framesLost) {
                  received = frames;
                  lost = framesLost;
                  clock->report(frames);
              }),
              noError);
    ASSERT_EQ(AUDIO_SetMute(true), noError);  // the playback device keeps its own pace
    ASSERT_EQ(DEVICE_Run(), noError);
    clock->hold();
    ASSERT_EQ(AUDIO_Start(), noError);
    clock->pace();
    const std::size_t kWanted = 32000 * kPacedSeconds;
    std::size_t got = 0;
    while (got < kWanted) {
        int16_t chunk[1000];
        uint16_t n = 0;
        ASSERT_EQ(AUDIO_GetData(chunk, 1000, &n), noError);
        got += n;
        clock->read(n);
        if (n == 0)
            std::this_thread::yield();
    }
    // The frames of those ten seconds have all been counted once the status report shows them.
    const uint64_t frames = static_cast<uint64_t>(kPacedSeconds * 112e6 / 8178);
    while (received.load() < frames)
        std::this_thread::yield();
    EXPECT_EQ(lost.load(), 0u);
    clock->release();  // the rest of the run is not counted
    EXPECT_EQ(AUDIO_Stop(), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

}  // namespace
