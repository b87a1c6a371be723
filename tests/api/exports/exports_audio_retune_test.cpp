// Audio through the calls of a measuring program, on the simulated instrument and an emulated
// one of each family, narrow FM and AM: one connection listens 1.002 MHz above the centre,
// where a steady carrier lies 2 kHz below the tuning (it follows the tuning on every
// instrument), while the client repeats one event after another. Everything is judged
// against the audio's own settled output before the events:
// - an event that leaves the channel's signal as it was (a reference level, the same
//   centre again, a stop and run, an IQ block, traces, a centre away and back, swept IQ
//   elsewhere and back) brings no
//   one-signed run of |v| >= 200 lasting 10 ms and no sample louder than the settled
//   output's loudest (with room for the noise of more samples), and the audio keeps coming;
// - liveness: a new offset where only noise lies is heard (in AM only where the
//   demodulation goes on through it), and back at the carrier the output settles; an
//   emulated carrier that moves (FM) or steps in level (AM) every 50 ms is heard.
// Each event is repeated 4 times (an event and its way back 8), 100 ms of audio apart: the
// emulators run at a quarter of real time, so each of their cases takes about 35 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModelBase.hpp"
#include "kvx_api.h"
#include "tests/api/exports/audio_fixture.hpp"
#include "tests/api/exports/audio_listening.hpp"
#include "tests/support/instruments.hpp"

namespace {

using kvx::test::Instrument;
using kvx::test::Listener;
using kvx::test::iqBlock;
using kvx::test::longestLoudRun;
using kvx::test::loudest;
using kvx::test::trace;
using kvx::test::waitTrace;

constexpr double kCentre = 1e9;
constexpr double kAway = 1.004e9;
constexpr double kOffset = 1.002e6;
constexpr double kCarrierBelowTuning = 2e3;
constexpr double kToneDbm = -20.0;
constexpr std::size_t kMs = 32;  // audio samples a millisecond
// Audio listened to after each event returns: the events come 100 ms apart.
constexpr std::size_t kAfterEvent = 100 * kMs;
// A burst: one sign, |v| >= 200, for 10 ms.
constexpr int kBurstLevel = 200;
constexpr std::size_t kBurstRun = 10 * kMs;
// Each event is repeated this often; the liveness rows once.
constexpr int kRepeats = 4;

// The frames the audio lost, as its status report (once a second) last said.
std::atomic<uint64_t> g_framesLost {0};
std::atomic<uint64_t> g_statusReports {0};

// Waits for the audio's next status report: the frames it lost up to a moment after the call.
uint64_t framesLostByNow()
{
    const uint64_t reports = g_statusReports.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_statusReports.load() == reports && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(g_statusReports.load(), reports) << "no status report";
    return g_framesLost.load();
}

ReturnStatus centreAndRun(double cf)
{
    const ReturnStatus st = CONFIG_SetCenterFreq(cf);
    return st != noError ? st : DEVICE_Run();
}

// Swept IQ over two other centres with a block, swept IQ off (the client is left at the
// last step's centre), the centre back and a run.
ReturnStatus sweptElsewhereAndBack()
{
    static double centres[] = {1.05e9, 1.1e9};
    static double bandwidths[] = {5e6, 5e6};
    SweptIQConfigRecord list {1, 2, centres, bandwidths};
    ReturnStatus st = UseAutoStepping(true, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&list)));
    if (st == noError)
        st = iqBlock();
    if (const ReturnStatus off = UseAutoStepping(false, 0); st == noError)
        st = off;
    return st != noError ? st : centreAndRun(kCentre);
}

struct Case {
    Instrument instrument;
    uint32_t mode;
    const char* modeName;
};

std::string caseName(const ::testing::TestParamInfo<Case>& i)
{
    return std::string(i.param.instrument.name) + i.param.modeName;
}

class AudioThroughEvents : public kvx::test::ExportsAudio, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override
    {
        AUDIO_RegisterDebugCallback(nullptr);
        AUDIO_Stop();
        SPECTRUM_SetEnable(false);
        DEVICE_Stop();
        kvx::test::ExportsAudio::TearDown();
        emu_.reset();
    }

    // The emulated carrier sits 2 kHz below the audio's tuning, at the IF the instrument
    // samples at the first tuning: it follows the tuning as the simulated instrument's does.
    void place(double dbm = kToneDbm, double shiftHz = 0.0)
    {
        if (!model_)
            return;
        if (!(toneIF_ > 0.0)) {
            ASSERT_EQ(GetCenterFrequencyAtSampledIF(&toneIF_), noError);
        }
        model_->setTone(dbm, toneIF_ + kOffset - kCarrierBelowTuning + shiftHz);
    }

    // Every tuning here samples within a hertz of the first one's IF. The tone is not moved
    // by that hertz: the emulator would turn its phase at whatever moment the call came, a
    // click of the source's own.
    void expectCarrierInPlace()
    {
        if (!model_)
            return;
        double ifHz = 0;
        ASSERT_EQ(GetCenterFrequencyAtSampledIF(&ifHz), noError);
        EXPECT_NEAR(ifHz, toneIF_, 1.0) << "the carrier is no longer 2 kHz below the tuning";
    }

    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModelBase> model_;
    double toneIF_ = 0.0;
};

