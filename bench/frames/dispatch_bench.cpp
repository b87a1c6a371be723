// The producer's per-block work (time-trigger marking, footer processing, dispatch) for
// blocks of 16 frames to the six consumers, as a multiple of the instrument's real-time
// rate of 13,695 frames per second (224 MB/s). Runs on the calling thread: one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/frames/FrameStatistics.hpp"
#include "api/frames/IConsumer.hpp"
#include "api/frames/IFrame.hpp"
#include "api/frames/Producer.hpp"
#include "api/frames/ProducerHost.hpp"

namespace {

using namespace KVX_API;

constexpr double kRealTimeFramesPerSecond = kAdcSampleRate / static_cast<double>(kFrameSamples);  // 13,695

class Host : public ProducerHost {
public:
    ConsumerContext* GetConsumerContext() override { return &context; }
    bool ConnectionCheckPasses() override { return true; }
    bool InstrumentTimeNow(std::int64_t* s, std::uint64_t* ns) override
    {
        *s = 0;
        *ns = 0;
        return true;
    }
    std::uint64_t TimeStampOf(std::int64_t s, std::uint64_t ns) override
    {
        return static_cast<std::uint64_t>(s) * 112'000'000ull + ns * 112 / 1000;
    }
    void ReplayCompleted() override {}
    void ReplayPosition(std::uint32_t) override {}
    ConsumerContext context;
};

// A consumer as the producer sees it: atomic state for the delivery test, and either a
// look at the footer or a copy of the frame into its ring.
class BenchConsumer : public IConsumer {
public:
    BenchConsumer(int required, bool copies) : required_(required), copies_(copies)
    {
        if (copies_)
            ring_.resize(256 * kFrameBytes);
    }
    void SetStatus(int code) override { status_ = code; }
    int GetStatus() override { return status_; }
    void SetFrameIdCheck(bool) override {}
    bool ValidateFrameHeader(const std::uint8_t* frame) override { return FooterOf(frame)->frameDescriptor == 7; }
    void SetFramesRequired(int n) override { required_ = n; }
    int GetFramesRequired() override { return required_; }
    void CopyFrame(const std::uint8_t* frame) override
    {
        if (!ValidateFrameHeader(frame))
            return;
        if (copies_) {
            std::memcpy(ring_.data() + slot_ * kFrameBytes, frame, kFrameBytes);
            slot_ = (slot_ + 1) % 256;
        }
        ++frames_;
    }
    void Reset(bool) override {}
    bool IsActive() override { return true; }
    bool IsBufferFull() override { return full_; }
    void ClearReady() override {}
    void SignalReady() override {}
    bool IsReady() override { return true; }
    bool WaitReady(int) override { return true; }
    std::uint64_t frames_ = 0;

private:
    std::atomic<int> status_ {0};
    std::atomic<int> required_;
    std::atomic<bool> full_ {false};
    bool copies_;
    std::vector<std::uint8_t> ring_;
    std::size_t slot_ = 0;
};

class BenchProducer : public Producer {
public:
    using Producer::Producer;
    void Deliver(IFrame* block)
    {
        MarkTimeTrigger(block);
        ProcessFooters(block);
        Dispatch(block, nullptr, &throttle_, &delivered_);
    }

private:
    WideOpenThrottle throttle_;
    std::uint32_t delivered_ = 0;
};

// range(0): consumers that copy each frame (the rest only look at the footer);
// range(1): frames wanted by the consumers that do not copy (0: they take none);
// range(2): statistics level.
void BM_DispatchToSixConsumers(benchmark::State& state)
{
    const int copying = static_cast<int>(state.range(0));
    const int lookers = static_cast<int>(state.range(1));
    FrameStatistics::SetLevel(static_cast<std::int32_t>(state.range(2)));
    Host host;
    StreamingParameters params;
    BenchProducer producer(&params, &host);
    std::vector<std::unique_ptr<BenchConsumer>> consumers;
    for (int i = 0; i < 6; ++i) {
        consumers.push_back(std::make_unique<BenchConsumer>(i < copying ? 1 << 30 : lookers, i < copying));
        producer.RegisterConsumer(consumers.back().get());
    }
    BasicFrame block(static_cast<std::uint32_t>(kFramesPerTransfer));
    std::uint32_t id = 0;
    std::uint64_t ts = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < block.FrameCount(); ++i) {
            DataFrameFooter* f = FooterOf(block.Frame(i));
            f->frameDescriptor = 7;
            f->frameId = id++;
            f->timeStamp = ts;
            f->status = (id % 97 == 0) ? kStatusTrigger : 0;
            ts += kFrameSamples;
        }
        block.SetValid(true);
        producer.Deliver(&block);
    }
    FrameStatistics::SetLevel(0);
    const double frames = static_cast<double>(state.iterations()) * static_cast<double>(kFramesPerTransfer);
    state.SetBytesProcessed(static_cast<std::int64_t>(frames) * static_cast<std::int64_t>(kFrameBytes));
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(frames / kRealTimeFramesPerSecond, benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(consumers[0]->frames_);
}
BENCHMARK(BM_DispatchToSixConsumers)
    ->ArgNames({"copying", "others_want", "stats"})
    ->Args({0, 1 << 30, 0})  // six consumers take every frame, none copies: the dispatch itself
    ->Args({1, 0, 0})  // one IQ block record in progress, five idle consumers
    ->Args({1, 0, 1})  // the same with frame statistics on
    ->Args({2, 0, 0})  // IQ block and IQ stream both copying
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
