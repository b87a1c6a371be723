// One swept IQ step end to end on the processing side: the step is scheduled, its frames
// pass the swept consumer's descriptor check and ring, the completed acquisition is taken
// out and down-converted. x_realtime is seconds of acquisition handled per second. Beside
// it, the plain refill of a kept buffer of the step's ring size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "bench/tone_frames.hpp"
#include "numa/DigitalSource.hpp"
#include "consumers/swept/IQSweptController.hpp"

namespace {

using namespace KVX_API;

using kvx::bench::toneFrames;

// ADC frames of a step of the benchmark's IQ bandwidth (Hz) and record length (IQ samples).
std::uint32_t stepFrames(const SweptIQSource& source, std::uint32_t recordLength)
{
    const std::int64_t adc = source.source.GetRequiredOrigDataLen(recordLength);
    return static_cast<std::uint32_t>((adc + kFrameSamples - 1) / kFrameSamples);
}

void reportRealTime(benchmark::State& state, std::uint32_t frames)
{
    const double stepSeconds = static_cast<double>(frames) * kFrameSamples / kAdcSampleRate;
    state.counters["x_realtime"] =
        benchmark::Counter(stepSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = frames;
}

// args: IQ bandwidth (Hz), record length (IQ samples).
void BM_SweptStep(benchmark::State& state)
{
    const double bandwidth = static_cast<double>(state.range(0));
    const auto recordLength = static_cast<std::uint32_t>(state.range(1));
    SweptIQSource source(28e6, bandwidth, kAdcSampleRate);
    const std::int64_t adc = source.source.GetRequiredOrigDataLen(recordLength);
    const std::uint32_t frames = stepFrames(source, recordLength);
    auto input = toneFrames(frames);

    ConsumerContext ctx;
    SweptConsumer consumer(&ctx);
    consumer.SetActive({0});
    IQSweptProcessor processor(nullptr);
    IQControllerAcquisitionConfig config;
    config.recordLength = recordLength;
    std::uint16_t descriptor = 1;
    std::uint32_t id = 0;
    for (auto _ : state) {
        descriptor = descriptor >= 65534 ? 1 : static_cast<std::uint16_t>(descriptor + 1);
        ctx.frameDescriptor.store(descriptor);
        auto mc = std::make_unique<IQMeasurementConfig>();
        mc->frequency = 1e9;
        mc->secondValue = kAdcSampleRate;
        mc->digitalIFFrequency = 28e6;
        mc->bandwidth = bandwidth;
        mc->decimation = source.decimation;
        auto acq = std::make_unique<SweptAcquisitionConfig>();
        acq->acquisitionId = id++;
        acq->measurementConfig = std::move(mc);
        acq->recordLength = static_cast<std::uint32_t>(adc);
        acq->sampleScale = 1.0 / 32767.0;
        acq->channel = 0;
        consumer.SetCurrentFrameInfo(frames, std::move(acq));
        for (auto& f : input) {
            FooterOf(f.data())->frameDescriptor = descriptor;
            consumer.CopyFrame(f.data());
        }
        std::unique_ptr<SweptAcquisitionData> data;
        IQResult result;
        if (!consumer.GetData(data) || !data || processor.ProcessResult(config, data, result) != 0) {
            state.SkipWithError("step failed");
            return;
        }
        benchmark::DoNotOptimize(result.iq.data());
    }
    reportRealTime(state, frames);
}

// The reference for a step's ring: its frames copied into a kept buffer of the ring's size,
// with no mapping or first-touch faults. Same args as BM_SweptStep.
void BM_SweptRingRefill(benchmark::State& state)
{
    SweptIQSource source(28e6, static_cast<double>(state.range(0)), kAdcSampleRate);
    const std::uint32_t frames = stepFrames(source, static_cast<std::uint32_t>(state.range(1)));
    const auto input = toneFrames(frames);
    std::vector<std::uint8_t> ring(static_cast<std::size_t>(frames) * kFrameBytes + 1);
    for (auto _ : state) {
        std::uint8_t* at = ring.data();
        for (const auto& f : input) {
            std::memcpy(at, f.data(), kFrameBytes);
            at += kFrameBytes;
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    reportRealTime(state, frames);
}

void steps(benchmark::internal::Benchmark* b)
{
    b->Args({1000000, 1024})->Args({5000000, 1024})->Args({40000000, 4096})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_SweptStep)->Apply(steps);
BENCHMARK(BM_SweptRingRefill)->Apply(steps);

}  // namespace

BENCHMARK_MAIN();
