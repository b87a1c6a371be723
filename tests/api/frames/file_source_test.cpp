// Replay of recorded files: offsets, end of file, looping, partial frames, refused files,
// real-time pacing and the record mode of the file producer.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/frames/FileFrameSource.hpp"
#include "api/frames/Producer.hpp"
#include "api/frames/Throttle.hpp"
#include "tests/api/frames/frames_test_util.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;
using kvx::test::TestConsumer;
using kvx::test::TestHost;

// Polls `done` until it holds or 10 s have passed: what the producer's threads do is
// awaited, whatever the machine's load.
template <class Done> void awaitUpTo10s(const Done& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A replay file: a header frame, then `frames` frames numbered from 0 (first sample = ID),
// then `extra` bytes of a partial frame.
std::filesystem::path writeReplay(const std::filesystem::path& dir, const char* name, std::uint32_t frames,
                                  std::size_t extra = 0)
{
    const auto p = dir / name;
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint8_t> frame(kFrameBytes, 0xEE);
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), 0);
        const auto s = static_cast<std::int16_t>(i);
        std::memcpy(frame.data(), &s, 2);
        auto* f = FooterOf(frame.data());
        f->frameId = i;
        f->timeStamp = static_cast<std::uint64_t>(i) * kFrameSamples;
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    std::vector<char> tail(extra, 0x55);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    return p;
}

class Replay : public ::testing::Test {
protected:
    StreamingParameters params(const std::filesystem::path& file, double start = 0, double end = 100)
    {
        StreamingParameters p;
        p.sourceKind = StreamingParameters::kReplayFile;
        p.replayFile = file.wstring();
        p.startPercent = start;
        p.endPercent = end;
        return p;
    }
    // Every frame ID the source hands out until it reports the end (at most `limit` blocks).
    std::vector<std::uint32_t> drain(FileFrameSource& src, std::int32_t* code, int limit = 1000)
    {
        std::vector<std::uint32_t> ids;
        std::atomic<bool> running {true};
        src.Start(&running);
        for (int i = 0; i < limit; ++i) {
            bool disc = false;
            IFrame* b = src.GetFrames(&disc, code, nullptr);
            if (b->IsValid())
                for (std::uint32_t k = 0; k < b->FrameCount(); ++k)
                    ids.push_back(FooterOf(b->Frame(k))->frameId);
            src.ReleaseFrames(b, &disc, code, nullptr);
            if (disc)
                break;
        }
        return ids;
    }
    static std::vector<std::uint32_t> range(std::uint32_t a, std::uint32_t b)
    {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = a; i < b; ++i)
            v.push_back(i);
        return v;
    }

    kvx::test::ScopedRoot root_;
    TestHost host_;
};

TEST_F(Replay, StartAndEndOffsets)
{
    const auto file = writeReplay(root_.path(), "r.q7f", 100);  // 101 frames with the header
    struct Case {
        double start, end;
        std::uint64_t startFrame, endFrame;  // offsets in frames
    };
    // Offsets are (round(percent x frames) + 1) frames, halves rounded down.
    for (const Case c : {Case {0, 100, 1, 102}, Case {50, 100, 51, 102}, Case {0, 50, 1, 51}, Case {10, 20, 11, 21},
                         Case {99.5, 100, 101, 102}}) {
        SCOPED_TRACE(::testing::Message() << c.start << " .. " << c.end);
        const auto p = params(file, c.start, c.end);
        FileFrameSource src(&host_, &p, 1);
        ASSERT_EQ(src.OpenStatus(), 0);
        EXPECT_EQ(src.StartOffset(), c.startFrame * kFrameBytes);
        EXPECT_EQ(src.EndOffset(), c.endFrame * kFrameBytes);
    }
}

TEST_F(Replay, EndOffsetBeforeTheEndOfTheFile)
{
    const auto p = params(writeReplay(root_.path(), "r.q7f", 100), 0, 50);
    FileFrameSource src(&host_, &p, 1);
    std::int32_t code = 0;
    // Frames are read while the position has not passed the end offset (51 frames).
    EXPECT_EQ(drain(src, &code), range(0, 51));
    EXPECT_EQ(code, errorStreamingEOF);
    EXPECT_EQ(host_.completed.load(), 1);
    bool disc = false;
    EXPECT_FALSE(src.GetFrames(&disc, &code, nullptr)->IsValid());
    EXPECT_EQ(host_.completed.load(), 1);
}

