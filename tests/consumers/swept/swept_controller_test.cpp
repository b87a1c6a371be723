// The swept IQ controller on its two threads, fed by a scripted instrument: it plays the
// frames of each step once the step's register transaction is sent, as the hardware does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/support/hang_watch.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/channel_correction_filter.hpp"
#include "consumers/swept/IQSweptController.hpp"

using namespace KVX_API;

namespace {

constexpr std::int64_t kAdcRecord = 2 * 8178;  // two frames a step

struct Step {
    std::uint16_t descriptor = 0;
    double frequency = 0;
    std::uint32_t frames = 0;
};

// Plays frames of armed steps on its own thread, as the producer does with live frames.
class ScriptedInstrument {
public:
    ScriptedInstrument(ConsumerContext& ctx, SweptConsumer& consumer) : ctx_(ctx), consumer_(consumer)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedInstrument()
    {
        {
            std::lock_guard lock(m_);
            exit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A step is set up (inside its transaction) ...
    void Stage(const Step& s)
    {
        std::lock_guard lock(m_);
        staged_.push_back(s);
    }
    // ... and runs once the transaction reaches the instrument.
    void Commit()
    {
        {
            std::lock_guard lock(m_);
            for (const Step& s : staged_)
                armed_.push_back(s);
            staged_.clear();
        }
        cv_.notify_all();
    }
    // Armed steps wait until Release.
    void Hold()
    {
        std::lock_guard lock(m_);
        held_ = true;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // The n-th armed step (from 0) is skipped: its frames never come.
    void SkipStep(int n)
    {
        std::lock_guard lock(m_);
        skip_.insert(n);
    }
    double FrequencyOfFrame(std::uint32_t id)
    {
        std::lock_guard lock(m_);
        auto it = frameFrequency_.find(id);
        return it == frameFrequency_.end() ? -1.0 : it->second;
    }
    int StepsPlayed()
    {
        std::lock_guard lock(m_);
        return played_;
    }
    // Every frame from now on carries a trigger (status bit 7) at this sample index.
    void TriggerInEveryFrame(std::uint16_t index)
    {
        std::lock_guard lock(m_);
        triggerIndex_ = index;
    }

private:
    void Run()
    {
        std::vector<std::uint8_t> frame(kFrameBytes);
        for (;;) {
            Step s;
            bool skip = false;
            std::uint16_t trigger = 0;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return exit_ || (!held_ && !armed_.empty()); });
                if (exit_)
                    return;
                s = armed_.front();
                armed_.pop_front();
                skip = skip_.count(played_) != 0;
                trigger = triggerIndex_;
                ++played_;
            }
            if (skip)
                continue;
            for (std::uint32_t f = 0; f < s.frames; ++f) {
                DataFrameFooter footer {};
                footer.frameDescriptor = s.descriptor;
                footer.frameId = frameId_;
                footer.timeStamp = timeStamp_;
                if (trigger != 0) {
                    footer.status = kStatusTimeTrigger;
                    footer.timeTriggerIndex = trigger;
                }
                const auto code = static_cast<std::int16_t>(1000);
                for (std::size_t k = 0; k < kFrameSamples; ++k)
                    std::memcpy(frame.data() + 2 * k, &code, 2);
                std::memcpy(frame.data() + kFooterOffset, &footer, sizeof footer);
                {
                    std::lock_guard lock(m_);
                    frameFrequency_[frameId_] = s.frequency;
                }
                ++frameId_;
                timeStamp_ += kFrameSamples;
                if (consumer_.GetFramesRequired() > 0 && !consumer_.IsBufferFull() && consumer_.GetStatus() == 0)
                    consumer_.CopyFrame(frame.data());
            }
        }
    }

