// What an IQ record says of itself through the C exports: its first sample, trigger index
// and trigger time stamp describe the record as it was cut, on the simulated instrument and
// the emulated 300 and 500/600 instruments.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModelBase.hpp"
#include "kvx_api.h"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

enum class Instrument { Simulated, Emulated300, Emulated500 };
enum class Trigger { FreeRun, Forced, Time, IFPower };
// When the position changes: not at all, between the run and its trigger, or once the
// record is ready.
enum class Change { None, DuringTheRun, AfterTheRecord };

const char* nameOf(Instrument i)
{
    return i == Instrument::Simulated  ? "simulated"
        : i == Instrument::Emulated300 ? "emulated 300"
                                       : "emulated 500/600";
}
const char* nameOf(Trigger t)
{
    return t == Trigger::FreeRun ? "free run"
        : t == Trigger::Forced   ? "forced"
        : t == Trigger::Time     ? "time"
                                 : "IF power";
}

// The tone the IF power trigger sees switched on, and a level far below it on both families.
constexpr double kToneDbm = -10.0;
constexpr double kToneAdcHz = 29e6;
constexpr double kIFPowerLevel = -30.0;

constexpr int kLength = 20000;
// ADC samples of kLength at 10 MHz, in frames of 8,178, with room.
constexpr std::uint32_t kFramesOfARecord = 2 * kLength * 8 / 8178 + 2;

struct Record {
    IQBLK_HEADER header {};
    IQBLK_ACQINFO info {};
    std::uint64_t ifPowerTriggerStamp = 0;  // DEVEVENT_IFPOWER_TRIGGER's, when cut at it
    // Where the reported sample 0 lies from the record's first sample, in ADC ticks.
    std::int64_t sample0FromFirst() const
    {
        return static_cast<std::int64_t>(info.sample0Timestamp - header.firstSampleTimestamp);
    }
};

class RecordTiming : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        emu_.reset();
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        FrameStatsEnable(0);
    }
    void connect(Instrument which)
    {
        if (which == Instrument::Simulated) {
            ASSERT_EQ(SetSimMode(), noError);
        } else {
            kvx::emu::InstrumentConfig cfg;
            cfg.family = which == Instrument::Emulated300 ? 0 : 1;
            emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
            model_ = emu_->instrument().useFamilySignalModel();
            KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
            ASSERT_EQ(DEVICE_Connect(0), noError);
        }
        ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(-10), noError);
        ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
        ASSERT_EQ(FrameStatsEnable(1), noError);
    }
    // Until the run has passed more frames than a record holds: a trigger forced then finds
    // the record's history filled.
    static void waitForAWholeRecordOfFrames()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::uint32_t header[3], counters[7] = {};
        std::uint64_t stamps[2], times[4];
        while (FrameStatsGetData(header, counters, stamps, times) == noError && counters[0] < kFramesOfARecord) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run passed " << counters[0] << " frames";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // One record of `length` samples cut at `cut` percent, the position set to `later` as
    // `change` says.
    Record take(Trigger trigger, double cut, Change change, double later, int length = kLength)
    {
        Record r;
        EXPECT_EQ(TRIG_SetTriggerMode(trigger == Trigger::FreeRun ? 0 : 1), noError);
        EXPECT_EQ(TRIG_SetTriggerSource(trigger == Trigger::Time          ? TRIGSRC_TIME
                                            : trigger == Trigger::IFPower ? TRIGSRC_IFPOWER
                                                                          : TRIGSRC_EXTERNAL),
                  noError);
        if (trigger == Trigger::IFPower) {
            // The tone comes on once the record's history is filled.
            model_->setTone(-std::numeric_limits<double>::infinity(), kToneAdcHz);
            EXPECT_EQ(TRIG_SetTriggerTransition(TRIGTRANS_LH), noError);
            EXPECT_EQ(TRIG_SetIFPowerTriggerLevel(kIFPowerLevel), noError);
        }
        if (trigger == Trigger::Time) {
            EXPECT_EQ(TRIG_SetTriggerTime(0, 0, 1000000), noError);  // every millisecond from now
        }
        EXPECT_EQ(TRIG_SetTriggerPositionPercent(cut), noError);
        EXPECT_EQ(DEVICE_Run(), noError);
        bool ready = false;
        if (change == Change::DuringTheRun) {
            EXPECT_EQ(IQBLK_WaitForIQDataReady(1, &ready), noError);
            EXPECT_EQ(TRIG_SetTriggerPositionPercent(later), noError);
        }
        if (trigger == Trigger::Forced || trigger == Trigger::IFPower) {
            waitForAWholeRecordOfFrames();
            if (trigger == Trigger::Forced)
                EXPECT_EQ(TRIG_ForceTrigger(), noError);
            else
                model_->setTone(kToneDbm, kToneAdcHz);
        }
        for (int i = 0; i < 30 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(1000, &ready), noError);
        EXPECT_TRUE(ready);
        if (change == Change::AfterTheRecord) {
            EXPECT_EQ(TRIG_SetTriggerPositionPercent(later), noError);
        }
        std::vector<float> iq(2 * static_cast<std::size_t>(length));
        int n = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, length), noError);
        EXPECT_EQ(n, length);
        EXPECT_EQ(IQBLK_GetIQAcqInfo(&r.info), noError);
        EXPECT_EQ(GetIQHeader(&r.header), noError);
        if (trigger != Trigger::FreeRun) {
            // Time and forced triggers report as the trigger event, never as event 3.
            bool occurred = false;
            std::uint64_t stamp = 0;
            EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_TRIGGER, &occurred, &stamp), noError);
            EXPECT_TRUE(occurred);
            if (trigger == Trigger::Forced || trigger == Trigger::IFPower) {
                EXPECT_EQ(stamp, r.info.triggerTimestamp);
            }
            if (trigger == Trigger::IFPower) {
                EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_IFPOWER_TRIGGER, &occurred, &r.ifPowerTriggerStamp), noError);
                EXPECT_TRUE(occurred);
            }
            EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_TIME_TRIGGER, &occurred, &stamp), noError);
            EXPECT_FALSE(occurred);
        }
        EXPECT_EQ(DEVICE_Stop(), noError);
        return r;
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModelBase> model_;
};

