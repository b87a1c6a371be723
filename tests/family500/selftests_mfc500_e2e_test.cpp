// The monitors the digital self tests read, and the converter self tests on its monitors:
// temperature, currents and LO detector, through the C exports on the emulated instrument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/family500/selftests_rf500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cDiagnostics500;
using Monitors = kvx::emu::Monitors500;
using Converter = kvx::emu::Board500::Converter;

// ---- Monitors the digital tests read ---------------------------------------------------------

TEST_F(Emulated500, SupplyTuneVoltageReferenceLockAndSensorFailuresAreScriptable)
{
    connect();
    KVX_API::RFControlBase* rf = dataManager().GetRFControl();
    ASSERT_NE(rf, nullptr);
    // The healthy supply sits near 3.30 V. Scripting code 400 on the same channel must then read
    // 400 x 7 / 1024 = 2.734375 V, which shows that the reading is scaled from the scripted code.
    EXPECT_NEAR(rf->GetMonitorADC1()->ReadChannel(9), 3.30, 0.01);
    emu().setMonitor500Code(Monitors::kMain1, 9, 400);
    EXPECT_NEAR(rf->GetMonitorADC1()->ReadChannel(9), 400 * 7.0 / 1024.0, 1e-9);

    // The tune voltage follows the reference DAC, 0.5 V to 2.5 V over its range.
    KVX_API::iDAC* dac = rf->GetRefOscDAC();
    ASSERT_NE(dac, nullptr);
    // The saved setting goes back at the end, because the two writes below drive the DAC to both
    // ends of its range.
    const std::uint32_t saved = dac->GetDAC();
    dac->SetDAC(0, 0);
    rf->closeTransaction();
    const double low = rf->GetMonitorADC2()->ReadChannel(3);
    dac->SetDAC(4095, 0);
    rf->closeTransaction();
    const double high = rf->GetMonitorADC2()->ReadChannel(3);
    EXPECT_NEAR(low, 0.5, 0.01);
    EXPECT_NEAR(high, 2.5, 0.01);
    // Taken while the DAC still stands at 4095, so it has to come before the restore. The
    // emulator's own voltage is compared almost exactly, while the monitor's reading is allowed 10
    // mV.
    EXPECT_NEAR(emu().referenceTuneVolts(), 2.5, 1e-9);
    dac->SetDAC(saved, 0);
    rf->closeTransaction();

    EXPECT_TRUE(rf->RefClkLocked());
    emu().setReference500Locked(false);
    EXPECT_FALSE(rf->RefClkLocked());
    // Locking again shows that RefClkLocked follows the present state and does not latch the
    // earlier loss.
    emu().setReference500Locked(true);
    EXPECT_TRUE(rf->RefClkLocked());

    // The first flag silences the board's sensor, the second the converter's, as test 21 uses it
    // below.
    emu().setSensor500ReadFailure(true, false);
    double t = 0.0;
    EXPECT_FALSE(rf->GetTempSensor()->GetTemperature(4, &t));
    emu().setSensor500ReadFailure(false, false);
}

// ---- Converter ------------------------------------------------------------------------------

TEST_F(Emulated500, ConverterTestsAreNotApplicableWithoutAConverter)
{
    connect();
    // Without a converter the tests answer noError with status 2, so a missing module counts
    // neither as a pass (0) nor as a failure (1).
    for (std::uint32_t id = 21; id <= 27; ++id) {
        SCOPED_TRACE(id);
        const Outcome o = run(id);
        EXPECT_EQ(o.answer, noError);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.text, "MFC hardware not installed");
    }
}

// Monitor scaling of the converter boards: reading = code x factor.
struct MonitorCase {
    std::uint32_t id;
    // The monitor's base address, which the preamplifier test also matches against the addresses
    // in the recorded read requests.
    std::uint32_t base;
    unsigned channel;
    // Signed: a negative factor turns a positive code into a negative reading, so code 100 x
    // -0.222656 gives -22.2656.
    double factor;
    const char* tooLow;
    const char* result;
};

