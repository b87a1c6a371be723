/*
 * Holds a family's register layout as plain public data, with every member zero until a derived
 * constructor fills it. To reach a field, a reader takes a register number from one member and a
 * descriptor from another, and FieldMask turns the descriptor into the bits to select. Nothing in
 * the types ties a field to its register, so the reader has to pair them correctly. An unfilled
 * descriptor has width 0 and gives an empty mask, but an unfilled register number is still a
 * number, so it cannot be told from a real register 0.
 */
#pragma once
// A family's register map: FPGA register numbers, converter-board addresses, bit-field
// descriptors and register codes, filled once by the family's constructor and read-only
// afterwards. Every reader addresses a field by name; a field a family does not fill
// reads as register 0 with a zero descriptor.
#include <cstdint>

namespace KVX_API {

// One bit field of a register.
struct RegisterField {
    // StartBit 4 with Width 3 covers bits 4 to 6, which is mask 0x70.
    std::uint32_t StartBit;  // lowest bit of the field, 0..31
    // A value written to the field has to be below 2 to the power of Width: 3 bits hold 0 to 7.
    // Width 0 is the unfilled state and selects no bits.
    std::uint32_t Width;  // number of bits
    std::uint8_t Flag;  // marks a few latching fields; nothing tests it
};
// The members take 9 bytes, and the alignment of the 32-bit members pads that to 12. Adding or
// widening a member breaks this check.
static_assert(sizeof(RegisterField) == 12);

// The members are public and not const, so read-only use after construction is a convention that
// callers must keep; the class does not enforce it.
class cControlRegisters {
public:
    // The member initializers do the clearing, so a family's constructor assigns only the entries
    // it has.
    cControlRegisters() = default;
    // Virtual, so a family's map can be deleted through a pointer to this class.
    virtual ~cControlRegisters();

    // ((1 << Width) - 1) << StartBit in unsigned 32-bit arithmetic; a field of 32 or
    // more bits covers the whole register rather than shifting out of range.
    static constexpr std::uint32_t FieldMask(const RegisterField& f)
    {
        // Shifting a 32-bit value by 32 or more is undefined in C++, so a field that starts beyond
        // bit 31 gets an empty mask instead.
        if (f.StartBit >= 32)
            return 0;
        // The same limit applies to the width: 1u << 32 would be undefined, hence the separate
        // all-ones case. Width 3 gives 8 - 1 = 7, and width 0 gives 1 - 1 = 0.
        const std::uint32_t ones = f.Width >= 32 ? 0xFFFFFFFFu : ((1u << f.Width) - 1u);
        // Bits pushed past bit 31 drop out, which is well defined for unsigned values: StartBit 30
        // with Width 4 shifts 0xF to 0xC0000000, keeping the two bits that fit.
        return ones << f.StartBit;
    }

    // Number of LO1 synthesizer word fields the 300 family keeps (its MAX2870 map).
    static constexpr int kLO1SynthFieldCount = 45;

