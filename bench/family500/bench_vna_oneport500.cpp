// One point of the one-port reflection measurement on the host: the reference and
// reflection phasors of n samples each and their ratio. acq_multiple is the host time as
// a multiple of the point's acquisition time (the record one point asks for at 112 MS/s).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "family500/alignment/cCalibration500.hpp"
#include "numa/CWPhasorEstimator.hpp"

namespace {

constexpr double kAdcRate = 112e6;
constexpr double kToneHz = 28e6 + 1234.5;

void BM_VnaOnePortPoint(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    const auto samples = static_cast<std::size_t>(n) * 3;
    Numa::VecReal32 record(samples);
    const double w = 2.0 * std::numbers::pi * kToneHz / kAdcRate;
    for (std::size_t i = 0; i < samples; ++i)
        record[i] = static_cast<float>(0.5 * std::cos(w * static_cast<double>(i) + (i >= samples / 2 ? 0.8 : 0.0)));
    const Numa::CWPhasorEstimator estimator(static_cast<std::size_t>(n), kToneHz, kAdcRate);
    const std::size_t reflAt = samples - static_cast<std::size_t>(n) - 1;
    for (auto _ : state) {
        const Numa::Cplx64 ref = estimator.EstimatePhasor(record.GetPtr() + 100, static_cast<std::size_t>(n));
        const Numa::Cplx64 refl = estimator.EstimatePhasor(record.GetPtr() + reflAt, static_cast<std::size_t>(n));
        const Numa::Cplx64 rc = KVX500_API::cCalibration500::ComplexDivide(refl, ref) *
            std::polar(1.0, -w * static_cast<double>(reflAt - 100));
        benchmark::DoNotOptimize(rc);
    }
    const double acquisitionSeconds =
        static_cast<double>(KVX500_API::cCalibration500::VnaRecordSamples(n, 0, 0)) / kAdcRate;
    state.counters["acq_multiple"] = benchmark::Counter(acquisitionSeconds * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["acq_ms"] = acquisitionSeconds * 1e3;
}
BENCHMARK(BM_VnaOnePortPoint)->Arg(112000)->Arg(1120000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
