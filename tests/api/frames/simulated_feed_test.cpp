// The simulated instrument's shared frame feed: who gets frames and when, their footers,
// the tone they carry, and the pacing by the platform clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

#include "api/frames/SimulatedFeed.hpp"
#include "api/frames/SimulatedTone.hpp"
#include "tests/api/frames/frames_test_util.hpp"
#include "platform/clock.hpp"

namespace {

using kvx::test::TestConsumer;
using KVX_API::ConsumerContext;
using KVX_API::SimulatedFeed;

// A clock the test moves; the feed's pauses take real (short) time without moving it.
class SteppedClock : public kvx::platform::Clock {
public:
    SteppedClock() = default;
    // From a time of the process: the instrument's clock then runs with this one.
    explicit SteppedClock(std::chrono::steady_clock::time_point start) : now_(start.time_since_epoch().count()) {}
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load()));
    }
    void sleepFor(std::chrono::nanoseconds) const override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    void advanceFrames(double frames)
    {
        now_ += static_cast<std::int64_t>(std::ceil(frames * KVX_API::kFrameSeconds * 1e9));
    }

private:
    std::atomic<std::int64_t> now_ {1'000'000'000};
};

// Keeps every sample of the first frames it gets.
class SampleConsumer : public TestConsumer {
public:
    void CopyFrame(const std::uint8_t* frame) override
    {
        {
            std::lock_guard lock(m);
            if (samples.size() < kKeep) {
                const auto* s = reinterpret_cast<const std::int16_t*>(frame);
                samples.insert(samples.end(), s, s + KVX_API::kFrameSamples);
            }
        }
        TestConsumer::CopyFrame(frame);
    }
    static constexpr std::size_t kKeep = 2 * SimulatedFeed::kCycleFrames * KVX_API::kFrameSamples;
    std::mutex m;
    std::vector<std::int16_t> samples;
};

class Feed : public ::testing::Test {
protected:
    void SetUp() override { ctx.frameDescriptor = 0x1234; }
    // Lets the feed thread run a while (no frame may come of it).
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

    ConsumerContext ctx;
};

TEST_F(Feed, FramesFlowOnlyWhileRunningWithAListener)
{
    SteppedClock clock;
    kvx::platform::ScopedClock scoped(clock);
    TestConsumer a;  // outlives the feed, whose thread may still deliver
    SimulatedFeed feed(&ctx);
    feed.Start(1e6);
    clock.advanceFrames(64);
    settle();
    EXPECT_EQ(feed.FramesStreamed(), 0u);  // nobody listens

    feed.Stop();
    feed.Register(&a);
    clock.advanceFrames(64);
    settle();
    EXPECT_EQ(a.Count(), 0u);  // listened, but the instrument stands still

    feed.Start(1e6);
    clock.advanceFrames(40);  // two whole steps of 16 frames are due
    ASSERT_TRUE(a.WaitFrames(32));
    settle();
    EXPECT_EQ(a.Count(), 32u);
    const auto seen = a.Seen();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].id, seen[0].id + i);
        EXPECT_EQ(seen[i].timeStamp, static_cast<std::uint64_t>(seen[i].id) * KVX_API::kFrameSamples);
        EXPECT_EQ(seen[i].status, 0);
    }
}

TEST_F(Feed, ListenersShareOneStreamAndLeaveCleanly)
{
    SteppedClock clock;
    kvx::platform::ScopedClock scoped(clock);
    TestConsumer a, b, full;
    SimulatedFeed feed(&ctx);
    full.full_ = true;  // the producer's gate: a full consumer gets nothing
    feed.Register(&a);
    feed.Register(&b);
    feed.Register(&full);
    feed.Start(2e6);
    clock.advanceFrames(32);
    ASSERT_TRUE(a.WaitFrames(32));
    ASSERT_TRUE(b.WaitFrames(32));
    EXPECT_EQ(a.Ids(), b.Ids());
    EXPECT_EQ(full.Count(), 0u);

    feed.Unregister(&b);
    const std::size_t left = b.Count();
    clock.advanceFrames(32);
    ASSERT_TRUE(a.WaitFrames(64));
    EXPECT_EQ(b.Count(), left);

    // A new run goes on with the frame counter where the last one stopped.
    feed.Stop();
    const auto last = a.Seen().back().id;
    feed.Start(2e6);
    clock.advanceFrames(16);
    ASSERT_TRUE(a.WaitFrames(a.Count() + 16));
    EXPECT_EQ(a.Seen()[64].id, last + 1);
}

TEST_F(Feed, AFeedFarBehindSkipsAheadAndMarksTheGap)
{
    SteppedClock clock;
    kvx::platform::ScopedClock scoped(clock);
    TestConsumer a;
    SimulatedFeed feed(&ctx);
    feed.Register(&a);
    feed.Start(1e6);
    clock.advanceFrames(16);
    ASSERT_TRUE(a.WaitFrames(16));
    clock.advanceFrames(10 * SimulatedFeed::kMaxLagFrames);
    ASSERT_TRUE(a.WaitFrames(17));
    const auto seen = a.Seen();
    EXPECT_GT(seen[16].id, seen[15].id + 1);
    EXPECT_EQ(seen[16].status, KVX_API::kStatusDiscontinuity);
    EXPECT_GT(feed.FramesSkipped(), 0u);
}

