// The 500/600 family's digital and synthesizer self tests through the C exports on the
// emulated instrument: each test on a healthy board and on the fault the emulator injects,
// with the texts the report and EST_QueryStatus carry; limits that would stall a test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/rfcontrol_base.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using kvx::emu::EmulatedInstrument;
using Synth = kvx::emu::EmulatedInstrument::Synth500;

constexpr std::uint32_t kFrameSamples = 8178;

std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SelfTests500 : public Emulated500 {
protected:
    // Runs one test with a fresh report; answers the export's code.
    ReturnStatus run(std::uint32_t id)
    {
        report_ = root_.path() / "reports";
        fs::remove_all(report_);
        fs::create_directories(report_);
        EXPECT_EQ(EST_StartNewTestSet(report_.c_str()), noError);
        status_ = -1;
        return EST_RunTest(id, &status_);
    }
    std::string text(std::uint32_t id)
    {
        char buf[EST_STATUS_TEXT_CAPACITY] = {};
        std::int32_t st = -1;
        EXPECT_EQ(EST_QueryStatus(id, &st, buf), noError);
        EXPECT_EQ(st, status_);
        return buf;
    }
    std::string reportText()
    {
        std::string all;
        for (const auto& e : fs::directory_iterator(report_))
            all += readText(e.path());
        return all;
    }
    void setLimit(std::uint32_t id, std::uint32_t index, double v) { ASSERT_EQ(EST_SetTestLimit(id, index, v), noError); }

    fs::path report_;
    std::int32_t status_ = -1;
};

TEST_F(SelfTests500, FpgaRegisterPassesAndAStuckBitGivesItsLines)
{
    connect();
    EXPECT_EQ(run(0), noError);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(text(0), "PASS. 34 successful reads, 0 failures.");
    EXPECT_NE(reportText().find("W/R Walking 1's and 0's and checkerboard to FPGA test register"), std::string::npos);

    emu().setTestRegisterStuckBits(0x0004, 0x0000);  // bit 2 stuck low
    EXPECT_EQ(run(0), errorFailed);
    EXPECT_EQ(status_, 1);
    // Bit 2 is set in 0x0004, in 0x5555 and in every walking zero but one.
    const std::string r = reportText();
    EXPECT_NE(r.find("Wrote 0x0004, Read 0x0000"), std::string::npos);
    EXPECT_NE(r.find("Wrote 0x5555, Read 0x5551"), std::string::npos);
    EXPECT_EQ(r.find("Wrote 0xfffb"), std::string::npos) << "the walking zero on the stuck bit reads right";
    EXPECT_EQ(text(0), "FAIL. 17 successful reads, 17 failures.");
}

// Wrong samples of the data-path counter, by their place in the record.
struct CounterCase {
    const char* name;
    std::vector<EmulatedInstrument::CounterFault> faults;
    int errors;
    int boundaryErrors;
    const char* inReport;
};

TEST_F(SelfTests500, DataPathCounterErrorsAreCountedOnce)
{
    constexpr int kFrames = 10;  // past one wrap of the 16-bit counter
    constexpr std::uint64_t kLast = kFrames * kFrameSamples - 1;
    const std::vector<CounterCase> cases {
        {"healthy", {}, 0, 0, nullptr},
        {"one inside a frame", {{100, 0x7777}}, 1, 0, "Samp#:  100"},
        {"first of a frame", {{2 * kFrameSamples, 0x7777}}, 1, 1, "Frame:   2    Samp#:    0"},
        {"last of the record", {{kLast, 0x7777}}, 1, 0, "END  "},
        // Only an isolated sample is taken back into the sequence.
        {"two in a row", {{500, 0x7777}, {501, 0x7777}}, 3, 0, "Samp#:  502"},
    };
    connect();
    setLimit(3, 0, kFrames);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu().scriptCounterFaults(c.faults);
        const ReturnStatus rs = run(3);
        if (c.errors == 0) {
            EXPECT_EQ(rs, noError);
            EXPECT_EQ(text(3), "PASS. 10 frames, no errors.");
        } else {
            EXPECT_EQ(rs, errorFailed);
            EXPECT_EQ(text(3), "FAIL. 10 frames, " + std::to_string(c.errors) + " error(s), " +
                          std::to_string(c.boundaryErrors) + " on frame boundaries.");
            EXPECT_NE(reportText().find(c.inReport), std::string::npos) << reportText();
        }
        EXPECT_EQ((emu().reg(0x70) >> 1) & 3u, 0u) << "normal data selected again";
    }
}

