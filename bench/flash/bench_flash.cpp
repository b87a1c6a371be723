// Flash file system: reads served from the disk mirror, and the cost of the generation
// check (one header page) that precedes every operation.
#include <benchmark/benchmark.h>

#include <vector>

#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashFileSystem.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;

namespace {

struct Mounted {
    Mounted(std::uint32_t size) : dev(0, 16), ffs(dev, 1600, 8192), data(size)
    {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 131u);
        ffs.Mount("KVX503A", "BENCH", true);
        ffs.AddFileFromMemoryBuffer(data.data(), size, "nj_rfChanRespCC.bin", true);
    }
    kvx::test::ScopedRoot root;
    ImageFlashDevice dev;
    FlashFileSystem ffs;
    std::vector<std::uint8_t> data;
};

void BM_RetrieveFromMirror(benchmark::State& state)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    Mounted m(size);
    std::vector<std::uint8_t> out(size);
    std::uint32_t len = 0;
    for (auto _ : state) {
        m.ffs.RetrieveFileToMemoryBuffer(out.data(), size, &len, "nj_rfChanRespCC.bin");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_RetrieveFromMirror)->Arg(4096)->Arg(256 << 10)->Arg(4 << 20);

void BM_GenerationCheck(benchmark::State& state)
{
    Mounted m(1000);
    bool exists = false;
    for (auto _ : state) {
        m.ffs.ExistFile("nj_rfChanRespCC.bin", &exists);
        benchmark::DoNotOptimize(exists);
    }
    // Calibration loading checks the generation once per constant file: files a second.
    state.counters["checks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerationCheck);

}  // namespace

BENCHMARK_MAIN();
