// The swept IQ exports and the connection object's swept IQ configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "consumers/swept/IQSweptController.hpp"
#include "tests/support/instruments.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

std::uint64_t addressOf(SweptIQConfigRecord& r)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r));
}

class SweptExports : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SetSimMode(), noError); }
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }
    static KVX_API::cDataManager& dm() { return *KVX_API::cDataManager::Instance(); }

    kvx::test::ScopedRoot root_;
    std::vector<double> freqs_ {1e9, 2e9, 3e9};
    std::vector<double> bws_ {5e6, 5e6, 5e6};
};

TEST(SweptExportsNoConnection, Answer101)
{
    kvx::test::ScopedRoot root;
    uint32_t mode = 0;
    EXPECT_EQ(UseAutoStepping(false, 0), errorNotConnected);
    EXPECT_EQ(SetSweptIQMode(1), errorNotConnected);
    EXPECT_EQ(GetSweptIQMode(&mode), errorNotConnected);
}

TEST_F(SweptExports, ModeIsStoredAndNullOutputAnswers302)
{
    uint32_t mode = 7;
    EXPECT_EQ(GetSweptIQMode(&mode), noError);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(SetSweptIQMode(1), noError);
    EXPECT_EQ(GetSweptIQMode(&mode), noError);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(GetSweptIQMode(nullptr), errorParameter);
}

TEST_F(SweptExports, ShutDownAnswers0EvenWhenNeverEntered)
{
    EXPECT_EQ(UseAutoStepping(false, 0), noError);
    SweptIQConfigRecord r {1, 3, freqs_.data(), bws_.data()};
    EXPECT_EQ(UseAutoStepping(false, addressOf(r)), noError);
    EXPECT_FALSE(dm().HasSweptIQConfig());
    // Enabled with no record is a shut-down too.
    EXPECT_EQ(UseAutoStepping(true, 0), noError);
}

TEST_F(SweptExports, RecordsAreCheckedAndCopied)
{
    SweptIQConfigRecord good {1, 3, freqs_.data(), bws_.data()};
    ASSERT_EQ(UseAutoStepping(true, addressOf(good)), noError);
    EXPECT_TRUE(dm().HasSweptIQConfig());
    EXPECT_EQ(dm().SweptIQExpectedFrequency(), 1e9);
    // The lists were copied: the caller may reuse its arrays.
    freqs_[0] = 9e9;
    EXPECT_EQ(dm().SweptIQExpectedFrequency(), 1e9);

    struct Case {
        const char* name;
        SweptIQConfigRecord record;
    };
    // Claimed points without the lists: refused, the configuration in force stays.
    for (const Case& c :
         {Case {"null frequencies", {1, 3, nullptr, bws_.data()}},
          Case {"null bandwidths", {1, 3, freqs_.data(), nullptr}}, Case {"both null", {2, 1, nullptr, nullptr}}}) {
        SweptIQConfigRecord r = c.record;
        EXPECT_EQ(UseAutoStepping(true, addressOf(r)), errorParameter) << c.name;
        EXPECT_TRUE(dm().HasSweptIQConfig()) << c.name;
        EXPECT_EQ(dm().SweptIQExpectedFrequency(), 1e9) << c.name;
    }
    // The old form is accepted and does not take lists.
    SweptIQConfigRecord old {0, 3, nullptr, nullptr};
    EXPECT_EQ(UseAutoStepping(true, addressOf(old)), noError);
    EXPECT_TRUE(dm().HasSweptIQConfig());
    EXPECT_EQ(dm().SweptIQExpectedFrequency(), 1e9);
    // No centre frequencies: 302 and swept IQ ends.
    SweptIQConfigRecord empty {1, 0, freqs_.data(), bws_.data()};
    EXPECT_EQ(UseAutoStepping(true, addressOf(empty)), errorParameter);
    EXPECT_FALSE(dm().HasSweptIQConfig());
}

TEST_F(SweptExports, ResultCountAndTakingWithoutResults)
{
    std::uint32_t count = 5;
    EXPECT_EQ(dm().GetSweptIQResultCount(&count), noError);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dm().GetSweptIQResultCount(nullptr), errorParameter);
    // Not running: the controller's code.
    EXPECT_EQ(dm().TakeSweptIQResult(0), 3014);
    EXPECT_EQ(dm().SweptIQHeldResult(), nullptr);
    bool ready = true;
    EXPECT_EQ(dm().SweptIQWaitForResult(0, &ready), 3014);
    EXPECT_FALSE(ready);
    EXPECT_EQ(dm().SweptIQWaitForResult(0, nullptr), errorParameter);
}

