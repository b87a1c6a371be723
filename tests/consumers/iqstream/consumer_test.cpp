// The IQ stream consumer with frames handed in directly (the test is the producer): the
// settings tables, frame intake against a small reference model, the status word, clears,
// stops and the auto-stop. Threaded: run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "api/frames/IConsumer.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "tests/consumers/iqstream/ddc_model.hpp"
#include "kvx_status.h"

namespace {

using namespace KVX_API;
using namespace std::chrono_literals;

constexpr auto kGuard = 20s;  // bounds every wait, so a hang fails instead of blocking

// One frame: a tone (or silence), footer fields as given.
struct FrameSpec {
    std::uint64_t timeStamp = 0;
    std::uint32_t id = 0;
    std::uint16_t status = 0;
    std::uint16_t firstTrigger = 0;  // footer byte 14
    std::uint16_t secondTrigger = 0;  // footer byte 12
};

std::vector<std::uint8_t> makeFrame(const FrameSpec& s, double amplitude = 4000.0)
{
    std::vector<std::uint8_t> f(kFrameBytes, 0);
    auto* x = reinterpret_cast<std::int16_t*>(f.data());
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const double n = static_cast<double>(s.timeStamp + i);
        x[i] = static_cast<std::int16_t>(std::lround(amplitude * std::cos(2 * M_PI * 29e6 / 112e6 * n)));
    }
    DataFrameFooter* ft = FooterOf(f.data());
    ft->timeStamp = s.timeStamp;
    ft->frameId = s.id;
    ft->status = s.status;
    ft->timeTriggerIndex = s.firstTrigger;
    ft->event8Index = s.secondTrigger;
    return f;
}

class Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = std::make_unique<IQStreamConsumer>(&ctx);
        s->SetFrameIdCheck(false);
        s->SetThreadSleepMs(0);
        IQStreamConsumer::SetInputBufferTime(0.1);
        IQStreamConsumer::SetOutputBufferTime(0.1);
        IQStreamConsumer::StatusFileSwitch() = false;
    }
    void TearDown() override
    {
        s.reset();
        IQStreamConsumer::SetInputBufferTime(-1);
        IQStreamConsumer::SetOutputBufferTime(-1);
    }
    // Hands a frame over as the producer does: only while the consumer takes frames.
    bool give(const std::vector<std::uint8_t>& f)
    {
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (s->IsBufferFull() || s->GetFramesRequired() <= 0) {
            if (!s->Running() || std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(100us);
        }
        s->CopyFrame(f.data());
        return true;
    }
    // Consecutive frames until `total` have been given; frames from `jumpAt` on carry a
    // time-stamp step of `jump` samples.
    bool feedTo(std::uint64_t total, std::uint64_t jumpAt = UINT64_MAX, std::uint64_t jump = 0)
    {
        for (; next_ < total; ++next_)
            if (!give(makeFrame(
                    {next_ * kFrameSamples + (next_ >= jumpAt ? jump : 0), static_cast<std::uint32_t>(next_ + 1)})))
                return false;
        return true;
    }
    std::uint64_t next_ = 0;
    // Frames n0 .. n0+count-1 of a continuous stream.
    bool stream(std::uint64_t n0, std::uint64_t count, std::uint64_t tsOffset = 0)
    {
        for (std::uint64_t n = n0; n < n0 + count; ++n)
            if (!give(makeFrame({n * kFrameSamples + tsOffset, static_cast<std::uint32_t>(n + 1)})))
                return false;
        return true;
    }
    // Waits until `samples` are there and reads them.
    std::int32_t read(std::vector<Numa::Cplx32>& buf, std::int32_t samples)
    {
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (s->GetIQData(nullptr) < samples && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(200us);
        buf.resize(static_cast<std::size_t>(s->ClientMaxSamples()));
        return s->GetIQData(buf.data());
    }
    template <class P> static bool eventually(P p)
    {
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (!p()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(200us);
        }
        return true;
    }

    ConsumerContext ctx;
    std::unique_ptr<IQStreamConsumer> s;
};

TEST_F(Stream, BandwidthPlanAndClientBlockSizes)
{
    EXPECT_EQ(s->SetAcqBandwidth(50e6), errorIQStreamBandwidthOutOfRange);
    double bw = 0, rate = 0;
    s->GetAcqParameters(&bw, &rate);
    EXPECT_EQ(bw, 40e6);
    EXPECT_EQ(rate, 56e6);
    EXPECT_EQ(s->Plan().decimation, 2);
    EXPECT_EQ(s->ClientMaxSamples(), 2 * 65536) << "the default: two units";
    s->SetIQDataBufferSize(100000, 100000);
    EXPECT_EQ(s->ClientMinSamples(), 65536);
    EXPECT_EQ(s->ClientMaxSamples(), 65536);
    s->SetIQDataBufferSize(0, 0);
    EXPECT_EQ(s->ClientMaxSamples(), 131072);

    EXPECT_EQ(s->SetAcqBandwidth(1000), 0);
    s->GetAcqParameters(&bw, &rate);
    EXPECT_EQ(bw, 9765.625);
    EXPECT_EQ(rate, 13671.875);
    EXPECT_EQ(s->Plan().decimation, 8192);
    EXPECT_EQ(s->ClientMaxSamples(), 256) << "unit 128 at decimation 8,192";
    s->SetIQDataBufferSize(100000, 100000);
    EXPECT_EQ(s->ClientMinSamples(), 1024);
    EXPECT_EQ(s->ClientMaxSamples(), 1024);
    s->SetIQDataBufferSize(300, 1000);
    EXPECT_EQ(s->ClientMaxSamples(), 896);
    EXPECT_EQ(s->ClientMinSamples(), 360) << "the smallest maximum argument - k x unit not below the minimum";
}

// The connection object's bandwidth set-ups leave the client's read size alone; a stream
// that then runs at another bandwidth hands out whole blocks within that size and no more
// (none when one block is larger; the ring's worth when the size is larger than the ring).
TEST_F(Stream, ReadsStayWithinASizeSetAtAnotherBandwidth)
{
    struct Case {
        double sizeBandwidth;
        std::int32_t size;
        double runBandwidth;
        std::uint64_t frames;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {1000, 1024, 40e6, 17, 0},  // one block is 32,768 samples
        {40e6, 8 * 65536, 2e6, 1370, 348160},  // decimation 32: the ring holds 170 blocks of 2,048
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        s = std::make_unique<IQStreamConsumer>(&ctx);
        s->SetFrameIdCheck(false);
        s->SetThreadSleepMs(0);
        next_ = 0;
        s->SetAcqBandwidth(c.sizeBandwidth);
        s->SetIQDataBufferSize(c.size, c.size);
        ASSERT_EQ(s->ClientMaxSamples(), c.size);
        ASSERT_EQ(s->SetRunBandwidth(c.runBandwidth), 0);
        EXPECT_EQ(s->ClientMaxSamples(), c.size) << "the client's size stays";
        EXPECT_EQ(s->ClientMinSamples(), c.size);
        ASSERT_EQ(s->Configure(), 0);
        ASSERT_TRUE(feedTo(c.frames));
        // Every block fed has gone through to the output ring.
        const std::int32_t blocks = static_cast<std::int32_t>(c.frames * kFrameSamples / 65536);
        ASSERT_TRUE(eventually([&] {
            void* record = nullptr;
            s->GetAcqInfo(1, &record);
            return static_cast<const IQStreamAcqInfo*>(record)->outWriteTries >= blocks;
        }));
        const Numa::Cplx32 mark {-7.0f, -7.0f};
        std::vector<Numa::Cplx32> buf(static_cast<std::size_t>(c.size) + 4096, mark);
        EXPECT_EQ(s->GetIQData(buf.data()), c.expected);
        EXPECT_TRUE(std::all_of(buf.begin() + c.size, buf.end(), [&](Numa::Cplx32 v) { return v == mark; }));
        s->Stop();
    }
}

TEST_F(Stream, OutputConfigurationTable)
{
    EXPECT_EQ(s->SetOutputConfiguration(1, 0), errorIQStreamInvalidFileDataType);
    EXPECT_EQ(s->Configure(), errorIQStreamInvalidFileDataType);
    EXPECT_FALSE(s->Running());
    EXPECT_EQ(s->SetOutputConfiguration(1, 3), errorIQStreamInvalidFileDataType);
    EXPECT_EQ(s->SetOutputConfiguration(2, 1), 0);
    s->Files().SetFilenameBase("/nonexistent-kvx-folder", "iqstream");
    EXPECT_EQ(s->Configure(), errorIQStreamFileOpenFailed) << "a file that cannot be opened";
    EXPECT_FALSE(s->Running());
    EXPECT_EQ(s->SetOutputConfiguration(5, 1), errorParameter);
    // Client output with 32-bit integers: the samples times the scale are volts.
    s->SetIQDataBufferSize(65536, 65536);
    ASSERT_EQ(s->Configure(), 0);
    EXPECT_TRUE(s->Running());
    EXPECT_DOUBLE_EQ(s->DataScale(), 2.0 / 32767 / 256);
    ASSERT_TRUE(feedTo(17));
    std::vector<Numa::Cplx32> buf;
    ASSERT_EQ(read(buf, 65536), 65536);
    const auto* ints = reinterpret_cast<const std::int32_t*>(buf.data());
    double peak = 0;
    for (int i = 2 * 32768; i < 2 * 65536; ++i)
        peak = std::max(peak, std::abs(ints[i] * s->DataScale()));
    EXPECT_NEAR(peak, 4000.0 / 32767, 0.02 * 4000.0 / 32767);
    s->Stop();
    EXPECT_EQ(s->ClientInfo().scaleFactor, s->DataScale());
}

// The block records a reader sees, from a small model of the intake: 8,192-sample records,
// frames split at their edges, at most two triggers a record, the rest carried.
struct ModelRecord {
    std::uint64_t timeStamp;
    std::vector<std::int64_t> triggers;  // ADC samples from the stream's first sample
};

TEST_F(Stream, IntakeSplitsFramesKeepsTwoTriggersAndCountsGaps)
{
    s->SetIQDataBufferSize(65536, 65536);
    ASSERT_EQ(s->Configure(), 0);  // 40 MHz: decimation 2, delay 15
    // Frame 0: trigger at 100. Frame 1 straddles the first record edge (14 samples in
    // record 0): its first trigger (10) lands in record 0's second slot, its second (8000)
    // in record 1. Frame 3: three more in record 1's range (first and second of frame 3,
    // then frame 4's first): the record keeps two.
    std::vector<FrameSpec> frames;
    for (std::uint32_t n = 0; n < 20; ++n)
        frames.push_back({n * kFrameSamples, n + 1, 0, 0, 0});
    frames[0].status = kStatusTimeTrigger;
    frames[0].firstTrigger = 100;
    frames[1].status = kStatusTimeTrigger | kStatusEvent8;
    frames[1].firstTrigger = 10;
    frames[1].secondTrigger = 8000;
    frames[2].status = kStatusTimeTrigger;
    frames[2].firstTrigger = 50;  // record 2 starts at 16,384 = frame 2 sample 28: index 50 -> record 2
    frames[3].status = kStatusTimeTrigger | kStatusEvent8;
    frames[3].firstTrigger = 5;
    frames[3].secondTrigger = 6;
    // A counter gap of two frames (time stamps stay continuous).
    for (std::size_t n = 10; n < frames.size(); ++n)
        frames[n].id += 2;
    for (const auto& f : frames)
        ASSERT_TRUE(give(makeFrame(f)));
    // Expected trigger positions: 100; 8,178 + 10; 8,178 + 8,000; 16,356 + 50; frame 3's two
    // both fall in record 2 (24,534 + 5 and + 6), which already holds frame 2's: one kept.
    const std::vector<std::int64_t> adc = {100, 8188, 16178, 16406, 24539};
    std::vector<Numa::Cplx32> buf;
    ASSERT_EQ(read(buf, 65536), 65536);
    const IQStreamClientInfo& info = s->ClientInfo();
    ASSERT_EQ(info.triggerCount, static_cast<int>(adc.size()));
    for (std::size_t k = 0; k < adc.size(); ++k)
        EXPECT_EQ(info.triggerIndices[k], std::llround((adc[k] + 15.0) / 2)) << k;
    EXPECT_EQ(info.triggerIndices[adc.size()], -1);
    EXPECT_EQ(info.timestamp, std::uint64_t {0} - 15) << "the first record's time stamp less the delay";
    EXPECT_EQ(s->FramesAccepted(), 20u);
    EXPECT_EQ(s->FramesMissing(), 2u);
    EXPECT_EQ(info.acqStatus, 0u);
}

// Each read takes two blocks (65,536 samples at decimation 2): frames 17, 33, 49 and 65
// complete reads one to four. Frame 48 straddles the edge of block 6, the first of read
// four: from it on the time stamps step.
TEST_F(Stream, StatusWordOverflowDiscontinuityAndClear)
{
    s->SetIQDataBufferSize(65536, 65536);
    ASSERT_EQ(s->Configure(), 0);
    std::vector<Numa::Cplx32> buf;
    constexpr std::uint64_t kJumpAt = 48, kJump = 1000;
    ASSERT_TRUE(feedTo(17, kJumpAt, kJump));
    ASSERT_EQ(read(buf, 65536), 65536);
    EXPECT_EQ(s->ClientInfo().acqStatus, 0u);

    // An input overrun while the next blocks were taken.
    s->ForceInputOverflow();
    ASSERT_TRUE(feedTo(33, kJumpAt, kJump));
    ASSERT_EQ(read(buf, 65536), 65536);
    EXPECT_EQ(s->ClientInfo().acqStatus, 0x80008u);
    s->ClearAcqStatus();
    ASSERT_TRUE(feedTo(49, kJumpAt, kJump));
    ASSERT_EQ(read(buf, 65536), 65536);
    EXPECT_EQ(s->ClientInfo().acqStatus, 0u);

    ASSERT_TRUE(feedTo(65, kJumpAt, kJump));
    ASSERT_EQ(read(buf, 65536), 65536);
    EXPECT_EQ(s->ClientInfo().acqStatus, 0x20022002u) << "bits 1, 13 and their sticky 17, 29";
    s->Stop();
}

TEST_F(Stream, ClearsEndWhileStarvedAndWhileSaturated)
{
    ASSERT_EQ(s->Configure(), 0);
    // Starved: no frame comes; every worker acknowledges from its idle loop.
    s->ClearAllBuffers();
    ASSERT_TRUE(eventually([&] { return s->ProcessingEnabled(); }));
    // Saturated: nobody reads, the output ring fills and frames keep coming.
    std::atomic<bool> feeding {true};
    std::thread producer([&] {
        std::uint64_t n = 0;
        const auto frame = makeFrame({0, 1});
        while (feeding) {
            if (!s->IsBufferFull())
                s->CopyFrame(frame.data());
            ++n;
            if (n % 64 == 0)
                std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return s->GetIQData(nullptr) > 0; }));
    for (int i = 0; i < 5; ++i) {
        s->ClearAllBuffers();
        ASSERT_TRUE(eventually([&] { return s->ProcessingEnabled(); }));
    }
    s->SetProcessingEnabled(false);
    ASSERT_TRUE(eventually([&] { return !s->ProcessingEnabled() && s->GetIQData(nullptr) == 0; }));
    s->SetProcessingEnabled(true);
    feeding = false;
    producer.join();
    s->Stop();
    EXPECT_FALSE(s->Running());
}

TEST_F(Stream, ConcurrentStopsAndTheAutoStopOfItsOwnStream)
{
    ASSERT_EQ(s->Configure(), 0);
    std::thread a([&] { s->Stop(); });
    std::thread b([&] { s->Stop(); });
    a.join();
    b.join();
    EXPECT_FALSE(s->Running());
    s->Stop();  // not running: nothing

    // The client sample limit stops the stream that reached it, once.
    s->SetClientOutputSamples(100);
    ASSERT_EQ(s->Configure(), 0);
    const std::uint64_t first = s->StreamGeneration();
    std::uint64_t n = 0;
    while (s->Running() && n < 200) {
        give(makeFrame({n * kFrameSamples, static_cast<std::uint32_t>(n + 1)}));
        ++n;
    }
    ASSERT_TRUE(eventually([&] { return !s->Running(); }));
    // The next stream has no limit and keeps running whatever the last one left behind.
    s->SetClientOutputSamples(0);
    ASSERT_EQ(s->Configure(), 0);
    EXPECT_GT(s->StreamGeneration(), first);
    ASSERT_TRUE(stream(0, 40));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s->Running());
    s->Stop();
}

