// Cost of the PRBS comb analysis (mixing, folding and the one transform) for the normal
// PRBS record (409,400 ADC samples) and the HDR record (3,276,600 samples). Real time:
// the record's own duration at 112 MS/s; x_record is the analysis time as a multiple
// of it.
#include <benchmark/benchmark.h>

#include <cmath>

#include "family500/alignment/cCalibration500.hpp"
#include "numa/Vec.hpp"

namespace {

constexpr double kAdcRate = 112e6;

KVX500_API::cCalibration500::PRBSAnalysisPlan plan(bool hdr)
{
    KVX500_API::cCalibration500::PRBSAnalysisPlan p;
    p.gridFrequency = hdr ? 23e6 : 43e6;
    p.bandwidth = hdr ? 2e6 : 50e6;
    p.clock = hdr ? 56e6 : 112e6;
    p.length = hdr ? 16383 : 2047;
    p.periods = hdr ? 100 : 200;
    p.foldLength = hdr ? 2 * 16383 : 2047;
    p.sampleRate = kAdcRate;
    p.negateMixing = hdr;
    return p;
}

void BM_PRBSAnalysis(benchmark::State& state)
{
    const bool hdr = state.range(0) != 0;
    const auto p = plan(hdr);
    const std::size_t n = static_cast<std::size_t>(p.periods) * p.foldLength;
    Numa::VecReal32 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = static_cast<float>(0.1 * std::cos(0.37 * static_cast<double>(k)));
    KVX500_API::cCalibration500::PRBSComb comb;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KVX500_API::cCalibration500::AnalysePRBS(x, p, comb));
        benchmark::ClobberMemory();
    }
    const double recordSeconds = static_cast<double>(n) / kAdcRate;
    state.counters["record_ms"] = recordSeconds * 1e3;
    // Seconds per analysis divided by the record's duration (below 1: faster than real time).
    state.counters["x_record"] = benchmark::Counter(
        recordSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(hdr ? "HDR 3,276,600 samples" : "PRBS 409,400 samples");
}
BENCHMARK(BM_PRBSAnalysis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