TEST_F(Replay, EndOfFileEndsTheReplayOnce)
{
    // 16 frames a block: the last block holds the 5 whole frames left and nothing stale.
    const auto p = params(writeReplay(root_.path(), "r.q7f", 37, 1000));
    FileFrameSource src(&host_, &p, 16);
    std::int32_t code = 0;
    std::vector<std::uint32_t> sizes;
    std::atomic<bool> running {true};
    src.Start(&running);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 10; ++i) {
        bool disc = false;
        IFrame* b = src.GetFrames(&disc, &code, nullptr);
        if (b->IsValid()) {
            sizes.push_back(b->FrameCount());
            for (std::uint32_t k = 0; k < b->FrameCount(); ++k)
                ids.push_back(FooterOf(b->Frame(k))->frameId);
        }
        src.ReleaseFrames(b, &disc, &code, nullptr);
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t> {16, 16, 5}));
    EXPECT_EQ(ids, range(0, 37));
    EXPECT_EQ(code, errorStreamingEOF);
    EXPECT_EQ(host_.completed.load(), 1);
    EXPECT_TRUE(src.Finished());
}

TEST_F(Replay, LoopingReturnsToTheStartOffset)
{
    auto p = params(writeReplay(root_.path(), "r.q7f", 20), 50, 100);
    p.loop = true;
    FileFrameSource src(&host_, &p, 1);
    std::int32_t code = 0;
    const auto ids = drain(src, &code, 35);
    std::vector<std::uint32_t> expect;
    while (expect.size() < ids.size())
        for (std::uint32_t i = 10; i < 20 && expect.size() < ids.size(); ++i)
            expect.push_back(i);
    EXPECT_EQ(ids, expect);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host_.completed.load(), 0);
}

TEST_F(Replay, UnusableFilesAreRefused)
{
    const auto empty = root_.path() / "empty.q7f";
    std::ofstream(empty).close();
    const auto header = writeReplay(root_.path(), "header.q7f", 0);
    const auto almost = writeReplay(root_.path(), "almost.q7f", 0, kFrameBytes - 1);
    const auto missing = root_.path() / "missing.q7f";
    EXPECT_EQ(FileFrameSource::CheckReplayFile(empty), errorStreamedFileInvalidHeader);
    EXPECT_EQ(FileFrameSource::CheckReplayFile(header), errorStreamedFileInvalidHeader);
    EXPECT_EQ(FileFrameSource::CheckReplayFile(almost), errorStreamedFileInvalidHeader);
    EXPECT_EQ(FileFrameSource::CheckReplayFile(missing), errorStreamedFileOpenFailure);
    EXPECT_EQ(FileFrameSource::CheckReplayFile(root_.path()), errorStreamedFileOpenFailure);
    EXPECT_EQ(FileFrameSource::CheckReplayFile(writeReplay(root_.path(), "one.q7f", 1)), 0);

    // On the producer thread the consumers get the code and the thread ends.
    for (const auto& [file, code] :
         {std::pair {empty, errorStreamedFileInvalidHeader}, std::pair {missing, errorStreamedFileOpenFailure}}) {
        const auto p = params(file);
        auto producer = Producer::Create(&p, &host_);
        TestConsumer c;
        producer->RegisterConsumer(&c);
        producer->Start();
        EXPECT_TRUE(c.WaitStatus());
        EXPECT_EQ(c.GetStatus(), code);
        producer->Disconnect();
        EXPECT_EQ(c.Count(), 0u);
    }
}

TEST_F(Replay, StartRaisesWhenTheFileCannotBeOpenedAgain)
{
    const auto file = root_.path() / "gone.q7f";
    const auto p = params(file);
    FileFrameSource src(&host_, &p, 1);
    EXPECT_EQ(src.OpenStatus(), errorStreamedFileOpenFailure);
    std::atomic<bool> running {true};
    try {
        src.Start(&running);
        FAIL() << "no exception";
    } catch (const FileOpenFailure& e) {
        EXPECT_STREQ(e.what(), "File open failure: 2");
    }
}

