// The GLW consumer against a recording processing: pass arithmetic (time stamps, the
// held footer, sample offsets, trigger flags), ring restarts, frame demand, clamping of
// the pass size, start failures and start/stop beside a delivering thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/glw/GLWConsumer.hpp"

namespace {

using namespace KVX_API;
using namespace std::chrono_literals;

constexpr std::int64_t kF = static_cast<std::int64_t>(kFrameSamples);
constexpr std::uint64_t kT0 = 1000;

struct Pass {
    std::int64_t count;
    float first;  // first sample, times 32767: the sample's index in the stream (mod 30000)
    std::uint64_t timestamp;
    bool trigger;
    std::uint32_t status;
};

class RecordingProcessing : public GLwPassProcessing {
public:
    std::int32_t passSamples = 1 << 30;
    double interval = 0.0;
    bool gate = false;  // Apply blocks on the first pass until released

    void PassSettings(std::int32_t& samples, double& simulatedInterval) override
    {
        samples = passSamples;
        simulatedInterval = interval;
    }
    double DynamicInterval() override { return interval; }
    void Apply(const float* samples, std::int64_t count, std::uint64_t timestamp, bool trigger, double,
               std::uint32_t status) override
    {
        std::unique_lock lock(m);
        passes.push_back({count, samples[0] * 32767.0f, timestamp, trigger, status});
        cv.notify_all();
        if (gate && passes.size() == 1)
            cv.wait_for(lock, 5s, [this] { return released; });
    }
    void Release()
    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    // Waits for at least n passes; a copy of them.
    std::vector<Pass> WaitFor(std::size_t n)
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, 5s, [&] { return passes.size() >= n; });
        return passes;
    }
    std::size_t Count()
    {
        std::lock_guard lock(m);
        return passes.size();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<Pass> passes;
    bool released = false;
};

// Interval for a pass of exactly n samples.
double intervalOf(std::int64_t n) { return (static_cast<double>(n) + 0.5) / kAdcSampleRate; }

// Frames of one stream: sample k of the stream holds k mod 30000.
class FrameSource {
public:
    explicit FrameSource(std::uint64_t t0 = kT0) : t0_(t0) {}
    std::vector<std::uint8_t> Next(std::uint16_t status = 0)
    {
        std::vector<std::uint8_t> frame(kFrameBytes);
        auto* s = reinterpret_cast<std::int16_t*>(frame.data());
        for (std::int64_t i = 0; i < kF; ++i)
            s[i] = static_cast<std::int16_t>((index_ * kF + i) % 30000);
        DataFrameFooter* f = FooterOf(frame.data());
        f->status = status;
        f->timeStamp = t0_ + static_cast<std::uint64_t>(index_ * kF);
        f->frameId = static_cast<std::uint32_t>(index_);
        ++index_;
        return frame;
    }
    // The next frame lies `frames` frames on (back, for a replay's loop) from where it would.
    void Jump(std::int64_t frames) { index_ += frames; }

private:
    std::uint64_t t0_;
    std::int64_t index_ = 0;
};

class GLWConsumerTest : public ::testing::Test {
protected:
    void SetUp() override { context.frameDescriptor = 0; }
    void Feed(GLWConsumer& c, FrameSource& src, int frames, const std::vector<std::uint16_t>& status = {})
    {
        for (int i = 0; i < frames; ++i) {
            const auto st = static_cast<std::size_t>(i) < status.size() ? status[i] : std::uint16_t {0};
            c.CopyFrame(src.Next(st).data());
        }
    }
    ConsumerContext context;
    RecordingProcessing proc;
};

