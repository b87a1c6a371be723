// IQ stream files at 56 MS/s (the widest stream): one 32,768-sample output block per
// iteration, as FileOut takes them. x_realtime is seconds of stream handled per second:
// the conversion alone, the disk write alone, and the writer doing both. Files go to
// KVX_BENCH_DIR, or the working directory (the build machine's disk), and are removed.
// FileOut reads each block out of the output ring into a block of its own, in the file's
// format (the writer's ToFileFormat: a copy for float, the conversion for integers), and hands
// that over to be written as it is; the writer rows do the same, every type alike.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/disk_files.hpp"
#include "consumers/iqstream/IQStreamFiles.hpp"
#include "numa/TargetLib.hpp"

namespace {

using namespace KVX_API;
namespace fs = std::filesystem;

constexpr std::int32_t kBlock = 32768;
constexpr double kRate = 56e6;
constexpr double kBlockSeconds = kBlock / kRate;
constexpr int kBlocksPerFile = 512;  // about 128 MB of int32: the file starts over then

fs::path benchDir()
{
    const char* dir = std::getenv("KVX_BENCH_DIR");
    fs::path p = fs::path(dir != nullptr ? dir : ".") / ("kvx-fileout-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
}

std::vector<Numa::Cplx32> toneBlock()
{
    std::vector<Numa::Cplx32> b(kBlock);
    for (std::int32_t k = 0; k < kBlock; ++k)
        b[static_cast<std::size_t>(k)] = std::polar(20000.0f, 0.37f * static_cast<float>(k));
    return b;
}

// FileOut's side of the output ring: blocks read in turn into its own block, which the
// writer may overwrite. Eight blocks (2 MB) stand in for the ring, more than a core's cache.
class RingReader {
public:
    RingReader() : block_(static_cast<std::size_t>(kBlock))
    {
        const std::vector<Numa::Cplx32> tone = toneBlock();
        for (auto& b : ring_)
            b.Import(tone.data(), tone.size());
    }
    // The next block, as FileOut hands it to the writer: read in the file's format. Read-only
    // instead: copied as it is, for the writer to convert into a buffer of its own.
    IQStreamFiles::Block Next(const IQStreamFiles& files, IQStreamFiles::Block b, bool disposable = true)
    {
        const Numa::VecCplx32& from = ring_[next_++ % ring_.size()];
        if (disposable) {
            files.ToFileFormat(block_.GetPtr(), from.GetPtr(), kBlock);
            b.disposableSamples = block_.GetPtr();
            b.inFileFormat = true;
        } else {
            std::memcpy(static_cast<void*>(block_.GetPtr()), from.GetPtr(), from.GetSize() * sizeof(Numa::Cplx32));
            b.samples = block_.GetPtr();
        }
        b.count = kBlock;
        return b;
    }

private:
    std::array<Numa::VecCplx32, 8> ring_;
    Numa::VecCplx32 block_;
    std::size_t next_ = 0;
};

const char* typeName(std::int64_t type) { return type == 0 ? "float" : (type == 1 ? "int32" : "int16"); }

void BM_Convert(benchmark::State& state)
{
    const auto type = state.range(0);
    const std::vector<Numa::Cplx32> block = toneBlock();
    std::vector<std::int32_t> out32(2 * kBlock);
    std::vector<std::int16_t> out16(2 * kBlock);
    const auto* flat = reinterpret_cast<const float*>(block.data());
    for (auto _ : state) {
        if (type == 1)
            Numa::TargetLib::ConvertToInt32(out32.data(), flat, 2 * kBlock, Numa::RoundingMode::Nearest);
        else
            Numa::TargetLib::ConvertToInt16(out16.data(), flat, 2 * kBlock, Numa::RoundingMode::Nearest);
        benchmark::DoNotOptimize(out32.data());
        benchmark::DoNotOptimize(out16.data());
    }
    state.SetLabel(typeName(type));
    state.counters["x_realtime"] =
        benchmark::Counter(kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_DiskWrite(benchmark::State& state)
{
    const auto type = state.range(0);
    const std::size_t bytes = static_cast<std::size_t>(kBlock) * (type == 2 ? 4 : 8);
    const std::vector<char> block(bytes, 'x');
    const fs::path dir = benchDir();
    const fs::path name = dir / "raw.bin";
    std::FILE* f = nullptr;
    int written = 0;
    for (auto _ : state) {
        if (f == nullptr || written == kBlocksPerFile) {
            if (f != nullptr)
                std::fclose(f);
            f = std::fopen(name.c_str(), "wb");
            std::setvbuf(f, nullptr, _IONBF, 0);
            written = 0;
        }
        if (std::fwrite(block.data(), 1, bytes, f) != bytes)
            state.SkipWithError("write failed");
        ++written;
    }
    if (f != nullptr)
        std::fclose(f);
    fs::remove_all(dir);
    state.SetLabel(typeName(type));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["x_realtime"] =
        benchmark::Counter(kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskWrite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A .siq writer into dir as FileOut sets one up: no file length limit, no block skipped.
IQStreamFiles::StreamSetup prepareSiq(IQStreamFiles& files, const fs::path& dir, const char* name, std::uint32_t type)
{
    files.SetFilenameBase(dir.string(), name);
    files.SetSuffix(-2);
    files.SetFileLengthMs(0);
    files.SetFirstBlockSkip(false);
    IQStreamFiles::StreamSetup setup;
    setup.destination = IQStreamFiles::kSiq;
    setup.dataType = type;
    setup.sampleRate = kRate;
    setup.acqBandwidth = 40e6;
    setup.dataScale = 1.0;
    setup.decimation = 2;
    return setup;
}

// The writer as FileOut drives it: read out of the ring in the file's format and write of
// each block into a .siq. The second argument 0 hands the ring's block over read-only instead
// (copied; the writer converts into a buffer of its own, then writes that).
void BM_FileOut(benchmark::State& state)
{
    const auto type = static_cast<std::uint32_t>(state.range(0));
    const bool disposable = state.range(1) != 0;
    RingReader ring;
    const fs::path dir = benchDir();
    IQStreamFiles files;
    const IQStreamFiles::StreamSetup setup = prepareSiq(files, dir, "bench", type);
    IQStreamFiles::Block b;
    int written = kBlocksPerFile;
    for (auto _ : state) {
        if (written == kBlocksPerFile) {
            state.PauseTiming();
            files.Close();
            if (files.Open(setup) != 0)
                state.SkipWithError("open failed");
            files.BeginWriting();
            written = 0;
            state.ResumeTiming();
        }
        b.timeStamp += 2 * kBlock;
        b = ring.Next(files, b, disposable);
        if (files.Write(b) != IQStreamFiles::BlockResult::kWritten)
            state.SkipWithError("write failed");
        ++written;
    }
    files.Close();
    fs::remove_all(dir);
    state.SetLabel(std::string(typeName(type)) + (disposable ? "" : " read-only"));
    state.SetBytesProcessed(static_cast<std::int64_t>(kBlock) * (type == 2 ? 4 : 8) * state.iterations());
    state.counters["x_realtime"] =
        benchmark::Counter(kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileOut)->ArgsProduct({{0, 1, 2}, {1}})->Args({1, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();

// int32 files against float files, turn about in one run: each iteration writes one file
// of each (the same number of blocks, so the same bytes, to the same folder), each going
// first every other time, each pass until its bytes are on the disk. Between passes, out
// of the time, the file is removed and the file system settled: freeing the last pass's
// blocks is neither writer's work, and would otherwise fall in the next pass's wait. of_float
// is the float passes' wall time over the int32 passes' (1 or more: int32 at least as
// fast), the median of the iterations' pairs; cpu_of_float the same in processor time.
void BM_Int32AgainstFloat(benchmark::State& state)
{
    constexpr int kPassBlocks = 256;  // 64 MB a file
    RingReader ring;
    const fs::path dir = benchDir();
    auto pass = [&](std::uint32_t type, double& wall, double& cpu) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = kvx::bench::processCpuSeconds();
        IQStreamFiles files;
        if (files.Open(prepareSiq(files, dir, type == 0 ? "float" : "int32", type)) != 0)
            return false;
        files.BeginWriting();
        IQStreamFiles::Block b;
        bool ok = true;
        for (int k = 0; k < kPassBlocks && ok; ++k) {
            b.timeStamp += 2 * kBlock;
            b = ring.Next(files, b);
            ok = files.Write(b) == IQStreamFiles::BlockResult::kWritten;
        }
        files.Close();
        cpu += kvx::bench::processCpuSeconds() - c0;
        ok = kvx::bench::filesOnDisk(dir) && ok;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const auto& e : fs::directory_iterator(dir))
            fs::remove(e.path());
        return kvx::bench::diskSettled(dir) && ok;
    };
    double scratchWall = 0, scratchCpu = 0;
    if (!pass(0, scratchWall, scratchCpu) || !pass(1, scratchWall, scratchCpu)) {  // buffers made, code warm
        state.SkipWithError("a pass failed");
        return;
    }
    // Each iteration's pair, float over int32: the two passes lie next to each other in time.
    std::vector<double> wallRatios, cpuRatios;
    double intWallTotal = 0;
    bool intFirst = false;
    for (auto _ : state) {
        double floatWall = 0, floatCpu = 0, intWall = 0, intCpu = 0;
        bool ok = true;
        for (int turn = 0; turn < 2 && ok; ++turn) {
            if ((turn == 0) == intFirst)
                ok = pass(1, intWall, intCpu);
            else
                ok = pass(0, floatWall, floatCpu);
        }
        intFirst = !intFirst;
        if (!ok || intWall <= 0 || intCpu <= 0) {
            state.SkipWithError("a pass failed");
            break;
        }
        wallRatios.push_back(floatWall / intWall);
        cpuRatios.push_back(floatCpu / intCpu);
        intWallTotal += intWall;
    }
    fs::remove_all(dir);
    // The median pair: one pass slowed by the machine's other writes does not decide it.
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        const std::size_t h = v.size() / 2;
        return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    };
    state.counters["of_float"] = median(wallRatios);
    state.counters["cpu_of_float"] = median(cpuRatios);
    state.counters["x_realtime_int32"] =
        intWallTotal > 0 ? kBlockSeconds * kPassBlocks * static_cast<double>(wallRatios.size()) / intWallTotal : 0.0;
}
BENCHMARK(BM_Int32AgainstFloat)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
