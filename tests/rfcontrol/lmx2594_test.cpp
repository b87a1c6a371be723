// The LMX2594 first LO on a recording bus: its register images, initialisation, tuning
// edges from the captured traffic, overrides, engineering files, the settings checks and
// refused input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/calibration_base.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/drivers/LO_LMX2594.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using KVX_API::LO_LMX2594;
namespace lmx = KVX_API::lmx2594;

// Base address of the chip's registers: an event's target is this value plus the register number
// in its low byte, so 0x302C is register 44. chipWrites() relies on that split to separate chip
// traffic from writes elsewhere.
constexpr std::uint32_t kBase = 0x3000;

// The output-power lookups of the calibration: one answer for the RF path, another for the
// converter path, none at all when `have` is false.
class FakeCalibration : public KVX_API::CalibrationBase {
public:
    using CalibrationBase::CalibrationBase;
    // Looked up on each call, so a test can flip it after Initialize() has been given the object
    // and the next tuning sees the change.
    bool have = true;
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}
    KVX_API::Status GetLo1OutputLevel(double, std::int32_t* level, std::int32_t* setting) override
    {
        // The outputs stay untouched on failure, so the driver has to supply its own power and
        // current select, as OutputLevelFromTheCalibrationByPath checks.
        if (!have)
            return 9901;
        *level = 0x10015;  // only the low 16 bits count
        *setting = 0x102;
        // Status 0 means success. Both values are wider than their fields: 0x10015 must end up as
        // 0x15 in OUTA_PWR and 0x102 as 2 in OUT_ISEL.
        return 0;
    }
    // The values differ from those of GetLo1OutputLevel() in both fields, so the registers alone
    // show which of the two lookups the driver made.
    KVX_API::Status GetLo1MFCOutputLevel(double, std::int32_t* level, std::int32_t* setting) override
    {
        if (!have)
            return 9901;
        *level = 0x2A;
        *setting = 1;
        return 0;
    }
};

std::string logText()
{
    std::string text(1 << 18, '\0');
    KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
    // Going through c_str() ends the string at the first NUL. Returning the 262144-character
    // buffer itself would carry its zero filling along.
    return text.c_str();
}

int count(const std::string& text, const std::string& needle)
{
    int n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Counts occurrences in the whole log, not lines. Tests that expect exact numbers therefore depend
// on the resetLog() in SetUp() or on their own.
int logLines(const std::string& needle) { return count(logText(), needle); }

void writeNightjar(const char* name, const std::string& text)
{
    const auto dir = kvx::platform::nightjarDir();
    kvx::platform::ensurePrivateDir(dir);
    // The stream is a temporary, so the file is closed and flushed before a driver can read it. An
    // existing file of that name is replaced, and binary mode keeps the "\r\n" in some test texts
    // as written. The directory has to exist first, because opening the stream does not create it.
    std::ofstream(dir / name, std::ios::binary) << text;
}

class LMX2594 : public ::testing::Test {
protected:
    // The logger is shared by the whole process, so masks and text left by an earlier test would
    // change the message counts and the driver's options here.
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
        bus.revision = 9;
        bus.family = 1;
    }
    // Options such as OPT_DISABLE_INTERNAL_LO1 change what a constructor does, so they must not
    // outlive the test that set them.
    void TearDown() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }

    // Reads a field by its place in the descriptor table. Values wider than 16 bits are spread
    // over two fields, such as PLL_N and PLL_N_18_16, and the caller has to join them.
    std::uint32_t field(LO_LMX2594& lo, lmx::Field f)
    {
        const KVX_API::FieldDescriptor& d = lmx::kFields[f];
        return lo.GetField(d.reg, d.width, d.start);
    }

    // Chip registers written, in order (register numbers).
    std::vector<std::uint32_t> chipWrites() const
    {
        std::vector<std::uint32_t> out;
        for (const BusEvent& e : bus.events)
            if (e.kind == BusEvent::RegisterWrite && (e.target & 0xFF00) == kBase)
                out.push_back(e.target & 0xFF);
        return out;
    }

    // Returns copies, so the result stays valid after bus.clear() and does not grow with later
    // traffic.
    std::vector<BusEvent> of(BusEvent::Kind kind) const
    {
        std::vector<BusEvent> out;
        for (const BusEvent& e : bus.events)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }

    // Gives a driver whose start-up traffic has already been dropped, so a test sees what its own
    // calls send. A VCO calibration file has to be written before this call, because the
    // constructor reads it; override options are likewise set first where the start-up is to use
    // them. The driver keeps using the fixture's bus and calibration and must not outlive them.
    std::unique_ptr<LO_LMX2594> initialised()
    {
        auto lo = std::make_unique<LO_LMX2594>(bus, kBase);
        lo->Initialize(&calibration);
        bus.clear();
        return lo;
    }

    kvx::test::ScopedRoot root;
    RecordingBus bus;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeIQConsumer iq;
    kvx::fakes::FakeHW hw {dm};
    // The controller channel is only held by reference; the calibration never calls it.
    alignas(std::max_align_t) unsigned char usbStorage[64] = {};
    // Declared last because it is built from references to the fakes above; members are
    // constructed in declaration order, so moving it up would bind it to objects that do not exist
    // yet.
    FakeCalibration calibration {dm, rf, hw, *reinterpret_cast<KVX_API::cUSBControlBase*>(usbStorage), iq};
};