TEST_F(SweptExports, StartStopAndResumeInContinuousMode)
{
    ASSERT_EQ(SetSweptIQMode(1), noError);
    SweptIQConfigRecord r {1, 3, freqs_.data(), bws_.data()};
    ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    ASSERT_EQ(dm().SweptIQStartAcquisitions({}, 0), noError);
    EXPECT_TRUE(dm().SweptIQContinuousRunning());
    // A second start without a new configuration only resumes the running sweep.
    ASSERT_EQ(dm().SweptIQStartAcquisitions({}, 0), noError);
    EXPECT_TRUE(dm().SweptIQContinuousRunning());
    EXPECT_EQ(dm().ResetSweptIQ(), noError);
    EXPECT_FALSE(dm().SweptIQContinuousRunning());
    // After a reset a start runs the sweep again.
    ASSERT_EQ(dm().SweptIQStartAcquisitions({}, 1), noError);
    EXPECT_TRUE(dm().SweptIQContinuousRunning());
    EXPECT_EQ(dm().SweptIQExpectedFrequency(), 2e9);
    // Disconnect (TearDown) stops the running controller.
}

// Ending swept IQ puts the list's last centre and bandwidth back as the client's settings.
// A list whose last step could not be put back is refused when it is set, so the client's
// settings never read a value the setters refuse.
TEST_F(SweptExports, EndingPutsTheLastStepBackAndNeverAValueOutOfRange)
{
    struct Row {
        const char* name;
        double lastCentre, lastBandwidth;
        ReturnStatus answer;  // of the list
        double centre, bandwidth;  // after the end
    };
    constexpr double kCentre = 1.5e9, kBandwidth = 20e6;
    const Row rows[] = {
        {"both put back", 2e9, 10e6, noError, 2e9, 10e6},
        {"centre beyond the range", 1e13, 10e6, errorParameter, kCentre, kBandwidth},
        {"bandwidth of 0", 2e9, 0.0, errorParameter, kCentre, kBandwidth},
        {"neither", 1e13, -1.0, errorParameter, kCentre, kBandwidth},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError) << row.name;
        ASSERT_EQ(IQBLK_SetIQBandwidth(kBandwidth), noError) << row.name;
        double freqs[2] = {1e9, row.lastCentre}, bws[2] = {5e6, row.lastBandwidth};
        SweptIQConfigRecord r {1, 2, freqs, bws};
        ASSERT_EQ(UseAutoStepping(true, addressOf(r)), row.answer) << row.name;
        EXPECT_EQ(dm().HasSweptIQConfig(), row.answer == noError) << row.name;
        EXPECT_EQ(UseAutoStepping(false, 0), noError) << row.name;
        EXPECT_FALSE(dm().HasSweptIQConfig()) << row.name;
        double centre = 0, bandwidth = 0;
        EXPECT_EQ(CONFIG_GetCenterFreq(&centre), noError);
        EXPECT_EQ(IQBLK_GetIQBandwidth(&bandwidth), noError);
        EXPECT_EQ(centre, row.centre) << row.name;
        EXPECT_EQ(bandwidth, row.bandwidth) << row.name;
        // Ended: a second end has nothing to put back.
        EXPECT_EQ(UseAutoStepping(false, 0), noError) << row.name;
    }
}

