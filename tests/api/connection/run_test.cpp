// Run control and the IQ block path of the connection object over an emulated 300-family
// instrument with the real back-end: samples of the emulator's tone, the LO1 lock check
// and its re-tunes, trigger settings, the record limits and the IQ-wait gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <future>
#include <memory>
#include <numbers>
#include <thread>

#include "rfcontrol/RFControl.hpp"
#include "common/chw.hpp"
#include "common/definitions.hpp"
#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "numa/Vec.hpp"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using namespace KVX_API;

// The tests write 0x7 here for a locked LO1 and 0 for one that never locks.
constexpr std::uint32_t kLockStatusRegister = 22;
constexpr std::uint32_t kFrameDescriptorRegister = 67;

// Frequency of a complex tone from the mean phase step between samples.
double toneFrequency(const Numa::VecCplx32& iq, double rate)
{
    // Each product of a sample with the conjugate of the one before carries the phase step between
    // them. Summing before taking the angle averages the noise and weights strong samples more. A
    // mean step of a quarter turn at 56 MHz means 14 MHz; the result is limited to plus or minus
    // half the rate.
    std::complex<double> acc = 0.0;
    for (std::size_t i = 1; i < iq.size(); ++i)
        acc += std::complex<double>(iq[i]) * std::conj(std::complex<double>(iq[i - 1]));
    return std::arg(acc) * rate / (2.0 * std::numbers::pi);
}

double meanMagnitude(const Numa::VecCplx32& iq)
{
    double sum = 0.0;
    for (const auto& v : iq)
        sum += std::abs(v);
    // An empty block gives 0 instead of dividing zero by zero.
    return iq.size() > 0 ? sum / static_cast<double>(iq.size()) : 0.0;
}

// Connects a hardware-form object to an emulated instrument under a manual clock. The member order
// matters: in reverse, the object goes first, then the emulator, the clock guard and the clock.
class RunPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger is shared by the process, so both masks are set anew whatever an earlier test
        // left.
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setDefaultLogMask();
        clockGuard_ = std::make_unique<kvx::platform::ScopedClock>(clock_);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        // The registers are filled before Connect, so identity and lock state are there when the
        // instrument is first used; with the lock register at 0 a tuning would end in 3009.
        inst().setReg(1, 5);  // board revision
        inst().setReg(2, 0x0100);  // FPGA firmware 1.0
        inst().setReg(kLockStatusRegister, 0x7);
        dm_ = std::make_unique<cDataManager>();
        cDataManager::SetInstance(dm_.get());
        // A fatal failure here skips the test body, but TearDown still runs, which is why it tests
        // dm_ before using it.
        ASSERT_EQ(dm_->Connect(0, true), 0);
    }
    void TearDown() override
    {
        // Disconnect comes first, while the emulator still exists, and the process-wide reference
        // is cleared before the object it points to is destroyed.
        if (dm_)
            dm_->Disconnect();
        cDataManager::SetInstance(nullptr);
        dm_.reset();
        emu_.reset();
    }
    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    cDataManager& dm() { return *dm_; }
    // FrameDescriptor transactions since the write log was cleared (each marks 65535 first).
    int transactions() const
    {
        const auto log = emu_->instrument().writeLog();
        return static_cast<int>(std::count(log.begin(), log.end(),
                                           std::pair<std::uint32_t, std::uint16_t> {kFrameDescriptorRegister, 0xFFFF}));
    }
    // One block: run, wait, read.
    Status acquire(Numa::VecCplx32& iq, int length)
    {
        if (const Status st = dm().Run(0); st != 0)
            return st;
        bool ready = false;
        // At most 100 waits, so a record that never completes ends as 303 and does not hang the
        // test.
        for (int i = 0; i < 100 && !ready; ++i) {
            if (const Status st = dm().WaitForIQDataReady(100, &ready); st != 0)
                return st;
        }
        if (!ready)
            return 303;
        // The read's status is kept and returned after the clean-up, so the answers of
        // FinishedIQData and Stop can't hide it.
        const Status st = dm().GetIQData(iq, length);
        dm().FinishedIQData();
        dm().Stop();
        return st;
    }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    std::unique_ptr<kvx::platform::ScopedClock> clockGuard_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<cDataManager> dm_;
};

