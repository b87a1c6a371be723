// The GNSS receiver driver on the emulated instrument's GNSS module: commands with their
// checksums as the module receives them, the transmit time limit, line reassembly from
// the receive register, and the answers while the receiver is off.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "family500/hw/board500.hpp"
#include "platform/clock.hpp"
#include "rfcontrol/drivers/GPS_SL869v2.hpp"
#include "tests/rfcontrol/rf_test_util.hpp"

namespace {

using namespace kvx::rftest;
using KVX_API::GPS_SL869v2;
namespace b = KVX500_API::board;

// These tests drive a GPS_SL869v2 against the emulated instrument, send commands or queue receive
// words, then compare the transmitted words, the registers and the driver's answers with fixed
// values. Text crosses the module's registers two characters to a 16-bit word, first character in
// the high byte, and a 0 word closes each message. Transmitted words pile up in the instrument, so
// a test clears them before it checks a further command. Each test builds its own driver, because
// the driver keeps state: the enable flag, the chosen settings and a character left over from the
// last received word.
std::uint16_t word(char hi, char lo)
{
    // Going through unsigned char keeps a character above 0x7F from sign-extending into the other
    // half. 'A' and 'B' give 0x4142.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(hi) << 8 | static_cast<unsigned char>(lo));
}

class GpsDriver : public RfFixture {
protected:
    void SetUp() override
    {
        RfFixture::SetUp();
        options(0);
        make(1, 7);
    }
    // The text the module received since the last clear, and whether it ended with a 0 word.
    std::string received() { return inst().gnssTransmittedText(); }
    bool endsWithZeroWord()
    {
        const auto words = inst().gnssTransmitted();
        // The empty check comes first because back() on an empty vector is undefined.
        return !words.empty() && words.back() == 0;
    }
};

TEST_F(GpsDriver, CommandsCarryTheirChecksums)
{
    GPS_SL869v2 gps(rf());
    gps.SetEnable(true);
    EXPECT_NE(inst().reg(b::kGnssControlReg) & (1u << b::kGnssEnableBit), 0);
    EXPECT_NE(inst().reg(reg::Trigger) & 0x82, 0) << "1PPS enabled and taken from the receiver";

    // The order of the rows matters: the getters after the loop expect the last satellite system,
    // 5, and the last mask, 0x41. That mask has two bits set and its text has two fields of 1,
    // while 0x4000 and 0 both give the single field -1.
    const struct {
        const char* name;
        std::function<bool()> command;
        const char* text;
    } rows[] = {
        {"SetSatSystem(1)", [&] { return gps.SetSatSystem(1); }, "$PMTK353,1,1,0,0,0*2B\r\n"},
        {"SetSatSystem(5)", [&] { return gps.SetSatSystem(5); }, "$PMTK353,0,0,0,0,1*2A\r\n"},
        {"SetEnableOutputNavMessages(0x4000)", [&] { return gps.SetEnableOutputNavMessages(0x4000); },
         "$PMTK314,-1*04\r\n"},
        {"SetEnableOutputNavMessages(0)", [&] { return gps.SetEnableOutputNavMessages(0); }, "$PMTK314,-1*04\r\n"},
        {"SetEnableOutputNavMessages(0x41)", [&] { return gps.SetEnableOutputNavMessages(0x41); },
         "$PMTK314,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0*28\r\n"},
        {"QueryRxFirmwareVersion", [&] { return gps.QueryRxFirmwareVersion(); }, "$PMTK605*31\r\n"},
        {"SetSyncPPSNMEA(true)", [&] { return gps.SetSyncPPSNMEA(true); }, "$PMTK255,1*2D\r\n"},
    };
    for (const auto& row : rows) {
        // Without this, received() would also return the text of the rows before.
        inst().clearGnssTransmitted();
        EXPECT_TRUE(row.command()) << row.name;
        EXPECT_EQ(received(), row.text) << row.name;
        EXPECT_TRUE(endsWithZeroWord()) << row.name;
    }
    std::uint32_t value = 0;
    EXPECT_TRUE(gps.GetSatSystem(&value));
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(gps.GetEnableOutputNavMessages(&value));
    EXPECT_EQ(value, 0x41u);

    // A mask of bits the receiver does not know sends nothing.
    inst().clearGnssTransmitted();
    EXPECT_FALSE(gps.SetEnableOutputNavMessages(0x80));
    EXPECT_TRUE(inst().gnssTransmitted().empty());
    EXPECT_TRUE(gps.GetEnableOutputNavMessages(&value));
    EXPECT_EQ(value, 0x41u) << "the refused mask is not kept";

    // The checksum is the XOR of the characters between $ and *, in two hex digits. For PMTK605,
    // PMTK gives 0x02, then 6, 0 and 5 take it to 0x34, 0x04 and 0x31.
    std::string text = "$PMTK605";
    GPS_SL869v2::AddChecksum(text);
    EXPECT_EQ(text, "$PMTK605*31\r\n") << "the star is added when missing";
}

TEST_F(GpsDriver, TextGoesOutTwoCharactersAWordThenAZeroWord)
{
    GPS_SL869v2 gps(rf());
    // SendControlMessage works here without SetEnable(true), unlike SetSatSystem, which refuses
    // while the receiver is off.
    EXPECT_TRUE(gps.SendControlMessage("ABCDEFGHI", 1000000));
    // Nine characters fill four words and leave 'I' with a zero low byte. The closing 0 word still
    // follows, so a reader sees the same ending for odd and even lengths.
    EXPECT_EQ(
        inst().gnssTransmitted(),
        (std::vector<std::uint16_t> {word('A', 'B'), word('C', 'D'), word('E', 'F'), word('G', 'H'), word('I', 0), 0}));
}

TEST_F(GpsDriver, TransmitFullRunsOutOfTimeAndEndsWithAZeroWord)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    GPS_SL869v2 gps(rf());
    // The flag stays set for the whole test, so both sends below meet a full transmitter.
    inst().setGnssTransmitFull(true);
    const auto start = clock.steadyNow();
    // The limit is in microseconds: 5000 is the 5 ms measured below. No characters go out, but the
    // 0 word does. Nothing in the test moves the manual clock, so the driver's own waiting must
    // advance it.
    EXPECT_FALSE(gps.SendControlMessage("ABCD", 5000));
    EXPECT_EQ(inst().gnssTransmitted(), (std::vector<std::uint16_t> {0}));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start).count(), 5);
    // A time limit of 0 does not wait.
    inst().clearGnssTransmitted();
    EXPECT_TRUE(gps.SendControlMessage("AB", 0));
    EXPECT_EQ(inst().gnssTransmitted(), (std::vector<std::uint16_t> {word('A', 'B'), 0}));
}

