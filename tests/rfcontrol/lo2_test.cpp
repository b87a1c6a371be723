// The second LOs on a recording bus with the 500/600 family's register map: tuning words,
// the path switch of the fixed PLL, register files and the engineering override file, and
// refused registers and data (nothing lands past a register image).
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "family500/hw/cControlRegisters500.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/drivers/LO2_HMC704LP4E.hpp"
#include "rfcontrol/drivers/LO2_HMC833LP6GE.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using KVX_API::BoardSwitch;
using KVX_API::LO2_HMC704LP4E;
using KVX_API::LO2_HMC833LP6GE;
using Words = std::vector<std::uint32_t>;

// A serial word holds the register number from bit 25 up and 24 data bits from bit 1, with bit 0
// clear. For example, word(3, 20) is 0x06000000 | 0x28 = 0x06000028.
constexpr std::uint32_t word(std::uint32_t reg, std::uint32_t data) { return (reg << 25) | (data << 1); }
// VCO registers are reached through register 5, whose data carries the VCO register number from
// bit 3 and its value from bit 7. vcoWord(3, 0x40) is therefore word(5, 0x2018).
constexpr std::uint32_t vcoWord(std::uint32_t vcoReg, std::uint32_t data)
{
    return word(5, (data << 7) | (vcoReg << 3));
}

// Member order matters: the bus keeps a pointer to the map, so the map is declared first and
// destroyed after it. The drivers are locals of the tests and go before both.
class LO2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().resetLog();
        bus.map = &map;
        bus.family = 1;
        cs = bus.chipSelect(&KVX_API::cControlRegisters::LO2ChipSelect);
        ASSERT_NE(cs, 0u);
    }
    // The logger is shared by the whole process, so an override option left set here would make
    // later tests look for files.
    void TearDown() override { KVX_API::GLOGGER().setCurrentOptionMask(0); }

    // Counts occurrences of the needle in the log, not lines: two matches on one line count twice.
    static int logLines(const std::string& needle)
    {
        std::string text(1 << 20, '\0');
        KVX_API::GLOGGER().dumpLogData(text.data(), static_cast<int>(text.size()));
        // Cuts the buffer at the first zero byte, so the dump has to be shorter than the 1 MiB of
        // zeros it is written into.
        text.resize(text.find('\0'));
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
    // The unnamed stream closes at the end of the statement, so a driver can read the file as soon
    // as this returns.
    static void writeFile(const std::string& name, const std::string& text)
    {
        std::ofstream(kvx::platform::nightjarDir() / name) << text;
    }
    std::vector<BusEvent> scratchWrites(std::uint32_t cell) const
    {
        std::vector<BusEvent> out;
        for (const BusEvent& e : bus.events)
            if (e.kind == BusEvent::ScratchWrite && e.target == cell)
                out.push_back(e);
        return out;
    }

    kvx::test::ScopedRoot root;
    KVX500_API::cControlRegisters500 map;
    RecordingBus bus;
    std::uint32_t cs = 0;
};

