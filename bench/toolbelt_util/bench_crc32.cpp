// CRC-32 throughput against the instrument's raw frame stream: 16,384-byte frames of
// 8,178 samples at 112 MS/s, the most data anything in the system could checksum.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "toolbelt/Checksum.hpp"

namespace {

constexpr double kFrameBytes = 16384.0;
constexpr double kSamplesPerFrame = 8178.0;
constexpr double kSampleRate = 112e6;
constexpr double kStreamBytesPerSecond = kSampleRate / kSamplesPerFrame * kFrameBytes;

void BM_ComputeCRC32(benchmark::State& state)
{
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(7);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    std::uint32_t crc = 0;
    for (auto _ : state) {
        crc = Checksum::ComputeCRC32(static_cast<std::uint32_t>(data.size()), data.data(), crc);
        benchmark::DoNotOptimize(crc);
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Seconds of frame stream checksummed per second of processing.
    state.counters["x_realtime"] = benchmark::Counter(bytes / kStreamBytesPerSecond, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ComputeCRC32)->Arg(64)->Arg(4096)->Arg(16384)->Arg(1 << 20);

BENCHMARK_MAIN();