TEST_F(LMX2594, DefaultImageDecodesToTheChipsStartValues)
{
    struct Case {
        lmx::Field f;
        std::uint32_t value;
    };
    const Case cases[] = {
        {lmx::MUXOUT_LD_SEL, 1},
        {lmx::FCAL_EN, 1},
        {lmx::FCAL_HPFD_ADJ, 2},
        {lmx::CAL_CLK_DIV, 3},
        {lmx::DOBUF_OVRD, 1},
        {lmx::MULT, 1},
        {lmx::PLL_R, 1},
        {lmx::PLL_R_PRE, 7},
        {lmx::CP_EN, 1},
        {lmx::CP_IUP, 5},
        {lmx::CP_IDN, 5},
        {lmx::VCO_DACISET, 128},
        {lmx::VCO_DACISET_STRT, 250},
        {lmx::VCO_SEL, 4},
        {lmx::VCO_SEL_START, 1},
        {lmx::PLL_N, 76},
        {lmx::PFD_DLY_SEL, 4},
        {lmx::PLL_DEN, 320},
        {lmx::PLL_NUM, 160},
        {lmx::MASH_ORDER, 3},
        {lmx::MASH_RESET_N, 1},
        {lmx::OUTB_PD, 1},
        {lmx::OUTA_PWR, 31},
        {lmx::OUTB_MUX, 3},
        {lmx::LD_TYPE, 1},
        {lmx::LD_DLY, 1000},
        {lmx::SYSREF_DIV_PRE, 4},
        {lmx::JESD_DAC1_CTRL, 63},
        {lmx::CHDIV, 0},
        {lmx::POWERDN, 0},
        {lmx::OUTA_PD, 0},
        {lmx::PLL_N_18_16, 0},
    };
    // The size also fixes the first invalid field number: RefusedInputLeavesTheChipUnchanged
    // passes 67 to SetField() and expects a refusal. Adding a field means changing both tests.
    EXPECT_EQ(lmx::kFields.size(), 67u);
    EXPECT_STREQ(lmx::kFields[66].name, "RB_VCO_DACISET");
    for (const Case& c : cases) {
        const KVX_API::FieldDescriptor& d = lmx::kFields[c.f];
        SCOPED_TRACE(d.name);
        // The mask has as many ones as the field is wide. OUTA_PWR takes 6 bits from bit 8 of
        // register 44, so the register is shifted by 8 and masked with 63, which leaves 31.
        EXPECT_EQ((lmx::kDefaultImage[d.reg] >> d.start) & ((1u << d.width) - 1u), c.value);
    }
    // Construction stages the image and sends nothing.
    LO_LMX2594 lo(bus, kBase);
    EXPECT_TRUE(chipWrites().empty());
    for (int r = 0; r < 110; ++r)
        EXPECT_EQ(lo.StagedRegister(static_cast<std::uint8_t>(r)), lmx::kDefaultImage[r]) << r;
    EXPECT_FALSE(lo.IsStaged(110));
    // Before the first tuning this is a fixed start value, not one worked out from the staged
    // dividers.
    EXPECT_EQ(lo.GetLOFreq(), 112e6);
    EXPECT_EQ(lo.GetReferenceFreq(), 112e6);
}

TEST_F(LMX2594, InitializeResetsWritesEverythingAndReadsThePlanBack)
{
    LO_LMX2594 lo(bus, kBase);
    // Switched on beforehand so that the check after Initialize() shows it being cleared, not
    // merely its initial state.
    lo.SetVnaMode(true);
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_LMX_DETAIL);
    lo.Initialize(&calibration);
    EXPECT_FALSE(lo.GetVnaMode());
    const std::vector<std::uint32_t> writes = chipWrites();
    // Two writes for the reset pulse, registers 109 down to 0, and R0 once more. Writing R0 with
    // FCAL_EN set starts the chip's VCO calibration, which is why it comes after the values it
    // depends on.
    ASSERT_EQ(writes.size(), 2u + 110u + 1u);
    // Reset pulse: R0 with RESET, the small count, R0 without.
    const auto regWrites = of(BusEvent::RegisterWrite);
    EXPECT_EQ(regWrites[0].value, lmx::kDefaultImage[0] | 2u);
    EXPECT_EQ(regWrites[1].value, lmx::kDefaultImage[0]);
    for (std::size_t i = 0; i < 110; ++i)
        EXPECT_EQ(writes[2 + i], 109 - i);
    EXPECT_EQ(writes.back(), 0u);
    const auto cells = of(BusEvent::ScratchWrite);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].target, 214u);
    EXPECT_EQ(cells[0].value, 10u);
    EXPECT_EQ(cells[1].target, 195u);
    EXPECT_EQ(cells[1].value, 50000u);
    // Cell 195 has to be written after the last register, so its new value appears only once the
    // register sequence has gone out.
    EXPECT_EQ(bus.events.back().kind, BusEvent::ScratchWrite);

    const lmx::Settings& s = lo.Settings();
    EXPECT_DOUBLE_EQ(s.fPfd, 160e6);
    EXPECT_EQ(s.pllN, 76u);
    // Worked out from the default image: N is 76 + 160/320 = 76.5, and 76.5 times 160 MHz is 12.24
    // GHz. PowerDownAndUp meets the same plan as 6.12 GHz, half of it.
    EXPECT_DOUBLE_EQ(s.fVco, 76.5 * 160e6);
    EXPECT_EQ(s.mashOrder, 3u);
    EXPECT_TRUE(s.outbPowerDown);
    EXPECT_FALSE(s.outaPowerDown);
    // The default plan and the built-in tables break no rule.
    EXPECT_EQ(logLines("validateLMXsettings"), 0);
    EXPECT_EQ(logLines("Bad fPfd table entry"), 0);
    // Entry 1 is 1120 MHz divided by 9, hence 124.444444. The message is looked for with detail
    // logging switched on above.
    EXPECT_EQ(logLines("Validated fPfd entry for 124.444444MHz [1]"), 1);
}

