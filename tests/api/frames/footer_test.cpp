// Footer layout, footer processing (time-stamp offset, trigger carry, GNSS bytes, event
// slots) and time-trigger marking, on blocks built in memory.
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "api/frames/GnssMessageRing.hpp"
#include "api/frames/Producer.hpp"
#include "tests/api/frames/frames_test_util.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;
using kvx::test::TestBlock;
using kvx::test::TestHost;

TEST(FrameFooter, GoldenLayout)
{
    // The footer occupies the last 28 bytes of a frame: 8178 two-byte samples fill bytes 0 to
    // 16355, and 16356 + 28 = 16384. Nearly every byte of the pattern is different, so a field
    // that is shifted, resized or swapped reads a wrong value.
    std::vector<std::uint8_t> frame(kFrameBytes, 0);
    const std::uint8_t footer[28] = {0xA0, 0xA1, 0xA2, 0xA3, 0x47, 0xA5, 0x34, 0x12, 0x78, 0x56,
                                     0x34, 0x12, 0x0C, 0x00, 0x0E, 0x00, 0x10, 0x00, 0xC1, 0x02,
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    std::memcpy(frame.data() + 16356, footer, sizeof footer);
    const DataFrameFooter& f = *FooterOf(frame.data());
    EXPECT_EQ(f.gnssByte, 0x47);
    // Fields of more than one byte are little-endian: 0x34, 0x12 at footer offset 6 read as
    // 0x1234.
    EXPECT_EQ(f.frameDescriptor, 0x1234);
    EXPECT_EQ(f.frameId, 0x12345678u);
    EXPECT_EQ(f.event8Index, 12);
    EXPECT_EQ(f.timeTriggerIndex, 14);
    EXPECT_EQ(f.triggerIndex, 16);
    EXPECT_EQ(f.status, 0x02C1);
    EXPECT_EQ(f.timeStamp, 0x0102030405060708ull);
    EXPECT_EQ(kFrameBytes, 16384u);
    // One transfer holds 16 frames of 16384 bytes.
    EXPECT_EQ(kTransferBytes, 262144u);
    // 8178 samples at 112 MHz: 8178 / 112,000,000 s.
    EXPECT_DOUBLE_EQ(kFrameSeconds, 7.301785714285715e-5);
}

class Footers : public ::testing::Test {
protected:
    // The producer receives pointers to both members, so they must stay declared before it: they
    // are then built first and destroyed last.
    Footers() : producer_(&params_, &host_) {}
    StreamingParameters params_;
    TestHost host_;
    Producer producer_;
};

// One trigger in the first frame and where it must end up. `index` and `offset` are the input; the
// rest is the expected state of frames 0 and 1. An index of 0 with a false flag means that the
// frame holds no trigger and its index field is zero.
struct CarryCase {
    std::uint16_t index;
    std::int64_t offset;
    bool firstKeeps;
    std::uint16_t firstIndex;
    bool nextGets;
    std::uint16_t nextIndex;
};

TEST_F(Footers, TriggerIndexMovesByTheOffset)
{
    // The new index is index + offset, and it must fall within 0 to 8177 to stay in the frame.
    // 8000 + 500 = 8500 lands in the next frame at 8500 - 8178 = 322. 8177 + 8178 just reaches
    // that frame's last sample, while 8177 + 8179 overshoots it and the trigger is dropped. 100 -
    // 200 is negative and is dropped too, since nothing is carried backwards.
    const CarryCase cases[] = {
        {100, 0, true, 100, false, 0},      {100, 500, true, 600, false, 0},  {8000, 500, false, 0, true, 322},
        {8177, 8178, false, 0, true, 8177}, {8177, 8179, false, 0, false, 0}, {100, -200, false, 0, false, 0},
        {300, -200, true, 100, false, 0},   {0, 8177, true, 8177, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " offset " << c.offset);
        producer_.SetTimeStampOffset(c.offset);
        TestBlock b(3);
        b.numbered(1, 1'000'000);
        b.footer(0).status = kStatusTrigger;
        b.footer(0).triggerIndex = c.index;
        producer_.ProcessFooters(&b);
        EXPECT_EQ((b.footer(0).status & kStatusTrigger) != 0, c.firstKeeps);
        EXPECT_EQ(b.footer(0).triggerIndex, c.firstIndex);
        EXPECT_EQ((b.footer(1).status & kStatusTrigger) != 0, c.nextGets);
        EXPECT_EQ(b.footer(1).triggerIndex, c.nextIndex);
        EXPECT_EQ(b.footer(2).status & kStatusTrigger, 0);
        // The stamp goes down by the offset while the index goes up by it, so their sum still
        // names the same instant: with index 100 and offset 500, 999,500 + 600 = 1,000,000 + 100.
        EXPECT_EQ(b.footer(0).timeStamp, static_cast<std::uint64_t>(1'000'000 - c.offset));
    }
}

TEST_F(Footers, TriggerCarriedAcrossBlocks)
{
    producer_.SetTimeStampOffset(500);
    // With one frame per block, the frame that takes the carried trigger arrives only in the next
    // call. The producer therefore has to hold the trigger between calls, and the blocks must be
    // processed in stream order.
    TestBlock a(1), b(1);
    a.numbered(1, 0);
    a.footer(0).status = kStatusTrigger;
    a.footer(0).triggerIndex = 8000;
    b.numbered(2, 8178);
    producer_.ProcessFooters(&a);
    producer_.ProcessFooters(&b);
    EXPECT_EQ(a.footer(0).status & kStatusTrigger, 0);
    EXPECT_EQ(b.footer(0).status & kStatusTrigger, kStatusTrigger);
    EXPECT_EQ(b.footer(0).triggerIndex, 322);
}

TEST_F(Footers, EventSlotsAndTheirReadOut)
{
    producer_.Start();  // no device: the thread leaves at once, the run state stays on
    TestBlock b(4);
    b.numbered(10, 1000);
    b.footer(1).status = kStatusEvent0;
    // Event 0 occurs in frames 1 and 3 and a time trigger in frames 2 and 3, so the block also
    // shows which occurrence a slot reports when there are two.
    b.footer(3).status = kStatusEvent0 | kStatusTimeTrigger;
    b.footer(3).timeTriggerIndex = 9;
    b.footer(2).status = kStatusTrigger | kStatusTimeTrigger;
    b.footer(2).triggerIndex = 5;
    b.footer(2).timeTriggerIndex = 7;
    producer_.ProcessFooters(&b);
    const std::uint64_t ts2 = 1000 + 2 * 8178, ts3 = 1000 + 3 * 8178;
    std::uint64_t t = 1;
    // Slot 0 reports the later event 0, with the plain time stamp of frame 3 and no sample index
    // added.
    EXPECT_TRUE(producer_.GetEventStatus(0, &t));
    EXPECT_EQ(t, ts3);
    EXPECT_FALSE(producer_.GetEventStatus(0, &t));  // read clears
    EXPECT_EQ(t, 0u);
    // Slots 2 and 3 add the sample index to the stamp of their frame: 17,356 + 5 for the trigger
    // and 17,356 + 7 for the time trigger. The time trigger at index 9 of frame 3 does not replace
    // the one from frame 2.
    EXPECT_TRUE(producer_.GetEventStatus(2, &t));
    EXPECT_EQ(t, ts2 + 5);
    EXPECT_TRUE(producer_.GetEventStatus(3, &t));
    EXPECT_EQ(t, ts2 + 7);
    // No frame in the block set anything for slot 1, so it reads false.
    EXPECT_FALSE(producer_.GetEventStatus(1, &t));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(producer_.GetEventStatus(4, &t));  // not cleared while running
        EXPECT_EQ(t, ts3);
    }
    EXPECT_FALSE(producer_.GetEventStatus(5, &t));
    EXPECT_EQ(t, 0u);
    producer_.Stop();
    // Slot 4 depends on the run state: the value that survived repeated reads is gone after Stop,
    // and the time is set to 0.
    EXPECT_FALSE(producer_.GetEventStatus(4, &t));
    EXPECT_EQ(t, 0u);
    producer_.Disconnect();
}