TEST_F(GLWConsumerTest, PassesCarryTimeStampsOffsetsAndTriggersOfTheFramesBeginningInThem)
{
    // Passes of 2.5 frames: the second ends exactly where frame 5 begins.
    const std::int64_t n = 5 * kF / 2;
    proc.interval = intervalOf(n);
    proc.passSamples = 10000;
    GLWConsumer c(&context, false, 12 * kF + 1, 13);
    ASSERT_EQ(c.Start(&proc), 0);
    EXPECT_EQ(c.GetFramesRequired(), 2);  // live: the producer keeps delivering
    EXPECT_TRUE(c.IsActive());
    FrameSource src;
    // Frame 0 status 0x1, frame 2 and 5 triggered, frame 3 status 0x4.
    Feed(c, src, 8, {0x1, 0, 0x80, 0x4, 0, 0x80 | 0x2, 0, 0});
    const auto p = proc.WaitFor(3);
    ASSERT_GE(p.size(), 3u);
    c.Stop();

    const struct {
        std::uint64_t start;
        bool trigger;
        std::uint32_t status;
    } expected[] = {
        {0, true, 0x1 | 0x80},  // frames 0, 1, 2
        {n, false, 0x4},  // frames 3, 4 (frame 5 begins at its end)
        {2 * n, true, 0x80 | 0x2},  // frames 5, 6, 7
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i].count, 10000);  // the processing's share of the pass
        EXPECT_EQ(p[i].timestamp, kT0 + expected[i].start);
        EXPECT_FLOAT_EQ(p[i].first, static_cast<float>(expected[i].start % 30000));
        EXPECT_EQ(p[i].trigger, expected[i].trigger);
        EXPECT_EQ(p[i].status, expected[i].status);
    }
    // After three passes of 2.5 frames the next starts half-way into frame 7.
    EXPECT_EQ(c.SampleOffset(), static_cast<std::uint64_t>((3 * n) % kF));
}

TEST_F(GLWConsumerTest, PassEndingOnAFrameBoundaryLeavesOffsetZeroAndHoldsTheNextFooter)
{
    proc.interval = intervalOf(2 * kF);
    GLWConsumer c(&context, false, 12 * kF + 1, 13);
    ASSERT_EQ(c.Start(&proc), 0);
    FrameSource src;
    Feed(c, src, 2);
    proc.WaitFor(1);
    EXPECT_EQ(c.SampleOffset(), 0u);
    // The footer of frame 2 is read when it comes and stamps the next pass.
    Feed(c, src, 2, {0x80, 0});
    const auto p = proc.WaitFor(2);
    c.Stop();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].count, 2 * kF);
    EXPECT_FALSE(p[0].trigger);
    EXPECT_EQ(p[1].timestamp, kT0 + 2 * kF);
    EXPECT_TRUE(p[1].trigger);
}

// Frames lost, or a replay turning round, put a gap in the stamps: the pass ends at the
// frame after it, and the next pass starts there with that frame's own stamp.
TEST_F(GLWConsumerTest, APassEndsWhereTheStampsDoNotFollowOn)
{
    for (const std::int64_t jump : {5, -2}) {
        SCOPED_TRACE(jump);
        RecordingProcessing rec;
        rec.interval = intervalOf(3 * kF);
        GLWConsumer c(&context, false, 12 * kF + 1, 13);
        ASSERT_EQ(c.Start(&rec), 0);
        FrameSource src;
        Feed(c, src, 2);
        src.Jump(jump);
        Feed(c, src, 3);
        const auto p = rec.WaitFor(2);
        c.Stop();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0].count, 2 * kF);
        EXPECT_EQ(p[0].timestamp, kT0);
        const std::int64_t after = 2 + jump;  // the first frame after the gap
        EXPECT_EQ(p[1].count, 3 * kF);
        EXPECT_EQ(p[1].timestamp, kT0 + static_cast<std::uint64_t>(after * kF));
        EXPECT_FLOAT_EQ(p[1].first, static_cast<float>((after * kF) % 30000));
    }
}

TEST_F(GLWConsumerTest, FullRingRestartsFromEmptyRingsWithAFreshFirstFooter)
{
    proc.interval = intervalOf(5 * kF / 2);
    proc.gate = true;
    GLWConsumer c(&context, false, 6 * kF + 1, 7);
    ASSERT_EQ(c.Start(&proc), 0);
    FrameSource first(kT0);
    Feed(c, first, 3);
    proc.WaitFor(1);  // the worker now sits in the first pass
    Feed(c, first, 6);  // the ring overflows
    EXPECT_TRUE(c.IsBufferFull());
    proc.Release();
    for (int i = 0; i < 500 && c.IsBufferFull(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(c.IsBufferFull());
    EXPECT_EQ(c.SamplesHeld(), 0);
    FrameSource second(5000000);
    Feed(c, second, 3);
    const auto p = proc.WaitFor(2);
    c.Stop();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].timestamp, 5000000u);
    EXPECT_FLOAT_EQ(p[1].first, 0.0f);
}