TEST_F(LMX2594, TuningEdges)
{
    auto lo = initialised();
    struct Case {
        double request, tuned;
        std::uint16_t divider;
        double vco;
    };
    // Requests are clamped to 4.62 GHz and 13.59 GHz. From 7.5 GHz up the VCO drives the output
    // directly; one hertz below, it runs at twice the LO, 14.999999998 GHz, just under its 15 GHz
    // maximum.
    const Case cases[] = {
        {3e9, 4.62e9, 2, 9.24e9},
        {14e9, 13.59e9, 1, 13.59e9},
        {7.5e9, 7.5e9, 1, 7.5e9},
        {7499999999.0, 7499999999.0, 2, 14999999998.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        bus.clear();
        lo->SetLOFreq(c.request, 1e9, false);
        EXPECT_EQ(lo->GetLOFreq(), c.tuned);
        EXPECT_EQ(lo->Settings().divider, c.divider);
        EXPECT_DOUBLE_EQ(lo->Settings().fVco, c.vco);
        EXPECT_EQ(field(*lo, lmx::OUTA_MUX), c.divider == 1 ? 1u : 0u);
        EXPECT_EQ(bus.switches[KVX_API::BoardSwitch::LO1OutFilteredPath], c.tuned < 7.5e9);
        EXPECT_FALSE(bus.switches[KVX_API::BoardSwitch::LO1OutMFCPath]);
        // The programmed dividers give the frequency back.
        const lmx::Settings& s = lo->Settings();
        const double n = field(*lo, lmx::PLL_N) + 65536.0 * field(*lo, lmx::PLL_N_18_16);
        const double num = field(*lo, lmx::PLL_NUM) + 65536.0 * field(*lo, lmx::PLL_NUM_31_16);
        const double den = field(*lo, lmx::PLL_DEN) + 65536.0 * field(*lo, lmx::PLL_DEN_31_16);
        // The check goes through the staged fields rather than the planner's results, so a half of
        // N, NUM or DEN put in the wrong field would show. One hertz leaves room for the fraction:
        // with a denominator of 4294967040 and a PFD of 160 MHz, one numerator step is about 0.04
        // Hz.
        EXPECT_NEAR((n + num / den) * s.fPfd, c.vco, 1.0);
        ASSERT_FALSE(chipWrites().empty());
        EXPECT_EQ(chipWrites().back(), 0u);
        // Scratch pad: the LO as a double, in 250 kHz units and the PFD in 10 kHz units.
        EXPECT_EQ(bus.readScratchDouble(0), c.tuned);
        // Rounding matters at the last case: 7499999999 Hz is 29999.999996 units and must be
        // stored as 30000, where a plain cast would give 29999. The PFD cell below is cut off
        // instead; 160 MHz gives 16000.
        EXPECT_EQ(bus.scratch[12], static_cast<std::uint16_t>(std::lround(c.tuned * 4e-6)));
        EXPECT_EQ(bus.scratch[22], static_cast<std::uint16_t>(s.fPfd * 1e-4));
    }
}

TEST_F(LMX2594, RetuningToTheSameFrequencyWritesOnlyR0)
{
    auto lo = initialised();
    lo->SetLOFreq(6e9, 1e9, false);
    EXPECT_GT(chipWrites().size(), 1u);
    bus.clear();
    lo->SetLOFreq(6e9, 1e9, false);
    // Registers that already hold the wanted value are not sent again. R0 goes out regardless,
    // since writing it is what makes the chip calibrate its VCO.
    EXPECT_EQ(chipWrites(), std::vector<std::uint32_t> {0});
    // The same through the other entries of the interface.
    bus.clear();
    lo->SetLOFreq(6e9, 1e9, true, 100e6);
    EXPECT_EQ(chipWrites(), std::vector<std::uint32_t> {0});
}

TEST_F(LMX2594, OutputLevelFromTheCalibrationByPath)
{
    auto lo = initialised();
    lo->SetLOFreq(6e9, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::OUTA_PWR), 0x15u);
    EXPECT_EQ(field(*lo, lmx::OUT_ISEL), 2u);
    EXPECT_FALSE(bus.switches[KVX_API::BoardSwitch::LO1OutMFCPath]);
    EXPECT_TRUE(bus.switches[KVX_API::BoardSwitch::LO1ClockInHighFreqPath]);
    // It is the CF of 12 GHz that selects the converter path, not the higher LO: TuningEdges tunes
    // to 13.59 GHz with a CF of 1 GHz and stays off it.
    lo->SetLOFreq(9e9, 12e9, false);
    EXPECT_EQ(field(*lo, lmx::OUTA_PWR), 0x2Au);
    EXPECT_EQ(field(*lo, lmx::OUT_ISEL), 1u);
    EXPECT_TRUE(bus.switches[KVX_API::BoardSwitch::LO1OutMFCPath]);
    // Without a setting: power 31, current select by frequency.
    calibration.have = false;
    // 7.9 GHz and 8 GHz bracket the change of the current select from 3 to 0, with 8 GHz already
    // on the upper side.
    lo->SetLOFreq(7.9e9, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::OUTA_PWR), 31u);
    EXPECT_EQ(field(*lo, lmx::OUT_ISEL), 3u);
    lo->SetLOFreq(8e9, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::OUT_ISEL), 0u);
    // The 168 MHz plan runs from the 336 MHz clock.
    lo->SetLOFreq(6e9, 1.12e9, false);
    // -1 says that no id was forced, not that no entry is in use. The planner avoids 160 MHz here
    // because its 7th harmonic is the CF of 1.12 GHz. The chosen entry divides 336 MHz by 2, and a
    // clock between 200 and 400 MHz takes a CAL_CLK_DIV of 1.
    EXPECT_EQ(lo->PfdIdInUse(), -1);
    EXPECT_FALSE(bus.switches[KVX_API::BoardSwitch::LO1ClockInHighFreqPath]);
    EXPECT_EQ(field(*lo, lmx::PLL_R_PRE), 2u);
    EXPECT_EQ(field(*lo, lmx::CAL_CLK_DIV), 1u);
}

TEST_F(LMX2594, VcoCalibrationAppliesOnlyAtItsExactFrequency)
{
    // The first line is skipped as a header. Field one is the LO frequency in MHz, and fields five
    // to seven are the VCO number, capacitor code and DAC setting checked below.
    writeNightjar(lmx::kVcoCalFileName, "freq,a,b,c,sel,cap,dac\n6000,x,y,z,5,120,300\n");
    auto lo = initialised();
    ASSERT_EQ(LO_LMX2594::VcoCalibrationTable().size(), 1u);
    lo->SetLOFreq(6e9, 1e9, false);
    // With the three VCO values forced from the table, the chip's own calibration is switched off;
    // otherwise it would search for values itself.
    EXPECT_EQ(field(*lo, lmx::FCAL_EN), 0u);
    EXPECT_EQ(field(*lo, lmx::VCO_SEL_FORCE), 1u);
    EXPECT_EQ(field(*lo, lmx::VCO_CAPCTRL_FORCE), 1u);
    EXPECT_EQ(field(*lo, lmx::VCO_DACISET_FORCE), 1u);
    EXPECT_EQ(field(*lo, lmx::VCO_SEL), 5u);
    EXPECT_EQ(field(*lo, lmx::VCO_CAPCTRL), 120u);
    EXPECT_EQ(field(*lo, lmx::VCO_DACISET), 300u);
    // One hertz off is enough to miss the entry, because the table is keyed by the exact
    // frequency. The force bits must then be cleared again, or the chip would keep the VCO
    // settings of 6 GHz.
    lo->SetLOFreq(6e9 + 1, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::FCAL_EN), 1u);
    EXPECT_EQ(field(*lo, lmx::VCO_SEL_FORCE), 0u);
    EXPECT_EQ(field(*lo, lmx::VCO_DACISET_FORCE), 0u);
}

