// SPI words and blocks of SPI words: single words through the data and chip-select
// registers, blocks behind a 0x10F5 header that never straddle two packets, and the
// read-back of a chip register.
#include "tests/rfcontrol/rf_test_util.hpp"

namespace {

using namespace kvx::rftest;

class RfSpi : public RfFixture {
protected:
    // Every block header of every packet has all its words in that same packet.
    static void expectBlocksWhole(const std::vector<Packet>& packets)
    {
        // The low byte of a header's value is its word count. A header at index 0 announcing 60
        // words therefore needs a packet of at least 61 pairs. After a header the index jumps over
        // its words, so a data word whose upper half happens to be 0x10F5 is not taken for another
        // header.
        for (std::size_t p = 0; p < packets.size(); ++p) {
            const Packet& pk = packets[p];
            for (std::size_t i = 0; i < pk.size(); ++i) {
                if (pk[i].first != 0x10F5)
                    continue;
                const std::size_t n = pk[i].second & 0xFF;
                EXPECT_LE(i + n, pk.size() - 1) << "block of packet " << p << " at " << i << " straddles";
                i += n;
            }
        }
    }
    // Each word is different, so a lost, repeated or swapped word shows up in a comparison. The
    // upper half starts at 0x00A5, well away from the 0x10F5 of a header.
    static std::vector<std::uint32_t> words(std::size_t n)
    {
        std::vector<std::uint32_t> w(n);
        for (std::size_t i = 0; i < n; ++i)
            w[i] = 0x00A50000u + static_cast<std::uint32_t>(i);
        return w;
    }
};

TEST_F(RfSpi, SingleWordGoesThroughDataAndChipSelectRegisters)
{
    auto& rf = make(1);
    EXPECT_TRUE(rf.spiWriteRegister(0x40, 0x12345678));
    // The order is part of the check: the low half, the high half, and the chip select only once
    // both halves are in place.
    EXPECT_EQ(writes(), (std::vector<Pair> {{reg::SpiLow, 0x5678}, {reg::SpiHigh, 0x1234}, {reg::SpiCs, 0x40}}));
    EXPECT_EQ(inst().spiWords().at(0x40), (std::vector<std::uint32_t> {0x12345678}));
}

TEST_F(RfSpi, BlocksTravelBehindTheirHeaderInsideATransactionOnly)
{
    auto& rf = make(1);
    ASSERT_TRUE(rf.IsSPIBlockSupported());
    const std::vector<std::uint32_t> w {0x11112222, 0x33334444, 0x55556666};
    rf.spiWriteRegisterQueue(6, 0x40, w);  // no transaction: single words
    EXPECT_EQ(inst().spiWords().at(0x40), w);
    // Three words at three register writes each, and without a transaction every write travels in
    // a packet of its own.
    EXPECT_EQ(writePackets().size(), 9u);

    mark();
    rf.openTransaction();
    rf.spiWriteRegisterQueue(6, 0x40, w);
    rf.closeTransaction();
    // The header value 0x0603 is block number 6 and three words. In a block each word fills one
    // pair with its upper half first, unlike the single-word route, which sends the low half
    // first.
    EXPECT_EQ(writePackets(),
              (std::vector<Packet> {{{0x10F5, 0x0603}, {0x1111, 0x2222}, {0x3333, 0x4444}, {0x5555, 0x6666}}}));
    EXPECT_EQ(inst().spiBlockWords().at(6), w);
}

TEST_F(RfSpi, FirmwareWithoutBlocksGetsSingleWords)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.spiBlocks = 0;
    auto& rf = make(1, 5, true, cfg);
    EXPECT_FALSE(rf.IsSPIBlockSupported());
    rf.openTransaction();
    rf.spiWriteRegisterQueue(6, 0x40, words(4));
    rf.closeTransaction();
    const auto packets = writePackets();
    ASSERT_EQ(packets.size(), 1u);
    // Four words at three pairs each; the open transaction gathers them into one packet, but no
    // header appears.
    EXPECT_EQ(packets[0].size(), 12u);
    EXPECT_EQ(inst().spiWords().at(0x40), words(4));
}

// The 200 queued writes leave room for 53 pairs, and the block needs 61 with its header. It must
// move whole to the second packet, where the header value 0x063C stands for block number 6 and 60
// words.
TEST_F(RfSpi, BlockThatWouldNotFitStartsTheNextPacket)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.extendedPackets = 0;  // 253 pairs a packet
    auto& rf = make(1, 5, true, cfg);
    rf.openTransaction();
    for (int i = 0; i < 200; ++i)
        rf.writeRegister(0x200, static_cast<std::uint32_t>(i));
    rf.spiWriteRegisterQueue(6, 0x40, words(60));
    rf.closeTransaction();
    const auto packets = writePackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 200u);
    EXPECT_EQ(packets[1].size(), 61u);
    EXPECT_EQ(packets[1][0], (Pair {0x10F5, 0x063C}));
    expectBlocksWhole(packets);
    EXPECT_EQ(inst().spiBlockWords().at(6), words(60));
}

// Two limits apply: the count byte of a header ends at 255, and a block must fit its packet along
// with its header. So 300 words become 255 + 45 with two headers, 302 pairs in all. On small
// packets 600 words become 252 + 252 + 96, each with one header.
TEST_F(RfSpi, LongBlocksAreSplitIntoBlocksThatFit)
{
    struct Case {
        std::uint16_t extended;
        std::size_t words;
        std::vector<std::size_t> packetSizes;
    };
    const Case cases[] = {
        // 300 words: more than one header can announce; two blocks in one packet.
        {0xFFFF, 300, {255 + 1 + 45 + 1}},
        // 600 words on 253-pair packets: 252 words a block, each block its own packet.
        {0, 600, {253, 253, 97}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        kvx::emu::InstrumentConfig cfg;
        cfg.extendedPackets = c.extended;
        // A fresh instrument per case, so the block words compared below come from this case
        // alone.
        auto& rf = make(1, 5, true, cfg);
        rf.openTransaction();
        rf.spiWriteRegisterQueue(10, 0x400, words(c.words));
        rf.closeTransaction();
        const auto packets = writePackets();
        std::vector<std::size_t> sizes;
        for (const auto& p : packets)
            sizes.push_back(p.size());
        EXPECT_EQ(sizes, c.packetSizes);
        expectBlocksWhole(packets);
        EXPECT_EQ(inst().spiBlockWords().at(10), words(c.words));
    }
}

TEST_F(RfSpi, ReadbackOfAChipRegisterRestoresTheCallersTransactionState)
{
    auto& rf = make(1);
    inst().setSpiReadback(0x40, 0xABCD1234);
    for (bool open : {false, true}) {
        SCOPED_TRACE(open);
        mark();
        if (open)
            rf.openTransaction();
        EXPECT_EQ(rf.readbackSPIShadowRegister(0x40, 0x00020001), 0xABCD1234u);
        // Checked before the transaction is closed, so in the second round this also shows that
        // the read-back sends its own writes at once instead of leaving them queued. The word
        // 0x00020001 is split into halves, and 0x8040 is the select 0x40 with bit 15 added.
        EXPECT_EQ(writePackets(),
                  (std::vector<Packet> {{{reg::SpiLow, 0x0001}, {reg::SpiHigh, 0x0002}, {reg::SpiCs, 0x8040}}}));
        EXPECT_EQ(rf.IsTransactionOpen(), open);
        if (open)
            rf.closeTransaction();
    }
}

}  // namespace