    [[maybe_unused]] ConsumerContext& ctx_;
    SweptConsumer& consumer_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Step> staged_;
    std::deque<Step> armed_;
    std::set<int> skip_;
    std::map<std::uint32_t, double> frameFrequency_;
    int played_ = 0;
    std::uint16_t triggerIndex_ = 0;
    bool exit_ = false;
    bool held_ = false;
    std::uint32_t frameId_ = 1;
    std::uint64_t timeStamp_ = 1000;
    std::thread thread_;
};

class CommitOnClose : public RFControlBase {
public:
    explicit CommitOnClose(ScriptedInstrument& inst) : inst_(inst) {}
    void closeTransaction() override { inst_.Commit(); }
    bool IsAutoStepSupported() override { return autoStep_; }
    bool autoStep_ = false;

private:
    ScriptedInstrument& inst_;
};

// A hardware object that keeps the lock-check setting it is given.
class LockCheckHW : public kvx::fakes::FakeHW {
public:
    using FakeHW::FakeHW;
    void SetLockCheckEnable(bool enable) override { lockCheck_.store(enable); }
    bool GetLockCheckEnable() override { return lockCheck_.load(); }

private:
    std::atomic<bool> lockCheck_ {true};
};

// The connection object's part: each step set-up is a FrameDescriptor transaction.
class SweptDataManager : public kvx::fakes::FakeDataManager {
public:
    SweptDataManager(ConsumerContext& ctx, SweptConsumer& consumer, ScriptedInstrument& inst)
        : ctx_(ctx), consumer_(consumer), inst_(inst), rf_(inst)
    {}
    SweptConsumer* GetSweptConsumer() override { return withConsumer_ ? &consumer_ : nullptr; }
    RFControlBase* GetRFControl() override { return &rf_; }
    cHW* GetHW() override { return withHW_ ? &hw_ : nullptr; }
    const char* GetErrorString(Status) override { return "error"; }
    double GetSampleGainScalingFactor(bool) override { return 32767.0; }
    Status PrepareHwForSweptIQAcquisition(std::unique_ptr<MeasurementConfigBase>& config, std::int64_t* adcRecordLength,
                                          std::int64_t* preTriggerSamples, double centerFreq, double iqBandwidth,
                                          std::int64_t iqRecordLength, std::uint16_t, bool* changed) override
    {
        {
            std::unique_lock lock(m_);
            ++prepared_;
            if (prepared_ == releaseAtPrepare_) {
                // The instrument plays what it holds; a dropped step among it asks to be
                // repeated before this step is done, so the retry comes after it.
                lock.unlock();
                inst_.Release();
                while (!consumer_.GetRetryAcquisitionID() && consumer_.IsActive())
                    std::this_thread::yield();
            }
        }
        std::lock_guard lock(m_);
        if (auto it = failures_.find(centerFreq); it != failures_.end() && it->second > 0) {
            --it->second;
            return 3009;
        }
        descriptor_ = descriptor_ >= 65534 ? 1 : descriptor_ + 1;
        ctx_.frameDescriptor.store(descriptor_);
        *changed = !config || config->frequency != centerFreq;
        if (*changed) {
            auto mc = std::make_unique<IQMeasurementConfig>();
            mc->frequency = centerFreq;
            mc->secondValue = 112e6;
            mc->signalFrequency = centerFreq;
            mc->digitalIFFrequency = 28e6;
            mc->bandwidth = iqBandwidth;
            mc->recordLength = iqRecordLength;
            mc->decimation = 8;
            mc->triggerPositionPercent = triggerPositionPercent_;
            config = std::move(mc);
        }
        *adcRecordLength = kAdcRecord;
        *preTriggerSamples = 0;
        // One frame more than an untriggered step needs: a triggered step takes it.
        inst_.Stage({descriptor_, centerFreq, 3});
        return 0;
    }
    void FailPrepare(double freq, int times)
    {
        std::lock_guard lock(m_);
        failures_[freq] = times;
    }
    int Prepared()
    {
        std::lock_guard lock(m_);
        return prepared_;
    }
    // The preparation of the n-th step (from 1) releases the held instrument and waits
    // for a retry request.
    void ReleaseAtPrepareUntilRetry(int n)
    {
        std::lock_guard lock(m_);
        releaseAtPrepare_ = n;
    }
    void UseAutoSteppingHW()
    {
        withHW_ = true;
        rf_.autoStep_ = true;
    }
    LockCheckHW& hw() { return hw_; }
    bool withConsumer_ = true;
    double triggerPositionPercent_ = 0;  // of the steps set up from now on

private:
    ConsumerContext& ctx_;
    SweptConsumer& consumer_;
    ScriptedInstrument& inst_;
    CommitOnClose rf_;
    LockCheckHW hw_ {*this};
    bool withHW_ = false;
    int releaseAtPrepare_ = 0;
    std::mutex m_;
    std::uint16_t descriptor_ = 100;
    std::map<double, int> failures_;
    int prepared_ = 0;
};

const std::vector<double> kFreqs {1.0e9, 2.0e9, 3.0e9};

class SweptControllerTest : public ::testing::Test {
protected:
    ConsumerContext ctx;
    SweptConsumer consumer {&ctx};
    ScriptedInstrument instrument {ctx, consumer};
    SweptDataManager dm {ctx, consumer, instrument};
    IQSweptController controller {&dm};