TEST_F(RunPath, ConnectLeavesNoWarmUpRecordAndKeepsThePresetLength)
{
    EXPECT_EQ(dm().IQRecordLength(), 1024u);
    EXPECT_FALSE(dm().GetIQConsumer()->IsBufferFull());
    // Starts true so that the false below proves the wait wrote it.
    bool ready = true;
    EXPECT_EQ(dm().WaitForIQDataReady(0, &ready), 0);
    EXPECT_FALSE(ready);
    Numa::VecCplx32 iq;
    EXPECT_EQ(dm().GetIQData(iq, 16), 303);
}

TEST_F(RunPath, BlocksCarryTheEmulatorToneAtItsOffset)
{
    struct Case {
        double cf;
        double bandwidth;
        double offset;  // of the tone from the centre
        int length;
    };
    // The offsets have both signs and stay inside half the bandwidth, such as 12 MHz of 20 MHz in
    // the last case, so the tone lies in the band.
    const Case cases[] = {{1e9, 5e6, 1e6, 1024}, {2.4e9, 20e6, -3e6, 4096}, {100e6, 40e6, 12e6, 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cf);
        dm().SetCenterFreqInternal(c.cf);
        ASSERT_EQ(dm().SetIQBandwidth(c.bandwidth), 0);
        ASSERT_EQ(dm().SetIQRecordLength(static_cast<std::uint32_t>(c.length)), 0);
        ASSERT_EQ(dm().Run(1), 0) << "prepare only: tunes";
        // Read after the preparing run, because SetCenterFreqInternal just holds the frequency for
        // the next run, and the tone has to be placed relative to the IF of that tuning.
        const double digitalIF = dm().GetHW()->GetDigitalIFFreq();
        kvx::emu::TestSignal tone;
        tone.frequencyHz = digitalIF + c.offset;
        tone.amplitude = 8000.0;
        inst().setSignal(tone);

        Numa::VecCplx32 iq;
        ASSERT_EQ(acquire(iq, c.length), 0);
        ASSERT_EQ(iq.size(), static_cast<std::size_t>(c.length));
        double rate = 0.0;
        ASSERT_EQ(dm().GetIQSampleRate(&rate), 0);
        // The tolerance grows with the sample rate: at 56 MHz it is 5.6 kHz.
        EXPECT_NEAR(toneFrequency(iq, rate), c.offset, rate * 1e-4);
        // The digital source keeps the real tone's peak amplitude (ADC counts / 32767).
        EXPECT_NEAR(meanMagnitude(iq), 8000.0 / 32767.0, 0.01);

        IQHeader header {};
        ASSERT_EQ(dm().GetIQHeader(&header), 0);
        EXPECT_EQ(header.centreFrequency, c.cf);
        EXPECT_EQ(header.iqBandwidth, c.bandwidth);
        IQAcquisitionInfo info {};
        ASSERT_EQ(dm().GetIQAcqInfo(&info), 0);
        EXPECT_EQ(info.acqStatus, 0u);
    }
}