TEST_F(Replay, ClientPacedReplayDeliversEveryFrameAndEndsOnce)
{
    const auto p = params(writeReplay(root_.path(), "r.q7f", 300));
    auto producer = Producer::Create(&p, &host_);
    ASSERT_NE(dynamic_cast<FileProducer*>(producer.get()), nullptr);
    TestConsumer iq, idle(0), inactive;
    inactive.active_ = false;
    producer->RegisterConsumer(&iq);
    producer->RegisterConsumer(&idle);
    producer->RegisterConsumer(&inactive);
    producer->Start();
    ASSERT_TRUE(iq.WaitFrames(300));
    awaitUpTo10s([this] { return host_.completed != 0; });
    EXPECT_EQ(host_.context.deliveryMode.load(), ConsumerContext::kReplayClientPaced);
    // The producer idles after the end: no further reads, no further completion calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host_.completed.load(), 1);
    EXPECT_EQ(iq.Ids(), range(0, 300));
    EXPECT_EQ(idle.Count(), 0u);
    EXPECT_EQ(inactive.Count(), 0u);
    EXPECT_EQ(iq.GetStatus(), 0);  // the end of a replay is not a disconnection
    EXPECT_FALSE(Producer::IsDisconnected());
    // Positions reach the host from a thread of their own, at most one every 100 ms: the
    // first is awaited, not assumed to have come while the frames went out.
    const auto reported = [this] {
        std::lock_guard lock(host_.m);
        return !host_.positions.empty();
    };
    awaitUpTo10s(reported);
    producer->Disconnect();
    EXPECT_TRUE(reported());
}

// Nanoseconds of recorded 112 MHz ticks.
std::chrono::nanoseconds recordedTime(std::uint64_t ticks)
{
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * 125 / 14));
}

TEST_F(Replay, RealTimeReplayIsPacedPerBlock)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    auto p = params(writeReplay(root_.path(), "r.q7f", 64));
    p.realTime = true;
    auto producer = Producer::Create(&p, &host_);
    ASSERT_EQ(dynamic_cast<FileProducer*>(producer.get()), nullptr);
    TestConsumer c;
    producer->RegisterConsumer(&c);
    const auto t0 = clock.steadyNow();
    producer->Start();
    ASSERT_TRUE(c.WaitFrames(64));
    EXPECT_EQ(host_.context.deliveryMode.load(), ConsumerContext::kReplayRealTime);
    producer->Disconnect();
    // Four blocks of 16 frames: the first goes at once, the last when the recording's time
    // of its first frame has passed.
    EXPECT_EQ(clock.steadyNow() - t0, recordedTime(48 * kFrameSamples));
    EXPECT_EQ(c.Ids(), range(0, 64));
}

// A clock whose sleeps end late by the next of a list of extras (repeated, or once), as a
// loaded host's do.
class LateSleeps : public kvx::platform::ManualClock {
public:
    LateSleeps(std::vector<std::chrono::nanoseconds> extras, bool repeat) : extras_(std::move(extras)), repeat_(repeat)
    {}
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        const std::size_t k = next_++;
        const bool extra = !extras_.empty() && (repeat_ || k < extras_.size());
        advance(d + (extra ? extras_[k % extras_.size()] : std::chrono::nanoseconds(0)));
    }

private:
    std::vector<std::chrono::nanoseconds> extras_;
    bool repeat_;
    mutable std::size_t next_ = 0;
};

// A block of 16 frames stamped one frame apart from `first`.
void stampBlock(BasicFrame& block, std::uint64_t first)
{
    block.SetFrameCount(16);
    for (std::uint32_t i = 0; i < 16; ++i)
        FooterOf(block.Frame(i))->timeStamp = first + i * kFrameSamples;
}

TEST_F(Replay, RealTimePaceHoldsAgainstTheClockWhateverTheSleepsOvershoot)
{
    using std::chrono::nanoseconds;
    const nanoseconds block = recordedTime(16 * kFrameSamples);
    struct Row {
        const char* name;
        std::vector<nanoseconds> extras;
        bool repeat;
    };
    // Under the queue's 75 ms every late release is made up by the blocks after it.
    const Row rows[] = {
        {"exact sleeps", {nanoseconds(0)}, true},
        {"every sleep 50 us late", {nanoseconds(50'000)}, true},
        {"every fourth sleep two blocks late", {nanoseconds(0), nanoseconds(0), nanoseconds(0), 2 * block}, true},
        {"one sleep 60 ms late", {nanoseconds(0), std::chrono::milliseconds(60)}, false},
    };
    for (const Row& row : rows) {
        LateSleeps clock(row.extras, row.repeat);
        kvx::platform::ScopedClock scoped(clock);
        SubMillisecondTimedThrottle t;
        BasicFrame b(16);
        const auto t0 = clock.steadyNow();
        std::uint64_t lost = 0;
        constexpr std::uint64_t kBlocks = 2000;  // 2.3 s of recording
        for (std::uint64_t k = 0; k < kBlocks; ++k) {
            stampBlock(b, 5'000'000 + k * 16 * kFrameSamples);
            lost += t.Wait(b);
        }
        EXPECT_EQ(lost, 0u) << row.name;
        // The last block went out when its recorded time had passed, late by no more than
        // the one sleep that overshot last.
        const nanoseconds elapsed = clock.steadyNow() - t0;
        const nanoseconds due = recordedTime((kBlocks - 1) * 16 * kFrameSamples);
        EXPECT_GE(elapsed, due) << row.name;
        EXPECT_LE(elapsed, due + 2 * block) << row.name;
    }
}

TEST_F(Replay, RealTimePaceLosesWhatIsDueWhenTheHostFallsBehindTheQueue)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    SubMillisecondTimedThrottle t;
    BasicFrame b(16);
    const auto t0 = clock.steadyNow();
    stampBlock(b, 0);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow(), t0);  // the first block goes at once
    stampBlock(b, 16 * kFrameSamples);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow() - t0, recordedTime(16 * kFrameSamples));
    // A stall of 200 ms: the frames after the next block that fell due meanwhile are lost.
    clock.advance(std::chrono::milliseconds(200));
    const auto t1 = clock.steadyNow();
    stampBlock(b, 32 * kFrameSamples);
    const auto late =
        static_cast<std::uint64_t>((t1 - t0 - recordedTime(32 * kFrameSamples)) / recordedTime(kFrameSamples));
    EXPECT_EQ(t.Wait(b), late - 15);
    EXPECT_EQ(clock.steadyNow(), t1);
    // Pacing starts afresh from the block after the lost frames.
    stampBlock(b, (48 + late - 15) * kFrameSamples);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow(), t1);
    stampBlock(b, (64 + late - 15) * kFrameSamples);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow() - t1, recordedTime(16 * kFrameSamples));
}

