// The RF path and converter self tests through the C exports on the emulated instrument:
// the CW source levels and gain steps on the front-end model (healthy, and with a faulted
// stage), and the converter's temperature, currents and LO detector on its monitors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "common/rfcontrol_base.hpp"
#include "emulator/Monitors500.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "platform/settings.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cDiagnostics500;
using Model = kvx::emu::SignalModel500;
using Monitors = kvx::emu::Monitors500;
using Converter = kvx::emu::Board500::Converter;

struct Outcome {
    ReturnStatus answer = noError;
    std::int32_t status = -1;
    std::string text;
};

Outcome run(std::uint32_t id)
{
    Outcome o;
    o.answer = EST_RunTest(id, &o.status);
    char text[EST_STATUS_TEXT_CAPACITY] = {};
    std::int32_t queried = -1;
    EXPECT_EQ(EST_QueryStatus(id, &queried, text), noError);
    EXPECT_EQ(queried, o.status);
    o.text = text;
    return o;
}

// Lines of the shared log holding needle.
int logCount(const std::string& needle)
{
    std::string text(1 << 20, '\0');
    KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

double limit(std::uint32_t id, std::uint32_t index)
{
    double v = 0.0;
    EXPECT_EQ(EST_GetTestLimit(id, index, &v), noError);
    return v;
}

// ---- RF path on the front-end model ---------------------------------------------------------

class RFSelfTests500 : public Emulated500 {
protected:
    RFSelfTests500() { signalModel_ = true; }
};

// A faulted stage per test: the offset moves the measured difference (or level) out of
// its default limits; the healthy model is inside them.
struct GainCase {
    std::uint32_t id;
    Model::Stage stage;
    double stepSetting;  // the faulted setting of a variable stage; below 0: the whole stage
    double offsetDb;
    const char* passPrefix;
};

const std::vector<GainCase> kGainCases {
    {11, Model::Stage::NormSource, -1.0, -12.0, "PASS. 10MHz CW Power: "},
    {12, Model::Stage::NormSource, -1.0, -12.0, "PASS. 112MHz CW Power: "},
    {14, Model::Stage::Preamp, -1.0, -8.0, "PASS. Gain: "},
    {15, Model::Stage::RFAtten, 31.75, 6.0, "PASS. Gain: "},
    {16, Model::Stage::Atten20dB, -1.0, 5.0, "PASS. Gain: "},
    {18, Model::Stage::IFAtten, 31.5, 6.0, "PASS. Gain: "},  // 31.75 dB sets its last step
    {19, Model::Stage::IFVGA, 20.0, 4.0, "PASS. Gain: "},
};

TEST_F(RFSelfTests500, EachLevelAndGainTestPassesHealthyAndFailsOnItsFaultedStage)
{
    connect();
    for (const GainCase& c : kGainCases) {
        SCOPED_TRACE(c.id);
        const Outcome good = run(c.id);
        EXPECT_EQ(good.answer, noError);
        EXPECT_EQ(good.status, 0);
        EXPECT_TRUE(startsWith(good.text, c.passPrefix)) << good.text;

        if (c.stepSetting < 0.0)
            frontEnd().setFault(c.stage, c.offsetDb);
        else
            frontEnd().setStepFault(c.stage, c.stepSetting, c.offsetDb);
        const Outcome bad = run(c.id);
        EXPECT_EQ(bad.answer, errorFailed);
        EXPECT_EQ(bad.status, 1);
        EXPECT_TRUE(startsWith(bad.text, std::string("FAIL. ") + (c.passPrefix + 6))) << bad.text;
        if (c.stepSetting < 0.0)
            frontEnd().setFault(c.stage, 0.0);
        else
            frontEnd().setStepFault(c.stage, c.stepSetting, 0.0);
    }
}

TEST_F(RFSelfTests500, GainTestsRestoreTheSignalPathAndEndTheCalibrationState)
{
    connect();
    const Model::State before = frontEnd().state();
    for (std::uint32_t id : {11u, 12u, 14u, 15u, 16u, 18u, 19u}) {
        SCOPED_TRACE(id);
        run(id);
        const Model::State after = frontEnd().state();
        EXPECT_EQ(after.source, Model::Source::None);
        EXPECT_EQ(after.preamp, before.preamp);
        EXPECT_EQ(after.atten20dB, before.atten20dB);
        EXPECT_DOUBLE_EQ(after.rfAttenDb, before.rfAttenDb);
        EXPECT_DOUBLE_EQ(after.ifAttenDb, before.ifAttenDb);
        EXPECT_DOUBLE_EQ(after.ifVgaDb, before.ifVgaDb);
        EXPECT_FALSE(dataManager().IsCalibrationInProgress());
    }
}

TEST_F(RFSelfTests500, AMissingTestSignalFailsTheGainTestsWithTheTooLowText)
{
    connect();
    frontEnd().setFault(Model::Stage::NormSource, -40.0);
    for (std::uint32_t id : {14u, 15u, 16u, 18u, 19u}) {
        SCOPED_TRACE(id);
        const Outcome o = run(id);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(startsWith(o.text, "FAIL. Test signal level too low (")) << o.text;
        EXPECT_TRUE(o.text.ends_with(" dB). Verify test signal is working properly. ")) << o.text;
    }
    // The boundary itself is too low.
    auto* diagnostics = dynamic_cast<cDiagnostics500*>(dataManager().GetDiagnostics());
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_TRUE(diagnostics->IsBelowMinimumLevel(-30.0));
    EXPECT_FALSE(diagnostics->IsBelowMinimumLevel(-29.999));
}

TEST_F(RFSelfTests500, AnOverrangedReadingFailsLevelAndGainTests)
{
    connect();
    frontEnd().setFault(Model::Stage::NormSource, 40.0);
    for (std::uint32_t id : {11u, 12u, 15u}) {
        SCOPED_TRACE(id);
        const Outcome o = run(id);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.text, "FAIL. ADC Overrange during test.");
    }
}