    // Alias bases and FPGA register numbers.
    std::uint32_t SetBitsAliasBase = 0;
    std::uint32_t ClearBitsAliasBase = 0;
    std::uint32_t ProjectCodeReg = 0;
    std::uint32_t BoardIdReg = 0;
    std::uint32_t FirmwareRevReg = 0;
    // The four serial registers have four descriptors of their own further down, FPGASerial0 to
    // FPGASerial3; keep the numbering in step when filling them.
    std::uint32_t FPGASerialReg0 = 0;
    std::uint32_t FPGASerialReg1 = 0;
    std::uint32_t FPGASerialReg2 = 0;
    std::uint32_t FPGASerialReg3 = 0;
    std::uint32_t FiveVoltReg = 0;
    std::uint32_t TestReg = 0;
    std::uint32_t ExtRefSelectReg = 0;
    std::uint32_t LockEnableReg = 0;
    std::uint32_t LockStatusReg = 0;
    std::uint32_t RefCountReg = 0;
    std::uint32_t RefCountValueReg = 0;
    std::uint32_t LockStickyReg = 0;
    std::uint32_t SPIChipSelectReg = 0;
    std::uint32_t SPIDataLowReg = 0;
    std::uint32_t SPIDataHighReg = 0;
    std::uint32_t SPIReadDataReg = 0;
    std::uint32_t SPIReadLowReg = 0;
    std::uint32_t SPIReadHighReg = 0;
    std::uint32_t ADCReadbackReg = 0;  // the signal ADC's answer to a register read
    std::uint32_t LO1ClockRateReg = 0;
    std::uint32_t StartupControlReg = 0;
    std::uint32_t FrontEndReg = 0;
    std::uint32_t LFPathReg = 0;
    std::uint32_t FreqBandReg = 0;
    std::uint32_t LO1ControlReg = 0;
    std::uint32_t IFControlReg = 0;
    std::uint32_t IFFilterReg = 0;
    std::uint32_t TGControlReg = 0;
    std::uint32_t BandSwitchReg = 0;
    std::uint32_t NormControlReg = 0;
    // The LO1 and TG readbacks each have two registers and a separate start field,
    // StartLO1VcoReadback and StartTGVcoReadback.
    std::uint32_t LO1VcoReadbackReg0 = 0;
    std::uint32_t LO1VcoReadbackReg1 = 0;
    std::uint32_t TGVcoReadbackReg0 = 0;
    std::uint32_t TGVcoReadbackReg1 = 0;
    std::uint32_t TriggerReg = 0;
    std::uint32_t LatchControlReg = 0;
    std::uint32_t FrameDescriptorReg = 0;
    std::uint32_t DigitalPathDelayReg = 0;
    std::uint32_t TriggerDelayReg = 0;
    std::uint32_t FrameIdReg0 = 0;
    std::uint32_t FrameIdReg1 = 0;
    // Four registers make up this group. Values read one after another can belong to different
    // moments if the source changes in between; TimeStampLatch is the field kept for latching.
    std::uint32_t TimeStampReg0 = 0;
    std::uint32_t TimeStampReg1 = 0;
    std::uint32_t TimeStampReg2 = 0;
    std::uint32_t TimeStampReg3 = 0;
    std::uint32_t IFPowerTriggerHighReg0 = 0;
    std::uint32_t IFPowerTriggerHighReg1 = 0;
    std::uint32_t IFPowerTriggerLowReg0 = 0;
    std::uint32_t IFPowerTriggerLowReg1 = 0;
    std::uint32_t GNSSControlReg = 0;
    std::uint32_t GNSSTxReg = 0;
    std::uint32_t GNSSRxReg = 0;
    std::uint32_t GPIFTestReg = 0;
    std::uint32_t MFCProbeReg = 0;

    // Converter-board (MFC) addresses.
    std::uint32_t MFCBoardReg = 0;
    // These numbers address the converter board, so the same number here and among the FPGA
    // registers above means two different places.
    std::uint32_t MFCFPGAVersionReg = 0;
    std::uint32_t MFCIdReg = 0;
    std::uint32_t MFCPowerReg = 0;
    std::uint32_t MFCPower32Reg = 0;
    std::uint32_t MFCStatusReg = 0;
    std::uint32_t MFCSwitchReg = 0;
    std::uint32_t MFCAttenReg = 0;
    std::uint32_t MFCPreselectorReg0 = 0;
    std::uint32_t MFCPreselectorReg1 = 0;
    std::uint32_t MFCLO1BandReg0 = 0;
    std::uint32_t MFCLO1BandReg1 = 0;
    std::uint32_t MFCBandReg = 0;
    std::uint32_t MFCDACBase = 0;