TEST_F(Replay, RealTimePaceStepsOneFrameOverALoopAndStartsAfreshAfterAStop)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    SubMillisecondTimedThrottle t;
    BasicFrame b(16);
    const auto t0 = clock.steadyNow();
    stampBlock(b, 1'000'000);
    t.Wait(b);
    // The recording starts over: one frame after the last frame, not the stamps' step back.
    stampBlock(b, 1'000'000);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow() - t0, recordedTime(16 * kFrameSamples));
    // A gap of 10 frames in the recording is replayed as its time.
    stampBlock(b, 1'000'000 + 26 * kFrameSamples);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow() - t0, recordedTime(42 * kFrameSamples));
    // After a stop of a second the next block goes at once and nothing counts as lost.
    t.Restart();
    clock.advance(std::chrono::seconds(1));
    const auto t1 = clock.steadyNow();
    stampBlock(b, 1'000'000 + 42 * kFrameSamples);
    EXPECT_EQ(t.Wait(b), 0u);
    EXPECT_EQ(clock.steadyNow(), t1);
    EXPECT_EQ(WideOpenThrottle().Wait(b), 0u);
}

// A consumer that keeps the producer's thread 200 ms on one frame once, as a stalled host.
class StallingConsumer : public TestConsumer {
public:
    StallingConsumer(kvx::platform::ManualClock& clock, std::uint32_t atId) : clock_(clock), atId_(atId) {}
    void CopyFrame(const std::uint8_t* frame) override
    {
        if (FooterOf(frame)->frameId == atId_ && !stalled_.exchange(true))
            clock_.advance(std::chrono::milliseconds(200));
        TestConsumer::CopyFrame(frame);
    }

private:
    kvx::platform::ManualClock& clock_;
    std::uint32_t atId_;
    std::atomic<bool> stalled_ {false};
};

TEST_F(Replay, RealTimeReplayLosesFramesAStalledHostCannotTakeAndFlagsThem)
{
    // The stall comes in the third block; the fourth goes late, then the frames that fell
    // due meanwhile are skipped, as an instrument's lost frames.
    const std::chrono::nanoseconds late =
        std::chrono::milliseconds(200) - (recordedTime(48 * kFrameSamples) - recordedTime(32 * kFrameSamples));
    const auto lost = static_cast<std::uint32_t>(late / recordedTime(kFrameSamples)) - 15;
    struct Row {
        const char* name;
        std::uint32_t frames;
        bool loop;
        std::int64_t nextId;  // -1: the replay ends with the fourth block
    };
    const Row rows[] = {
        {"within the file", 4000, false, 64 + lost},
        {"past the end", 1000, false, -1},
        {"round a loop", 1000, true, (64 + lost) % 1000},
    };
    for (const Row& row : rows) {
        kvx::platform::ManualClock clock;
        kvx::platform::ScopedClock scoped(clock);
        auto p = params(writeReplay(root_.path(), "stall.q7f", row.frames));
        p.realTime = true;
        p.loop = row.loop;
        kvx::test::TestHost host;
        auto producer = Producer::Create(&p, &host);
        StallingConsumer c(clock, 40);
        producer->RegisterConsumer(&c);
        producer->Start();
        if (row.nextId < 0)
            awaitUpTo10s([&host] { return host.completed != 0; });
        else
            ASSERT_TRUE(c.WaitFrames(600)) << row.name;
        producer->Disconnect();
        const auto seen = c.Seen();
        ASSERT_GE(seen.size(), 64u) << row.name;
        for (std::size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(seen[i].id, i) << row.name;
            EXPECT_EQ(seen[i].status & kStatusDiscontinuity, 0) << row.name;
        }
        if (row.nextId < 0) {
            EXPECT_EQ(seen.size(), 64u) << row.name;
            continue;
        }
        // The next frame carries the discontinuity bit and its stamp shows the gap.
        EXPECT_EQ(seen[64].id, row.nextId) << row.name;
        EXPECT_NE(seen[64].status & kStatusDiscontinuity, 0) << row.name;
        EXPECT_EQ(seen[64].timeStamp, static_cast<std::uint64_t>(row.nextId) * kFrameSamples) << row.name;
        for (std::size_t i = 65; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].id, (seen[i - 1].id + 1) % row.frames) << row.name << " frame " << i;
            EXPECT_EQ(seen[i].status & kStatusDiscontinuity, seen[i].id == 0 ? kStatusDiscontinuity : 0) << row.name;
        }
    }
}

