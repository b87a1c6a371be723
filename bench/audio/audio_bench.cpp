// The audio demodulation engine, one block (4 ms of ADC data) at a time: PushInput, one
// processing pass and GetOutput, per mode. x_realtime is seconds of signal demodulated per
// second on one core (the engine runs its pass on the caller's thread here).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "consumers/audio/AudioConsumer.hpp"
#include "consumers/audio/AudioProcessing.hpp"
#include "bench/tone_frames.hpp"

namespace {

using KVX_API::AudioProcessing;

constexpr double kRate = 112e6;
constexpr double kCarrierHz = 28e6 + 12750.0;

std::vector<std::int16_t> FmBlock()
{
    std::vector<std::int16_t> block(AudioProcessing::kBlockLength);
    for (std::size_t n = 0; n < block.size(); ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double carrier = 2.0 * std::numbers::pi * std::fmod(kCarrierHz * t, 1.0);
        block[n] = static_cast<std::int16_t>(
            std::lround(8000.0 * std::cos(carrier + 2.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * t))));
    }
    return block;
}

// arg: demodulation mode.
void BM_AudioEngineBlock(benchmark::State& state)
{
    static const std::vector<std::int16_t> block = FmBlock();
    AudioProcessing engine(AudioProcessing::Threading::Caller);
    std::uint32_t perBlock = 0;
    engine.Configure(static_cast<int>(state.range(0)), 40e6, kRate, kCarrierHz, &perBlock);
    std::int16_t out[AudioProcessing::kOutputPerBlock];
    for (auto _ : state) {
        engine.PushInput(block.data(), static_cast<std::uint32_t>(block.size()));
        engine.ProcessPass();
        std::uint32_t count = 0;
        engine.GetOutput(out, &count, std::chrono::milliseconds(0));
        benchmark::DoNotOptimize(out);
    }
    // One block is 4 ms: real time is 250 blocks a second.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 250.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioEngineBlock)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Building the engine as a start does, on the caller's thread: arg 0 a fresh engine (its
// oscillator tables computed, its buffers allocated and touched), arg 1 the same mode and
// frequency again after a stop (the tables kept).
void BM_AudioEngineConfigure(benchmark::State& state)
{
    const bool again = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = std::make_unique<AudioProcessing>(AudioProcessing::Threading::Caller);
        std::uint32_t perBlock = 0;
        if (again) {
            engine->Configure(0, 40e6, kRate, kCarrierHz, &perBlock);
            engine->Stop();
        }
        state.ResumeTiming();
        engine->Configure(0, 40e6, kRate, kCarrierHz, &perBlock);
        state.PauseTiming();
        engine.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AudioEngineConfigure)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);

// The producer's per-frame hand-over to a running audio consumer: copy into the input ring
// and wake the input thread. x_realtime is seconds of ADC data copied per second.
void BM_AudioCopyFrame(benchmark::State& state)
{
    auto frames = kvx::bench::toneFrames(64);
    KVX_API::ConsumerContext context;
    KVX_API::AudioConsumer consumer(&context, nullptr);
    AudioProcessing engine;
    if (consumer.Start(&engine) != 0) {
        state.SkipWithError("audio did not start");
        return;
    }
    std::size_t k = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        // One continuous stream: the samples of each frame continue the ones before.
        KVX_API::DataFrameFooter* footer = KVX_API::FooterOf(frames[k].data());
        footer->frameId = static_cast<std::uint32_t>(n + 1);
        footer->timeStamp = n * KVX_API::kFrameSamples;
        consumer.CopyFrame(frames[k].data());
        k = (k + 1) % frames.size();
        ++n;
        // Keep the ring below the 800 frames it held before it grew: the engine is not what
        // is measured here. The look every 64 frames (a lock) counts.
        if (n % 64 == 0 && consumer.InputSamples() > 736 * static_cast<std::int64_t>(KVX_API::kFrameSamples))
            consumer.Reset(true);
    }
    consumer.Stop();
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * KVX_API::kFrameSamples / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioCopyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
