// The blocking byte ring: capacity, exact wrap, time-outs of writers and readers, reset.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "consumers/framework/CircularBuffer2.hpp"

namespace {

using Ring = KVX_API::CircularBuffer2<unsigned char>;

TEST(ByteRing, HoldsCapacityMinusOne)
{
    // One of the 101 bytes stays unused, so a full ring can be told from an empty one: 100 bytes
    // fill it, and one more must time out without changing what is held.
    Ring r(101);
    std::vector<std::uint8_t> in(100, 7);
    ASSERT_EQ(r.Write(in.data(), in.data() + 100, 0), 0);
    EXPECT_EQ(r.Used(), 100u);
    EXPECT_EQ(r.Free(), 0u);
    EXPECT_EQ(r.Write(in.data(), in.data() + 1, 1), Ring::kTimeout);
    EXPECT_EQ(r.Used(), 100u);
}

TEST(ByteRing, ExactEndWrapsToBegin)
{
    // Ten bytes in and out leave both positions at 10. Six more end at 16, which has to become
    // index 0, and the next nine bring the ring to its 15 usable bytes.
    Ring r(16);
    std::vector<std::uint8_t> a(16), out(16);
    std::iota(a.begin(), a.end(), 1);
    ASSERT_EQ(r.Write(a.data(), a.data() + 10, 0), 0);
    ASSERT_EQ(r.Read(out.data(), 10, 0), 0);
    ASSERT_EQ(r.Write(a.data(), a.data() + 6, 0), 0);  // reaches the end exactly
    ASSERT_EQ(r.Write(a.data() + 6, a.data() + 15, 0), 0);  // from the beginning
    ASSERT_EQ(r.Read(out.data(), 15, 0), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 15, a.begin()));
    EXPECT_EQ(r.Used(), 0u);
}

TEST(ByteRing, WrapsAcrossTheEndInBothDirections)
{
    Ring r(10);
    std::vector<std::uint8_t> a(7), out(7);
    // Each round starts 7 further on, modulo 10: 0, 7, 4, 1 and so on. Ten rounds meet every start
    // index, so twenty meet each twice; from 7, three bytes lie at the end and four at the front.
    for (int i = 0; i < 20; ++i) {
        std::iota(a.begin(), a.end(), static_cast<std::uint8_t>(i * 3));
        ASSERT_EQ(r.Write(a.data(), a.data() + 7, 0), 0);
        ASSERT_EQ(r.Read(out.data(), 7, 0), 0);
        ASSERT_EQ(out, a);
    }
}

TEST(ByteRing, EmptyReadTimesOutAndLeavesTheRing)
{
    Ring r(64);
    std::uint8_t out[4];
    EXPECT_EQ(r.Read(out, 4, 20), Ring::kTimeout);
    EXPECT_EQ(r.Used(), 0u);
    const std::uint8_t one = 1;
    ASSERT_EQ(r.Write(&one, &one + 1, 0), 0);
    EXPECT_EQ(r.Read(out, 2, 0), Ring::kTimeout);  // partial data is not enough
    EXPECT_EQ(r.Used(), 1u);
}

TEST(ByteRing, BlockedReaderWakesOnEnoughData)
{
    Ring r(64);
    std::vector<std::uint8_t> out(8);
    int status = -1;
    // The reader may begin before or after the writes; both orders must end in status 0. The
    // status and the bytes are looked at only after the join, which makes the reader's writes
    // visible here.
    std::thread reader([&] { status = r.Read(out.data(), 8, Ring::kWaitForever); });
    std::vector<std::uint8_t> a(8, 3);
    // Single-byte writes mean a waiting reader must go on waiting until the eighth byte is in.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(r.Write(a.data() + i, a.data() + i + 1, 0), 0);
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, a);
}

TEST(ByteRing, BlockedWriterWakesOnSpace)
{
    Ring r(9);
    std::vector<std::uint8_t> a(8, 1), out(8);
    ASSERT_EQ(r.Write(a.data(), a.data() + 8, 0), 0);
    int status = -1;
    // The ring is full at 8 bytes, so these 4 fit only once the read below has taken 4, which
    // leaves 8 held again. The finite time-out turns a missed wake-up into a failed status instead
    // of a hang.
    std::thread writer([&] { status = r.Write(a.data(), a.data() + 4, 20000); });
    ASSERT_EQ(r.Read(out.data(), 4, 0), 0);
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r.Used(), 8u);
}

TEST(ByteRing, ResetEmptiesAtOnce)
{
    Ring r(32);
    std::vector<std::uint8_t> a(20, 9);
    ASSERT_EQ(r.Write(a.data(), a.data() + 20, 0), 0);
    r.Reset();
    EXPECT_EQ(r.Used(), 0u);
    EXPECT_EQ(r.Free(), 31u);
}

TEST(ByteRing, BadArgumentsAndMissingStorageAnswerStatus)
{
    Ring r(16);
    std::uint8_t b[4] = {};
    EXPECT_EQ(r.Write(b + 2, b, 0), 302);
    EXPECT_EQ(r.Read(nullptr, 2, 0), 302);
    Ring none(1);  // no usable byte: not built
    EXPECT_FALSE(none.Valid());
    EXPECT_EQ(none.Write(b, b + 1, 0), errorBufferAllocFailed);
    EXPECT_EQ(none.Read(b, 1, 0), errorBufferAllocFailed);
}

TEST(ByteRing, DefaultRingHasHalfAGibibyteUsable)
{
    Ring r;
    ASSERT_TRUE(r.Valid());
    // The capacity is 2^29 + 1, the extra byte being the one that is never filled.
    EXPECT_EQ(r.Capacity(), 536870913u);
    EXPECT_EQ(r.Free(), 536870912u);
}

}  // namespace
