// The first LO's clock synthesizer on a recording bus: nearest table entries, the staged
// profile registers, the changed-only block, the output power, and the reference-parameter
// file.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.hpp"
#include "rfcontrol/drivers/LO_LMX2571.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using KVX_API::LO_LMX2571;
using Words = std::vector<std::uint32_t>;
namespace lmx = KVX_API::lmx2571;

// The tests tune an LO_LMX2571 on a RecordingBus and judge it by the recorded events and its
// staged and shadow registers. A requested frequency selects a table row, the row fills the staged
// registers, and those that changed go out as one block, followed by a scratch-pad event. The
// working table is static and shared by all driver objects, and the logger's option mask is global
// too, so both are reset before and after each test. That mask decides whether the parameter and
// override files under the test root take effect.
constexpr std::uint16_t kCs = 0x4000;

class LMX2571 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        LO_LMX2571::ResetWorkingTable();
    }
    void TearDown() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        LO_LMX2571::ResetWorkingTable();
    }

    Words lastBlock() const
    {
        // The search runs backwards because other events, such as the scratch-pad entry, can
        // follow the block. With no block at all the result is empty.
        for (auto it = bus.events.rbegin(); it != bus.events.rend(); ++it)
            if (it->kind == BusEvent::SpiBlock)
                return it->words;
        return {};
    }
    std::uint32_t staged(std::uint8_t reg) const { return lo.Staged().at(reg); }
    static void writeRefFile(const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // test calls Initialize.
        std::ofstream(kvx::platform::nightjarDir() / LO_LMX2571::kRefParamFileName) << text;
    }

    kvx::test::ScopedRoot root;
    // The bus is declared before the driver that is constructed on it, so it also outlives it.
    RecordingBus bus;
    LO_LMX2571 lo {bus, kCs};
};