    // Bit fields, with the single values that sit among them.
    RegisterField ProjectCode {};
    // The empty braces matter because RegisterField has no initializers of its own; without them a
    // default-constructed map could hold indeterminate descriptors rather than zero ones.
    RegisterField PCBRevision {};
    RegisterField HighBandInstalled {};
    RegisterField TGInstalled {};
    RegisterField ExtendedBoardOption {};
    RegisterField ExtendedBoard {};
    RegisterField FWMajorRev {};
    RegisterField FWMinorRev {};
    RegisterField FPGASerial0 {};
    RegisterField FPGASerial1 {};
    RegisterField FPGASerial2 {};
    RegisterField FPGASerial3 {};
    RegisterField FiveVoltEnable {};
    RegisterField ExtRefSelect {};
    RegisterField LO1ClockLockEn {};
    RegisterField TGLockEn {};
    RegisterField LO2LockEn {};
    RegisterField LO1LockEn {};
    RegisterField RefClkLockEn {};
    // Unlock and locked states have separate descriptors. Masking with an unfilled one yields 0,
    // which looks like "no unlock" here but like "not locked" for LO1ClockLocked, so test only
    // fields the family has filled.
    RegisterField LO1ClockUnlock {};
    RegisterField LO1ClockLocked {};
    RegisterField TGUnlock {};
    RegisterField LO2Unlock {};
    RegisterField LO1Unlock {};
    RegisterField LO1VcoLocked {};
    RegisterField TGLocked {};
    RegisterField LO2Locked {};
    RegisterField LO1Locked {};
    RegisterField RefClkLocked {};
    RegisterField ReferenceCountOverflow {};
    RegisterField ReferenceCountDone {};
    RegisterField ReferenceCountStart {};
    RegisterField ReferenceCountEnable {};
    RegisterField Supply28VOutputEnable {};
    RegisterField Supply28VPowerEnable {};
    RegisterField RefClkLockedSticky {};
    RegisterField PLLChipSelect {};
    RegisterField ADCChipSelect {};
    RegisterField TempMonChipSelect {};
    RegisterField VoltMonChipSelect {};
    RegisterField TGLOChipSelect {};
    RegisterField AuxDACChipSelect {};
    RegisterField RFAtten2ChipSelect {};
    RegisterField LO1ClockChipSelect {};
    RegisterField LO2ChipSelect {};
    RegisterField LO1ChipSelect {};
    // A descriptor separate from RFAttenChipSelect. Filling one leaves the other zero, and a zero
    // one selects no chip, so the reader must use the member its family fills.
    RegisterField RFAttenChipSelect300 {};
    RegisterField RefClockGenChipSelect {};
    RegisterField RefDACChipSelect300 {};
    RegisterField IFAttenChipSelect {};
    RegisterField RFAttenChipSelect {};
    RegisterField RefDACChipSelect {};
    RegisterField LFGainChipSelect {};
    RegisterField IFGainChipSelect {};
    // A plain number rather than a descriptor, so it does not go through FieldMask.
    std::uint32_t StartupValue1 = 0;
    std::uint32_t StartupValue2 = 0;
    RegisterField HBAmpEnable {};
    RegisterField LFAmpEnable300 {};
    RegisterField MEAmpEnable {};
    RegisterField MEAmpSelect300 {};
    RegisterField PreampEnable {};
    RegisterField PreampSelect {};
    RegisterField NrmSourceSelect {};
    RegisterField NrmSourceEnable {};
    RegisterField Atten20dBEnable {};
    RegisterField Atten20dBSelect {};
    RegisterField LFAmpEnable {};
    RegisterField LFPathPowerUp {};
    RegisterField LFPathEnable {};
    RegisterField FreqBandSelect300 {};
    RegisterField FirstMixerEnable {};
    RegisterField FirstIFSelect {};
    RegisterField LO1OutEnable {};
    RegisterField LO1Power {};
    RegisterField IFPathSelect {};
    RegisterField IFPowerMode {};
    RegisterField IFPathEnable {};
    RegisterField LO2Enable300 {};
    RegisterField SecondMixerEnable {};
    RegisterField LO1ControlBit5 {};
    // Named for the disabled state, as are LO1Clock2Disable and PRBSOutputDisable; mind the
    // inverted sense beside the enable fields.
    RegisterField DisableRefToLO1 {};
    RegisterField LO2Enable {};
    RegisterField HighIFEnable {};
    RegisterField LowIFEnable {};
    RegisterField LO1SynthEnable {};
    RegisterField LO2LowFreqPowerEnable {};
    RegisterField IFAmp3Enable {};
    RegisterField LO2HighFreqPowerEnable {};
    RegisterField IFAmpLowPowerMode {};
    RegisterField IFAmpEnable {};
    RegisterField LO1OutMFCPathSelect {};
    RegisterField NarrowIFFilterInputSelectNarrow {};
    // Named for the wide path while the input field above is named for the narrow one, so the same
    // bit value in both does not mean the same path.
    RegisterField NarrowIFFilterOutputSelectWide {};
    RegisterField MFCIFSW2SelectMFC {};
    RegisterField NarrowTGLoopBWFilterEnable {};
    RegisterField TGCrossover {};
    RegisterField TGBridgeSelect {};
    RegisterField TGMBHBSourceHighbandSelect {};
    RegisterField TGBridgeEnable2 {};
    RegisterField TGBandHighbandSelect {};
    RegisterField TGVNASelect {};
    RegisterField TGBridgeEnable {};
    RegisterField TGEnable {};
    RegisterField LO1Clock2Disable {};
    RegisterField LO1ClockInHighFreqPathSelect {};
    RegisterField LO1ClockBypass {};
    RegisterField IF2LowSelect {};
    RegisterField FilterSelect2_4 {};
    RegisterField Filter2_4OutSelect4 {};
    RegisterField Filter2_4InSelect2 {};
    RegisterField Filter1_3OutSelect1 {};
    RegisterField Filter1_3InSelect3 {};
    RegisterField FilterSelectGroup {};
    RegisterField LO2RFHighbandSelect {};
    RegisterField LO1RfOutput {};
    RegisterField LO1RFLowbandSelect {};
    RegisterField RFLowPathSelect {};
    RegisterField MEAmpSelect {};
    RegisterField BridgeSwitchSelect {};
    RegisterField InputSwitchSelect {};
    RegisterField LO1ClockEnable {};
    RegisterField PRBSOutputDisable {};
    RegisterField PRBSHiResEnable {};
    RegisterField PRBSEnable {};
    RegisterField StartLO1VcoReadback {};
    RegisterField StartTGVcoReadback {};
    RegisterField Norm125MHzSelect {};
    RegisterField Norm10MHzEnable {};
    RegisterField InternalReferenceOut {};
    RegisterField NormPRBSReset {};
    RegisterField SelGps1PpsMode {};
    RegisterField TriggerMode {};
    RegisterField IFPowerComputation {};
    RegisterField TriggerTransition {};
    RegisterField TriggerSource {};
    RegisterField OnePPSEnable {};
    RegisterField DataInv {};
    RegisterField TimeStampLatch {};
    RegisterField FrameIdLatch {};
    RegisterField DigitalPathDelaySamples {};
    RegisterField GNSSEnable {};
    RegisterField GNSSAntennaPower {};
    RegisterField GNSSResetIO {};
    RegisterField GNSSAllNavMessages {};
    RegisterField GNSSRxWait {};
    RegisterField GNSSTxWait {};
    RegisterField GPIFTestMode {};
    std::uint32_t LO1SynthBase = 0;
    // The length is written out and has to match kLO1SynthFieldCount; change both together. Valid
    // indexes run from 0 to 44, and there is no range check.
    RegisterField LO1SynthFields[45] = {};

