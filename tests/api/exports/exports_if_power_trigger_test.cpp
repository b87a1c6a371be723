// The instrument's IF power trigger through the C exports, on the emulated 300 and 500/600
// instruments: the level and edge set by the exports decide whether the tone switched on or
// off while armed triggers, and a triggered IQ block is cut at its trigger position.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

constexpr double kToneDbm = -10.0;
constexpr double kToneAdcHz = 29e6;  // 1 MHz from the digital IF: inside the IQ band
constexpr double kNone = -std::numeric_limits<double>::infinity();
constexpr int kLength = 4000;
constexpr std::uint32_t kFramesOfARecord = 2 * kLength * 8 / 8178 + 2;
// Frames counted as they arrive, a transfer (16) before the consumers take them: after a
// record's frames and two transfers more a record's history is filled.
constexpr std::uint32_t kFramesToArm = kFramesOfARecord + 2 * 16;

enum class Family { F300, F500 };
const char* nameOf(Family f) { return f == Family::F300 ? "emulated 300" : "emulated 500/600"; }

// Complex samples of iq in [from, to) on the wrong side of a trigger at `trigger`: with the
// tone before (toneOn false) or after it (toneOn true) a quarter of the peak power or more, and
// without it less than a hundredth; the IQ filter's step response around the trigger is left.
int wrongSide(const std::vector<float>& iq, int from, int to, int trigger, bool toneOn)
{
    constexpr int kSettle = 40;
    std::vector<double> power;
    for (int k = from; k < to; ++k)
        power.push_back(double(iq[2 * k]) * iq[2 * k] + double(iq[2 * k + 1]) * iq[2 * k + 1]);
    const double peak = *std::max_element(power.begin(), power.end());
    int wrong = 0;
    for (int k = from; k < to; ++k) {
        if (std::abs(k - trigger) < kSettle)
            continue;
        const double p = power[static_cast<std::size_t>(k - from)];
        wrong += (k > trigger) == toneOn ? p < peak / 4 : p > peak / 100;
    }
    return wrong;
}

class IFPowerTrigger : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        emu_.reset();
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        FrameStatsEnable(0);
    }
    void connect(Family family)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = family == Family::F300 ? 0 : 1;
        // FPGA versions a file header can name.
        if (family == Family::F300)
            cfg.fpgaVersion300 = 0x0207;
        else
            cfg.board500 = kvx::emu::Board500 {};
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        emu_->instrument().setRealTimePacing(true);
        model_ = emu_->instrument().useFamilySignalModel();
        KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(0), noError);
        ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
        ASSERT_EQ(FrameStatsEnable(1), noError);
    }
    void disconnect()
    {
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        emu_.reset();
        model_.reset();
    }
    // Until the run has passed `frames` more frames.
    static void waitFrames(std::uint32_t frames)
    {
        std::uint32_t header[3], counters[7] = {};
        std::uint64_t stamps[2], times[4];
        ASSERT_EQ(FrameStatsGetData(header, counters, stamps, times), noError);
        const std::uint32_t until = counters[0] + frames;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (FrameStatsGetData(header, counters, stamps, times) == noError && counters[0] < until) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run passed " << counters[0] << " frames of " << until;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The tone's power as the records give it (dBm): the levels are set against it.
    double toneDbm()
    {
        model_->setTone(kToneDbm, kToneAdcHz);
        EXPECT_EQ(TRIG_SetTriggerMode(0), noError);
        EXPECT_EQ(DEVICE_Run(), noError);
        bool ready = false;
        for (int i = 0; i < 30 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(1000, &ready), noError);
        std::vector<float> iq(2 * kLength);
        int n = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, kLength), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
        double sum = 0;
        for (const float v : iq)
            sum += double(v) * v;
        // Peak volts into 50 ohms.
        return 10 * std::log10(sum / kLength / 100.0 * 1e3);
    }
    // The trigger armed on the IF power at `level` for `transition`, and the tone switched
    // from `before` to `after` once the detector has seen it.
    void arm(double level, std::uint32_t transition, double position, double before)
    {
        model_->setTone(before, kToneAdcHz);
        ASSERT_EQ(TRIG_SetTriggerMode(1), noError);
        ASSERT_EQ(TRIG_SetTriggerSource(TRIGSRC_IFPOWER), noError);
        ASSERT_EQ(TRIG_SetTriggerTransition(transition), noError);
        ASSERT_EQ(TRIG_SetIFPowerTriggerLevel(level), noError);
        ASSERT_EQ(TRIG_SetTriggerPositionPercent(position), noError);
    }

    // The triggered record of the run under way once the tone is switched to `after`: ready,
    // cut with its trigger index at `position`, the IF power and trigger events set.
    void expectCutAt(double position, double after, bool toneOn, std::vector<float>* iq, const std::string& where)
    {
        model_->setTone(after, kToneAdcHz);
        bool ready = false;
        for (int i = 0; i < 30 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(1000, &ready), noError);
        ASSERT_TRUE(ready) << where;
        iq->assign(2 * kLength, 0.0f);
        int n = 0;
        ASSERT_EQ(IQBLK_GetIQData(iq->data(), &n, kLength), noError);
        ASSERT_EQ(n, kLength);
        IQBLK_ACQINFO info {};
        ASSERT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
        const auto index = static_cast<int>(std::llround(kLength * position / 100.0));
        EXPECT_EQ(info.triggerSampleIndex, static_cast<std::uint64_t>(index)) << where;
        EXPECT_EQ(wrongSide(*iq, 0, kLength, index, toneOn), 0) << where;
        bool occurred = false;
        std::uint64_t stamp = 0;
        EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_IFPOWER_TRIGGER, &occurred, &stamp), noError);
        EXPECT_TRUE(occurred) << where;
        EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_TRIGGER, &occurred, &stamp), noError);
        EXPECT_TRUE(occurred) << where;
        EXPECT_EQ(stamp, info.triggerTimestamp) << where;
    }
    // Reads both events, which clears them.
    static void clearEvents()
    {
        bool occurred = false;
        std::uint64_t stamp = 0;
        for (const std::uint32_t event : {DEVEVENT_TRIGGER, DEVEVENT_IFPOWER_TRIGGER})
            EXPECT_EQ(DEVICE_GetEventStatus(event, &occurred, &stamp), noError);
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModelBase> model_;
};

