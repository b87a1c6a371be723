/*
 * Checks the swept consumer, its descriptor ordering and its ring pool with hand-built frames. A
 * test activates channels, queues steps through the shared context and SetCurrentFrameInfo, passes
 * frames through ValidateFrameHeader and CopyFrame, and then reads finished steps with GetData or
 * WaitForData. Sample codes, time stamps, frame ids and frequencies are chosen so that a result
 * shows which step and frame it came from. The earlier tests run on one thread and call a blocking
 * wait only once its answer is due; the last two add threads to exercise waiting, stopping and the
 * hand-over from producer to reader.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "consumers/swept/SweptConsumer.hpp"

using namespace KVX_API;

namespace {

// deliver fills this by position, so the member order matters: status and timeTriggerIndex have
// the same type, and swapping them would still compile.
struct FrameSpec {
    std::uint16_t descriptor = 0;
    std::uint32_t id = 0;
    std::uint64_t timeStamp = 0;
    std::uint16_t status = 0;
    std::uint16_t timeTriggerIndex = 0;
    std::int16_t fill = 0;  // every sample's code
};

std::vector<std::uint8_t> makeFrame(const FrameSpec& s)
{
    // Starts from zeros, so bytes that neither the samples nor the footer cover have a defined
    // value.
    std::vector<std::uint8_t> f(kFrameBytes, 0);
    for (std::size_t k = 0; k < kFrameSamples; ++k)
        std::memcpy(f.data() + 2 * k, &s.fill, 2);
    DataFrameFooter footer {};
    footer.frameDescriptor = s.descriptor;
    footer.frameId = s.id;
    footer.timeStamp = s.timeStamp;
    footer.status = s.status;
    footer.timeTriggerIndex = s.timeTriggerIndex;
    std::memcpy(f.data() + kFooterOffset, &footer, sizeof footer);
    return f;
}

class SweptConsumerTest : public ::testing::Test {
protected:
    // Declared ahead of consumer, which is built with its address and, as the later member, is
    // destroyed first.
    ConsumerContext ctx;
    SweptConsumer consumer {&ctx};
    // The frame id and time stamp run on through a whole test, across steps, so the frames look
    // like one unbroken stream. The stamp counts samples: it grows by kFrameSamples a frame.
    std::uint32_t frameId = 1;
    std::uint64_t timeStamp = 1000;

    // The record is samples 100 to 4099 at half scale, so a fill of 2 reads back as 1.0. frames is
    // how many frames the step must collect and may be more than the record itself needs.
    void schedule(std::uint16_t descriptor, std::uint32_t acqId, std::uint32_t frames = 1, std::uint16_t channel = 0,
                  bool triggered = false, double freq = 1e9)
    {
        auto cfg = std::make_unique<SweptAcquisitionConfig>();
        cfg->acquisitionId = acqId;
        cfg->measurementConfig = std::make_unique<MeasurementConfigBase>();
        cfg->measurementConfig->frequency = freq;
        cfg->startOffset = 100;
        cfg->recordLength = 4000;
        cfg->sampleScale = 0.5;
        cfg->channel = channel;
        cfg->triggered = triggered;
        // SetCurrentFrameInfo has no descriptor argument, so the step's descriptor has to be in
        // the context before the call.
        ctx.frameDescriptor.store(descriptor);
        consumer.SetCurrentFrameInfo(frames, std::move(cfg));
    }
    // Delivers one frame as the producer thread does.
    bool deliver(std::uint16_t descriptor, std::uint16_t status = 0, std::int16_t fill = 2, std::uint16_t trig = 0)
    {
        const auto f = makeFrame({descriptor, frameId++, timeStamp, status, trig, fill});
        // Advances for refused frames too, as the instrument's clock would.
        timeStamp += kFrameSamples;
        const bool ok = consumer.ValidateFrameHeader(f.data());
        // Called even when validation refused the frame, so the tests also cover CopyFrame's
        // handling of such frames; the return value reports the validation alone.
        consumer.CopyFrame(f.data());
        return ok;
    }
};

TEST(SweptDescriptorOrder, SerialWindow)
{
    struct Case {
        std::uint16_t f, d;
        bool after;
    };
    // The cases fit a forward distance of 1 to 32767 counted modulo 65535. From 65000, descriptor
    // 32232 is 32767 ahead and counts as after, while 32233 is 32768 ahead and does not; an equal
    // descriptor is not after.
    for (const Case c : {Case {100, 102, true}, Case {102, 100, false}, Case {100, 100, false}, Case {65000, 10, true},
                         Case {65000, 40000, false}, Case {65000, 32232, true}, Case {65000, 32233, false},
                         Case {32766, 65534, false}, Case {32766, 65533, true}}) {
        EXPECT_EQ(SweptConsumer::DescriptorAfter(c.f, c.d), c.after) << c.f << " " << c.d;
    }
}

// Three steps in order for several rounds; the start time stamp adds the start offset once.
// A step's ring storage is handed out again for a step of the same size, still ending at
// a page boundary (where its guard page lies); rings of the two sizes given back last are
// kept, and Clear hands them all back.
TEST(SweptRingPool, KeepsRingsOfTheLastTwoSizes)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t small = kFrameBytes + 1;
    const std::size_t large = 3 * kFrameBytes + 1;
    SweptRingPool pool;
    kvx::platform::PageBuffer a = pool.Take(small);
    kvx::platform::PageBuffer b = pool.Take(small);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    void* const first = a.data();
    pool.Give(std::move(a));
    pool.Give(std::move(b));
    pool.Give(pool.Take(large));
    EXPECT_EQ(pool.KeptCount(), 3u);
    kvx::platform::PageBuffer again = pool.Take(small);
    EXPECT_EQ(again.size(), small);
    // The end of the buffer, not its start, has to fall on the page boundary, so that running past
    // the last byte reaches the next page at once.
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(again.data()) + small) % page, 0u);
    kvx::platform::PageBuffer other = pool.Take(small);
    // Two rings of this size were given back and the pool may hand them out in either order, so
    // the first one's address may turn up in either.
    EXPECT_TRUE(again.data() == first || other.data() == first);
    EXPECT_EQ(pool.KeptCount(), 1u);  // the large one
    pool.Give(std::move(again));
    pool.Give(std::move(other));
    // A third size drops the least recent one (the large).
    pool.Give(pool.Take(2 * kFrameBytes + 1));
    // Two small rings and the new middle-sized one: the large ring went when the third size came
    // in.
    EXPECT_EQ(pool.KeptCount(), 3u);
    // No large ring is kept now, so this one is newly made. It is a temporary that is never given
    // back, which is why the count stays at 3.
    EXPECT_EQ(pool.Take(large).size(), large);
    EXPECT_EQ(pool.KeptCount(), 3u);
    pool.Clear();
    EXPECT_EQ(pool.KeptCount(), 0u);
}

TEST_F(SweptConsumerTest, ThreeStepsDeliverInOrder)
{
    consumer.SetActive({0});
    std::uint16_t desc = 10;
    std::uint32_t acq = 0;
    for (int round = 0; round < 4; ++round) {
        // All three steps are queued before the first frame arrives, so each frame has to find its
        // step by descriptor.
        for (int step = 0; step < 3; ++step)
            schedule(static_cast<std::uint16_t>(desc + step), acq + step, 1, 0, false, 1e9 + step);
        std::vector<std::uint64_t> stamps;
        for (int step = 0; step < 3; ++step) {
            stamps.push_back(timeStamp);
            EXPECT_TRUE(deliver(static_cast<std::uint16_t>(desc + step), 0, static_cast<std::int16_t>(step + 1)));
        }
        for (int step = 0; step < 3; ++step) {
            std::unique_ptr<SweptAcquisitionData> out;
            ASSERT_TRUE(consumer.GetData(out));
            ASSERT_TRUE(out);
            EXPECT_TRUE(out->complete);
            EXPECT_DOUBLE_EQ(out->measurementConfig->frequency, 1e9 + step);
            ASSERT_EQ(out->data.size(), 1u);
            EXPECT_EQ(out->data[0].startTimestamp, stamps[static_cast<std::size_t>(step)] + 100);
            ASSERT_EQ(out->data[0].samples.GetSize(), 4000u);
            EXPECT_FLOAT_EQ(out->data[0].samples[0], 0.5f * static_cast<float>(step + 1));
        }
        std::unique_ptr<SweptAcquisitionData> none;
        EXPECT_FALSE(consumer.GetData(none));
        desc = static_cast<std::uint16_t>(desc + 3);
        acq += 3;
    }
    // acq is 12 by now and the last step read had id 11, so the expected value is 10, one behind
    // it.
    EXPECT_EQ(consumer.LastFinishedAcquisitionId(), static_cast<std::int32_t>(acq - 2));
}

// A record is every sample from its start on, in order and scaled, wherever it starts
// in a frame and however many frame boundaries it crosses.
TEST_F(SweptConsumerTest, RecordTakesEverySampleFromItsStartAcrossFrames)
{
    const std::uint32_t n = static_cast<std::uint32_t>(kFrameSamples);
    // In units of a frame of n samples: inside one frame; three whole frames; the last 3 samples
    // of one frame, all of the next and 7 of the third; one sample with the whole first frame
    // skipped; and two samples on either side of a boundary.
    const struct {
        std::uint32_t start, length, frames;
    } cases[] = {
        {100, 4000, 1}, {0, 3 * n, 3}, {n - 3, n + 10, 3}, {n + 5, 1, 2}, {2 * n - 1, 2, 3},
    };
    consumer.SetActive({0});
    // Codes run from -30000 to 30000, which fits 16 bits, and repeat only after 60001 samples, so
    // a lost, doubled or shifted sample shows up as a wrong value.
    auto code = [](std::uint64_t k) { return static_cast<std::int16_t>(static_cast<std::int64_t>(k % 60001) - 30000); };
    std::uint16_t desc = 20;
    std::uint32_t acq = 0;
    for (const auto& c : cases) {
        auto cfg = std::make_unique<SweptAcquisitionConfig>();
        cfg->acquisitionId = acq++;
        cfg->measurementConfig = std::make_unique<MeasurementConfigBase>();
        cfg->startOffset = c.start;
        cfg->recordLength = c.length;
        cfg->sampleScale = 0.5;
        cfg->channel = 0;
        ctx.frameDescriptor.store(desc);
        consumer.SetCurrentFrameInfo(c.frames, std::move(cfg));
        for (std::uint32_t f = 0; f < c.frames; ++f) {
            auto frame = makeFrame({desc, frameId++, timeStamp, 0, 0, 0});
            timeStamp += kFrameSamples;
            for (std::uint32_t k = 0; k < n; ++k) {
                // The code counts from the first sample of the step's first frame, so output
                // sample k must carry the code of c.start + k.
                const std::int16_t v = code(std::uint64_t {f} * n + k);
                std::memcpy(frame.data() + 2 * k, &v, 2);
            }
            ASSERT_TRUE(consumer.ValidateFrameHeader(frame.data())) << c.start;
            consumer.CopyFrame(frame.data());
        }
        std::unique_ptr<SweptAcquisitionData> out;
        ASSERT_TRUE(consumer.GetData(out)) << c.start;
        ASSERT_TRUE(out) << c.start;
        ASSERT_EQ(out->data[0].samples.GetSize(), c.length) << c.start;
        for (std::uint32_t k = 0; k < c.length; ++k)
            ASSERT_EQ(out->data[0].samples[k], 0.5f * code(std::uint64_t {c.start} + k)) << c.start << " " << k;
        desc = static_cast<std::uint16_t>(desc + 1);
    }
}

// A skipped step is asked back; the schedule is dropped; the retried step then completes.
TEST_F(SweptConsumerTest, DroppedStepIsRetriedInOrder)
{
    consumer.SetActive({0});
    // Nothing is scheduled yet, so no frame can be accepted.
    EXPECT_FALSE(deliver(65535));
    schedule(100, 7);
    schedule(101, 8);
    schedule(102, 9);
    // Descriptor 102 is past the step at the front, 100, so that step's frames can no longer come.
    // The retry names id 7, the oldest one missed, not 8 or the 9 this frame belongs to.
    EXPECT_FALSE(deliver(102));
    auto retry = consumer.GetRetryAcquisitionID();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->acquisitionId, 7u);
    EXPECT_EQ(consumer.ScheduledCount(), 0u);
    // While the retry is pending other steps are not taken, nor frames.
    schedule(103, 8);
    EXPECT_EQ(consumer.ScheduledCount(), 0u);
    EXPECT_FALSE(deliver(103));
    // Id 7 is the awaited one, under a new descriptor. Taking it ends the pending retry, so id 8
    // is accepted right behind it.
    schedule(104, 7);
    schedule(105, 8);
    EXPECT_FALSE(consumer.GetRetryAcquisitionID());
    EXPECT_TRUE(deliver(104));
    EXPECT_TRUE(deliver(105));
    for (std::uint32_t id : {7u, 8u}) {
        std::unique_ptr<SweptAcquisitionData> out;
        ASSERT_TRUE(consumer.GetData(out));
        EXPECT_TRUE(out->complete) << id;
    }
    // A frame from before the schedule is not for it.
    schedule(200, 9);
    // Descriptor 199 lies before 200, so the frame is only refused; unlike one that lies past the
    // step, it leaves the step scheduled.
    EXPECT_FALSE(deliver(199));
    EXPECT_EQ(consumer.ScheduledCount(), 1u);
}

TEST_F(SweptConsumerTest, RetriesOfOneIdEndAfterSix)
{
    consumer.SetActive({0});
    for (int i = 0; i < 6; ++i) {
        consumer.SetRetryAcquisitionID(3);
        EXPECT_TRUE(consumer.GetRetryAcquisitionID()) << i;
    }
    // The seventh request in a row for one id is not passed on; the id counts as finished instead,
    // so a step that never arrives is not asked for without end.
    consumer.SetRetryAcquisitionID(3);
    EXPECT_FALSE(consumer.GetRetryAcquisitionID());
    EXPECT_EQ(consumer.LastFinishedAcquisitionId(), 3);
    // Another id in between restarts the count.
    for (int i = 0; i < 5; ++i)
        consumer.SetRetryAcquisitionID(4);
    consumer.SetRetryAcquisitionID(5);
    consumer.SetRetryAcquisitionID(4);
    EXPECT_TRUE(consumer.GetRetryAcquisitionID());
}

// A triggered step slides its ring until the trigger, then counts its frames.
TEST_F(SweptConsumerTest, TriggeredStepWaitsForItsEvent)
{
    consumer.SetActive({0});
    schedule(50, 1, 3, 0, true);
    for (int i = 0; i < 6; ++i)
        deliver(50);
    EXPECT_EQ(consumer.CompletedCount(), 0u);
    // The frame holding the trigger is the first of the three counted, so two more complete the
    // step.
    deliver(50, kStatusTimeTrigger, 2, 10);
    deliver(50);
    EXPECT_EQ(consumer.CompletedCount(), 0u);
    deliver(50);
    EXPECT_EQ(consumer.CompletedCount(), 1u);
    EXPECT_TRUE(consumer.WaitForTrigger());
    std::unique_ptr<SweptAcquisitionData> out;
    ASSERT_TRUE(consumer.GetData(out));
    EXPECT_TRUE(out->complete);
    // The index places the trigger in the ring's second frame: one frame from before it was kept.
    EXPECT_EQ(out->data[0].triggerIndexA, kFrameSamples + 10);  // from the ring's first sample
}

// A restart status drops what came before: the record starts after it.
TEST_F(SweptConsumerTest, RestartStatusBeginsTheCountAnew)
{
    consumer.SetActive({0});
    schedule(60, 1, 2);
    deliver(60, 0, 1);
    // Read before deliver increments it, so this is the id of the restart frame itself.
    const std::uint32_t restartId = frameId;
    deliver(60, 1u << 3, 9);
    // Two frames have arrived for a two-frame step, but neither counts: the restart frame is
    // discarded along with the one before it.
    EXPECT_EQ(consumer.CompletedCount(), 0u);
    deliver(60, 0, 3);
    deliver(60, 0, 3);
    ASSERT_EQ(consumer.CompletedCount(), 1u);
    std::unique_ptr<SweptAcquisitionData> out;
    ASSERT_TRUE(consumer.GetData(out));
    EXPECT_EQ(out->data[0].firstFrameId, restartId + 1);
    // 1.5 is half of fill 3. The frame before the restart would give 0.5 and the restart frame
    // 4.5.
    EXPECT_FLOAT_EQ(out->data[0].samples[0], 1.5f);
}

// Groups by id: an id missing a channel is reported incomplete and skipped.
TEST_F(SweptConsumerTest, GroupsChannelsOfOneId)
{
    std::unique_ptr<SweptAcquisitionData> out;
    EXPECT_TRUE(consumer.GetData(out));  // inactive: nothing, at once
    EXPECT_FALSE(out);
    consumer.SetActive({0, 1});
    schedule(1, 4, 1, 0);
    schedule(2, 5, 1, 1);
    schedule(3, 5, 1, 0);
    deliver(1);
    deliver(2, 0, 4);
    // Id 4 has only channel 0 and id 5 so far only channel 1, so no id has both active channels.
    EXPECT_FALSE(consumer.GetData(out));
    deliver(3, 0, 6);
    ASSERT_TRUE(consumer.GetData(out));
    ASSERT_TRUE(out->complete);
    ASSERT_EQ(out->channels, (std::vector<std::uint16_t> {0, 1}));
    // Channels come out in the order given to SetActive, not in order of arrival: channel 0 came
    // last with fill 6, channel 1 before it with fill 4.
    EXPECT_FLOAT_EQ(out->data[0].samples[0], 3.0f);
    EXPECT_FLOAT_EQ(out->data[1].samples[0], 2.0f);
    EXPECT_EQ(consumer.CompletedCount(), 0u);
}

// Long steps bound the queue to one; Stop frees every waiting thread.
TEST_F(SweptConsumerTest, QueueLimitAndStopEndWaits)
{
    consumer.SetActive({0});
    schedule(1, 1, 700);
    // One queued step of 700 frames already fills the queue, whereas the one-frame step below
    // leaves room.
    EXPECT_FALSE(consumer.ProcessingReady());
    consumer.Reset();
    consumer.SetActive({0});
    schedule(1, 1, 1);
    EXPECT_TRUE(consumer.ProcessingReady());

    // A pause comes into force at the controller's next readiness check.
    std::thread pauser([&] { consumer.PauseConsumer(); });
    while (consumer.ProcessingReady())
        std::this_thread::yield();
    pauser.join();
    EXPECT_FALSE(consumer.ProcessingReady());
    std::thread waitData([&] {
        std::unique_ptr<SweptAcquisitionData> out;
        EXPECT_FALSE(consumer.WaitForData(out));
    });
    std::thread waitReady([&] { EXPECT_FALSE(consumer.WaitUntilProcessingReady()); });
    std::thread waitTrigger([&] { EXPECT_FALSE(consumer.WaitForTrigger()); });
    // Nothing orders Stop against the three threads, so each wait must return false whether it
    // began before Stop or after.
    consumer.Stop();
    waitData.join();
    waitReady.join();
    waitTrigger.join();
    consumer.ResumeConsumer();
}

// The producer thread feeds frames while a processing thread takes results.
TEST_F(SweptConsumerTest, ProducerAndProcessingThreads)
{
    consumer.SetActive({0});
    constexpr int kSteps = 30;
    std::thread processing([&] {
        for (int i = 0; i < kSteps; ++i) {
            std::unique_ptr<SweptAcquisitionData> out;
            ASSERT_TRUE(consumer.WaitForData(out));
            ASSERT_TRUE(out);
            // The frequency is the step's number in MHz, so a lost or reordered step fails here.
            EXPECT_DOUBLE_EQ(out->measurementConfig->frequency, 1e6 * i);
        }
    });
    for (int i = 0; i < kSteps; ++i) {
        ASSERT_TRUE(consumer.WaitUntilProcessingReady());
        schedule(static_cast<std::uint16_t>(i + 1), static_cast<std::uint32_t>(i), 1, 0, false, 1e6 * i);
        std::thread producer([&] { deliver(static_cast<std::uint16_t>(i + 1)); });
        // Joined before the next step is scheduled, so the fixture's frame id and time stamp are
        // never used by two threads at once.
        producer.join();
    }
    // The reader has to finish first: Stop makes WaitForData return false, which would fail any
    // step still to be read.
    processing.join();
    consumer.Stop();
}

}  // namespace