// A client's acquisition still running when the tests start: none of its frames, nor any
// made before a test chose its data, reaches the test's record.
TEST_F(SelfTests500, DataTestsTakeNoFrameOfARunningAcquisition)
{
    connect();
    ASSERT_EQ(CONFIG_SetCenterFreq(1e6), noError);  // the data-path test's own tuning
    ASSERT_EQ(DEVICE_Run(), noError);
    EXPECT_EQ(run(3), noError) << text(3);
    ASSERT_EQ(DEVICE_Run(), noError);
    EXPECT_EQ(run(5), noError) << text(5);
}

TEST_F(SelfTests500, DataPathWithoutDataFailsWithTheFrameCount)
{
    connect();
    emu().stallRuns(1);
    EXPECT_EQ(run(3), errorFailed);
    EXPECT_EQ(text(3), "FAIL. 100 frames, no errors.");
    EXPECT_EQ((emu().reg(0x70) >> 1) & 3u, 0u);
}

TEST_F(SelfTests500, AdcControlRegisterReadsBackAndIsPutBack)
{
    connect();
    const std::uint8_t before = emu().adcRegister(4);
    EXPECT_EQ(run(4), noError);
    EXPECT_EQ(status_, 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "PASS. Wrote 0x%02X, read 0x%02X.", ~before & 0xFF, ~before & 0xFF);
    EXPECT_EQ(text(4), expected);
    EXPECT_EQ(emu().adcRegister(4), before);

    emu().setAdcRegisterStuckBits(0x01, 0x00);
    EXPECT_EQ(run(4), errorFailed);
    EXPECT_NE(reportText().find("Reg: 0x4,  Write: 0x"), std::string::npos);
    EXPECT_NE(reportText().find("READBACK MISMATCH"), std::string::npos);
}

// The checkerboard's first two samples as the ADC delivers them, a pattern that cannot be
// selected, and a data path that has stopped; every path puts the pattern, the frame-id
// check and the data inversion back.
struct PatternCase {
    const char* name;
    std::vector<EmulatedInstrument::CounterFault> samples;  // the record's first samples
    std::uint8_t stuckPatternBits;  // of the ADC's register 4
    int stalledRuns;
    ReturnStatus answer;
    const char* text;  // whole, or its beginning when it ends in "0x"
};

TEST_F(SelfTests500, AdcCheckerboardAcceptsBothOrdersOnlyAndEveryPathRestoresTheDataPath)
{
    const std::vector<PatternCase> cases {
        {"0x5554 first", {}, 0, 0, noError, "PASS. adcData[0],adcData[1] = 0x5554,0xAAA8"},
        {"0xAAA8 first", {{0, 0xAAA8}, {1, 0x5554}}, 0, 0, noError, "PASS. adcData[0],adcData[1] = 0xAAA8,0x5554"},
        {"0x5554 twice", {{1, 0x5554}}, 0, 0, errorFailed, "FAIL. adcData[0],adcData[1] = 0x5554,0x5554"},
        {"0xAAA8 twice", {{0, 0xAAA8}}, 0, 0, errorFailed, "FAIL. adcData[0],adcData[1] = 0xAAA8,0xAAA8"},
        {"one bit off", {{0, 0x5555}}, 0, 0, errorFailed, "FAIL. adcData[0],adcData[1] = 0x5555,0xAAA8"},
        // The signal comes through in place of the pattern.
        {"pattern not selected", {}, 0x38, 0, errorFailed, "FAIL. adcData[0],adcData[1] = 0x"},
        // Both the flush and the record's run get nothing.
        {"no data", {}, 0, 2, errorFailed, "FAIL. Timeout waiting for data"},
    };
    connect();
    // The data-path test's counter frames before it must not reach its record.
    EXPECT_EQ(run(3), noError);
    KVX_API::RFControlBase& rf = *dataManager().GetRFControl();
    KVX_API::IQConsumer& iq = *dataManager().GetIQConsumer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu().scriptPatternSamples(c.samples);
        emu().setAdcRegisterStuckBits(c.stuckPatternBits, 0x00);
        emu().stallRuns(c.stalledRuns);
        rf.SetDataInv(true);
        iq.SetFrameIdCheck(false);

        EXPECT_EQ(run(5), c.answer);
        const std::string t = text(5);
        if (std::string(c.text).ends_with("0x"))
            EXPECT_EQ(t.rfind(c.text, 0), 0u) << t;
        else
            EXPECT_EQ(t, c.text);
        EXPECT_EQ(reportText().find("| Test:"), std::string::npos) << "no header block";

        EXPECT_EQ((emu().adcRegister(4) >> 3) & 7u, 0u) << "test pattern off";
        EXPECT_TRUE(iq.FrameIdCheck());
        EXPECT_TRUE(rf.GetDataInv());
        EXPECT_EQ(emu().reg(0x40) & 1u, 1u) << "data inversion on again";
        emu().stallRuns(0);
    }
}