// Per family: a level below the tone triggers on the edge selected and the record is cut
// with its trigger index where the tone starts or stops; a level above the tone, or the
// other edge, never triggers.
TEST_F(IFPowerTrigger, ATriggeredIQBlockIsCutWhereTheIFPowerCrossesTheLevelOnTheSelectedEdge)
{
    struct Row {
        Family family;
        double level;  // dB from the tone
        std::uint32_t transition;
        bool toneOn;  // the tone is switched on (else off) while armed
        bool fires;
        double position;
    };
    const Row rows[] = {
        {Family::F300, -10, TRIGTRANS_LH, true, true, 25},      {Family::F300, 10, TRIGTRANS_LH, true, false, 25},
        {Family::F300, -10, TRIGTRANS_EITHER, false, true, 50}, {Family::F500, -10, TRIGTRANS_HL, false, true, 75},
        {Family::F500, -10, TRIGTRANS_LH, false, false, 50},    {Family::F500, 10, TRIGTRANS_EITHER, true, false, 50},
    };
    for (const Family family : {Family::F300, Family::F500}) {
        connect(family);
        const double tone = toneDbm();
        for (const Row& row : rows) {
            if (row.family != family)
                continue;
            const std::string where = std::string(nameOf(family)) + ", level " + std::to_string(row.level) +
                " dB from the tone" + ", transition " + std::to_string(row.transition) +
                (row.toneOn ? ", tone on" : ", tone off");
            arm(tone + row.level, row.transition, row.position, row.toneOn ? kNone : kToneDbm);
            bool occurred = false;
            std::uint64_t stamp = 0;
            for (const std::uint32_t event : {DEVEVENT_TRIGGER, DEVEVENT_IFPOWER_TRIGGER})
                EXPECT_EQ(DEVICE_GetEventStatus(event, &occurred, &stamp), noError);  // cleared
            ASSERT_EQ(DEVICE_Run(), noError);
            waitFrames(kFramesToArm);
            bool ready = true;
            EXPECT_EQ(IQBLK_WaitForIQDataReady(0, &ready), noError);
            EXPECT_FALSE(ready) << where;
            model_->setTone(row.toneOn ? kToneDbm : kNone, kToneAdcHz);
            if (!row.fires) {
                waitFrames(kFramesToArm);
                EXPECT_EQ(IQBLK_WaitForIQDataReady(0, &ready), noError);
                EXPECT_FALSE(ready) << where;
                for (const std::uint32_t event : {DEVEVENT_TRIGGER, DEVEVENT_IFPOWER_TRIGGER}) {
                    EXPECT_EQ(DEVICE_GetEventStatus(event, &occurred, &stamp), noError);
                    EXPECT_FALSE(occurred) << where << ", event " << event;
                }
                EXPECT_EQ(DEVICE_Stop(), noError);
                continue;
            }
            for (int i = 0; i < 30 && !ready; ++i)
                EXPECT_EQ(IQBLK_WaitForIQDataReady(1000, &ready), noError);
            ASSERT_TRUE(ready) << where;
            std::vector<float> iq(2 * kLength);
            int n = 0;
            ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, kLength), noError);
            ASSERT_EQ(n, kLength);
            IQBLK_ACQINFO info {};
            ASSERT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
            const auto index = static_cast<int>(std::llround(kLength * row.position / 100.0));
            EXPECT_EQ(info.triggerSampleIndex, static_cast<std::uint64_t>(index)) << where;
            EXPECT_EQ(wrongSide(iq, 0, kLength, index, row.toneOn), 0) << where;
            // Armed, the instrument's trigger is both the IF power event and the trigger the
            // record was cut at.
            EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_IFPOWER_TRIGGER, &occurred, &stamp), noError);
            EXPECT_TRUE(occurred) << where;
            EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_TRIGGER, &occurred, &stamp), noError);
            EXPECT_TRUE(occurred) << where;
            EXPECT_EQ(stamp, info.triggerTimestamp) << where;
            EXPECT_EQ(DEVICE_Stop(), noError);
        }
        disconnect();
    }
}