TEST_F(LMX2594, FieldOverrideAppliesAtItsFrequencyOnly)
{
    writeNightjar("nj_lo_override.txt", "zq = 7000 2594 OUTA_PWR 20\nzq = 7000 2594 LockWait 900\n");
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    // Without a calibrated level the power falls back to 31, so the override's 20 and its later
    // removal are both plain to see.
    calibration.have = false;
    auto lo = initialised();
    lo->SetLOFreq(7e9, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::OUTA_PWR), 20u);
    EXPECT_EQ(lo->LockWait(), 900u);
    // The override must not stick: one megahertz away both the register field and the lock wait,
    // which the driver holds itself, return to their defaults.
    lo->SetLOFreq(7.001e9, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::OUTA_PWR), 31u);
    EXPECT_EQ(lo->LockWait(), 500u);
    // The overrides stay on disk, yet with the option off they no longer apply at their own
    // frequency.
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    lo->SetLOFreq(7e9, 1e9, false);
    EXPECT_EQ(field(*lo, lmx::OUTA_PWR), 31u);
    EXPECT_EQ(lo->LockWait(), 500u);
}

TEST_F(LMX2594, PfdIdsForcedByRequestAndByOverride)
{
    auto lo = initialised();
    // SetLOFreqWithPfd re-tunes to the LO and CF of scratch doubles 0 and 4.
    bus.writeScratchDouble(0, 6e9);
    bus.writeScratchDouble(4, 1e9);
    lo->SetLOFreqWithPfd(1);
    EXPECT_EQ(lo->PfdIdInUse(), 1);
    EXPECT_DOUBLE_EQ(lo->Settings().fPfd, 1120e6 / 9);
    EXPECT_EQ(field(*lo, lmx::PLL_R_PRE), 9u);
    // An id no table holds is dropped.
    lo->SetLOFreqWithPfd(42);
    EXPECT_EQ(lo->PfdIdInUse(), -1);
    EXPECT_DOUBLE_EQ(lo->Settings().fPfd, 160e6);
    // A plain tuning afterwards chooses freely.
    lo->SetLOFreq(6e9, 1e9, false);
    EXPECT_EQ(lo->PfdIdInUse(), -1);

    // The first entry is matched by the CF in MHz, the second by 12000, the VCO frequency of a 6
    // GHz LO running through the divider by 2.
    writeNightjar("nj_lo_override.txt", "zq = 1000 2594 PFDOverrideCF 5\nzq = 12000 2594 PFDOverrideLO1 2\n");
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    lo->SetLOFreq(99987654.0);  // reloads the override files, tunes nothing
    EXPECT_EQ(lo->GetLOFreq(), 6e9);
    lo->SetLOFreq(6e9, 1e9, false);
    // Both entries match here and the one for the CF wins. At a CF of 2 GHz the first no longer
    // matches, so the VCO entry supplies id 2.
    EXPECT_EQ(lo->PfdIdInUse(), 5);
    lo->SetLOFreq(6e9, 2e9, false);
    EXPECT_EQ(lo->PfdIdInUse(), 2);
}