TEST_P(AudioThroughEvents, TheAudioFollowsItsChannelNotTheCalls)
{
    const Case& c = GetParam();
    const bool emulated = c.instrument.family >= 0;
    if (!emulated) {
        ASSERT_EQ(SetSimMode(), noError);
    } else {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = c.instrument.family;
        cfg.model = c.instrument.model;
        if (c.instrument.family == 1)
            cfg.board500 = kvx::emu::Board500 {};
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        // A quarter of the instrument's rate: the audio keeps up on a loaded machine.
        emu_->instrument().setRealTimePacing(true, 0.25);
        model_ = emu_->instrument().useFamilySignalModel();
        // The instrument's own noise under the carrier.
        model_->setNoise(-40.0, 7);
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
    }
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(-10.0), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(AUDIO_SetMode(c.mode), noError);
    ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset), noError);
    place();
    ASSERT_EQ(AUDIO_RegisterDebugCallback([](uint64_t, uint64_t lost) {
                  g_framesLost = lost;
                  ++g_statusReports;
              }),
              noError);
    ASSERT_EQ(AUDIO_Start(), noError);
    Listener listener;

    // The settled output: after the start's transient (well within a second), half a second.
    ASSERT_TRUE(listener.WaitFor(1500 * kMs)) << "audio stopped coming";
    const std::vector<int16_t> settled = listener.Range(1000 * kMs, 1500 * kMs);
    ASSERT_LT(longestLoudRun(settled, kBurstLevel), kBurstRun) << "the settled output has bursts itself";
    // The noise of many more samples reaches a little beyond the half second's loudest.
    const int ceiling = loudest(settled) * 3 / 2 + 8;

    enum class Expect {
        Unchanged,  // nothing a listener hears changes
        Transient,  // heard right after the event; then, back, the settled output again
        Heard,  // the event's signal comes out
    };
    struct Row {
        const char* event;
        std::function<ReturnStatus(int repetition)> call;
        Expect expect;
        int repeats;
    };
    const Row rows[] = {
        {"reference level -9 / -10",
         [](int r) { return CONFIG_SetReferenceLevel(r % 2 == 0 ? -9.0 : -10.0); }, Expect::Unchanged, kRepeats},
        {"the same centre again and a run", [](int) { return centreAndRun(kCentre); }, Expect::Unchanged, kRepeats},
        {"a stop and a run",
         [](int) {
             const ReturnStatus st = DEVICE_Stop();
             return st != noError ? st : DEVICE_Run();
         },
         Expect::Unchanged, kRepeats},
        {"an IQ block", [](int) { return iqBlock(); }, Expect::Unchanged, kRepeats},
        {"a single-step trace at the centre and a run",
         [](int) {
             const ReturnStatus st = trace(1e6);
             return st != noError ? st : DEVICE_Run();
         },
         Expect::Unchanged, kRepeats},
        {"single-step traces, the measurement enabled once",
         [](int r) {
             if (r == 0) {
                 if (const ReturnStatus st = SPECTRUM_SetEnable(true); st != noError)
                     return st;
                 Spectrum_Settings s;
                 EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
                 s.span = 1e6;
                 s.rbw = 1e3;
                 s.traceLength = 801;
                 EXPECT_EQ(SPECTRUM_SetSettings(s), noError);
             }
             if (const ReturnStatus st = SPECTRUM_AcquireTrace(); st != noError)
                 return st;
             return waitTrace();
         },
         Expect::Unchanged, kRepeats},
        {"the measurement disabled and a run",
         [](int) {
             const ReturnStatus st = SPECTRUM_SetEnable(false);
             return st != noError ? st : DEVICE_Run();
         },
         Expect::Unchanged, 1},
        {"a 100 MHz trace and a run",
         [](int) {
             const ReturnStatus st = trace(100e6);
             return st != noError ? st : DEVICE_Run();
         },
         Expect::Unchanged, kRepeats},
        {"the centre 4 MHz away and a run, back and a run",
         [](int r) { return centreAndRun(r % 2 == 0 ? kAway : kCentre); }, Expect::Unchanged, 2 * kRepeats},
        {"a trace and the centre away without a run, back and a run",
         [](int r) {
             if (r % 2 != 0)
                 return centreAndRun(kCentre);
             const ReturnStatus st = trace(1e6);
             return st != noError ? st : CONFIG_SetCenterFreq(kAway);
         },
         Expect::Unchanged, 2 * kRepeats},
        {"swept IQ elsewhere, the centre back and a run", [](int) { return sweptElsewhereAndBack(); },
         Expect::Unchanged, kRepeats},
        // Liveness: the table sees what a listener would hear. A new offset 1 MHz away, where
        // only noise lies, then back to the carrier.
        {"a new offset and back", [](int) { return AUDIO_SetFrequencyOffset(kOffset + 1e6); }, Expect::Transient, 1},
        // The emulated carrier moves or steps (the simulated one cannot).
        {"a carrier that moves or steps every 50 ms", nullptr, Expect::Heard, emulated ? 1 : 0},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        for (int r = 0; r < row.repeats; ++r) {
            SCOPED_TRACE(r);
            const uint64_t lostBefore = row.expect == Expect::Transient ? framesLostByNow() : 0;
            const std::size_t first = listener.Size();
            std::size_t last = 0;
            if (row.expect == Expect::Heard) {
                // 50 ms of audio at each step: the carrier moves 1 kHz either way (FM) or steps
                // 3 dB (AM).
                for (int step = 0; step < 8; ++step) {
                    const double sign = step % 2 == 0 ? 1.0 : -1.0;
                    if (c.mode == AUDIO_MODE_AM)
                        place(kToneDbm + 1.5 * sign);
                    else
                        place(kToneDbm, sign * 1e3);
                    ASSERT_TRUE(listener.WaitFor(listener.Size() + 50 * kMs));
                }
                last = listener.Size();
                place();
            } else {
                ASSERT_EQ(row.call(r), noError);
                expectCarrierInPlace();
                last = listener.Size() + kAfterEvent;
            }
            ASSERT_TRUE(listener.WaitFor(last)) << "audio stopped coming";
            const std::vector<int16_t> heard = listener.Range(first, last);
            const std::size_t burst = longestLoudRun(heard, kBurstLevel);
            const int peak = loudest(heard);
            switch (row.expect) {
            case Expect::Unchanged:
                EXPECT_LT(burst, kBurstRun) << "a burst";
                EXPECT_LE(peak, ceiling) << "louder than the settled output";
                break;
            case Expect::Transient: {
                // Heard only where the demodulation goes on through the change. Frames lost
                // there (a slow machine) start it afresh after the silence of the samples it
                // dropped, which can fill the window; and in AM, where the gain control makes
                // noise as loud as a steady carrier's, the change is heard only as the
                // carrier's level leaving, which a fresh start does not have.
                if (framesLostByNow() == lostBefore) {
                    EXPECT_TRUE(burst >= kBurstRun || peak > ceiling)
                        << "not heard: a run of " << burst << ", the loudest " << peak << " against " << ceiling;
                }
                // Back at the carrier: its settled output again within a second.
                ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset), noError);
                const std::size_t from = listener.Size() + 1000 * kMs;
                ASSERT_TRUE(listener.WaitFor(from + 250 * kMs));
                const std::vector<int16_t> tail = listener.Range(from, from + 250 * kMs);
                EXPECT_LT(longestLoudRun(tail, kBurstLevel), kBurstRun) << "did not settle";
                EXPECT_LE(loudest(tail), ceiling) << "did not settle";
                break;
            }
            case Expect::Heard:
                EXPECT_GE(burst, kBurstRun) << "not heard: the loudest " << peak;
                break;
            }
        }
    }
    EXPECT_EQ(AUDIO_Stop(), noError);
}

INSTANTIATE_TEST_SUITE_P(
    Each, AudioThroughEvents,
    ::testing::Values(Case {{"Simulated", -1, ""}, AUDIO_MODE_FM_NARROW, "FM"},
                      Case {{"Simulated", -1, ""}, AUDIO_MODE_AM, "AM"},
                      Case {{"Emulated300", 0, "KVX306"}, AUDIO_MODE_FM_NARROW, "FM"},
                      Case {{"Emulated300", 0, "KVX306"}, AUDIO_MODE_AM, "AM"},
                      Case {{"Emulated500", 1, "KVX503A"}, AUDIO_MODE_FM_NARROW, "FM"},
                      Case {{"Emulated500", 1, "KVX503A"}, AUDIO_MODE_AM, "AM"}),
    caseName);

}  // namespace
