// Base answers of the calibration interface for a family that implements only the
// abstract operations: 9901 with every out-argument untouched, and the few other
// answers the interface fixes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/chw.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/common/out_probe.hpp"

namespace {

using namespace KVX_API;
using kvx::test::AnyIn;
using kvx::test::OutProbe;

// Overrides just enough of cHW to be instantiated. The pointer getters return null, so a base
// calibration operation that dereferenced one of them would crash the test instead of passing
// unnoticed.
class MinimalHW : public cHW {
public:
    using cHW::cHW;
    RFControlBase* GetRFControl() override { return nullptr; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return nullptr; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return nullptr; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return nullptr; }
};

// Overrides three operations and nothing else, so any other call on it runs the code of
// CalibrationBase. An override added here would take that operation out of what the tests below
// prove.
class BareCalibration : public CalibrationBase {
public:
    using CalibrationBase::CalibrationBase;
    CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}

    // These accessors make the references held by the base visible to the tests, which compare
    // addresses to see that the constructor bound the objects it was given.
    DataManagerBase& dm() { return dataManager; }
    RFControlBase& rf() { return rfControl; }
    cHW& hwRef() { return hw; }
    cUSBControlBase& usb() { return usbControl; }
    IQConsumerInterface& iq() { return iqConsumer; }
};

// Each test gets a fresh fixture, so recorded calls and table contents do not carry over from one
// test to the next. The order of the members matters: cal takes references to the ones above it,
// so it must be declared last, which also makes it the first to be destroyed.
class CalibrationDefaults : public ::testing::Test {
protected:
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeIQConsumer iq;
    // Built from dm, so it has to stay below it; members are constructed in the order of
    // declaration.
    MinimalHW hw {dm};
    // The controller channel is only held by reference here; the base never calls it.
    alignas(std::max_align_t) unsigned char usbStorage[64] = {};
    cUSBControlBase& usb = *reinterpret_cast<cUSBControlBase*>(usbStorage);
    BareCalibration cal {dm, rf, hw, usb, iq};

    // Checks the three fakes that record their calls. MinimalHW has no recorder, so a call to it
    // would not be noticed here.
    void expectNoTraffic()
    {
        EXPECT_TRUE(dm.recorder().calls().empty());
        EXPECT_TRUE(rf.recorder().calls().empty());
        EXPECT_TRUE(iq.recorder().calls().empty());
    }
};

// Fails at compile time if the interface loses its last pure virtual operation, since a family
// could then be created without implementing any.
static_assert(std::is_abstract_v<CalibrationBase>);
// Families are deleted through a CalibrationBase pointer, as the last test of this file does, and
// that is undefined behavior without a virtual destructor.
static_assert(std::has_virtual_destructor_v<CalibrationBase>);

TEST_F(CalibrationDefaults, HoldsTheFiveReferences)
{
    // Addresses are compared, not values, so a copy of a collaborator would fail the test.
    EXPECT_EQ(&cal.dm(), &dm);
    EXPECT_EQ(&cal.rf(), &rf);
    EXPECT_EQ(&cal.hwRef(), &hw);
    EXPECT_EQ(&cal.usb(), &usb);
    EXPECT_EQ(&cal.iq(), &iq);
}

// One operation under test: its name for failure messages and for finding duplicates, and a
// callable that invokes it with probe arguments.
struct Case {
    const char* name;
    // All operations share this signature although their real parameter lists differ; the lambda
    // made by CASE spreads the probes over the real parameters.
    std::function<Status(CalibrationBase&, OutProbe&, AnyIn)> call;
};

// Turns an operation and its arguments into a Case. CASE(GetAlignmentValue, i, o) gives the name
// "GetAlignmentValue" and a lambda that returns c.GetAlignmentValue(i, o). The arguments must use
// the letters i and o, because these are the lambda's own parameter names: i stands for an input,
// o for an output. The two void casts silence unused-parameter warnings in entries such as
// CASE(RunAlignment), which pass neither.
#define CASE(name, ...)                                                                                                \
    Case                                                                                                               \
    {                                                                                                                  \
#name, [](CalibrationBase& c, OutProbe& o, AnyIn i) { \
    (void)o; (void)i; return c.name(__VA_ARGS__); }                                                                \
    }