// The emulated 300-family instrument, connected through the exports.
class SweptEmulated : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        inst().setReg(1, 5);  // board revision
        inst().setReg(2, 0x0100);  // FPGA firmware 1.0
        inst().setReg(22, 0x7);  // LO1, LO2 and reference clock locked
        // Steps follow each other in sample time, as the instrument runs its register stream.
        inst().setPacedRegisterStream(true);
        ASSERT_EQ(DEVICE_Connect(0), noError);
    }
    void TearDown() override
    {
        EXPECT_EQ(UseAutoStepping(false, 0), noError);
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }
    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    static KVX_API::cDataManager& dm() { return *KVX_API::cDataManager::Instance(); }
    // Records of 1000 samples at 1.0, 1.5 and 2.0 GHz.
    void useThreeSteps()
    {
        SweptIQConfigRecord r {1, 3, freqs.data(), bws.data()};
        ASSERT_EQ(IQBLK_SetIQRecordLength(1000), noError);
        ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    }

    std::vector<double> freqs {1.0e9, 1.5e9, 2.0e9};
    std::vector<double> bws {5e6, 5e6, 5e6};
    kvx::test::ScopedRoot root_;
    // Settling and lock waits pass at once.
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock useClock_ {clock_};
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// Three frequencies: each step is tuned in its own FrameDescriptor transaction and its
// frames are told apart by that descriptor.
TEST_F(SweptEmulated, ThreeFrequenciesInOrderForSeveralRounds)
{
    ASSERT_NO_FATAL_FAILURE(useThreeSteps());
    auto& d = dm();
    ASSERT_EQ(d.StartFrameTransfer(), noError);
    ASSERT_EQ(d.SweptIQStartAcquisitions({}, 0), noError);
    std::vector<double> got;
    for (int tries = 0; got.size() < 9 && tries < 100; ++tries) {
        const int st = d.TakeSweptIQResult(100);
        const KVX_API::IQResult* res = d.SweptIQHeldResult();
        if (res == nullptr)
            continue;
        EXPECT_EQ(st, noError);
        EXPECT_EQ(res->iq.GetSize(), 1000u);
        EXPECT_EQ(res->acquisitionStatus, 0u);
        EXPECT_EQ(res->frequency, d.SweptIQExpectedFrequency());
        got.push_back(res->frequency);
        d.SweptIQFinishedResult();
    }
    EXPECT_EQ(got, (std::vector<double> {1.0e9, 1.5e9, 2.0e9, 1.0e9, 1.5e9, 2.0e9, 1.0e9, 1.5e9, 2.0e9}));
}

// A step whose LO does not lock answers 3009 and leaves the tuning to be done again; the
// next preparation tunes and builds the step's set-up.
TEST_F(SweptEmulated, FailedStepSetUpAnswersItsStatusAndTunesAgain)
{
    auto& d = dm();
    std::unique_ptr<KVX_API::MeasurementConfigBase> step;
    std::int64_t adc = -1, pre = -1;
    bool changed = false;
    inst().setReg(22, 0x0);  // LO1 unlocked
    EXPECT_EQ(d.PrepareHwForSweptIQAcquisition(step, &adc, &pre, 1.2e9, 5e6, 1000, 0, &changed), 3009);
    EXPECT_FALSE(step);
    EXPECT_TRUE(d.Path().CenterFreqDirty());
    inst().setReg(22, 0x7);
    ASSERT_EQ(d.PrepareHwForSweptIQAcquisition(step, &adc, &pre, 1.2e9, 5e6, 1000, 0, &changed), noError);
    EXPECT_FALSE(d.Path().CenterFreqDirty());
    EXPECT_TRUE(changed);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->frequency, 1.2e9);
    EXPECT_GT(adc, 1000);
    // The same step again: the set-up stands.
    ASSERT_EQ(d.PrepareHwForSweptIQAcquisition(step, &adc, &pre, 1.2e9, 5e6, 1000, 0, &changed), noError);
    EXPECT_FALSE(changed);
    EXPECT_EQ(d.PrepareHwForSweptIQAcquisition(step, nullptr, &pre, 1.2e9, 5e6, 1000, 0, &changed), errorParameter);
}