TEST_F(RFSelfTests500, PostPassesOnTheHealthyModelAndFailsWithOneFaultedStage)
{
    connect();
    ASSERT_EQ(EST_RunPOST(3), noError);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    for (std::uint32_t id : {11u, 12u, 14u, 15u, 16u, 18u, 19u}) {
        std::int32_t status = -1;
        char text[EST_STATUS_TEXT_CAPACITY] = {};
        ASSERT_EQ(EST_QueryStatus(id, &status, text), noError);
        EXPECT_EQ(status, 0) << id << ": " << text;
    }

    frontEnd().setFault(Model::Stage::Atten20dB, 5.0);
    EXPECT_EQ(EST_RunPOST(3), errorPOSTDiagFailure);
    EXPECT_FALSE(EST_GetPOSTSuccess());
    std::int32_t status = -1;
    char text[EST_STATUS_TEXT_CAPACITY] = {};
    ASSERT_EQ(EST_QueryStatus(16, &status, text), noError);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(startsWith(text, "FAIL. Gain: ")) << text;
}

// Preamplifier limits by board revision, for one run only.
class PreampRevision500 : public RFSelfTests500, public ::testing::WithParamInterface<int> {
protected:
    PreampRevision500() { boardRevision_ = static_cast<std::uint8_t>(GetParam()); }
};

TEST_P(PreampRevision500, EarlyBoardsWidenThePreampLimits)
{
    connect();
    const int revision = GetParam();
    // Nominal preamplifier gain with these offsets: about 18.5 dB and 30.5 dB.
    const double nominal = frontEnd().gains().preamp;
    frontEnd().setFault(Model::Stage::Preamp, 18.5 - nominal);
    EXPECT_EQ(run(14).status, revision < 6 ? 0 : 1);
    frontEnd().setFault(Model::Stage::Preamp, 30.5 - nominal);
    EXPECT_EQ(run(14).status, revision == 6 ? 0 : 1);
    // The table keeps its values.
    EXPECT_EQ(limit(14, 0), 22.0);
    EXPECT_EQ(limit(14, 1), 28.0);
}

INSTANTIATE_TEST_SUITE_P(Revisions, PreampRevision500, ::testing::Values(5, 6, 7));

class CWRevision500 : public RFSelfTests500, public ::testing::WithParamInterface<std::pair<int, double>> {
protected:
    CWRevision500() { boardRevision_ = static_cast<std::uint8_t>(GetParam().first); }
};

TEST_P(CWRevision500, The112MHzLimitsFollowTheBoardRevision)
{
    connect();
    EXPECT_EQ(limit(12, 0), GetParam().second);
    EXPECT_EQ(limit(12, 1), GetParam().second + 14.0);
}

INSTANTIATE_TEST_SUITE_P(Revisions, CWRevision500,
                         ::testing::Values(std::pair {9, -22.0}, std::pair {10, -29.0}, std::pair {11, -29.0}));

// ---- Monitors the digital tests read ---------------------------------------------------------

TEST_F(Emulated500, SupplyTuneVoltageReferenceLockAndSensorFailuresAreScriptable)
{
    connect();
    KVX_API::RFControlBase* rf = dataManager().GetRFControl();
    ASSERT_NE(rf, nullptr);
    EXPECT_NEAR(rf->GetMonitorADC1()->ReadChannel(9), 3.30, 0.01);
    emu().setMonitor500Code(Monitors::kMain1, 9, 400);
    EXPECT_NEAR(rf->GetMonitorADC1()->ReadChannel(9), 400 * 7.0 / 1024.0, 1e-9);

    // The tune voltage follows the reference DAC, 0.5 V to 2.5 V over its range.
    KVX_API::iDAC* dac = rf->GetRefOscDAC();
    ASSERT_NE(dac, nullptr);
    const std::uint32_t saved = dac->GetDAC();
    dac->SetDAC(0, 0);
    rf->closeTransaction();
    const double low = rf->GetMonitorADC2()->ReadChannel(3);
    dac->SetDAC(4095, 0);
    rf->closeTransaction();
    const double high = rf->GetMonitorADC2()->ReadChannel(3);
    EXPECT_NEAR(low, 0.5, 0.01);
    EXPECT_NEAR(high, 2.5, 0.01);
    EXPECT_NEAR(emu().referenceTuneVolts(), 2.5, 1e-9);
    dac->SetDAC(saved, 0);
    rf->closeTransaction();

    EXPECT_TRUE(rf->RefClkLocked());
    emu().setReference500Locked(false);
    EXPECT_FALSE(rf->RefClkLocked());
    emu().setReference500Locked(true);
    EXPECT_TRUE(rf->RefClkLocked());

    emu().setSensor500ReadFailure(true, false);
    double t = 0.0;
    EXPECT_FALSE(rf->GetTempSensor()->GetTemperature(4, &t));
    emu().setSensor500ReadFailure(false, false);
}

