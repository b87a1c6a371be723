// The distance-to-fault trace of one sweep (window, transform, cable-loss compensation and
// peak refinement). x_realtime is seconds of sweep acquisition (8,192 ADC samples a point
// at 112 MS/s) handled per second of computation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "consumers/vna/DTFSetup.hpp"
#include "consumers/vna/VNADTFProcessor.hpp"

namespace {

using namespace KVX_API;

constexpr double kAdcRate = 112e6;
constexpr double kSamplesPerPoint = 8192.0;

// args: points, window type.
void BM_DTFCompute(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto window = static_cast<std::uint32_t>(state.range(1));
    Numa::VecReal64 freqs(n);
    Numa::VecCplx64 rc(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double f = 10e6 + static_cast<double>(i) * 1e6;
        freqs[i] = f;
        // Two faults on a lossy cable.
        const double a = -4.0 * std::numbers::pi * f / (0.66 * kDtfSpeedOfLight);
        rc[i] = std::polar(0.5, a * 12.0) + std::polar(0.1, a * 40.0);
    }
    VNADTFProcessor p;
    p.Setup(0.66, 10.0, window, static_cast<std::uint32_t>(n), freqs);
    Numa::VecReal64 distances, magnitudes;
    p.Compute(freqs, rc, distances, magnitudes);  // the block FFT's plan
    for (auto _ : state) {
        p.Compute(freqs, rc, distances, magnitudes);
        benchmark::DoNotOptimize(magnitudes.GetPtr());
    }
    const double sweepSeconds = static_cast<double>(n) * kSamplesPerPoint / kAdcRate;
    state.counters["x_realtime"] =
        benchmark::Counter(sweepSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["sweep_ms"] = sweepSeconds * 1e3;
}
BENCHMARK(BM_DTFCompute)
    ->Args({201, 1})
    ->Args({1001, 1})
    ->Args({5001, 1})
    ->Args({5001, 3})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