    IQControllerAcquisitionConfig Config(std::uint32_t recordLength = 512)
    {
        IQControllerAcquisitionConfig c;
        c.centerFrequencies = kFreqs;
        c.bandwidths = {5e6, 5e6, 5e6};
        c.recordLength = recordLength;
        return c;
    }
    // Reads n results; fails the test when the sweep stops delivering.
    std::vector<std::unique_ptr<IQResult>> Read(int n)
    {
        std::vector<std::unique_ptr<IQResult>> out;
        for (int tries = 0; static_cast<int>(out.size()) < n && tries < 2000; ++tries) {
            std::unique_ptr<IQResult> r;
            EXPECT_EQ(controller.GetResult(r, 50), r ? r->status : 0);
            if (r)
                out.push_back(std::move(r));
        }
        EXPECT_EQ(static_cast<int>(out.size()), n);
        return out;
    }
    void ExpectInOrder(const std::vector<std::unique_ptr<IQResult>>& results, std::size_t firstIndex = 0)
    {
        for (std::size_t i = 0; i < results.size(); ++i) {
            const IQResult& r = *results[i];
            const double expected = kFreqs[(firstIndex + i) % kFreqs.size()];
            EXPECT_EQ(r.status, 0) << i;
            EXPECT_DOUBLE_EQ(r.frequency, expected) << i;
            // The samples came from that step's frames.
            EXPECT_DOUBLE_EQ(instrument.FrequencyOfFrame(r.firstFrameId), expected) << i;
            EXPECT_EQ(r.iq.GetSize(), 512u) << i;
            EXPECT_EQ(r.acquisitionStatus, 0u) << i;
        }
    }
};

TEST_F(SweptControllerTest, ThreeFrequenciesDeliverInOrderForSeveralRounds)
{
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 0), 0);
    const auto results = Read(12);
    ExpectInOrder(results);
    controller.StopAcquisitions();
    std::unique_ptr<IQResult> r;
    EXPECT_EQ(controller.GetResult(r, 10), errorConsumerNotActive);
    EXPECT_FALSE(r);
    bool ready = true;
    EXPECT_EQ(controller.IsResultReady(&ready, 0), errorConsumerNotActive);
    EXPECT_FALSE(ready);
}

