// Time stamp <-> time conversions of the reference time. One conversion per data frame is
// the streaming consumers' worst case; x_realtime is conversions per second over the
// instrument's frame rate (112e6 samples/s in frames of 8,178 samples).
#include <benchmark/benchmark.h>

#include "api/connection/ReferenceTime.hpp"

namespace {

constexpr double kFramesPerSecond = 112e6 / 8178.0;

void BM_TimeFromTimestamp(benchmark::State& state)
{
    KVX_API::ReferenceTime rt;
    rt.SetReferenceTime(1700000000, 123456789, 1000000000ull, 1);
    std::uint64_t ts = 1000000000ull;
    std::int64_t s = 0;
    std::uint64_t ns = 0;
    for (auto _ : state) {
        rt.GetTimeFromTimestamp(ts, &s, &ns);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(ns);
        ts += 16356;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kFramesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimeFromTimestamp);

void BM_TimestampFromTime(benchmark::State& state)
{
    KVX_API::ReferenceTime rt;
    rt.SetReferenceTime(1700000000, 123456789, 1000000000ull, 1);
    std::int64_t s = 1700000000;
    std::uint64_t ns = 0, ts = 0;
    for (auto _ : state) {
        rt.GetTimestampFromTime(s, ns, &ts);
        benchmark::DoNotOptimize(ts);
        ns += 73000;
        if (ns >= 1000000000ull) {
            ns -= 1000000000ull;
            ++s;
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kFramesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimestampFromTime);

}  // namespace

BENCHMARK_MAIN();