// The calls go through a CalibrationBase reference, as common code would make them, and reach the
// base versions because BareCalibration does not override them.
TEST_F(CalibrationDefaults, UnsupportedOperationsAnswer9901AndLeaveOutputs)
{
    // A new operation whose base answer is errorNotSupported needs an entry here and a higher
    // total in the size check below. That check expects 208 - 13 = 195 entries. The thirteen are
    // the three that BareCalibration overrides, the nine in OperationsWithOtherBaseAnswers and
    // GetStoredCorrectionTable. An operation that gets a different base answer moves from this
    // list to one of those tests, and the 13 grows by one.
    const std::vector<Case> cases = {
        CASE(SelectNormalizationSource, i),
        CASE(CalGP_GetNormalizedAdcPeakPower, o),
        CASE(CalGP_GetAdcPeakPower, o),
        CASE(CalGP_GetAdcPowerAndRange, o, o, o),
        CASE(CalGP_GetAdcPower, o),
        CASE(CalGP_SetAdcSampleCount, i),
        CASE(CalGP_SetPathSelectMode, i),
        CASE(SetAlignmentValue, i, i),
        CASE(GetAlignmentValue, i, o),
        CASE(GetCalWarmup, o),
        CASE(SetCalWarmup, i),
        CASE(SetTestStationVersion, i),
        CASE(RunAlignment),
        CASE(GetAlignmentTempRiseLimit, o),
        CASE(GetAlignmentTempFallLimit, o),
        CASE(GetMinutesForFirstAlignment, o),
        CASE(GetMinutesForOtherAlignment, o),
        CASE(StoreMfcCalibrationArchive, i),
        CASE(AssembleCSOVNAData, i, i, i, i, i),
        CASE(ConvertMfcGainConfigs, i, i),
        CASE(CalGP_MFC_CSOConvertCalData),
        CASE(GetCalBandCount, o),
        CASE(GetCalBandEdges, o),
        CASE(GetCalBandEdgesShifted, o),
        CASE(GetCalBandStartsShifted, o),
        CASE(CAL_VNA_OnePort_InitCalData, i, i, i, i),
        CASE(CAL_VNA_OnePort_MeasureStandardSwept, i, i),
        CASE(CAL_VNA_OnePort_SetStandardData, i, i, i, i, i, i),
        CASE(GetVnaFactoryCalData, i, o.ref<Numa::VecReal64>(), o.ref<Numa::MatReal64>(), o.ref<Numa::MatReal64>(),
             o.ref<Numa::MatReal64>()),
        CASE(CAL_VNA_OnePort_GetStandardRows, i, i, i, o, o, o),
        CASE(CAL_VNA_OnePort_GetFrequencies, o, o),
        CASE(CAL_VNA_OnePort_GetStandardData, i, i, o, o, o, o, o),
        CASE(CAL_VNA_OnePort_SetupHardware, i),
        CASE(GetVnaFactoryCalInfo, o, i),
        CASE(CAL_VNA_OnePort_Command, i, i, i, i, i),
        CASE(CAL_VNA_OnePort_GetNumFreqs, i, o),
        CASE(CAL_VNA_OnePort_StoreToDevice),
        CASE(CAL_VNA_OnePort_LoadFromDevice),
        CASE(CAL_VNA_OnePort_SetFrequency, i),
        CASE(CAL_VNA_OnePort_MeasureReflection, o, o),
        CASE(GetVnaCalKitInfo, o),
        CASE(IsVnaFactoryCalValid, o, i),
        CASE(SetRefOscCalValue, i),
        CASE(GetRefOscCalValue, o),
        CASE(Reserved58, o),
        CASE(StoreRefOscCal),
        CASE(LoadRefOscCal),
        CASE(CAL_LO1VCO_DeriveTuningTable),
        CASE(GetLo1VcoTuningTable, o, o),
        CASE(StoreLo1VcoCal),
        CASE(LoadLo1VcoCal),
        CASE(CAL_TGVCO_DeriveTuningTable),
        CASE(GetTgVcoTuningTable, o, o),
        CASE(StoreTgVcoCal),
        CASE(LoadTgVcoCal),
        CASE(BeginLFPathGainCal, i, i, i, i, o),
        CASE(SelectLFPathGainCalPoint, i, i),
        CASE(GetLFPathGainCalSetting, i, i, o),
        CASE(SetLFPathGainCalData, i, i, i, o, o),
        CASE(GetLFPathGainCalData, i, i, o, o, o, o),
        CASE(StoreLFPathGainCal),
        CASE(LoadLFPathGainCal),
        CASE(Reserved76, o),
        CASE(ApplyAlignmentDifference, i, o),
        CASE(SelectRF1dBAttenCalStep, i),
        CASE(GetRF1dBAttenStepValue, i, o),
        CASE(BeginRF1dBAttenCal, i, i, o),
        CASE(SetRF1dBAttenCalData, i, i, o, o),
        CASE(GetRF1dBAttenCalData, i, i, o, o, o, o),
        CASE(StoreRF1dBAttenCal),
        CASE(LoadRF1dBAttenCal),
        CASE(SelectRF20dBAttenCalStep, i),
        CASE(GetRF20dBAttenStepValue, i, o),
        CASE(BeginRF20dBAttenCal, i, i, o),
        CASE(SetRF20dBAttenCalData, i, i, o, o),
        CASE(GetRF20dBAttenCalData, i, i, o, o, o, o),
        CASE(StoreRF20dBAttenCal),
        CASE(LoadRF20dBAttenCal),
        CASE(SelectRF10dBAttenCalStep, i),
        CASE(GetRF10dBAttenStepValue, i, o),
        CASE(BeginRF10dBAttenCal, i, i, o),
        CASE(SetRF10dBAttenCalData, i, i, o, o),
        CASE(GetRF10dBAttenCalData, i, i, o, o, o, o),
        CASE(StoreRF10dBAttenCal),
        CASE(LoadRF10dBAttenCal),
        CASE(CalRFSPIFVgaNorm_Calibrate),
        CASE(CalRFSPIFVgaNorm_Normalize),
        CASE(GetRFSPIFVgaNormValues, o, o),
        CASE(StoreRFSPIFVgaNorm),
        CASE(LoadRFSPIFVgaNorm),
        CASE(CalRFSPIFAttenNorm_Calibrate),
        CASE(CalRFSPIFAttenNorm_Normalize),
        CASE(GetRFSPIFAttenNormValues, o, o),
        CASE(StoreRFSPIFAttenNorm),
        CASE(LoadRFSPIFAttenNorm),
        CASE(BeginIFChanRespCal, i, i),
        CASE(SelectIFChanRespCalRow, i),
        CASE(SetIFChanRespCalData, i, i, i, i, i, o),
        CASE(GetIFChanRespCalData, i, o, o, o, o, o, o, o),
        CASE(StoreIFChanRespCal),
        CASE(LoadIFChanRespCal),
        CASE(GetRFChanRespCalFreqCount, o),
        CASE(GetRFChanRespCalFreqs, o),
        CASE(BeginRFChanRespCal, i, i, o, i, o),
        CASE(SetRFChanRespCalData, i, i, o),
        CASE(StoreRFChanRespCal),
        CASE(LoadRFChanRespCal),
        CASE(BeginRFPathGainNormCal, i),
        CASE(SelectRFPathGainNormCalPoint, i, i),
        CASE(GetRFPathGainNormCalLevel, o),
        CASE(GetRFPathGainNormCalData, i, o, o, o, o),
        CASE(SetRFPathGainNormCalData, i, i, i, i, i),
        CASE(StoreRFPathGainNormCal),
        CASE(LoadRFPathGainNormCal),
        CASE(CalRFSPGainNorm500_Normalize),
        CASE(CalPRBSNorm500_Calibrate),
        CASE(GetPRBSNormCalData, i, o, o, o, o),
        CASE(StorePRBSNormCal),
        CASE(LoadPRBSNormCal),
        CASE(CalPRBSNorm500_Normalize),
        CASE(NormHDR_PRBS500_Run),
        CASE(CalHighPhase_Calibrate),
        CASE(GetHighPhaseCalData, i, o, o, o, o),
        CASE(StoreHighPhaseCal),
        CASE(LoadHighPhaseCal),
        CASE(SetHighPhaseCalParameter, i),
        CASE(BeginTgFlatnessCal, i, o),
        CASE(SelectTgFlatnessCalSetup),
        CASE(GetTgFlatnessTable, o, o, o, o, o, o),
        CASE(SetTgFlatnessCalData, i, i, i, o, o, i),
        CASE(GetTgFlatnessCalColumn, i, o, o),
        CASE(SetTgFlatnessCalColumn, i, i, o),
        CASE(StoreTgFlatnessCal),
        CASE(LoadTgFlatnessCal),
        CASE(SetTgLevelDAC, i),
        CASE(SetTgLoOutputPower, i),
        CASE(SetTgOutputAttenuation, i),
        CASE(ExtendLo1OutputPowerTable),
        CASE(CalLO1Level_SetOutputPower, i, i, i),
        CASE(StoreLo1OutputPowerCal, i, o, o, o),
        CASE(GetLo1OutputPowerEntries, o, o, o, o),
        CASE(GetLo1OutputLevel, i, o, o),
        CASE(SetLo1MFCManufacturingOutputLevel, i, i, i),
        CASE(StoreLo1MFCOutputPowerCal, i, o, o, o),
        CASE(GetLo1MFCOutputPowerEntries, o, o, o, o),
        CASE(GetLo1MFCOutputLevel, i, o, o),
        CASE(ImportLo1VcoFreqOverrideCsv, i),
        CASE(ExportLo1VcoFreqOverrideCsv, i),
        CASE(GetLo1VcoFreqOverrideCount, o),
        CASE(GetLo1VcoFreqOverrideEntry, i, o, o, o, o),
        CASE(MeasureADCHeadroom),
        CASE(CalRefOsc300, o),
        CASE(BeginLFPathGainCal300, i, i, o, i, o),
        CASE(SelectLFPathGainCalPoint300, i),
        CASE(GetLFPathGainCalValue300, i, o),
        CASE(LFPathGainCalDataA300, i, o),
        CASE(LFPathGainCalDataB300, i, i, o),
        CASE(GetLFPathGainCalTable300, o, o),
        CASE(LFPathGainCalDataC300, o, o),
        CASE(LFPathGainCalDataD300, i, o, o, o),
        CASE(StoreLFPathGainCal300),
        CASE(LoadLFPathGainCal300),
        CASE(SelectRFPathIFVGACalStep300, i),
        CASE(GetRFPathIFVGAStepValue300, i, o),
        CASE(RFPathIFVGACalDataA300, i),
        CASE(RFPathIFVGACalDataB300, i, o),
        CASE(RFPathIFVGACalDataC300, o, o),
        CASE(StoreRFPathIFVGACal300),
        CASE(LoadRFPathIFVGACal300),
        CASE(SelectRFPathRFAttenCalStep300, i),
        CASE(GetRFPathRFAttenStepValue300, i, o),
        CASE(RFPathRFAttenCalDataA300, i, o),
        CASE(RFPathRFAttenCalDataB300, i, i, o),
        CASE(RFPathRFAttenCalDataC300, i, o, o, o),
        CASE(StoreRFPathRFAttenCal300),
        CASE(LoadRFPathRFAttenCal300),
        CASE(SelectRFPathGainCalPoint300, i),
        CASE(RFPathGainCalDataA300, i, o),
        CASE(RFPathGainCalDataB300, i, o),
        CASE(ApplyRFPathGainCorrection300, o),
        CASE(RFPathGainCalDataC300, i, i, o),
        CASE(RFPathGainCalDataD300, i, o, o, o),
        CASE(StoreRFPathGainCal300),
        CASE(LoadRFPathGainCal300),
        CASE(CalRFPathGainNorm300),
        CASE(ReportRFPathGainNorm300),
        CASE(GetRFPathGainNormTable300, i, o, o, o),
        CASE(StoreRFPathGainNormCal300),
        CASE(LoadRFPathGainNormCal300),
        CASE(CalIFChanRespNorm300),
        CASE(IFChanRespNormCalData300, i, o, o, o),
        CASE(StoreIFChanRespNormCal300),
        CASE(LoadIFChanRespNormCal300),
        CASE(RunAlignment300),
        CASE(RunCalibrationSelfTest300, i, i, i, i),
    };
    // Every operation but the thirteen with other base answers (three abstract).
    EXPECT_EQ(cases.size(), 208u - 13u);
    // The size check alone would still pass if one operation were listed twice and another
    // forgotten. Collecting the names closes that gap.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        // insert reports false in second when the name is already in the set. EXPECT is used
        // rather than ASSERT, so the remaining cases still run after a duplicate.
        EXPECT_TRUE(seen.insert(c.name).second) << "listed twice: " << c.name;
        // A new probe for each case ties a changed output to the operation that wrote it; a shared
        // one would make the later cases fail as well.
        OutProbe out;
        // The name is added to the message because the line number is the same for every case in
        // the loop.
        EXPECT_EQ(c.call(cal, out, AnyIn {}), errorNotSupported) << c.name;
        // Checked even when the status was wrong, so one run shows both kinds of failure for an
        // operation.
        EXPECT_TRUE(out.untouched()) << c.name;
    }
    // Runs once after the loop, so a failure here tells that some operation called a collaborator
    // but not which one. Moving it into the loop narrows that down.
    expectNoTraffic();
}