// Trigger mode 1: the first step of every round waits for its trigger (sample 100 of a
// frame), the others do not. A triggered result's first-sample stamp plus its trigger index
// is its trigger stamp, a quarter of its record (of 8 ADC samples each) before it; a free-
// running one has no trigger index.
TEST_F(SweptControllerTest, TriggerModeOneTriggersTheFirstStepOfEachRound)
{
    instrument.TriggerInEveryFrame(100);
    dm.triggerPositionPercent_ = 25;
    auto config = Config();
    config.triggerMode = 1;
    ASSERT_EQ(controller.StartAcquisitions(config, 1, 0), 0);
    const auto results = Read(6);
    controller.StopAcquisitions();
    ExpectInOrder(results);
    constexpr std::uint64_t kFirstStamp = 1000;  // the instrument's first frame
    for (std::size_t i = 0; i < results.size(); ++i) {
        const IQResult& r = *results[i];
        const bool triggered = i % 3 == 0;
        const std::uint64_t back = std::llround(0.25 * static_cast<double>(r.iq.GetSize())) * 8;
        EXPECT_EQ((r.triggerTimestamp - kFirstStamp) % kFrameSamples, triggered ? 100u : back) << i;
        EXPECT_EQ(r.triggerIndexA, triggered ? back : 0u) << i;
        if (triggered) {
            EXPECT_EQ(r.sample0Timestamp + r.triggerIndexA, r.triggerTimestamp) << i;
        }
    }
}

TEST_F(SweptControllerTest, StartsAtTheInitialIndex)
{
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 2), 0);
    ExpectInOrder(Read(4), 2);
    controller.StopAcquisitions();
}

TEST_F(SweptControllerTest, DroppedStepIsRetriedAndOrderKept)
{
    instrument.SkipStep(1);  // the second step of the first round never arrives
    instrument.SkipStep(5);
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 0), 0);
    ExpectInOrder(Read(9));
    controller.StopAcquisitions();
    // Skipped steps were prepared again.
    EXPECT_GT(dm.Prepared(), 9);
}

// Groups of four auto-stepped steps run with the lock check off; a dropped step is retried
// while a later group is being set up. Whatever the check was before the sweep, it is so
// again after the stop.
class SweptLockCheck : public SweptControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SweptLockCheck, RetryInsideAGroupLeavesTheLockCheckAsItWas)
{
    dm.UseAutoSteppingHW();
    dm.hw().SetLockCheckEnable(GetParam());
    // Steps: the run's first alone, then groups of four (steps 2-5, 6-9, ...). Step 2 is
    // dropped; the instrument plays nothing until step 6, the first of the next group, is
    // being set up, so the retry comes inside that group.
    instrument.Hold();
    instrument.SkipStep(1);
    dm.ReleaseAtPrepareUntilRetry(6);
    ASSERT_EQ(controller.StartAcquisitions(Config(), 4, 0), 0);
    ExpectInOrder(Read(9));
    controller.StopAcquisitions();
    EXPECT_EQ(dm.hw().GetLockCheckEnable(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(BeforeTheSweep, SweptLockCheck, ::testing::Bool());

// One pass: every step once, in order, a dropped one repeated even once the pass's last
// step is scheduled, and nothing after the last. Auto-stepped, the pass's last step sends
// a group that is not full.
class SweptOnePass : public SweptControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SweptOnePass, EveryStepOnceWithItsRetriesAndNothingAfter)
{
    if (GetParam())
        dm.UseAutoSteppingHW();
    instrument.SkipStep(1);
    ASSERT_EQ(controller.StartAcquisitions(Config(), GetParam() ? 4 : 1, 0, true), 0);
    ExpectInOrder(Read(3));
    std::unique_ptr<IQResult> r;
    EXPECT_EQ(controller.GetResult(r, 100), 0);
    EXPECT_FALSE(r);
    EXPECT_FALSE(controller.IsStopped());
    controller.StopAcquisitions();
}

INSTANTIATE_TEST_SUITE_P(Stepping, SweptOnePass, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ByItself" : "StepByStep"; });

TEST_F(SweptControllerTest, FailingStepSetUpIsLoggedAndTheSweepGoesOn)
{
    dm.FailPrepare(2.0e9, 2);
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 0), 0);
    auto results = Read(6);
    controller.StopAcquisitions();
    // The first two visits of 2 GHz failed and left no acquisition behind.
    std::vector<double> got;
    for (const auto& r : results)
        got.push_back(r->frequency);
    EXPECT_EQ(got, (std::vector<double> {1e9, 3e9, 1e9, 3e9, 1e9, 2e9}));
}

TEST_F(SweptControllerTest, HundredStartStopCyclesEnd)
{
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(controller.StartAcquisitions(Config(), 1, static_cast<std::uint32_t>(i % 3)), 0) << i;
        if (i % 10 == 0) {
            std::unique_ptr<IQResult> r;
            for (int t = 0; t < 200 && !r; ++t)
                controller.GetResult(r, 10);
            EXPECT_TRUE(r) << i;
        }
        controller.StopAcquisitions();
        EXPECT_TRUE(controller.IsStopped());
        EXPECT_EQ(controller.ResultQueue().Size(), 0u);
    }
    // A second start while running restarts cleanly.
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 0), 0);
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 0), 0);
    ExpectInOrder(Read(3));
}

