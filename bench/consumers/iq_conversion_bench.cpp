// ADC frames -> IQ block: frames copied into the consumer's ring as the producer hands them
// over, then the record extracted, mixed and decimated. x_realtime is seconds of signal
// converted per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "bench/tone_frames.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "numa/DigitalSource.hpp"

namespace {

using namespace KVX_API;

using kvx::bench::toneFrames;

// args: IQ bandwidth (Hz), record length (IQ samples).
void BM_FramesToIQBlock(benchmark::State& state)
{
    const double bandwidth = static_cast<double>(state.range(0));
    const int recordLength = static_cast<int>(state.range(1));
    Numa::DigitalSource ds;
    ds.SetSource(28e6, 2 * bandwidth, kAdcSampleRate);
    ds.SetParameters(0.0, bandwidth);
    const std::int64_t n = ds.GetRequiredOrigDataLen(recordLength);
    const int frames = static_cast<int>((n + kFrameSamples - 1) / kFrameSamples);
    const auto input = toneFrames(static_cast<std::size_t>(frames), 3);

    ConsumerContext ctx;
    ctx.frameDescriptor = 3;
    ctx.allocateBuffersAtConstruction = true;
    IQConsumer iq(&ctx, static_cast<std::int64_t>(frames + 4) * static_cast<std::int64_t>(kFrameBytes));
    iq.SetFramesRequired(frames);
    if (iq.AllocateBuffer(n, 0) != 0) {
        state.SkipWithError("ring allocation failed");
        return;
    }
    iq.SetRecordLength(recordLength);
    Numa::VecCplx32 out;
    for (auto _ : state) {
        iq.Reset(true);
        for (const auto& f : input)
            iq.CopyFrame(f.data());
        if (iq.GetIQData(out, recordLength, 28e6, bandwidth, kAdcSampleRate, 1.0) != 0) {
            state.SkipWithError("conversion failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = static_cast<double>(n) / kAdcSampleRate;
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MSa_in_per_s"] = benchmark::Counter(
        static_cast<double>(n) * 1e-6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesToIQBlock)
    ->Args({40'000'000, 100'000})
    ->Args({10'000'000, 100'000})
    ->Args({1'000'000, 10'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