#undef CASE

// Covers operations that cannot be in the table above because their base answer is a plain value,
// a null pointer or no status to compare with 9901.
TEST_F(CalibrationDefaults, OperationsWithOtherBaseAnswers)
{
    // The base answers the constant 4 here, not an error code, so a caller cannot recognize an
    // unsupported operation by this result.
    EXPECT_EQ(cal.GetGainStateForTraceCorrection(), 4);
    EXPECT_EQ(cal.GetActiveChannelCorrection(), nullptr);
    // Read before the setter runs, so that the second read shows that the setter changed nothing.
    EXPECT_FALSE(cal.GetUseStoredCorrection());
    cal.SetUseStoredCorrection(true);  // the base keeps no flag
    EXPECT_FALSE(cal.GetUseStoredCorrection());

    OutProbe ready;
    // Only the output is examined: the caller's variable keeps whatever it held before the call,
    // so it should be initialized by the caller.
    cal.PrepareChannelCorrection(ready);
    EXPECT_TRUE(ready.untouched());
    // These four calls have no result to compare. The test shows that they return normally with a
    // cHW whose getters give null, and that they leave the three recording fakes alone.
    cal.InitializeAfterConnect();
    cal.SelectChannelCorrection();
    cal.ReservedSetFlag(true);
    cal.SetChannelCorrectionOption(true);
    expectNoTraffic();
}

