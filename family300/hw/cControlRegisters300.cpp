/*
 * Fills the shared register map with the register numbers and bit positions of the 300 board, all
 * in the constructor. Positions come either directly from F or by index from the kListed table,
 * which ListedDescriptors also hands out in its fixed order. Registers and fields are stored
 * separately, so code that uses the map has to pair them correctly, as RFControl300 does for its
 * switches. Compile-time checks tie several list indices to the board constants.
 */
#include "family300/hw/cControlRegisters300.hpp"

#include "common/register_layout.hpp"
#include "family300/hw/board300.hpp"

namespace KVX300_API {

using KVX_API::RegisterField;
namespace layout = KVX_API::layout;

namespace {

// Start is the lowest bit of the field: F(12, 4) covers bits 12 to 15.
constexpr RegisterField F(std::uint32_t start, std::uint32_t width) { return RegisterField {start, width, 0}; }

// Start bit and width of each listed descriptor, in the board's order.
constexpr RegisterField kListed[cControlRegisters300::kListedDescriptors] = {
    F(0, 16),
    F(0, 16),
    F(0, 16),
    F(0, 9),
    F(0, 1),
    F(12, 4),
    F(8, 4),
    F(4, 4),
    F(0, 4),
    F(1, 1),
    F(0, 1),
    F(9, 1),
    F(8, 1),
    F(7, 1),
    F(3, 1),
    F(2, 1),
    F(1, 1),
    F(6, 1),
    F(5, 1),
    F(0, 1),
    F(4, 1),
    F(0, 1),
    F(0, 16),
    F(0, 16),
    F(0, 8),
    F(0, 8),
    F(13, 1),
    F(0, 16),
    F(0, 3),
    // LO1 synthesizer registers 0 to 5
    F(31, 1),
    F(15, 16),
    F(3, 16),
    F(31, 1),
    F(29, 2),
    F(27, 2),
    F(15, 12),
    F(3, 12),
    F(31, 1),
    F(29, 2),
    F(26, 3),
    F(25, 1),
    F(24, 1),
    F(14, 10),
    F(13, 1),
    F(9, 4),
    F(8, 1),
    F(7, 1),
    F(6, 1),
    F(5, 1),
    F(4, 1),
    F(3, 1),
    F(26, 7),
    F(25, 1),
    F(24, 1),
    F(17, 7),
    F(15, 2),
    F(3, 12),
    F(26, 7),
    F(24, 2),
    F(23, 1),
    F(20, 3),
    F(12, 7),
    F(10, 2),
    F(9, 1),
    F(8, 1),
    F(6, 2),
    F(5, 1),
    F(3, 2),
    F(25, 7),
    F(24, 1),
    F(22, 2),
    F(19, 3),
    F(18, 1),
    F(3, 15),
};
// Entries are used by index, so inserting or removing one shifts all that follow. These checks
// stop the build when a chip select no longer sits at its expected bit; index 12, for instance,
// must be bit 8. The selects at 14, 15 and 17 have no board constant to compare with and need care
// by hand.
static_assert(kListed[12].StartBit == board::kTempMonChipSelectBit && kListed[12].Width == 1);
static_assert(kListed[13].StartBit == board::kVoltMonChipSelectBit && kListed[13].Width == 1);
static_assert(kListed[16].StartBit == board::kRFAttenChipSelectBit && kListed[16].Width == 1);
static_assert(kListed[18].StartBit == board::kRefDACChipSelectBit && kListed[18].Width == 1);
static_assert(kListed[20].StartBit == board::kLFGainChipSelectBit && kListed[20].Width == 1);
static_assert(kListed[21].StartBit == board::kIFGainChipSelectBit && kListed[21].Width == 1);
static_assert(kListed[11].StartBit == board::kADCChipSelectBit && kListed[11].Width == 1);

// The synthesizer fields form the tail of the list. With the 74 entries above, 45 of them in the
// LO1 block, this gives 74 - 45 = 29.
constexpr int kFirstSynthDescriptor =
    cControlRegisters300::kListedDescriptors - KVX_API::cControlRegisters::kLO1SynthFieldCount;

}  // namespace

// Points to static storage with kListedDescriptors entries; the caller does not own it.
const RegisterField* cControlRegisters300::ListedDescriptors() { return kListed; }

// A field not assigned here keeps what the base class gave it. RFControl300 treats a width of 0 as
// "not on this board", so a forgotten assignment can make a switch do nothing without an error.
cControlRegisters300::cControlRegisters300()
{
    SetBitsAliasBase = layout::kSetBitsAliasBase;
    ClearBitsAliasBase = layout::kClearBitsAliasBase;

    // Register numbers.
    ProjectCodeReg = 0;
    BoardIdReg = 1;
    FirmwareRevReg = 2;
    FPGASerialReg0 = 4;
    FPGASerialReg1 = 5;
    FPGASerialReg2 = 6;
    FPGASerialReg3 = 7;
    FiveVoltReg = 18;
    TestReg = 16;
    ExtRefSelectReg = board::kExtRefSelectReg;
    LockEnableReg = 21;
    LockStatusReg = 22;
    SPIChipSelectReg = layout::kSpiChipSelectReg;
    SPIDataLowReg = layout::kSpiDataLowReg;
    SPIDataHighReg = layout::kSpiDataHighReg;
    // This and SPIReadLowReg are two names for one register and must stay equal.
    SPIReadDataReg = layout::kSpiReadLowReg;
    SPIReadLowReg = layout::kSpiReadLowReg;
    ADCReadbackReg = board::kADCReadbackReg;  // provisional: to be confirmed on hardware
    StartupControlReg = 38;
    FrontEndReg = board::kFrontEndReg;
    LFPathReg = board::kLFPathReg;
    FreqBandReg = 51;
    LO1ControlReg = board::kLO1ControlReg;
    IFControlReg = 53;
    TriggerReg = 64;
    LatchControlReg = 65;
    FrameDescriptorReg = layout::kFrameDescriptorReg;
    TriggerDelayReg = 71;
    FrameIdReg0 = 74;
    FrameIdReg1 = 75;
    TimeStampReg0 = 76;
    TimeStampReg1 = 77;
    TimeStampReg2 = 78;
    TimeStampReg3 = 79;
    IFPowerTriggerHighReg0 = 80;
    IFPowerTriggerHighReg1 = 81;
    IFPowerTriggerLowReg0 = 82;
    IFPowerTriggerLowReg1 = 83;
    GPIFTestReg = 112;

    // Named fields.
    ProjectCode = F(0, 16);
    PCBRevision = F(0, 4);
    // Major and minor revision are the high and low byte of a word: 0x0203 reads as 2 and 3.
    FWMajorRev = F(8, 8);
    FWMinorRev = F(0, 8);
    FiveVoltEnable = F(0, 1);
    ExtRefSelect = F(0, 1);
    // The enable and status fields use the same bits, 2, 1 and 0, and differ only by register: 21
    // enables, 22 reports.
    LO2LockEn = F(2, 1);
    LO1LockEn = F(1, 1);
    RefClkLockEn = F(0, 1);
    LO2Locked = F(2, 1);
    LO1Locked = F(1, 1);
    RefClkLocked = F(0, 1);
    // The seven front-end fields fill bits 0 to 6 without overlap. MEAmpEnable and PreampEnable
    // together, for example, are 0x50.
    MEAmpEnable = F(6, 1);
    MEAmpSelect300 = F(board::kMEAmpSelectBit, 1);
    PreampEnable = F(4, 1);
    PreampSelect = F(board::kPreampSelectBit, 1);
    NrmSourceSelect = F(board::kNrmSourceSelectBit, 1);
    NrmSourceEnable = F(board::kNrmSourceEnableBit, 1);
    Atten20dBEnable = F(board::kAtten20dBEnableBit, 1);
    LFPathPowerUp = F(0, 1);
    FreqBandSelect300 = F(0, 3);
    FirstMixerEnable = F(3, 1);
    FirstIFSelect = F(board::kFirstIFSelectBit, 1);
    LO1OutEnable = F(1, 1);
    LO1Power = F(0, 1);
    IFPathSelect = F(4, 1);
    IFPowerMode = F(3, 1);
    IFPathEnable = F(2, 1);
    // Paired with IFControlReg by RFControl300; its neighbours in bits 0 and 2 are the second
    // mixer and the IF path.
    LO2Enable300 = F(1, 1);
    SecondMixerEnable = F(0, 1);
    SelGps1PpsMode = F(7, 1);
    TriggerMode = F(6, 1);
    IFPowerComputation = F(5, 1);
    // Two bits wide, at bits 3 and 4, so it holds values 0 to 3 where the other trigger fields
    // here are single bits.
    TriggerTransition = F(3, 2);
    TriggerSource = F(2, 1);
    OnePPSEnable = F(1, 1);
    DataInv = F(0, 1);
    TimeStampLatch = F(15, 1);
    FrameIdLatch = F(14, 1);

    // Listed fields this record names: FPGA serial words and the SPI chip selects.
    FPGASerial0 = kListed[0];
    FPGASerial1 = kListed[1];
    FPGASerial2 = kListed[2];
    // The last serial word has only 9 bits, so the four hold 16 + 16 + 16 + 9 = 57 bits.
    FPGASerial3 = kListed[3];
    ADCChipSelect = kListed[11];
    TempMonChipSelect = kListed[12];
    VoltMonChipSelect = kListed[13];
    LO2ChipSelect = kListed[14];
    LO1ChipSelect = kListed[15];
    RFAttenChipSelect300 = kListed[16];
    RefClockGenChipSelect = kListed[17];
    RefDACChipSelect300 = kListed[18];
    // Index 19 is passed over. It also describes bit 0, like index 21, so the position alone would
    // not reveal a mix-up of the two.
    LFGainChipSelect = kListed[20];
    IFGainChipSelect = kListed[21];
    // Copies the tail in list order, so the index in LO1SynthFields follows the order of the LO1
    // block in kListed.
    for (int i = 0; i < kLO1SynthFieldCount; ++i)
        LO1SynthFields[i] = kListed[kFirstSynthDescriptor + i];
}

cControlRegisters300::~cControlRegisters300() = default;

}  // namespace KVX300_API