// A record keeps the pre-trigger share it was cut with: a position set during the run or
// after the record moves neither its trigger index nor its sample 0 against its first
// sample, which stay those of a record cut and read at that position.
TEST_F(RecordTiming, ARecordKeepsTheTriggerPositionItWasCutWith)
{
    struct Row {
        double cut, later;
        Change change;
    };
    const Row rows[] = {{50, 10, Change::DuringTheRun}, {10, 90, Change::AfterTheRecord}};
    for (const Instrument instrument : {Instrument::Simulated, Instrument::Emulated300, Instrument::Emulated500}) {
        connect(instrument);
        for (const Trigger trigger : {Trigger::FreeRun, Trigger::Forced, Trigger::Time, Trigger::IFPower}) {
            if (instrument == Instrument::Simulated && trigger != Trigger::FreeRun)
                continue;  // the simulated instrument makes its record without a trigger source
            for (const Row& row : rows) {
                const std::string where = std::string(nameOf(instrument)) + ", " + nameOf(trigger) + ", cut at " +
                    std::to_string(row.cut) + "%, later " + std::to_string(row.later) + "%";
                const Record unchanged = take(trigger, row.cut, Change::None, row.cut);
                const Record changed = take(trigger, row.cut, row.change, row.later);
                const auto index = static_cast<std::uint64_t>(std::llround(kLength * row.cut / 100.0));
                EXPECT_EQ(unchanged.info.triggerSampleIndex, index) << where;
                EXPECT_EQ(changed.info.triggerSampleIndex, index) << where;
                EXPECT_EQ(changed.sample0FromFirst(), unchanged.sample0FromFirst()) << where;
                EXPECT_LT(std::abs(unchanged.sample0FromFirst()), 200) << where;
            }
        }
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        emu_.reset();
    }
}

}  // namespace

// Every index of the header counts from the header's own first sample: its first-sample
// stamp plus the trigger index is the acquisition record's trigger stamp, plus the event-6
// index the stamp of the instrument's IF power trigger, within one IQ sample; an event that
// did not occur reads 0. Records of 4,096 samples, free running and cut at the IF power
// trigger, at three bandwidths and three trigger positions.
TEST_F(RecordTiming, TheHeadersFirstSampleStampPlusEachIndexIsThatEventsStamp)
{
    constexpr int kSamples = 4096;
    for (const Instrument instrument : {Instrument::Simulated, Instrument::Emulated300, Instrument::Emulated500}) {
        connect(instrument);
        ASSERT_EQ(IQBLK_SetIQRecordLength(kSamples), noError);
        for (const double bandwidth : {40e6, 20e6, 5e6}) {
            ASSERT_EQ(IQBLK_SetIQBandwidth(bandwidth), noError);
            double rate = 0;
            ASSERT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
            // ADC periods of one IQ sample.
            const double tolerance = 112e6 / rate;
            for (const Trigger trigger : {Trigger::FreeRun, Trigger::IFPower}) {
                if (instrument == Instrument::Simulated && trigger != Trigger::FreeRun)
                    continue;  // the simulated instrument has no trigger source
                for (const double position : {10.0, 50.0, 90.0}) {
                    const std::string where = std::string(nameOf(instrument)) + ", " + std::to_string(bandwidth / 1e6) +
                        " MHz, " + nameOf(trigger) + ", trigger at " + std::to_string(position) + "%";
                    const Record r = take(trigger, position, Change::None, position, kSamples);
                    const IQBLK_HEADER& h = r.header;
                    EXPECT_EQ(h.firstSampleTimestamp, r.info.sample0Timestamp) << where;
                    const auto at = [&](uint16_t index) { return static_cast<double>(h.firstSampleTimestamp + index); };
                    EXPECT_NEAR(at(h.triggerIndex), static_cast<double>(r.info.triggerTimestamp), tolerance) << where;
                    EXPECT_EQ(h.statusWord & (1u << 8), 0u) << where;
                    EXPECT_EQ(h.event8Index, 0u) << where;
                    if (trigger == Trigger::IFPower) {
                        EXPECT_NE(h.statusWord & (1u << 6), 0u) << where;
                        EXPECT_NEAR(at(h.event6Index), static_cast<double>(r.ifPowerTriggerStamp), tolerance) << where;
                    } else {
                        EXPECT_EQ(h.event6Index, 0u) << where;
                    }
                }
            }
        }
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        emu_.reset();
    }
}