// A step whose centre or bandwidth the setters refuse is not set up, whichever list it came
// from: nothing is tuned, the client's settings stay, and no record can be labelled with it.
TEST_F(SweptEmulated, AStepOutOfRangeIsNotSetUp)
{
    auto& d = dm();
    ASSERT_EQ(CONFIG_SetCenterFreq(1.4e9), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
    double maxCentre = 0, maxBandwidth = 0;
    ASSERT_EQ(CONFIG_GetMaxCenterFreq(&maxCentre), noError);
    ASSERT_EQ(IQBLK_GetMaxIQBandwidth(&maxBandwidth), noError);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> steps[] = {{maxCentre + 1e9, 5e6},    {0.0, 5e6},   {nan, 5e6},
                                               {1.2e9, 2 * maxBandwidth}, {1.2e9, 0.0}, {1.2e9, nan}};
    for (const auto& [centre, bandwidth] : steps) {
        SCOPED_TRACE(::testing::Message() << centre << " Hz, " << bandwidth << " Hz");
        std::unique_ptr<KVX_API::MeasurementConfigBase> step;
        std::int64_t adc = -1, pre = -1;
        bool changed = false;
        EXPECT_EQ(d.PrepareHwForSweptIQAcquisition(step, &adc, &pre, centre, bandwidth, 1000, 0, &changed),
                  errorParameter);
        EXPECT_FALSE(step);
        double cf = 0, bw = 0;
        EXPECT_EQ(CONFIG_GetCenterFreq(&cf), noError);
        EXPECT_EQ(IQBLK_GetIQBandwidth(&bw), noError);
        EXPECT_EQ(cf, 1.4e9);
        EXPECT_EQ(bw, 20e6);
    }
}

// ---- runs and the IQ block readers with a swept configuration -----------------------------

struct Block {
    IQBLK_HEADER header {};
    IQBLK_ACQINFO info {};
    std::vector<float> iq;
    int n = 0;
    ReturnStatus status = noError;
};

// Waits for the block of the run in progress, reads it through the exports and finishes it.
Block readBlock(int length)
{
    Block b;
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    EXPECT_EQ(GetIQHeader(&b.header), noError);
    EXPECT_EQ(IQBLK_GetIQAcqInfo(&b.info), noError);
    b.iq.assign(2 * static_cast<std::size_t>(length), 0.0f);
    b.status = IQBLK_GetIQData(b.iq.data(), &b.n, length);
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    return b;
}

bool allNaN(const Block& b)
{
    return b.n > 0 && std::all_of(b.iq.begin(), b.iq.begin() + 2 * b.n, [](float v) { return std::isnan(v); });
}

bool finiteSignal(const Block& b)
{
    const auto end = b.iq.begin() + 2 * b.n;
    return b.n > 0 && std::all_of(b.iq.begin(), end, [](float v) { return std::isfinite(v); }) &&
        std::any_of(b.iq.begin(), end, [](float v) { return v != 0.0f; });
}

// The simulated instrument has no frames of its own: each step gets a record of the
// simulated tone, handed out run by run through the IQ block readers.
TEST_F(SweptExports, SimulatedInstrumentDeliversEachStep)
{
    SweptIQConfigRecord r {1, 3, freqs_.data(), bws_.data()};
    ASSERT_EQ(IQBLK_SetIQRecordLength(1000), noError);
    ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(DEVICE_Run(), noError);
        const Block b = readBlock(1000);
        EXPECT_EQ(b.status, noError);
        EXPECT_EQ(b.header.centerFrequency, freqs_[run % 3]);
        EXPECT_EQ(b.n, 1000);
        EXPECT_TRUE(finiteSignal(b));
    }
}

// Each run hands out the result of the next frequency of the list; the readers report it
// through the same exports as a plain IQ block.
TEST_F(SweptEmulated, RunsDeliverTheListInOrderThroughTheIQBlockExports)
{
    ASSERT_NO_FATAL_FAILURE(useThreeSteps());
    // Each released result also feeds the sweep timing statistics.
    auto& log = KVX_API::GLOGGER();
    const std::uint64_t mask = log.getCurrentLogMask();
    log.setCurrentLogMask(mask | KVX_API::LOG_SWEEP_TIME | KVX_API::LOG_CF);
    log.resetLog();
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(DEVICE_Run(), noError);
        const Block b = readBlock(1000);
        EXPECT_EQ(b.status, noError);
        EXPECT_EQ(b.header.centerFrequency, freqs[run % 3]);
        EXPECT_EQ(b.header.iqBandwidth, 5e6);
        EXPECT_EQ(b.info.acqStatus, 0u);
        EXPECT_EQ(b.n, 1000);
        EXPECT_TRUE(finiteSignal(b));
    }
    std::string text(1 << 20, '\0');
    log.dumpLogData(text.data(), static_cast<int>(text.size()));
    log.setCurrentLogMask(mask);
    int timed = 0;
    for (auto at = text.find("Delta CF:"); at != std::string::npos; at = text.find("Delta CF:", at + 1))
        ++timed;
    EXPECT_EQ(timed, 6);
    EXPECT_EQ(DEVICE_Stop(), noError);
    std::uint32_t count = 9;
    EXPECT_EQ(dm().GetSweptIQResultCount(&count), noError);
    EXPECT_EQ(count, 0u) << "a stop ends the sweep";
}