TEST_F(LO2, HMC833Tunings)
{
    LO2_HMC833LP6GE lo(bus, 112e6);
    lo.Initialize(nullptr);
    struct Case {
        double freq;
        std::uint32_t vco3, vco2, n;
        double divider;
        std::uint16_t scratch;
    };
    // N is the requested frequency times the divider over 112 MHz, rounded to nearest: 30 MHz * 62
    // / 112 MHz = 16.6 gives 17, and 2 GHz * 62 / 112 MHz = 1107.1 gives 1107. The scratch value
    // is the requested frequency in units of 100 kHz. The order of rows matters, because the 2 GHz
    // row inherits the divider 62 from the row before it.
    const Case cases[] = {
        {4.48e9, 0x40, 0xC1, 20, 0.5, 44800},
        {1.12e9, 0x51, 0x82, 20, 2.0, 11200},  // within 30 MHz of 1.12 GHz: the other gain
        {30e6, 0x51, 0xFE, 17, 62.0, 300},  // divide by 64 is 62
        {2e9, 0x51, 0xFE, 1107, 62.0, 20000},  // between 1.5 and 3 GHz the divider stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freq);
        bus.clear();
        lo.SetLOFreq(c.freq);
        EXPECT_EQ(lo.VcoRegister(3), c.vco3);
        EXPECT_EQ(lo.VcoRegister(2), c.vco2);
        EXPECT_EQ(lo.N(), c.n);
        EXPECT_DOUBLE_EQ(lo.OutputDivider(), c.divider);
        // The scratch cell is written last, after the chip's own words, and holds the requested
        // frequency even where N had to be rounded.
        EXPECT_EQ(bus.events.back(), (BusEvent {BusEvent::ScratchWrite, 18, c.scratch, {}}));
        if (c.freq != 2e9) {
            EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 112e6 * c.n / c.divider);
        }
    }
    bus.clear();
    lo.SetToHighFreq();
    // The two VCO registers go first, then a zero to VCO register 0, and N last, in register 3.
    EXPECT_EQ(bus.spiWords(cs), (Words {vcoWord(3, 0x40), vcoWord(2, 0xC1), vcoWord(0, 0), word(3, 20)}));
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 4.48e9);
    EXPECT_EQ(lo.LockWait(), 50u);
    EXPECT_FALSE(lo.PowerDown());

    // Frequencies no divider serves change nothing.
    bus.clear();
    for (double f : {std::nan(""), std::numeric_limits<double>::infinity(), -1e9, 0.0, 1e15})
        lo.SetLOFreq(f);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 4.48e9);
}

TEST_F(LO2, HMC833InitializeAndTheOverrideFile)
{
    {
        LO2_HMC833LP6GE lo(bus, 112e6);
        lo.Initialize(nullptr);
        const Words words = bus.spiWords(cs);
        // Stops the test here if there are too few words, since the range built below would
        // otherwise run past the end.
        ASSERT_GE(words.size(), 13u);
        // Only the fixed part of the sequence is compared. Register 3 gets 0x19, that is 25, at
        // first; N reads 20 afterwards because Initialize goes on to tune to 4.48 GHz.
        EXPECT_EQ(Words(words.begin(), words.begin() + 13),
                  (Words {word(1, 2), word(2, 1), word(3, 0x19), word(4, 0), word(5, 0), word(6, 0x0303CA),
                          word(7, 0x4D), word(8, 0xC1BEFF), word(9, 0x196C), word(10, 0x004046), word(11, 0x0F8061),
                          word(12, 0), word(15, 0x81)}));
        EXPECT_EQ(lo.N(), 20u);
    }
    // The R 2 line follows r 3 and is the value that remains. REG9 values are hexadecimal, so
    // 1000000 needs 25 bits, one more than a data word has, and the 20-digit R does not fit 64
    // bits.
    std::string text = "# R and REG9\n"
                       "\n"
                       "r 3\n"
                       "R 2\n"
                       "REG9 1A2B\n"
                       "R 0\n"
                       "R 99999999999999999999\n"
                       "REG9 1000000\n";
    text.append(300, 'x').append(" 1\n");
    writeFile(LO2_HMC833LP6GE::kOverrideFileName, text);
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO_OVERRIDES);
    bus.clear();
    LO2_HMC833LP6GE lo(bus, 112e6);
    lo.Initialize(nullptr);
    EXPECT_EQ(lo.R(), 2u);
    EXPECT_EQ(lo.Register(9), 0x1A2Bu);
    // Halving the reference to 56 MHz doubles N: 56 MHz * 40 / 0.5 = 4.48 GHz.
    EXPECT_EQ(lo.N(), 40u);  // 4.48 GHz with R 2
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 4.48e9);
    // Unparsable: the huge R and the long name, in both passes; refused: R 0 and a REG9 of 25 bits.
    EXPECT_EQ(logLines("Unable to parse"), 4);
    // Refusals appear once for each bad value, unlike the parse messages, which come once for each
    // pass.
    EXPECT_EQ(logLines("refused"), 2);
}