// Starts and stops from two threads: every call returns, a start with 0 or, when a stop
// overtook it, 3014; the controller then starts and delivers as usual.
TEST_F(SweptControllerTest, StartsAndStopsFromTwoThreadsAllReturn)
{
    constexpr int kRounds = 300;
    kvx::test::HangWatch watch("swept start and stop from two threads");
    std::atomic<int> unexpected {0};
    std::thread starter([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Status st = controller.StartAcquisitions(Config(), 1, static_cast<std::uint32_t>(i % 3));
            if (st != 0 && st != errorConsumerNotActive)
                ++unexpected;
            watch.Tick();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        controller.StopAcquisitions();
        watch.Tick();
    }
    starter.join();
    EXPECT_EQ(unexpected.load(), 0);
    controller.StopAcquisitions();
    EXPECT_TRUE(controller.IsStopped());
    EXPECT_EQ(controller.ResultQueue().Size(), 0u);
    ASSERT_EQ(controller.StartAcquisitions(Config(), 1, 0), 0);
    ExpectInOrder(Read(3));
    controller.StopAcquisitions();
}

// A stop request (a disconnect beginning) ends a start under way at once; the full stop
// that follows leaves the controller idle.
TEST_F(SweptControllerTest, StopRequestDuringStartsEndsThem)
{
    kvx::test::HangWatch watch("swept start while stop requests come");
    std::atomic<bool> done {false};
    std::thread requester([&] {
        while (!done.load()) {
            controller.RequestStop();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        const Status st = controller.StartAcquisitions(Config(), 1, 0);
        EXPECT_TRUE(st == 0 || st == errorConsumerNotActive) << st;
        watch.Tick();
    }
    done.store(true);
    requester.join();
    controller.StopAcquisitions();
    EXPECT_TRUE(controller.IsStopped());
}

TEST_F(SweptControllerTest, StartWithoutConsumerAnswers302AndStaysStopped)
{
    dm.withConsumer_ = false;
    EXPECT_EQ(controller.StartAcquisitions(Config(), 1, 0), errorParameter);
    EXPECT_TRUE(controller.IsStopped());
}

TEST_F(SweptControllerTest, DestroyedWhileRunning)
{
    auto other = std::make_unique<IQSweptController>(&dm);
    ASSERT_EQ(other->StartAcquisitions(Config(), 1, 0), 0);
    other.reset();  // stops and joins
    SUCCEED();
}

TEST(IQSweptControllerTables, StepTimeAndQueueCapacity)
{
    struct Case {
        std::uint32_t frames, us;
        std::uint64_t capacity;
    };
    for (const Case c : {Case {1, 146, 10}, Case {300, 21978, 1}, Case {2, 219, 9}, Case {30, 2263, 1}}) {
        EXPECT_EQ(IQSweptController::StepTimeUs(c.frames), c.us) << c.frames;
        EXPECT_EQ(IQSweptController::QueueCapacityFor(2000.0, c.us), c.capacity) << c.frames;
    }
}

TEST(IQSweptControllerTables, TriggerModes)
{
    EXPECT_FALSE(IQSweptController::IsAcquisitionTriggerEnabled(0, 0));
    EXPECT_TRUE(IQSweptController::IsAcquisitionTriggerEnabled(0, 1));
    EXPECT_FALSE(IQSweptController::IsAcquisitionTriggerEnabled(1, 1));
    EXPECT_TRUE(IQSweptController::IsAcquisitionTriggerEnabled(5, 2));
    EXPECT_FALSE(IQSweptController::IsAcquisitionTriggerEnabled(0, 7));
}

TEST(IQSweptControllerTables, AcquisitionStatusBits)
{
    EXPECT_EQ(IQAcquisitionStatusOf(0x24), 0xCu);
    EXPECT_EQ(IQAcquisitionStatusOf(0x03), 0x3u);
    EXPECT_EQ(IQAcquisitionStatusOf(0x10), 0x4u);
    EXPECT_EQ(IQAcquisitionStatusOf(0x40), 0x0u);
}

TEST(ResultQueue, TimeOutsLeaveTheQueueUnchanged)
{
    UniquePtrCB<int> q;
    q.SetCapacity(1);
    EXPECT_FALSE(q.WaitNotEmpty(0));
    std::unique_ptr<int> out;
    EXPECT_EQ(q.Read(out, 1), kQueueTimeout);
    auto a = std::make_unique<int>(1);
    EXPECT_EQ(q.Write(std::move(a), 1), 0);
    auto b = std::make_unique<int>(2);
    EXPECT_EQ(q.Write(std::move(b), 1), kQueueTimeout);
    ASSERT_TRUE(b);  // still the caller's
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(q.FreeSpace(), 0u);
    EXPECT_EQ(q.Read(out, 1), 0);
    EXPECT_EQ(*out, 1);
    EXPECT_EQ(q.FreeSpace(), 1u);
}

// A step whose channel filter is not applied (narrow step, no active FIR) still gets the
// filter's level, and keeps every sample: none were acquired for the filter.
TEST(IQSweptProcessorLevel, DisabledFilterScalesByItsGain)
{
    struct Case {
        const char* name;
        bool filter;
        std::uint32_t delay;
        float gain;
    };
    const Case cases[] = {
        {"no filter", false, 0, 1.0f},
        {"disabled, unity", true, 0, 1.0f},
        {"disabled, level and external gain", true, 1001, 0.5f},
        {"disabled, gain above one", true, 0, 1.9952623f},
    };
    Numa::VecReal32 adc(12000);
    std::uint32_t seed = 7;
    for (float& v : adc) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed >> 16) - 32768) / 32768.0f;
    }
    auto run = [&](const Case& c) {
        auto mc = std::make_unique<IQMeasurementConfig>();
        mc->frequency = 1e9;
        mc->secondValue = 112e6;
        mc->digitalIFFrequency = 28e6;
        mc->bandwidth = 1e6;
        if (c.filter)
            mc->channelFilter = std::make_unique<ChannelCorrectionFilter>(false, c.delay, c.gain);
        auto data = std::make_unique<SweptAcquisitionData>();
        data->channels = {0};
        data->data.resize(1);
        data->data[0].samples = adc;
        data->measurementConfig = std::move(mc);
        IQSweptProcessor processor(nullptr);
        IQResult result;
        EXPECT_EQ(processor.ProcessResult(IQControllerAcquisitionConfig {}, data, result), 0) << c.name;
        return result.iq;
    };
    const Numa::VecCplx32 plain = run(cases[0]);
    ASSERT_GT(plain.GetSize(), 0u);
    for (const Case& c : cases) {
        const Numa::VecCplx32 got = run(c);
        ASSERT_EQ(got.GetSize(), plain.GetSize()) << c.name;
        for (std::size_t k = 0; k < got.GetSize(); ++k) {
            ASSERT_FLOAT_EQ(got[k].real(), plain[k].real() * c.gain) << c.name << " " << k;
            ASSERT_FLOAT_EQ(got[k].imag(), plain[k].imag() * c.gain) << c.name << " " << k;
        }
    }
}