// A triggered IQ stream marks the trigger where the tone starts or stops, and a triggered IF
// file begins with the frame of the trigger, the tone on its side of the trigger's sample.
TEST_F(IFPowerTrigger, ATriggeredIQStreamAndIFFileBeginAtTheIFPowerTrigger)
{
    enum class Output { IQStream, IFFile };
    struct Row {
        Family family;
        Output output;
        std::uint32_t transition;
        bool toneOn;
    };
    const Row rows[] = {
        {Family::F300, Output::IQStream, TRIGTRANS_LH, true},
        {Family::F300, Output::IFFile, TRIGTRANS_EITHER, false},
        {Family::F500, Output::IQStream, TRIGTRANS_HL, false},
        {Family::F500, Output::IFFile, TRIGTRANS_LH, true},
    };
    for (const Family family : {Family::F300, Family::F500}) {
        connect(family);
        const double tone = toneDbm();
        for (const Row& row : rows) {
            if (row.family != family)
                continue;
            const std::string where = std::string(nameOf(family)) +
                (row.output == Output::IQStream ? ", IQ stream" : ", IF file") + ", transition " +
                std::to_string(row.transition) + (row.toneOn ? ", tone on" : ", tone off");
            arm(tone - 10, row.transition, 50, row.toneOn ? kNone : kToneDbm);
            ASSERT_EQ(DEVICE_Run(), noError);
            if (row.output == Output::IQStream) {
                ASSERT_EQ(IQSTREAM_SetAcqBandwidth(10e6), noError);
                ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(8192), noError);
                std::uint32_t size = 0;
                ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
                const int kRead = static_cast<int>(size);
                ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
                ASSERT_EQ(IQSTREAM_Start(), noError);
                // Reads until one holds a trigger, then one more: the samples around it.
                std::vector<float> iq, block(2 * kRead);
                int trigger = -1, triggers = 0;
                for (int read = 0; read < 400 && (trigger < 0 || int(iq.size()) < 2 * (trigger + kRead)); ++read) {
                    bool ready = false;
                    for (int i = 0; i < 400 && !ready; ++i)
                        ASSERT_EQ(IQSTREAM_WaitForIQDataReady(50, &ready), noError);
                    ASSERT_TRUE(ready) << where;
                    std::int32_t n = 0;
                    IQSTREAM_CLIENTINFO info {};
                    ASSERT_EQ(IQSTREAM_GetIQData(block.data(), &n, &info), noError);
                    ASSERT_EQ(n, kRead) << where;
                    if (info.triggerCount > 0 && trigger < 0)
                        trigger = int(iq.size() / 2) + info.triggerIndices[0];
                    triggers += info.triggerCount;
                    iq.insert(iq.end(), block.begin(), block.end());
                    if (read == 1)
                        model_->setTone(row.toneOn ? kToneDbm : kNone, kToneAdcHz);
                }
                EXPECT_EQ(IQSTREAM_Stop(), noError);
                ASSERT_GE(trigger, kRead) << where;
                ASSERT_GE(iq.size(), 2u * (trigger + kRead)) << where;
                EXPECT_EQ(triggers, 1) << where;
                EXPECT_EQ(wrongSide(iq, trigger - kRead, trigger + kRead, trigger, row.toneOn), 0) << where;
            } else {
                ASSERT_EQ(IFSTREAM_SetDiskFilePath(root_.path().string().c_str()), noError);
                ASSERT_EQ(IFSTREAM_SetDiskFilenameBase("trig"), noError);
                ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(IFSTREAM_SUFFIX_NONE), noError);
                ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_FILE_FRAMED), noError);
                ASSERT_EQ(IFSTREAM_SetDiskFileLength(1), noError);
                ASSERT_EQ(IFSTREAM_SetDiskFileCount(1), noError);
                ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
                waitFrames(kFramesToArm);
                model_->setTone(row.toneOn ? kToneDbm : kNone, kToneAdcHz);
                bool active = true;
                for (int i = 0; i < 4000 && active; ++i) {
                    ASSERT_EQ(IFSTREAM_GetActiveStatus(&active), noError);
                    if (active)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ASSERT_FALSE(active) << where;
                std::ifstream in(root_.path() / "trig.q7f", std::ios::binary);
                const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                constexpr std::size_t kHeader = 16384, kFrame = 16384, kSamples = 8178;
                ASSERT_GE(file.size(), kHeader + kFrame) << where;
                const auto word = [&](std::size_t at) {
                    return static_cast<std::uint16_t>(static_cast<unsigned char>(file[at]) |
                                                      static_cast<unsigned char>(file[at + 1]) << 8);
                };
                const std::size_t footer = kHeader + 2 * kSamples;
                ASSERT_TRUE(word(footer + 18) & (1u << 7)) << where;
                const std::size_t trigger = word(footer + 14);
                ASSERT_LT(trigger, kSamples) << where;
                // From the trigger's sample on, the tone is there or gone as its edge says.
                int peak = 0;
                for (std::size_t k = trigger; k < kSamples; ++k)
                    peak = std::max(peak, std::abs(int(static_cast<std::int16_t>(word(kHeader + 2 * k)))));
                if (row.toneOn) {
                    EXPECT_GT(peak, 1000) << where;
                } else {
                    EXPECT_LT(peak, 1000) << where;
                }
            }
            bool occurred = false;
            std::uint64_t stamp = 0;
            EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_IFPOWER_TRIGGER, &occurred, &stamp), noError);
            EXPECT_TRUE(occurred) << where;
            EXPECT_EQ(DEVICE_Stop(), noError);
        }
        disconnect();
    }
}