TEST_F(GpsDriver, LinesAreReassembledWithTheHeldCharacter)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    GPS_SL869v2 gps(rf());
    // The line feed ends the first line in the middle of a word, so 'D' has to be held for the
    // next call. The first carriage return shares a word with 'C' and stays in the text; the
    // second shares one with its line feed and is dropped.
    inst().queueGnssReceive({word('A', 'B'), word('C', '\r'), word('\n', 'D'), word('E', 'F'), word('\r', '\n')});
    char line[32] = "";
    gps.RetrieveDataMessage(line, sizeof line, 100000);
    EXPECT_STREQ(line, "ABC\r");
    line[0] = '\0';
    gps.RetrieveDataMessage(line, sizeof line, 100000);
    EXPECT_STREQ(line, "DEF");
    // Nothing waiting: the time limit ends the call with the buffer as it was.
    std::strcpy(line, "x");
    gps.RetrieveDataMessage(line, sizeof line, 3000);
    EXPECT_STREQ(line, "x");
}

TEST_F(GpsDriver, ALineLongerThanTheBufferNeverOverrunsIt)
{
    GPS_SL869v2 gps(rf());
    // Forty words make 80 characters. A size of 8 keeps 7 of them, and the other 73 must not turn
    // up in the next line.
    std::vector<std::uint16_t> words(40, word('Z', 'Z'));
    words.push_back(word('\r', '\n'));
    words.push_back(word('O', 'K'));
    words.push_back(word('\r', '\n'));
    inst().queueGnssReceive(words);
    char buffer[16];
    // The array is twice the size passed to the driver, so a '#' at index 8 shows that the first
    // byte past the limit was left alone.
    std::memset(buffer, '#', sizeof buffer);
    buffer[0] = '\0';
    gps.RetrieveDataMessage(buffer, 8, 100000);
    EXPECT_STREQ(buffer, "ZZZZZZZ") << "size - 1 characters and the terminator";
    EXPECT_EQ(buffer[8], '#');
    buffer[0] = '\0';
    gps.RetrieveDataMessage(buffer, 8, 100000);
    EXPECT_STREQ(buffer, "OK") << "the rest of the long line was dropped";
    // Sizes that leave no room change at most the first byte.
    buffer[0] = 'q';
    // Size 1 has room for the terminator alone; size 0 has room for nothing, so even the first
    // byte stays.
    gps.RetrieveDataMessage(buffer, 1, 1000);
    EXPECT_EQ(buffer[0], '\0');
    buffer[0] = 'q';
    gps.RetrieveDataMessage(buffer, 0, 1000);
    EXPECT_EQ(buffer[0], 'q');
}

TEST_F(GpsDriver, DisabledReceiverRefusesCommands)
{
    GPS_SL869v2 gps(rf());
    EXPECT_FALSE(gps.GetEnable());
    // The starting 7 shows that a refused getter still writes its output: 0 for the satellite
    // system and 0x8000 for the message mask.
    std::uint32_t value = 7;
    EXPECT_FALSE(gps.GetSatSystem(&value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(gps.GetEnableOutputNavMessages(&value));
    EXPECT_EQ(value, 0x8000u);
    EXPECT_FALSE(gps.SetSatSystem(1));
    EXPECT_FALSE(gps.QueryRxFirmwareVersion());
    EXPECT_TRUE(inst().gnssTransmitted().empty());

    // Antenna power, the reset line and the all-messages switch do not depend on the receiver
    // being enabled.
    gps.SetAntennaPower(true);
    EXPECT_TRUE(gps.GetAntennaPower());
    gps.ResetIO(true);
    EXPECT_NE(inst().reg(b::kGnssControlReg) & (1u << b::kGnssResetBit), 0);
    gps.ResetIO(false);
    EXPECT_EQ(inst().reg(b::kGnssControlReg) & (1u << b::kGnssResetBit), 0);
    bool all = true;
    EXPECT_TRUE(gps.SetEnableAllNavMessagesInDataStream(true));
    EXPECT_TRUE(gps.GetEnableAllNavMessagesInDataStream(&all));
    EXPECT_TRUE(all);
    // The enable state is read from the instrument once, then cached.
    inst().setReg(b::kGnssControlReg, 1u << b::kGnssEnableBit);
    // This object cached false at its first GetEnable, so it misses the register change; a new
    // object has no cached state and reads the bit.
    EXPECT_FALSE(gps.GetEnable());
    GPS_SL869v2 fresh(rf());
    EXPECT_TRUE(fresh.GetEnable());
}

}  // namespace
