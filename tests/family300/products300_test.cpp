// The 300 family's product objects: register map, definitions, product layer, the
// connection object's extension and the exported constructor table.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "family300/hw/DataManager300.hpp"
#include "family300/hw/RFControl300.hpp"
#include "common/backend_factory.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "family300/hw/cControlRegisters300.hpp"
#include "family300/hw/cDefinitions300.hpp"
#include "family300/alignment/cDiagnostics300.hpp"
#include "family300/hw/cHW300.hpp"
#include "common/chip_interfaces.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "platform/clock.hpp"

namespace kvx::family300test {
namespace {

using kvx::fakes::formatArg;
using KVX_API::cControlRegisters;
using KVX_API::RegisterField;

// ---- register map --------------------------------------------------------------------

struct NamedField {
    // Printed with each failed check, so a wrong row can be found. It is the row's label and need
    // not match the member's spelling: "MEAmpSelect" stands for MEAmpSelect300.
    const char* name;
    // Pointer to the member that holds a register number. Rows whose fields share a register
    // repeat it, as FrontEndReg does for the fields in register 48.
    std::uint32_t cControlRegisters::*reg;
    // Pointer to the descriptor member, applied to the same map object as reg, so one loop can
    // check number, start and width together.
    RegisterField cControlRegisters::*field;
    // Expected values. A width of 0 marks a field this board does not have, and start is then not
    // compared.
    std::uint32_t regNumber, start, width;
};

// Applies each row's two member pointers to one default-constructed map. The checks are EXPECT,
// not ASSERT, so a run lists all the wrong rows instead of ending at the first.
TEST(Map300, NamedRegistersAndFieldsMatchTheBoard)
{
    using C = cControlRegisters;
    // Each row ends in register number, start bit and width. FreqBandSelect with 51, 0, 3 covers
    // bits 0 to 2 of register 51, a mask of 0x7. HBAmpEnable with 48, 0, 0 names a register but
    // occupies no bits in it.
    const NamedField table[] = {
        {"ProjectCode", &C::ProjectCodeReg, &C::ProjectCode, 0, 0, 16},
        {"board revision", &C::BoardIdReg, &C::PCBRevision, 1, 0, 4},
        {"FWMajorRev", &C::FirmwareRevReg, &C::FWMajorRev, 2, 8, 8},
        {"FWMinorRev", &C::FirmwareRevReg, &C::FWMinorRev, 2, 0, 8},
        {"5VEn", &C::FiveVoltReg, &C::FiveVoltEnable, 18, 0, 1},
        {"ExtRefSelect", &C::ExtRefSelectReg, &C::ExtRefSelect, 20, 0, 1},
        {"LO2LockEn", &C::LockEnableReg, &C::LO2LockEn, 21, 2, 1},
        {"LO1LockEn", &C::LockEnableReg, &C::LO1LockEn, 21, 1, 1},
        {"RefClkLockEn", &C::LockEnableReg, &C::RefClkLockEn, 21, 0, 1},
        {"LO2Locked", &C::LockStatusReg, &C::LO2Locked, 22, 2, 1},
        {"LO1Locked", &C::LockStatusReg, &C::LO1Locked, 22, 1, 1},
        {"RefClkLocked", &C::LockStatusReg, &C::RefClkLocked, 22, 0, 1},
        {"MEAmpEnable", &C::FrontEndReg, &C::MEAmpEnable, 48, 6, 1},
        {"MEAmpSelect", &C::FrontEndReg, &C::MEAmpSelect300, 48, 5, 1},
        {"PreampEnable", &C::FrontEndReg, &C::PreampEnable, 48, 4, 1},
        {"PreampSelect", &C::FrontEndReg, &C::PreampSelect, 48, 3, 1},
        {"NrmSourceSelect", &C::FrontEndReg, &C::NrmSourceSelect, 48, 2, 1},
        {"NrmSourceEnable", &C::FrontEndReg, &C::NrmSourceEnable, 48, 1, 1},
        {"20dBAttenEnable", &C::FrontEndReg, &C::Atten20dBEnable, 48, 0, 1},
        {"HBAmpEnable", &C::FrontEndReg, &C::HBAmpEnable, 48, 0, 0},
        {"LFAmpEnable", &C::FrontEndReg, &C::LFAmpEnable300, 48, 0, 0},
        {"20dBAttenSelect", &C::FrontEndReg, &C::Atten20dBSelect, 48, 0, 0},
        {"LFPathPowerUp", &C::LFPathReg, &C::LFPathPowerUp, 50, 0, 1},
        {"LFPathEnable", &C::LFPathReg, &C::LFPathEnable, 50, 0, 0},
        {"FreqBandSelect", &C::FreqBandReg, &C::FreqBandSelect300, 51, 0, 3},
        {"FirstMixerEnable", &C::LO1ControlReg, &C::FirstMixerEnable, 52, 3, 1},
        {"FirstIFSelect", &C::LO1ControlReg, &C::FirstIFSelect, 52, 2, 1},
        {"LO1OutEnable", &C::LO1ControlReg, &C::LO1OutEnable, 52, 1, 1},
        {"LO1Power", &C::LO1ControlReg, &C::LO1Power, 52, 0, 1},
        {"IFPathSelect", &C::IFControlReg, &C::IFPathSelect, 53, 4, 1},
        {"IFPowerMode", &C::IFControlReg, &C::IFPowerMode, 53, 3, 1},
        {"IFPathEnable", &C::IFControlReg, &C::IFPathEnable, 53, 2, 1},
        {"LO2Enable", &C::IFControlReg, &C::LO2Enable300, 53, 1, 1},
        {"SecondMixerEnable", &C::IFControlReg, &C::SecondMixerEnable, 53, 0, 1},
        {"SelGps1PpsMode", &C::TriggerReg, &C::SelGps1PpsMode, 64, 7, 1},
        {"TriggerMode", &C::TriggerReg, &C::TriggerMode, 64, 6, 1},
        {"IFPowerComputation", &C::TriggerReg, &C::IFPowerComputation, 64, 5, 1},
        {"TriggerTransition", &C::TriggerReg, &C::TriggerTransition, 64, 3, 2},
        {"TriggerSource", &C::TriggerReg, &C::TriggerSource, 64, 2, 1},
        {"1PPsEnable", &C::TriggerReg, &C::OnePPSEnable, 64, 1, 1},
        {"DataInv", &C::TriggerReg, &C::DataInv, 64, 0, 1},
        {"FPGaTimeStamp", &C::LatchControlReg, &C::TimeStampLatch, 65, 15, 1},
        {"FrameID", &C::LatchControlReg, &C::FrameIdLatch, 65, 14, 1},
    };
    // No setup call follows the construction, so the constructor alone has to fill in the numbers
    // and descriptors checked below.
    const KVX300_API::cControlRegisters300 map;
    // The two alias bases are single bits, 15 and 14. Both lie above the register numbers checked
    // here, which end at 83, so adding a base to one of them cannot run into another.
    EXPECT_EQ(map.SetBitsAliasBase, 0x8000u);
    EXPECT_EQ(map.ClearBitsAliasBase, 0x4000u);
    for (const NamedField& f : table) {
        EXPECT_EQ(map.*f.reg, f.regNumber) << f.name;
        const RegisterField& r = map.*f.field;
        EXPECT_EQ(r.Width, f.width) << f.name;
        // A field without bits has no meaningful position, so only its zero width counts. That
        // zero matters: the product layer skips writes to such a field.
        if (f.width != 0) {
            EXPECT_EQ(r.StartBit, f.start) << f.name;
        }
        EXPECT_EQ(r.Flag, 0) << f.name;
    }
    // Register numbers beside the named fields: SPI access, frame descriptor, latched
    // time stamp and frame id, IF-power trigger levels.
    EXPECT_EQ(map.SPIChipSelectReg, 32u);
    EXPECT_EQ(map.SPIDataLowReg, 34u);
    EXPECT_EQ(map.SPIDataHighReg, 35u);
    EXPECT_EQ(map.SPIReadDataReg, 36u);
    EXPECT_EQ(map.FrameDescriptorReg, 67u);
    EXPECT_EQ(map.TriggerDelayReg, 71u);
    EXPECT_EQ(map.FrameIdReg0, 74u);
    EXPECT_EQ(map.TimeStampReg0, 76u);
    EXPECT_EQ(map.IFPowerTriggerLowReg1, 83u);
    // Zero is also the number of ProjectCodeReg in the table above.
    EXPECT_EQ(map.DigitalPathDelayReg, 0u);
    // The chip selects are checked as masks: one bit at position 2 gives 1 << 2 = 0x4, and one at
    // position 3 gives 0x8.
    EXPECT_EQ(cControlRegisters::FieldMask(map.LO1ChipSelect), 0x4u);
    EXPECT_EQ(cControlRegisters::FieldMask(map.LO2ChipSelect), 0x8u);
}

// Order is part of what is checked, because the synthesizer's fields are found by their offset in
// the list. They start at index 29, and 29 + 45 = 74 ends the list exactly.
TEST(Map300, SeventyFourListedDescriptorsAsTheBoardLists)
{
    // (start, width) in the board's order; the last 45 are the LO1 synthesizer's fields.
    const std::uint32_t listed[74][2] = {
        {0, 16}, {0, 16}, {0, 16},  {0, 9},  {0, 1},  {12, 4}, {8, 4},  {4, 4},  {0, 4},   {1, 1},   {0, 1},
        {9, 1},  {8, 1},  {7, 1},   {3, 1},  {2, 1},  {1, 1},  {6, 1},  {5, 1},  {0, 1},   {4, 1},   {0, 1},
        {0, 16}, {0, 16}, {0, 8},   {0, 8},  {13, 1}, {0, 16}, {0, 3},  {31, 1}, {15, 16}, {3, 16},  {31, 1},
        {29, 2}, {27, 2}, {15, 12}, {3, 12}, {31, 1}, {29, 2}, {26, 3}, {25, 1}, {24, 1},  {14, 10}, {13, 1},
        {9, 4},  {8, 1},  {7, 1},   {6, 1},  {5, 1},  {4, 1},  {3, 1},  {26, 7}, {25, 1},  {24, 1},  {17, 7},
        {15, 2}, {3, 12}, {26, 7},  {24, 2}, {23, 1}, {20, 3}, {12, 7}, {10, 2}, {9, 1},   {8, 1},   {6, 2},
        {5, 1},  {3, 2},  {25, 7},  {24, 1}, {22, 2}, {19, 3}, {18, 1}, {3, 15},
    };
    // A bare pointer carries no length, so the array behind it must keep at least 74 entries for
    // the loop below to stay in bounds.
    const RegisterField* got = KVX300_API::cControlRegisters300::ListedDescriptors();
    for (int i = 0; i < 74; ++i) {
        EXPECT_EQ(got[i].StartBit, listed[i][0]) << i;
        EXPECT_EQ(got[i].Width, listed[i][1]) << i;
        EXPECT_EQ(got[i].Flag, 0) << i;
    }
    const KVX300_API::cControlRegisters300 map;
    // The map's own copy must agree with the tail of the list: LO1SynthFields[0] with listed[29],
    // {31, 1}, and LO1SynthFields[44] with listed[73], {3, 15}. Inserting a descriptor ahead of
    // index 29 shifts this offset.
    for (int i = 0; i < 45; ++i) {
        EXPECT_EQ(map.LO1SynthFields[i].StartBit, listed[29 + i][0]) << i;
        EXPECT_EQ(map.LO1SynthFields[i].Width, listed[29 + i][1]) << i;
    }
    EXPECT_EQ(map.FPGASerial3.Width, 9u);
}

// These are exact comparisons, doubles included, so a changed product constant has to be changed
// here too.
TEST(Definitions300, ProductConstants)
{
    KVX300_API::cDefinitions300 d;
    EXPECT_EQ(d.MaxTemperature, 70.0);
    EXPECT_EQ(d.RequiredFPGAMinor, 0u);
    EXPECT_EQ(d.RequiredFPGAMajor, 1u);
    EXPECT_EQ(d.RequiredFX3Major, 1u);
    EXPECT_EQ(d.RequiredFX3Minor, 7u);
    // 0x1ffffff is 25 one bits, 33554431.
    EXPECT_EQ(d.MaxIFPowerTriggerLevel, 0x1ffffffu);
    EXPECT_EQ(d.ProductFamily, 0u);
    EXPECT_STREQ(d.GetDefaultModelName(), "KVX306");
}

// ---- product layer -------------------------------------------------------------------

class FixedTemp : public KVX_API::iTempSense {
public:
    // A nonzero reading, so that it can be told from the 0.0 that ReadTemp gives without a sensor.
    double GetTemperature() override { return 41.5; }
};

// The product layer drives the instrument through the RFControl it is given. The fake records each
// call with its arguments as text, so the test can compare call order, register numbers and
// written values without hardware.
TEST(RFControl300Test, PowerUpOrderFieldsAndTemperature)
{
    kvx::fakes::FakeRFControl rf;
    KVX300_API::cControlRegisters300 map;
    // The product takes register numbers and descriptors from this map, which is why the writes
    // below can be compared with map's own fields. The fake holds only a pointer, so map has to
    // outlive its use.
    rf.recorder().answer<cControlRegisters*>("GetControlRegisters", &map);
    KVX300_API::RFControl300 product(rf);

    // The order is fixed: the 5 V supply comes on first, the signal path follows, and the three
    // lock enables come last. Comparing the whole vector also catches an added or missing call.
    product.InitializeProduct();
    std::vector<std::string> names;
    // SetFreqBandSelect takes a band number where the other calls take a bool, so its argument is
    // folded into the name here and the loop below skips it.
    for (const auto& c : rf.recorder().calls())
        names.push_back(c.name + (c.name == "SetFreqBandSelect" ? "(" + c.args.at(0) + ")" : ""));
    EXPECT_EQ(names,
              (std::vector<std::string> {"Set5VEn", "SetIFPathSelect", "Set20dBAttenEnable", "SetPreampEnable",
                                         "SetMEAmpEnable", "SetFreqBandSelect(1)", "SetLO1Power", "SetLO1OutEnable",
                                         "SetFirstMixerEnable", "SetLO2Enable", "SetSecondMixerEnable",
                                         "SetIFPathEnable", "SetLO2LockEn", "SetLO1LockEn", "SetRefClkLockEn"}));
    for (const auto& c : rf.recorder().calls())
        if (c.name != "SetFreqBandSelect") {
            EXPECT_EQ(c.args, (std::vector<std::string> {"true"})) << c.name;
        }

    // Drops the power-up calls, so the counts and indexes below start from zero.
    rf.recorder().clear();
    // These setters go through the generic field write with register, descriptor and value:
    // LO2Enable true becomes 53, its descriptor, 1, and MEAmpSelect false becomes 48, its
    // descriptor, 0.
    product.SetLO2Enable(true);
    product.SetMEAmpSelect(false);
    product.SetLFAmpEnable(true);  // width 0 on this board: nothing is written
    EXPECT_EQ(rf.recorder().count("writeRegisterField"), 2u);
    const auto calls = rf.recorder().calls();
    std::vector<std::vector<std::string>> fieldWrites;
    for (const auto& c : calls)
        if (c.name == "writeRegisterField")
            fieldWrites.push_back(c.args);
    EXPECT_EQ(fieldWrites[0], (std::vector<std::string> {"53", formatArg(map.LO2Enable300), "1"}));
    EXPECT_EQ(fieldWrites[1], (std::vector<std::string> {"48", formatArg(map.MEAmpSelect300), "0"}));

    rf.recorder().clear();
    // The fake returns 1 for a field read, which the getter must turn into true after asking for
    // the right register and descriptor.
    rf.recorder().answer<std::uint32_t>("readRegisterField", 1u);
    EXPECT_TRUE(product.GetMEAmpEnable());
    EXPECT_EQ(rf.recorder().lastArgs("readRegisterField"),
              (std::vector<std::string> {"48", formatArg(map.MEAmpEnable)}));

    rf.recorder().clear();
    product.SetNrmSourceEnable(true);
    // Switching the source on is followed by a settling sleep of 500. Switching it off adds none,
    // so the count below stays at 1.
    EXPECT_EQ(rf.recorder().lastArgs("SynchronizedSleep"), (std::vector<std::string> {"500"}));
    product.SetNrmSourceEnable(false);
    EXPECT_EQ(rf.recorder().count("SynchronizedSleep"), 1u);

    // No sensor has been supplied yet, and ReadTemp answers 0.0 instead of failing. A caller
    // cannot tell this from a real reading of zero.
    EXPECT_EQ(product.ReadTemp(), 0.0);
    FixedTemp sensor;
    rf.recorder().answer<KVX_API::iTempSense*>("GetTempSensor", &sensor);
    EXPECT_EQ(product.ReadTemp(), 41.5);
    EXPECT_FALSE(product.LO1Locked(false, false));
    EXPECT_TRUE(product.GetInputEnable());
}

// ---- connection object's extension ---------------------------------------------------

class RecCGen : public KVX_API::iCGen {
public:
    // Writes into the caller's recorder, not one of its own, so clock generator calls and
    // RFControl calls land in one sequence and their relative order can be checked. The recorder
    // must outlive this object.
    explicit RecCGen(kvx::fakes::CallRecorder& rec) : rec_(rec) {}
    void SelectExternalReference() override { rec_.record("CGen.SelectExternalReference", {}); }
    void SelectInternalReference() override { rec_.record("CGen.SelectInternalReference", {}); }

private:
    kvx::fakes::CallRecorder& rec_;
};

// Tests the switch between internal and external reference on simulated time. Members are built in
// declaration order and several take references to earlier ones: cgen needs rf, hw needs context,
// dm and rf, and ext needs context, rf and hw. Keep that order when adding members.
class ExtRef300 : public ::testing::Test {
protected:
    void SetUp() override { rf.recorder().answer<KVX_API::iCGen*>("GetCGen", &cgen); }
    // Renders the recorded calls as "Name(firstArgument)", or the bare name when there are none;
    // further arguments are left out.
    std::vector<std::string> sequence() const
    {
        std::vector<std::string> out;
        for (const auto& c : rf.recorder().calls()) {
            // The generator lookup is incidental and the number of lock polls depends on the
            // scenario, so both are left out. Tests that care about polls count RefClkLocked
            // directly.
            if (c.name == "GetCGen" || c.name == "RefClkLocked")
                continue;
            out.push_back(c.name + (c.args.empty() ? "" : "(" + c.args[0] + ")"));
        }
        return out;
    }

