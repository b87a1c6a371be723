// The first LO's PLL on a recording bus: frequency plan with its VCO offset, the MOD2
// table, the bulk block and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "rfcontrol/drivers/PLL_ADF4155.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using KVX_API::PLL_ADF4155;
using Words = std::vector<std::uint32_t>;
namespace adf = KVX_API::adf4155;

// Tunes the PLL driver on a bus that records each transfer as an event, then checks the computed
// plan through the driver's getters, the staged register fields and the words of the newest SPI
// block. Tests that look at traffic read the event list from its end or clear it first, because
// the list grows with each tuning. The logger is global and outlives a test, so its masks and text
// are reset before each one. Override lines come from a file that the driver consults while
// tuning, with the matching option bit set.
constexpr std::uint16_t kPllCs = 0x1000;

// Members are built in the order root, bus, pll and destroyed in reverse, so the temporary
// directory and the bus outlive the driver that uses them.
class ADF4155 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
    }
    void TearDown() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }

    // Counts the places where the text occurs in the log, so two hits on one line count twice. The
    // buffer is filled with zeros and cut at the first one; a dump that filled all of it would
    // leave no zero, and resize would throw.
    static int logLines(const std::string& needle)
    {
        std::string text(1 << 20, '\0');
        KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        text.resize(text.find('\0'));
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    // Looks up where the field lies in the register table and reads it back through the driver, so
    // tests name fields and need no bit positions.
    std::uint32_t field(adf::Field f)
    {
        const KVX_API::FieldDescriptor& d = adf::kFields[f];
        return pll.GetField(d.reg, d.width, d.start);
    }

    // Searches from the newest event backwards. Without a block the result is empty, so a size
    // check fails before words are compared.
    Words lastBlock() const
    {
        for (auto it = bus.events.rbegin(); it != bus.events.rend(); ++it)
            if (it->kind == BusEvent::SpiBlock)
                return it->words;
        return {};
    }

    kvx::test::ScopedRoot root;
    RecordingBus bus;
    PLL_ADF4155 pll {bus, kPllCs};
};

