/*
 * Fills the register map of the 500/600 family: register addresses, the position and width of the
 * bit fields inside them, and the code words written into those fields. The constructor does all
 * the work and touches no hardware; other code combines an address, a field and a value into an
 * access. A field carries no address, so the same bit position appears many times and a field has
 * meaning only with its own register. Numbers taken from board:: are shared with the emulated
 * instrument and must be changed there, not replaced by literals here.
 */
#include "family500/hw/cControlRegisters500.hpp"

#include "common/register_layout.hpp"
#include "family500/hw/board500.hpp"

namespace KVX500_API {

using KVX_API::RegisterField;
namespace layout = KVX_API::layout;

namespace {

// start is the lowest bit of the field: Bits(8, 5) covers bits 8 to 12, mask 0x1F00.
constexpr RegisterField Bits(std::uint32_t start, std::uint32_t width) { return RegisterField {start, width, 0}; }
constexpr RegisterField Bit(std::uint32_t bit) { return RegisterField {bit, 1, 0}; }
// A latching bit the firmware pulses.
constexpr RegisterField PulseBit(std::uint32_t bit) { return RegisterField {bit, 1, 1}; }

// N is deduced from the target array and from the braced list, so a list with one code too few or
// too many fails to compile rather than leaving zeros at the end.
template <std::size_t N> void fill(std::uint32_t (&to)[N], const std::uint32_t (&from)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        to[i] = from[i];
}

}  // namespace

// The assignments take constants and read no other field, so their order is free and the grouping
// serves the reader.
cControlRegisters500::cControlRegisters500()
{
    SetBitsAliasBase = layout::kSetBitsAliasBase;
    ClearBitsAliasBase = layout::kClearBitsAliasBase;

    // FPGA registers. Fields of the other family (FiveVoltReg, SPIReadDataReg,
    // FreqBandReg) stay 0.
    ProjectCodeReg = 0x0;
    BoardIdReg = board::kBoardIdReg;
    FirmwareRevReg = board::kFirmwareRevReg;
    FPGASerialReg0 = 0x4;
    FPGASerialReg1 = 0x5;
    FPGASerialReg2 = 0x6;
    FPGASerialReg3 = 0x7;
    TestReg = 0x12;
    ExtRefSelectReg = 0x14;
    LockEnableReg = 0x15;
    LockStatusReg = board::kLockStatusReg;
    RefCountReg = board::kRefCountReg;
    RefCountValueReg = board::kRefCountValueReg;
    LockStickyReg = board::kLockStickyReg;
    SPIChipSelectReg = layout::kSpiChipSelectReg;
    SPIDataLowReg = layout::kSpiDataLowReg;
    SPIDataHighReg = layout::kSpiDataHighReg;
    SPIReadLowReg = layout::kSpiReadLowReg;
    SPIReadHighReg = layout::kSpiReadHighReg;
    LO1ClockRateReg = 0x26;
    ADCReadbackReg = 0x27;  // provisional: to be confirmed on hardware
    StartupControlReg = 0x28;
    FrontEndReg = board::kFrontEndReg;
    LFPathReg = board::kLFPathReg;
    LO1ControlReg = 0x32;
    IFControlReg = 0x33;
    IFFilterReg = 0x34;
    TGControlReg = 0x35;
    BandSwitchReg = board::kBandSwitchReg;
    NormControlReg = board::kNormControlReg;
    LO1VcoReadbackReg0 = 0x38;
    LO1VcoReadbackReg1 = 0x39;
    TGVcoReadbackReg0 = 0x3A;
    TGVcoReadbackReg1 = 0x3B;
    TriggerReg = 0x40;
    LatchControlReg = 0x41;
    FrameDescriptorReg = layout::kFrameDescriptorReg;
    DigitalPathDelayReg = 0x44;
    TriggerDelayReg = 0x47;
    FrameIdReg0 = 0x4A;
    FrameIdReg1 = 0x4B;
    TimeStampReg0 = 0x4C;
    TimeStampReg1 = 0x4D;
    TimeStampReg2 = 0x4E;
    TimeStampReg3 = 0x4F;
    IFPowerTriggerHighReg0 = 0x50;
    IFPowerTriggerHighReg1 = 0x51;
    IFPowerTriggerLowReg0 = 0x52;
    IFPowerTriggerLowReg1 = 0x53;
    GNSSControlReg = board::kGnssControlReg;
    GNSSTxReg = board::kGnssTxReg;
    GNSSRxReg = board::kGnssRxReg;
    GPIFTestReg = 0x70;
    // Listed with the FPGA registers because the probe cell belongs to the controller's scratch
    // pad, not to the converter board; its address is computed from the cell number.
    MFCProbeReg = board::kMfcProbeReg;

    // Converter-board addresses.
    MFCBoardReg = board::kMfcBoardReg;
    // The converter-board addresses here are all even, while FPGA registers can follow each other
    // one by one, as the serial registers 0x4 to 0x7 do.
    MFCFPGAVersionReg = board::kMfcFpgaVersionReg;
    MFCIdReg = board::kMfcIdReg;
    MFCPowerReg = 0x280A;
    MFCPower32Reg = 0x2810;
    MFCStatusReg = board::kMfcStatusReg;
    MFCSwitchReg = 0x2820;
    MFCAttenReg = 0x2822;
    MFCPreselectorReg0 = 0x2824;
    MFCPreselectorReg1 = 0x2826;
    MFCLO1BandReg0 = 0x2828;
    MFCLO1BandReg1 = 0x282A;
    MFCBandReg = 0x282C;
    MFCDACBase = 0x2900;

    // Identity, firmware and serial.
    ProjectCode = Bits(0, 16);
    // For example, an identity word of 0x0302 reads as PCB revision 2 with the high-band bit 8 and
    // the tracking-generator bit 9 set.
    PCBRevision = Bits(board::kPCBRevisionStart, board::kPCBRevisionWidth);
    HighBandInstalled = Bit(board::kHighBandBit);
    TGInstalled = Bit(board::kTGBit);
    ExtendedBoardOption = Bit(board::kExtendedOptionBit);
    ExtendedBoard = Bit(board::kExtendedBoardBit);
    // The major revision is the high byte: 0x0203 is major 2, minor 3.
    FWMajorRev = Bits(8, 8);
    FWMinorRev = Bits(0, 8);
    FPGASerial0 = Bits(0, 16);
    FPGASerial1 = Bits(0, 16);
    FPGASerial2 = Bits(0, 16);
    // Only 9 bits wide, so the four parts make a serial of 16 + 16 + 16 + 9 = 57 bits.
    FPGASerial3 = Bits(0, 9);
    ExtRefSelect = Bit(0);

    // Lock enables and status.
    LO1ClockLockEn = Bit(4);
    // Enable bits 0 to 3 match the positions of the locked indicators, but bit 4 does not: it
    // enables the LO1 clock here and reports the LO1 VCO in the status word, where the LO1 clock
    // is bit 10. An enable mask therefore cannot be compared with the status word directly.
    TGLockEn = Bit(3);
    LO2LockEn = Bit(2);
    LO1LockEn = Bit(1);
    RefClkLockEn = Bit(0);
    // The locked indicators, bits 0 to 4 and 10, add up to board::kAllLocked, 0x041F. The unlock
    // bits 5, 6, 7 and 11 are not part of that value, so mask them out before comparing.
    LO1ClockUnlock = Bit(11);
    LO1ClockLocked = Bit(10);
    TGUnlock = Bit(7);
    LO2Unlock = Bit(6);
    LO1Unlock = Bit(5);
    LO1VcoLocked = Bit(4);
    TGLocked = Bit(3);
    LO2Locked = Bit(2);
    LO1Locked = Bit(1);
    RefClkLocked = Bit(0);

    // Reference counter and 28 V supply.
    ReferenceCountOverflow = Bit(board::kRefCountOverflowBit);
    // A 10 MHz reference gives a count near 1434 (14,336,000,000 / 10,000,000). At 218,750 Hz the
    // quotient reaches 65,536 and no longer fits the 16-bit count.
    ReferenceCountDone = Bit(board::kRefCountDoneBit);
    ReferenceCountStart = Bit(board::kRefCountStartBit);
    ReferenceCountEnable = Bit(board::kRefCountEnableBit);
    Supply28VOutputEnable = Bit(2);
    Supply28VPowerEnable = Bit(1);
    // A 1 here means that lock was lost since the last read, the reverse of RefClkLocked.
    // board::kRefClkStickyBit is the mask 0x1 of this bit, not its number, so it must not be
    // passed to Bit().
    RefClkLockedSticky = Bit(0);

    // Chip selects (masks of SPIChipSelectReg).
    PLLChipSelect = Bit(12);
    // One bit per device, with none on bit 7; two fields sharing a bit would address two chips in
    // one transfer.
    ADCChipSelect = Bit(11);
    TGLOChipSelect = Bit(10);
    AuxDACChipSelect = Bit(9);
    RFAtten2ChipSelect = Bit(8);
    LO1ClockChipSelect = Bit(14);
    LO2ChipSelect = Bit(13);
    LO1ChipSelect = Bit(6);
    RefClockGenChipSelect = Bit(5);
    IFAttenChipSelect = Bit(board::kIFAttenChipSelectBit);
    RFAttenChipSelect = Bit(board::kRFAttenChipSelectBit);
    RefDACChipSelect = Bit(board::kRefDACChipSelectBit);
    LFGainChipSelect = Bit(1);
    IFGainChipSelect = Bit(board::kIFGainChipSelectBit);
    // Whole words, not fields: they have no start or width.
    StartupValue1 = 0x8000;
    StartupValue2 = 0x1280;

    // Front end and LF path.
    HBAmpEnable = Bit(7);
    LFAmpEnable300 = Bit(6);
    MEAmpEnable = Bit(5);
    PreampEnable = Bit(board::kPreampEnableBit);
    PreampSelect = Bit(board::kPreampSelectBit);
    NrmSourceSelect = Bit(board::kNrmSourceSelectBit);
    NrmSourceEnable = Bit(board::kNrmSourceEnableBit);  // active low on this family
    Atten20dBSelect = Bit(board::kAtten20dBSelectBit);
    // Bit numbering starts again for the LF path: LFAmpEnable and NrmSourceSelect are both bit 2
    // and differ only by the register they are used with.
    LFAmpEnable = Bit(2);
    LFPathPowerUp = Bit(1);
    LFPathEnable = Bit(board::kLFPathEnableBit);

    // First conversion and IF chain.
    LO1ControlBit5 = PulseBit(5);
    DisableRefToLO1 = Bit(4);
    LO2Enable = Bit(3);
    HighIFEnable = Bit(2);
    LowIFEnable = Bit(1);
    LO1SynthEnable = Bit(0);
    LO2LowFreqPowerEnable = Bit(4);
    IFAmp3Enable = Bit(3);
    LO2HighFreqPowerEnable = Bit(2);
    IFAmpLowPowerMode = Bit(1);
    IFAmpEnable = Bit(0);
    LO1OutMFCPathSelect = Bit(5);
    NarrowIFFilterInputSelectNarrow = Bit(4);
    NarrowIFFilterOutputSelectWide = Bit(3);
    MFCIFSW2SelectMFC = Bit(1);

    // Tracking generator.
    NarrowTGLoopBWFilterEnable = Bit(11);
    TGCrossover = Bit(10);
    // Two bits hold the values 0 to 3. A 4 shifted to bit 8 is 0x400, which is TGCrossover, hence
    // the range check in SetVNAConfiguration.
    TGBridgeSelect = Bits(8, 2);
    TGMBHBSourceHighbandSelect = Bit(7);
    TGBridgeEnable2 = Bit(6);
    TGBandHighbandSelect = Bit(4);
    TGVNASelect = Bit(2);
    TGBridgeEnable = Bit(1);
    TGEnable = Bit(0);

    // Band switches; bit 14 serves two names, and the filter group spans the five
    // filter selects.
    LO1Clock2Disable = Bit(15);
    LO1ClockInHighFreqPathSelect = Bit(14);
    LO1ClockBypass = Bit(14);
    IF2LowSelect = Bit(13);
    FilterSelect2_4 = Bit(12);
    Filter2_4OutSelect4 = Bit(11);
    Filter2_4InSelect2 = Bit(10);
    Filter1_3OutSelect1 = Bit(9);
    Filter1_3InSelect3 = Bit(8);
    // Lets the five selects be written as one value, whose bit 0 is Filter1_3InSelect3 and whose
    // bit 4 is FilterSelect2_4. Moving one of the selects means changing this group as well.
    FilterSelectGroup = Bits(8, 5);
    LO2RFHighbandSelect = Bit(7);
    LO1RfOutput = Bit(6);
    LO1RFLowbandSelect = Bit(5);
    RFLowPathSelect = Bit(4);
    MEAmpSelect = Bit(3);
    BridgeSwitchSelect = Bit(board::kBridgeSwitchSelectBit);
    InputSwitchSelect = Bit(board::kInputSwitchSelectBit);

    // Normalisation sources and LO1 clock.
    LO1ClockEnable = Bit(9);
    // Works against PRBSEnable: for the sequence to reach the input connector, the enable must be
    // 1 and this bit 0.
    PRBSOutputDisable = Bit(board::kPRBSOutputDisableBit);
    PRBSHiResEnable = Bit(board::kPRBSHiResEnableBit);
    PRBSEnable = Bit(board::kPRBSEnableBit);
    StartLO1VcoReadback = Bit(4);
    StartTGVcoReadback = Bit(5);
    Norm125MHzSelect = Bit(board::kNorm125MHzSelectBit);
    Norm10MHzEnable = Bit(board::kNorm10MHzEnableBit);
    InternalReferenceOut = Bit(1);
    NormPRBSReset = Bit(board::kNormPRBSResetBit);

    // Trigger, latches, delay, GNSS and GPIF test.
    SelGps1PpsMode = Bit(7);
    TriggerMode = Bit(6);
    IFPowerComputation = Bit(5);
    // Occupies bits 3 and 4, directly above TriggerSource; a value of 2 puts 0x10 into the word.
    TriggerTransition = Bits(3, 2);
    TriggerSource = Bit(2);
    OnePPSEnable = Bit(1);
    DataInv = Bit(0);
    TimeStampLatch = Bit(15);
    FrameIdLatch = Bit(14);
    DigitalPathDelaySamples = Bits(0, 8);
    GNSSEnable = Bit(board::kGnssEnableBit);
    GNSSAntennaPower = Bit(board::kGnssAntennaPowerBit);
    GNSSResetIO = Bit(board::kGnssResetBit);
    GNSSAllNavMessages = Bit(board::kGnssAllNavBit);
    // Reads 1 while the receive side is empty, so a reader waits for 0. GNSSTxWait reads 1 while
    // the transmit side is full, so a writer waits for 0 too.
    GNSSRxWait = Bit(board::kGnssRxEmptyBit);
    GNSSTxWait = Bit(board::kGnssTxFullBit);
    // Starts at bit 1, so mode 1 is 0x2 in the register.
    GPIFTestMode = Bits(1, 2);
    LO1SynthBase = board::kLO1SynthBase;

    // Converter board: identity, probe, revision and version.
    MFCIdValue = board::kMfcIdValue;
    MFCProbeEnable = Bit(board::kMfcProbeEnableBit);
    MFCProbeStrobe = Bit(board::kMfcProbeStrobeBit);
    MFCProbePresent = Bit(board::kMfcProbePresentBit);
    MFCBoardRevisionField = Bits(board::kMfcRevisionStart, board::kMfcRevisionWidth);
    MFC18GHzModuleField = Bit(board::kMfc18GHzBit);
    MFCFPGAVersionField = Bits(board::kMfcFpgaVersionStart, board::kMfcFpgaVersionWidth);

    // Converter-board supplies and amplifiers.
    MFCPreampEnable = Bit(3);
    // Off is not zero: On is 0x7 and Off is 0x5, so in the register 0xE0 becomes 0xA0 and just bit
    // 6 changes. Clearing the whole field would be a third state.
    MFCMEAmpEnable = Bits(5, 3);
    MFCLOAmpEnable = Bit(8);
    MFCMEAmpOn = 0x7;
    MFCMEAmpOff = 0x5;
    // A complete word with bits 0 to 8 set except bit 2; the 32 GHz module's word sets bits 0 to
    // 4.
    MFCSupplyOn18 = 0x1FB;
    MFCSupplyOff18 = 0x0;
    MFCSupplyOn32 = 0x1F;
    MFCSupplyOff32 = 0x0;

    // Converter-board switches: the latching 10 dB pad (bit 2 is the pad-in level on the
    // 32 GHz module and the pad-out level on the 18 GHz module), high band, 20 dB switch,
    // preamplifier switch and the two layouts of the 20 dB-through-preamplifier path.
    MFC10dBOnPulse = PulseBit(0);
    MFC10dBOffPulse = PulseBit(1);
    MFC10dBOnLevel32 = Bit(2);
    MFC10dBOffLevel32 = Bit(3);
    MFC10dBOffLevel18 = Bit(2);
    // Covers the pulse pair and the level pair, bits 0 to 3. The 18 GHz mask stops at bit 2
    // because bit 3 is the high-band select on that module and must survive a change of the pad.
    MFC10dBClearMask32 = 0xF;
    MFC10dBClearMask18 = 0x7;
    // Here each state has its own bit: on is 0x20 and off is 0x10 in the register. The 18 GHz
    // module has a single bit, 0x8 for on.
    MFCHighBandSelect32 = Bits(4, 2);
    MFCHighBandSelect18 = Bit(3);
    MFCHighBandOn18 = 0x1;
    MFCHighBandOn32 = 0x2;
    MFCHighBandOff32 = 0x1;
    MFC20dBSwitch = Bits(6, 2);
    MFC20dBSwitchOn = 0x1;
    MFC20dBSwitchOff = 0x2;
    // The codes run opposite to the 20 dB switch: there 0x1 is on and 0x2 is off, here 0x1 is off
    // and 0x2 is on.
    MFCPreampSwitch = Bits(8, 2);
    MFCPreampSwitchOff = 0x1;
    MFCPreampSwitchOn = 0x2;
    MFC20dBThruPreampSwitchOut = Bits(10, 3);
    fill(MFC20dBThruPreampOutCodes, {0x1, 0x2, 0x4});
    // Spans the 20 dB switch, the preamplifier switch and the output switch, bits 6 to 12, so one
    // write sets all three. 0x15 is 20 dB on, preamplifier off, output code 0x1; 0x26 is both off
    // with 0x2; 0x4A is 20 dB off, preamplifier on, with 0x4.
    MFC20dBThruPreampPath32 = Bits(6, 7);
    MFCThruPreampPath32_2 = 0x15;
    MFCThruPreampPath32_1 = 0x26;
    MFCThruPreampPath32_0 = 0x4A;
    // Starts two bits higher than the 32 GHz field and has its own codes, so the two sets cannot
    // be exchanged; 0x54 becomes 0x5400 in the register.
    MFC20dBThruPreampPath18 = Bits(8, 7);
    MFCThruPreampPath18_2 = 0x54;
    MFCThruPreampPath18_1 = 0x49;
    MFCThruPreampPath18_0 = 0x22;

    // Converter-board attenuator, preselector and mid-engine amplifier filter (18 GHz
    // module in the second preselector register, 32 GHz module in the first).
    MFCRFAttenLevel = Bits(0, 5);
    fill(MFCPreselectorCodesA, {0x3, 0xC, 0x30, 0xC0, 0x8000});
    MFCPreselectorField0 = Bits(0, 16);
    // Ends at bit 9 because the 18 GHz amplifier filter takes bits 10 to 15 of that register. Code
    // tables A, B and C each contain a value using bit 15, which needs the 16-bit field.
    MFCPreselectorField1 = Bits(0, 10);
    fill(MFCPreselectorCodesB, {0x3, 0xC, 0x60, 0x180, 0x600, 0x1800, 0x3000, 0xC000, 0x10});
    fill(MFCPreselectorCodesC, {0x3, 0xC, 0x30, 0xC0, 0x300, 0xC00, 0x3000, 0xC000});
    MFCMidEngineFilter18 = Bits(10, 6);
    fill(MFCMidEngineFilterCodes18, {0x3, 0xC, 0x30});
    // Takes bits 8 to 10, which MFCPreselectorField0 covers too. Where both are used on one
    // register, writing the full 16-bit field also replaces the filter code.
    MFCMidEngineFilter32 = Bits(8, 3);
    fill(MFCMidEngineFilterCodes32, {0x1, 0x2, 0x4});

    // Converter-board LO1 band paths.
    MFCLO1InputBandPath = Bits(0, 6);
    fill(MFCLO1InputBandCodes, {0x3, 0xC, 0x30});
    // The three codes of MFCLO1X2BandCodes share the nine bits without overlap: 0xF, 0x30 and
    // 0x1C0. Combined with input code 0x3, X2 code 0xF gives 0x3 + (0xF << 6) = 0x3C3. If this
    // start moves, MFCLO1BandShift must move with it.
    MFCLO1X2BandPath = Bits(6, 9);
    fill(MFCLO1X2BandCodes, {0xF, 0x30, 0x1C0});
    fill(MFCLO1X2BandCodes2, {0x3, 0xC, 0x10});
    // The X2-band part of the combined LO1 band word sits where its field starts.
    MFCLO1BandShift = 6;
}

cControlRegisters500::~cControlRegisters500() = default;

}  // namespace KVX500_API
