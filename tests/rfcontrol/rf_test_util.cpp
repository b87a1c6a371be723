/*
 * Gives the RF control tests a small back-end of their own and the fixture that runs the control
 * against an emulated instrument. The constructor tables for families 0 and 1 build the register
 * map, the definitions and the recording product in storage the caller provides. A test calls
 * make, which connects a controller, hands both tables to a new control, initializes it unless
 * told not to, and sets the marks. The capture functions count from those marks. The control keeps
 * working through a raw controller pointer, so it is torn down before the controller and the
 * emulator.
 */
#include "tests/rfcontrol/rf_test_util.hpp"

#include "family500/hw/board500.hpp"

namespace kvx::rftest {

using KVX_API::RegisterField;

namespace {

RegisterField bit(std::uint32_t b) { return RegisterField {b, 1, 0}; }
// The first number is the lowest bit and the second the width, so bits(8, 2) is the field a test
// reads back as (value >> 8) & 3.
RegisterField bits(std::uint32_t start, std::uint32_t width) { return RegisterField {start, width, 0}; }

}  // namespace

TestRegisters::TestRegisters()
{
    // A write to 0x8000 | reg sets the one-bits of the value in reg, and a write to 0x4000 | reg
    // clears them. The numbers in namespace reg stay below 0x1000, so the alias bit can be ORed in
    // without a clash.
    SetBitsAliasBase = 0x8000;
    ClearBitsAliasBase = 0x4000;
    ProjectCodeReg = 0;
    BoardIdReg = reg::BoardId;
    FirmwareRevReg = reg::FirmwareRev;
    FPGASerialReg0 = reg::Serial0;
    FPGASerialReg1 = reg::Serial0 + 1;
    FPGASerialReg2 = reg::Serial0 + 2;
    FPGASerialReg3 = reg::Serial0 + 3;
    FiveVoltReg = reg::FiveVolt;
    TestReg = reg::Test;
    ExtRefSelectReg = reg::ExtRef;
    LockEnableReg = reg::LockEnable;
    LockStatusReg = reg::LockStatus;
    RefCountReg = reg::RefCount;
    LockStickyReg = reg::LockSticky;
    SPIChipSelectReg = reg::SpiCs;
    SPIDataLowReg = reg::SpiLow;
    SPIDataHighReg = reg::SpiHigh;
    SPIReadLowReg = reg::SpiReadLow;
    SPIReadHighReg = reg::SpiReadHigh;
    FrontEndReg = reg::FrontEnd;
    LFPathReg = reg::LFPath;
    FreqBandReg = reg::FreqBand;
    LO1ControlReg = reg::LO1Control;
    IFControlReg = reg::IFControl;
    IFFilterReg = reg::IFFilter;
    TGControlReg = reg::TGControl;
    BandSwitchReg = reg::BandSwitch;
    NormControlReg = reg::NormControl;
    LO1VcoReadbackReg0 = reg::LO1Vco0;
    LO1VcoReadbackReg1 = reg::LO1Vco1;
    TGVcoReadbackReg0 = reg::TGVco0;
    TGVcoReadbackReg1 = reg::TGVco1;
    TriggerReg = reg::Trigger;
    LatchControlReg = reg::Latch;
    FrameDescriptorReg = reg::FrameDescriptor;
    TriggerDelayReg = reg::TriggerDelay;
    FrameIdReg0 = reg::FrameId0;
    FrameIdReg1 = reg::FrameId1;
    TimeStampReg0 = reg::TimeStamp0;
    TimeStampReg1 = reg::TimeStamp0 + 1;
    TimeStampReg2 = reg::TimeStamp0 + 2;
    TimeStampReg3 = reg::TimeStamp0 + 3;
    IFPowerTriggerHighReg0 = reg::IFTrigHigh0;
    IFPowerTriggerHighReg1 = reg::IFTrigHigh1;
    IFPowerTriggerLowReg0 = reg::IFTrigLow0;
    IFPowerTriggerLowReg1 = reg::IFTrigLow1;
    MFCProbeReg = reg::MfcProbe;
    MFCIdReg = reg::MfcId;
    MFCBoardReg = reg::MfcBoard;
    // These seven registers are also control-line registers 1 to 7. A control-line write to id
    // 1049, for example, lands in Line4, which is MFCAttenReg at 0x93.
    MFCPowerReg = reg::Line1;
    MFCStatusReg = reg::Line2;
    MFCSwitchReg = reg::Line3;
    MFCAttenReg = reg::Line4;
    MFCPreselectorReg0 = reg::Line5;
    MFCPreselectorReg1 = reg::Line6;
    MFCLO1BandReg0 = reg::Line7;
    MFCDACBase = reg::MfcDac;
    // The GNSS receiver where the emulator keeps it.
    GNSSControlReg = KVX500_API::board::kGnssControlReg;
    GNSSTxReg = KVX500_API::board::kGnssTxReg;
    GNSSRxReg = KVX500_API::board::kGnssRxReg;
    GNSSEnable = bit(KVX500_API::board::kGnssEnableBit);
    GNSSAntennaPower = bit(KVX500_API::board::kGnssAntennaPowerBit);
    GNSSResetIO = bit(KVX500_API::board::kGnssResetBit);
    GNSSAllNavMessages = bit(KVX500_API::board::kGnssAllNavBit);
    GNSSRxWait = bit(KVX500_API::board::kGnssRxEmptyBit);
    GNSSTxWait = bit(KVX500_API::board::kGnssTxFullBit);

    PCBRevision = bits(0, 4);
    HighBandInstalled = bit(8);
    TGInstalled = bit(9);
    ExtendedBoardOption = bit(10);
    ExtendedBoard = bit(15);
    // Major revision in the high byte, minor in the low one: 0x0512 reads as major 5, minor 0x12.
    FWMajorRev = bits(8, 8);
    FWMinorRev = bits(0, 8);
    FPGASerial0 = FPGASerial1 = FPGASerial2 = bits(0, 16);
    // Only 9 bits of the fourth word count, which makes the serial 3 * 16 + 9 = 57 bits long.
    FPGASerial3 = bits(0, 9);
    FiveVoltEnable = bit(0);
    ExtRefSelect = bit(0);
    LO1ClockLockEn = bit(4);
    TGLockEn = bit(3);
    LO2LockEn = bit(2);
    LO1LockEn = bit(1);
    RefClkLockEn = bit(0);
    // The LO1 clock is the odd one out: its enable is bit 4 but its status is bit 11, while TG,
    // LO2, LO1 and the reference clock use the same bit number in both groups.
    LO1ClockUnlock = bit(11);
    TGLocked = bit(3);
    LO2Locked = bit(2);
    LO1Locked = bit(1);
    RefClkLocked = bit(0);
    ReferenceCountOverflow = bit(7);
    ReferenceCountDone = bit(6);
    ReferenceCountStart = bit(5);
    ReferenceCountEnable = bit(4);
    Supply28VOutputEnable = bit(2);
    Supply28VPowerEnable = bit(1);
    RefClkLockedSticky = bit(0);
    // No select uses bit 15, because the SPI read-back test expects that bit beside the select:
    // LO1ChipSelect, 0x40, goes out as 0x8040.
    PLLChipSelect = bit(12);
    TGLOChipSelect = bit(10);
    AuxDACChipSelect = bit(9);
    RFAtten2ChipSelect = bit(8);
    LO1ClockChipSelect = bit(14);
    LO1ChipSelect = bit(6);
    RFAttenChipSelect = bit(3);
    RefDACChipSelect = bit(2);
    HBAmpEnable = bit(7);
    PreampEnable = bit(4);
    PreampSelect = bit(3);
    NrmSourceSelect = bit(2);
    Atten20dBEnable = bit(1);
    Atten20dBSelect = bit(0);
    LFPathPowerUp = bit(1);
    LFPathEnable = bit(0);
    FreqBandSelect300 = bits(0, 3);
    FirstMixerEnable = bit(8);
    FirstIFSelect = bit(7);
    LO1OutEnable = bit(6);
    LO1Power = bit(5);
    DisableRefToLO1 = bit(4);
    HighIFEnable = bit(2);
    LowIFEnable = bit(1);
    LO1SynthEnable = bit(0);
    IFPathSelect = bit(9);
    IFPowerMode = bit(8);
    IFPathEnable = bit(7);
    SecondMixerEnable = bit(6);
    LO2LowFreqPowerEnable = bit(4);
    IFAmp3Enable = bit(3);
    LO2HighFreqPowerEnable = bit(2);
    IFAmpLowPowerMode = bit(1);
    IFAmpEnable = bit(0);
    LO1OutMFCPathSelect = bit(5);
    NarrowIFFilterInputSelectNarrow = bit(4);
    NarrowIFFilterOutputSelectWide = bit(3);
    MFCIFSW2SelectMFC = bit(1);
    NarrowTGLoopBWFilterEnable = bit(11);
    TGCrossover = bit(10);
    TGBridgeSelect = bits(8, 2);
    TGMBHBSourceHighbandSelect = bit(7);
    TGBridgeEnable2 = bit(6);
    TGBandHighbandSelect = bit(4);
    TGVNASelect = bit(2);
    TGBridgeEnable = bit(1);
    TGEnable = bit(0);
    LO1Clock2Disable = bit(15);
    LO1ClockInHighFreqPathSelect = bit(14);
    // Shares bit 14 with the field above. The switch tests use the bypass on board revision 6 and
    // the path select on revision 9, so the two meanings do not meet on one board.
    LO1ClockBypass = bit(14);
    IF2LowSelect = bit(13);
    FilterSelect2_4 = bit(12);
    Filter2_4OutSelect4 = bit(11);
    Filter2_4InSelect2 = bit(10);
    Filter1_3OutSelect1 = bit(9);
    Filter1_3InSelect3 = bit(8);
    LO2RFHighbandSelect = bit(7);
    LO1RfOutput = bit(6);
    LO1RFLowbandSelect = bit(5);
    RFLowPathSelect = bit(4);
    BridgeSwitchSelect = bit(1);
    InputSwitchSelect = bit(0);
    // A set bit means the clock is off: the switch tests expect 0x200 after
    // SetLO1ClockEnable(false).
    LO1ClockEnable = bit(9);
    PRBSOutputDisable = bit(8);
    PRBSHiResEnable = bit(7);
    PRBSEnable = bit(6);
    StartTGVcoReadback = bit(5);
    StartLO1VcoReadback = bit(4);
    Norm125MHzSelect = bit(3);
    Norm10MHzEnable = bit(2);
    InternalReferenceOut = bit(1);
    NormPRBSReset = bit(0);
    SelGps1PpsMode = bit(7);
    TriggerMode = bit(6);
    IFPowerComputation = bit(5);
    // Covers bits 3 and 4, just above TriggerSource at bit 2, so the value 3 appears as 0x18 in
    // the register.
    TriggerTransition = bits(3, 2);
    TriggerSource = bit(2);
    OnePPSEnable = bit(1);
    DataInv = bit(0);
    TimeStampLatch = bit(15);
    FrameIdLatch = bit(14);
    LO1SynthBase = 0x3000;
    MFCIdValue = 0xA526;
    MFCProbeEnable = bit(0);
    MFCProbeStrobe = bit(1);
    MFCProbePresent = bit(2);
    MFC18GHzModuleField = bit(0);
}

TestDefinitions::TestDefinitions(std::uint32_t family)
{
    ProductFamily = family;
    // Family 1 allows 25 bits, so a level of 0x2000000 is cut to 0x1FFFFFF. For family 0 the limit
    // is the whole 32-bit range and cuts nothing.
    MaxIFPowerTriggerLevel = family == 1 ? 0x1FFFFFF : 0xFFFFFFFF;
}

// The marker goes through the control under test, so it takes its place among the control's own
// writes. The switch tests compare calls straight after make and expect no InitializeProduct line
// in it.
void TestProduct::InitializeProduct()
{
    calls.push_back("InitializeProduct");
    m_rfControl.writeRegister(kMarkerRegister, 1);
}

// Both arguments go into the text as 0 or 1, for example "LO1Locked(1,0)", so a test can check
// what the control passed on. The answer is whatever the test put in lockAnswer.
bool TestProduct::LO1Locked(bool a, bool b)
{
    calls.push_back(std::string("LO1Locked(") + (a ? "1," : "0,") + (b ? "1)" : "0)"));
    return lockAnswer;
}

namespace {

using namespace KVX_API;

// The table entry is called with the storage alone, so the family has to be fixed as a template
// argument.
template <std::uint32_t Family> cDefinitions* constructDefinitions(void* storage)
{
    return ConstructInPlace<TestDefinitions>(storage, Family);
}

cControlRegisters* constructRegisters(void* storage) { return ConstructInPlace<TestRegisters>(storage); }

RFControlProduct* constructProduct(void* storage, RFControlBase& rf)
{
    return ConstructInPlace<TestProduct>(storage, rf);
}

// Each layout must name the same type as the constructor next to it: the layout describes the
// storage, and the constructor then builds the object in that storage. If only one of the two is
// changed, the object and its storage no longer match.
template <std::uint32_t Family> BackendExports makeExports()
{
    BackendExports e {};
    e.productFamily = Family;
    e.rfControlProductLayout = LayoutOf<TestProduct>();
    e.constructRFControlProduct = &constructProduct;
    e.controlRegistersLayout = LayoutOf<TestRegisters>();
    e.constructControlRegisters = &constructRegisters;
    e.definitionsLayout = LayoutOf<TestDefinitions>();
    e.constructDefinitions = &constructDefinitions<Family>;
    return e;
}

// Kept at namespace scope because adopt hands out their addresses, which must outlive every
// control.
const BackendExports kExports0 = makeExports<0>();
const BackendExports kExports1 = makeExports<1>();

}  // namespace

// Any family other than 0 gets the table of family 1.
const BackendExports& testExports(std::uint32_t family) { return family == 0 ? kExports0 : kExports1; }

// The logger and its option mask are global to the process, so a mask set through options() would
// otherwise carry over into the next test.
void RfFixture::SetUp()
{
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    KVX_API::GLOGGER().setDefaultLogMask();
}

// Destroys the users before what they use: the control, then the controller, then the emulator.
// The option mask is reset last, so the destructors still run under the test's own options.
void RfFixture::TearDown()
{
    rf_.reset();
    ctl_.reset();
    emu_.reset();
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    KVX_API::GLOGGER().setDefaultLogMask();
}

// Can run several times in one test, and each run invalidates the references obtained from the run
// before. The explicit resets matter because a plain assignment would construct the new emulator
// while the old one still exists.
void RfFixture::connect(int family, std::uint8_t boardRevision, kvx::emu::InstrumentConfig cfg)
{
    rf_.reset();
    ctl_.reset();
    emu_.reset();
    cfg.family = family;
    // Only this one model name is replaced for family 0; another name chosen by the test is kept.
    if (family == 0 && cfg.model == "KVX503A")
        cfg.model = "KVX306";
    emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
    ctl_ = std::make_unique<KVX_API::cUSBController>(nullptr, &params_);
    ASSERT_EQ(ctl_->Connect(0), 0);
    // Set directly in the emulator before the control is built, so the control finds this revision
    // at its first look at the board register.
    inst().setReg(reg::BoardId, boardRevision);
}

// Takes ownership and installs the tables of both families. This has to precede InitializeProduct,
// which is given the family number to start.
void RfFixture::adopt(std::unique_ptr<KVX_API::RFControl> rf)
{
    rf_ = std::move(rf);
    rf_->UseBackendExports(0, &testExports(0));
    rf_->UseBackendExports(1, &testExports(1));
}

KVX_API::RFControl& RfFixture::make(int family, std::uint8_t boardRevision, bool initialize,
                                    kvx::emu::InstrumentConfig cfg)
{
    connect(family, boardRevision, std::move(cfg));
    adopt(std::make_unique<KVX_API::RFControl>(nullptr, ctl_.get()));
    if (initialize)
        rf_->InitializeProduct(static_cast<std::uint32_t>(family));
    // Marks last, so the traffic of connecting and initializing stays out of the captures.
    mark();
    return *rf_;
}

// Three marks are needed because the logs grow at different rates: one request can carry many
// register writes.
void RfFixture::mark()
{
    requestMark_ = inst().requests().size();
    writeMark_ = inst().writeLog().size();
    exchangeMark_ = inst().exchangeCount();
}

// The payload holds the pair count, then address and value in turn: {2, a0, v0, a1, v1} yields two
// pairs. The second half of the loop condition stops at the end of a payload shorter than its
// count claims. A write request with an empty payload still yields an empty packet.
std::vector<Packet> RfFixture::writePackets() const
{
    std::vector<Packet> out;
    const auto all = emu_->instrument().requests();
    for (std::size_t i = requestMark_; i < all.size(); ++i) {
        const auto& r = all[i];
        if (r.command != KVX_API::cmdWrReg && r.command != KVX_API::cmdWrRegOv)
            continue;
        Packet p;
        const std::size_t n = r.payload.empty() ? 0 : r.payload[0];
        for (std::size_t k = 0; k < n && 2 + 2 * k < r.payload.size(); ++k)
            p.emplace_back(r.payload[1 + 2 * k], r.payload[2 + 2 * k]);
        out.push_back(std::move(p));
    }
    return out;
}

// Counts requests, not registers, so a read of 253 control lines in one request adds 1.
std::size_t RfFixture::readExchanges() const
{
    std::size_t n = 0;
    const auto all = emu_->instrument().requests();
    for (std::size_t i = requestMark_; i < all.size(); ++i)
        if (all[i].command == KVX_API::cmdRdReg)
            ++n;
    return n;
}

std::vector<Pair> RfFixture::writes() const
{
    // The local copy makes both iterators belong to one container. The std::min keeps the start
    // from passing the end if the log is shorter than the mark.
    const auto all = emu_->instrument().writeLog();
    return std::vector<Pair>(all.begin() + static_cast<std::ptrdiff_t>(std::min(writeMark_, all.size())), all.end());
}

}  // namespace kvx::rftest