// A result of another step than the expected one reads as NaN samples and a header of
// zeros but for the missing-frames bit (the acquisition status says the same), not as an
// error; it stays held until its own step comes round again.
TEST_F(SweptEmulated, AResultOfAnotherStepReadsAsNaNUntilItsStepComesRound)
{
    ASSERT_NO_FATAL_FAILURE(useThreeSteps());
    ASSERT_EQ(DEVICE_Run(), noError);  // the sweep begins at 1.0 GHz
    dm().SweptIQFinishedResult();  // while the reader already expects 1.5 GHz
    Block b = readBlock(1000);
    EXPECT_EQ(b.status, noError);
    EXPECT_EQ(b.header.centerFrequency, 1.5e9);
    EXPECT_EQ(b.header.firstSampleTimestamp, 0u);
    EXPECT_EQ(b.header.statusWord, 0x20);
    EXPECT_EQ(b.info.acqStatus, IQBLK_STATUS_DATA_XFER_ERROR);
    EXPECT_EQ(b.n, 1000);
    EXPECT_TRUE(allNaN(b));
    // 2.0 GHz expected, 1.0 GHz still held.
    std::vector<float> iq(2000);
    int n = 0;
    EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, 1000), noError);
    EXPECT_TRUE(std::isnan(iq[0]) && std::isnan(iq[1999]));
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    // Its own step: the held result is handed out.
    b = readBlock(1000);
    EXPECT_EQ(b.header.centerFrequency, 1.0e9);
    EXPECT_GT(b.header.firstSampleTimestamp, 0u);
    EXPECT_EQ(b.header.statusWord & 0x20, 0);
    EXPECT_TRUE(finiteSignal(b));
    EXPECT_EQ(dm().SweptIQExpectedFrequency(), 1.5e9);
}

// Readers without any result: the wait reports not ready, the acquisition record says 303,
// the header and sample reads answer the controller's code and hand out nothing, and a
// finish without a delivered result keeps the expected step.
TEST_F(SweptEmulated, ReadersWithoutAResult)
{
    std::vector<double> freqs {1.0e9, 1.5e9};
    std::vector<double> bws {5e6, 5e6};
    SweptIQConfigRecord r {1, 2, freqs.data(), bws.data()};
    ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    bool ready = true;
    EXPECT_EQ(IQBLK_WaitForIQDataReady(0, &ready), noError);
    EXPECT_FALSE(ready);
    IQBLK_HEADER h {};
    EXPECT_EQ(GetIQHeader(&h), 3014);
    IQBLK_ACQINFO info {};
    EXPECT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
    EXPECT_EQ(info.acqStatus, 303u);
    std::vector<float> iq(200, 1.0f);
    int n = -1;
    EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, 100), 3014);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, 0), errorParameter);
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    EXPECT_EQ(dm().SweptIQExpectedFrequency(), 1.0e9);
}

// ---- the read forms of a swept step, on every instrument -------------------------------------