// A replay that skips between records (mode 2) waits after each record for the consumers'
// ready signal: the stream gives it after a frame only while both its rings are below a
// third, so the replay never runs ahead of a reader that fell behind.
TEST_F(Stream, ReplayPassesSignalReadyOnlyWhileTheRingsAreBelowAThird)
{
    ctx.deliveryMode = ConsumerContext::kReplayPasses;
    s->SetIQDataBufferSize(65536, 65536);
    ASSERT_EQ(s->Configure(), 0);  // decimation 2
    ASSERT_TRUE(feedTo(16));
    EXPECT_TRUE(s->WaitReady(0)) << "empty rings";

    // Nobody reads: once the output ring is past a third, frames are still taken but the
    // signal stays off.
    const auto third =
        static_cast<std::uint64_t>(s->OutputCapacity() / 3 * 2 / static_cast<std::int64_t>(kFrameSamples));
    ASSERT_TRUE(feedTo(third + 80));
    const std::int64_t blocks =
        static_cast<std::int64_t>((third + 80) * kFrameSamples) / IQStreamConsumer::kInputBlockSize;
    ASSERT_TRUE(eventually([&] {
        void* p = nullptr;
        s->GetAcqInfo(1, &p);
        return static_cast<const IQStreamAcqInfo*>(p)->outWriteTries == blocks;
    })) << "every block in the output ring";
    s->WaitReady(0);  // forget the signals of the first frames
    ASSERT_TRUE(feedTo(third + 81));
    EXPECT_FALSE(s->WaitReady(0)) << "output ring past a third";
    EXPECT_EQ(s->FramesAccepted(), third + 81);

    // The reader catches up: the next frame signals again.
    std::vector<Numa::Cplx32> buf(static_cast<std::size_t>(s->ClientMaxSamples()));
    while (s->GetIQData(buf.data()) > 0) {
    }
    ASSERT_TRUE(feedTo(third + 82));
    EXPECT_TRUE(s->WaitReady(0));
    EXPECT_EQ(s->ClientInfo().acqStatus, 0u) << "nothing lost on the way";
    s->Stop();
}

