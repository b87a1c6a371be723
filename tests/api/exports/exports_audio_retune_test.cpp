// Audio through the acquisition's events, on the simulated instrument and an emulated one of
// each family: one connection listens to narrow FM 1.002 MHz above the centre while the
// client re-tunes, changes the reference level, takes traces, runs swept IQ, takes an IQ
// block, stops and runs. After each event the audio holds what its channel holds: a carrier
// 2 kHz from the tuning shows its level (one sign) while the chain settles afresh, then FM
// quieting; an empty channel gives demodulated noise; and no whole block of exact zeros
// comes while samples come.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModelBase.hpp"
#include "kvx_api.h"
#include "tests/api/exports/audio_fixture.hpp"
#include "tests/support/instruments.hpp"

namespace {

using kvx::test::Instrument;

constexpr double kCentre = 1e9;
constexpr double kAway = 1.004e9;  // no carrier within 3 MHz of the tuning
constexpr double kOffset = 1.002e6;
constexpr double kCarrierBelowTuning = 2e3;
// Samples listened to after an event returns: the settling (about 6,000 samples) and a
// settled tail.
constexpr std::size_t kWindow = 9000;
constexpr std::size_t kTail = 2000;
constexpr std::size_t kZeroBlock = 128;  // one block of the engine

// Drains AUDIO_GetData on its own thread into one record, so that nothing is lost however
// long an event takes.
class Listener {
public:
    Listener()
        : thread_([this] {
              std::vector<int16_t> chunk(4096);
              while (!stop_.load()) {
                  uint16_t n = 0;
                  if (AUDIO_GetData(chunk.data(), static_cast<uint16_t>(chunk.size()), &n) != noError || n == 0) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      continue;
                  }
                  std::lock_guard lock(m_);
                  audio_.insert(audio_.end(), chunk.begin(), chunk.begin() + n);
              }
          })
    {}
    ~Listener()
    {
        stop_ = true;
        thread_.join();
    }
    std::size_t Size()
    {
        std::lock_guard lock(m_);
        return audio_.size();
    }
    // Waits until `count` samples have come (60 s at most, for a starved machine).
    void WaitFor(std::size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Size() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<int16_t> From(std::size_t first)
    {
        std::lock_guard lock(m_);
        return {audio_.begin() + static_cast<std::ptrdiff_t>(std::min(first, audio_.size())), audio_.end()};
    }

private:
    std::mutex m_;
    std::vector<int16_t> audio_;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

enum class Holds {
    Level,  // a carrier, the chain started afresh: its level, one sign, then quieting
    Quiet,  // a carrier, nothing changed: quieting goes on
    Noise,  // no carrier: demodulated noise
};

std::size_t longestRun(const std::vector<int16_t>& a, int (*classOf)(int16_t))
{
    std::size_t best = 0, run = 0;
    int last = 0;
    for (int16_t v : a) {
        const int c = classOf(v);
        run = c != 0 && c == last ? run + 1 : (c != 0 ? 1 : 0);
        last = c;
        best = std::max(best, run);
    }
    return best;
}

// The magnitude below which the given fraction of the samples lie.
int magnitudeQuantile(std::vector<int16_t> a, double fraction)
{
    std::vector<int> m(a.size());
    std::transform(a.begin(), a.end(), m.begin(), [](int16_t v) { return std::abs(int(v)); });
    const auto k = static_cast<std::ptrdiff_t>(fraction * static_cast<double>(m.size() - 1));
    std::nth_element(m.begin(), m.begin() + k, m.end());
    return m[static_cast<std::size_t>(k)];
}

void judge(const std::vector<int16_t>& audio, Holds holds)
{
    ASSERT_GE(audio.size(), kWindow) << "audio stopped coming";
    const std::vector<int16_t> tail(audio.end() - kTail, audio.end());
    const std::size_t zeros = longestRun(audio, [](int16_t v) { return v == 0 ? 1 : 0; });
    const std::size_t oneSign = longestRun(audio, [](int16_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); });
    EXPECT_LT(zeros, kZeroBlock) << "a block of exact zeros";
    switch (holds) {
    case Holds::Level:
        EXPECT_GE(oneSign, 1024u) << "no level of the carrier";
        [[fallthrough]];
    case Holds::Quiet:
        // A carrier quiets the FM: a stray click may stand out, the bulk is near zero.
        EXPECT_LT(magnitudeQuantile(tail, 0.9), 1000) << "no quieting by the carrier";
        break;
    case Holds::Noise:
        EXPECT_GT(magnitudeQuantile(tail, 0.5), 2000) << "no demodulated noise";
        EXPECT_LT(oneSign, 1024u) << "a level where no carrier lies";
        break;
    }
}

ReturnStatus trace(double span)
{
    Spectrum_Settings s;
    if (const ReturnStatus st = SPECTRUM_SetEnable(true); st != noError)
        return st;
    EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = span;
    s.rbw = span / 1000.0;
    s.traceLength = 801;
    EXPECT_EQ(SPECTRUM_SetSettings(s), noError);
    EXPECT_EQ(SPECTRUM_AcquireTrace(), noError);
    bool ready = false;
    ReturnStatus st = noError;
    for (int i = 0; i < 600 && !ready && st == noError; ++i)
        st = SPECTRUM_WaitForTraceReady(100, &ready);
    EXPECT_TRUE(ready);
    EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
    return st;
}

ReturnStatus iqBlock()
{
    EXPECT_EQ(IQBLK_SetIQRecordLength(4096), noError);
    if (const ReturnStatus st = IQBLK_AcquireIQData(); st != noError)
        return st;
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    std::vector<float> iq(2 * 4096);
    int n = 0;
    return IQBLK_GetIQData(iq.data(), &n, 4096);
}

double sweptCentres[] = {kCentre, kCentre};
double sweptBandwidths[] = {5e6, 5e6};

class AudioThroughEvents : public kvx::test::ExportsAudio, public ::testing::WithParamInterface<Instrument> {
protected:
    void TearDown() override
    {
        AUDIO_Stop();
        DEVICE_Stop();
        kvx::test::ExportsAudio::TearDown();
        emu_.reset();
    }