TEST_F(LMX2594, GetPfdTableFillsAtMostMaxCount)
{
    LO_LMX2594 fresh(bus, kBase);
    std::uint16_t ids[6] = {};
    double freqs[6] = {};
    EXPECT_EQ(fresh.GetPfdTable(ids, freqs, 6), 0u);  // no table in use before Initialize
    auto lo = initialised();
    // The arrays are filled with marker values so that a write past the returned count would show.
    std::fill(std::begin(ids), std::end(ids), 0xEEEE);
    std::fill(std::begin(freqs), std::end(freqs), -7.0);
    EXPECT_EQ(lo->GetPfdTable(ids, freqs, 2), 2u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_DOUBLE_EQ(freqs[1], 140e6);
    EXPECT_EQ(ids[2], 0xEEEE);
    EXPECT_EQ(freqs[2], -7.0);
    EXPECT_EQ(lo->GetPfdTable(ids, freqs, 6), 5u);
    EXPECT_EQ(ids[4], 5);
    EXPECT_EQ(ids[5], 0xEEEE);
    EXPECT_EQ(lo->GetPfdTable(nullptr, freqs, 6), 0u);
}

TEST_F(LMX2594, DisabledInternalLo1OnlyPowersDownAndMirrorsTheFrequency)
{
    // Must be set before construction, because the constructor itself sends the single power-down
    // write checked below.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_DISABLE_INTERNAL_LO1);
    LO_LMX2594 lo(bus, kBase);
    ASSERT_EQ(of(BusEvent::RegisterWrite).size(), 1u);
    EXPECT_EQ(of(BusEvent::RegisterWrite)[0].target, kBase);
    EXPECT_EQ(of(BusEvent::RegisterWrite)[0].value, 0x2011u);
    bus.clear();
    lo.Initialize(&calibration);
    EXPECT_TRUE(bus.events.empty());
    lo.SetLOFreq(6.5e9, 1e9, false);
    ASSERT_EQ(bus.events.size(), 2u);
    EXPECT_EQ(bus.events[0].kind, BusEvent::ScratchWriteDouble);
    EXPECT_EQ(bus.events[0].target, 0u);
    EXPECT_EQ(bus.events[1].kind, BusEvent::ScratchWrite);
    EXPECT_EQ(bus.events[1].target, 12u);
    // 6.5 GHz in units of 250 kHz: 6.5e9 times 4e-6 is 26000. The LO is still published although
    // no chip register is written.
    EXPECT_EQ(bus.events[1].value, 26000u);
    EXPECT_EQ(lo.GetLOFreq(), 6.5e9);
    std::uint32_t regs[2] = {110, 111}, values[2] = {9, 9};
    // Reads report success and give zeros. The values start at 9 so that an untouched array would
    // fail the check.
    EXPECT_TRUE(lo.ReadRegisters(regs, values, 2));
    EXPECT_EQ(values[0], 0u);
    EXPECT_EQ(lo.ReadRegister(3), 0u);
    std::uint16_t ids[2];
    double freqs[2];
    EXPECT_EQ(lo.GetPfdTable(ids, freqs, 2), 0u);
    // A frequency beyond 16 bits of 250 kHz still gives a word.
    lo.SetLOFreq(1e12);
    // 1 THz is 4000000 units, far above 65535, so the word is held at its maximum. Keeping just
    // the low 16 bits would give 2304, a believable but wrong frequency.
    EXPECT_EQ(bus.scratch[12], 0xFFFF);
}

TEST_F(LMX2594, OneMegahertzPowerCyclesAndReinitialises)
{
    auto lo = initialised();
    lo->SetLOFreq(6e9, 1e9, false);
    bus.clear();
    // A request at about 1 MHz is a command, not a frequency. The half hertz shows that the match
    // has some tolerance, and the LO reported at the end is still 6 GHz.
    lo->SetLOFreq(1e6 + 0.5);
    const auto regs = of(BusEvent::RegisterWrite);
    ASSERT_GE(regs.size(), 4u);
    EXPECT_EQ(regs[0].target, kBase);
    EXPECT_EQ(regs[0].value & 1u, 1u);  // POWERDN
    // The wait has to lie between the two R0 writes, or the chip would be powered up again at
    // once.
    EXPECT_EQ(bus.events[1].kind, BusEvent::Sleep);
    EXPECT_EQ(bus.events[1].target, 500u);
    EXPECT_EQ(regs[1].value & 1u, 0u);
    // Then the whole initialisation from the default image.
    EXPECT_EQ(regs.size(), 2u + 2u + 110u + 1u);
    EXPECT_EQ(lo->StagedRegister(36), lmx::kDefaultImage[36]);
    EXPECT_EQ(bus.scratch[195], 50000);
    EXPECT_EQ(lo->GetLOFreq(), 6e9);
}

TEST_F(LMX2594, NoPfdFoundKeepsThePreviousTuning)
{
    auto lo = initialised();
    lo->SetLOFreq(6e9, 1e9, false);
    // Kept as a copy, so that the comparison after the failed tuning is against the old values and
    // not the driver's current ones.
    const lmx::Settings before = lo->Settings();
    // One entry above 300 MHz that divides no VCO frequency from 28 on: nothing qualifies.
    writeNightjar(lmx::kPfdOverrideFileName, "1,1120,560,0,2,1,1,2,560,-1,1\n");
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    lo->SetLOFreq(99987654.5);
    ASSERT_EQ(lo->PrimaryOverrideTable().size(), 1u);
    bus.clear();
    lo->SetLOFreq(6.5e9, 2e9, false);
    EXPECT_TRUE(chipWrites().empty());
    EXPECT_EQ(lo->GetLOFreq(), 6e9);
    // The CF must stay with the LO it was tuned with; taking over 2 GHz while the LO remains at 6
    // GHz would describe a state that was never programmed.
    EXPECT_EQ(lo->LastCf(), 1e9);
    EXPECT_EQ(lo->Settings().loFreq, before.loFreq);
    EXPECT_EQ(lo->Settings().pllN, before.pllN);
    EXPECT_EQ(logLines("No suitable PFD found for L01 frequency of 6500.000000 MHz"), 1);
}

TEST_F(LMX2594, RefusedInputLeavesTheChipUnchanged)
{
    auto lo = initialised();
    lo->SetLOFreq(6e9, 1e9, false);
    const std::uint16_t staged0 = lo->StagedRegister(0);
    bus.clear();
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double v : bad) {
        lo->SetLOFreq(v, 1e9, false);
        lo->SetLOFreq(6.5e9, v, false);
        lo->SetLOFreq(v);
    }
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(lo->GetLOFreq(), 6e9);
    // Three calls for each of the three values. The text is cut after "loFreq=" so that it matches
    // the messages of both overloads.
    EXPECT_EQ(logLines("LO_LMX2594::SetLOFreq(loFreq="), 9);
    lo->SetField(67, 0xFFFF);
    lo->SetField(255, 0xFFFF);
    EXPECT_EQ(lo->StagedRegister(0), staged0);
    EXPECT_EQ(logLines("LO_LMX2594::SetField(67) refused"), 1);
    // Registers 110 and up are never written; wide values keep their field's bits.
    lo->SetRegister(110, 0x1234);
    lo->WriteRegister(110);
    EXPECT_TRUE(bus.events.empty());
    lo->SetField(lmx::OUTA_PWR, 0xFFFF);
    EXPECT_EQ(lo->StagedRegister(44) >> 8 & 0x3F, 0x3Fu);
    // The lower byte of register 44 belongs to other fields. It must still equal the shadow, which
    // shows that the oversized value did not spill out of OUTA_PWR.
    EXPECT_EQ(lo->StagedRegister(44) & 0xFF, lo->ShadowRegister(44) & 0xFF);
    lo->SetRegister(44, 0x12345);
    // Registers are 16 bits wide, so the leading 1 of 0x12345 is dropped.
    EXPECT_EQ(lo->StagedRegister(44), 0x2345);
}

TEST_F(LMX2594, RegisterReadsThroughTheBridge)
{
    auto lo = initialised();
    bus.registers[kBase | 110] = 0x10A0;
    bus.registers[kBase | 111] = 0x00B7;
    bus.registers[kBase | 112] = 0x1FF;
    // 112 | 0x80 is 240. The read is answered from register 112, so the top bit plays no part in
    // the lookup, while InShadow() judges the full number and finds it outside the kept range.
    std::uint32_t regs[3] = {110, 111, 112 | 0x80}, values[3] = {};
    EXPECT_TRUE(lo->ReadRegisters(regs, values, 3));
    EXPECT_EQ(values[0], 0x10A0u);
    EXPECT_EQ(values[2], 0x1FFu);
    // 0x10A0 shifted right by 5 is 0x85, and its low three bits are 5.
    EXPECT_EQ(lo->GetField(110, 3, 5), 5u);  // RB_VCO_SEL
    EXPECT_EQ(lo->GetField(111, 8, 0), 0xB7u);
    EXPECT_FALSE(lo->InShadow(112 | 0x80));  // above 112: read, not kept
    EXPECT_EQ(lo->ReadRegister(111), 0xB7u);
    bus.failReads = true;
    EXPECT_FALSE(lo->ReadRegisters(regs, values, 3));
    std::uint32_t many[114] = {}, out[114] = {};
    EXPECT_FALSE(lo->ReadRegisters(many, out, 114));
    EXPECT_FALSE(lo->ReadRegisters(nullptr, out, 1));
    EXPECT_FALSE(lo->ReadRegisters(many, out, -1));
    // Simulated: writes and reads are only logged; reads answer the shadow.
    bus.clear();
    lo->SetSimulated(true);
    lo->SetLOFreq(8e9);
    EXPECT_TRUE(chipWrites().empty());
    EXPECT_EQ(lo->ReadRegister(36), lo->StagedRegister(36));
    // The answer must not have come from the bus. Testing for empty first matters, because back()
    // on an empty vector is undefined.
    EXPECT_TRUE(bus.reads.empty() || bus.reads.back() != (kBase | 36));
}