// The power of iq's complex samples in [from, to), in dBm as toneDbm reads it.
double dbmOf(const std::vector<float>& iq, int from, int to)
{
    double sum = 0;
    for (int k = from; k < to; ++k)
        sum += double(iq[2 * k]) * iq[2 * k] + double(iq[2 * k + 1]) * iq[2 * k + 1];
    return 10 * std::log10(sum / (to - from) / 100.0 * 1e3);
}

// Per family: the trigger mode, source, edge and IF power level set while frames already
// flow (the instrument running free, or kept running by GLW) are applied by the next
// DEVICE_Run without a stop: the record is cut where the tone crosses the level on the edge
// set, at the trigger position, and the IF power event is set.
TEST_F(IFPowerTrigger, TriggerSettingsMadeWhileFramesFlowApplyToTheNextRun)
{
    enum class Keeper { FreeRun, GLW };
    struct Row {
        Family family;
        Keeper keeper;
        std::uint32_t transition;
        bool toneOn;
        double position;
    };
    const Row rows[] = {
        {Family::F300, Keeper::FreeRun, TRIGTRANS_LH, true, 25},
        {Family::F300, Keeper::GLW, TRIGTRANS_HL, false, 75},
        {Family::F500, Keeper::FreeRun, TRIGTRANS_EITHER, false, 50},
        {Family::F500, Keeper::GLW, TRIGTRANS_LH, true, 50},
    };
    for (const Family family : {Family::F300, Family::F500}) {
        connect(family);
        const double tone = toneDbm();
        for (const Row& row : rows) {
            if (row.family != family)
                continue;
            const std::string where = std::string(nameOf(family)) +
                (row.keeper == Keeper::GLW ? ", GLW running" : ", running free") + ", transition " +
                std::to_string(row.transition) + (row.toneOn ? ", tone on" : ", tone off");
            model_->setTone(row.toneOn ? kNone : kToneDbm, kToneAdcHz);
            ASSERT_EQ(TRIG_SetTriggerMode(0), noError);
            ASSERT_EQ(TRIG_SetTriggerSource(TRIGSRC_EXTERNAL), noError);
            if (row.keeper == Keeper::GLW) {
                ASSERT_EQ(GLW_SetParameters(10e6, 100e3, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -100.0, true, 1.0, false),
                          noError);
                ASSERT_EQ(GLW_Configure(true, true), noError);
                ASSERT_EQ(GLW_SetEnable(true), noError);
            }
            ASSERT_EQ(DEVICE_Run(), noError);
            waitFrames(kFramesToArm);
            // Set while the frames flow, and applied by the next run.
            arm(tone - 10, row.transition, row.position, row.toneOn ? kNone : kToneDbm);
            clearEvents();
            ASSERT_EQ(DEVICE_Run(), noError);
            waitFrames(kFramesToArm);
            bool ready = true;
            EXPECT_EQ(IQBLK_WaitForIQDataReady(0, &ready), noError);
            EXPECT_FALSE(ready) << where;
            std::vector<float> iq;
            expectCutAt(row.position, row.toneOn ? kToneDbm : kNone, row.toneOn, &iq, where);
            if (row.keeper == Keeper::GLW) {
                EXPECT_EQ(GLW_SetEnable(false), noError);
            }
            EXPECT_EQ(DEVICE_Stop(), noError);
        }
        disconnect();
    }
}