TEST_F(Footers, GnssBytesReachTheRing)
{
    TestBlock b(3);
    b.numbered(1, 0);
    const char text[] = "$G";
    // Each footer carries at most one GNSS byte, so a message is put together from consecutive
    // frames in frame order.
    for (int i = 0; i < 2; ++i) {
        b.footer(static_cast<std::uint32_t>(i)).status = kStatusGnssByte;
        b.footer(static_cast<std::uint32_t>(i)).gnssByte = static_cast<std::uint8_t>(text[i]);
    }
    b.footer(2).gnssByte = 'X';  // no bit 9: not a GNSS byte
    producer_.ProcessFooters(&b);
    std::uint32_t n = 0;
    EXPECT_STREQ(producer_.ReadGnssMessages(&n), "$G");
    EXPECT_EQ(n, 2u);
    // Reading takes the bytes out: a second call gives an empty string and a count of 0, not a
    // null pointer.
    EXPECT_STREQ(producer_.ReadGnssMessages(&n), "");
    EXPECT_EQ(n, 0u);
}

TEST(GnssRing, FullRingIsEmptiedByTheNextByte)
{
    GnssMessageRing ring;
    // 4000 bytes fill the ring without loss. The next one discards all of them and becomes the
    // only content, so an unread backlog is dropped as a whole rather than byte by byte from its
    // old end.
    for (int i = 0; i < 4000; ++i)
        ring.Append(static_cast<char>('a' + i % 26));
    EXPECT_EQ(ring.Waiting(), 4000u);
    ring.Append('!');
    std::uint32_t n = 0;
    EXPECT_STREQ(ring.ReadOut(&n), "!");
    EXPECT_EQ(n, 1u);
    // Wrap-around keeps the order.
    for (int round = 0; round < 3; ++round) {
        // The three rounds write 4500 bytes in all, more than the ring holds, but each is read out
        // before the next, so it never fills up. Starting each round one letter later makes
        // leftovers of an earlier round show up as a mismatch.
        std::string expect;
        for (int i = 0; i < 1500; ++i) {
            const char c = static_cast<char>('A' + (i + round) % 26);
            ring.Append(c);
            expect += c;
        }
        EXPECT_EQ(std::string(ring.ReadOut(&n)), expect);
        EXPECT_EQ(n, 1500u);
    }
}