TEST_F(LMX2594, PowerDownAndUp)
{
    auto lo = initialised();
    lo->SetLOFreq(8e9, 1e9, false);
    EXPECT_TRUE(lo->PowerDown());
    // Powering down leaves the 8 GHz tuning for the start-up plan: 12.24 GHz through the divider
    // by 2.
    EXPECT_EQ(lo->GetLOFreq(), 6.12e9);
    // Taken before PowerUp(), which is expected to halve this divider; read afterwards there would
    // be nothing to compare with.
    const std::uint32_t pre = field(*lo, lmx::PLL_R_PRE);
    EXPECT_EQ(bus.scratch[195], 20000);
    lo->PowerUp();
    EXPECT_EQ(field(*lo, lmx::PLL_R_PRE) * 2, pre);
    EXPECT_EQ(lo->LockWait(), 500u);
}

// ---- engineering files ----------------------------------------------------------------------

TEST_F(LMX2594, VcoCalibrationFileReader)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        std::size_t entries;
        const char* log;
    };
    // A line with too few fields discards the whole file, including good lines before it. A line
    // with a value out of range is dropped by itself, so the last case keeps the entry for 6003
    // MHz. Lines containing '#' vanish entirely, which leaves 6200 MHz in the third case, and
    // fields past the seventh are ignored.
    const Case cases[] = {
        {"third line has six fields", "header\n6000,a,b,c,3,120,300\n6100,a,b,c,3,120\n7000,a,b,c,1,2,3\n", false, 0,
         "Syntax error at line 3"},
        {"first entry wins", "header\n6000, a, b, c, 3, 120, 300\n6000,a,b,c,4,5,6\n", true, 1,
         "Finished loading LO1 VCO cal data for 2 frequencies."},
        {"'#' anywhere skips", "h\n6000,a,b,c,3,120,300 # old\n\n#\n6200,a,b,c,1,2,3,extra\r\n", true, 1, nullptr},
        {"the header is never read", "6000,a,b,c,3,120\n6000,a,b,c,3,120,300\n", true, 1, nullptr},
        {"hostile values refused",
         "h\n6000,a,b,c,300,1,1\n6001,a,b,c,-1,1,1\nnan,a,b,c,1,1,1\n1e999,a,b,c,1,1,1\n"
         "6002,a,b,c,1,1,99999999999999999999\n-5,a,b,c,1,1,1\n6003,a,b,c,1,1,65535\n",
         true, 1, "line 7 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVX_API::GLOGGER().resetLog();
        // The "Finished loading" message is not an error, so the error mask alone would hide it.
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ALL_BUT_ERROR | KVX_API::LOG_ERROR);
        writeNightjar(lmx::kVcoCalFileName, c.text);
        LO_LMX2594 lo(bus, kBase);
        const lmx::VcoCalTable t = LO_LMX2594::VcoCalibrationTable();
        EXPECT_EQ(t.size(), c.entries);
        // The constructor has already read the file once. This second read repeats its messages,
        // which is why the log check below asks for at least one and not exactly one.
        EXPECT_EQ(lo.readVcoCalibrationFile(), c.ok);
        if (c.log) {
            EXPECT_GE(logLines(c.log), 1) << logText();
        }
    }
    lmx::VcoCalTable t;
    ASSERT_TRUE(lmx::parseVcoCalibration("h\n6000, a, b, c, 3, 120, 300\n6000,a,b,c,4,5,6\n", t));
    ASSERT_EQ(t.count(6e9), 1u);
    EXPECT_EQ(t.at(6e9), (lmx::VcoCalEntry {3, 120, 300}));
    // No file: empty table, no message.
    std::filesystem::remove(kvx::platform::nightjarDir() / lmx::kVcoCalFileName);
    KVX_API::GLOGGER().resetLog();
    LO_LMX2594 lo(bus, kBase);
    // The table is shared by all drivers and held an entry from the last case, so constructing a
    // driver without a file has to empty it.
    EXPECT_TRUE(LO_LMX2594::VcoCalibrationTable().empty());
    EXPECT_EQ(logLines("VCO cal data"), 0);
}

TEST_F(LMX2594, PfdOverrideFileReader)
{
    lmx::PfdTable primary, secondary;
    ASSERT_TRUE(lmx::parsePfdTableOverride("# id, ref, fPfd ...\n"
                                           "100,1120,160,0,7,1,1,2,320,-1,1\n"
                                           "3,336,168,0,2,1,1,0,336,-1,0,-3\n"
                                           "3,1120,1,0,1,1,1,1,1,-1,0\n",
                                           primary, secondary));
    ASSERT_EQ(secondary.size(), 1u);
    // The twelfth field, the delay adjustment, is optional and counts as 0 when absent. Id 100
    // lands in the secondary table, id 3 in the primary. Of the two lines with id 3 the first is
    // kept, as its 336 MHz reference and adjustment of -3 show.
    EXPECT_EQ(secondary.at(100).pfdDelayAdjust, 0);
    EXPECT_EQ(secondary.at(100).refSelect, 1);
    EXPECT_DOUBLE_EQ(secondary.at(100).fPfd, 160e6);
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_EQ(primary.at(3).refSelect, 0);
    EXPECT_EQ(primary.at(3).pfdDelayAdjust, -3);
    EXPECT_EQ(primary.at(3).denMode, 0u);
    EXPECT_EQ(primary.at(3).pllRPre, 2);

    // Hostile fields are refused by line; the rest is kept.
    KVX_API::GLOGGER().resetLog();
    ASSERT_TRUE(lmx::parsePfdTableOverride("1,1120,160,0,7,1,1,2,0,-1,1\n"  // denominator base 0
                                           "2,1120,abc,0,7,1,1,2,320,-1,1\n"  // fPfd not a number
                                           "4,1120,160,0,7,1,0,2,320,-1,1\n"  // PLL_R 0
                                           "5,1120,160,0,x,1,1,2,320,-1,1\n"  // PLL_R_PRE 0
                                           "6,1120,160,0,7,0,1,2,320,-1,1\n"  // MULT 0
                                           "7,1120,1e400,0,7,1,1,2,320,-1,1\n"  // infinite
                                           "8,1120,160,0,7,1,1,2,99999999999,-1,1\n"
                                           "9,1120,160,0,700,1,1,2,320,-1,1\n"
                                           "10,1120,160,0,7,1,1,2,320,-1,1,200\n"
                                           "70000,1120,160,0,7,1,1,2,320,-1,1\n"
                                           "-1,1120,160,0,7,1,1,2,320,-1,1\n"
                                           "11,1120,160,0,7,1,1,2,320,-1,-1\n"
                                           "12,1120,160,0,7,1,1,2,320,-1,1\n",
                                           primary, secondary));
    // Parsing replaces the contents of both tables: id 3 from the first call is gone and just id
    // 12 remains.
    EXPECT_EQ(primary.size(), 1u);
    EXPECT_EQ(primary.count(12), 1u);
    const std::string text = logText();
    for (int line = 1; line <= 12; ++line)
        EXPECT_EQ(count(text, "readPfdTableOverrideFile(): line " + std::to_string(line) + " refused"), 1) << line;

    // A short line stops the reading and leaves both tables empty; so does a file with only
    // refused or comment lines.
    EXPECT_FALSE(lmx::parsePfdTableOverride("1,1120,160,0,7,1,1,2,320,-1,1\n1,2,3\n", primary, secondary));
    EXPECT_TRUE(primary.empty() && secondary.empty());
    EXPECT_FALSE(lmx::parsePfdTableOverride("# nothing\n\n", primary, secondary));
    // The line has enough fields, but a PFD of 0 is refused. With no entry left the parse fails,
    // and the driver can fall back to its built-in tables.
    EXPECT_FALSE(lmx::parsePfdTableOverride("1,1120,0,0,7,1,1,2,320,-1,1\n", primary, secondary));
}

