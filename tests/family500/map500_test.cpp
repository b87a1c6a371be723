// The 500/600 family's register map and definitions against the board's documented
// layout, written down here independently of the map's own source.
#include <gtest/gtest.h>

#include <string>

#include "family500/hw/cControlRegisters500.hpp"
#include "family500/hw/cDefinitions500.hpp"

namespace kvx::family500test {
namespace {

using KVX_API::cControlRegisters;
using KVX_API::RegisterField;
using C = cControlRegisters;

// The tests share one map, built on the first call and handed out as const, so no test can change
// what another one sees.
const KVX500_API::cControlRegisters500& map()
{
    static const KVX500_API::cControlRegisters500 m;
    return m;
}

// A row pairs an expected value with a pointer to a member of the base class. Such a pointer also
// works on the derived 500 map, so one loop can check members by name without an accessor for
// each.
struct Reg {
    const char* name;
    std::uint32_t C::*member;
    std::uint32_t value;
};

TEST(Map500, RegisterNumbersAndConverterAddresses)
{
    // Zero is an ordinary value in this table, not a mark for absence: ProjectCodeReg really is
    // register 0, while FiveVoltReg, SPIReadDataReg and FreqBandReg are expected to be 0 as well.
    // Code that uses the map therefore cannot tell from the number alone whether a register
    // exists. The converter registers are the block from 0x2800 upward, apart from MFCProbeReg at
    // 0x10E2. Entries after the second inner comment are not register numbers but values, so equal
    // numbers there do not clash with registers.
    const Reg table[] = {
        {"SetBitsAliasBase", &C::SetBitsAliasBase, 0x8000},
        {"ClearBitsAliasBase", &C::ClearBitsAliasBase, 0x4000},
        {"ProjectCodeReg", &C::ProjectCodeReg, 0x0},
        {"BoardIdReg", &C::BoardIdReg, 0x1},
        {"FirmwareRevReg", &C::FirmwareRevReg, 0x2},
        {"FPGASerialReg0", &C::FPGASerialReg0, 0x4},
        {"FPGASerialReg1", &C::FPGASerialReg1, 0x5},
        {"FPGASerialReg2", &C::FPGASerialReg2, 0x6},
        {"FPGASerialReg3", &C::FPGASerialReg3, 0x7},
        {"FiveVoltReg", &C::FiveVoltReg, 0},
        {"TestReg", &C::TestReg, 0x12},
        {"ExtRefSelectReg", &C::ExtRefSelectReg, 0x14},
        {"LockEnableReg", &C::LockEnableReg, 0x15},
        {"LockStatusReg", &C::LockStatusReg, 0x16},
        {"RefCountReg", &C::RefCountReg, 0x18},
        {"RefCountValueReg", &C::RefCountValueReg, 0x19},
        {"LockStickyReg", &C::LockStickyReg, 0x1B},
        {"SPIChipSelectReg", &C::SPIChipSelectReg, 0x20},
        {"SPIDataLowReg", &C::SPIDataLowReg, 0x22},
        {"SPIDataHighReg", &C::SPIDataHighReg, 0x23},
        {"SPIReadDataReg", &C::SPIReadDataReg, 0},
        {"SPIReadLowReg", &C::SPIReadLowReg, 0x24},
        {"SPIReadHighReg", &C::SPIReadHighReg, 0x25},
        {"LO1ClockRateReg", &C::LO1ClockRateReg, 0x26},
        {"StartupControlReg", &C::StartupControlReg, 0x28},
        {"FrontEndReg", &C::FrontEndReg, 0x30},
        {"LFPathReg", &C::LFPathReg, 0x31},
        {"FreqBandReg", &C::FreqBandReg, 0},
        {"LO1ControlReg", &C::LO1ControlReg, 0x32},
        {"IFControlReg", &C::IFControlReg, 0x33},
        {"IFFilterReg", &C::IFFilterReg, 0x34},
        {"TGControlReg", &C::TGControlReg, 0x35},
        {"BandSwitchReg", &C::BandSwitchReg, 0x36},
        {"NormControlReg", &C::NormControlReg, 0x37},
        {"LO1VcoReadbackReg0", &C::LO1VcoReadbackReg0, 0x38},
        {"LO1VcoReadbackReg1", &C::LO1VcoReadbackReg1, 0x39},
        {"TGVcoReadbackReg0", &C::TGVcoReadbackReg0, 0x3A},
        {"TGVcoReadbackReg1", &C::TGVcoReadbackReg1, 0x3B},
        {"TriggerReg", &C::TriggerReg, 0x40},
        {"LatchControlReg", &C::LatchControlReg, 0x41},
        {"FrameDescriptorReg", &C::FrameDescriptorReg, 0x43},
        {"DigitalPathDelayReg", &C::DigitalPathDelayReg, 0x44},
        {"TriggerDelayReg", &C::TriggerDelayReg, 0x47},
        {"FrameIdReg0", &C::FrameIdReg0, 0x4A},
        {"FrameIdReg1", &C::FrameIdReg1, 0x4B},
        {"TimeStampReg0", &C::TimeStampReg0, 0x4C},
        {"TimeStampReg1", &C::TimeStampReg1, 0x4D},
        {"TimeStampReg2", &C::TimeStampReg2, 0x4E},
        {"TimeStampReg3", &C::TimeStampReg3, 0x4F},
        {"IFPowerTriggerHighReg0", &C::IFPowerTriggerHighReg0, 0x50},
        {"IFPowerTriggerHighReg1", &C::IFPowerTriggerHighReg1, 0x51},
        {"IFPowerTriggerLowReg0", &C::IFPowerTriggerLowReg0, 0x52},
        {"IFPowerTriggerLowReg1", &C::IFPowerTriggerLowReg1, 0x53},
        {"GNSSControlReg", &C::GNSSControlReg, 0x60},
        {"GNSSTxReg", &C::GNSSTxReg, 0x61},
        {"GNSSRxReg", &C::GNSSRxReg, 0x62},
        {"GPIFTestReg", &C::GPIFTestReg, 0x70},
        {"MFCIdReg", &C::MFCIdReg, 0x2800},
        {"MFCPowerReg", &C::MFCPowerReg, 0x280A},
        {"MFCPower32Reg", &C::MFCPower32Reg, 0x2810},
        {"MFCStatusReg", &C::MFCStatusReg, 0x280C},
        {"MFCSwitchReg", &C::MFCSwitchReg, 0x2820},
        {"MFCAttenReg", &C::MFCAttenReg, 0x2822},
        {"MFCPreselectorReg0", &C::MFCPreselectorReg0, 0x2824},
        {"MFCPreselectorReg1", &C::MFCPreselectorReg1, 0x2826},
        {"MFCLO1BandReg0", &C::MFCLO1BandReg0, 0x2828},
        {"MFCLO1BandReg1", &C::MFCLO1BandReg1, 0x282A},
        {"MFCBandReg", &C::MFCBandReg, 0x282C},
        {"MFCDACBase", &C::MFCDACBase, 0x2900},
        // Unnamed in the board's list, read by the RF control under these names
        // (provisional: to be confirmed on hardware).
        {"MFCBoardReg", &C::MFCBoardReg, 0x2802},
        {"MFCFPGAVersionReg", &C::MFCFPGAVersionReg, 0x2804},
        {"MFCProbeReg", &C::MFCProbeReg, 0x10E2},
        // Values.
        {"StartupValue1", &C::StartupValue1, 0x8000},
        {"StartupValue2", &C::StartupValue2, 0x1280},
        {"LO1SynthBase", &C::LO1SynthBase, 0x3000},
        {"MFCIdValue", &C::MFCIdValue, 0xA526},
        {"MFCMEAmpOn", &C::MFCMEAmpOn, 0x7},
        {"MFCMEAmpOff", &C::MFCMEAmpOff, 0x5},
        {"MFCSupplyOn18", &C::MFCSupplyOn18, 0x1FB},
        {"MFCSupplyOff18", &C::MFCSupplyOff18, 0x0},
        {"MFCSupplyOn32", &C::MFCSupplyOn32, 0x1F},
        {"MFCSupplyOff32", &C::MFCSupplyOff32, 0x0},
        {"MFC10dBClearMask32", &C::MFC10dBClearMask32, 0xF},
        {"MFC10dBClearMask18", &C::MFC10dBClearMask18, 0x7},
        {"MFCHighBandOn18", &C::MFCHighBandOn18, 0x1},
        {"MFCHighBandOn32", &C::MFCHighBandOn32, 0x2},
        {"MFCHighBandOff32", &C::MFCHighBandOff32, 0x1},
        {"MFC20dBSwitchOn", &C::MFC20dBSwitchOn, 0x1},
        {"MFC20dBSwitchOff", &C::MFC20dBSwitchOff, 0x2},
        {"MFCPreampSwitchOff", &C::MFCPreampSwitchOff, 0x1},
        {"MFCPreampSwitchOn", &C::MFCPreampSwitchOn, 0x2},
        {"MFCThruPreampPath32_2", &C::MFCThruPreampPath32_2, 0x15},
        {"MFCThruPreampPath32_1", &C::MFCThruPreampPath32_1, 0x26},
        {"MFCThruPreampPath32_0", &C::MFCThruPreampPath32_0, 0x4A},
        {"MFCThruPreampPath18_2", &C::MFCThruPreampPath18_2, 0x54},
        {"MFCThruPreampPath18_1", &C::MFCThruPreampPath18_1, 0x49},
        {"MFCThruPreampPath18_0", &C::MFCThruPreampPath18_0, 0x22},
        {"MFCLO1BandShift", &C::MFCLO1BandShift, 6},
    };
    // The member pointer is applied to the shared map after r.member has been read. EXPECT lets
    // the loop go on after a mismatch, so one run lists all wrong entries, and the name is needed
    // because they would all report the same source line.
    for (const Reg& r : table)
        EXPECT_EQ(map().*r.member, r.value) << r.name;
}

// Works like Reg, but points to a whole RegisterField, whose three parts are compared one by one.
struct Field {
    const char* name;
    RegisterField C::*field;
    // start counts from bit 0, the lowest, and width is a number of bits: start 8 and width 2
    // cover bits 8 and 9, mask 0x300.
    std::uint32_t start, width, flag;
};

TEST(Map500, BitFields)
{
    // Fields may overlap on purpose, so this table must not be read as a list of separate bits.
    // FilterSelectGroup covers the five single filter bits 8 to 12, two names share bit 14, and
    // the fields ending in 18 and 32 lay out the same converter registers differently for the two
    // modules. The flag is 1 for just three entries: LO1ControlBit5, MFC10dBOnPulse and
    // MFC10dBOffPulse. Clearing it in the map would leave start, width and mask unchanged, so only
    // the flag comparison below would catch that.
    const Field table[] = {
        {"ProjectCode", &C::ProjectCode, 0, 16, 0},
        {"PCBRevision", &C::PCBRevision, 0, 4, 0},
        {"HighBandInstalled", &C::HighBandInstalled, 8, 1, 0},
        {"TGInstalled", &C::TGInstalled, 9, 1, 0},
        {"ExtendedBoardOption", &C::ExtendedBoardOption, 10, 1, 0},
        {"ExtendedBoard", &C::ExtendedBoard, 15, 1, 0},
        {"FWMajorRev", &C::FWMajorRev, 8, 8, 0},
        {"FWMinorRev", &C::FWMinorRev, 0, 8, 0},
        {"FPGASerial0", &C::FPGASerial0, 0, 16, 0},
        {"FPGASerial1", &C::FPGASerial1, 0, 16, 0},
        {"FPGASerial2", &C::FPGASerial2, 0, 16, 0},
        {"FPGASerial3", &C::FPGASerial3, 0, 9, 0},
        {"ExtRefSelect", &C::ExtRefSelect, 0, 1, 0},
        {"LO1ClockLockEn", &C::LO1ClockLockEn, 4, 1, 0},
        {"TGLockEn", &C::TGLockEn, 3, 1, 0},
        {"LO2LockEn", &C::LO2LockEn, 2, 1, 0},
        {"LO1LockEn", &C::LO1LockEn, 1, 1, 0},
        {"RefClkLockEn", &C::RefClkLockEn, 0, 1, 0},
        {"LO1ClockUnlock", &C::LO1ClockUnlock, 11, 1, 0},
        {"LO1ClockLocked", &C::LO1ClockLocked, 10, 1, 0},
        {"TGUnlock", &C::TGUnlock, 7, 1, 0},
        {"LO2Unlock", &C::LO2Unlock, 6, 1, 0},
        {"LO1Unlock", &C::LO1Unlock, 5, 1, 0},
        {"LO1VcoLocked", &C::LO1VcoLocked, 4, 1, 0},
        {"TGLocked", &C::TGLocked, 3, 1, 0},
        {"LO2Locked", &C::LO2Locked, 2, 1, 0},
        {"LO1Locked", &C::LO1Locked, 1, 1, 0},
        {"RefClkLocked", &C::RefClkLocked, 0, 1, 0},
        {"ReferenceCountOverflow", &C::ReferenceCountOverflow, 7, 1, 0},
        {"ReferenceCountDone", &C::ReferenceCountDone, 6, 1, 0},
        {"ReferenceCountStart", &C::ReferenceCountStart, 5, 1, 0},
        {"ReferenceCountEnable", &C::ReferenceCountEnable, 4, 1, 0},
        {"Supply28VOutputEnable", &C::Supply28VOutputEnable, 2, 1, 0},
        {"Supply28VPowerEnable", &C::Supply28VPowerEnable, 1, 1, 0},
        {"RefClkLockedSticky", &C::RefClkLockedSticky, 0, 1, 0},
        {"HBAmpEnable", &C::HBAmpEnable, 7, 1, 0},
        {"LFAmpEnable300", &C::LFAmpEnable300, 6, 1, 0},
        {"MEAmpEnable", &C::MEAmpEnable, 5, 1, 0},
        {"PreampEnable", &C::PreampEnable, 4, 1, 0},
        {"PreampSelect", &C::PreampSelect, 3, 1, 0},
        {"NrmSourceSelect", &C::NrmSourceSelect, 2, 1, 0},
        {"NrmSourceEnable", &C::NrmSourceEnable, 1, 1, 0},
        {"Atten20dBSelect", &C::Atten20dBSelect, 0, 1, 0},
        {"LFAmpEnable", &C::LFAmpEnable, 2, 1, 0},
        {"LFPathPowerUp", &C::LFPathPowerUp, 1, 1, 0},
        {"LFPathEnable", &C::LFPathEnable, 0, 1, 0},
        {"LO1ControlBit5", &C::LO1ControlBit5, 5, 1, 1},
        {"DisableRefToLO1", &C::DisableRefToLO1, 4, 1, 0},
        {"LO2Enable", &C::LO2Enable, 3, 1, 0},
        {"HighIFEnable", &C::HighIFEnable, 2, 1, 0},
        {"LowIFEnable", &C::LowIFEnable, 1, 1, 0},
        {"LO1SynthEnable", &C::LO1SynthEnable, 0, 1, 0},
        {"LO2LowFreqPowerEnable", &C::LO2LowFreqPowerEnable, 4, 1, 0},
        {"IFAmp3Enable", &C::IFAmp3Enable, 3, 1, 0},
        {"LO2HighFreqPowerEnable", &C::LO2HighFreqPowerEnable, 2, 1, 0},
        {"IFAmpLowPowerMode", &C::IFAmpLowPowerMode, 1, 1, 0},
        {"IFAmpEnable", &C::IFAmpEnable, 0, 1, 0},
        {"LO1OutMFCPathSelect", &C::LO1OutMFCPathSelect, 5, 1, 0},
        {"NarrowIFFilterInputSelectNarrow", &C::NarrowIFFilterInputSelectNarrow, 4, 1, 0},
        {"NarrowIFFilterOutputSelectWide", &C::NarrowIFFilterOutputSelectWide, 3, 1, 0},
        {"MFCIFSW2SelectMFC", &C::MFCIFSW2SelectMFC, 1, 1, 0},
        {"NarrowTGLoopBWFilterEnable", &C::NarrowTGLoopBWFilterEnable, 11, 1, 0},
        {"TGCrossover", &C::TGCrossover, 10, 1, 0},
        {"TGBridgeSelect", &C::TGBridgeSelect, 8, 2, 0},
        {"TGMBHBSourceHighbandSelect", &C::TGMBHBSourceHighbandSelect, 7, 1, 0},
        {"TGBridgeEnable2", &C::TGBridgeEnable2, 6, 1, 0},
        {"TGBandHighbandSelect", &C::TGBandHighbandSelect, 4, 1, 0},
        {"TGVNASelect", &C::TGVNASelect, 2, 1, 0},
        {"TGBridgeEnable", &C::TGBridgeEnable, 1, 1, 0},
        {"TGEnable", &C::TGEnable, 0, 1, 0},
        {"LO1Clock2Disable", &C::LO1Clock2Disable, 15, 1, 0},
        {"LO1ClockInHighFreqPathSelect", &C::LO1ClockInHighFreqPathSelect, 14, 1, 0},
        {"LO1ClockBypass", &C::LO1ClockBypass, 14, 1, 0},
        {"IF2LowSelect", &C::IF2LowSelect, 13, 1, 0},
        {"FilterSelect2_4", &C::FilterSelect2_4, 12, 1, 0},
        {"Filter2_4OutSelect4", &C::Filter2_4OutSelect4, 11, 1, 0},
        {"Filter2_4InSelect2", &C::Filter2_4InSelect2, 10, 1, 0},
        {"Filter1_3OutSelect1", &C::Filter1_3OutSelect1, 9, 1, 0},
        {"Filter1_3InSelect3", &C::Filter1_3InSelect3, 8, 1, 0},
        {"FilterSelectGroup", &C::FilterSelectGroup, 8, 5, 0},
        {"LO2RFHighbandSelect", &C::LO2RFHighbandSelect, 7, 1, 0},
        {"LO1RfOutput", &C::LO1RfOutput, 6, 1, 0},
        {"LO1RFLowbandSelect", &C::LO1RFLowbandSelect, 5, 1, 0},
        {"RFLowPathSelect", &C::RFLowPathSelect, 4, 1, 0},
        {"MEAmpSelect", &C::MEAmpSelect, 3, 1, 0},
        {"BridgeSwitchSelect", &C::BridgeSwitchSelect, 1, 1, 0},
        {"InputSwitchSelect", &C::InputSwitchSelect, 0, 1, 0},
        {"LO1ClockEnable", &C::LO1ClockEnable, 9, 1, 0},
        {"PRBSOutputDisable", &C::PRBSOutputDisable, 8, 1, 0},
        {"PRBSHiResEnable", &C::PRBSHiResEnable, 7, 1, 0},
        {"PRBSEnable", &C::PRBSEnable, 6, 1, 0},
        {"StartLO1VcoReadback", &C::StartLO1VcoReadback, 4, 1, 0},
        {"StartTGVcoReadback", &C::StartTGVcoReadback, 5, 1, 0},
        {"Norm125MHzSelect", &C::Norm125MHzSelect, 3, 1, 0},
        {"Norm10MHzEnable", &C::Norm10MHzEnable, 2, 1, 0},
        {"InternalReferenceOut", &C::InternalReferenceOut, 1, 1, 0},
        {"NormPRBSReset", &C::NormPRBSReset, 0, 1, 0},
        {"SelGps1PpsMode", &C::SelGps1PpsMode, 7, 1, 0},
        {"TriggerMode", &C::TriggerMode, 6, 1, 0},
        {"IFPowerComputation", &C::IFPowerComputation, 5, 1, 0},
        {"TriggerTransition", &C::TriggerTransition, 3, 2, 0},
        {"TriggerSource", &C::TriggerSource, 2, 1, 0},
        {"OnePPSEnable", &C::OnePPSEnable, 1, 1, 0},
        {"DataInv", &C::DataInv, 0, 1, 0},
        {"TimeStampLatch", &C::TimeStampLatch, 15, 1, 0},
        {"FrameIdLatch", &C::FrameIdLatch, 14, 1, 0},
        {"DigitalPathDelaySamples", &C::DigitalPathDelaySamples, 0, 8, 0},
        {"GNSSEnable", &C::GNSSEnable, 0, 1, 0},
        {"GNSSAntennaPower", &C::GNSSAntennaPower, 1, 1, 0},
        {"GNSSResetIO", &C::GNSSResetIO, 2, 1, 0},
        {"GNSSAllNavMessages", &C::GNSSAllNavMessages, 4, 1, 0},
        {"GNSSRxWait", &C::GNSSRxWait, 8, 1, 0},
        {"GNSSTxWait", &C::GNSSTxWait, 11, 1, 0},
        {"GPIFTestMode", &C::GPIFTestMode, 1, 2, 0},
        {"MFCPreampEnable", &C::MFCPreampEnable, 3, 1, 0},
        {"MFCMEAmpEnable", &C::MFCMEAmpEnable, 5, 3, 0},
        {"MFCLOAmpEnable", &C::MFCLOAmpEnable, 8, 1, 0},
        {"MFC10dBOnPulse", &C::MFC10dBOnPulse, 0, 1, 1},
        {"MFC10dBOffPulse", &C::MFC10dBOffPulse, 1, 1, 1},
        {"MFC10dBOnLevel32", &C::MFC10dBOnLevel32, 2, 1, 0},
        {"MFC10dBOffLevel32", &C::MFC10dBOffLevel32, 3, 1, 0},
        {"MFC10dBOffLevel18", &C::MFC10dBOffLevel18, 2, 1, 0},
        {"MFCHighBandSelect32", &C::MFCHighBandSelect32, 4, 2, 0},
        {"MFCHighBandSelect18", &C::MFCHighBandSelect18, 3, 1, 0},
        {"MFC20dBSwitch", &C::MFC20dBSwitch, 6, 2, 0},
        {"MFCPreampSwitch", &C::MFCPreampSwitch, 8, 2, 0},
        {"MFC20dBThruPreampSwitchOut", &C::MFC20dBThruPreampSwitchOut, 10, 3, 0},
        {"MFC20dBThruPreampPath32", &C::MFC20dBThruPreampPath32, 6, 7, 0},
        {"MFC20dBThruPreampPath18", &C::MFC20dBThruPreampPath18, 8, 7, 0},
        {"MFCRFAttenLevel", &C::MFCRFAttenLevel, 0, 5, 0},
        {"MFCPreselectorField0", &C::MFCPreselectorField0, 0, 16, 0},
        {"MFCPreselectorField1", &C::MFCPreselectorField1, 0, 10, 0},
        {"MFCLO1InputBandPath", &C::MFCLO1InputBandPath, 0, 6, 0},
        {"MFCLO1X2BandPath", &C::MFCLO1X2BandPath, 6, 9, 0},
        // Unnamed entries read under the record's names (converter revision, module kind,
        // version, probe and mid-engine amplifier filters).
        {"MFCBoardRevisionField", &C::MFCBoardRevisionField, 0, 4, 0},
        {"MFC18GHzModuleField", &C::MFC18GHzModuleField, 8, 1, 0},
        {"MFCFPGAVersionField", &C::MFCFPGAVersionField, 0, 16, 0},
        {"MFCProbeEnable", &C::MFCProbeEnable, 0, 1, 0},
        {"MFCProbeStrobe", &C::MFCProbeStrobe, 1, 1, 0},
        {"MFCProbePresent", &C::MFCProbePresent, 2, 1, 0},
        {"MFCMidEngineFilter18", &C::MFCMidEngineFilter18, 10, 6, 0},
        {"MFCMidEngineFilter32", &C::MFCMidEngineFilter32, 8, 3, 0},
    };
    for (const Field& f : table) {
        // Bound by reference to the field in the shared map, which outlives the loop.
        const RegisterField& got = map().*f.field;
        // Start, width and flag are compared separately, so a failure says which part is wrong. A
        // comparison of masks would miss the flag.
        EXPECT_EQ(got.StartBit, f.start) << f.name;
        EXPECT_EQ(got.Width, f.width) << f.name;
        EXPECT_EQ(got.Flag, f.flag) << f.name;
    }
}

// The length N is deduced from the array itself, which a plain pointer argument would not allow.
// Comparing vectors then checks the length too: a code added to or dropped from the map's array
// fails even if the others agree.
template <std::size_t N> std::vector<std::uint32_t> codes(const std::uint32_t (&a)[N])
{
    return std::vector<std::uint32_t>(a, a + N);
}

// The order of the codes matters as much as their values, since vectors compare element by element
// and a caller picks a code by its index.
TEST(Map500, CodeArrays)
{
    using V = std::vector<std::uint32_t>;
    // The parentheses around the V list keep the preprocessor from taking its commas as separators
    // between macro arguments; braces alone do not. The three codes each set one bit of the 3-bit
    // MFC20dBThruPreampSwitchOut field.
    EXPECT_EQ(codes(map().MFC20dBThruPreampOutCodes), (V {1, 2, 4}));
    EXPECT_EQ(codes(map().MFCPreselectorCodesA), (V {3, 0xC, 0x30, 0xC0, 0x8000}));
    // Nine codes, and not all of them are disjoint: 0x1800 is bits 11 and 12, 0x3000 is bits 12
    // and 13, so bit 12 belongs to both. The last code stands out of order with the single bit 4.
    // Sorting this list would change which code an index selects.
    EXPECT_EQ(codes(map().MFCPreselectorCodesB), (V {3, 0xC, 0x60, 0x180, 0x600, 0x1800, 0x3000, 0xC000, 0x10}));
    EXPECT_EQ(codes(map().MFCPreselectorCodesC), (V {3, 0xC, 0x30, 0xC0, 0x300, 0xC00, 0x3000, 0xC000}));
    // These are values before the shift into place. The 18 GHz field is 6 bits wide from bit 10,
    // so the last code, 0x30, lands on 0xC000.
    EXPECT_EQ(codes(map().MFCMidEngineFilterCodes18), (V {3, 0xC, 0x30}));
    // The 32 GHz field is only 3 bits wide from bit 8, so its codes are single bits and 4 lands on
    // 0x400. The codes of the other module would not fit here.
    EXPECT_EQ(codes(map().MFCMidEngineFilterCodes32), (V {1, 2, 4}));
    // Three pairs of bits that together fill the 6 bits of MFCLO1InputBandPath, 0x3F.
    EXPECT_EQ(codes(map().MFCLO1InputBandCodes), (V {3, 0xC, 0x30}));
    // Groups of four, two and three bits that do not overlap and together make 0x1FF, the full 9
    // bits of MFCLO1X2BandPath. That field starts at bit 6, the same number as MFCLO1BandShift.
    EXPECT_EQ(codes(map().MFCLO1X2BandCodes), (V {0xF, 0x30, 0x1C0}));
    // A second set for the same purpose by name, but with different groups: together they reach
    // only 0x1F, so the two arrays cannot stand in for one another.
    EXPECT_EQ(codes(map().MFCLO1X2BandCodes2), (V {3, 0xC, 0x10}));
}

// Checks the masks and not start and width, so a field passes if the bits it covers are right.
TEST(Map500, ChipSelectMasks)
{
    struct Cs {
        const char* name;
        RegisterField C::*field;
        std::uint32_t mask;
    };
    // The fourteen non-zero masks are single bits and no two are equal; together they make 0x7F7F,
    // which leaves bits 7 and 15 free. That keeps one select from raising another, so a new entry
    // has to take a free bit. The four zero masks at the end select nothing on this family.
    const Cs table[] = {
        {"PLL", &C::PLLChipSelect, 0x1000},
        {"ADC", &C::ADCChipSelect, 0x800},
        {"TGLO", &C::TGLOChipSelect, 0x400},
        {"AuxDAC", &C::AuxDACChipSelect, 0x200},
        {"RFAtten2", &C::RFAtten2ChipSelect, 0x100},
        {"LO1Clock", &C::LO1ClockChipSelect, 0x4000},
        {"LO2", &C::LO2ChipSelect, 0x2000},
        {"LO1", &C::LO1ChipSelect, 0x40},
        {"RefClockGen", &C::RefClockGenChipSelect, 0x20},
        {"IFAtten", &C::IFAttenChipSelect, 0x10},
        {"RFAtten", &C::RFAttenChipSelect, 0x8},
        {"RefDAC", &C::RefDACChipSelect, 0x4},
        {"LFGain", &C::LFGainChipSelect, 0x2},
        {"IFGain", &C::IFGainChipSelect, 0x1},
        // The other family's chip selects.
        {"TempMon", &C::TempMonChipSelect, 0},
        {"VoltMon", &C::VoltMonChipSelect, 0},
        {"RFAtten300", &C::RFAttenChipSelect300, 0},
        {"RefDAC300", &C::RefDACChipSelect300, 0},
    };
    // FieldMask needs no object; it turns a field into its bits in place. A single bit at position
    // 12 gives 0x1000, the value expected for PLL.
    for (const Cs& c : table)
        EXPECT_EQ(C::FieldMask(map().*c.field), c.mask) << c.name;
}

TEST(Map500, SharedBitsAndSpans)
{
    // Nothing is captured, because map() is a free function and C a type name. With it the checks
    // below state relations between fields, which the table of single fields does not show: if one
    // filter select moved, the group of bits 8 to 12, 0x1F00, would no longer match.
    const auto mask = [](RegisterField C::*f) { return C::FieldMask(map().*f); };
    // Bit 14: setting one name sets the other.
    EXPECT_EQ(mask(&C::LO1ClockInHighFreqPathSelect), mask(&C::LO1ClockBypass));
    // The filter group is exactly the five filter selects.
    EXPECT_EQ(mask(&C::FilterSelectGroup),
              mask(&C::FilterSelect2_4) | mask(&C::Filter2_4OutSelect4) | mask(&C::Filter2_4InSelect2) |
                  mask(&C::Filter1_3OutSelect1) | mask(&C::Filter1_3InSelect3));
    // Bit 2 of the switch register: pad in on the 32 GHz module, pad out on the 18 GHz one.
    EXPECT_EQ(mask(&C::MFC10dBOnLevel32), 0x4u);
    // The same bit has opposite meanings on the two modules, so code has to know the module kind
    // before it writes bit 2. On the 32 GHz module the out level is bit 3, which on the 18 GHz one
    // is the high band select.
    EXPECT_EQ(mask(&C::MFC10dBOffLevel18), 0x4u);
    // The 32 GHz path spans the 20 dB switch, the preamplifier switch and the output
    // switch; the 18 GHz path covers bits 8 to 14.
    EXPECT_EQ(mask(&C::MFC20dBThruPreampPath32),
              mask(&C::MFC20dBSwitch) | mask(&C::MFCPreampSwitch) | mask(&C::MFC20dBThruPreampSwitchOut));
    // Seven bits from bit 6: 0x7F shifted left by 6. The MFCThruPreampPath32 values split along
    // the same three switches. 0x26 is 010 01 10 in binary: output code 2, preamplifier switch 1
    // (off) and 20 dB switch 2 (off). 0x4A is 100 10 10: output code 4, preamplifier on and 20 dB
    // off.
    EXPECT_EQ(mask(&C::MFC20dBThruPreampPath32), 0x1FC0u);
    // Also seven bits wide but two places higher, 0x7F shifted left by 8, so a path value for one
    // module written through the other module's field would reach the wrong switches.
    EXPECT_EQ(mask(&C::MFC20dBThruPreampPath18), 0x7F00u);
}

// Fixes what shared code gets when it uses a field that this family does not have: reads give 0
// and writes through the mask change no bit.
TEST(Map500, OtherFamilyFieldsAreZeroAndAZeroMaskCountsAsAllSet)
{
    // The array itself is const while its elements point to members, so the loop can look up each
    // field in the shared map.
    RegisterField C::*const zero[] = {
        &C::FiveVoltEnable, &C::MEAmpSelect300, &C::Atten20dBEnable,  &C::FreqBandSelect300, &C::FirstMixerEnable,
        &C::FirstIFSelect,  &C::LO1OutEnable,   &C::LO1Power,         &C::IFPathSelect,      &C::IFPowerMode,
        &C::IFPathEnable,   &C::LO2Enable300,   &C::SecondMixerEnable};
    for (RegisterField C::*f : zero) {
        const RegisterField& r = map().*f;
        EXPECT_EQ(r.StartBit, 0u);
        EXPECT_EQ(r.Width, 0u);
        // A width of 0 has to give an empty mask. If it gave even one bit, code for the other
        // family would touch bit 0 of a register here.
        const std::uint32_t m = C::FieldMask(r);
        EXPECT_EQ(m, 0u);
        // With all 16 bits of a register set, the masked and shifted value is still 0. The start
        // bit of 0 keeps the shift harmless.
        EXPECT_EQ((0xFFFFu & m) >> r.StartBit, 0u) << "reading it gives 0";
        // The result to watch: a check of the form (value & mask) == mask is true for a zero mask
        // whatever the register holds, because 0 equals 0. Such a check therefore cannot show that
        // a field exists; the mask has to be compared with 0 first.
        EXPECT_EQ((0u & m), m) << "a test against its zero mask counts as all set";
    }
    // These fields are walked as a range, so the check covers however many the map has. Only the
    // mask is tested here, not the start bit or the flag.
    for (const RegisterField& r : map().LO1SynthFields)
        EXPECT_EQ(C::FieldMask(r), 0u);
}

TEST(Map500, Definitions)
{
    // Built on its own and not taken from the register map, so these checks hold for a definitions
    // object as constructed, with no setup call.
    KVX500_API::cDefinitions500 d;
    EXPECT_EQ(d.MaxTemperature, 70.0);
    // The four required revision numbers are 0. They are unsigned, so a test that a revision is
    // not below them passes for any device. Raising one of them would start to turn devices away
    // and has to be matched here.
    EXPECT_EQ(d.RequiredFPGAMinor, 0u);
    EXPECT_EQ(d.RequiredFPGAMajor, 0u);
    EXPECT_EQ(d.RequiredFX3Major, 0u);
    EXPECT_EQ(d.RequiredFX3Minor, 0u);
    // This is 2 to the power 25, less 1: the largest number that 25 bits can hold, 0x1FFFFFF.
    EXPECT_EQ(d.MaxIFPowerTriggerLevel, 33554431u);
    EXPECT_EQ(d.ProductFamily, 1u);
    // Made into a std::string so that the characters are compared; two plain character pointers
    // would be compared by address.
    EXPECT_EQ(std::string(d.GetDefaultModelName()), "KVX503A");
}

}  // namespace
}  // namespace kvx::family500test
