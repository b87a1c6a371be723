// Base answers of the product layer, the data-manager extension, the family
// constants, the register map, the calibration-constant container and the channel
// correction.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/calibration_base_constants.hpp"
#include "common/channel_correction_base.hpp"
#include "common/channel_correction_filter_base.hpp"
#include "common/control_registers.hpp"
#include "common/definitions.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "common/norm_correction_base.hpp"
#include "tests/common/out_probe.hpp"
#include "common/product_interfaces.hpp"

namespace {

using namespace KVX_API;
using kvx::test::OutProbe;

// Pins down what the shared base classes answer when a product family overrides nothing. Setters
// are accepted without effect, absent tables are null pointers, and operations without an
// implementation return errorNotSupported and leave their outputs alone. Plain base objects or
// minimal subclasses are called directly. The fakes' logs show that no call went on to the
// hardware or the data manager, and OutProbe buffers with a known fill show that nothing was
// written.
TEST(ProductLayerDefaults, QueriesFalseExceptInputEnable)
{
    kvx::fakes::FakeRFControl rf;
    RFControlProduct product(rf);
    // The product layer refers to the control object it was given and does not copy it, so rf has
    // to outlive it.
    EXPECT_EQ(&product.GetRFControl(), &rf);
    EXPECT_TRUE(product.GetInputEnable());
    EXPECT_EQ(product.ReadTemp(), 0.0);
    EXPECT_EQ(product.GetDigitalPathDelaySamples(), 0u);
    // The calls are wrapped in lambdas so that they run in the loop below, where the name tells
    // which query failed.
    const std::vector<std::pair<const char*, std::function<bool()>>> falses = {
        {"LO1Locked", [&] { return product.LO1Locked(true, true); }},
        {"LO1ClockLocked", [&] { return product.LO1ClockLocked(); }},
        {"LO2Locked", [&] { return product.LO2Locked(); }},
        {"LO1VcoLocked", [&] { return product.LO1VcoLocked(); }},
        {"GetLO2Enable", [&] { return product.GetLO2Enable(); }},
        {"GetMEAmpEnable", [&] { return product.GetMEAmpEnable(); }},
        {"GetMEAmpSelect", [&] { return product.GetMEAmpSelect(); }},
        {"GetLFAmpEnable", [&] { return product.GetLFAmpEnable(); }},
        {"GetNrmSourceEnable", [&] { return product.GetNrmSourceEnable(); }},
        {"QueryProductOption", [&] { return product.QueryProductOption(); }},
    };
    for (const auto& [name, call] : falses)
        EXPECT_FALSE(call()) << name;

    product.InitializeProduct();
    product.ShutdownProduct();
    product.SetLO2Enable(true);
    product.SetMEAmpEnable(true);
    product.SetMEAmpSelect(true);
    product.SetLFAmpEnable(true);
    product.SetNrmSourceEnable(true);
    product.SetPreampEnable(true);
    product.SetInputEnable(false);
    // The input was switched off just above and still reads as enabled, because the base setter
    // stores nothing.
    EXPECT_TRUE(product.GetInputEnable());
    EXPECT_TRUE(rf.recorder().calls().empty());  // the base touches no hardware
}

TEST(DataManagerExtensionDefaults, Answers)
{
    DataManagerProduct ext;
    bool allow = false;
    // The flag starts as false, so the true below must have been written by the call.
    EXPECT_EQ(ext.AllowResetOnError(&allow), 0);
    EXPECT_TRUE(allow);
    EXPECT_EQ(ext.GetLO1Freq(), 0.0);
    EXPECT_EQ(ext.SetExternalRefEnable(true), 0);
    EXPECT_EQ(ext.GetLastElapsedExtRefLockTimeMilliseconds(), 0);
    ext.Initialize();
    ext.SetLO1Freq(4e9);
    ext.SetLO1FreqEx(4e9, 1e9, true);
    // A null output is answered with an error status instead of being written through.
    EXPECT_EQ(ext.AllowResetOnError(nullptr), errorParameter);
}

TEST(DataManagerExtensionDefaults, ExternalRefEnableAlwaysWritesItsOutput)
{
    // The connection object trusts the flag whenever the status is 0.
    DataManagerProduct ext;
    // Both starting values are tried because a caller that already holds false could not reveal a
    // missing write.
    for (bool before : {true, false}) {
        bool enabled = before;
        EXPECT_EQ(ext.GetExternalRefEnable(&enabled), 0);
        EXPECT_FALSE(enabled) << "caller held " << before;
    }
    EXPECT_EQ(ext.GetExternalRefEnable(nullptr), errorParameter);
}

TEST(FamilyConstants, BaseIsZeroAndFamilyNotSet)
{
    cDefinitions defs;
    // The family is the one number here that is not zero, so a base record cannot be recognised by
    // a family of 0.
    EXPECT_EQ(defs.ProductFamily, 3u);
    EXPECT_EQ(defs.MaxTemperature, 0.0);
    EXPECT_EQ(defs.RequiredFPGAMinor, 0u);
    EXPECT_EQ(defs.RequiredFPGAMajor, 0u);
    EXPECT_EQ(defs.RequiredFX3Major, 0u);
    EXPECT_EQ(defs.RequiredFX3Minor, 0u);
    EXPECT_EQ(defs.MaxIFPowerTriggerLevel, 0u);
    EXPECT_STREQ(defs.GetDefaultModelName(), "Not Set");
}

TEST(RegisterMap, BaseRecordIsAllZero)
{
    cControlRegisters regs;
    EXPECT_EQ(regs.SetBitsAliasBase, 0u);
    EXPECT_EQ(regs.GPIFTestReg, 0u);
    EXPECT_EQ(regs.MFCDACBase, 0u);
    EXPECT_EQ(regs.LO1Locked.Width, 0u);
    EXPECT_EQ(regs.MFCLO1BandShift, 0u);
    // A field left at its default has width 0 and therefore an empty mask, which selects no bits
    // of a register.
    for (const RegisterField& f : regs.LO1SynthFields)
        EXPECT_EQ(cControlRegisters::FieldMask(f), 0u);
    for (std::uint32_t code : regs.MFCPreselectorCodesB)
        EXPECT_EQ(code, 0u);
}

TEST(RegisterMap, FieldMask)
{
    struct Row {
        RegisterField field;
        std::uint32_t mask;
    };
    // The mask is Width ones moved up by StartBit and cut to 32 bits: five ones are 0x1F, and
    // moved by 8 they give 0x1F00. Width 32 and start bit 32 need care in the function, because
    // C++ does not define shifting a 32-bit value by 32 or more. {4, 32} loses its top four ones
    // and keeps 0xFFFFFFF0.
    const Row rows[] = {
        {{0, 0, 0}, 0x0},  // a field the family does not have
        {{0, 1, 0}, 0x1},         {{8, 8, 0}, 0xFF00},
        {{0, 16, 0}, 0xFFFF},     {{8, 5, 0}, 0x1F00},  // a group of five adjacent switch bits
        {{31, 1, 0}, 0x80000000}, {{0, 32, 0}, 0xFFFFFFFF},  // whole register, no shift past the width
        {{4, 32, 0}, 0xFFFFFFF0}, {{32, 1, 0}, 0x0},  // outside the register
    };
    for (const Row& r : rows)
        EXPECT_EQ(cControlRegisters::FieldMask(r.field), r.mask) << r.field.StartBit << "," << r.field.Width;
}

// Supplies the file-info method and inherits the constructors, so that an object can be made and
// its other answers come from the base.
class BareConstants : public CalibrationBaseConstants {
public:
    using CalibrationBaseConstants::CalibrationBaseConstants;
    Status GetCalibConstantFileInfo(char**, char**, std::uint32_t*) override { return 0; }
};

TEST(CalibrationConstantsDefaults, TablesAbsentAndFixedAnswers)
{
    kvx::fakes::FakeDataManager dm;
    BareConstants k(dm);
    // The getters return pointers to different table types; casting each to const void* lets one
    // list and one loop check them all.
    const std::vector<std::pair<const char*, std::function<const void*()>>> getters = {
        {"RFPathGain", [&] { return static_cast<const void*>(k.GetRFPathGainCalibConstant()); }},
        {"RFPathIFVGA", [&] { return static_cast<const void*>(k.GetRFPathIFVGACalibConstant()); }},
        {"RFPathIFAtten", [&] { return static_cast<const void*>(k.GetRFPathIFAttenCalibConstant()); }},
        {"RefOsc", [&] { return static_cast<const void*>(k.GetRefOscCalibConstant()); }},
        {"RFPathRFAtten", [&] { return static_cast<const void*>(k.GetRFPathRFAttenCalibConstant()); }},
        {"RF1dB", [&] { return static_cast<const void*>(k.GetRFPathRF1dBAttenCalibConstant()); }},
        {"RF20dB", [&] { return static_cast<const void*>(k.GetRFPathRF20dBAttenCalibConstant()); }},
        {"RF10dB", [&] { return static_cast<const void*>(k.GetRFPathRF10dBAttenCalibConstant()); }},
        {"IFChanResp", [&] { return static_cast<const void*>(k.GetIFChanRespCalibConstant()); }},
        {"RFChanResp", [&] { return static_cast<const void*>(k.GetRFChanRespCalibConstant()); }},
        {"LFPathGain", [&] { return static_cast<const void*>(k.GetLFPathGainCalibConstant()); }},
        {"RFPathGainNorm", [&] { return static_cast<const void*>(k.GetRFPathGainNormCalibConstant()); }},
        {"IFChanRespNorm", [&] { return static_cast<const void*>(k.GetIFChanRespNormCalibConstant()); }},
        {"PRBSNorm", [&] { return static_cast<const void*>(k.GetPRBSNormCalibConstant()); }},
        {"HDRNorm", [&] { return static_cast<const void*>(k.GetHDRNormConstant()); }},
        {"HighPhase", [&] { return static_cast<const void*>(k.GetHighPhaseCalibConstant()); }},
        {"TGFlatness", [&] { return static_cast<const void*>(k.GetTGFlatnessCalibConstant()); }},
        {"Lo1Vco", [&] { return static_cast<const void*>(k.GetLo1VcoCalibConstant()); }},
        {"TgVco", [&] { return static_cast<const void*>(k.GetTgVcoCalibConstant()); }},
        {"VNAOnePort", [&] { return static_cast<const void*>(k.GetVNAOnePortCalibConstant()); }},
        {"Lo1OutputPower", [&] { return static_cast<const void*>(k.GetLo1OutputPowerCalibConstant()); }},
        {"Lo1MFCOutputPower", [&] { return static_cast<const void*>(k.GetLo1MFCOutputPowerCalibConstant()); }},
        {"Lo1VcoFreqOverride", [&] { return static_cast<const void*>(k.GetLo1VcoFreqOverrideCalibConstant()); }},
    };
    // Guards the list itself: an entry dropped by mistake would otherwise leave its getter
    // unchecked without a failure. Adding a getter means raising this number.
    EXPECT_EQ(getters.size(), 23u);
    for (const auto& [name, get] : getters)
        EXPECT_EQ(get(), nullptr) << name;

    EXPECT_EQ(k.GetPathGainNormalization(), 0.0);
    k.SetRFPathHeadroom(1.0);
    k.SetLFPathHeadroom(2.0);
    // The headrooms of 1.0 and 2.0 set above are not kept; either path answers with the fixed
    // 10.0.
    EXPECT_EQ(k.GetPathHeadroom(true), 10.0);
    EXPECT_EQ(k.GetPathHeadroom(false), 10.0);

    // Each probe converts to whatever pointer type the parameter has, so the calls need no real
    // buffers.
    OutProbe text, reg6, att, dac;
    EXPECT_EQ(k.GetCalibConstantFilesErrorString(text, 100), errorNotSupported);
    EXPECT_EQ(k.GetTGFlatnessGain(1e9, -10.0, reg6, att, dac), errorNotSupported);
    // Checked together with the status: a method that reports "not supported" must not have
    // written part of its result.
    for (OutProbe* o : {&text, &reg6, &att, &dac})
        EXPECT_TRUE(o->untouched());
    // The data manager is needed to construct the object, but none of these answers asks it for
    // anything.
    EXPECT_TRUE(dm.recorder().calls().empty());
}

// Gives empty bodies to four methods so that the class can be instantiated; the answers tested
// below are those of the base.
class BareCorrection : public ChannelCorrectionBase {
public:
    void SetExternalCorrection(std::shared_ptr<ExternalCorrectionBase>) override {}
    void InvalidateExternalCorrection() override {}
    void SetExternalGain(double) override {}
    Status GetChannel(std::unique_ptr<ChannelCorrectionFilterBase>&) override { return 0; }
};

TEST(ChannelCorrectionDefaults, PassesThroughAsUncorrected)
{
    BareCorrection c;
    OutProbe a, b, d;
    EXPECT_EQ(c.GetChannelResponse(a.ref<Numa::VecReal32>(), b.ref<Numa::VecReal32>(), d.ref<Numa::VecReal32>()),
              errorNotSupported);
    EXPECT_EQ(c.GetTraceCorrection(a.ref<Numa::VecReal64>()), errorNotSupported);
    EXPECT_EQ(c.ApplyToIQ(a.ref<Numa::VecCplx32>(), b.ref<Numa::VecCplx32>()), errorNotSupported);
    // The inputs are probes as well, so this also shows that an unsupported correction leaves the
    // caller's data as it was.
    for (OutProbe* o : {&a, &b, &d})
        EXPECT_TRUE(o->untouched());

    // The switches are set to true on purpose: the false read back below then shows that the base
    // ignores them, not merely that they start out false.
    c.SetCorrectionEnabled(true);
    c.SetIFNormEnable(true);
    c.SetBandEdgeEnable(true);
    c.SetPRBSNormAvailable(true);
    c.SetHDRPath(true);
    c.SetHDRCorrectionEnable(true);
    c.SetSampleRateAndBandwidth(56e6, 40e6);
    EXPECT_FALSE(c.IsCorrectionEnabled());
    EXPECT_FALSE(c.GetIFNormEnable());
    EXPECT_FALSE(c.GetBandEdgeEnable());
    EXPECT_FALSE(c.GetPRBSNormAvailable());
    EXPECT_FALSE(c.GetHDRPath());
    EXPECT_FALSE(c.GetHDRCorrectionEnable());
    // Length and delay stay 0 even after a sample rate and bandwidth were set, so the base adds no
    // filter delay to account for.
    EXPECT_EQ(c.GetFilterLength(), 0u);
    EXPECT_EQ(c.GetFilterDelay(), 0u);
    EXPECT_EQ(c.GetSecondBandFreq(), 0.0);
}

// Checked at compile time: the filter base is an interface that cannot be instantiated, and
// GetChannel hands it out through a std::unique_ptr.
static_assert(std::is_abstract_v<ChannelCorrectionFilterBase>);
// Without a virtual destructor, deleting a derived correction through a pointer to its base would
// be undefined behaviour.
static_assert(std::has_virtual_destructor_v<IFNormCorrectionBase>);
static_assert(std::has_virtual_destructor_v<HDRNormCorrectionBase>);

}  // namespace