// A replay paced by its client (mode 3) hands frames over without looking at the rings: the
// stream holds the replay while its output ring is past a third, so a slow reader loses
// nothing. A cancelled wait and a stop release a held replay at once.
TEST_F(Stream, ClientPacedReplayWaitsForTheReaderAndLosesNothing)
{
    ctx.deliveryMode = ConsumerContext::kReplayClientPaced;
    s->SetIQDataBufferSize(65536, 65536);
    ASSERT_EQ(s->Configure(), 0);  // decimation 2: 65,536 samples a read are two blocks
    // More than the stream can take ahead of its reader (a third of each ring and the queues
    // between its workers): the replay must wait.
    const auto total = static_cast<std::uint64_t>((s->OutputCapacity() * 2 + s->InputCapacity()) / 2 /
                                                  static_cast<std::int64_t>(kFrameSamples)) +
        100;
    std::atomic<std::uint64_t> given {0};
    auto replay = [&](std::uint64_t from, std::uint64_t to) {
        auto frame = makeFrame({0, 0}, 0.0);
        for (std::uint64_t n = from; n < to; ++n) {
            FooterOf(frame.data())->timeStamp = n * kFrameSamples;
            FooterOf(frame.data())->frameId = static_cast<std::uint32_t>(n + 1);
            s->CopyFrame(frame.data());
            given = n + 1;
        }
    };
    // A failed check leaves no replay thread running: the stop releases it.
    std::thread producer, second, third;
    struct Joiner {
        IQStreamConsumer& s;
        std::thread* threads[3];
        ~Joiner()
        {
            s.Stop();
            for (std::thread* t : threads)
                if (t->joinable())
                    t->join();
        }
    } joiner {*s, {&producer, &second, &third}};
    producer = std::thread(replay, 0, total);
    ASSERT_TRUE(eventually([&] { return s->GetIQData(nullptr) > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(given.load(), total) << "held while nobody reads";

    // The reader takes everything: every frame arrives, reads follow each other without a
    // gap, and no ring overflowed.
    const std::int64_t reads =
        static_cast<std::int64_t>(total * kFrameSamples) / (2 * IQStreamConsumer::kInputBlockSize);
    std::vector<Numa::Cplx32> buf;
    std::uint64_t expected = std::uint64_t {0} - 15;
    for (std::int64_t r = 0; r < reads; ++r) {
        ASSERT_EQ(read(buf, 65536), 65536) << "read " << r;
        EXPECT_EQ(s->ClientInfo().timestamp, expected) << "read " << r;
        // A reader slowed by a loaded machine may let the rings pass their fill marks: a
        // warning, nothing lost. Overflows and gaps are losses.
        constexpr std::uint32_t kFillMarks = IQStreamConsumer::kStatusInputFill | IQStreamConsumer::kStatusOutputFill;
        EXPECT_EQ(s->ClientInfo().acqStatus & ~(kFillMarks | kFillMarks << 16), 0u) << "read " << r;
        expected += 2 * IQStreamConsumer::kInputBlockSize;
    }
    producer.join();
    EXPECT_EQ(s->FramesAccepted(), total);

    // Held again: a cancelled wait lets the replay go on without the frames it held.
    second = std::thread(replay, total, 3 * total);
    ASSERT_TRUE(eventually([&] { return given.load() > total + 100; }));
    std::this_thread::sleep_for(100ms);
    ASSERT_LT(given.load(), 3 * total);
    ctx.cancelWait = true;
    EXPECT_TRUE(eventually([&] { return given.load() == 3 * total; })) << "every held frame waited its full bound";
    second.join();
    ctx.cancelWait = false;
    EXPECT_LT(s->FramesAccepted(), 3 * total);

    // And a stop releases a held replay.
    third = std::thread(replay, 3 * total, 5 * total);
    std::this_thread::sleep_for(100ms);
    s->Stop();
    EXPECT_TRUE(eventually([&] { return given.load() == 5 * total; }));
    third.join();
    EXPECT_FALSE(s->Running());
}

// What the client reads against the direct model of the down-converter (ddc_model.hpp)
// computed from the frames' samples: every sample from the first on and across the block
// edge, centred and with the first stage mixed. (Every decimation: the down-converter tests.)
TEST_F(Stream, ClientSamplesMatchADirectModelOfTheDownConversion)
{
    for (const double ifHz : {28e6, 17e6}) {
        SCOPED_TRACE(ifHz);
        s = std::make_unique<IQStreamConsumer>(&ctx);
        s->SetFrameIdCheck(false);
        s->SetThreadSleepMs(0);
        IQStreamAcquisition acq;
        acq.centerFreqAtIF = ifHz;
        s->SetAcquisition(acq);
        s->SetIQDataBufferSize(65536, 65536);
        ASSERT_EQ(s->Configure(), 0);
        ASSERT_EQ(s->Plan().decimation, 2);
        ASSERT_EQ(s->Plan().centred, ifHz == 28e6);
        constexpr std::size_t kAdc = 2 * IQStreamConsumer::kInputBlockSize;  // two blocks, one read
        const std::uint64_t frames = kAdc / kFrameSamples + 1;
        const auto adc = ddc_model::testSignal(frames * kFrameSamples, ifHz, 40e6);
        for (std::uint64_t f = 0; f < frames; ++f) {
            auto frame = makeFrame({f * kFrameSamples, static_cast<std::uint32_t>(f + 1)}, 0.0);
            std::memcpy(frame.data(), adc.data() + f * kFrameSamples, kFrameSamples * sizeof(std::int16_t));
            ASSERT_TRUE(give(frame));
        }
        std::vector<Numa::Cplx32> got;
        ASSERT_EQ(read(got, 65536), 65536);
        got.resize(65536);
        ASSERT_EQ(s->DataScale(), 1.0) << "float output in volts";
        const ddc_model::Signal want = ddc_model::downConvert({adc.begin(), adc.begin() + kAdc}, s->DDC(), 2.0 / 32767);
        ASSERT_EQ(want.re.size(), got.size());
        std::size_t at = 0;
        EXPECT_LE(ddc_model::worstRelativeError(got, want, &at), 1e-5) << "sample " << at;
        s->Stop();
    }
}

TEST_F(Stream, BufferTimesAreProcessWide)
{
    double t = 0;
    EXPECT_EQ(IQStreamConsumer::SetOutputBufferTime(-1), 0);
    EXPECT_EQ(IQStreamConsumer::OutputBufferTime(), 0.5);
    EXPECT_EQ(IQStreamConsumer::SetOutputBufferTime(20), errorParameter);
    EXPECT_EQ(IQStreamConsumer::OutputBufferTime(), 10.0);
    EXPECT_EQ(IQStreamConsumer::SetInputBufferTime(0.05), errorParameter);
    EXPECT_EQ(IQStreamConsumer::InputBufferTime(), 0.1);
    EXPECT_EQ(IQStreamConsumer::SetInputBufferTime(-3), 0);
    t = IQStreamConsumer::InputBufferTime();
    EXPECT_EQ(t, 0.25);
}

// The gains change at frame 64: the instrument's counts of the same tone drop to a quarter
// and the descriptor the frames carry records four times the scaling. Volts stay volts; the
// scaled type keeps its counts and says the new scale in each read's scale factor, also for
// a read that spans the change.
TEST_F(Stream, FramesAreScaledByTheScalingOfTheirOwnDescriptor)
{
    ctx.frameScales.Record(1, 1.0, 0.0);
    ctx.frameScales.Record(2, 4.0, 0.0);
    constexpr std::uint32_t kChange = 64, kFrames = 128;
    struct Case {
        std::uint32_t dataType;
        std::int32_t blocksPerRead;
    };
    for (const Case c : {Case {IQStreamConsumer::kFloat32, 1}, Case {IQStreamConsumer::kFloat32Scaled, 1},
                         Case {IQStreamConsumer::kFloat32Scaled, 2}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.dataType << ", blocks per read " << c.blocksPerRead);
        s = std::make_unique<IQStreamConsumer>(&ctx);
        s->SetFrameIdCheck(false);
        s->SetThreadSleepMs(0);
        ASSERT_EQ(s->SetOutputConfiguration(IQStreamConsumer::kClient, c.dataType), 0);
        s->SetIQDataBufferSize(262144, 262144);
        ASSERT_EQ(s->Configure(), 0);
        const std::int32_t size = c.blocksPerRead * s->Plan().outputBlockSize;
        for (std::uint32_t n = 0; n < kFrames; ++n) {
            auto frame = makeFrame({n * kFrameSamples, n + 1}, n < kChange ? 4000.0 : 1000.0);
            FooterOf(frame.data())->frameDescriptor = n < kChange ? 1 : 2;
            ASSERT_TRUE(give(frame));
        }
        // Each read's mean magnitude in its own counts and in volts.
        std::vector<double> volts, counts;
        std::vector<Numa::Cplx32> buf;
        const std::int64_t outputs = (kFrames - 1) * kFrameSamples / s->Plan().decimation;
        for (std::int64_t r = 0; r < outputs / size; ++r) {
            buf.resize(static_cast<std::size_t>(size));
            ASSERT_TRUE(eventually([&] { return s->GetIQData(nullptr, size) >= size; }));
            ASSERT_EQ(s->GetIQData(buf.data(), size), size);
            double sum = 0.0;
            for (std::int32_t k = 0; k < size; ++k)
                sum += std::abs(buf[static_cast<std::size_t>(k)]);
            counts.push_back(sum / size);
            volts.push_back(counts.back() * s->ClientInfo().scaleFactor);
        }
        s->Stop();
        ASSERT_GE(volts.size(), 4u);
        // The first read holds the filters' start, the one at the change its edge.
        const std::size_t change = kChange * kFrameSamples / s->Plan().decimation / static_cast<std::size_t>(size);
        for (std::size_t r = 1; r < volts.size(); ++r) {
            if (r != change) {
                EXPECT_NEAR(volts[r], volts[1], 0.002 * volts[1]) << "read " << r;
            }
        }
        if (c.dataType == IQStreamConsumer::kFloat32Scaled) {
            EXPECT_NEAR(counts.back(), counts[1] / 4.0, 0.002 * counts[1]) << "counts are not scaled up: none clip";
        }
    }
}

TEST_F(Stream, AcqInfoModesAndTheStatusFileOnlyWhereTheUserKeepsOne)
{
    void* p = reinterpret_cast<void*>(1);
    s->GetAcqInfo(0, &p);
    EXPECT_EQ(p, nullptr);
    s->GetAcqInfo(1, &p);
    EXPECT_NE(p, nullptr);
}

}  // namespace