// A listener that comes to a feed running for nobody gets frames from its coming on, not
// the frames that fell due meanwhile in one burst.
TEST_F(Feed, AListenerComingToARunningFeedStartsAtItsComing)
{
    SteppedClock clock;
    kvx::platform::ScopedClock scoped(clock);
    TestConsumer a;
    SimulatedFeed feed(&ctx);
    feed.Start(1e6);
    clock.advanceFrames(SimulatedFeed::kMaxLagFrames / 2);
    settle();
    feed.Register(&a);
    clock.advanceFrames(SimulatedFeed::kFramesPerStep);
    ASSERT_TRUE(a.WaitFrames(SimulatedFeed::kFramesPerStep));
    settle();
    const auto seen = a.Seen();
    EXPECT_EQ(seen.size(), SimulatedFeed::kFramesPerStep);
    EXPECT_GE(seen.front().id, SimulatedFeed::kMaxLagFrames / 2);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].id, seen[0].id + i);
        EXPECT_EQ(seen[i].status, 0);
    }
    EXPECT_EQ(feed.FramesSkipped(), 0u);
}

// A run of the same tone while the feed runs (an IQ block or a trace at the centre) leaves
// the stream as it was: frame numbers and sample stamps go on without a gap.
TEST_F(Feed, ARunOfTheSameToneWhileRunningLeavesTheStreamAsItWas)
{
    SteppedClock clock(std::chrono::steady_clock::now());
    kvx::platform::ScopedClock scoped(clock);
    TestConsumer a;
    SimulatedFeed feed(&ctx);
    feed.Register(&a);
    feed.Start(1e6);
    clock.advanceFrames(SimulatedFeed::kFramesPerStep);
    ASSERT_TRUE(a.WaitFrames(SimulatedFeed::kFramesPerStep));
    // Some time on, within the next step, the run again.
    clock.advanceFrames(SimulatedFeed::kFramesPerStep / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    feed.Start(1e6);
    clock.advanceFrames(2 * SimulatedFeed::kFramesPerStep);
    ASSERT_TRUE(a.WaitFrames(3 * SimulatedFeed::kFramesPerStep));
    feed.Unregister(&a);
    const auto seen = a.Seen();
    for (std::size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].id, seen[i - 1].id + 1);
        EXPECT_EQ(seen[i].timeStamp, seen[i - 1].timeStamp + KVX_API::kFrameSamples);
        EXPECT_EQ(seen[i].status, 0);
    }
}

// The frames carry the simulated tone, moved onto the repeating grid, continuous across
// frames and across the repeat.
TEST_F(Feed, FramesCarryAContinuousToneOnTheRepeatingGrid)
{
    SteppedClock clock;
    kvx::platform::ScopedClock scoped(clock);
    SampleConsumer a;
    SimulatedFeed feed(&ctx);
    feed.Register(&a);
    feed.Start(1e6 + 37.0);
    for (std::size_t k = 1; k <= 2 * SimulatedFeed::kCycleFrames / SimulatedFeed::kFramesPerStep; ++k) {
        clock.advanceFrames(SimulatedFeed::kFramesPerStep);
        ASSERT_TRUE(a.WaitFrames(k * SimulatedFeed::kFramesPerStep));
    }
    const double tone = feed.ToneHz();
    EXPECT_EQ(tone, SimulatedFeed::RepeatingTone(1e6 + 37.0));
    EXPECT_LT(std::abs(tone - 1e6 - 37.0), 0.5 * KVX_API::kAdcSampleRate / (64 * KVX_API::kFrameSamples) + 1e-6);
    feed.Unregister(&a);
    const auto seen = a.Seen();
    for (std::size_t i = 1; i < 2 * SimulatedFeed::kCycleFrames; ++i)
        ASSERT_EQ(seen[i].id, seen[0].id + i);
    std::lock_guard lock(a.m);
    const auto& x = a.samples;
    ASSERT_EQ(x.size(), SampleConsumer::kKeep);
    // Single-bin transform over 64 frames: whole cycles, so the tone's bin holds A/2 x N.
    const std::size_t n = x.size() / 2;
    std::complex<double> bin = 0.0;
    const double w = 2.0 * std::numbers::pi * tone / KVX_API::kAdcSampleRate;
    for (std::size_t i = 0; i < n; ++i)
        bin += static_cast<double>(x[i]) * std::polar(1.0, -w * static_cast<double>(i));
    EXPECT_NEAR(std::abs(bin) / static_cast<double>(n), KVX_API::SimulatedTone::kAmplitudeCounts / 2, 2.0);
    // The tone repeats exactly after the cycle, so the stream continues without a step.
    for (std::size_t i = 0; i < n; i += 997)
        ASSERT_EQ(x[i + n], x[i]);
}

}  // namespace