// The pointer refers to a table that belongs to the calibration object, so the test does not
// delete it.
TEST_F(CalibrationDefaults, StoredCorrectionTableIsOneTableForTheObjectsLife)
{
    StoredCorrectionTable* table = cal.GetStoredCorrectionTable();
    ASSERT_NE(table, nullptr);
    // A new object starts with three empty vectors, so a reader can tell from their size that
    // nothing has been stored yet.
    EXPECT_TRUE(table->frequencies.empty());
    EXPECT_TRUE(table->magnitudes.empty());
    EXPECT_TRUE(table->phases.empty());

    // What a replay reader writes stays there and the same table comes back.
    table->frequencies = {1.0f, 2.0f, 3.0f};
    // The three vectors are filled with the same number of elements, here 3, one magnitude and one
    // phase for each frequency.
    table->magnitudes = {0.5f, 0.25f, 0.125f};
    table->phases = {10.0f, 20.0f, 30.0f};
    table->pathFlag = 1;
    table->tunedCenterFreq = 1e9;
    table->tuningOffset = -2.5e3;
    // The comparison comes after the writes, so a getter that built a new table on each call would
    // fail here.
    EXPECT_EQ(cal.GetStoredCorrectionTable(), table);
    // Reads through a fresh call instead of the saved pointer, which shows that the contents
    // survive as well as the address.
    EXPECT_EQ(cal.GetStoredCorrectionTable()->frequencies.size(), 3u);
    EXPECT_EQ(cal.GetStoredCorrectionTable()->tuningOffset, -2.5e3);
}

TEST_F(CalibrationDefaults, DeletionThroughTheBaseRunsTheFamilyDestructor)
{
    // A local family class that reports its own destruction. Inheriting the constructors lets it
    // take the same five references as BareCalibration.
    struct Counting : BareCalibration {
        using BareCalibration::BareCalibration;
        // Writes through the pointer without a null check, so deleted must be set before the
        // object is destroyed.
        ~Counting() override { ++*deleted; }
        int* deleted = nullptr;
    };
    int deleted = 0;
    // Allocated with new because the test itself has to perform the delete; the object only
    // borrows the fixture's members, which outlive it.
    auto* family = new Counting(dm, rf, hw, usb, iq);
    family->deleted = &deleted;
    CalibrationBase* base = family;
    // The static type is CalibrationBase, so ~Counting runs only through the virtual destructor. A
    // count of 1 also rules out a second run.
    delete base;
    EXPECT_EQ(deleted, 1);
}

}  // namespace