TEST_F(LO2, RegisterFilesWriteOnlyWithinTheImage)
{
    // The file name carries the frequency in whole hertz, and both columns are hexadecimal. Two
    // lines are good. Six are rejected: two register numbers far too large, 10 (16, one past the
    // last register), 25-bit data, a line that is no number, and a register without data.
    writeFile("LO2_4480000000.txt",
              "6 303CA\n"
              "# a comment\n"
              "\n"
              "0x7 0x4D\n"
              "FFFFFFFF 1\n"
              "ffffffffffffffffffff 1\n"
              "10 1\n"
              "3 1000000\n"
              "zz\n"
              "9\n");
    // 0x13 is the last register of the fixed PLL, and 0x14 is one past it.
    writeFile("LO2_1120000000.txt", "13 7\n14 7\n");
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_LO2_REG_FILES);

    LO2_HMC833LP6GE hmc833(bus, 112e6);
    hmc833.SetLOFreq(4.48e9);
    // With a register file in use, its words replace the computed tuning words; the scratch cell
    // and the reported frequency are still updated.
    EXPECT_EQ(bus.spiWords(cs), (Words {word(6, 0x303CA), word(7, 0x4D)}));
    EXPECT_EQ(bus.events.back(), (BusEvent {BusEvent::ScratchWrite, 18, 44800, {}}));
    EXPECT_DOUBLE_EQ(hmc833.GetLOFreq(), 4.48e9);
    EXPECT_EQ(logLines("Unable to parse"), 6);
    EXPECT_EQ(logLines("a comment"), 0);

    // 16 registers: 0x13 is past the image of this chip, inside that of the fixed PLL.
    bus.clear();
    KVX_API::GLOGGER().resetLog();
    hmc833.SetLOFreq(1.12e9);
    EXPECT_TRUE(bus.spiWords(cs).empty());
    EXPECT_EQ(logLines("Unable to parse"), 2);
    bus.clear();
    LO2_HMC704LP4E hmc704(bus, 112e6, 1.12e9, 4.48e9);
    hmc704.SetLOFreq(1.12e9);
    // The same file that gave the other chip nothing yields one word here, as 0x14 is still
    // rejected.
    EXPECT_EQ(bus.spiWords(cs), (Words {word(0x13, 7)}));
    EXPECT_EQ(hmc704.Register(0x13), 7u);

    // No file: a message and no write.
    bus.clear();
    KVX_API::GLOGGER().resetLog();
    hmc704.LoadRegisterOverrideFile(2e9);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(logLines("Unable to open file"), 1);
    hmc704.LoadRegisterOverrideFile(std::nan(""));
    EXPECT_TRUE(bus.events.empty());

    // Registers and data outside the chips' words are refused everywhere.
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    // The casts give both drivers one pointer type, which the braced list needs.
    for (KVX_API::iLO* lo : {static_cast<KVX_API::iLO*>(&hmc833), static_cast<KVX_API::iLO*>(&hmc704)}) {
        // The data comes first and the register second: register 20 is one past the larger image,
        // and 0x1000000 is the smallest data that needs 25 bits.
        lo->WriteLO2Register(1, 20);
        lo->WriteLO2Register(1, 0xFFFFFFFF);
        lo->WriteLO2Register(0x1000000, 1);
        EXPECT_EQ(lo->ReadLO2Register(20), 0u);
        EXPECT_EQ(lo->ReadLO2Register(0xFFFFFFFF), 0u);
    }
    // Register 16 is refused by this chip only, as the other one has it. For the VCO registers,
    // 0x20000 needs 18 bits, while the 24 data bits of register 5 leave 17 above the lowest seven.
    hmc833.WriteLO2Register(1, 16);
    hmc833.SetVcoRegister(1, 8);
    hmc833.SetVcoRegister(0x20000, 1);
    EXPECT_TRUE(bus.events.empty());

    bus.readback = true;
    // The stored answer is keyed by the chip select and the register part of the word, and holds
    // the data shifted by one as in a write. Both drivers use the same chip select, so both find
    // it.
    bus.shadows[{cs, 6u << 25}] = 0x303CAu << 1;
    EXPECT_EQ(hmc833.ReadLO2Register(6), 0x303CAu);
    EXPECT_EQ(hmc704.ReadLO2Register(6), 0x303CAu);
}