TEST_F(LMX2571, NearestTableEntry)
{
    struct Case {
        double request, programmed;
    };
    // 82.25 MHz lies 1.75 MHz from both 80.5 and 84 MHz. Negative infinity is clamped like any low
    // request, whereas NaN is refused in a later test.
    const Case cases[] = {
        {82e6, 80.5e6},  // 1.5 MHz away against 2 MHz
        {82.25e6, 84e6},  // equally far: the entry above
        {60e6, 70e6},  // clamped to 70 MHz
        {500e6, 140e6},  // clamped to 192 MHz: the last entry
        {112e6, 112e6},  {93.4e6, 280e6 / 3}, {-std::numeric_limits<double>::infinity(), 70e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        lo.SetLOFreq(c.request);
        EXPECT_NEAR(lo.GetLOFreq(), c.programmed, 1.0);
    }
}

TEST_F(LMX2571, StagesTheProfileAndSendsOnlyWhatChangedWithR0Last)
{
    lo.SetLOFreq(84e6);
    // The top byte is the register number and the low 16 bits its value. N is 0x15, or 21, and 224
    // MHz * 21 / 7 / 8 gives 84 MHz.
    EXPECT_EQ(staged(4), 0x040015u);
    EXPECT_EQ(staged(6), 0x06EF81u);
    EXPECT_EQ(staged(0), 0x000083u);
    const Words first = lastBlock();
    ASSERT_FALSE(first.empty());
    // 0x3C is register 60, the highest one.
    EXPECT_EQ(first.front(), 0x3CA000u);  // every register once, highest first
    EXPECT_EQ(first.back(), 0x000083u);
    EXPECT_EQ(bus.events.back().kind, BusEvent::ScratchQueue);
    EXPECT_EQ(bus.events.back().target, 22u);
    // The scratch pad takes the frequency in units of 10 kHz: 84 MHz is 8400.
    EXPECT_EQ(bus.events.back().value, 8400u);
    const auto block = std::find_if(bus.events.begin(), bus.events.end(),
                                    [](const BusEvent& e) { return e.kind == BusEvent::SpiBlock; });
    EXPECT_EQ(block->value, 14u);  // chip id
    EXPECT_EQ(block->target, kCs);

    lo.SetLOFreq(84e6);
    // R0 is sent even when nothing changed, because writing it starts the chip's calibration; it
    // comes last so that the new dividers are already in place.
    EXPECT_EQ(lastBlock(), Words {0x000083});
    lo.SetLOFreq(80e6);  // only N changes
    EXPECT_EQ(lastBlock(), (Words {0x040014, 0x000083}));
    lo.SetLOFreq(70e6);  // N stays 20; the dividers change
    EXPECT_EQ(lastBlock(), (Words {0x06F081, 0x000083}));
    // The second argument forces the full block whatever has changed.
    lo.SetLOFreq(80e6, true);
    EXPECT_EQ(lastBlock().size(), lo.Staged().size());
}

TEST_F(LMX2571, TableRowsGiveTheirFrequency)
{
    const auto& table = LO_LMX2571::DefaultTable();
    ASSERT_EQ(table.size(), 19u);
    for (const auto& [freq, p] : table) {
        SCOPED_TRACE(freq);
        // chdiv2 is an exponent. For 70 MHz, N is 20 and the dividers are 4 and 2^4: 224 MHz * 20
        // / 64.
        EXPECT_NEAR(112e6 * 2 * p.pllN / p.chdiv1 / std::exp2(p.chdiv2), freq, 1.0);
        EXPECT_GE(p.chdiv1, 4);
        EXPECT_LE(p.chdiv1, 7);
        lo.SetLOFreq(freq);
        EXPECT_NEAR(lo.GetLOFreq(), freq, 1.0);
    }
}

TEST_F(LMX2571, OutputPowerOverride)
{
    lo.SetLOFreq(112e6);
    struct Case {
        double request, power;
    };
    // Fractions are cut off, 40 is limited to 31, and a negative request returns to 7, the default
    // table's power for 112 MHz. Zero is a real setting.
    for (const Case c : {Case {12.7, 12}, Case {40, 31}, Case {-1, 7}, Case {0, 0}}) {
        SCOPED_TRACE(c.request);
        bus.clear();
        lo.SetOutputPower(c.request);
        EXPECT_DOUBLE_EQ(lo.GetOutputPower(), c.power);
        ASSERT_EQ(bus.events.size(), 1u);
        // The power sits in bits 8 to 12 of register 7, so 12 gives 0x070C44, sent as a single
        // word rather than a block.
        EXPECT_EQ(bus.events[0],
                  (BusEvent {BusEvent::SpiWord, kCs, 0x070044u | (static_cast<std::uint32_t>(c.power) << 8), {}}));
    }
    bus.clear();
    lo.SetOutputPower(std::nan(""));
    EXPECT_TRUE(bus.events.empty());
    // NaN is ignored, so the 0 from the last case remains.
    EXPECT_DOUBLE_EQ(lo.GetOutputPower(), 0.0);
}

TEST_F(LMX2571, ReferenceFreqList)
{
    double out[5] = {};
    // Entries come lowest first, and the count returned is the number written: limited by the
    // capacity here, by the 19 table rows below.
    EXPECT_EQ(lo.GetReferenceFreqList(out, 5), 5u);
    EXPECT_EQ(std::vector<double>(out, out + 5), (std::vector<double> {70e6, 73.5e6, 77e6, 80e6, 80.5e6}));
    EXPECT_EQ(lo.GetReferenceFreqList(nullptr, 5), 0u);
    std::vector<double> all(40);
    EXPECT_EQ(lo.GetReferenceFreqList(all.data(), 40), 19u);
}

TEST_F(LMX2571, ReferenceParameterFileChangesOnlyWhatItNames)
{
    // Each row is a frequency in Hz and nine numbers. Line endings, leading blanks and trailing
    // words do not matter, and a line that is no row is skipped.
    writeRefFile("# clock parameters\n"
                 "112000000 20 5 3 18 18 0 7 4 12\r\n"
                 "not a row\n"
                 "100000000 1 2 3 4 5 6 7 8 9 trailing words\n"
                 "  99000000 300 4 4 18 18 0 7 4 7\n"
                 "95000000 99999999999 4 4 18 18 0 7 4 7\n"  // not convertible: the parse ends
                 "94000000 20 4 4 18 18 0 7 4 7\n");
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    lo.Initialize(nullptr);
    const LO_LMX2571::RefTable t = LO_LMX2571::WorkingTable();
    // The 19 default rows gain 100 and 99 MHz; 112 MHz replaces an existing row.
    EXPECT_EQ(t.size(), 21u);
    LO_LMX2571::RefParams p112 = LO_LMX2571::DefaultTable().at(112e6);
    p112.outputPower = 12;
    EXPECT_EQ(t.at(112e6), p112);
    EXPECT_EQ(t.at(100e6), (LO_LMX2571::RefParams {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Parameters are kept in 8 bits, so 300 becomes 44.
    EXPECT_EQ(t.at(99e6).pllN, 300 & 0xFF);
    EXPECT_EQ(t.count(95e6), 0u);
    EXPECT_EQ(t.count(94e6), 0u);
    // Initialize also tunes to 112 MHz, here with the power from the file.
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 112e6);
    EXPECT_DOUBLE_EQ(lo.GetOutputPower(), 12.0);
    EXPECT_EQ(bus.events.back(), (BusEvent {BusEvent::ScratchWrite, 214, 20, {}}));

    // Without the option Initialize goes back to the defaults.
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    lo.Initialize(nullptr);
    EXPECT_EQ(LO_LMX2571::WorkingTable(), LO_LMX2571::DefaultTable());
    EXPECT_DOUBLE_EQ(lo.GetOutputPower(), 7.0);
}

TEST_F(LMX2571, OverridesAndRefusedInput)
{
    std::ofstream(lo.Overrides().FilePath()) << "zq > 0 2571 LockWait 70000\n"
                                                "zq = 84 2571 CP_IUP 9\n"
                                                "zq = 84 2571 PLL_R_F1 0\n";
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    lo.SetLOFreq(84e6);
    // The wait is kept in 16 bits: 70000 becomes 4464.
    EXPECT_EQ(lo.LockWait(), 70000u & 0xFFFF);
    EXPECT_EQ((lo.Shadow().at(40) >> 8) & 31, 9u);
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 0.0);  // R 0: no frequency, no division by zero
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    // The override file is still there, but without the option it has no effect.
    EXPECT_EQ(lo.LockWait(), 0u);

    bus.clear();
    // The calls below are out of range by field, register, value or bit position. This copy shows
    // that none of them alters the staged registers.
    const auto before = lo.Staged();
    lo.SetLOFreq(std::nan(""));
    lo.SetField(lmx::kFieldCount, 1);
    lo.SetField(255, 1);
    lo.SetRegister(61, 1);
    lo.SetRegister(2, 0x1000000);
    lo.WriteRegister(61);
    lo.BulkWriteRegister(200);
    EXPECT_EQ(lo.ReadRegister(255), 0u);
    EXPECT_EQ(lo.GetField(99, 8, 0), 0u);
    EXPECT_EQ(lo.GetField(0, 8, 40), 0u);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(lo.Staged(), before);

    bus.readback = true;
    bus.shadows[{kCs, 7u << 16}] = 0x070A44;
    EXPECT_EQ(lo.ReadRegister(7), 0x070A44u);
    // Bits 8 to 12 of 0x0A44 hold 0x0A, which is 10.
    EXPECT_EQ(lo.GetField(7, 5, 8), 10u);
}

// Two RF controls on two threads: one re-reads the table while the other tunes.
TEST_F(LMX2571, WorkingTableIsSharedSafely)
{
    writeRefFile("112000000 20 5 3 18 18 0 7 4 12\n");
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    // The second driver has its own bus, so the static table is what the two threads contend for.
    RecordingBus otherBus;
    LO_LMX2571 other(otherBus, kCs);
    std::thread reader([&] {
        for (int i = 0; i < 50; ++i)
            other.Initialize(nullptr);
    });
    for (int i = 0; i < 200; ++i)
        lo.SetLOFreq(70e6 + i * 0.5e6);
    // The join comes before the final check and before the objects captured by reference go away.
    // Every Initialize reads the same file, so the power of 12 must stand.
    reader.join();
    EXPECT_EQ(LO_LMX2571::WorkingTable().at(112e6).outputPower, 12u);
}

}  // namespace
