// Processing of the 300 family's IF channel-response measurement: one record of
// 33,554,432 samples (the 22,420,000 the measurement asks for, rounded up to a power of
// two), 20,000 spectra of 1,121 points averaged. Real time is the record's duration at
// the 112 MS/s ADC rate; peak memory is the process's resident high-water mark.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "family300/alignment/cCalibration300.hpp"
#include "numa/Vec.hpp"

namespace {

constexpr double kAdcRate = 112e6;
constexpr std::size_t kRecord = std::size_t {1} << 25;

double peakResidentMiB()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_IFResponseProcessing(benchmark::State& state)
{
    const KVX300_API::cCalibration300::IFResponseSetup setup;
    Numa::VecReal32 record(kRecord);
    // A comb of teeth every 100 kHz over the kept band, as the normalisation source gives.
    for (std::size_t i = 0; i < kRecord; ++i) {
        const double t = static_cast<double>(i % 1120) / 1120.0;
        record[i] = static_cast<float>(0.01 *
                                       (std::cos(2 * std::numbers::pi * 30 * t) +
                                        std::cos(2 * std::numbers::pi * 200 * t + 1.0) +
                                        std::cos(2 * std::numbers::pi * 530 * t + 2.0)));
    }
    std::vector<double> dB;
    for (auto _ : state) {
        KVX300_API::cCalibration300::AverageBlockSpectra(record, setup, dB);
        benchmark::DoNotOptimize(dB.data());
    }
    const double recordSeconds = static_cast<double>(kRecord) / kAdcRate;
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * recordSeconds, benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_IFResponseProcessing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