TEST_F(Replay, RecordModeSkipsBetweenRecordsAndMarksTheGap)
{
    auto p = params(writeReplay(root_.path(), "r.q7f", 60));
    p.skipTimeSeconds = 10 * kFrameSeconds;  // 10 frames
    auto producer = Producer::Create(&p, &host_);
    TestConsumer iq(4), other(2);
    iq.autoReady_ = true;
    other.autoReady_ = true;
    producer->RegisterConsumer(&iq);
    producer->RegisterConsumer(&other);
    producer->SetIQRecordActive(true);
    producer->Start();
    ASSERT_TRUE(iq.WaitFrames(20));
    awaitUpTo10s([this] { return host_.completed != 0; });
    producer->Disconnect();
    EXPECT_EQ(host_.context.deliveryMode.load(), ConsumerContext::kReplayPasses);
    // Records of 4 frames; after each, the next 10 frames of the file are skipped, so a
    // record starts after the previous one's end plus the skip, and the first frame after
    // the gap carries the discontinuity bit. Every complete record is waited for.
    EXPECT_EQ(iq.Ids(), (std::vector<std::uint32_t> {0, 1, 2, 3, 14, 15, 16, 17, 28, 29, 30, 31, 42, 43, 44, 45, 56,
                                                     57, 58, 59}));
    std::vector<std::uint32_t> marked;
    for (const auto& s : iq.Seen())
        if (s.status & kStatusDiscontinuity)
            marked.push_back(s.id);
    EXPECT_EQ(marked, (std::vector<std::uint32_t> {14, 28, 42, 56}));
    EXPECT_EQ(other.Ids(), (std::vector<std::uint32_t> {0, 1, 14, 15, 28, 29, 42, 43, 56, 57}));
    EXPECT_EQ(iq.readyWaits_.load(), 5);
    EXPECT_EQ(other.readyWaits_.load(), 5);
}

}  // namespace

namespace {

using namespace KVX_API;

TEST(ReplayPacing, ClientPacedReplayWaitsForTheIqConsumerAfterEveryPause)
{
    kvx::test::ScopedRoot root;
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    kvx::test::TestHost host;
    StreamingParameters p;
    p.sourceKind = StreamingParameters::kReplayFile;
    p.replayFile = writeReplay(root.path(), "r.q7f", 50).wstring();
    p.loop = true;
    auto producer = Producer::Create(&p, &host);
    kvx::test::TestConsumer iq, other;
    iq.active_ = false;  // the client has not started its record
    producer->RegisterConsumer(&iq);
    producer->RegisterConsumer(&other);
    const auto t0 = clock.steadyNow();
    producer->Start();
    ASSERT_TRUE(other.WaitFrames(1));
    // The first block waited 50 steps of 10 ms for the IQ consumer, then went on.
    EXPECT_EQ(clock.steadyNow() - t0, std::chrono::milliseconds(500));
    producer->Stop();
    const auto t1 = clock.steadyNow();
    iq.active_ = true;
    producer->Start();
    // Waits on the IQ consumer itself: a block still in flight from before the stop may
    // reach the other consumer alone.
    ASSERT_TRUE(iq.WaitFrames(1));
    EXPECT_EQ(clock.steadyNow(), t1);  // active now: no wait
    producer->Disconnect();
}

}  // namespace
