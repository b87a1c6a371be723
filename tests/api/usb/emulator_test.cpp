// The emulated instrument as later tests rely on it: alias registers, SPI capture, pauses,
// flash pages with their CRC, the frame stream and its faults.
#include <chrono>
#include <cmath>
#include <numbers>

#include "api/frames/Producer.hpp"
#include "tests/api/usb/usb_test_util.hpp"

namespace {

using kvx::test::cfg500;
using kvx::test::with;
using KVX_API::RegisterPair;

class UsbEmulator : public kvx::test::UsbFixture {};

TEST_F(UsbEmulator, SetAndClearAliasesChangeOnlyTheirBits)
{
    auto& c = connected(cfg500());
    // Offset 0x8000 sets bits and 0x4000 clears them: 0x00F0 with 0x0003 set is 0x00F3, and
    // clearing 0x0030 leaves 0x00C3. Address 0x1010 lies outside the aliases and is written as it
    // stands.
    const RegisterPair w[] = {{0x0040, 0x00F0}, {0x8040, 0x0003}, {0x4040, 0x0030}, {0x1010, 0xBEEF}};
    ASSERT_TRUE(c.WriteRegisters(w, 4));
    EXPECT_EQ(inst().reg(0x40), 0x00C3);
    EXPECT_EQ(inst().reg(0x1010), 0xBEEF);
    RegisterPair r[2] = {{0x40, 0}, {0x1010, 0}};
    ASSERT_TRUE(c.ReadRegisters(r, 2));
    EXPECT_EQ(r[0].value, 0x00C3u);
    EXPECT_EQ(r[1].value, 0xBEEFu);
    // The log keeps one entry per pair sent, alias writes included, and not one per register
    // changed.
    EXPECT_EQ(inst().writeLog().size(), 4u);
}

TEST_F(UsbEmulator, SpiWordsPausesAndSyncMarks)
{
    auto& c = connected(cfg500());
    inst().setSpiReadback(0x0004, 0x00ABCDEF);
    // Registers 34 and 35 hold the low and high half of an SPI word, and the write to 32 sends it,
    // so it must come last. The value for 0x10F5 packs chip 6 above a count of 2; the next two
    // pairs are then data and not register writes, each address giving the upper 16 bits: 0x0012
    // and 0x3456 become 0x00123456.
    const RegisterPair w[] = {
        {34, 0x5678},           {35, 0x1234},     {32, 0x0004},  // one SPI word to chip select 4
        {0x10F5, (6 << 8) | 2}, {0x0012, 0x3456}, {0x0078, 0x9ABC},  // a block of two raw words for chip 6
        {0x10C3, 5000},         {0x10C3, 120},    {0x10BC, 0},
        {34, 0x0001},           {35, 0},          {32, 0x8004},  // read back through bit 15
    };
    ASSERT_TRUE(c.WriteRegisters(w, static_cast<int>(std::size(w))));
    EXPECT_EQ(inst().spiWords().at(4), (std::vector<std::uint32_t> {0x12345678}));
    EXPECT_EQ(inst().spiBlockWords().at(6), (std::vector<std::uint32_t> {0x00123456, 0x00789ABC}));
    // Pauses add up, 5000 + 120, and are counted separately from the SPI traffic around them.
    EXPECT_EQ(inst().pausedMicroseconds(), 5120u);
    EXPECT_EQ(inst().syncMarks(), 1u);
    // The read-back value 0x00ABCDEF is split over two registers, low half in 36 and high half in
    // 37.
    EXPECT_EQ(inst().reg(36), 0xCDEF);
    EXPECT_EQ(inst().reg(37), 0x00AB);
    EXPECT_EQ(inst().spiWords().at(4).size(), 1u);  // the read-back is not a write
}

TEST_F(UsbEmulator, CapabilityCellsFollowTheConfiguration)
{
    auto& c = connected(with(cfg500(), [](auto& x) {
        x.spiBlocks = 0;
        x.autoStep = 1;
    }));
    RegisterPair r[4] = {{0x10E8, 0}, {0x10F8, 0}, {0x10F6, 0}, {0x10EE, 0}};
    ASSERT_TRUE(c.ReadRegisters(r, 4));
    EXPECT_EQ(r[0].value, 1u);
    EXPECT_EQ(r[1].value, 1u);
    // Only 0x10F6 reads 0, which ties it to the SPI block setting that was switched off.
    EXPECT_EQ(r[2].value, 0u);
    EXPECT_EQ(r[3].value, 1u);
}

// Sends one flash-page write {256, crc, page, 128 words} as the host does.
bool writePage(KVX_API::cUSBController& c, std::uint16_t cmd, std::uint16_t page, const std::uint8_t* data,
               std::uint16_t crc)
{
    KVX_API::FX3Packet p;
    // The packet is built by hand, so the counter has to be both placed in word 0 and advanced
    // here; otherwise the next packet would carry the same number.
    p.words[0] = static_cast<std::uint16_t>(c.PacketCounter());
    c.SetPacketCounter(c.PacketCounter() + 1);
    p.words[2] = cmd;
    p.count = 3;
    for (std::uint16_t w : {std::uint16_t(256), crc, page})
        p.words[p.count++] = w;
    // Packs two bytes into each word, the lower address in the low byte, so the flash gets the
    // bytes back in their original order.
    for (int i = 0; i < 128; ++i)
        p.words[p.count++] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    p.words[p.count++] = 0xFFFF;
    // The length is in bytes and covers header and end mark, so it can be set only after the last
    // word is in: 3 + 3 + 128 + 1 = 135 words give 270.
    p.words[1] = static_cast<std::uint16_t>(2 * p.count);
    return c.xferPacket(p, false);
}

TEST_F(UsbEmulator, FlashPagesCheckTheirCrcAndBehaveLikeNor)
{
    auto& c = connected(cfg500());
    std::uint8_t page[256];
    for (int i = 0; i < 256; ++i)
        page[i] = static_cast<std::uint8_t>(0xF0 | (i & 0x0F));
    const std::uint16_t crc = c.FlashPageCrc(page);
    EXPECT_EQ(crc, kvx::emu::flashPageCrc(page));  // table and bitwise forms agree
    // One wrong bit in the checksum must stop the write. The page's first byte would be 0xF0, so
    // reading 0xFF shows that it is still erased.
    EXPECT_FALSE(writePage(c, 6, 10, page, static_cast<std::uint16_t>(crc ^ 1)));
    EXPECT_EQ(inst().flashPage(0, 10)[0], 0xFF);
    ASSERT_TRUE(writePage(c, 6, 10, page, crc));
    EXPECT_EQ(inst().flashPage(0, 10)[1], 0xF1);
    // Programming again only clears bits.
    std::uint8_t other[256];
    std::fill(std::begin(other), std::end(other), 0x3C);
    ASSERT_TRUE(writePage(c, 6, 10, other, c.FlashPageCrc(other)));
    // Flash can only turn ones into zeros without an erase, so the result is the AND of both
    // writes: 0xF1 & 0x3C = 0x30.
    EXPECT_EQ(inst().flashPage(0, 10)[1], 0x30);
    // MFC flash is separate.
    ASSERT_TRUE(writePage(c, 27, 10, page, crc));
    // Command 27 reaches the second flash, which takes 0xF1 unchanged although the same page of
    // the first one already holds 0x30.
    EXPECT_EQ(inst().flashPage(1, 10)[1], 0xF1);
    // Erasing sub-sector 0 (pages 0..15) of the system flash.
    KVX_API::FX3Packet p;
    p.words[0] = static_cast<std::uint16_t>(c.PacketCounter());
    c.SetPacketCounter(c.PacketCounter() + 1);
    p.words[2] = 10;
    p.words[3] = 0;
    p.words[4] = 0;
    p.words[5] = 0xFFFF;
    p.count = 6;
    // Six words of two bytes each, end mark included.
    p.words[1] = 12;
    ASSERT_TRUE(c.xferPacket(p, false));
    EXPECT_EQ(inst().flashPage(0, 10)[1], 0xFF);
    // Page 10 of the other flash must survive the erase, or the two stores would not be
    // independent.
    EXPECT_EQ(inst().flashPage(1, 10)[1], 0xF1);
}

TEST_F(UsbEmulator, FramesCarryTheToneAndAConsistentFooter)
{
    kvx::emu::TestSignal tone;
    tone.frequencyHz = 14e6;  // 1/8 of the sample rate
    tone.amplitude = 1000;
    auto& c = connected(with(cfg500(), [&](auto& x) { x.signal = tone; }));
    // The value 42 written to register 67 has to reappear in the frame footer, so it must be
    // written before the stream starts.
    const RegisterPair fd {67, 42};
    ASSERT_TRUE(c.WriteRegisters(&fd, 1));
    ASSERT_TRUE(startStream());
    auto* dev = c.UsbDevice();
    std::vector<std::uint8_t> buf(2 * kvx::emu::kFrameBytes);
    // The size goes in as the number of bytes wanted and comes back as the number received, which
    // is why it is set again before the second transfer.
    std::size_t n = buf.size();
    ASSERT_TRUE(dev->transfer(dev->dataIn(), buf.data(), n));
    ASSERT_EQ(n, buf.size());
    auto sample = [&](std::size_t frame, std::size_t i) {
        const std::uint8_t* p = buf.data() + frame * kvx::emu::kFrameBytes + 2 * i;
        return static_cast<std::int16_t>(p[0] | (p[1] << 8));
    };
    EXPECT_EQ(sample(0, 0), 1000);
    EXPECT_EQ(sample(0, 4), -1000);
    EXPECT_EQ(sample(0, 8), 1000);
    // Sample 8178 (first of frame 1) continues the phase: 8178 mod 8 = 2, cos(pi/2) = 0.
    EXPECT_EQ(sample(1, 0), 0);
    // The footer follows the 8178 samples of two bytes, so it begins at byte 16356 of the frame.
    const std::uint8_t* f1 = buf.data() + kvx::emu::kFrameBytes + 16356;
    EXPECT_EQ(f1[6] | (f1[7] << 8), 42);
    EXPECT_EQ(f1[8], 1);  // frame id
    std::uint64_t ts = 0;
    // The stamp is stored with its lowest byte first, so it is put together from byte 7 down to
    // byte 0.
    for (int k = 7; k >= 0; --k)
        ts = (ts << 8) | f1[20 + k];
    // The stamp counts samples: frame 1 begins right after the 8178 samples of frame 0.
    EXPECT_EQ(ts, 8178u);

    kvx::emu::TestSignal ramp;
    ramp.kind = kvx::emu::TestSignal::Kind::Ramp;
    inst().setSignal(ramp);
    n = buf.size();
    ASSERT_TRUE(dev->transfer(dev->dataIn(), buf.data(), n));
    // Only the step is compared, since the ramp need not start at 0 in the middle of a stream. The
    // cast keeps the step at 1 even where the signed sample wraps from 32767 to -32768.
    EXPECT_EQ(static_cast<std::uint16_t>(sample(0, 1) - sample(0, 0)), 1);
}

TEST_F(UsbEmulator, StreamFaultsShortTransferAndDrop)
{
    auto& c = connected(cfg500());
    ASSERT_TRUE(startStream());
    auto* dev = c.UsbDevice();
    std::vector<std::uint8_t> buf(16 * kvx::emu::kFrameBytes);
    kvx::usb::Overlapped ov;
    inst().shortNextDataTransfer();
    ASSERT_TRUE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
    ASSERT_TRUE(dev->waitOverlapped(dev->dataIn(), ov, 1000));
    std::size_t got = 0;
    // A short transfer still finishes as a success. Only the byte count shows the missing byte, so
    // a reader has to compare it with what was asked for.
    EXPECT_TRUE(dev->finishOverlapped(dev->dataIn(), ov, got));
    EXPECT_EQ(got, buf.size() - 1);

    // The limit lies 20 frames ahead. The first block of 16 fits below it, and the second would
    // need frames 17 to 32, so the device leaves inside that one.
    inst().dropAfterFrames(inst().framesDelivered() + 20);
    ASSERT_TRUE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
    ASSERT_TRUE(dev->waitOverlapped(dev->dataIn(), ov, 1000));
    EXPECT_TRUE(dev->finishOverlapped(dev->dataIn(), ov, got));
    // Starting and waiting still succeed for the block that is cut off; the loss shows only when
    // the transfer is finished.
    ASSERT_TRUE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
    ASSERT_TRUE(dev->waitOverlapped(dev->dataIn(), ov, 1000));
    EXPECT_FALSE(dev->finishOverlapped(dev->dataIn(), ov, got));  // the device left mid-block
    EXPECT_TRUE(KVX_API::Producer::IsDisconnected());
    EXPECT_EQ(KVX_API::Producer::DisconnectCode(), 3101);
    // Once the device is gone, new stream transfers are refused at the start, and the command path
    // fails as well.
    EXPECT_FALSE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
    EXPECT_FALSE(c.Echo());
}

// With real-time pacing a transfer completes only once the sample clock has made its
// frames: reading 64 frames takes at least their 4.67 ms of signal.
TEST_F(UsbEmulator, RealTimePacingHoldsFramesUntilTheyAreMade)
{
    auto& c = connected(cfg500());
    ASSERT_TRUE(startStream());
    auto* dev = c.UsbDevice();
    std::vector<std::uint8_t> buf(16 * kvx::emu::kFrameBytes);
    // Taken before pacing is turned on, so the measured time cannot come out shorter than the
    // paced part.
    const auto start = std::chrono::steady_clock::now();
    inst().setRealTimePacing(true);
    // Sixteen frames need about 1.17 ms of signal, so they cannot be ready immediately after
    // pacing begins.
    EXPECT_FALSE(inst().dataDue(buf.size()));
    const std::uint64_t before = inst().framesDelivered();
    for (int t = 0; t < 4; ++t) {
        kvx::usb::Overlapped ov;
        ASSERT_TRUE(dev->beginOverlapped(dev->dataIn(), buf.data(), buf.size(), ov));
        ASSERT_TRUE(dev->waitOverlapped(dev->dataIn(), ov, 5000));
        std::size_t got = 0;
        ASSERT_TRUE(dev->finishOverlapped(dev->dataIn(), ov, got));
        EXPECT_EQ(got, buf.size());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Four transfers of 16 frames; the exact count shows that pacing delays frames without losing
    // or repeating deliveries.
    EXPECT_EQ(inst().framesDelivered() - before, 64u);
    EXPECT_GE(took.count(), 64 * 8178 / 112e6);
    inst().setRealTimePacing(false);
    // Without pacing, data counts as due at once, whatever the sample clock has reached.
    EXPECT_TRUE(inst().dataDue(buf.size()));
}

}  // namespace