    kvx::platform::ManualClock clock;
    // Puts the manual clock in place for the fixture's lifetime, so lock waits pass in simulated
    // time. It refers to clock and must be declared after it.
    kvx::platform::ScopedClock useClock {clock};
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    RecCGen cgen {rf.recorder()};
    KVX300_API::FamilyContext300 context {rf};
    KVX300_API::cHW300 hw {context, dm, rf};
    KVX300_API::DataManager300 ext {context, rf, hw, nullptr};
};

// The first request switches without asking which reference is selected, since no GetExtRefSelect
// appears in its sequence. Later requests read the selection first and stop if it is already
// internal.
TEST_F(ExtRef300, FirstDisableSwitchesAndSettlesLaterOnesDoNothing)
{
    EXPECT_EQ(ext.SetExternalRefEnable(false), 0);
    EXPECT_EQ(sequence(),
              (std::vector<std::string> {"SetExtRefSelect(false)", "CGen.SelectInternalReference",
                                         "SynchronizedSleep(3000)"}));
    rf.recorder().clear();
    EXPECT_EQ(ext.SetExternalRefEnable(false), 0);
    EXPECT_EQ(sequence(), (std::vector<std::string> {"GetExtRefSelect"}));
}

TEST_F(ExtRef300, EnableWaitsForLockThenBackToInternalSettles)
{
    // Two one-time answers and then a lasting one: the polls see false, false, true. That makes
    // three polls and, at one millisecond of simulated time after each failed one, an elapsed time
    // of 2.
    rf.recorder().answerOnce<bool>("RefClkLocked", false);
    rf.recorder().answerOnce<bool>("RefClkLocked", false);
    rf.recorder().answer<bool>("RefClkLocked", true);
    EXPECT_EQ(ext.SetExternalRefEnable(true), 0);
    // The settling sleep of 100 comes after lock is reached. Going back to internal has no lock
    // wait and sleeps 3000 instead.
    EXPECT_EQ(
        sequence(),
        (std::vector<std::string> {"SetExtRefSelect(true)", "CGen.SelectExternalReference", "SynchronizedSleep(100)"}));
    EXPECT_EQ(rf.recorder().count("RefClkLocked"), 3u);
    EXPECT_EQ(ext.GetLastElapsedExtRefLockTimeMilliseconds(), 2);
    bool on = false;
    // The return value is a status, 0 here; the state itself comes back through the pointer.
    EXPECT_EQ(ext.GetExternalRefEnable(&on), 0);
    EXPECT_TRUE(on);

    rf.recorder().clear();
    // The selection must now read as external. Were it false, the disable would end after this
    // read, as the second call in the test above does.
    rf.recorder().answer<bool>("GetExtRefSelect", true);
    EXPECT_EQ(ext.SetExternalRefEnable(false), 0);
    EXPECT_EQ(sequence(),
              (std::vector<std::string> {"GetExtRefSelect", "SetExtRefSelect(false)", "CGen.SelectInternalReference",
                                         "SynchronizedSleep(3000)"}));
    EXPECT_EQ(ext.GetExternalRefEnable(&on), 0);
    EXPECT_FALSE(on);
}

// Lock is never reported, so the wait runs to its limit. The error does not undo the request: the
// external reference still reads as enabled afterwards.
TEST_F(ExtRef300, LockTimeoutAnswers3009AndStaysRequested)
{
    const auto start = clock.steadyNow();
    EXPECT_EQ(ext.SetExternalRefEnable(true), 3009);
    // Exactly 5000 ms pass on the manual clock, so the test itself does not take five seconds.
    EXPECT_EQ(clock.steadyNow() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(ext.GetLastElapsedExtRefLockTimeMilliseconds(), 5000);
    bool on = false;
    ext.GetExternalRefEnable(&on);
    EXPECT_TRUE(on);
    // The settling sleep belongs to a successful lock and is skipped on timeout. The wait between
    // polls does not use SynchronizedSleep either, or it would be counted here.
    EXPECT_EQ(rf.recorder().count("SynchronizedSleep"), 0u);
}

// The match is on the whole argument and is case sensitive: different case, a trailing character
// or a leading space each defeat it, and an empty list gives false.
TEST(DataManager300Test, SpurSwitchMatchesOnlyTheExactArgument)
{
    using D = KVX300_API::DataManager300;
    EXPECT_TRUE(D::HasSpurFixSwitch({"host", "/spur2340fix"}));
    EXPECT_FALSE(D::HasSpurFixSwitch({"host", "/SPUR2340FIX"}));
    EXPECT_FALSE(D::HasSpurFixSwitch({"host", "/spur2340fix2"}));
    EXPECT_FALSE(D::HasSpurFixSwitch({"host", " /spur2340fix"}));
    EXPECT_FALSE(D::HasSpurFixSwitch({}));
    EXPECT_FALSE(D::ProcessArguments().empty());
}

TEST(DataManager300Test, LO1AccessAndResetPolicy)
{
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    KVX300_API::FamilyContext300 context {rf};
    KVX300_API::cHW300 hw(context, dm, rf);
    KVX300_API::DataManager300 ext(context, rf, hw, nullptr);
    // Starts as true, so the false below proves that the call wrote its answer.
    bool allow = true;
    EXPECT_EQ(ext.AllowResetOnError(&allow), 0);
    EXPECT_FALSE(allow);
    EXPECT_EQ(ext.GetLO1Freq(), 0.0);  // no LO1 driver
    ext.SetLO1Freq(2e9);  // nothing to reach: no crash
    // Nothing is compared after this call; it only has to return without an LO1 driver.
    ext.Initialize();
}

// ---- exported constructors -----------------------------------------------------------

TEST(Exports300, TableCreatesEveryObjectInZeroedStorage)
{
    using namespace KVX_API;
    // The table pairs a storage layout with a constructor function for each object.
    // CreateBackendObject takes both, followed by the constructor's arguments.
    const BackendExports* ex = KVX300API_GetBackendExports();
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->productFamily, 0u);

    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeIQConsumer iq;
    // The context comes first because later constructors take it by reference. Locals are
    // destroyed in reverse order, so it also outlives the hw and diag objects built on it.
    std::unique_ptr<FamilyContext> context(
        CreateBackendObject<FamilyContext>(ex->contextLayout, ex->constructContext, static_cast<RFControlBase&>(rf)));
    ASSERT_NE(context, nullptr);
    std::unique_ptr<cHW> hw(CreateBackendObject<cHW>(
        ex->hwLayout, ex->constructHW, *context, static_cast<DataManagerBase&>(dm), static_cast<RFControlBase&>(rf)));
    // Constructing the hardware object also registers it in the context. The static_cast is valid
    // because this table's context constructor builds a FamilyContext300.
    EXPECT_EQ(static_cast<KVX300_API::FamilyContext300&>(*context).hw, hw.get());
    // The table hands out base pointers, so the dynamic type shows that the family's own class was
    // built.
    ASSERT_NE(dynamic_cast<KVX300_API::cHW300*>(hw.get()), nullptr);
    std::unique_ptr<cDefinitions> defs(
        CreateBackendObject<cDefinitions>(ex->definitionsLayout, ex->constructDefinitions));
    EXPECT_EQ(defs->ProductFamily, 0u);
    std::unique_ptr<cControlRegisters> regs(
        CreateBackendObject<cControlRegisters>(ex->controlRegistersLayout, ex->constructControlRegisters));
    EXPECT_EQ(regs->FreqBandReg, 51u);
    std::unique_ptr<RFControlProduct> product(CreateBackendObject<RFControlProduct>(
        ex->rfControlProductLayout, ex->constructRFControlProduct, static_cast<RFControlBase&>(rf)));
    // Compares addresses: the product must keep the RFControl it was given, not a copy.
    EXPECT_EQ(&product->GetRFControl(), &rf);
    std::unique_ptr<DiagnosticsBase> diag(CreateBackendObject<DiagnosticsBase>(
        ex->diagnosticsLayout, ex->constructDiagnostics, *context, static_cast<DataManagerBase&>(dm),
        static_cast<RFControlBase&>(rf), static_cast<IQConsumerInterface&>(iq)));
    // The two trailing spaces are part of the name, and the comparison fails without them.
    EXPECT_STREQ(diag->EST_GetTestName(1), "Supply Voltage  ");
    // Calibration is checked by its table entry alone, a nonzero size and a constructor; no object
    // is built from it here.
    EXPECT_GT(ex->calibrationLayout.size, 0u);
    EXPECT_NE(ex->constructCalibration, nullptr);
    EXPECT_GT(ex->dataManagerProductLayout.size, 0u);
    EXPECT_EQ(diag->POST(1), -1);
}

}  // namespace
}  // namespace kvx::family300test
