// Switches, enables and status by name: a table of field-backed setters and getters
// with their inversions, the guards by LO type and board revision, the settings
// forwarded to the product object, change-only trigger settings and the control lines.
#include <functional>

#include "platform/clock.hpp"
#include "tests/rfcontrol/rf_test_util.hpp"

namespace {

using namespace kvx::rftest;
using namespace KVX_API;

class RfSwitches : public RfFixture {};

// One row of the table that runTable walks. The mask may span several bits, such as 0x42 for the
// TG bridge, and these are then expected to change together.
struct BoolCase {
    const char* name;
    std::function<void(RFControl&, bool)> set;
    std::function<bool(RFControl&)> get;
    std::uint32_t reg;
    std::uint16_t mask;
    bool writesInverse;  // the register bit is the inverse of the value set
    bool getterInverse;  // the getter answers the inverse of the bit
};

// Pastes the name onto Set and Get and also turns it into the trace text. Pasting is what allows
// names that begin with a digit: 28VoltOutputEnable becomes Set28VoltOutputEnable.
#define PLAIN(Name, Reg, Mask)                                                                                         \
    BoolCase                                                                                                           \
    {                                                                                                                  \
#Name, [](RFControl & r, bool v) { r.Set##Name(v); }, [](RFControl & r) { return r.Get##Name(); }, Reg, Mask,  \
                                                                                                        false, false   \
    }
// Like PLAIN, but with the two inversions spelled out: Wi for a bit that holds the opposite of the
// value set, Gi for a getter that answers the opposite of the bit.
#define CASE(Name, Reg, Mask, Wi, Gi)                                                                                  \
    BoolCase                                                                                                           \
    {                                                                                                                  \
#Name, [](RFControl & r, bool v) { r.Set##Name(v); }, [](RFControl & r) { return r.Get##Name(); }, Reg, Mask,  \
                                                                                                        Wi, Gi         \
    }

// Runs every row on the same instrument without a reset, so bits of earlier rows stay set. Only
// the bits in a row's mask are looked at, which means a setter's effect on other bits goes
// unnoticed here and needs a check of its own.
void runTable(RfFixture& f, kvx::emu::EmulatedInstrument& inst, RFControl& rf, const std::vector<BoolCase>& cases)
{
    (void)f;
    for (const BoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        // On, off, on again exercises both directions whatever the bit held before, and leaves
        // every setting on at the end, which later checks rely on.
        for (bool v : {true, false, true}) {
            // The transaction gathers whatever the setter writes; closing it sends the writes, so
            // the register can be inspected right after.
            rf.openTransaction();
            c.set(rf, v);
            rf.closeTransaction();
            // Set and clear are tested separately because of masks with several bits: with 0x42, a
            // register holding only 0x40 is neither, and the row fails for both values.
            const bool bitSet = (inst.reg(c.reg) & c.mask) == c.mask;
            const bool bitClear = (inst.reg(c.reg) & c.mask) == 0;
            EXPECT_TRUE(v != c.writesInverse ? bitSet : bitClear) << "value " << v;
            // The first comparison gives the expected bit, the second the expected answer. With
            // both inversions, true is stored as 0 and read back as true. With only the getter
            // inverted, as for TGVNASelect, true is stored as 1 and read back as false.
            EXPECT_EQ(c.get(rf), (v != c.writesInverse) != c.getterInverse) << "value " << v;
        }
    }
}

TEST_F(RfSwitches, FieldBackedSettingsOnTheNewerFamily)
{
    auto& rf = make(1, 6);  // LO type 1, board revision 3 or later
    // Some rows share a bit on purpose: LO2RFHighbandSelect and LO2RFLowbandSelect both act on
    // 0x80 with opposite sense. They can share a table because each row finishes before the next
    // begins.
    const std::vector<BoolCase> cases {
        PLAIN(ExtRefSelect, reg::ExtRef, 0x1),
        PLAIN(TGLockEn, reg::LockEnable, 0x8),
        PLAIN(LO2LockEn, reg::LockEnable, 0x4),
        PLAIN(LO1LockEn, reg::LockEnable, 0x2),
        PLAIN(RefClkLockEn, reg::LockEnable, 0x1),
        PLAIN(LO1ClockLockEn, reg::LockEnable, 0x10),
        PLAIN(ReferenceCountStart, reg::RefCount, 0x20),
        PLAIN(ReferenceCountEnable, reg::RefCount, 0x10),
        PLAIN(28VoltOutputEnable, reg::RefCount, 0x4),
        PLAIN(28VoltPowerEnable, reg::RefCount, 0x2),
        PLAIN(HBAmpEnable, reg::FrontEnd, 0x80),
        PLAIN(PreampSelect, reg::FrontEnd, 0x8),
        PLAIN(NrmSourceSelect, reg::FrontEnd, 0x4),
        PLAIN(20dBAttenSelect, reg::FrontEnd, 0x1),
        PLAIN(20dBAttenEnable, reg::FrontEnd, 0x2),
        PLAIN(5VEn, reg::FiveVolt, 0x1),
        PLAIN(LFPathPowerUp, reg::LFPath, 0x2),
        PLAIN(LFPathEnable, reg::LFPath, 0x1),
        PLAIN(DisableRefToLO1, reg::LO1Control, 0x10),
        PLAIN(FirstMixerEnable, reg::LO1Control, 0x100),
        PLAIN(LO1OutEnable, reg::LO1Control, 0x40),
        PLAIN(LO1Power, reg::LO1Control, 0x20),
        PLAIN(HighIFEnable, reg::LO1Control, 0x4),
        PLAIN(LowIFEnable, reg::LO1Control, 0x2),
        PLAIN(LO1SynthEnable, reg::LO1Control, 0x1),
        PLAIN(IFPowerMode, reg::IFControl, 0x100),
        PLAIN(IFPathEnable, reg::IFControl, 0x80),
        PLAIN(SecondMixerEnable, reg::IFControl, 0x40),
        PLAIN(IFPathSelect, reg::IFControl, 0x200),
        PLAIN(IFAmp3Enable, reg::IFControl, 0x8),
        PLAIN(IFAmpEnable, reg::IFControl, 0x1),
        PLAIN(IFAmpLowPowerMode, reg::IFControl, 0x2),
        CASE(LO2LowFreqPowerEnable, reg::IFControl, 0x10, true, true),  // active low from revision 3
        CASE(LO2HighFreqPowerEnable, reg::IFControl, 0x4, true, true),
        PLAIN(NarrowIFFilterInputSelectNarrow, reg::IFFilter, 0x10),
        PLAIN(NarrowIFFilterOutputSelectWide, reg::IFFilter, 0x8),
        PLAIN(MFCIFSW2SelectMFC, reg::IFFilter, 0x2),
        PLAIN(TGMBHBSourceHighbandSelect, reg::TGControl, 0x80),
        PLAIN(NarrowTGLoopBWFilterEnable, reg::TGControl, 0x800),
        PLAIN(TGCrossover, reg::TGControl, 0x400),
        PLAIN(TGEnable, reg::TGControl, 0x1),
        PLAIN(TGBandHighbandSelect, reg::TGControl, 0x10),
        PLAIN(TGBridgeEnable, reg::TGControl, 0x42),  // both bridge bits
        CASE(TGVNASelect, reg::TGControl, 0x4, false, true),
        PLAIN(LO1ClockBypass, reg::BandSwitch, 0x4000),
        PLAIN(IF2LowSelect, reg::BandSwitch, 0x2000),
        PLAIN(FilterSelect2_4, reg::BandSwitch, 0x1000),
        PLAIN(Filter2_4OutSelect4, reg::BandSwitch, 0x800),
        PLAIN(Filter2_4InSelect2, reg::BandSwitch, 0x400),
        PLAIN(Filter1_3OutSelect1, reg::BandSwitch, 0x200),
        PLAIN(Filter1_3InSelect3, reg::BandSwitch, 0x100),
        PLAIN(LO2RFHighbandSelect, reg::BandSwitch, 0x80),
        CASE(LO2RFLowbandSelect, reg::BandSwitch, 0x80, true, true),
        PLAIN(LO1RFLowbandSelect, reg::BandSwitch, 0x20),
        PLAIN(RFLowPathSelect, reg::BandSwitch, 0x10),
        PLAIN(BridgeSwitchSelect, reg::BandSwitch, 0x2),
        PLAIN(InputSwitchSelect, reg::BandSwitch, 0x1),
        PLAIN(PRBSOutputDisable, reg::NormControl, 0x100),
        PLAIN(PRBSHiResEnable, reg::NormControl, 0x80),
        PLAIN(PRBSEnable, reg::NormControl, 0x40),
        PLAIN(Norm125MHzSelect, reg::NormControl, 0x8),
        PLAIN(Norm10MHzEnable, reg::NormControl, 0x4),
        PLAIN(InternalReferenceOut, reg::NormControl, 0x2),
        PLAIN(NormPRBSReset, reg::NormControl, 0x1),
        PLAIN(SelGps1PpsMode, reg::Trigger, 0x80),
        PLAIN(1PPsEnable, reg::Trigger, 0x2),
        PLAIN(DataInv, reg::Trigger, 0x1),
        PLAIN(IFPowerComputation, reg::Trigger, 0x20),
    };
    runTable(*this, inst(), rf, cases);

    // Setters with side effects or without a getter.
    rf.SetLO1ClockEnable(true);  // a disable bit
    EXPECT_EQ(inst().reg(reg::NormControl) & 0x200, 0);
    rf.SetLO1ClockEnable(false);
    EXPECT_EQ(inst().reg(reg::NormControl) & 0x200, 0x200);
    rf.SetTGMBHBSourceHighbandSelect(false);
    rf.SetTGBandHighbandSelect(false);  // also selects the high-band source
    // The source bit 0x80 was cleared two lines earlier, so finding it set proves that the band
    // setter did it. The band bit 0x10 itself must be clear.
    EXPECT_EQ(inst().reg(reg::TGControl) & 0x90, 0x80);
    // True because the table's last round left TGEnable on.
    EXPECT_TRUE(rf.GetTGEnableSetting());
    rf.SetTGEnable(false);
    mark();
    EXPECT_FALSE(rf.GetTGEnableSetting());
    EXPECT_EQ(exchangesSinceMark(), 0u);  // answered from the shadow
}

// The same two settings as in the big table, without the inversions: on revision 2 an enabled
// supply is a set bit, on revision 6 a clear one.
TEST_F(RfSwitches, OlderBoardRevisionsAreActiveHighForTheLO2Supplies)
{
    auto& rf = make(1, 2);
    runTable(*this, inst(), rf,
             {PLAIN(LO2LowFreqPowerEnable, reg::IFControl, 0x10), PLAIN(LO2HighFreqPowerEnable, reg::IFControl, 0x4)});
}

TEST_F(RfSwitches, MultiBitFieldsTakeAndAnswerTheirValue)
{
    auto& rf = make(1, 6);
    // Runs through all four values of the two-bit fields, so both bits are seen set and clear, and
    // an ignored or swapped bit would show.
    for (std::uint32_t v : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(v);
        rf.SetTGBridgeSelect(v);
        EXPECT_EQ((inst().reg(reg::TGControl) >> 8) & 3u, v);
        EXPECT_EQ(rf.GetTGBridgeSelect(), v);
        rf.SetTriggerTransition(v);
        EXPECT_EQ(rf.GetTriggerTransition(), v);
    }
    rf.SetTriggerMode(1);
    EXPECT_EQ(rf.GetTriggerMode(), 1u);
    rf.SetTriggerSource(1);
    EXPECT_EQ(rf.GetTriggerSource(), 1u);
    // Trigger mode is 0x40 and trigger source 0x04. The transition field still holds 3 from the
    // loop, bits 0x18, which the mask leaves out.
    EXPECT_EQ(inst().reg(reg::Trigger) & 0x44, 0x44);

    // Building the older family replaces the instrument and the control, so the first reference
    // must not be used below this line.
    auto& old = make(0);
    old.SetFreqBandSelect(FilterBand5);
    EXPECT_EQ(inst().reg(reg::FreqBand) & 7, 5);
    EXPECT_EQ(old.GetFreqBandSelect(), 5u);
    old.SetFirstIFSelect(IF1FreqHigh);
    EXPECT_TRUE(old.GetFirstIFSelect());
}

TEST_F(RfSwitches, GuardsByLOType)
{
    // LO type 0: the LO1 clock and filtered-path settings do nothing and answer false.
    auto& rf = make(1, 5);
    // With every bit set, a getter that answers false does so because of its guard and not because
    // the bit is clear. The same fill would expose a setter that clears its bit after all.
    inst().setReg(reg::BandSwitch, 0xFFFF);
    inst().setReg(reg::LockEnable, 0xFFFF);
    inst().setReg(reg::LockStatus, 0xFFFF);
    inst().setReg(reg::LO1Control, 0xFFFF);
    mark();
    rf.SetLO1ClockLockEn(false);
    rf.SetLO1ClockBypass(false);
    rf.SetLO1Clock2Disable(false);
    rf.SetLO1ClockInHighFreqPathSelect(false);
    rf.SetLO1OutFilteredPathSelect(false);
    rf.SetDisableRefToLO1(false);
    EXPECT_FALSE(rf.GetLO1ClockLockEn());
    EXPECT_FALSE(rf.GetLO1ClockBypass());
    EXPECT_FALSE(rf.GetLO1Clock2Disable());
    EXPECT_FALSE(rf.GetLO1ClockInHighFreqPathSelect());
    EXPECT_FALSE(rf.GetLO1OutFilteredPathSelect());
    EXPECT_FALSE(rf.LO1ClockLockedSticky());
    // Covers the six setters and six getters above: the guards must act before any traffic, and
    // not just discard a result.
    EXPECT_EQ(exchangesSinceMark(), 0u);
    // Still true, which also confirms that the guarded setter left the bit alone.
    EXPECT_TRUE(rf.GetDisableRefToLO1());  // the getter is unconditional
    rf.SetLO1RfOutput(0);
    EXPECT_EQ(inst().reg(reg::BandSwitch) & 0x40, 0);
    EXPECT_EQ(rf.GetLO1RfOutput(), 0u);

    // LO type 2: the LO1 output field belongs to the filtered-path select.
    auto& lo2 = make(1, 9);
    mark();
    lo2.SetLO1RfOutput(1);
    // Answers 0 without asking the instrument, since on this LO type the bit is no longer this
    // setting's own.
    EXPECT_EQ(lo2.GetLO1RfOutput(), 0u);
    EXPECT_EQ(exchangesSinceMark(), 0u);
    lo2.SetLO1OutFilteredPathSelect(true);
    EXPECT_EQ(inst().reg(reg::BandSwitch) & 0x40, 0x40);
    EXPECT_TRUE(lo2.GetLO1OutFilteredPathSelect());
    lo2.SetLO1Clock2Disable(true);
    lo2.SetLO1ClockInHighFreqPathSelect(true);
    // Bit 15 is the second clock's disable, bit 14 the path select.
    EXPECT_EQ(inst().reg(reg::BandSwitch) & 0xC000, 0xC000);
    EXPECT_TRUE(lo2.GetLO1Clock2Disable());
    options(OPT_FORCE_BYPASS_LO1_FILTER_PATH);
    // The same call as before the option, now with the opposite result. The bit was set until
    // here, so a call that merely did nothing would fail the next check.
    lo2.SetLO1OutFilteredPathSelect(true);
    EXPECT_EQ(inst().reg(reg::BandSwitch) & 0x40, 0);
}

TEST_F(RfSwitches, ForcedConverterIFSwitch)
{
    auto& rf = make(1, 6);
    options(OPT_FORCE_MFC_IF_SW2);
    rf.SetMFCIFSW2SelectMFC(false);
    // Asked for false, answers true. Only the getter is checked, so the test does not tie the
    // override to either the setter or the getter.
    EXPECT_TRUE(rf.GetMFCIFSW2SelectMFC());
}

TEST_F(RfSwitches, FamilySpecificSettingsGoToTheProduct)
{
    auto& rf = make(1, 6);
    // Sets the preamp bit directly in the instrument. SetPreampEnable below only reaches the
    // recording product, which writes no register, so without this line GetPreampEnable would have
    // no set bit to find.
    inst().setReg(reg::FrontEnd, 0x10);
    mark();
    rf.SetLFAmpEnable(true);
    rf.SetMEAmpEnable(false);
    rf.SetNrmSourceEnable(true);
    rf.SetLO2Enable(false);
    rf.SetInputEnable(true);
    rf.SetMEAmpSelect(true);
    rf.SetPreampEnable(true);
    EXPECT_TRUE(rf.GetLFAmpEnable());
    // True although false was just set: the product's getters give fixed answers, so this shows
    // the value comes from the product and not from something the control remembered.
    EXPECT_TRUE(rf.GetMEAmpEnable());
    EXPECT_TRUE(rf.GetNrmSourceEnable());
    EXPECT_TRUE(rf.GetLO2Enable());
    EXPECT_TRUE(rf.GetInputEnable());
    EXPECT_TRUE(rf.GetMEAmpSelect());
    // The recording product causes no traffic for these calls, so any exchange counted here would
    // be the control's own.
    EXPECT_EQ(exchangesSinceMark(), 0u);
    EXPECT_TRUE(rf.GetPreampEnable());  // read from the field itself
    EXPECT_EQ(rf.GetDigitalPathDelaySamples(), 17u);
    EXPECT_EQ(rf.ReadTemp(), 42.5);
    const std::vector<std::string> expect {"SetLFAmpEnable(1)",
                                           "SetMEAmpEnable(0)",
                                           "SetNrmSourceEnable(1)",
                                           "SetLO2Enable(0)",
                                           "SetInputEnable(1)",
                                           "SetMEAmpSelect(1)",
                                           "SetPreampEnable(1)",
                                           "GetLFAmpEnable",
                                           "GetMEAmpEnable",
                                           "GetNrmSourceEnable",
                                           "GetLO2Enable",
                                           "GetInputEnable",
                                           "GetMEAmpSelect",
                                           "GetDigitalPathDelaySamples",
                                           "ReadTemp"};
    // Compares the whole list, so order and arguments count and an extra call fails too.
    // GetPreampEnable is absent because it does not go through the product.
    EXPECT_EQ(product().calls, expect);
}

TEST_F(RfSwitches, LockStatus)
{
    // The older family reads LO1 lock as LO1 and LO2 locked together.
    auto& old = make(0);
    struct Case {
        std::uint16_t status;
        bool lo1, lo2, tg, ref;
    };
    // The second row has only the LO1 bit and the third only the LO2 bit, and both must report LO1
    // as unlocked. Only 0x6, with the two together, counts as LO1 locked.
    for (const Case c : {Case {0x0, false, false, false, false}, Case {0x2, false, false, false, false},
                         Case {0x4, false, true, false, false}, Case {0x6, true, true, false, false},
                         Case {0xF, true, true, true, true}}) {
        SCOPED_TRACE(c.status);
        inst().setReg(reg::LockStatus, c.status);
        EXPECT_EQ(old.LO1Locked(), c.lo1);
        EXPECT_EQ(old.LO2Locked(), c.lo2);
        EXPECT_EQ(old.TGLocked(), c.tg);
        EXPECT_EQ(old.RefClkLocked(), c.ref);
    }
    inst().setReg(reg::LockSticky, 1);
    EXPECT_TRUE(old.RefClkLockedSticky());

    // The newer family asks its product object.
    auto& rf = make(1, 6);
    // The product answers true by default, so false shows that the answer is passed through
    // unchanged.
    product().lockAnswer = false;
    EXPECT_FALSE(rf.LO1Locked());
    EXPECT_FALSE(rf.LO2Locked());
    EXPECT_FALSE(rf.LO1Locked(true, false));
    EXPECT_FALSE(rf.LO1VcoLocked());
    EXPECT_FALSE(rf.LO1ClockLocked());
    // The call without arguments arrives as LO1Locked(0,0), so both parameters are false unless
    // given.
    EXPECT_EQ(
        product().calls,
        (std::vector<std::string> {"LO1Locked(0,0)", "LO2Locked", "LO1Locked(1,0)", "LO1VcoLocked", "LO1ClockLocked"}));
    // 0x800 is bit 11, the LO1ClockUnlock field. The sticky query is expected to answer true while
    // it is set, and it reads the register without asking the product.
    inst().setReg(reg::LockStatus, 0x800);
    EXPECT_TRUE(rf.LO1ClockLockedSticky());
    options(OPT_USE_EXTERNAL_LO1);
    mark();
    // The product would still answer false, so true here means the option settles the question
    // before the product or the instrument is asked.
    EXPECT_TRUE(rf.LO1Locked());
    EXPECT_EQ(exchangesSinceMark(), 0u);
}

TEST_F(RfSwitches, ChangeOnlyTriggerSettings)
{
    auto& rf = make(1, 6);
    rf.SetIFPowerTriggerLevelHigh(0x2000000);  // clamped to the family's limit
    // The limit 0x1FFFFFF is sent as two halves, the low one first: 0xFFFF, then 0x1FF.
    EXPECT_EQ(writes(), (std::vector<Pair> {{reg::IFTrigHigh0, 0xFFFF}, {reg::IFTrigHigh1, 0x1FF}}));
    mark();
    rf.SetIFPowerTriggerLevelHigh(0x3000000);  // clamps to the cached value: nothing sent
    rf.SetTriggerDelay(0);
    rf.SetTriggerDelay(0);
    // The first delay of 0 must be sent even though 0 looks like a default: until something has
    // been written, the cache must not match any value. Only the repeat is dropped.
    EXPECT_EQ(writes(), (std::vector<Pair> {{reg::TriggerDelay, 0}}));
    mark();
    rf.SetIFPowerTriggerLevelLow(0x12345);
    rf.SetIFPowerTriggerLevelLow(0x12345);
    rf.SetIFPowerTriggerLevelLow(0x12346);
    // Going from 0x12345 to 0x12346 changes only the low half, yet both registers are written
    // again. The comparison is made on the whole level, not on each register.
    EXPECT_EQ(
        writes(),
        (std::vector<Pair> {
            {reg::IFTrigLow0, 0x2345}, {reg::IFTrigLow1, 0x1}, {reg::IFTrigLow0, 0x2346}, {reg::IFTrigLow1, 0x1}}));
}

TEST_F(RfSwitches, ThreePointThreeVoltSupplyWaitsForTheSupply)
{
    // The wait runs on this clock, so the test checks the five seconds without spending them. The
    // clock is declared before the object that installs it and is therefore destroyed after it.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    auto& rf = make(1, 6);
    const auto before = clock.steadyNow();
    rf.Set3_3VEn(true);
    EXPECT_GE(clock.steadyNow() - before, std::chrono::seconds(5));
    EXPECT_TRUE(inst().enable3V3());
    mark();
    EXPECT_TRUE(rf.Get3_3VEn());
    // The state is answered from memory, with no exchange with the instrument.
    EXPECT_EQ(exchangesSinceMark(), 0u);
}

TEST_F(RfSwitches, VcoReadback)
{
    auto& rf = make(1, 6);
    rf.StartTGVcoReadback();
    rf.StartLO1VcoReadback();
    // Each start is a pulse: the bit goes up through the set alias and down through the clear
    // alias, leaving the other bits of the register alone. Bit 5 (0x20) starts the TG readback and
    // bit 4 (0x10) the LO1 one.
    EXPECT_EQ(writes(),
              (std::vector<Pair> {{0x8000 | reg::NormControl, 0x20},
                                  {0x4000 | reg::NormControl, 0x20},
                                  {0x8000 | reg::NormControl, 0x10},
                                  {0x4000 | reg::NormControl, 0x10}}));
    inst().setReg(reg::TGVco0, 0x1111);
    inst().setReg(reg::TGVco1, 0x2222);
    inst().setReg(reg::LO1Vco0, 0x3333);
    inst().setReg(reg::LO1Vco1, 0x4444);
    // The second register supplies the upper 16 bits.
    EXPECT_EQ(rf.GetTGVcoReadback(), 0x22221111u);
    EXPECT_EQ(rf.GetLO1VcoReadback(), 0x44443333u);
}

TEST_F(RfSwitches, ControlLineWrites)
{
    auto& rf = make(1, 6);
    // An input pair, the expected status and the exact writes. An empty list means that a refused
    // line must not send anything.
    struct Case {
        std::uint32_t id, state;
        std::int32_t status;
        std::vector<Pair> writes;
    };
    // On an ordinary line any nonzero state counts as 1, as the row with state 7 shows, whereas
    // the pulsed lines refuse 2. Normal lines write once through an alias; pulsed lines write set,
    // a pair in between, and clear, in that order.
    const Case cases[] = {
        {1049, 1, 0, {{0x4000 | reg::Line4, 0x10}}},  // inverted register: 1 clears the bit
        {1049, 0, 0, {{0x8000 | reg::Line4, 0x10}}},
        {1000, 1, 0, {{0x8000 | reg::Line3, 0x8}}},
        {1000, 0, 0, {{0x4000 | reg::Line3, 0x8}}},
        {1032, 7, 0, {{0x8000 | reg::Line5, 0x8000}}},
        {1070, 1, 0, {{0x8000 | reg::Line6, 0x8000}}},
        {1046, 1, 0, {{0x8000 | reg::Line7, 0x2000}}},
        {1001, 1, 0, {{0x8000 | reg::Line1, 0x100}}},
        {1047, 1, 0, {{0x8000 | reg::Line3, 0x1}, {0x10D6, 20}, {0x4000 | reg::Line3, 0x1}}},  // relay pulse
        {1048, 1, 0, {{0x8000 | reg::Line3, 0x2}, {0x10D6, 20}, {0x4000 | reg::Line3, 0x2}}},
        {1047, 0, 302, {}},  // pulsed lines accept only 1
        {1048, 2, 302, {}},
        {1055, 1, 302, {}},  // read-only register
        {1003, 1, 302, {}},  // no such line
        {999, 1, 302, {}},
        {1071, 0, 302, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A new mark for each row, so its writes are compared without those of the rows before it.
        mark();
        EXPECT_EQ(rf.WriteControlLine(c.id, c.state), c.status);
        EXPECT_EQ(writes(), c.writes);
    }
}

TEST_F(RfSwitches, ControlLineReads)
{
    auto& rf = make(1, 6);
    // Starts at a value no line can report, so an output left untouched would be noticed.
    std::uint32_t state = 7;
    ASSERT_EQ(rf.WriteControlLine(1049, 1), 0);
    EXPECT_EQ(rf.ReadControlLine(1049, &state), 0);
    // The write cleared the bit, because this register is inverted, and the read turns it back
    // into the 1 that was set.
    EXPECT_EQ(state, 1u);
    inst().setReg(reg::Line2, 0x4);
    EXPECT_EQ(rf.ReadControlLine(1062, &state), 0);  // read-only lines read
    EXPECT_EQ(state, 1u);

    // Up to 253 ids in one read; 254 refused before any traffic.
    std::vector<std::uint32_t> ids(254), states(254, 9);
    // Only three different ids, repeated: duplicates are accepted, and the limit counts entries
    // and not distinct lines.
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = 1000 + static_cast<std::uint32_t>(i % 3);  // 1000, 1001, 1002
    mark();
    EXPECT_EQ(rf.ReadControlLines(ids.data(), states.data(), 253), 0);
    EXPECT_EQ(readExchanges(), 1u);
    EXPECT_EQ(rf.ReadControlLines(ids.data(), states.data(), 254), 302);
    // One unknown id among the first ten is enough to refuse the whole read.
    ids[5] = 1003;
    EXPECT_EQ(rf.ReadControlLines(ids.data(), states.data(), 10), 302);
    EXPECT_EQ(rf.ReadControlLines(nullptr, states.data(), 1), 302);
    EXPECT_EQ(rf.ReadControlLine(1000, nullptr), 302);
    // Still the one exchange of the accepted read, so all four refusals happened before anything
    // was sent.
    EXPECT_EQ(readExchanges(), 1u);

    inst().setCommandError(cmdRdReg, 1);
    // A failure reported by the instrument gives 3004, distinct from the 302 for arguments that
    // are refused up front.
    EXPECT_EQ(rf.ReadControlLine(1000, &state), 3004);
    inst().clearCommandErrors();

    // A read does not send an open transaction first.
    rf.openTransaction();
    rf.WriteControlLine(1000, 1);
    // The write is still queued, so the read sees the instrument's old state, 0, and the queue
    // keeps its one entry. Only after the transaction is closed does the same read answer 1.
    EXPECT_EQ(rf.ReadControlLine(1000, &state), 0);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(rf.QueuedRegisterCount(), 1u);
    rf.closeTransaction();
    EXPECT_EQ(rf.ReadControlLine(1000, &state), 0);
    EXPECT_EQ(state, 1u);
}

TEST_F(RfSwitches, WriteControlLinesRunsEveryLineAndReportsTheFirstRefusal)
{
    auto& rf = make(1, 6);
    const std::uint32_t ids[] = {1000, 1055, 1007, 1047};
    const std::uint32_t states[] = {1, 1, 1, 0};
    EXPECT_EQ(rf.WriteControlLines(ids, states, 4), 302);
    // The second and fourth lines are refused, one as read-only and one as a pulsed line given 0.
    // The first and third are still written, and both travel in a single packet, so a refusal
    // neither stops the run nor undoes earlier lines.
    EXPECT_EQ(writePackets(), (std::vector<Packet> {{{0x8000 | reg::Line3, 0x8}, {0x8000 | reg::Line3, 0x400}}}));
    EXPECT_EQ(rf.WriteControlLines(ids, states, 1), 0);
    EXPECT_EQ(rf.WriteControlLines(nullptr, states, 1), 302);
    // With a count of 0 the pointers are not needed and the call succeeds; with a count of 1 a
    // null list is refused.
    EXPECT_EQ(rf.WriteControlLines(nullptr, nullptr, 0), 0);
}

}  // namespace