// A read returns the smaller of the requested length and the record: 100 of 2048 gives 100, 5000
// gives 2048. A request for 0 samples is refused with 302.
TEST_F(RunPath, RequestedLengthCapsTheBlockAndAnAbsentRecordIs303)
{
    dm().SetIQRecordLength(2048);
    Numa::VecCplx32 iq;
    ASSERT_EQ(acquire(iq, 100), 0);
    EXPECT_EQ(iq.size(), 100u);
    ASSERT_EQ(dm().GetIQData(iq, 5000), 0) << "the record stays until the next run";
    EXPECT_EQ(iq.size(), 2048u);
    EXPECT_EQ(dm().GetIQData(iq, 0), 302);
    // A record longer than the ring made at connect could never complete: refused, not
    // waited for. That takes a maximum record time raised after the connect; within the
    // maximum a longer record holds the maximum's samples.
    struct Restore {
        // The maximum record time is shared by the process. It is saved here before the change,
        // and the destructor puts it back even if a failed assertion leaves the test early.
        double seconds = IQConsumer::GetMaxRecordTime();
        ~Restore() { IQConsumer::SetMaxRecordTime(seconds); }
    } restore;
    // At the preset 40 MHz the rate is 56 MHz, so 9 s allow 504,000,000 samples and the
    // 300,000,000 requested below pass the maximum. Without this line the length would be limited
    // first and the run's own refusal would not be reached.
    ASSERT_EQ(IQConsumer::SetMaxRecordTime(9.0), 0);
    dm().SetIQRecordLength(300000000u);
    EXPECT_EQ(dm().Run(0), 302);
}

TEST_F(RunPath, NeverLockingLO1Answers3009AfterFiveRetunesAndTheNextRunTunesAgain)
{
    inst().setReg(kLockStatusRegister, 0);
    inst().clearWriteLog();
    // Tuned by the run: the first tuning and five re-tunes, each a FrameDescriptor transaction.
    dm().SetCenterFreqInternal(2e9);
    EXPECT_EQ(dm().Run(0), 3009);
    EXPECT_EQ(transactions(), 1 + 5);
    // The flag must survive the failure. If it were cleared, the next run would skip tuning and go
    // on with an unlocked oscillator.
    EXPECT_TRUE(dm().Path().CenterFreqDirty());

    inst().clearWriteLog();
    EXPECT_EQ(dm().Run(0), 3009) << "the next run tunes again";
    EXPECT_EQ(transactions(), 1 + 5);

    inst().setReg(kLockStatusRegister, 0x7);
    inst().clearWriteLog();
    EXPECT_EQ(dm().Run(0), 0);
    EXPECT_EQ(transactions(), 1) << "locked at once: one tuning";
    EXPECT_FALSE(dm().Path().CenterFreqDirty());
    EXPECT_EQ(dm().Stop(), 0);
}