class ConverterSelfTests500 : public Emulated500, public ::testing::WithParamInterface<Converter> {
protected:
    // The module is chosen in the constructor because gtest runs that before SetUp.
    ConverterSelfTests500() { converter_ = GetParam(); }
    bool module18() const { return GetParam() == Converter::GHz18; }
    std::vector<MonitorCase> cases() const
    {
        // The fixture's 32 GHz board (revision 2) has the revised wiring, its 18 GHz one not.
        const bool m18 = module18();
        // The module decides more than the scale: the mid engine amp is on channel 3 for 18 GHz
        // and on channel 2 for 32 GHz. A wrong channel here would script a monitor that the test
        // does not read.
        return {
            {22, Monitors::kConverter3, 1, m18 ? 0.111328 : 0.222656, "MFC Preamp current (", "MFC Preamp Current = "},
            {23, Monitors::kConverter3, m18 ? 3u : 2u, 0.222656, "MFC mid engine amp current (",
             "MFC Mid Engine Amp Current = "},
            {24, Monitors::kConverter3, 4, 0.111328, "MFC IF amp current (", "MFC IF Amp Current = "},
            {25, Monitors::kConverter4, 2, m18 ? 0.00222656 : 0.00133594, "MFC LO output power detector (",
             "MFC LO Level Detect = "},
            {26, Monitors::kConverter5, 1, m18 ? 0.222656 : 0.333984, "MFC +3.3V supply current (",
             "MFC +3.3V Supply Current = "},
            {27, Monitors::kConverter5, 3, -0.222656, "MFC -3.3V supply current (", "MFC -3.3V Supply Current = "},
        };
    }
    std::string report() const
    {
        // Joins the text of every .txt file below the root folder, so lines from earlier runs in
        // the same set stay in the result.
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
            if (e.is_regular_file() && e.path().extension() == ".txt") {
                std::ifstream in(e.path());
                all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return all;
    }
};

TEST_P(ConverterSelfTests500, HealthyConverterPassesEveryTest)
{
    connect();
    for (std::uint32_t id = 21; id <= 27; ++id) {
        SCOPED_TRACE(id);
        const Outcome o = run(id);
        EXPECT_EQ(o.answer, noError);
        EXPECT_EQ(o.status, 0) << o.text;
    }
    EXPECT_EQ(run(21).text, "PASS. MFC Temp = 25.0 degC.");
}

TEST_P(ConverterSelfTests500, ATemperatureSensorThatDoesNotAnswerFailsTest21)
{
    connect();
    emu().setSensor500ReadFailure(false, true);
    const Outcome o = run(21);
    EXPECT_EQ(o.answer, errorFailed);
    EXPECT_EQ(o.text, "FAIL. Failed to read sensor.");
}

TEST_P(ConverterSelfTests500, ReadingsAtTheLimitsPassAndBeyondThemFailWithTheirLines)
{
    connect();
    // Puts the report under the root folder, where report() looks for it.
    ASSERT_EQ(EST_StartNewTestSet(root_.path().c_str()), noError);
    for (const MonitorCase& c : cases()) {
        SCOPED_TRACE(c.id);
        const std::uint16_t healthy = emu().monitor500Code(c.base, c.channel);
        // The limit is set to this very product, so a test that rejected equality would fail here.
        const double reading = healthy * c.factor;
        // A reading equal to either limit passes.
        for (std::uint32_t index : {0u, 1u}) {
            // One limit moves at a time and is put back, so the other keeps its default and the
            // out-of-range step below starts from the original pair.
            const double saved = limit(c.id, index);
            ASSERT_EQ(EST_SetTestLimit(c.id, index, reading), noError);
            const Outcome o = run(c.id);
            EXPECT_EQ(o.status, 0) << o.text;
            EXPECT_TRUE(startsWith(o.text, std::string("PASS. ") + c.result)) << o.text;
            ASSERT_EQ(EST_SetTestLimit(c.id, index, saved), noError);
        }
        // Far below and far above the limits (in the reading's sign).
        const double lower = limit(c.id, 0), upper = limit(c.id, 1);
        // Targets lie 20 % of the span outside each limit. With limits -30 and -10 they are -34
        // and -6, which the factor -0.222656 turns into codes 153 and 27. Target and factor must
        // share a sign, since a negative code would wrap in the 16-bit cast.
        for (const double target : {lower - 0.2 * (upper - lower), upper + 0.2 * (upper - lower)}) {
            emu().setMonitor500Code(c.base, c.channel, static_cast<std::uint16_t>(std::lround(target / c.factor)));
            const Outcome o = run(c.id);
            EXPECT_EQ(o.status, 1);
            EXPECT_TRUE(startsWith(o.text, std::string("FAIL. ") + c.result)) << o.text;
        }
        emu().setMonitor500Code(c.base, c.channel, healthy);
        const std::string text = report();
        EXPECT_NE(text.find(std::string(c.tooLow)), std::string::npos);
        EXPECT_NE(text.find(") too low, limit is "), std::string::npos);
        EXPECT_NE(text.find(") too high, limit is "), std::string::npos);
    }
}

TEST_P(ConverterSelfTests500, ThePreampIsSwitchedOnWhereTheTableSaysAndBothSwitchesAreRestored)
{
    connect();
    KVX_API::RFControlBase* rf = dataManager().GetRFControl();
    ASSERT_NE(rf, nullptr);
    const KVX_API::cControlRegisters* map = rf->GetControlRegisters();
    // The two modules hold the preamplifier bit in different registers, so the replay below must
    // watch the right one.
    const std::uint32_t supply = module18() ? map->MFCPowerReg : map->MFCPower32Reg;
    const std::uint32_t preampBit = KVX_API::cControlRegisters::FieldMask(map->MFCPreampEnable);
    const bool preampBefore = rf->GetMFCPreampEnable();
    const bool highBandBefore = rf->GetMFCHighBandSelect();
    // The converter's preamplifier bit as the instrument holds it when the test's monitor
    // is first read.
    auto preampAtReading = [&](std::size_t from, std::uint32_t monitorBase) -> std::optional<bool> {
        // Replays the requests from index from onwards. Commands 5 and 30 are taken as a count
        // followed by address and value pairs: with a count of 2, the pairs are words 1 and 2,
        // then 3 and 4. Command 4 is a count followed by addresses only. The bit starts at its
        // value before the test, in case no write comes first, and the size checks keep a short
        // payload from being read past its end.
        const auto requests = emu().requests();
        bool bit = preampBefore;
        for (std::size_t r = from; r < requests.size(); ++r) {
            const auto& q = requests[r];
            const auto& p = q.payload;
            if ((q.command == 5 || q.command == 30) && !p.empty())
                for (std::size_t i = 0; i < p[0] && 2 + 2 * i < p.size(); ++i)
                    if ((p[1 + 2 * i] & 0x3FFFu) == (supply & 0x3FFFu))
                        bit = (p[2 + 2 * i] & preampBit) != 0;
            if (q.command == 4 && !p.empty())
                for (std::size_t i = 0; i < p[0] && 1 + i < p.size(); ++i)
                    if ((p[1 + i] & 0x3F00u) == monitorBase)
                        return bit;
        }
        // The monitor was never read; the caller's assertion stops the test before the value is
        // used.
        return std::nullopt;
    };
    // Indexed by id - 22, so the order must follow tests 22 to 27.
    const std::uint32_t bases[] = {Monitors::kConverter3, Monitors::kConverter3, Monitors::kConverter3,
                                   Monitors::kConverter4, Monitors::kConverter5, Monitors::kConverter5};
    // The settling waits are counted from the log, so sleep messages must be enabled.
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::GLOGGER().getCurrentLogMask() | KVX_API::LOG_SLEEP);
    for (std::uint32_t id = 22; id <= 27; ++id) {
        SCOPED_TRACE(id);
        // Marks the end of the earlier requests, so that a read made by a previous test is not
        // mistaken for this one's.
        const std::size_t mark = emu().requests().size();
        const int settlesBefore = logCount("Start SynchronizedSleep(250)");
        run(id);
        // The others read with the preamplifier as the tuning left it.
        const bool switched = id == 22 || id == 25 || (id == 26 && module18());
        const std::optional<bool> atReading = preampAtReading(mark, bases[id - 22]);
        ASSERT_TRUE(atReading.has_value());
        if (switched) {
            EXPECT_TRUE(*atReading);
        }
        // Switching costs exactly one settling wait; a test that leaves the preamplifier alone
        // must not wait.
        EXPECT_EQ(logCount("Start SynchronizedSleep(250)") - settlesBefore, switched ? 1 : 0);
        EXPECT_EQ(rf->GetMFCPreampEnable(), preampBefore);
        EXPECT_EQ(rf->GetMFCHighBandSelect(), highBandBefore);
    }
}