TEST_F(LMX2594, PfdOverrideFileInTheDriver)
{
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_LMX_DETAIL);
    // Comments only: the built-in tables stay in use.
    writeNightjar(lmx::kPfdOverrideFileName, "# id,ref,fPfd,2x,rpre,mult,r,mode,base,spare,offset\n");
    auto lo = initialised();
    EXPECT_EQ(logLines("Error parsing Pfd table override file. No overrides found, using default Pfd tables."), 1);
    std::uint16_t ids[8];
    double freqs[8];
    EXPECT_EQ(lo->GetPfdTable(ids, freqs, 8), 5u);
    // A table of its own, with a bad entry that is logged and used all the same.
    writeNightjar(lmx::kPfdOverrideFileName, "3,1120,160,0,7,1,1,2,320,-1,1\n101,1120,150,0,7,1,1,2,320,-1,1\n");
    EXPECT_TRUE(lo->readPfdTableOverrideFile());
    EXPECT_EQ(logLines("Finished parsing Pfd table override file. 2 entries parsed successfully."), 1);
    // 1120 MHz divided by 7 is 160 MHz, not the 150 MHz the line claims.
    EXPECT_EQ(logLines("Bad fPfd table entry for 150.000000MHz [101]"), 1);
    EXPECT_EQ(lo->GetPfdTable(ids, freqs, 8), 5u);  // the tables in use change at the next tuning
    lo->SetLOFreq(6e9, 1e9, false);
    EXPECT_EQ(lo->GetPfdTable(ids, freqs, 8), 2u);
    EXPECT_EQ(ids[1], 101);
    EXPECT_DOUBLE_EQ(lo->Settings().fPfd, 160e6);
    // The file gone: the tables stay as they were.
    std::filesystem::remove(kvx::platform::nightjarDir() / lmx::kPfdOverrideFileName);
    // A missing file counts as a failed read but is no order to clear: the tables read earlier are
    // kept.
    EXPECT_FALSE(lo->readPfdTableOverrideFile());
    EXPECT_EQ(lo->PrimaryOverrideTable().size(), 1u);
}

TEST_F(LMX2594, TableValidation)
{
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_LMX_DETAIL);
    EXPECT_TRUE(lmx::validatePfdTable(lmx::builtInPrimaryTable()));
    EXPECT_TRUE(lmx::validatePfdTable(lmx::PfdTable {}));
    EXPECT_EQ(logLines("Validated fPfd entry for 124.444444MHz [1]"), 1);
    lmx::PfdTable t = lmx::builtInPrimaryTable();
    t[4].osc2x = 1;  // 336 MHz doubled over 2: 336 MHz, not 168
    EXPECT_FALSE(lmx::validatePfdTable(t));
    // The message names the PFD the entry claims, 168 MHz, not the 336 MHz that its dividers give.
    EXPECT_EQ(logLines("Bad fPfd table entry for 168.000000MHz [4]"), 1);
}

