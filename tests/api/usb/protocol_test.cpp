// The FX3 command protocol against the emulated instrument: golden request words, the
// exchange's failure rules, packet lengths, wait-for-lock state and overlapped writes.
#include <functional>
#include <string>

#include "kvx_status.h"
#include "tests/api/usb/usb_test_util.hpp"

namespace {

using KVX_API::cUSBController;
using KVX_API::FX3Packet;
using KVX_API::RegisterPair;
using Words = std::vector<std::uint16_t>;
// These tests send controller calls to an emulated instrument and compare the 16-bit words that
// went out, the return values and the count of exchanges the instrument saw. A request is a packet
// number, its own length in bytes, a command, the payload and a closing 0xFFFF. Most tests go
// through the controller's methods, while packet() builds raw requests for xferPacket so that bad
// commands and sizes can be tried. The packet counter and armed faults are state that lasts
// between calls, so tests set the counter, fault or baseline count after connecting and just
// before the call they check.
constexpr std::uint16_t N = 0x1234;  // packet number used for every golden request
// Closing word of every packet; it counts towards the length in word 1, so a bare command is 4
// words and carries 8.
constexpr std::uint16_t T = 0xFFFF;

class UsbProtocol : public kvx::test::UsbFixture {};

// One controller call and the whole request it must put on the wire, header and closing word
// included.
struct Golden {
    const char* name;
    std::function<void(cUSBController&)> send;
    Words expect;
};

TEST_F(UsbProtocol, GoldenRequestWords)
{
    // Ascending bytes make a swapped, skipped or repeated byte show up in the expected words.
    std::uint8_t page[256];
    for (int i = 0; i < 256; ++i)
        page[i] = static_cast<std::uint8_t>(i);
    // 5 leading words, 128 data words and the closing word are 134 words, hence the length 268.
    Words blockWrite {N, 268, 18, 3, 1};
    // Each pair of bytes becomes one word with the earlier byte low: i = 1 packs bytes 2 and 3 as
    // 0x0302.
    for (int i = 0; i < 128; ++i)
        blockWrite.push_back(static_cast<std::uint16_t>((2 * i) | ((2 * i + 1) << 8)));
    blockWrite.push_back(T);

    // Return values and outputs are ignored here, as only the request counts. Registers and values
    // are cut to their low 16 bits (0x18021 goes out as 0x8021, 0x10001 as 1), whereas the block
    // header's length is split low word first, 0x12345 becoming 0x2345, 0x0001. ReadAuxilliaryData
    // sends its two arguments in reverse order.
    const Golden cases[] = {
        {"Run", [](auto& c) { c.Run(); }, {N, 8, 1, T}},
        {"Stop", [](auto& c) { c.Stop(); }, {N, 8, 2, T}},
        {"GetVersion",
         [](auto& c) {
             std::uint8_t a, b;
             c.GetVersion(&a, &b);
         },
         {N, 8, 3, T}},
        {"ReadRegisters",
         [](auto& c) {
             RegisterPair r[2] = {{0x10, 0}, {0x18021, 0}};
             c.ReadRegisters(r, 2);
         },
         {N, 14, 4, 2, 0x0010, 0x8021, T}},
        {"WriteRegisters",
         [](auto& c) {
             RegisterPair r[2] = {{0x8005, 3}, {0x4005, 0x10001}};
             c.WriteRegisters(r, 2);
         },
         {N, 18, 5, 2, 0x8005, 3, 0x4005, 1, T}},
        {"Set3_3VEn on", [](auto& c) { c.Set3_3VEn(true); }, {N, 14, 13, 1, 22, 1, T}},
        {"Set3_3VEn off", [](auto& c) { c.Set3_3VEn(false); }, {N, 14, 13, 1, 22, 0, T}},
        {"Echo", [](auto& c) { c.Echo(); }, {N, 8, 22, T}},
        {"GetPOST",
         [](auto& c) {
             int n;
             std::uint32_t codes[4];
             c.GetPOST(&n, codes, 4);
         },
         {N, 8, 23, T}},
        {"ChangeControllerMode", [](auto& c) { c.ChangeControllerMode(1); }, {N, 10, 11, 1, T}},
        {"EraseBlockData", [](auto& c) { c.EraseBlockData(3); }, {N, 10, 20, 3, T}},
        {"WriteBlockDataHeader",
         [](auto& c) { c.WriteBlockDataHeader(3, 0xBEEF, 0x12345); },
         {N, 16, 16, 3, 0xBEEF, 0x2345, 0x0001, T}},
        {"ReadBlockDataHeader",
         [](auto& c) {
             std::uint16_t crc;
             std::uint32_t len;
             c.ReadBlockDataHeader(3, &crc, &len);
         },
         {N, 10, 17, 3, T}},
        {"WriteBlockData", [&](auto& c) { c.WriteBlockData(3, 1, page); }, blockWrite},
        {"ReadBlockData",
         [](auto& c) {
             std::uint8_t d[256];
             c.ReadBlockData(3, 1, d);
         },
         {N, 12, 19, 3, 1, T}},
        {"ReadAuxilliaryData",
         [](auto& c) {
             std::vector<std::uint16_t> out;
             c.ReadAuxilliaryData(0x1F, 0, out);
         },
         {N, 12, 25, 0, 0x1F, T}},
    };
    auto& c = connected(kvx::test::cfg300());
    for (const auto& g : cases) {
        SCOPED_TRACE(g.name);
        // The counter moves with each packet, so it is put back for each case; otherwise only the
        // first would start with N.
        c.SetPacketCounter(N);
        g.send(c);
        EXPECT_EQ(lastWire(), g.expect);
        EXPECT_EQ(c.PacketCounter(), N + 1u);  // one packet, one number
    }
}

TEST_F(UsbProtocol, ModeIsAlwaysFlashModeOnThe500Family)
{
    auto& c = connected(kvx::test::cfg500());
    c.SetPacketCounter(N);
    c.ChangeControllerMode(0);
    // The argument was 0, yet the payload word is 1: on this configuration the caller's mode does
    // not reach the wire.
    EXPECT_EQ(lastWire(), (Words {N, 10, 11, 1, T}));
}

TEST_F(UsbProtocol, PacketNumbersWrap)
{
    auto& c = connected(kvx::test::cfg300());
    c.SetPacketCounter(65535);
    // Echo must also succeed at the wrap, so the response to number 65535 and the one to 0 both
    // have to be accepted.
    EXPECT_TRUE(c.Echo());
    EXPECT_EQ(lastWire()[0], 65535);
    EXPECT_TRUE(c.Echo());
    EXPECT_EQ(lastWire()[0], 0);
}

// A raw packet {number, 2 x words, command, payload..., 0xFFFF}.
FX3Packet packet(cUSBController& c, std::uint16_t cmd, Words payload = {})
{
    FX3Packet p;
    p.words[0] = static_cast<std::uint16_t>(c.PacketCounter());
    // xferPacket gets a finished packet, so the helper takes the number and advances the counter
    // itself.
    c.SetPacketCounter(c.PacketCounter() + 1);
    p.words[2] = cmd;
    // Word 1 is skipped for now, because the length is known only once the payload and closing
    // word are in.
    p.count = 3;
    for (auto w : payload)
        p.words[p.count++] = w;
    p.words[p.count++] = T;
    // A payload of 509 words gives 3 + 509 + 1 = 513 words, so the length is 1,026.
    p.words[1] = static_cast<std::uint16_t>(2 * p.count);
    return p;
}

// A fault to arm, the raw command to send, and the two results: what xferPacket returns and
// whether the instrument counted an exchange.
struct FailureRule {
    const char* name;
    std::function<void(kvx::emu::EmulatedInstrument&)> fault;
    std::uint16_t command;
    bool waitLock;
    bool expect;
    bool reachesDevice;
};

TEST_F(UsbProtocol, ExchangeFailureRules)
{
    using I = kvx::emu::EmulatedInstrument;
    // A failed OUT transfer leaves the exchange count alone, but a failed IN transfer does not,
    // since the request had already arrived. The rows named ignorable still expect false from
    // xferPacket. A stale response fails command 3 but not Echo, and code 29 passes only when
    // waitLock is set.
    const FailureRule rules[] = {
        {"success", [](I&) {}, 3, false, true, true},
        {"command 0 refused", [](I&) {}, 0, false, false, false},
        {"command 31 refused", [](I&) {}, 31, false, false, false},
        {"OUT transfer fails", [](I& i) { i.failNextOut(); }, 3, false, false, false},
        {"IN transfer fails", [](I& i) { i.failNextIn(); }, 3, false, false, true},
        {"no response", [](I& i) { i.swallowNextResponse(); }, 3, false, false, true},
        {"wrong packet number", [](I& i) { i.wrongPacketNumber(); }, 3, false, false, true},
        {"stale response", [](I& i) { i.queueStaleResponse(); }, 3, false, false, true},
        {"stale response on Echo", [](I& i) { i.queueStaleResponse(); }, 22, false, true, true},
        {"firmware error", [](I& i) { i.setCommandError(3, 7); }, 3, false, false, true},
        {"ignorable error 1", [](I& i) { i.setCommandError(3, 1); }, 3, false, false, true},
        {"ignorable error 25", [](I& i) { i.setCommandError(3, 25); }, 3, false, false, true},
        {"ignorable error 31", [](I& i) { i.setCommandError(3, 31); }, 3, false, false, true},
        {"ignorable error 65535", [](I& i) { i.setCommandError(3, 65535); }, 3, false, false, true},
        {"lock time-out without wait-lock", [](I& i) { i.setCommandError(3, 29, 5); }, 3, false, false, true},
        {"lock time-out with wait-lock", [](I& i) { i.setCommandError(3, 29, 5); }, 3, true, true, true},
    };
    for (const auto& r : rules) {
        SCOPED_TRACE(r.name);
        auto& c = connected(kvx::test::cfg300());
        // Taken after connecting, so traffic from the connection is not counted; the fault is
        // armed later still, so that it meets the packet under test.
        const std::size_t before = inst().exchangeCount();
        r.fault(inst());
        FX3Packet p = packet(c, r.command);
        EXPECT_EQ(c.xferPacket(p, r.waitLock), r.expect);
        EXPECT_EQ(inst().exchangeCount() > before, r.reachesDevice);
    }
}

TEST_F(UsbProtocol, OversizedRequestIsRefusedBeforeAnyTransfer)
{
    auto& c = connected(kvx::test::cfg300());
    const std::size_t before = inst().exchangeCount();
    FX3Packet p = packet(c, 5, Words(509, 0));  // 513 words: 1,026 bytes on a 1,024-byte link
    EXPECT_FALSE(c.xferPacket(p, false));
    EXPECT_EQ(inst().exchangeCount(), before);
    // The same count without extended packets is refused by WriteRegisters' packet too.
    std::vector<RegisterPair> pairs(254, RegisterPair {0x10, 1});
    // Each pair takes two words beside five fixed ones: 254 pairs are 513 words, or 1,026 bytes,
    // while 253 are 1,022 and fit.
    EXPECT_FALSE(c.WriteRegisters(pairs.data(), 254));
    EXPECT_EQ(inst().exchangeCount(), before);
    EXPECT_TRUE(c.WriteRegisters(pairs.data(), 253));
}

TEST_F(UsbProtocol, OutTransferLengthFollowsTheRequestLength)
{
    auto& c = connected(kvx::test::cfg500());
    ASSERT_TRUE(c.ExtendedPackets());
    std::vector<RegisterPair> pairs(765, RegisterPair {0x10, 1});
    ASSERT_TRUE(c.WriteRegisters(pairs.data(), 253));  // 1,022 bytes
    EXPECT_EQ(inst().lastOutBytes().size(), 1022u);
    ASSERT_TRUE(c.WriteRegisters(pairs.data(), 254));  // 1,026 bytes: a full-length transfer
    // Above 1,024 bytes the transfer no longer follows the request: 1,026 bytes go out as 3,072,
    // the same as for 765 pairs.
    EXPECT_EQ(inst().lastOutBytes().size(), 3072u);
    ASSERT_TRUE(c.WriteRegisters(pairs.data(), 765));
    EXPECT_EQ(inst().lastOutBytes().size(), 3072u);
    // The first payload word is the register count, which shows that all 765 pairs were announced
    // in one packet.
    EXPECT_EQ(inst().requests().back().payload[0], 765);
}

TEST_F(UsbProtocol, RegisterCountsBeyondThePacketBufferAreRefused)
{
    auto& c = connected(kvx::test::cfg500());
    // Larger than any count below, so the refusals concern the packet size and not the caller's
    // array.
    std::vector<RegisterPair> pairs(2000, RegisterPair {0x10, 1});
    const std::size_t before = inst().exchangeCount();
    // One pair too many: 765 pairs make 1,535 words (3,070 bytes), 766 make 1,537 (3,074), over
    // the 3,072-byte transfer.
    EXPECT_FALSE(c.WriteRegisters(pairs.data(), 766));
    EXPECT_FALSE(c.WriteRegisters(pairs.data(), -1));
    EXPECT_FALSE(c.WriteRegisters(nullptr, 3));
    // A read needs one word per register, so its limit is 1,531: 1,532 + 5 words are 3,074 bytes.
    EXPECT_FALSE(c.ReadRegisters(pairs.data(), 1532));
    EXPECT_FALSE(c.ReadRegisters(pairs.data(), -5));
    EXPECT_EQ(inst().exchangeCount(), before);
    EXPECT_TRUE(c.ReadRegisters(pairs.data(), 0));  // no packet at all
    EXPECT_EQ(inst().exchangeCount(), before);
}

TEST_F(UsbProtocol, WaitForLockState)
{
    auto& c = connected(kvx::test::cfg500());
    EXPECT_FALSE(c.GetWaitForLockStatus());
    EXPECT_EQ(c.GetWaitForLockValue(), 0);
    // The 0x10CE cell is what makes a write update the lock state; its place in the list is second
    // here.
    const RegisterPair lockWait[2] = {{0x10, 1}, {0x10CE, 0x0007}};

    EXPECT_TRUE(c.WriteRegisters(lockWait, 2));
    EXPECT_TRUE(c.GetWaitForLockStatus());
    EXPECT_EQ(c.GetWaitForLockValue(), 0);

    inst().setLockTimeout(0x0005);
    EXPECT_TRUE(c.WriteRegisters(lockWait, 2));  // the exchange succeeds; the state tells
    EXPECT_FALSE(c.GetWaitForLockStatus());
    EXPECT_EQ(c.GetWaitForLockValue(), 0x0005);

    inst().setCommandError(5, 7);
    EXPECT_FALSE(c.WriteRegisters(lockWait, 2));
    EXPECT_FALSE(c.GetWaitForLockStatus());
    // Any failure other than the lock time-out leaves 65535 as the value, so it can be told from a
    // time-out's own value.
    EXPECT_EQ(c.GetWaitForLockValue(), 65535);

    // A write without the lock-wait cell leaves the state alone.
    inst().clearCommandErrors();
    inst().setLockTimeout(0);
    // Puts the status back to true first, so that a change made by the failing plain write would
    // be seen.
    EXPECT_TRUE(c.WriteRegisters(lockWait, 2));
    const RegisterPair plain {0x10, 2};
    // A plain write may go out as command 5 or as the overlapped 30, so both are made to fail.
    inst().setCommandError(5, 29, 9);
    inst().setCommandError(30, 29, 9);
    EXPECT_FALSE(c.WriteRegisters(&plain, 1));
    EXPECT_TRUE(c.GetWaitForLockStatus());
}

TEST_F(UsbProtocol, OverlappedWriteCommandRules)
{
    struct Case {
        const char* name;
        std::vector<RegisterPair> pairs;
        std::uint64_t options;
        std::uint16_t command;
    };
    const Case cases[] = {
        {"plain writes", {{0x10, 1}, {0x8010, 2}}, 0, 30},
        {"lock wait", {{0x10, 1}, {0x10CE, 2}}, 0, 5},
        {"sync mark", {{0x10BC, 0}, {0x10, 2}}, 0, 5},
        {"option forces command 5", {{0x10, 1}}, KVX_API::DISABLE_WRITE_REGISTER_OVERLAPPED, 5},
        // Two raw SPI words follow the 0x10F5 header; their high halves are not addresses.
        {"raw words are not inspected", {{0x10F5, 0x0602}, {0x10CE, 0x1234}, {0x10BC, 0x5678}, {0x10, 1}}, 0, 30},
    };
    auto& c = connected(kvx::test::cfg500());
    ASSERT_TRUE(c.OverlappedWrites());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Set for every row, so the option that forces command 5 does not carry over into the next
        // one.
        options(k.options);
        ASSERT_TRUE(c.WriteRegisters(k.pairs.data(), static_cast<int>(k.pairs.size())));
        EXPECT_EQ(inst().requests().back().command, k.command);
    }
    // The 300 family never gets overlapped writes, even when its firmware offers them.
    options(0);
    auto& c300 = connected(kvx::test::with(kvx::test::cfg300(), [](auto& c) { c.overlappedWrites = 1; }));
    EXPECT_FALSE(c300.OverlappedWrites());
    const RegisterPair one {0x10, 1};
    // The same kind of plain write goes out as command 30 on the 500 configuration.
    ASSERT_TRUE(c300.WriteRegisters(&one, 1));
    EXPECT_EQ(inst().requests().back().command, 5);
}

}  // namespace