TEST_F(ADF4155, FrequencyPlan)
{
    // The second fraction is computed against half the modulus the chip divides by, so the
    // frequency read back may lie up to half a first-fraction step (1.7 Hz at 56 MHz, twice
    // that doubled) below the request: tol.
    struct Case {
        const char* name;
        double freq, ref;
        bool offsetDisabled;
        double vco;
        std::uint32_t path, prescaler, integer, mod2;
        // loBack is the highest frequency the read-back may report, and tol is how far below it
        // may lie.
        double loBack, tol;
    };
    // With a 112 MHz reference the chip compares at 56 MHz. 1 GHz runs the VCO at 4 GHz plus the
    // 20 kHz offset, N = 71.4, and reads back a quarter of that, 1,000,005,000 Hz. 5.6 GHz is
    // exactly 100 x 56 MHz and takes no offset; with 80 MHz, 5 GHz is 125 x 40 MHz. Above 6.8 GHz
    // the VCO runs at half the output.
    const Case cases[] = {
        {"5 GHz with the offset", 5e9, 112e6, false, 5000020000.0, 0, 1, 89, 112, 5000020000.0, 0},
        {"5 GHz without it", 5e9, 112e6, true, 5e9, 0, 1, 89, 112, 5e9, 0},
        {"6.8 GHz on the fundamental path", 6.8e9, 112e6, true, 6.8e9, 0, 1, 121, 112, 6.8e9, 2},
        {"6.8006 GHz doubled", 6.8006e9, 112e6, true, 3.4003e9, 1, 0, 60, 112, 6.8006e9, 4},
        {"1 GHz divided by 4", 1e9, 112e6, false, 4000020000.0, 0, 0, 71, 112, 1000005000.0, 0},
        {"an integer multiple takes no offset", 5.6e9, 112e6, false, 5.6e9, 0, 1, 100, 112, 5.6e9, 0},
        {"80 MHz reference: an integer multiple", 5e9, 80e6, false, 5e9, 0, 1, 125, 80, 5e9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pll.SetVcoOffsetDisable(c.offsetDisabled);
        pll.SetLOFreq(c.freq, 0.0, false, c.ref);
        EXPECT_DOUBLE_EQ(pll.LastVcoFreq(), c.vco);
        EXPECT_EQ(pll.OutputPath(), c.path);
        EXPECT_EQ(field(adf::Prescaler), c.prescaler);
        EXPECT_EQ(field(adf::Int), c.integer);
        EXPECT_EQ(field(adf::Mod2), c.mod2);
        // The bound is one-sided: rounding the fractions down may lower the frequency but must not
        // raise it.
        EXPECT_LE(pll.GetLOFreq(), c.loBack);
        EXPECT_GE(pll.GetLOFreq(), c.loBack - c.tol);
    }
    // 5 GHz: N = 5,000,020,000 / 56 MHz = 89.2860...
    pll.SetVcoOffsetDisable(false);
    pll.SetLOFreq(5e9, 0.0, false, 112e6);
    // The first fraction has 24 bits, hence 16777216, and the cast drops the remainder: 0.28607 of
    // it gives 4,799,482.
    EXPECT_EQ(field(adf::Frac1), static_cast<std::uint32_t>((5000020000.0 / 56e6 - 89) * 16777216.0));
    EXPECT_DOUBLE_EQ(pll.GetPFDFreq(), 56e6);

    // A reference the table does not know: MOD2 56 and the error line; tuning goes on.
    KVX_API::GLOGGER().resetLog();
    pll.SetLOFreq(5.001e9, 0.0, false, 100e6);
    EXPECT_EQ(field(adf::Mod2), 56u);
    EXPECT_EQ(logLines("No Mod2 value found for a Ref Freq of 100.000000 MHz"), 1);
    // The request of 5.001 GHz plus the 20 kHz VCO offset, which still applies.
    EXPECT_NEAR(pll.GetLOFreq(), 5001020000.0, 5.0);
}

TEST_F(ADF4155, Mod2TableRowsGiveTheirReference)
{
    EXPECT_EQ(PLL_ADF4155::Mod2Table().size(), 19u);
    // Each key must equal 112 MHz times a / (b x c), so a mistyped row shows up here.
    for (const auto& [ref, row] : PLL_ADF4155::Mod2Table()) {
        SCOPED_TRACE(ref);
        EXPECT_NEAR(112e6 * row.a / (row.b * row.c), ref, 0.002);
        // Within 0.002 Hz the row is found.
        EXPECT_NE(pll.ComputeMOD2(ref + 0.0015, 2, 5000000000), 56.0);
    }
    EXPECT_DOUBLE_EQ(pll.ComputeMOD2(112e6, 2, 5000000000), 112.0);
}

TEST_F(ADF4155, BulkBlockSendsChangedHighRegistersAndTheLowOnesAlways)
{
    // Nothing has been written yet, so the first tuning sends all nine registers, 8 to 0.
    pll.SetLOFreq(5e9);
    EXPECT_EQ(lastBlock().size(), 9u);
    EXPECT_EQ(bus.events.back().value, 12u);  // chip id
    pll.SetLOFreq(5.001e9);
    const Words block = lastBlock();
    // N stays at 89 and only the fraction moves, so none of the registers above 3 changed.
    ASSERT_EQ(block.size(), 4u);
    // The low four bits of a word are its register number; the block runs from 3 down to 0, with
    // register 0 last.
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(block[i] & 0xF, 3 - i);
    pll.SetLOFreq(1e9);  // the divider, the bleed and the prescaler's charge pump change
    EXPECT_EQ(lastBlock().size(), 6u);
    EXPECT_EQ(lastBlock()[0] & 0xF, 6u);
    EXPECT_EQ(lastBlock()[1] & 0xF, 4u);
    // The flag forces a full block even though the frequency is the same as before.
    pll.SetLOFreq(1e9, true);
    EXPECT_EQ(lastBlock().size(), 9u);
    EXPECT_EQ(lastBlock()[0], 0x1EA5FE18u);

    // The tracking generator's enable sets the lock-detect cycle count.
    bus.tgEnable = true;
    // The cycle count is worked out while tuning, so the changed enable shows only after another
    // call.
    pll.SetLOFreq(1e9);
    EXPECT_EQ(field(adf::LDCycleCount), 3u);

    pll.SetCPThreeState(true);
    EXPECT_EQ(field(adf::CPThreeState), 1u);
    // A single field goes out at once as one word, not as a block.
    EXPECT_EQ(bus.events.back().kind, BusEvent::SpiWord);
    EXPECT_EQ(pll.LockWait(), 100u);
}

TEST_F(ADF4155, SpurAvoidanceIsTheVcoOffsetDisable)
{
    EXPECT_FALSE(pll.GetVcoOffsetDisable());
    pll.SetSpurAvoidance(true);
    EXPECT_TRUE(pll.GetVcoOffsetDisable());
    pll.SetLOFreq(5e9);
    EXPECT_DOUBLE_EQ(pll.LastVcoFreq(), 5e9);
    // Called through the interface, the switch must reach the same flag as the direct call.
    KVX_API::iLO& lo = pll;
    lo.SetSpurAvoidance(false);
    EXPECT_FALSE(pll.GetVcoOffsetDisable());
    pll.SetLOFreq(5e9);
    EXPECT_DOUBLE_EQ(pll.LastVcoFreq(), 5000020000.0);
}

TEST_F(ADF4155, OverridesAndRefusedInput)
{
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // the first tuning reads it.
    std::ofstream(pll.Overrides().FilePath()) << "zq = 5000 4155 Mod2 0\n"
                                                 "zq = 4000 4155 RDivByTwo 1\nzq = 4000 4155 RCounter 0\n"
                                                 "zq = 4500 4155 RefFrequency 0\n"
                                                 "zq = 3001 4155 Mod2ForOddFreq 77\n"
                                                 "zq > 0 4155 LockWait 300\n"
                                                 "zq = 6000 4155 FreqOffset 40000\n";
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    pll.SetLOFreq(5000e6);
    EXPECT_EQ(field(adf::Mod2), 0u);
    // With a modulus of 0 the second fraction is left out instead of being divided by zero, which
    // costs a few hertz.
    EXPECT_NEAR(pll.GetLOFreq(), 5000020000.0, 10.0);  // no second fraction
    EXPECT_EQ(pll.LockWait(), 300u);
    pll.SetLOFreq(3001e6);  // odd in megahertz
    EXPECT_EQ(field(adf::Mod2), 77u);
    pll.SetLOFreq(6000e6);
    // The line replaces the usual 20 kHz VCO offset with 40 kHz.
    EXPECT_DOUBLE_EQ(pll.LastVcoFreq(), 6000040000.0);
    KVX_API::GLOGGER().resetLog();
    pll.SetLOFreq(4000e6);
    // A zero here or in the reference would end in a division by zero, so the driver keeps its own
    // 1 and 112 MHz.
    EXPECT_EQ(field(adf::RCounter), 1u);
    pll.SetLOFreq(4500e6);
    EXPECT_DOUBLE_EQ(pll.GetReferenceFreq(), 112e6);
    EXPECT_EQ(logLines("refused"), 3);  // the value twice, the field line once
    KVX_API::GLOGGER().setCurrentOptionMask(0);

    // Cleared and copied before the bad calls, so that any transfer or changed register afterwards
    // comes from them.
    bus.clear();
    Words staged;
    for (int r = 0; r < adf::kRegisterCount; ++r)
        staged.push_back(pll.StagedRegister(r));
    const double inf = std::numeric_limits<double>::infinity();
    pll.SetLOFreq(std::nan(""));
    pll.SetLOFreq(inf, 0.0, true);
    pll.SetLOFreq(5e9, -inf, false);
    pll.SetLOFreq(5e9, 0.0, false, 0.0);
    // The field count is the first index past the table, and 9 the first register past 8.
    pll.SetField(adf::kFieldCount, 1);
    pll.SetRegister(9, 1);
    pll.WriteRegister(9);
    pll.BulkWriteRegister(255);
    EXPECT_EQ(pll.ReadRegister(9), 0u);
    EXPECT_EQ(pll.GetField(9, 1, 0), 0u);
    EXPECT_TRUE(bus.events.empty());
    for (int r = 0; r < adf::kRegisterCount; ++r)
        EXPECT_EQ(pll.StagedRegister(r), staged[static_cast<std::size_t>(r)]);
}

TEST_F(ADF4155, Initialize)
{
    pll.Initialize(nullptr);
    EXPECT_EQ(lastBlock().size(), 9u);
    EXPECT_EQ(bus.events.back(), (BusEvent {BusEvent::ScratchWrite, 195, 5000, {}}));
    EXPECT_DOUBLE_EQ(pll.LastFreq(), 5.62e9);
    pll.SetLOFreq(5e9, 2.41e9, false);
    // The nearest multiple of 56 MHz to 2.41 GHz is 43 x 56 = 2,408 MHz, 2 MHz away.
    EXPECT_DOUBLE_EQ(pll.GetNearestIntegerFreq(), 2e6);
}

}  // namespace