TEST_F(SelfTests500, ReferenceTestWithoutARiseChecksTheLockOnly)
{
    connect();
    setLimit(6, 1, 0.0);
    EXPECT_EQ(run(6), noError);
    EXPECT_EQ(text(6), "PASS. Reference lock: 1");
}

TEST_F(SelfTests500, LO1ClockLocksAtItsFourRatesOrReportsTheFailure)
{
    connect();
    const std::size_t waits = emu().lockWaits();
    EXPECT_EQ(run(7), noError);
    EXPECT_EQ(text(7), "PASS. LO1 Clock POST: Locked to all frequencies.");
    EXPECT_EQ(emu().lockWaits() - waits, 4u);

    emu().failLockWaits(1, 0x0800);
    EXPECT_EQ(run(7), errorFailed);
    EXPECT_EQ(text(7), "FAIL. LO1 Clock POST: One or more frequencies failed to lock.");
    EXPECT_NE(reportText().find("LO1 Clock failed to lock to 98.000 MHz, lockRegister=0x"), std::string::npos);
}

class OldBoardSelfTests500 : public SelfTests500 {
protected:
    OldBoardSelfTests500() { boardRevision_ = 5; }
};

TEST_F(OldBoardSelfTests500, LO1ClockIsNotApplicableWithoutItsSynthesizer)
{
    connect();
    EXPECT_EQ(run(7), noError);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(text(7), "PASS. LO1 Clock POST: Test not applicable for this version of HW.");
}

TEST_F(SelfTests500, LO1SweepChecksBothEnds)
{
    connect();
    setLimit(8, 0, 4.62e9);
    setLimit(8, 1, 8.76e9);
    setLimit(8, 2, 1e6);
    setLimit(8, 3, 0.0);
    const std::size_t waits = emu().lockWaits();
    EXPECT_EQ(run(8), noError);
    EXPECT_EQ(text(8), "PASS. LO1 POST: Locked between 4620 MHz and 8760 MHz.");
    EXPECT_EQ(emu().lockWaits() - waits, 4141u);
}

class Lmx500SelfTests : public SelfTests500 {
protected:
    Lmx500SelfTests() { boardRevision_ = 9; }
};

TEST_F(Lmx500SelfTests, FalseLockStopsTheLO1TestBeforeItsSweep)
{
    connect();
    setLimit(8, 2, 1e9);
    EXPECT_EQ(run(8), noError) << text(8);  // the check runs by default on this board

    emu().setFalseLock(Synth::LO1, true);
    const std::size_t waits = emu().lockWaits();
    EXPECT_EQ(run(8), errorFailed);
    EXPECT_EQ(text(8), "FAIL. LO1 POST: Failed 0 times between 4620 MHz and 8760 MHz.");
    EXPECT_NE(reportText().find("LO1 POST: False lock of LO1 detected. Aborting test..."), std::string::npos);
    EXPECT_EQ(emu().lockWaits(), waits) << "no sweep";

    setLimit(8, 3, 0.0);  // no false-lock check
    EXPECT_EQ(run(8), noError);
}

// LO2 on a board whose chain checks one frequency and on one that checks four.
struct LO2Case {
    std::uint8_t revision;
    int failedLines;
};

class LO2SelfTests500 : public SelfTests500, public ::testing::WithParamInterface<LO2Case> {
protected:
    LO2SelfTests500() { boardRevision_ = GetParam().revision; }
};

TEST_P(LO2SelfTests500, ChecksItsFrequenciesAndFindsAFalseLock)
{
    connect();
    emu().setSynthLockFault(Synth::LO2, true);
    EXPECT_EQ(run(9), errorFailed);
    EXPECT_EQ(text(9), "FAIL. LO2 POST: One or more frequencies failed to lock.");
    EXPECT_EQ(countOf(reportText(), "LO2 POST: Failed to lock LO2 to "), GetParam().failedLines);
    EXPECT_NE(reportText().find("LO2 POST: Failed to lock LO2 to 1120 MHz"), std::string::npos);
    emu().setSynthLockFault(Synth::LO2, false);

    emu().setFalseLock(Synth::LO2, true);
    EXPECT_EQ(run(9), errorFailed);
    EXPECT_NE(reportText().find("LO2 POST: False lock detected."), std::string::npos);
    EXPECT_EQ(countOf(reportText(), "LO2 POST: Failed to lock"), 0);
}

TEST_P(LO2SelfTests500, LocksAtItsFrequencies)
{
    connect();
    EXPECT_EQ(run(9), noError) << reportText();
    EXPECT_EQ(text(9), "PASS. LO2 POST: Locked to all frequencies.");
    EXPECT_FALSE(emu().synthOff(Synth::LO2)) << "powered and switched on again";
}