    // The emulated carrier: 1 MHz above the centre while the tuning is near it, none when
    // the tuning is away (the simulated instrument's carrier always sits there).
    void place(bool carrier)
    {
        if (!model_)
            return;
        double ifHz = 0;
        ASSERT_EQ(GetCenterFrequencyAtSampledIF(&ifHz), noError);
        model_->setTone(carrier ? -20.0 : -std::numeric_limits<double>::infinity(),
                        ifHz + kOffset - kCarrierBelowTuning);
    }

    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModelBase> model_;
};

TEST_P(AudioThroughEvents, TheAudioHoldsWhatItsChannelHolds)
{
    const Instrument& in = GetParam();
    const bool emulated = in.family >= 0;
    if (!emulated) {
        ASSERT_EQ(SetSimMode(), noError);
    } else {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = in.family;
        cfg.model = in.model;
        if (in.family == 1)
            cfg.board500 = kvx::emu::Board500 {};
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        // A quarter of the instrument's rate: the audio keeps up on a loaded machine.
        emu_->instrument().setRealTimePacing(true, 0.25);
        model_ = emu_->instrument().useFamilySignalModel();
        // The instrument's own noise: an empty channel demodulates to noise.
        model_->setNoise(-40.0, 7);
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
    }
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(-10.0), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(AUDIO_SetMode(AUDIO_MODE_FM_NARROW), noError);
    ASSERT_EQ(AUDIO_SetFrequencyOffset(kOffset), noError);
    place(true);
    ASSERT_EQ(AUDIO_Start(), noError);
    Listener listener;

    struct Row {
        const char* event;
        ReturnStatus (*call)();
        bool carrier;  // on the emulated instruments: whether a carrier lies in the channel
        Holds holds;  // with a carrier
    };
    const Row rows[] = {
        {"start", [] { return noError; }, true, Holds::Level},
        {"centre away, no run", [] { return CONFIG_SetCenterFreq(kAway); }, false, Holds::Level},
        {"centre back, run",
         [] {
             const ReturnStatus st = CONFIG_SetCenterFreq(kCentre);
             return st != noError ? st : DEVICE_Run();
         },
         true, Holds::Level},
        {"centre away, run",
         [] {
             const ReturnStatus st = CONFIG_SetCenterFreq(kAway);
             return st != noError ? st : DEVICE_Run();
         },
         false, Holds::Level},
        {"centre back, no run", [] { return CONFIG_SetCenterFreq(kCentre); }, true, Holds::Level},
        {"reference level", [] { return CONFIG_SetReferenceLevel(0.0); }, true, Holds::Level},
        {"single-step trace, run",
         [] {
             const ReturnStatus st = trace(1e6);
             return st != noError ? st : DEVICE_Run();
         },
         true, Holds::Level},
        {"multi-step trace, run",
         [] {
             const ReturnStatus st = trace(100e6);
             return st != noError ? st : DEVICE_Run();
         },
         true, Holds::Level},
        {"swept IQ on",
         [] {
             SweptIQConfigRecord r {1, 2, sweptCentres, sweptBandwidths};
             const ReturnStatus st = UseAutoStepping(true, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&r)));
             return st != noError ? st : iqBlock();
         },
         true, Holds::Level},
        {"swept IQ off, run",
         [] {
             const ReturnStatus st = UseAutoStepping(false, 0);
             return st != noError ? st : DEVICE_Run();
         },
         true, Holds::Quiet},
        {"IQ block", [] { return iqBlock(); }, true, Holds::Quiet},
        {"stop and run",
         [] {
             const ReturnStatus st = DEVICE_Stop();
             return st != noError ? st : DEVICE_Run();
         },
         true, Holds::Level},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        place(row.carrier);
        const std::size_t first = listener.Size();
        ASSERT_EQ(row.call(), noError);
        const std::size_t returned = listener.Size();
        listener.WaitFor(returned + kWindow);
        judge(listener.From(first), emulated && !row.carrier ? Holds::Noise : row.holds);
    }
    EXPECT_EQ(AUDIO_Stop(), noError);
}

INSTANTIATE_TEST_SUITE_P(Each, AudioThroughEvents, kvx::test::everyInstrument(), kvx::test::instrumentName);

}  // namespace