// An interval longer than the ring: a pass takes half of what the ring can hold, so the
// frames that come while the worker wakes and copies still fit.
TEST_F(GLWConsumerTest, PassOfAnIntervalBeyondTheRingTakesHalfTheRing)
{
    proc.interval = 10.0;
    proc.passSamples = 1 << 30;
    GLWConsumer c(&context, false, 8 * kF + 1, 9);
    ASSERT_EQ(c.Start(&proc), 0);
    FrameSource src;
    Feed(c, src, 4);
    const auto p = proc.WaitFor(1);
    c.Stop();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].count, 7 * kF / 2);
    EXPECT_FALSE(c.IsBufferFull());
}

TEST_F(GLWConsumerTest, PassSizeIsClampedToThePassAndSkippedWhenNothingFits)
{
    const std::int64_t n = 3 * kF / 2;
    struct Case {
        std::int32_t passSamples;
        std::int64_t expected;  // 0: no pass
    } cases[] = {{1 << 30, n}, {100, 100}, {0, 0}, {-5, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.passSamples);
        RecordingProcessing p;
        p.interval = intervalOf(n);
        p.passSamples = k.passSamples;
        GLWConsumer c(&context, false, 8 * kF + 1, 9);
        ASSERT_EQ(c.Start(&p), 0);
        FrameSource src;
        Feed(c, src, 2);
        if (k.expected == 0) {
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(p.Count(), 0u);
        } else {
            const auto got = p.WaitFor(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].count, k.expected);
        }
        c.Stop();
    }
}

TEST_F(GLWConsumerTest, FrameDemandIsTwoLiveAndFollowsTheIntervalInReplay)
{
    proc.interval = intervalOf(5 * kF / 2);
    {
        GLWConsumer c(&context, false, 8 * kF + 1, 9);
        ASSERT_EQ(c.Start(&proc), 0);
        EXPECT_EQ(c.GetFramesRequired(), 2);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(c.GetFramesRequired(), 2);
    }
    GLWConsumer c(&context, true, 8 * kF + 1, 9);
    context.deliveryMode = ConsumerContext::kReplayPasses;
    ASSERT_EQ(c.Start(&proc), 0);
    for (int i = 0; i < 500 && c.GetFramesRequired() != 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(c.GetFramesRequired(), 3);
    c.ClearReady();
    FrameSource src;
    Feed(c, src, 3);
    proc.WaitFor(1);
    EXPECT_TRUE(c.WaitReady(2000));  // a replay in passes is told when a pass is done
    c.Stop();
}

class FailingLaunch : public GLWConsumer {
public:
    using GLWConsumer::GLWConsumer;
    bool fail = true;

protected:
    void LaunchWorker() override
    {
        if (fail)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        GLWConsumer::LaunchWorker();
    }
};

TEST_F(GLWConsumerTest, FailedStartsLeaveTheConsumerStopped)
{
    proc.interval = intervalOf(kF);
    FailingLaunch c(&context, false, 4 * kF + 1, 5);
    EXPECT_EQ(c.Start(&proc), errorFailed);
    EXPECT_FALSE(c.IsActive());
    EXPECT_FALSE(c.Stop());
    c.fail = false;
    EXPECT_EQ(c.Start(&proc), 0);
    EXPECT_TRUE(c.IsActive());
    EXPECT_TRUE(c.Stop());

    GLWConsumer huge(&context, false, 4 * kF + 1, 0);  // a ring that cannot be had
    EXPECT_EQ(huge.Start(&proc), errorBufferAllocFailed);
    EXPECT_FALSE(huge.IsActive());
}

TEST_F(GLWConsumerTest, StartAndStopInLoopsBesideADeliveringThread)
{
    proc.interval = intervalOf(kF);
    GLWConsumer c(&context, false, 8 * kF + 1, 9);
    std::atomic<bool> done {false};
    std::thread producer([&] {
        FrameSource src;
        while (!done.load()) {
            c.CopyFrame(src.Next().data());
            c.IsActive();
            c.IsBufferFull();
        }
    });
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(c.Start(&proc), 0);
        EXPECT_EQ(c.Start(&proc), 0);  // already running: nothing
        if (i % 3 == 0)
            c.Reset(false);
        std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(c.Stop());
        EXPECT_FALSE(c.Stop());
    }
    done = true;
    producer.join();
}

}  // namespace