INSTANTIATE_TEST_SUITE_P(Boards, LO2SelfTests500, ::testing::Values(LO2Case {9, 1}, LO2Case {11, 4}));

TEST_F(SelfTests500, TrackingGeneratorLOLocksAndFindsAFalseLock)
{
    connect();
    setLimit(10, 2, 500e6);
    EXPECT_EQ(run(10), noError);
    EXPECT_EQ(text(10), "PASS. TGLO POST: Locked between 3700 MHz and 7500 MHz.");
    EXPECT_TRUE(emu().synthOff(Synth::TG)) << "left off";

    setLimit(10, 3, 1.0);
    emu().setFalseLock(Synth::TG, true);
    EXPECT_EQ(run(10), errorFailed);
    EXPECT_EQ(text(10), "FAIL. TGLO POST: Failed 0 times between 3700 MHz and 7500 MHz.");
    EXPECT_NE(reportText().find("TGLO POST: False Lock at 3700 MHz"), std::string::npos);

    emu().setFalseLock(Synth::TG, false);
    emu().failLockWaits(100, 0x0080);
    EXPECT_EQ(run(10), errorFailed);
    EXPECT_NE(reportText().find("TGLO POST: Lock Failure at 3700 MHz"), std::string::npos);
}

class NoTGSelfTests500 : public SelfTests500 {
protected:
    void SetUp() override
    {
        SelfTests500::SetUp();
        kvx::emu::Board500 board = *emu().board500();
        board.trackingGenerator = false;
        emu().setBoard500(board);
    }
};

TEST_F(NoTGSelfTests500, TrackingGeneratorTestIsNotApplicableAndWritesNothing)
{
    connect();
    EXPECT_EQ(run(10), noError);
    EXPECT_EQ(status_, 2);
    EXPECT_EQ(text(10), "TGLO POST: TG not installed.");
    EXPECT_EQ(reportText(), "");
}

// Limits that would hold a test for hours or overflow its record: the test fails at once.
struct BadLimit {
    std::uint32_t id;
    std::vector<std::pair<std::uint32_t, double>> limits;
};

TEST_F(SelfTests500, LimitsOutsideTheirRangeFailTheTestAtOnce)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<BadLimit> cases {
        {8, {{2, 0.0}}},
        {8, {{2, -1e6}}},
        {8, {{2, 1e-3}}},
        {8, {{0, 9e9}}},
        {8, {{2, nan}}},
        {10, {{2, 0.0}}},
        {10, {{2, -5.0}}},
        {10, {{2, 1.0}}},
        {10, {{0, 8e9}}},
        {3, {{0, 0.0}}},
        {3, {{0, 1e12}}},
        {3, {{0, nan}}},
        {6, {{0, -1.0}, {1, 0.1}}},
        {6, {{0, 1e12}, {1, 0.1}}},
        {6, {{0, 100.0}, {1, 0.1}, {2, 1e9}}},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " index " << c.limits.back().first << " value "
                                          << c.limits.back().second);
        ASSERT_EQ(EST_SetAllDefaultLimits(), noError);
        for (const auto& [index, value] : c.limits)
            setLimit(c.id, index, value);
        EXPECT_EQ(run(c.id), errorFailed);
        EXPECT_EQ(status_, 1);
        EXPECT_EQ(text(c.id).rfind("FAIL. ", 0), 0u);
    }

    // The same through a limit file.
    ASSERT_EQ(EST_SetAllDefaultLimits(), noError);
    const fs::path folder = root_.path() / "limits";
    fs::create_directories(folder);
    std::ofstream(folder / "EST_Limits.csv") << "8,4.62e9,8.76e9,0,0,0\n";
    ASSERT_EQ(EST_LoadTestLimits(folder.c_str()), noError);
    EXPECT_EQ(run(8), errorFailed);
    EXPECT_EQ(text(8), "FAIL. LO1 POST: Sweep of 4.62e+09 Hz to 8.76e+09 Hz in steps of 0 Hz refused.");
}

TEST_F(SelfTests500, PostWithOneFaultFails)
{
    connect();
    emu().setTestRegisterStuckBits(0x8000, 0x8000);
    EXPECT_EQ(EST_RunPOST(1), errorPOSTDiagFailure);
    EXPECT_FALSE(EST_GetPOSTSuccess());
    char buf[EST_STATUS_TEXT_CAPACITY] = {};
    std::int32_t st = -1;
    ASSERT_EQ(EST_QueryStatus(0, &st, buf), noError);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(std::string(buf), "FPGA WR/RD       -- FAIL. 17 successful reads, 17 failures.");
}

}  // namespace
}  // namespace kvx::family500test