class SweptReads : public ::testing::TestWithParam<kvx::test::Instrument> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kvx::test::connectTo(GetParam(), emu_)); }
    void TearDown() override
    {
        EXPECT_EQ(UseAutoStepping(false, 0), noError);
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// Where a read form puts its samples: an interleaved array, or I and Q arrays, each with
// room past the longest count the case expects; the count it reports (-1: none).
struct ReadTarget {
    static constexpr float kUntouched = 12345.0f;
    explicit ReadTarget(std::size_t room) : iq(2 * room, kUntouched), i(room, kUntouched), q(room, kUntouched) {}
    std::vector<float> iq, i, q;
    int count = -1;
    bool split = false;
    // Sample k as read.
    std::complex<float> at(std::size_t k) const
    {
        return split ? std::complex<float>(i[k], q[k]) : std::complex<float>(iq[2 * k], iq[2 * k + 1]);
    }
    // No float past the first n samples was written.
    bool untouchedFrom(std::size_t n) const
    {
        const auto same = [](float v) { return v == kUntouched; };
        if (split)
            return std::all_of(i.begin() + n, i.end(), same) && std::all_of(q.begin() + n, q.end(), same);
        return std::all_of(iq.begin() + 2 * n, iq.end(), same);
    }
};

struct ReadForm {
    const char* name;
    bool older;  // start index and length: a block shorter than the length answers 302
    ReturnStatus (*read)(ReadTarget&, int length);
};

const ReadForm kReadForms[] = {
    {"IQBLK_GetIQData", false, [](ReadTarget& t, int n) { return IQBLK_GetIQData(t.iq.data(), &t.count, n); }},
    {"IQBLK_GetIQDataDeinterleaved", false,
     [](ReadTarget& t, int n) {
         t.split = true;
         return IQBLK_GetIQDataDeinterleaved(t.i.data(), t.q.data(), &t.count, n);
     }},
    {"IQBLK_GetIQDataCplx", false, [](ReadTarget& t, int n) { return IQBLK_GetIQDataCplx(t.iq.data(), &t.count, n); }},
    {"GetIQData", true, [](ReadTarget& t, int n) { return GetIQData(t.iq.data(), 0, n); }},
    {"GetIQDataDeinterleaved", true,
     [](ReadTarget& t, int n) {
         t.split = true;
         return GetIQDataDeinterleaved(t.i.data(), t.q.data(), 0, n);
     }},
    {"GetIQDataCplx", true, [](ReadTarget& t, int n) { return GetIQDataCplx(t.iq.data(), 0, n); }},
    {"library vector", false,
     [](ReadTarget& t, int n) {
         Numa::VecCplx32 v;
         const auto st = static_cast<ReturnStatus>(KVX_API::cDataManager::Instance()->GetIQData(v, n));
         t.count = static_cast<int>(v.size());
         for (std::size_t k = 0; k < v.size(); ++k) {
             t.iq[2 * k] = v[k].real();
             t.iq[2 * k + 1] = v[k].imag();
         }
         return st;
     }},
};

// A swept step's record read with 1, an odd count, the record, twice the record and INT_MAX
// samples by each read form answers as a plain read does: the record's count at most, its
// own samples (those of IQBLK_GetIQData bit for bit), nothing written past them.
TEST_P(SweptReads, EveryFormGivesTheRecordsCountAndWritesNothingPastIt)
{
    constexpr int kRecord = 1000;
    std::vector<double> freqs {1.0e9, 1.005e9};
    std::vector<double> bws {5e6, 5e6};
    SweptIQConfigRecord r {1, 2, freqs.data(), bws.data()};
    ASSERT_EQ(IQBLK_SetIQRecordLength(kRecord), noError);
    ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    const int requests[] = {1, 777, kRecord, 2 * kRecord, INT_MAX};
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(DEVICE_Run(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        std::vector<float> record(2 * kRecord);
        int n = 0;
        ASSERT_EQ(IQBLK_GetIQData(record.data(), &n, kRecord), noError);
        ASSERT_EQ(n, kRecord);
        ASSERT_TRUE(std::all_of(record.begin(), record.end(), [](float v) { return std::isfinite(v); }));
        ASSERT_TRUE(std::any_of(record.begin(), record.end(), [](float v) { return v != 0.0f; }));
        for (const int request : requests) {
            for (const ReadForm& form : kReadForms) {
                SCOPED_TRACE(std::string(form.name) + " of " + std::to_string(request));
                const int expected = std::min(request, kRecord);
                ReadTarget t(2 * kRecord + 8);
                const ReturnStatus st = form.read(t, request);
                if (form.older) {
                    EXPECT_EQ(st, request <= kRecord ? noError : errorParameter);
                } else {
                    EXPECT_EQ(st, noError);
                    EXPECT_EQ(t.count, expected);
                }
                bool same = true;
                for (std::size_t k = 0; k < static_cast<std::size_t>(expected) && same; ++k) {
                    const std::complex<float> v = t.at(k);
                    same = std::memcmp(&record[2 * k], &v, sizeof v) == 0;
                }
                EXPECT_TRUE(same);
                EXPECT_TRUE(t.untouchedFrom(static_cast<std::size_t>(expected)));
            }
        }
        ASSERT_EQ(IQBLK_FinishedIQData(), noError);
    }
}

// The readers answer 303 while another thread is inside one of them: the caller asks again.
template <typename Read> ReturnStatus askingAgain(Read read)
{
    ReturnStatus st = errorDataNotReady;
    for (int i = 0; i < 1000000 && st == errorDataNotReady; ++i) {
        st = read();
        if (st == errorDataNotReady)
            std::this_thread::yield();
    }
    return st;
}

// A client polling the IQ header, the acquisition record, the sample rate, the run state
// and the swept mode on another thread while three sweeps of twelve steps are read costs
// no step: each reads its own record, whole, with no frames missing.
TEST_P(SweptReads, AClientPollingTheIQHeaderMeanwhileCostsNoStep)
{
    constexpr int kRecord = 1000;
    constexpr int kSteps = 12;
    std::vector<double> freqs(kSteps);
    for (int k = 0; k < kSteps; ++k)
        freqs[static_cast<std::size_t>(k)] = 1e9 + 10e6 * k;
    std::vector<double> bws(kSteps, 10e6);
    SweptIQConfigRecord r {1, kSteps, freqs.data(), bws.data()};
    ASSERT_EQ(IQBLK_SetIQRecordLength(kRecord), noError);
    ASSERT_EQ(UseAutoStepping(true, addressOf(r)), noError);
    kvx::test::PollingClient client;
    std::vector<float> iq(2 * kRecord);
    for (int step = 0; step < 3 * kSteps; ++step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(DEVICE_Run(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            ASSERT_EQ(askingAgain([&] { return IQBLK_WaitForIQDataReady(100, &ready); }), noError);
        ASSERT_TRUE(ready);
        IQBLK_HEADER header {};
        ASSERT_EQ(askingAgain([&] { return GetIQHeader(&header); }), noError);
        IQBLK_ACQINFO info {};
        ASSERT_EQ(askingAgain([&] { return IQBLK_GetIQAcqInfo(&info); }), noError);
        int n = 0;
        ASSERT_EQ(askingAgain([&] { return IQBLK_GetIQData(iq.data(), &n, kRecord); }), noError);
        ASSERT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(header.centerFrequency, freqs[static_cast<std::size_t>(step % kSteps)]);
        EXPECT_EQ(header.iqBandwidth, 10e6);
        EXPECT_EQ(header.statusWord & 0x20, 0);
        EXPECT_EQ(info.acqStatus, 0u);
        EXPECT_EQ(n, kRecord);
        EXPECT_TRUE(std::all_of(iq.begin(), iq.end(), [](float v) { return std::isfinite(v); }));
    }
    EXPECT_GT(client.Stop(), 0);
}

// A plan with one step whose centre or bandwidth the instrument's setters refuse is refused
// at once: nothing is tuned, the settings or the plan in force stay and read back as before,
// and the plan in force goes on with its next step. A plan at the limits runs.
TEST_P(SweptReads, AStepTheSettersRefuseRefusesThePlanAndKeepsWhatIsInForce)
{
    constexpr int kRecord = 1000;
    constexpr double kCentre = 1.4e9, kBandwidth = 20e6;
    double maxCentre = 0, maxBandwidth = 0, minBandwidth = 0;
    ASSERT_EQ(CONFIG_GetMaxCenterFreq(&maxCentre), noError);
    ASSERT_EQ(IQBLK_GetMaxIQBandwidth(&maxBandwidth), noError);
    ASSERT_EQ(IQBLK_GetMinIQBandwidth(&minBandwidth), noError);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        bool centre;  // the centre is out of range, else the bandwidth
        double value;
    };
    const Row rows[] = {
        {"centre above the maximum", true, maxCentre + 100e6},
        {"centre 0", true, 0.0},
        {"centre negative", true, -1e9},
        {"centre NaN", true, nan},
        {"bandwidth above the maximum", false, 2 * maxBandwidth},
        {"bandwidth below the minimum", false, minBandwidth / 2},
        {"bandwidth 0", false, 0.0},
        {"bandwidth negative", false, -5e6},
        {"bandwidth NaN", false, nan},
    };
    struct Seen {
        double centre = 0, tuned = 0, bandwidth = 0;
    };
    const auto seen = [] {
        Seen s;
        EXPECT_EQ(CONFIG_GetCenterFreq(&s.centre), noError);
        EXPECT_EQ(GetTunedCenterFreq(&s.tuned), noError);
        EXPECT_EQ(IQBLK_GetIQBandwidth(&s.bandwidth), noError);
        return s;
    };
    ASSERT_EQ(IQBLK_SetIQRecordLength(kRecord), noError);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The setters refuse the value.
        EXPECT_EQ(row.centre ? CONFIG_SetCenterFreq(row.value) : IQBLK_SetIQBandwidth(row.value), errorParameter);
        ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
        ASSERT_EQ(IQBLK_SetIQBandwidth(kBandwidth), noError);
        double badFreqs[3] = {1.1e9, row.centre ? row.value : 1.2e9, 1.3e9};
        double badBws[3] = {5e6, row.centre ? 5e6 : row.value, 5e6};
        SweptIQConfigRecord bad {1, 3, badFreqs, badBws};

        // No plan in force: the settings stay, and a run is a plain IQ block of them.
        const Seen before = seen();
        EXPECT_EQ(UseAutoStepping(true, addressOf(bad)), errorParameter);
        const Seen after = seen();
        EXPECT_EQ(after.centre, before.centre);
        EXPECT_EQ(after.tuned, before.tuned);
        EXPECT_EQ(after.bandwidth, before.bandwidth);
        ASSERT_EQ(DEVICE_Run(), noError);
        Block b = readBlock(kRecord);
        EXPECT_EQ(b.header.centerFrequency, kCentre);
        EXPECT_EQ(b.header.iqBandwidth, kBandwidth);

        // A plan in force, its first step delivered: it goes on with its second.
        double freqs[2] = {1.0e9, 1.5e9}, bws[2] = {5e6, 10e6};
        SweptIQConfigRecord plan {1, 2, freqs, bws};
        ASSERT_EQ(UseAutoStepping(true, addressOf(plan)), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        b = readBlock(kRecord);
        EXPECT_EQ(b.header.centerFrequency, 1.0e9);
        EXPECT_EQ(UseAutoStepping(true, addressOf(bad)), errorParameter);
        // The settings are the plan's steps' (the sweep may have tuned its next).
        const Seen during = seen();
        EXPECT_TRUE(during.centre == 1.0e9 || during.centre == 1.5e9) << during.centre;
        EXPECT_TRUE(during.bandwidth == 5e6 || during.bandwidth == 10e6) << during.bandwidth;
        ASSERT_EQ(DEVICE_Run(), noError);
        b = readBlock(kRecord);
        EXPECT_EQ(b.status, noError);
        EXPECT_EQ(b.header.centerFrequency, 1.5e9);
        EXPECT_EQ(b.header.iqBandwidth, 10e6);
        EXPECT_EQ(b.info.acqStatus, 0u);
        EXPECT_EQ(b.n, kRecord);
        EXPECT_TRUE(finiteSignal(b));
        // Ended: its last step is the client's.
        EXPECT_EQ(UseAutoStepping(false, 0), noError);
        const Seen ended = seen();
        EXPECT_EQ(ended.centre, 1.5e9);
        EXPECT_EQ(ended.bandwidth, 10e6);
    }
    // At the limits: accepted, tuned and labelled as asked.
    double freqs[2] = {1.0e9, maxCentre}, bws[2] = {maxBandwidth, maxBandwidth};
    SweptIQConfigRecord edge {1, 2, freqs, bws};
    ASSERT_EQ(UseAutoStepping(true, addressOf(edge)), noError);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(DEVICE_Run(), noError);
        const Block b = readBlock(kRecord);
        EXPECT_EQ(b.status, noError);
        EXPECT_EQ(b.header.centerFrequency, freqs[step]);
        EXPECT_EQ(b.header.iqBandwidth, maxBandwidth);
        EXPECT_EQ(b.info.acqStatus, 0u);
        EXPECT_TRUE(finiteSignal(b));
    }
    EXPECT_EQ(UseAutoStepping(false, 0), noError);
    const Seen ended = seen();
    EXPECT_EQ(ended.centre, maxCentre);
    EXPECT_EQ(ended.bandwidth, maxBandwidth);
}

INSTANTIATE_TEST_SUITE_P(Instruments, SweptReads, kvx::test::everyInstrument(), kvx::test::instrumentName);

}  // namespace
