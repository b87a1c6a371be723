// One swept IQ step end to end on the processing side: the step is scheduled, its frames
// pass the swept consumer's descriptor check and ring, the completed acquisition is taken
// out and down-converted. x_realtime is seconds of acquisition handled per second.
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

// args: IQ bandwidth (Hz), record length (IQ samples).
void BM_SweptStep(benchmark::State& state)
{
    const double bandwidth = static_cast<double>(state.range(0));
    const auto recordLength = static_cast<std::uint32_t>(state.range(1));
    SweptIQSource source(28e6, bandwidth, kAdcSampleRate);
    const std::int64_t adc = source.source.GetRequiredOrigDataLen(recordLength);
    const auto frames = static_cast<std::uint32_t>((adc + kFrameSamples - 1) / kFrameSamples);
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
    const double stepSeconds = static_cast<double>(frames) * kFrameSamples / kAdcSampleRate;
    state.counters["x_realtime"] =
        benchmark::Counter(stepSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = frames;
}
BENCHMARK(BM_SweptStep)
    ->Args({1000000, 1024})
    ->Args({5000000, 1024})
    ->Args({40000000, 4096})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
