// The consumers' single-producer rings: capacity - 1 elements, frame rules, wrap-around.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/framework/CircularBuffer.hpp"

namespace {

using namespace KVX_API;

TEST(CircularBuffer, HoldsCapacityMinusOne)
{
    CircularBuffer<int> r(8);
    ASSERT_TRUE(r.Valid());
    std::vector<int> in(8);
    std::iota(in.begin(), in.end(), 1);
    EXPECT_FALSE(r.Write(in.data(), 8));
    EXPECT_TRUE(r.Write(in.data(), 7));
    EXPECT_EQ(r.Used(), 7);
    EXPECT_EQ(r.Free(), 0);
    EXPECT_FALSE(r.Write(in.data(), 1));
}

TEST(CircularBuffer, ReadBeyondHeldFailsWithoutMoving)
{
    CircularBuffer<short> r(10);
    const short in[4] = {1, 2, 3, 4};
    ASSERT_TRUE(r.Write(in, 4));
    short out[6] = {};
    EXPECT_FALSE(r.Read(out, 5));
    EXPECT_FALSE(r.Read(out, 0));
    EXPECT_EQ(r.ReadIndex(), 0);
    EXPECT_TRUE(r.Read(out, 4));
    EXPECT_EQ(out[3], 4);
    EXPECT_TRUE(r.Empty());
}

TEST(CircularBuffer, WrapsAcrossTheEnd)
{
    CircularBuffer<int> r(5);
    int out[4];
    for (int round = 0; round < 7; ++round) {
        const int in[3] = {round, round + 1, round + 2};
        ASSERT_TRUE(r.Write(in, 3));
        int peeked[3];
        ASSERT_TRUE(r.Peek(1, peeked, 2));
        EXPECT_EQ(peeked[0], round + 1);
        if (round % 2 == 0) {
            ASSERT_TRUE(r.Read(out, 3));
        } else {
            // Run by run where they lie: the runs put together are what Read copies.
            int runs = 0;
            ASSERT_TRUE(r.ReadRuns(3, [&](const int* run, std::int64_t count, std::int64_t offset) {
                std::copy(run, run + count, out + offset);
                ++runs;
            }));
            EXPECT_EQ(runs, r.ReadIndex() > 0 && r.ReadIndex() < 3 ? 2 : 1) << "round " << round;
        }
        EXPECT_EQ(out[0], round);
        EXPECT_EQ(out[1], round + 1);
        EXPECT_EQ(out[2], round + 2);
    }
    EXPECT_EQ(r.WriteIndex(), (7 * 3) % 5);
    EXPECT_FALSE(r.ReadRuns(1, [](const int*, std::int64_t, std::int64_t) {}));
}

// Rewind moves a few held elements in one run to the front and nothing else.
TEST(CircularBuffer, RewindMovesAFewHeldElementsInOneRunToTheFront)
{
    CircularBuffer<int> r(10);
    std::vector<int> in(8);
    std::iota(in.begin(), in.end(), 1);
    EXPECT_FALSE(r.Rewind(10)) << "already at the front";
    ASSERT_TRUE(r.Write(in.data(), 8));
    int out[8];
    ASSERT_TRUE(r.Read(out, 5));
    EXPECT_FALSE(r.Rewind(2)) << "more held than allowed";
    ASSERT_TRUE(r.Rewind(3));
    EXPECT_EQ(r.ReadIndex(), 0);
    EXPECT_EQ(r.WriteIndex(), 3);
    ASSERT_TRUE(r.Write(in.data(), 6));
    ASSERT_TRUE(r.Read(out, 8));
    EXPECT_EQ(std::vector<int>(out, out + 8), (std::vector<int> {6, 7, 8, 1, 2, 3, 4, 5}));
    // Wrapped round the end: not one run.
    ASSERT_TRUE(r.Write(in.data(), 3));
    ASSERT_TRUE(r.Read(out, 1));
    EXPECT_LT(r.WriteIndex(), r.ReadIndex());
    EXPECT_FALSE(r.Rewind(10));
    // Emptied: back to the front.
    ASSERT_TRUE(r.Read(out, 3));
    EXPECT_TRUE(r.Rewind(0));
    EXPECT_EQ(r.WriteIndex(), 0);
}

TEST(CircularBuffer, FrameRingNeedsRoomForAFrameAndOneByte)
{
    std::vector<std::uint8_t> frame(kFrameBytes, 0x5A);
    FooterOf(frame.data())->frameId = 42;
    {
        CircularBuffer<unsigned char> r(kFrameBytes);  // one byte short
        EXPECT_FALSE(r.WriteFrame(frame.data()));
    }
    CircularBuffer<unsigned char> r(2 * kFrameBytes + 1);
    ASSERT_TRUE(r.WriteFrame(frame.data()));
    ASSERT_TRUE(r.WriteFrame(frame.data()));
    EXPECT_FALSE(r.WriteFrame(frame.data()));
    DataFrameFooter f;
    ASSERT_TRUE(r.PeekFooter(kFooterOffset + kFrameBytes, &f));
    EXPECT_EQ(f.frameId, 42u);
    EXPECT_FALSE(r.PeekFooter(-1, &f));
    EXPECT_FALSE(r.PeekFooter(2 * kFrameBytes - 10, &f));  // runs past the held bytes
    EXPECT_TRUE(r.SkipFrame());
    std::vector<std::uint8_t> out(kFrameBytes);
    EXPECT_TRUE(r.ReadFrame(out.data()));
    EXPECT_EQ(out, frame);
    EXPECT_FALSE(r.ReadFrame(out.data()));
    EXPECT_FALSE(r.SkipFrame());
}

TEST(CircularBuffer, FramesWrapWithTwoCopies)
{
    // 2.5 frames of room: the third frame wraps around the end.
    CircularBuffer<unsigned char> r(5 * kFrameBytes / 2);
    std::vector<std::uint8_t> a(kFrameBytes), out(kFrameBytes);
    for (int i = 0; i < 6; ++i) {
        std::iota(a.begin(), a.end(), static_cast<std::uint8_t>(i));
        ASSERT_TRUE(r.WriteFrame(a.data()));
        ASSERT_TRUE(r.ReadFrame(out.data()));
        ASSERT_EQ(out, a);
    }
}

TEST(CircularBuffer, SampleRingTakesWholeFrames)
{
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (std::size_t i = 0; i < kFrameSamples; ++i)
        reinterpret_cast<std::int16_t*>(frame.data())[i] = static_cast<std::int16_t>(i);
    CircularBuffer<short> r(kFrameSamples + 1);
    ASSERT_TRUE(r.WriteSamples(frame.data()));
    EXPECT_FALSE(r.WriteSamples(frame.data()));
    short s[3];
    ASSERT_TRUE(r.Peek(8175, s, 3));
    EXPECT_EQ(s[2], 8177);
}

// A ring built on storage given up by another starts empty with the same capacity; the
// one that gave it up is invalid, as is a ring on storage not of whole elements.
TEST(CircularBuffer, StorageHandedOnMakesAnEmptyRingOfTheSameCapacity)
{
    CircularBuffer<int> first(9);
    const int in[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(first.Write(in, 5));
    CircularBuffer<int> second(first.TakeStorage());
    EXPECT_FALSE(first.Valid());
    EXPECT_FALSE(first.Write(in, 1));
    ASSERT_TRUE(second.Valid());
    EXPECT_EQ(second.Capacity(), 9);
    EXPECT_TRUE(second.Empty());
    EXPECT_TRUE(second.Write(in, 5));
    EXPECT_TRUE(second.Write(in, 3));
    int out[8] = {};
    ASSERT_TRUE(second.Read(out, 8));
    EXPECT_EQ(out[7], 3);
    for (const std::size_t bytes : {std::size_t {0}, std::size_t {6}}) {
        const CircularBuffer<int> odd {kvx::platform::PageBuffer(bytes)};
        EXPECT_FALSE(odd.Valid()) << bytes;
    }
}

TEST(CircularBuffer, FailedAllocationIsAnInvalidRing)
{
    // A capacity below one, and one the system has no memory for.
    for (const std::int64_t capacity : {std::int64_t {-1}, std::int64_t {1} << 60}) {
        CircularBuffer<int> r(capacity);
        EXPECT_FALSE(r.Valid());
        const int v = 1;
        EXPECT_FALSE(r.Write(&v, 1));
        EXPECT_EQ(r.Free(), 0);
    }
}

}  // namespace