// Trigger at second 1: time stamp 112,000,000.
constexpr std::uint64_t kTarget = 112'000'000;

TEST_F(Footers, TimeTriggerMarksTheFrameHoldingTheTarget)
{
    struct Case {
        const char* name;
        std::uint64_t first;
        std::int64_t offset;
        std::uint64_t repeatNs;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> marks;  // frame, index
    };
    // The index is the target minus the frame's corrected time stamp. Starting 10,000 ticks early,
    // frame 1 begins 1822 ticks before the target; an offset of 100 lowers the stamp and gives
    // 1922. Four frames span 32,712 ticks, so a target exactly that far from the start is already
    // outside. In the repeating case the targets lie 6000, 17,200 and 28,400 ticks into the block;
    // subtracting the frame starts 0, 16,356 and 24,534 gives the listed indexes, and frame 1 has
    // none.
    const Case cases[] = {
        {"inside frame 1", kTarget - 10'000, 0, 0, {{1, 1822}}},
        {"offset moves it", kTarget - 10'000, 100, 0, {{1, 1922}}},
        {"first sample", kTarget, 0, 0, {{0, 0}}},
        {"last sample of the block", kTarget - 4 * 8178 + 1, 0, 0, {{3, 8177}}},
        {"after the block", kTarget - 4 * 8178, 0, 0, {}},
        {"before the block", kTarget + 1, 0, 0, {}},
        // 100 us repeat = 11,200 ticks: the target moves to 112,056,000, then every 11,200.
        {"repeating", kTarget + 50'000, 0, 100'000, {{0, 6000}, {2, 844}, {3, 3866}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        producer_.SetTimeStampOffset(c.offset);
        producer_.SetTimeTriggerArmed(true);
        producer_.SetTimeTriggerSourceSelected(true);
        // The producer is shared by all cases, so each one sets its trigger time again; a single
        // trigger that has already fired or passed would otherwise affect the next case.
        ASSERT_TRUE(producer_.SetTriggerTime(1, 0, c.repeatNs));
        producer_.SetForceTrigger(true);
        TestBlock b(4);
        b.numbered(1, c.first);
        producer_.MarkTimeTrigger(&b);
        std::vector<std::pair<std::uint32_t, std::uint16_t>> marks;
        for (std::uint32_t i = 0; i < 4; ++i)
            if (b.footer(i).status & kStatusTimeTrigger)
                marks.emplace_back(i, b.footer(i).timeTriggerIndex);
        if (c.marks.empty()) {
            // No hit: the pending force trigger marks the first frame instead.
            EXPECT_EQ(marks, (std::vector<std::pair<std::uint32_t, std::uint16_t>> {{0, 0}}));
        } else {
            EXPECT_EQ(marks, c.marks);
        }
        // The request is used up by one block in either case. When the time trigger hits, the
        // force trigger adds no mark of its own.
        EXPECT_FALSE(producer_.ForceTrigger());
    }
}

TEST_F(Footers, TimeTriggerNeedsArmingSourceAndTimeReference)
{
    ASSERT_TRUE(producer_.SetTriggerTime(1, 0, 0));
    // Each variant takes away exactly one condition: 0 the arming, 1 the source selection, 2 the
    // connection. With all three present, this block would be marked in frame 1 at index 1822.
    for (int variant = 0; variant < 3; ++variant) {
        producer_.SetTimeTriggerArmed(variant != 0);
        producer_.SetTimeTriggerSourceSelected(variant != 1);
        host_.connected = variant != 2;
        TestBlock b(4);
        b.numbered(1, kTarget - 10'000);
        producer_.MarkTimeTrigger(&b);
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(b.footer(i).status & kStatusTimeTrigger, 0) << variant;
    }
}

TEST_F(Footers, ForceTriggerKeepsAnExistingMark)
{
    producer_.SetForceTrigger(true);
    TestBlock b(2);
    b.numbered(1, 0);
    b.footer(0).status = kStatusTimeTrigger;
    b.footer(0).timeTriggerIndex = 55;
    producer_.MarkTimeTrigger(&b);
    EXPECT_EQ(b.footer(0).timeTriggerIndex, 55);
    EXPECT_FALSE(producer_.ForceTrigger());
    // The request is dropped, not passed on to the next frame, when frame 0 already has a mark.
    EXPECT_EQ(b.footer(1).status, 0);
}

TEST_F(Footers, SetTriggerTimeRules)
{
    EXPECT_FALSE(producer_.SetTriggerTime(0, 0, 0));
    // With second 0 the start is the instrument's current time, and the 123 ns are not added: they
    // would be 13 ticks, yet the first mark is expected at index 0.
    EXPECT_TRUE(producer_.SetTriggerTime(0, 123, 1000));  // now (second 100), repeating
    producer_.SetTimeTriggerArmed(true);
    producer_.SetTimeTriggerSourceSelected(true);
    TestBlock b(2);
    b.numbered(1, 100 * kTarget);  // second 100; 1 us repeat = 112 ticks
    producer_.MarkTimeTrigger(&b);
    EXPECT_EQ(b.footer(0).timeTriggerIndex, 0);
    // Many repeats fall into one frame, but a footer has a single index, so the first one counts.
    // The last repeat in frame 0 is at 73 * 112 = 8176; the next, at 8288, is sample 110 of frame
    // 1.
    EXPECT_EQ(b.footer(1).timeTriggerIndex, 8178u / 112 * 112 + 112 - 8178);
    // Without a connection, a start of "now" and a repeating trigger are both refused; a single
    // trigger at a given second is still accepted.
    host_.connected = false;
    EXPECT_FALSE(producer_.SetTriggerTime(0, 0, 1000));
    EXPECT_FALSE(producer_.SetTriggerTime(5, 0, 1000));
    EXPECT_TRUE(producer_.SetTriggerTime(5, 0, 0));
}

}  // namespace

namespace {

using namespace KVX_API;

TEST(ProducerState, ReplayIgnoresDisconnectCodesAndSimulationHasNoThread)
{
    kvx::test::TestHost host;
    StreamingParameters replay;
    replay.sourceKind = StreamingParameters::kReplayFile;
    replay.realTime = true;
    auto file = Producer::Create(&replay, &host);
    // The call has no effect on a replay producer, while the simulation producer below records its
    // code. The state is static, so it is read through the class and not through either object.
    file->SetDisconnected(true, 3101);
    EXPECT_FALSE(Producer::IsDisconnected());

    StreamingParameters sim;
    sim.sourceKind = StreamingParameters::kSimulation;
    auto producer = Producer::Create(&sim, &host);
    producer->SetDisconnected(true, 3103);
    EXPECT_TRUE(Producer::IsDisconnected());
    EXPECT_EQ(Producer::DisconnectCode(), 3103);
    producer->Start();  // clears the process-wide state; no frames, so no thread
    EXPECT_FALSE(Producer::IsDisconnected());
    EXPECT_TRUE(producer->IsRunning());
    EXPECT_FALSE(producer->ThreadRunning());
    producer->Stop();
    producer->Disconnect();
}

// Calls back into the producer from its own thread.
class ReentrantConsumer : public kvx::test::TestConsumer {
public:
    // The frame is recorded first, which wakes a waiting test before the Disconnect attempt has
    // been made. `tried` limits the attempt to one frame, and catching the error here keeps it
    // from leaving the producer's thread, which would end the process.
    void CopyFrame(const std::uint8_t* frame) override
    {
        TestConsumer::CopyFrame(frame);
        if (producer && !tried.exchange(true)) {
            try {
                producer->Disconnect();
            } catch (const std::system_error& e) {
                error = e.code();
            }
        }
    }
    Producer* producer = nullptr;
    std::atomic<bool> tried {false};
    std::error_code error;
};

TEST(ProducerState, DisconnectFromTheProducerThreadIsRefused)
{
    kvx::test::ScopedRoot root;
    const auto path = root.path() / "r.q7f";
    {
        std::vector<char> bytes(5 * kFrameBytes, 0);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    kvx::test::TestHost host;
    StreamingParameters p;
    p.sourceKind = StreamingParameters::kReplayFile;
    p.replayFile = path.wstring();
    auto producer = Producer::Create(&p, &host);
    ReentrantConsumer c;
    c.producer = producer.get();
    producer->RegisterConsumer(&c);
    producer->Start();
    ASSERT_TRUE(c.WaitFrames(1));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first frame can be seen before the consumer has stored its error, so the test waits for
    // the thread to end before reading `error`, which is not atomic. The time limit turns a hang
    // into a failed check.
    while (producer->ThreadRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.error, std::make_error_code(std::errc::resource_deadlock_would_occur));
    EXPECT_FALSE(producer->ThreadRunning());  // the flags were cleared: the thread ended
    // Called from the test's thread this time, so the producer is not asked to wait for itself. It
    // has to come before the consumer goes out of scope, which happens ahead of the producer.
    producer->Disconnect();
    EXPECT_TRUE(host.context.cancelWait.load());
}

}  // namespace
