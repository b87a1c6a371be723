// Register access against the emulated instrument: aliases, transactions and their
// packet limits, reads inside a transaction, failed reads, pauses, scratch-pad cells and
// synchronised sleeps, checked on the packets the instrument received.
#include <cstring>

#include "platform/clock.hpp"
#include "tests/rfcontrol/rf_test_util.hpp"

namespace {

using namespace kvx::rftest;
using KVX_API::RegisterField;
using KVX_API::RegisterPair;

class RfRegisterLayer : public RfFixture {};

// Writing to the address with 0x4000 added clears the bits given, and with 0x8000 added sets them,
// so a field changes without a read and its neighbours are not touched.
TEST_F(RfRegisterLayer, FieldWriteTouchesOnlyTheFieldThroughTheAliases)
{
    struct Case {
        std::uint32_t value;
        std::vector<Pair> expect;
        std::uint16_t fieldBits;  // bits 3..4 of the register afterwards
    };
    // The field is two bits wide from bit 3, mask 0x18. Value 0 needs only the clear and value 3
    // only the set; 1 and 2 clear the whole field and then set one bit. Value 5 is cut to its low
    // two bits and acts as 1.
    const Case cases[] = {
        {0, {{0x4000 | reg::Trigger, 0x18}}, 0x00},
        {3, {{0x8000 | reg::Trigger, 0x18}}, 0x18},
        {1, {{0x4000 | reg::Trigger, 0x18}, {0x8000 | reg::Trigger, 0x08}}, 0x08},
        {2, {{0x4000 | reg::Trigger, 0x18}, {0x8000 | reg::Trigger, 0x10}}, 0x10},
        {5, {{0x4000 | reg::Trigger, 0x18}, {0x8000 | reg::Trigger, 0x08}}, 0x08},  // wider than the field
    };
    auto& rf = make(1);
    const RegisterField transition {3, 2, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Puts a mixed pattern around an empty field directly into the instrument, so that a
        // disturbed neighbour would show and each case starts alike.
        inst().setReg(reg::Trigger, 0xA5A5 & ~0x18u);
        mark();
        rf.writeRegisterField(reg::Trigger, transition, c.value);
        EXPECT_EQ(writes(), c.expect);
        EXPECT_EQ(inst().reg(reg::Trigger), (0xA5A5 & ~0x18u) | c.fieldBits);
        // Reading a field returns it shifted down to bit 0: 0x18 comes back as 3.
        EXPECT_EQ(rf.readRegisterField(reg::Trigger, transition), c.fieldBits >> 3);
    }
}

TEST_F(RfRegisterLayer, OpenTransactionSplitsIntoFullPacketsAtTheControllerLimit)
{
    struct Case {
        int family;
        std::uint16_t extended;
        std::size_t limit;
    };
    // The large limit needs both the newer family and an instrument that reports extended packets;
    // the older family stays at 253 even when it is reported.
    for (const Case c : {Case {0, 0xFFFF, 253}, Case {1, 0xFFFF, 765}, Case {1, 0, 253}}) {
        SCOPED_TRACE(c.limit);
        kvx::emu::InstrumentConfig cfg;
        cfg.extendedPackets = c.extended;
        auto& rf = make(c.family, 5, true, cfg);
        rf.openTransaction();
        // Runs one time more than the limit. With 253, the values 0 to 252 fill the first packet
        // and 253 stays queued. The addresses repeat every 16 writes, so the packet size also
        // shows that repeated writes to one register are not merged.
        for (std::size_t i = 0; i <= c.limit; ++i)
            rf.writeRegister(0x200 + (i % 16), static_cast<std::uint32_t>(i));
        auto packets = writePackets();
        ASSERT_EQ(packets.size(), 1u);  // the write past the limit sent the full queue
        EXPECT_EQ(packets[0].size(), c.limit);
        EXPECT_EQ(packets[0].back().second, static_cast<std::uint16_t>(c.limit - 1));
        EXPECT_EQ(rf.QueuedRegisterCount(), 1u);
        EXPECT_TRUE(rf.IsTransactionOpen());
        rf.closeTransaction();
        packets = writePackets();
        ASSERT_EQ(packets.size(), 2u);
        // The left-over write goes out on closing: 253 % 16 is 13, so it is register 0x20D with
        // value 253.
        EXPECT_EQ(packets[1], (Packet {{0x200 + (c.limit % 16), static_cast<std::uint16_t>(c.limit)}}));
        EXPECT_FALSE(rf.IsTransactionOpen());
    }
}

TEST_F(RfRegisterLayer, DiscardEmptiesTheQueueAndKeepsTheTransactionOpen)
{
    auto& rf = make(1);
    rf.openTransaction();
    rf.writeRegister(0x200, 1);
    rf.discardTransaction();
    EXPECT_TRUE(rf.IsTransactionOpen());
    rf.writeRegister(0x201, 2);
    EXPECT_TRUE(writePackets().empty());  // queued, not sent
    rf.closeTransaction();
    EXPECT_EQ(writePackets(), (std::vector<Packet> {{{0x201, 2}}}));
    // The discarded write never reached the instrument, neither at the discard nor at the close.
    EXPECT_EQ(inst().reg(0x200), 0);
}

TEST_F(RfRegisterLayer, ReadsInsideATransaction)
{
    auto& rf = make(1);
    // A plain read sends the queue first and sees its effect; the transaction stays open.
    rf.openTransaction();
    rf.writeRegister(0x200, 5);
    EXPECT_EQ(rf.readRegister(0x200), 5u);
    EXPECT_TRUE(rf.IsTransactionOpen());
    EXPECT_EQ(rf.QueuedRegisterCount(), 0u);
    EXPECT_EQ(writePackets().size(), 1u);

    // readRegisters keeping the transaction overtakes the queue.
    inst().setReg(0x201, 7);
    // The instrument holds 7 while 9 waits in the queue, so the value read tells which of the two
    // went first.
    rf.writeRegister(0x201, 9);
    RegisterPair p {0x201, 0};
    EXPECT_TRUE(rf.readRegisters(&p, 1, true));
    EXPECT_EQ(p.value, 7u);
    EXPECT_EQ(rf.QueuedRegisterCount(), 1u);
    // ... and without keeping it, the queue goes first.
    EXPECT_TRUE(rf.readRegisters(&p, 1, false));
    EXPECT_EQ(p.value, 9u);
    EXPECT_TRUE(rf.IsTransactionOpen());
    rf.closeTransaction();
}

TEST_F(RfRegisterLayer, BadArgumentsAndFailedReadsAnswerDefinedValues)
{
    auto& rf = make(1);
    RegisterPair p {0x200, 0};
    // A null array or a count of zero is turned down before anything is sent.
    EXPECT_FALSE(rf.readRegisters(nullptr, 1, false));
    EXPECT_FALSE(rf.readRegisters(&p, 0, false));
    EXPECT_EQ(exchangesSinceMark(), 0u);

    inst().setReg(0x200, 0x1234);
    // Makes register reads fail while writes still work, so the queued write further down can be
    // sent.
    inst().setCommandError(KVX_API::cmdRdReg, 1);
    EXPECT_EQ(rf.readRegister(0x200), 0u);  // not the request words left in the buffer
    // The non-zero start values prove that the failing call itself clears each result; a caller
    // that ignores the return value sees 0, not old data.
    RegisterPair two[2] = {{0x200, 0xDEAD}, {0x201, 0xBEEF}};
    // The read below must close the transaction to send the queue first, so its failure path also
    // has to open it again.
    rf.openTransaction();
    rf.writeRegister(0x202, 3);
    EXPECT_FALSE(rf.readRegisters(two, 2, false));
    EXPECT_EQ(two[0].value, 0u);
    EXPECT_EQ(two[1].value, 0u);
    EXPECT_TRUE(rf.IsTransactionOpen());  // reopened after the failure too
    inst().clearCommandErrors();
    EXPECT_EQ(rf.readRegister(0x200), 0x1234u);
    rf.closeTransaction();
}

TEST_F(RfRegisterLayer, ShadowMapRecordsImmediateWritesUnderTheAddressWritten)
{
    auto& rf = make(1);
    rf.writeRegister(0x200, 1);
    // Value 1 fills a one-bit field, so only the set address is written. The shadow map files it
    // there and not under the plain register address.
    rf.writeRegisterField(reg::Trigger, RegisterField {0, 1, 0}, 1);
    rf.openTransaction();
    rf.writeRegister(0x201, 2);
    rf.closeTransaction();
    const auto shadow = rf.ShadowMap();
    EXPECT_EQ(shadow.at(0x200), 1u);
    EXPECT_EQ(shadow.at(0x8000 | reg::Trigger), 1u);
    // A write queued in a transaction leaves no entry, even after the transaction was closed, so
    // the map is not a full picture of the registers.
    EXPECT_EQ(shadow.count(0x201), 0u);
}

TEST_F(RfRegisterLayer, PausesOnTheNewerFamilyTravelAsPauseWordsInChunks)
{
    auto& rf = make(1);
    for (bool open : {true, false}) {
        SCOPED_TRACE(open);
        mark();
        if (open)
            rf.openTransaction();
        rf.PauseMicroseconds(12000);
        // 12000 microseconds are cut into 5000 + 5000 + 2000, one packet each. Even with a
        // transaction open the chunks are sent at once and nothing stays queued.
        const std::vector<Packet> expect {{{0x10C3, 5000}}, {{0x10C3, 5000}}, {{0x10C3, 2000}}};
        EXPECT_EQ(writePackets(), expect);
        EXPECT_EQ(rf.QueuedRegisterCount(), 0u);
        // The caller gets back the transaction state it had.
        EXPECT_EQ(rf.IsTransactionOpen(), open);
        if (open)
            rf.closeTransaction();
    }
    // Two rounds of 12000, one with a transaction open and one without.
    EXPECT_EQ(inst().pausedMicroseconds(), 24000u);
    mark();
    rf.PauseMicroseconds(0);
    EXPECT_EQ(exchangesSinceMark(), 0u);
}

TEST_F(RfRegisterLayer, PausesOnTheOlderFamilyAreDummyWritesAndRestoreTheTransactionState)
{
    auto& rf = make(0);
    rf.openTransaction();
    rf.PauseMicroseconds(120);
    // A dummy write to register 0 stands for 50 microseconds and the count is rounded up: 120 / 50
    // = 2.4 gives 3. Unlike on the newer family, they wait in the open transaction.
    EXPECT_EQ(rf.QueuedRegisterCount(), 3u);
    EXPECT_TRUE(writePackets().empty());
    rf.closeTransaction();
    EXPECT_EQ(writePackets(), (std::vector<Packet> {{{0, 0}, {0, 0}, {0, 0}}}));

    // Without a transaction the pause goes out as one packet and none is left open.
    mark();
    rf.PauseMicroseconds(120);
    EXPECT_EQ(writePackets(), (std::vector<Packet> {{{0, 0}, {0, 0}, {0, 0}}}));
    EXPECT_FALSE(rf.IsTransactionOpen());

    mark();
    rf.PauseMicroseconds(12000);
    const auto packets = writePackets();
    // 12000 / 50 is 240 dummy writes, sent in packets of at most 100, well below the limit of 253
    // for ordinary writes.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].size(), 100u);
    EXPECT_EQ(packets[1].size(), 100u);
    EXPECT_EQ(packets[2].size(), 40u);
    EXPECT_FALSE(rf.IsTransactionOpen());
}

TEST_F(RfRegisterLayer, ScratchPadDoublesAndQueues)
{
    auto& rf = make(1);
    const double x = 1234567.890123;
    std::uint64_t bits;
    // Copying the bytes gives the bit pattern of the double without reading it through a pointer
    // of the wrong type.
    std::memcpy(&bits, &x, sizeof bits);
    auto w = [&](int i) { return static_cast<std::uint16_t>(bits >> (16 * i)); };

    rf.WriteScratchPadDouble(4, x);
    // At cell 4 the lowest 16 bits of the double are left out: cell 4 itself gets no write and the
    // other three words go to cells 5 to 7.
    EXPECT_EQ(writes(), (std::vector<Pair> {{0x1005, w(1)}, {0x1006, w(2)}, {0x1007, w(3)}}));
    mark();
    rf.WriteScratchPadDouble(5, x);
    // At cell 5 all four words are written, lowest first, which is why the read below can be
    // compared exactly.
    EXPECT_EQ(writes(), (std::vector<Pair> {{0x1005, w(0)}, {0x1006, w(1)}, {0x1007, w(2)}, {0x1008, w(3)}}));
    // The read bypasses an open transaction: its queue stays unsent.
    rf.openTransaction();
    rf.writeRegister(0x200, 1);
    EXPECT_EQ(rf.ReadScratchPadDouble(5), x);
    EXPECT_EQ(rf.QueuedRegisterCount(), 1u);
    // Drops the write to 0x200, so the close has nothing left to send.
    rf.discardTransaction();
    rf.closeTransaction();

    mark();
    rf.WriteScratchPadU16Queue(12, 5);
    rf.WriteScratchPadDoubleQueue(0, x);
    // One word for the 16-bit value and three for the double at cell 0, which loses its lowest
    // word as at cell 4. This queue is separate from the register queue and sends nothing until it
    // is committed.
    EXPECT_EQ(rf.QueuedScratchPadCount(), 4u);
    EXPECT_EQ(exchangesSinceMark(), 0u);
    rf.openTransaction();
    rf.CommitScratchPadQueue();
    EXPECT_EQ(rf.QueuedScratchPadCount(), 0u);
    rf.closeTransaction();
    // Committed inside a transaction, the cells wait for the close and leave as one packet in the
    // order they were queued.
    EXPECT_EQ(writePackets(), (std::vector<Packet> {{{0x100C, 5}, {0x1001, w(1)}, {0x1002, w(2)}, {0x1003, w(3)}}}));
    EXPECT_EQ(rf.ReadScratchPadU16(12), 5u);
}

TEST_F(RfRegisterLayer, SynchronizedSleepFlushesUpToTheMarkThenWaits)
{
    // The manual clock lets the 250 ms wait below run without real time passing. It is declared
    // before the scope that installs it, so it outlives that scope.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    auto& rf = make(1);
    rf.openTransaction();
    rf.writeRegister(0x200, 1);
    rf.SynchronizedSleep(0);  // still one round: a register read
    // The queued write and the mark at 0x10BC share one packet, with the mark last, so it is
    // reached only after the writes before it.
    EXPECT_EQ(writePackets(), (std::vector<Packet> {{{0x200, 1}, {0x10BC, 0}}}));
    EXPECT_EQ(readExchanges(), 1u);
    EXPECT_EQ(inst().syncMarks(), 1u);
    EXPECT_TRUE(rf.IsTransactionOpen());
    rf.closeTransaction();

    // Long waits sleep on the host clock instead of polling.
    mark();
    const auto before = clock.steadyNow();
    rf.SynchronizedSleep(250);
    EXPECT_GE(clock.steadyNow() - before, std::chrono::milliseconds(250));
    EXPECT_EQ(readExchanges(), 0u);
    EXPECT_FALSE(rf.IsTransactionOpen());
}

TEST_F(RfRegisterLayer, LatchedTimeStampFrameIdAndFrameDescriptor)
{
    auto& rf = make(1);
    // The latches take the instrument's running counts.
    inst().setCounts(0x4444333322221111ull, 0x12345678u);
    EXPECT_EQ(rf.GetFPGaTimeStamp(), 0x4444333322221111ull);
    EXPECT_EQ(rf.GetFrameID(), 0x12345678u);
    // Each getter first sets its own latch bit, 0x8000 for the time stamp and 0x4000 for the frame
    // id, and then reads the held count. Without the latch a running count could change between
    // its 16-bit parts.
    EXPECT_EQ(writes(), (std::vector<Pair> {{0x8000 | reg::Latch, 0x8000}, {0x8000 | reg::Latch, 0x4000}}));
    // 65535 is the largest value a 16-bit register holds, and it must arrive uncut.
    rf.SetFrameDescriptor(65535);
    EXPECT_EQ(inst().reg(reg::FrameDescriptor), 65535);
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    EXPECT_FALSE(rf.CheckIfBusyGPIF());  // the frame id did not move
    rf.WriteTestRegister(0x5A5A);
    EXPECT_EQ(rf.ReadTestRegister(), 0x5A5Au);
}

}  // namespace