TEST_F(LO2, HMC704SwitchesThePathOnly)
{
    LO2_HMC704LP4E lo(bus, 112e6, 1.12e9, 4.48e9);
    lo.Initialize(nullptr);
    EXPECT_EQ(bus.spiWords(cs),
              (Words {word(0, 0x20), word(0, 0), word(1, 2), word(2, 2), word(6, 0x0307CA), word(7, 0x14D),
                      word(8, 0x01BEFF), word(9, 0x3FFF), word(10, 0x1800), word(11, 0x0781E1), word(12, 0),
                      word(15, 0x81), word(3, 0x14), word(4, 0), word(5, 0)}));
    // The switch is true for the 4.48 GHz path and false for the 1.12 GHz path, as the retune
    // below shows.
    EXPECT_EQ(bus.switches.at(BoardSwitch::LO2RFLowbandSelect), true);
    EXPECT_EQ(scratchWrites(18).back().value, 44800u);
    EXPECT_EQ(bus.events.back(), (BusEvent {BusEvent::ScratchWrite, 195, 50000, {}}));

    bus.clear();
    lo.SetLOFreq(1.12e9);
    // The whole event list is compared, which also proves that no serial word is sent: the PLL
    // stays as programmed and only the path changes.
    EXPECT_EQ(bus.events,
              (std::vector<BusEvent> {
                  {BusEvent::SwitchSet, static_cast<std::uint32_t>(BoardSwitch::LO2RFLowbandSelect), 0, {}},
                  {BusEvent::ScratchWrite, 18, 11200, {}}}));
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 1.12e9);

    bus.clear();
    // Just the two frequencies given to the constructor are accepted; for another one the path,
    // the scratch cell and the reported frequency stay as they were.
    lo.SetLOFreq(2e9);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 1.12e9);
    EXPECT_EQ(logLines("LO2_HMC704LP4E::SetLOFreq(2000000000Hz) - Invalid LO2 frequency"), 1);

    EXPECT_TRUE(lo.PowerDown());
    EXPECT_EQ(
        bus.events,
        (std::vector<BusEvent> {{BusEvent::SpiWord, cs, word(2, 16), {}}, {BusEvent::ScratchWrite, 195, 20000, {}}}));
    bus.clear();
    lo.PowerUp();
    // Powering up repeats the 15 words of Initialize and ends at 4.48 GHz, although 1.12 GHz was
    // selected before the power-down.
    EXPECT_EQ(bus.spiWords(cs).size(), 15u);
    EXPECT_DOUBLE_EQ(lo.GetLOFreq(), 4.48e9);

    // Suppressed writes touch only the image; the other serial format.
    bus.clear();
    lo.SetWritesSuppressed(true);
    lo.WriteLO2Register(0x1234, 4);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(lo.ReadLO2Register(4), 0x1234u);
    lo.SetWritesSuppressed(false);
    lo.SetOpenMode(false);
    lo.WriteLO2Register(0x1234, 4);
    // In this format the data starts at bit 8 and the register number at bit 3, giving 0x123420
    // here.
    EXPECT_EQ(bus.spiWords(cs), (Words {(0x1234u << 8) | (4u << 3)}));
}

}  // namespace