// An acquisition given up unfinished still comes out as a result of its own step, saying
// that its frames are missing: a reader expecting that step is told, not handed another's.
TEST(IQSweptProcessorIncomplete, ResultNamesItsStepAndMissingFrames)
{
    auto mc = std::make_unique<IQMeasurementConfig>();
    mc->frequency = 1.2e9;
    mc->signalFrequency = 1.2e9;
    mc->bandwidth = 40e6;
    SweptAcquisitionData data;
    data.channels = {0};
    data.data.resize(1);
    data.data[0].status = 0x1;  // overrange in the frames that did arrive
    data.measurementConfig = std::move(mc);
    IQSweptProcessor processor(nullptr);
    IQResult result;
    processor.DescribeIncomplete(data, result);
    EXPECT_EQ(result.frequency, 1.2e9);
    EXPECT_EQ(result.bandwidth, 40e6);
    EXPECT_EQ(result.channelStatus, 0x21);
    EXPECT_EQ(result.acquisitionStatus, kIQResultAdcOverrange | kIQResultMissingFrames);
    EXPECT_EQ(result.iq.GetSize(), 0u);
}

// The processor keeps each set-up's down-converter and its buffers between steps: steps
// whose set-ups change, come back after others and outnumber what it keeps give exactly
// what a processor built for that one step gives.
TEST(IQSweptProcessorSetUps, StepsOfChangingSetUpsMatchAFreshProcessor)
{
    struct Step {
        double digitalIF, bandwidth;
        std::size_t samples;
        bool filter;
    };
    // The fourth step has the first's set-up again, after others.
    std::vector<Step> steps = {
        {28e6, 1e6, 12000, false}, {28e6, 5e6, 20000, false}, {27.75e6, 5e6, 20000, true}, {28e6, 1e6, 12000, false},
        {28e6, 40e6, 50000, true}, {28e6, 40e6, 3000, true},  {28e6, 5e6, 20000, true},
    };
    // More distinct set-ups than are kept, then the first once more.
    for (int k = 0; k < 10; ++k)
        steps.push_back({20e6 + k * 0.5e6, 1e6, 8000, k % 2 == 0});
    const Step first = steps.front();
    steps.push_back(first);

    Numa::VecCplx32 taps(31);
    for (std::size_t k = 0; k < taps.GetSize(); ++k)
        taps[k] = Numa::Cplx32(k == 15 ? 0.9f : 0.01f * static_cast<float>(k % 5), 0.02f * static_cast<float>(k % 3));
    std::uint32_t seed = 3;
    auto makeData = [&](const Step& s, const Numa::VecReal32& adc) {
        auto mc = std::make_unique<IQMeasurementConfig>();
        mc->frequency = 1e9;
        mc->secondValue = 112e6;
        mc->digitalIFFrequency = s.digitalIF;
        mc->bandwidth = s.bandwidth;
        if (s.filter)
            mc->channelFilter = std::make_unique<ChannelCorrectionFilter>(true, 15, 0.8f, taps);
        auto data = std::make_unique<SweptAcquisitionData>();
        data->channels = {0};
        data->data.resize(1);
        data->data[0].samples = adc;
        data->measurementConfig = std::move(mc);
        return data;
    };

    IQSweptProcessor kept(nullptr);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        Numa::VecReal32 adc(s.samples);
        for (float& v : adc) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<std::int32_t>(seed >> 16) - 32768) / 32768.0f;
        }
        auto data = makeData(s, adc);
        IQResult got;
        ASSERT_EQ(kept.ProcessResult(IQControllerAcquisitionConfig {}, data, got), 0) << "step " << i;
        IQSweptProcessor fresh(nullptr);
        auto again = makeData(s, adc);
        IQResult want;
        ASSERT_EQ(fresh.ProcessResult(IQControllerAcquisitionConfig {}, again, want), 0) << "step " << i;
        ASSERT_GT(want.iq.GetSize(), 0u) << "step " << i;
        ASSERT_EQ(got.iq.GetSize(), want.iq.GetSize()) << "step " << i;
        for (std::size_t k = 0; k < got.iq.GetSize(); ++k)
            ASSERT_EQ(got.iq[k], want.iq[k]) << "step " << i << " sample " << k;
    }
}

}  // namespace
