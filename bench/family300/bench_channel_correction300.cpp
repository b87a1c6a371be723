// Cost of the 300 family's channel correction on its two hot paths: correcting an IQ
// record (real time: the 56 MS/s IQ rate of the widest bandwidth, one core) and one
// filter redesign after a retune (real time: the fastest swept step rate, about 6,850
// steps per second, each of which may need a new filter).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "common/channel_correction_filter_base.hpp"
#include "family300/calconst/ChannelCorrection300.hpp"
#include "numa/Vec.hpp"

namespace {

constexpr double kIQRate = 56e6;
constexpr double kStepsPerSecond = 6850.0;
constexpr double kCF = 1e9;

// An IF correction at kCF whose row spacing gives the wanted number of taps.
void load(KVX300_API::ChannelCorrection& cc, int taps)
{
    const double step = taps <= 101 ? 600e3 : 50e3;
    const auto n = static_cast<std::size_t>(std::lround(50e6 / step)) + 1;
    Numa::VecReal64 freqs, values(n);
    freqs.Ramp(n, kCF - 25e6, step);
    for (std::size_t k = 0; k < n; ++k)
        values[k] = 0.1 * (freqs[k] - kCF) / 1e6 + 0.01 * std::pow((freqs[k] - kCF) / 1e6, 2);
    cc.SetResponseData(KVX300_API::ChannelCorrection::kModeIF, freqs, values, kCF, 0.0, 0);
    cc.SetTunedCenterFreq(kCF);
    cc.SetSampleRateAndBandwidth(kIQRate, 40e6);
    cc.SetCorrectionEnabled(true);
}

void BM_ApplyToIQ(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    KVX300_API::ChannelCorrection cc;
    load(cc, taps);
    constexpr std::size_t kRecord = 1 << 20;
    const Numa::VecCplx32 in(kRecord + cc.GetFilterLength(), Numa::Cplx32(0.5f, -0.25f));
    Numa::VecCplx32 out;
    cc.ApplyToIQ(out, in);  // designs the filter
    if (static_cast<int>(cc.GetState().taps.GetSize()) != taps)
        state.SkipWithError("unexpected tap count");
    for (auto _ : state) {
        cc.ApplyToIQ(out, in);
        benchmark::DoNotOptimize(out.GetPtr());
    }
    const double samples = static_cast<double>(state.iterations()) * kRecord;
    state.counters["x_realtime"] = benchmark::Counter(samples / kIQRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyToIQ)->Arg(101)->Arg(1001)->Unit(benchmark::kMillisecond);

void BM_Redesign(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    KVX300_API::ChannelCorrection cc;
    load(cc, taps);
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    cc.GetChannel(filter);  // plans the transforms once
    double offset = 0;
    for (auto _ : state) {
        offset = offset == 0 ? 125e3 : 0;  // a retune: the response is rebuilt and the filter redesigned
        cc.SetTuningOffset(offset);
        cc.GetChannel(filter);
        benchmark::DoNotOptimize(filter.get());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Redesign)->Arg(101)->Arg(1001)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