// ---- Converter ------------------------------------------------------------------------------

TEST_F(Emulated500, ConverterTestsAreNotApplicableWithoutAConverter)
{
    connect();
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
    std::uint32_t base;
    unsigned channel;
    double factor;
    const char* tooLow;
    const char* result;
};

class ConverterSelfTests500 : public Emulated500, public ::testing::WithParamInterface<Converter> {
protected:
    ConverterSelfTests500() { converter_ = GetParam(); }
    bool module18() const { return GetParam() == Converter::GHz18; }
    std::vector<MonitorCase> cases() const
    {
        // The fixture's 32 GHz board (revision 2) has the revised wiring, its 18 GHz one not.
        const bool m18 = module18();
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
    ASSERT_EQ(EST_StartNewTestSet(root_.path().c_str()), noError);
    for (const MonitorCase& c : cases()) {
        SCOPED_TRACE(c.id);
        const std::uint16_t healthy = emu().monitor500Code(c.base, c.channel);
        const double reading = healthy * c.factor;
        // A reading equal to either limit passes.
        for (std::uint32_t index : {0u, 1u}) {
            const double saved = limit(c.id, index);
            ASSERT_EQ(EST_SetTestLimit(c.id, index, reading), noError);
            const Outcome o = run(c.id);
            EXPECT_EQ(o.status, 0) << o.text;
            EXPECT_TRUE(startsWith(o.text, std::string("PASS. ") + c.result)) << o.text;
            ASSERT_EQ(EST_SetTestLimit(c.id, index, saved), noError);
        }
        // Far below and far above the limits (in the reading's sign).
        const double lower = limit(c.id, 0), upper = limit(c.id, 1);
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
    const std::uint32_t supply = module18() ? map->MFCPowerReg : map->MFCPower32Reg;
    const std::uint32_t preampBit = KVX_API::cControlRegisters::FieldMask(map->MFCPreampEnable);
    const bool preampBefore = rf->GetMFCPreampEnable();
    const bool highBandBefore = rf->GetMFCHighBandSelect();
    // The converter's preamplifier bit as the instrument holds it when the test's monitor
    // is first read.
    auto preampAtReading = [&](std::size_t from, std::uint32_t monitorBase) -> std::optional<bool> {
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
        return std::nullopt;
    };
    const std::uint32_t bases[] = {Monitors::kConverter3, Monitors::kConverter3, Monitors::kConverter3,
                                   Monitors::kConverter4, Monitors::kConverter5, Monitors::kConverter5};
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::GLOGGER().getCurrentLogMask() | KVX_API::LOG_SLEEP);
    for (std::uint32_t id = 22; id <= 27; ++id) {
        SCOPED_TRACE(id);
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
        EXPECT_EQ(logCount("Start SynchronizedSleep(250)") - settlesBefore, switched ? 1 : 0);
        EXPECT_EQ(rf->GetMFCPreampEnable(), preampBefore);
        EXPECT_EQ(rf->GetMFCHighBandSelect(), highBandBefore);
    }
}

TEST_P(ConverterSelfTests500, TheDetectorWaiverPassesOnlyTheUnitsItNames)
{
    connect();
    emu().setMonitor500Code(Monitors::kConverter4, 2, 10);  // detector reads almost nothing
    const Outcome failing = run(25);
    EXPECT_EQ(failing.status, 1);

    kvx::platform::registrySet(KVX500_API::cHW500::kSettingsKey, cDiagnostics500::kMFCDetectorWaiverValue,
                               "B0C0499; B0C0501");
    EXPECT_EQ(run(25).status, 1);

    kvx::platform::registrySet(KVX500_API::cHW500::kSettingsKey, cDiagnostics500::kMFCDetectorWaiverValue,
                               "B0C0499, B0C0500");
    const Outcome waived = run(25);
    EXPECT_EQ(waived.status, 0);
    char expected[96];
    std::snprintf(expected, sizeof expected, "PASS. MFC LO Level Detect = %1.3f V.", limit(25, 0));
    EXPECT_EQ(waived.text, std::string(expected) + " Detector check waived for unit B0C0500.");
    kvx::platform::registrySet(KVX500_API::cHW500::kSettingsKey, cDiagnostics500::kMFCDetectorWaiverValue, "");
}

INSTANTIATE_TEST_SUITE_P(Modules, ConverterSelfTests500, ::testing::Values(Converter::GHz18, Converter::GHz32));

}  // namespace
}  // namespace kvx::family500test