// Per family: after an armed run cut where the tone crossed the level, the level raised while
// the instrument runs is the one the next DEVICE_Run's record is cut at: the tone switched on
// weakly (above the old level, below the new one) cuts nothing and raises no event; switched
// to its full power it cuts the record there.
TEST_F(IFPowerTrigger, ALevelChangedWhileRunningCutsTheNextRunsRecordAtTheNewLevel)
{
    constexpr double kWeak = kToneDbm - 25;
    for (const Family family : {Family::F300, Family::F500}) {
        connect(family);
        const double tone = toneDbm();
        const std::string where = nameOf(family);
        arm(tone - 35, TRIGTRANS_LH, 50, kNone);
        clearEvents();
        ASSERT_EQ(DEVICE_Run(), noError);
        waitFrames(kFramesToArm);
        std::vector<float> iq;
        ASSERT_NO_FATAL_FAILURE(expectCutAt(50, kWeak, true, &iq, where + ", first run"));
        EXPECT_NEAR(dbmOf(iq, kLength / 2 + 40, kLength), tone - 25, 3.0) << where << ", first run";

        // Without a stop: the level raised, then a new run.
        model_->setTone(kNone, kToneAdcHz);
        waitFrames(kFramesToArm);
        ASSERT_EQ(TRIG_SetIFPowerTriggerLevel(tone - 10), noError);
        clearEvents();
        ASSERT_EQ(DEVICE_Run(), noError);
        waitFrames(kFramesToArm);
        model_->setTone(kWeak, kToneAdcHz);
        waitFrames(kFramesToArm);
        bool ready = true;
        EXPECT_EQ(IQBLK_WaitForIQDataReady(0, &ready), noError);
        EXPECT_FALSE(ready) << where << ": cut at the old level";
        bool occurred = true;
        std::uint64_t stamp = 0;
        EXPECT_EQ(DEVICE_GetEventStatus(DEVEVENT_IFPOWER_TRIGGER, &occurred, &stamp), noError);
        EXPECT_FALSE(occurred) << where << ": the weak tone crossed the level in force";
        ASSERT_NO_FATAL_FAILURE(expectCutAt(50, kToneDbm, true, &iq, where + ", second run"));
        EXPECT_NEAR(dbmOf(iq, 0, kLength / 2 - 40), tone - 25, 3.0) << where << ", before the trigger";
        EXPECT_NEAR(dbmOf(iq, kLength / 2 + 40, kLength), tone, 3.0) << where << ", after the trigger";
        double level = 0;
        EXPECT_EQ(TRIG_GetIFPowerTriggerLevel(&level), noError);
        EXPECT_DOUBLE_EQ(level, tone - 10);
        EXPECT_EQ(DEVICE_Stop(), noError);
        disconnect();
    }
}

}  // namespace
