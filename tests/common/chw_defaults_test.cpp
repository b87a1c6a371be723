// Base answers of the family hardware interface for a family that implements nothing
// beyond the abstract operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/chw.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/common/out_probe.hpp"

namespace {

using namespace KVX_API;
using kvx::test::AnyIn;
using kvx::test::OutProbe;

// Pins the answers cHW gives when a derived class overrides just the five getters below, which is
// enough to make it instantiable. The fixture builds a new BareHW on a fake data manager for each
// test, so nothing one test sets can reach another. Tests call the operations and then look in
// three places: the returned value, the caller's output variables, and the call recorders of the
// two fakes. A changed base answer therefore fails here, even if no family notices it.
class BareHW : public cHW {
public:
    using cHW::cHW;
    RFControlBase* GetRFControl() override { return &rf; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return &freq; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return &ref; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return &caps; }

    // The overrides hand out the addresses of these members, so the pointers hold for as long as
    // the BareHW does. They are public so that tests can read the fake's recorder and pass the
    // settings back in.
    kvx::fakes::FakeRFControl rf;
    CenterFreqSettings freq {};
    RefLevelSettings ref {};
    HardwareCapabilities caps {};
};

class HWDefaults : public ::testing::Test {
protected:
    // Must be declared before hw: members are built in declaration order, and hw refers to dm from
    // its constructor on.
    kvx::fakes::FakeDataManager dm;
    BareHW hw {dm};
};

TEST_F(HWDefaults, ConstructionKeepsConnectionAndNoOverrideFile)
{
    // Equal addresses show that the base holds a reference to the caller's object and not a copy,
    // so the data manager has to outlive the hardware object.
    EXPECT_EQ(&hw.DataManager, &dm);
    EXPECT_EQ(hw.HwConfigFile, nullptr);
    EXPECT_TRUE(dm.recorder().calls().empty());
}

// Brings operations with different parameter lists to one call shape. The name serves only to
// identify the case in a failure message.
struct StatusCase {
    const char* name;
    std::function<Status(cHW&, OutProbe&)> call;
};

TEST_F(HWDefaults, UnsupportedOperationsAnswer9901AndLeaveOutputs)
{
    // The lambdas that use this capture it by reference, so it has to stay in scope until the loop
    // below has finished.
    const AnyIn in;
    const std::vector<StatusCase> cases = {
        {"Initialize", [](cHW& h, OutProbe&) { return h.Initialize(); }},
        {"InitializeCalibrationData", [](cHW& h, OutProbe&) { return h.InitializeCalibrationData(); }},
        {"SetCenterFreq", [&](cHW& h, OutProbe&) { return h.SetCenterFreq(1e9, false, -1.0); }},
        {"SetLO1Freq", [&](cHW& h, OutProbe&) { return h.SetLO1Freq(in); }},
        {"SetLO1FreqEx", [&](cHW& h, OutProbe&) { return h.SetLO1FreqEx(in, in, true); }},
        {"SetReferenceLevel", [&](cHW& h, OutProbe&) { return h.SetReferenceLevel(-10.0); }},
        {"GetCenterFreq", [](cHW& h, OutProbe& o) { return h.GetCenterFreq(o); }},
        {"GetTunedCenterFreq", [](cHW& h, OutProbe& o) { return h.GetTunedCenterFreq(o); }},
        {"GetCenterFreqSettings", [](cHW& h, OutProbe& o) { return h.GetCenterFreqSettings(2e9, o); }},
        {"InitVNAFreqTable", [](cHW& h, OutProbe&) { return h.InitVNAFreqTable(); }},
        {"SetTgEnable", [](cHW& h, OutProbe&) { return h.SetTgEnable(true); }},
        {"SetTgOutputLevelInternal", [](cHW& h, OutProbe&) { return h.SetTgOutputLevelInternal(-5.0); }},
        {"SetTgOutputLevel", [](cHW& h, OutProbe&) { return h.SetTgOutputLevel(-5.0); }},
        {"GetTgOutputLevel", [](cHW& h, OutProbe& o) { return h.GetTgOutputLevel(o); }},
        {"SetTgFreq", [](cHW& h, OutProbe&) { return h.SetTgFreq(1e9); }},
        {"GetTgFreq", [](cHW& h, OutProbe& o) { return h.GetTgFreq(o); }},
        {"CheckTgLockStatus", [](cHW& h, OutProbe& o) { return h.CheckTgLockStatus(o, 1000); }},
        {"GetTgOutputAttenuation", [](cHW& h, OutProbe& o) { return h.GetTgOutputAttenuation(o); }},
        {"SetTgOutputAttenuation", [](cHW& h, OutProbe&) { return h.SetTgOutputAttenuation(10.0); }},
        {"GetTgBridgeEnable", [](cHW& h, OutProbe& o) { return h.GetTgBridgeEnable(o); }},
        {"SetTgBridgeEnable", [](cHW& h, OutProbe&) { return h.SetTgBridgeEnable(true); }},
        {"SetTgBridgeSelect", [](cHW& h, OutProbe&) { return h.SetTgBridgeSelect(TgBridgePath1); }},
        {"GetTgBridgeSelect", [](cHW& h, OutProbe& o) { return h.GetTgBridgeSelect(o); }},
        {"GetVNAFreqBandRange", [](cHW& h, OutProbe& o) { return h.GetVNAFreqBandRange(o, o); }},
        {"GetVNAFreqBandRangeDefault", [](cHW& h, OutProbe& o) { return h.GetVNAFreqBandRangeDefault(o); }},
        {"TuneVNA", [](cHW& h, OutProbe&) { return h.TuneVNA(1e9, 1); }},
        {"SetVNAConfiguration", [](cHW& h, OutProbe&) { return h.SetVNAConfiguration(1); }},
        {"GetVNASourceLevels", [](cHW& h, OutProbe& o) { return h.GetVNASourceLevels(0, o); }},
        {"BuildVNAFreqList",
         [](cHW& h, OutProbe& o) {
             // Two entries, matching the count of 2 passed along with them.
             const double freqs[2] = {1e9, 2e9};
             return h.BuildVNAFreqList(2, freqs, o);
         }},
        {"BuildVNAFreqGrid", [](cHW& h, OutProbe& o) { return h.BuildVNAFreqGrid(1e9, 2e9, o); }},
    };
    // Each case gets a new probe, so a write by one operation cannot be blamed on another. Where
    // an operation has two outputs, as GetVNAFreqBandRange does, the same probe stands for both
    // and one check covers them.
    for (const auto& c : cases) {
        OutProbe out;
        EXPECT_EQ(c.call(hw, out), errorNotSupported) << c.name;
        EXPECT_TRUE(out.untouched()) << c.name;
    }
    // The base never reaches into the connection object or the hardware.
    EXPECT_TRUE(dm.recorder().calls().empty());
    // The base could reach this fake through GetRFControl, so an empty record shows that it
    // refused without touching the control.
    EXPECT_TRUE(hw.rf.recorder().calls().empty());
}

// The three LO checks are the exception to leaving outputs alone: they set the flag to true and
// still return the error. A caller must look at the status to tell this from a real lock. The
// tracking-generator check does not write true.
TEST_F(HWDefaults, LoLockChecksReportLockedWithNotSupported)
{
    using Check = Status (cHW::*)(bool*, std::uint32_t);
    for (Check check : {&cHW::CheckLo1LockStatus, &cHW::CheckLo2LockStatus, &cHW::CheckLo1ClockLockStatus}) {
        // Starts false so that the true seen below can only come from the call.
        bool locked = false;
        EXPECT_EQ((hw.*check)(&locked, 500), errorNotSupported);
        EXPECT_TRUE(locked);
        EXPECT_EQ((hw.*check)(nullptr, 500), errorNotSupported);  // no flag to set: no crash
    }
    // A write of false would go unseen here; the probe in the test of unsupported operations
    // covers that.
    bool tgLocked = false;
    EXPECT_EQ(hw.CheckTgLockStatus(&tgLocked, 500), errorNotSupported);
    EXPECT_FALSE(tgLocked);
}

// Not every base answer is zero or false. Code that treats zero as "not implemented" would misread
// the path mode 3, the enabled lock check, the step size 1 and the -1 from the grid rounding.
TEST_F(HWDefaults, QueriesAnswerTheBaseValues)
{
    EXPECT_EQ(hw.GetPathSelectMode(), 3u);
    EXPECT_TRUE(hw.GetLockCheckEnable());
    EXPECT_EQ(hw.RoundToVNAFreqGrid(1.234e9), -1.0);
    // All 32 bits set means no band was found, so the result must be compared with this value
    // before it is used as an index.
    EXPECT_EQ(hw.FindBandIndex(1e9), 0xFFFFFFFFu);
    EXPECT_EQ(hw.FindVNABandIndex(1e9), 0xFFFFFFFFu);
    EXPECT_EQ(hw.GetRFAttenuatorStepSize(), 1.0f);
    EXPECT_EQ(hw.GetTgState(), nullptr);
    EXPECT_EQ(hw.GetSignalPathOptimizationMode(), 0u);

    // Wrapping each call as a function returning double lets getters of different numeric types
    // share one table. GetIQAlignmentDelay is given null to show that the base answers without
    // settings.
    const std::vector<std::pair<const char*, std::function<double()>>> zeros = {
        {"GetFrequencyUnit", [&] { return hw.GetFrequencyUnit(); }},
        {"GetCenterFreqOffset", [&] { return hw.GetCenterFreqOffset(); }},
        {"ReloadReferenceFreqOverride", [&] { return hw.ReloadReferenceFreqOverride(); }},
        {"GetDigitalIFFreq", [&] { return hw.GetDigitalIFFreq(); }},
        {"GetLFPathUpperFreq", [&] { return hw.GetLFPathUpperFreq(); }},
        {"GetRFAttenuator", [&] { return hw.GetRFAttenuator(); }},
        {"GetRFAttenuatorSetting", [&] { return hw.GetRFAttenuatorSetting(); }},
        {"GetVNAFreqResolution", [&] { return hw.GetVNAFreqResolution(); }},
        {"GetSignalPathDelay", [&] { return hw.GetSignalPathDelay(&hw.freq); }},
        {"GetTriggerPathDelay", [&] { return hw.GetTriggerPathDelay(&hw.freq); }},
        {"GetAcquisitionDelay", [&] { return hw.GetAcquisitionDelay(&hw.freq); }},
        {"GetIQAlignmentDelay", [&] { return hw.GetIQAlignmentDelay(nullptr); }},
    };
    for (const auto& [name, call] : zeros)
        EXPECT_EQ(call(), 0.0) << name;

    const std::vector<std::pair<const char*, std::function<bool()>>> falses = {
        {"IsLFPathSelected", [&] { return hw.IsLFPathSelected(); }},
        {"IsPrimaryRFPath", [&] { return hw.IsPrimaryRFPath(); }},
        {"GetEnableVnaMode", [&] { return hw.GetEnableVnaMode(); }},
        {"IsMFCFilterBand", [&] { return hw.IsMFCFilterBand(12); }},
        {"GetPreampEnable", [&] { return hw.GetPreampEnable(); }},
        {"GetNarrowFilterSelect", [&] { return hw.GetNarrowFilterSelect(); }},
        {"GetAutoAttenuationMode", [&] { return hw.GetAutoAttenuationMode(); }},
        {"GetTgEnable", [&] { return hw.GetTgEnable(); }},
        {"GetTgFlatnessCorrection", [&] { return hw.GetTgFlatnessCorrection(); }},
        {"IsHighBandInstalled", [&] { return hw.IsHighBandInstalled(); }},
        {"IsTgInstalled", [&] { return hw.IsTgInstalled(); }},
        {"IsMFCInstalled", [&] { return hw.IsMFCInstalled(); }},
        {"IsMFC18GHzModule", [&] { return hw.IsMFC18GHzModule(); }},
        {"IsGNSSInstalled", [&] { return hw.IsGNSSInstalled(); }},
    };
    for (const auto& [name, call] : falses)
        EXPECT_FALSE(call()) << name;
}

// The arguments differ from the base answers wherever a getter is read back, for example mode 1
// against 3 and resolution 500 against 0, so a setter that stored its value would be caught.
TEST_F(HWDefaults, SettersAreAcceptedAndChangeNothing)
{
    hw.SetCalibrationConstants(nullptr);
    hw.SetReferenceFreqOverride(112e6);
    hw.SetPathSelectMode(1);
    hw.SetFrameDescriptor(65535);
    hw.SetEnableVnaMode(true);
    hw.SetLockCheckEnable(false);
    hw.SetPreampEnable(true);
    hw.SetNarrowFilterSelect(true);
    hw.SetRFAttenuatorSetting(20.0);
    hw.SetAutoAttenuationMode(true);
    hw.SetSignalPathOptimizationMode(2);
    hw.SetVNAFreqResolution(500.0);
    hw.SetTgFlatnessCorrection(true);
    hw.SetForceUpdate(true);
    hw.SelectAlternateBandPlan();
    hw.SelectDefaultBandPlan();
    // A single entry, matching the count of 1 in both calls.
    const BandPlanEntry row {};
    hw.SetBandPlan(&row, 1);
    hw.SetFrequencyTable(&row, 1);

    EXPECT_EQ(hw.GetPathSelectMode(), 3u);
    EXPECT_TRUE(hw.GetLockCheckEnable());
    EXPECT_FALSE(hw.GetEnableVnaMode());
    EXPECT_FALSE(hw.GetPreampEnable());
    EXPECT_EQ(hw.GetVNAFreqResolution(), 0.0);
    EXPECT_TRUE(hw.rf.recorder().calls().empty());
}

// These functions return nothing that would tell the caller its data was left alone, except
// AdjustVNAFreqStep, which returns false. Callers must initialise their variables first.
TEST_F(HWDefaults, TableReadersLeaveTheCallersData)
{
    HardwareLimits limits {};
    // Non-zero values make a base that cleared the record visible; on an all-zero record that
    // would pass unnoticed.
    limits.VNAMinFreq = 123.0;
    limits.VNAMaxFreq = 456.0;
    HardwareLimits before = limits;
    hw.GetHardwareLimits(&limits);
    EXPECT_EQ(std::memcmp(&limits, &before, sizeof limits), 0);

    // The count and rows probes go through two readers before they are checked, so a write by
    // either one fails the test.
    OutProbe count, rows, low, high, adjusted;
    hw.GetBandPlan(count, rows);
    hw.GetFrequencyTable(count, rows);
    hw.GetBandEdges(1e9, low, high);
    EXPECT_FALSE(hw.AdjustVNAFreqStep(1500.0, adjusted));
    for (OutProbe* o : {&count, &rows, &low, &high, &adjusted})
        EXPECT_TRUE(o->untouched());
}

}  // namespace
