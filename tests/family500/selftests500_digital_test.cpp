// The 500/600 family's digital self tests (FPGA register, supply, sensors, data path, the
// signal ADC's control and data interfaces, reference) through the C exports on the
// emulated instrument: each test on a healthy board and on the fault the emulator injects,
// with the texts the report and EST_QueryStatus carry; limits that would stall a test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/rfcontrol_base.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "emulator/Monitors500.hpp"
#include "platform/clock.hpp"
#include "tests/family500/selftests500_fixture.hpp"
#include "tests/support/skip_clock.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using kvx::emu::EmulatedInstrument;

constexpr std::uint32_t kFrameSamples = 8178;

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
    const std::uint8_t stuck = emu().adcRegister(4);
    EXPECT_EQ(run(4), errorFailed);
    std::snprintf(expected, sizeof expected, "FAIL. Wrote 0x%02X, read 0x%02X.", ~stuck & 0xFF, ~stuck & 0xFE);
    EXPECT_EQ(text(4), expected);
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

// Supply, temperature sensors and reference on their monitors: healthy, then with the fault
// the emulator scripts, each with its texts; the reference DAC is put back either way.
struct MonitorCase {
    const char* name;
    std::uint32_t id;
    void (*fault)(EmulatedInstrument&);
    const char* healthy;  // beginning of the passing text
    const char* failing;  // beginning of the failing text
    std::vector<const char*> errorLines;
};

TEST_F(SelfTests500, MonitorTestsPassHealthyAndFailWithTheirTexts)
{
    using Monitors = kvx::emu::Monitors500;
    const std::vector<MonitorCase> cases {
        {"supply below its limit",
         1,
         [](EmulatedInstrument& e) { e.setMonitor500Code(Monitors::kMain1, 9, 400); },
         "PASS. Vdd = 3.",
         "FAIL. Vdd = 2.734375.",
         {}},
        {"supply above its limit",
         1,
         [](EmulatedInstrument& e) { e.setMonitor500Code(Monitors::kMain1, 9, 512); },
         "PASS. Vdd = 3.",
         "FAIL. Vdd = 3.500000.",
         {}},
        {"board sensor silent",
         2,
         [](EmulatedInstrument& e) { e.setSensor500ReadFailure(true, false); },
         "PASS. Local Temp = ",
         "FAIL. Failed to read sensor(s).",
         {"Failed to read local temperature", "Failed to read remote temperature 4"}},
        {"reference unlocked",
         6,
         [](EmulatedInstrument& e) { e.setReference500Locked(false); },
         "PASS. Reference lock: 1, Tune voltage difference: ",
         "FAIL. Reference lock: 0, Tune voltage difference: ",
         {}},
    };
    // Eight connections, each waiting for the next whole second: that passes on the clock.
    kvx::test::SkipClock clock;
    kvx::platform::ScopedClock useClock(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        KVX_API::iDAC* dac = dataManager().GetRFControl()->GetRefOscDAC();
        const std::uint32_t savedDac = dac->GetDAC();
        const double savedTune = emu().referenceTuneVolts();
        EXPECT_EQ(run(c.id), noError) << text(c.id);
        EXPECT_EQ(status_, 0);
        EXPECT_EQ(text(c.id).rfind(c.healthy, 0), 0u) << text(c.id);

        reconnect();  // the sensors' readings are kept for a while
        dac = dataManager().GetRFControl()->GetRefOscDAC();
        c.fault(emu());
        EXPECT_EQ(run(c.id), errorFailed);
        EXPECT_EQ(status_, 1);
        EXPECT_EQ(text(c.id).rfind(c.failing, 0), 0u) << text(c.id);
        for (const char* line : c.errorLines)
            EXPECT_NE(reportText().find(line), std::string::npos) << line;
        EXPECT_EQ(dac->GetDAC(), savedDac);
        EXPECT_DOUBLE_EQ(emu().referenceTuneVolts(), savedTune);
        DEVICE_Disconnect();
        emu().setBoard500(*emu().board500());  // healthy monitors again
        emu().setSensor500ReadFailure(false, false);
        emu().setReference500Locked(true);
    }
}

TEST_F(SelfTests500, ReferenceTestWithoutARiseChecksTheLockOnly)
{
    connect();
    setLimit(6, 1, 0.0);
    EXPECT_EQ(run(6), noError);
    EXPECT_EQ(text(6), "PASS. Reference lock: 1");
    emu().setReference500Locked(false);
    EXPECT_EQ(run(6), errorFailed);
    EXPECT_EQ(text(6), "FAIL. Reference lock: 0");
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
}  // namespace
}  // namespace kvx::family500test