TEST_P(ConverterSelfTests500, TheDetectorWaiverPassesOnlyTheUnitsItNames)
{
    connect();
    // Code 10 reads about 0.022 V on the 18 GHz module and 0.013 V on the 32 GHz one.
    emu().setMonitor500Code(Monitors::kConverter4, 2, 10);  // detector reads almost nothing
    const Outcome failing = run(25);
    EXPECT_EQ(failing.status, 1);

    // The unit under test is B0C0500. Naming only its neighbours must leave the failure standing.
    kvx::platform::registrySet(KVX500_API::cHW500::kSettingsKey, cDiagnostics500::kMFCDetectorWaiverValue,
                               "B0C0499; B0C0501");
    EXPECT_EQ(run(25).status, 1);

    // Now the unit is the second entry, after a comma and a space. The change takes effect on the
    // next run without a new connection.
    kvx::platform::registrySet(KVX500_API::cHW500::kSettingsKey, cDiagnostics500::kMFCDetectorWaiverValue,
                               "B0C0499, B0C0500");
    const Outcome waived = run(25);
    EXPECT_EQ(waived.status, 0);
    char expected[96];
    // A waived test reports the lower limit in place of the measured voltage, so the expected text
    // is built from limit 0.
    std::snprintf(expected, sizeof expected, "PASS. MFC LO Level Detect = %1.3f V.", limit(25, 0));
    EXPECT_EQ(waived.text, std::string(expected) + " Detector check waived for unit B0C0500.");
    kvx::platform::registrySet(KVX500_API::cHW500::kSettingsKey, cDiagnostics500::kMFCDetectorWaiverValue, "");
}

// Runs each parameterized test once per module, which covers both sides of every module18()
// choice.
INSTANTIATE_TEST_SUITE_P(Modules, ConverterSelfTests500, ::testing::Values(Converter::GHz18, Converter::GHz32));

}  // namespace
}  // namespace kvx::family500test