    // Converter-board fields and codes.
    std::uint32_t MFCIdValue = 0;
    RegisterField MFCProbeEnable {};
    RegisterField MFCProbeStrobe {};
    RegisterField MFCProbePresent {};
    RegisterField MFCBoardRevisionField {};
    RegisterField MFC18GHzModuleField {};
    RegisterField MFCFPGAVersionField {};
    RegisterField MFCPreampEnable {};
    RegisterField MFCMEAmpEnable {};
    RegisterField MFCLOAmpEnable {};
    std::uint32_t MFCMEAmpOn = 0;
    std::uint32_t MFCMEAmpOff = 0;
    std::uint32_t MFCSupplyOn18 = 0;
    std::uint32_t MFCSupplyOff18 = 0;
    std::uint32_t MFCSupplyOn32 = 0;
    std::uint32_t MFCSupplyOff32 = 0;
    // Switching on and switching off have their own descriptors, so clearing the on field is a
    // different write from setting the off field.
    RegisterField MFC10dBOnPulse {};
    RegisterField MFC10dBOffPulse {};
    RegisterField MFC10dBOnLevel32 {};
    RegisterField MFC10dBOffLevel32 {};
    RegisterField MFC10dBOffLevel18 {};
    // Already a full 32-bit mask, unlike the descriptors around it, so it is used without
    // FieldMask.
    std::uint32_t MFC10dBClearMask32 = 0;
    std::uint32_t MFC10dBClearMask18 = 0;
    RegisterField MFCHighBandSelect32 {};
    RegisterField MFCHighBandSelect18 {};
    // Codes marked 18 and 32 form separate sets. The 32 set has an on and an off code here and the
    // 18 set an on code alone, so a reader handles the two cases separately.
    std::uint32_t MFCHighBandOn18 = 0;
    std::uint32_t MFCHighBandOn32 = 0;
    std::uint32_t MFCHighBandOff32 = 0;
    RegisterField MFC20dBSwitch {};
    std::uint32_t MFC20dBSwitchOn = 0;
    std::uint32_t MFC20dBSwitchOff = 0;
    RegisterField MFCPreampSwitch {};
    std::uint32_t MFCPreampSwitchOff = 0;
    std::uint32_t MFCPreampSwitchOn = 0;
    RegisterField MFC20dBThruPreampSwitchOut {};
    // Indexes run from 0 to 2. An unfilled entry is 0, which may also be a real code, so the value
    // does not show whether the family set it.
    std::uint32_t MFC20dBThruPreampOutCodes[3] = {};
    RegisterField MFC20dBThruPreampPath32 {};
    // The three path codes are declared from 2 down to 0, here and in the 18 set; go by the suffix
    // and not by the position when filling them.
    std::uint32_t MFCThruPreampPath32_2 = 0;
    std::uint32_t MFCThruPreampPath32_1 = 0;
    std::uint32_t MFCThruPreampPath32_0 = 0;
    RegisterField MFC20dBThruPreampPath18 {};
    std::uint32_t MFCThruPreampPath18_2 = 0;
    std::uint32_t MFCThruPreampPath18_1 = 0;
    std::uint32_t MFCThruPreampPath18_0 = 0;
    RegisterField MFCRFAttenLevel {};
    // The three preselector code tables differ in length: 5 entries here, 9 in
    // MFCPreselectorCodesB and 8 in MFCPreselectorCodesC. Index 8 fits B alone, so an index has to
    // be checked against the table it is used with.
    std::uint32_t MFCPreselectorCodesA[5] = {};
    RegisterField MFCPreselectorField0 {};
    RegisterField MFCPreselectorField1 {};
    std::uint32_t MFCPreselectorCodesB[9] = {};
    std::uint32_t MFCPreselectorCodesC[8] = {};
    RegisterField MFCMidEngineFilter18 {};
    // Has the same length as MFCMidEngineFilterCodes32, so an index of 0 to 2 fits either table,
    // but each goes with its own descriptor.
    std::uint32_t MFCMidEngineFilterCodes18[3] = {};
    RegisterField MFCMidEngineFilter32 {};
    std::uint32_t MFCMidEngineFilterCodes32[3] = {};
    RegisterField MFCLO1InputBandPath {};
    std::uint32_t MFCLO1InputBandCodes[3] = {};
    RegisterField MFCLO1X2BandPath {};
    std::uint32_t MFCLO1X2BandCodes[3] = {};
    // A second code table beside MFCLO1X2BandCodes, also with 3 entries; the one descriptor
    // MFCLO1X2BandPath precedes both.
    std::uint32_t MFCLO1X2BandCodes2[3] = {};
    // A shift count for a 32-bit value has to stay within 0 to 31, the limit FieldMask applies to
    // its own fields. Left at 0 it moves nothing.
    std::uint32_t MFCLO1BandShift = 0;
};

}  // namespace KVX_API