TEST_F(LMX2594, SettingsRulesAndTheirMessages)
{
    // A clean plan: 6 GHz at CF 1 GHz.
    lmx::Settings base;
    base.fVco = 12e9;
    lmx::Plan plan;
    ASSERT_TRUE(lmx::planPfd(lmx::PlannerLimits {}, 1e9, -1, lmx::builtInPrimaryTable(), lmx::builtInSecondaryTable(),
                             base, &plan));
    // Planning does not fill in the reference, so it is set by hand before calibrationDividers()
    // uses it. 1.12 GHz gives a CAL_CLK_DIV of 3, and the 160 MHz PFD an FCAL_HPFD_ADJ of 2.
    base.fOsc = 1.12e9;
    base.outbPowerDown = true;
    lmx::calibrationDividers(base.fPfd, base.fOsc, &base.fcalLpfdAdj, &base.fcalHpfdAdj, &base.calClkDiv);

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each change must
        // end in exactly one message, so several of them also adjust fields that would otherwise
        // break a second rule.
        void (*change)(lmx::Settings&, lmx::PfdEntry&);
        const char* message;  // nullptr: none
    };
    const Case cases[] = {
        {"clean", [](lmx::Settings&, lmx::PfdEntry&) {}, nullptr},
        {"doubler", [](lmx::Settings&, lmx::PfdEntry& e) { e.osc2x = 1; },
         "Maximum Input Frequency for the OSCin doubler is 700 MHz"},
        {"mult 2", [](lmx::Settings&, lmx::PfdEntry& e) { e.mult = 2; }, "A Multiply value of 2 is not supported"},
        {"mult 7", [](lmx::Settings&, lmx::PfdEntry& e) { e.mult = 7; },
         "Multiply Values of greater than 6 are not supported"},
        {"mult 4 at 20 MHz",
         [](lmx::Settings&, lmx::PfdEntry& e) {
             e.mult = 4;
             // 1120 MHz divided by 56 is 20 MHz. Times 4 that gives 80 MHz, also below the output
             // minimum, yet just the input message is expected.
             e.pllRPre = 56;
         },
         "Minimum input frequency to the Multiplier is 30 MHz"},
        {"mult 3 at 80 MHz",
         [](lmx::Settings&, lmx::PfdEntry& e) {
             e.mult = 3;
             // 1120 divided by 14 is 80 MHz in and 240 MHz out, so the output lies within 180 to
             // 250 MHz and the input alone is wrong.
             e.pllRPre = 14;
         },
         "Maximum input frequency to the Multiplier is 70 MHz"},
        {"mult 3 at 40 MHz",
         [](lmx::Settings&, lmx::PfdEntry& e) {
             e.mult = 3;
             // 40 MHz is a valid input, but times 3 it gives only 120 MHz.
             e.pllRPre = 28;
         },
         "When the multiplier is engaged, the output frequency has to be at least 180 MHz"},
        {"mult 4 at 70 MHz",
         [](lmx::Settings&, lmx::PfdEntry& e) {
             e.mult = 4;
             // 70 MHz is exactly the input maximum and still accepted; times 4 it gives 280 MHz,
             // over the output limit.
             e.pllRPre = 16;
         },
         "When the multiplier is engaged, the output frequency can not be greater than 250 MHz"},
        {"R after a fast input",
         [](lmx::Settings&, lmx::PfdEntry& e) {
             e.pllRPre = 1;
             e.pllR = 2;
         },
         "The PLL_R divider maximum input freqeuncy is 250 MHz"},
        {"numerator", [](lmx::Settings& s, lmx::PfdEntry&) { s.pllNum = s.pllDen; },
         "Numerator is >= Denominator, 4294967040l >= 4294967040l"},
        {"N below 28", [](lmx::Settings& s, lmx::PfdEntry&) { s.pllN = 27; },
         "PLL_N values below 28 are not supported"},
        {"N for the order",
         [](lmx::Settings& s, lmx::PfdEntry&) {
             s.mashOrder = 4;
             s.pfdDlySel = 6;
             // Order 4 needs an N of at least 48 with a 12 GHz VCO. 40 is above the general
             // minimum of 28, so that rule stays silent, and the delay of 6 is the right one for
             // the order.
             s.pllN = 40;
         },
         "This PLL_N value is too low for this MASH_ORDER"},
        {"delay", [](lmx::Settings& s, lmx::PfdEntry&) { s.pfdDlySel = 3; }, "Invalid PFD_DLY_SELECT, should be 1"},
        {"PFD for order 4",
         [](lmx::Settings& s, lmx::PfdEntry&) {
             s.mashOrder = 4;
             s.pfdDlySel = 6;
             s.fPfd = 241e6;
             // Above 200 MHz FCAL_HPFD_ADJ has to be 3; left at 2 it would add a message of its
             // own.
             s.fcalHpfdAdj = 3;
         },
         "Maximum Phase Detector Frequency for this MASH_ORDER is 240MHz"},
        {"VCO low", [](lmx::Settings& s, lmx::PfdEntry&) { s.fVco = 7.4e9; }, "Minimum VCO Frequency is 7.5 GHz"},
        {"VCO high",
         [](lmx::Settings& s, lmx::PfdEntry&) {
             s.fVco = 15.1e9;
             // Above 12.5 GHz an integer plan needs a delay of 2 instead of 1.
             s.pfdDlySel = 2;
         },
         "Maximum VCO Frequency is 15 GHz"},
        {"LPFD", [](lmx::Settings& s, lmx::PfdEntry&) { s.fcalLpfdAdj = 1; },
         "FCAL_LPFD_ADJ should be set to 0 for this phase detector frequency"},
        {"HPFD", [](lmx::Settings& s, lmx::PfdEntry&) { s.fcalHpfdAdj = 0; },
         "FCAL_HPFD_ADJ should be set to 2 for this phase detector frequency"},
        {"cal clock low", [](lmx::Settings& s, lmx::PfdEntry&) { s.calClkDiv = 2; },
         "For this OSCin freuqency, CAL_CLK_DIV needs to be set to 3 for proper VCO Calibration"},
        {"cal clock high",
         [](lmx::Settings& s, lmx::PfdEntry& e) {
             s.fOsc = 336e6;
             // 336 MHz over 2 keeps the path at 168 MHz. The divider stays at 3 although 1 would
             // do, which works but calibrates more slowly.
             e.pllRPre = 2;
         },
         "VCO calibration time can be improved by adjusting CAL_CLK_DIV down to 1"},
        {"output A", [](lmx::Settings& s, lmx::PfdEntry&) { s.outaPowerDown = true; },
         "Output A should always be powered on"},
        {"output B", [](lmx::Settings& s, lmx::PfdEntry&) { s.outbPowerDown = false; },
         "Output B should always be powered off"},
        {"odd channel divider", [](lmx::Settings& s, lmx::PfdEntry&) { s.chdiv = 3; },
         " The maximum frequency of 11 GHz for current channel divider value has been exceeded"},
        {"even channel divider", [](lmx::Settings& s, lmx::PfdEntry&) { s.chdiv = 4; },
         " The maximum frequency of 10 GHz for current channel divider value has been exceeded"},
        {"phase sync",
         [](lmx::Settings& s, lmx::PfdEntry&) {
             s.chdiv = 17;
             // The VCO is lowered to 9 GHz so that the channel divider's own frequency limits are
             // not exceeded; 9 GHz over 160 MHz is 56.25, hence the N of 56.
             s.fVco = 9e9;
             s.pllN = 56;
             s.fcalHpfdAdj = 2;
             s.pfdDlySel = 1;
             s.vcoPhaseSyncEn = true;
         },
         " VCO Phase SYNC for channel divider does not work above a channel divide value of 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVX_API::GLOGGER().resetLog();
        // Fresh copies for each case, so that one change does not carry over into the next.
        lmx::Settings s = base;
        lmx::PfdEntry e = plan.entry;
        c.change(s, e);
        lmx::validateLMXsettings(s, e);
        const std::string text = logText();
        const int lines = count(text, "LO_LMX2594::validateLMXsettings() - ");
        if (!c.message) {
            EXPECT_EQ(lines, 0) << text;
            continue;
        }
        // Counting the shared prefix catches any additional message; the next check then makes
        // sure that the single one is the right one.
        EXPECT_EQ(lines, 1) << text;
        EXPECT_EQ(count(text, std::string("LO_LMX2594::validateLMXsettings() - ") + c.message), 1) << text;
    }
}

}  // namespace