// Called directly, the wait does no first tuning, so a lock that never comes costs five
// transactions here against six through Run.
TEST_F(RunPath, WaitForLo1LockRetunesOnlyWhileUnlocked)
{
    bool locked = false;
    inst().clearWriteLog();
    EXPECT_EQ(dm().Path().WaitForLo1Lock(&locked, 1e9), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(transactions(), 0);

    inst().setReg(kLockStatusRegister, 0);
    EXPECT_EQ(dm().Path().WaitForLo1Lock(&locked, 1e9), 3009);
    EXPECT_FALSE(locked);
    EXPECT_EQ(transactions(), 5);
}

// A setter writes to the instrument when the value changes and stays silent when it is repeated.
// The steps build on each other, so their order is part of the test.
TEST_F(RunPath, TriggerSettingsAreChangeOnly)
{
    struct Step {
        const char* what;
        // Held as a function so that the write log can be cleared just before the setter runs.
        std::function<Status()> set;
        bool writes;
    };
    const Step steps[] = {
        {"mode 1", [&] { return dm().SetTriggerMode(1); }, true},
        {"mode 1 again", [&] { return dm().SetTriggerMode(1); }, false},
        {"source 1", [&] { return dm().SetTriggerSource(1); }, true},
        {"source 1 again", [&] { return dm().SetTriggerSource(1); }, false},
        {"transition 2", [&] { return dm().SetTriggerTransition(2); }, true},
        {"transition 2 again", [&] { return dm().SetTriggerTransition(2); }, false},
        {"source 2 (time)", [&] { return dm().SetTriggerSource(2); }, true},
        {"mode 0", [&] { return dm().SetTriggerMode(0); }, true},
    };
    for (const Step& s : steps) {
        inst().clearWriteLog();
        EXPECT_EQ(s.set(), 0) << s.what;
        EXPECT_EQ(!inst().writeLog().empty(), s.writes) << s.what;
    }
    EXPECT_EQ(dm().TriggerMode(), 0u);
    EXPECT_EQ(dm().TriggerSource(), 2u);
    EXPECT_EQ(dm().TriggerTransition(), 2u);
    EXPECT_FALSE(dm().GetIQConsumer()->Triggered());
}

TEST_F(RunPath, TriggerPositionOutsideZeroToHundredIsIgnored)
{
    double p = 0.0;
    // Each row starts from the state the row before left: 100.5 and -1 keep the 25 set first, and
    // NaN keeps 100. NaN compares false with everything, so the range check has to accept what is
    // inside, not reject what is outside.
    const std::pair<double, double> cases[] = {{25.0, 25.0}, {100.5, 25.0},  {-1.0, 25.0},
                                               {0.0, 0.0},   {100.0, 100.0}, {NAN, 100.0}};
    for (const auto& [set, expected] : cases) {
        // An ignored position still answers 0, so a caller learns of it by reading the value back.
        EXPECT_EQ(dm().SetTriggerPositionPercent(set), 0) << set;
        ASSERT_EQ(dm().GetTriggerPositionPercent(&p), 0);
        EXPECT_EQ(p, expected) << set;
    }
}

// dBm into 50 ohms as RMS volts, scaled to the IF power detector's count.
double expectedCount(double dBm, double gain, double limit)
{
    // -20 dBm is 1e-5 W, which gives about 0.02236 V across 50 ohms.
    const double volts = std::sqrt(std::pow(10.0, (dBm - 30.0) / 10.0) * 50.0);
    // With gain 1 those volts become about 183.2, and the square times the factor is 7658.4, so
    // the count is 7658. Half the gain doubles the volts and gives four times the power, 30633.
    // The limit is applied before rounding down.
    const double v = volts / gain * 8192.0;
    return std::floor(std::min(v * v * 0.228237044531852, limit));
}

TEST_F(RunPath, IFPowerTriggerCountTable)
{
    const double limit =
        static_cast<double>(static_cast<std::int32_t>(dm().RF()->GetDefinitions()->MaxIFPowerTriggerLevel));
    struct Case {
        double dBm, gain;
    };
    // The ends of the table matter most: -100 dBm falls below one count and gives 0, while 40 dBm
    // would be about 7.7e9, beyond 32 bits, and must stop at the limit.
    const Case cases[] = {{-100.0, 1.0}, {-40.0, 1.0}, {-20.0, 1.0}, {-20.0, 0.5},
                          {0.0, 1.0},    {10.0, 2.0},  {40.0, 1.0}};
    for (const Case& c : cases)
        EXPECT_EQ(dm().GetIFPowerTriggerCount(c.dBm, c.gain),
                  static_cast<std::int64_t>(expectedCount(c.dBm, c.gain, limit)))
            << c.dBm << " dBm, gain " << c.gain;
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the
    // conversion.
    EXPECT_EQ(dm().GetIFPowerTriggerCount(NAN, 1.0), 0);
    EXPECT_GT(dm().GetIFPowerTriggerCount(-20.0, 1.0), dm().GetIFPowerTriggerCount(-22.0, 1.0));
}

TEST_F(RunPath, MaximumRecordLengthTable)
{
    struct Case {
        double bandwidth, seconds, rate;
        std::uint32_t length;
    };
    // The rate is 1.4 times the bandwidth, and the length is rate times seconds, rounded down to a
    // coarser step: 140 Hz for 2.25 s is 315 samples, but 310 are allowed.
    const Case cases[] = {
        {40e6, 2.25, 56e6, 126000000u}, {40e6, 1.0, 56e6, 56000000u}, {40e6, 9.0, 56e6, 504000000u},
        {20e6, 2.25, 28e6, 63000000u},  {100.0, 2.25, 140.0, 310u},   {100.0, 9.0, 140.0, 1260u},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(IQConsumer::SetMaxRecordTime(c.seconds), 0);
        ASSERT_EQ(dm().SetIQBandwidth(c.bandwidth), 0);
        double rate = 0.0;
        ASSERT_EQ(dm().GetIQSampleRate(&rate), 0);
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.bandwidth;
        std::uint32_t length = 1;
        ASSERT_EQ(dm().GetMaxIQRecordLength(&length), 0);
        EXPECT_EQ(length, c.length) << c.bandwidth << " Hz, " << c.seconds << " s";
    }
    // Puts the shared maximum back to 2.25 s after the 9 s of the last row, so later tests find
    // the usual limit.
    ASSERT_EQ(IQConsumer::SetMaxRecordTime(2.25), 0);
    EXPECT_EQ(dm().GetMaxIQRecordLength(nullptr), 302);
}

// With seconds of 0 the given 123 ns are dropped as well and the trigger falls on a whole second;
// the repeat value is kept.
TEST_F(RunPath, TriggerTimeZeroTakesTheCurrentSecond)
{
    std::int64_t s = -1;
    std::uint64_t ns = 1, repeat = 0;
    ASSERT_EQ(dm().SetTriggerTime(0, 123, 5), 0);
    ASSERT_EQ(dm().GetTriggerTime(&s, &ns, &repeat), 0);
    std::int64_t now = 0;
    std::uint64_t nowNs = 0;
    dm().InstrumentTimeNow(&now, &nowNs);
    // One second of slack, since the second may change between setting the trigger and reading the
    // time.
    EXPECT_LE(std::llabs(now - s), 1);
    EXPECT_EQ(ns, 0u);
    EXPECT_EQ(repeat, 5u);
    EXPECT_EQ(dm().GetTriggerTime(nullptr, nullptr, nullptr), 0);
}

TEST_F(RunPath, ReadersExcludeEachOtherThroughTheGate)
{
    // The async policy is required: a deferred task would not start until get(), and the loop
    // below would spin forever.
    auto reader = std::async(std::launch::async, [&] {
        bool ready = true;
        return dm().WaitForIQDataReady(600000, &ready);
    });
    // Waits until the other thread holds the gate; without this, a call below could take the gate
    // first and the 303 would prove nothing.
    while (!dm().IQWaitGateHeld())
        std::this_thread::yield();
    IQHeader header {};
    IQAcquisitionInfo info {};
    Numa::VecCplx32 iq;
    bool ready = false;
    EXPECT_EQ(dm().WaitForIQDataReady(0, &ready), 303);
    EXPECT_EQ(dm().GetIQHeader(&header), 303);
    EXPECT_EQ(dm().GetIQAcqInfo(&info), 303);
    EXPECT_EQ(dm().GetIQData(iq, 16), 303);
    EXPECT_EQ(dm().FinishedIQData(), 0) << "not a reader of the gate";
    // Disconnect has to end the long wait in the other thread, which then answers 303; otherwise
    // get() would block until the wait ran out.
    EXPECT_EQ(dm().Disconnect(), 0);
    EXPECT_EQ(reader.get(), 303);
}

TEST_F(RunPath, EventStatusMapsIdsAndRefusesOthers)
{
    bool occurred = true;
    std::uint64_t ts = 7;
    for (std::uint32_t id = 0; id < 4; ++id) {
        EXPECT_EQ(dm().GetEventStatus(id, &occurred, &ts), 0) << id;
        EXPECT_FALSE(occurred);
    }
    // Set again because the loop left it false; the refused id 4 must still clear both outputs, so
    // a caller that ignores the 302 sees no event and no old time stamp.
    occurred = true;
    EXPECT_EQ(dm().GetEventStatus(4, &occurred, &ts), 302);
    EXPECT_FALSE(occurred);
    EXPECT_EQ(ts, 0u);
}

}  // namespace
