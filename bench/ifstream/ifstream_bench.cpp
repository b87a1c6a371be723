// IF stream benchmarks. x_realtime is seconds of the instrument's 112 MS/s, 16-bit stream
// (224 MB/s of samples) handled per second of wall time; the writer's goal is 1.5 or more.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "bench/disk_files.hpp"
#include "consumers/framework/CircularBuffer2.hpp"
#include "consumers/ifstream/FileConsumer.hpp"

namespace {

using namespace KVX_API;
namespace fs = std::filesystem;

constexpr double kSampleBytesPerSecond = 224e6;
constexpr int kChunks = 128;  // 67 MB of frames per run

class NullHost : public IFStreamHost {
public:
    bool Connected() override { return false; }
    bool TimeOfTimestamp(std::uint64_t, std::int64_t*, std::uint64_t*) override { return false; }
    bool CurrentTime(std::int64_t*, std::uint64_t*) override { return false; }
    Status ReferenceLevel(double*) override { return 0; }
    Status CenterFrequency(double*) override { return 0; }
    double DigitalIF() override { return 28e6; }
    bool LFPathSelected() override { return false; }
    double SampleGainScalingFactor() override { return 1.0; }
    ChannelCorrectionBase* ActiveChannelCorrection() override { return nullptr; }
    DeviceText Device() override { return {}; }
};

class QuietHeader : public KVXVersionedHeaderFile {
public:
    QuietHeader() : KVXVersionedHeaderFile(nullptr) {}
    void Update() override {}
};

std::vector<std::uint8_t> frames(std::size_t n)
{
    std::vector<std::uint8_t> f(n * kFrameBytes);
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (std::size_t i = 0; i < n; ++i) {
        DataFrameFooter* ft = FooterOf(f.data() + i * kFrameBytes);
        std::memset(ft, 0, sizeof *ft);
        ft->timeStamp = i * kFrameSamples;
    }
    return f;
}

fs::path scratch()
{
    const fs::path p = fs::temp_directory_path() / ("kvx-ifstream-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
}

// The writer draining the ring into one growing file; the producer side waits for room as
// paced replay does, so nothing is dropped and the disk sets the pace.
void BM_WriterToDisk(benchmark::State& state)
{
    const auto mode = static_cast<std::int32_t>(state.range(0));
    const fs::path dir = scratch();
    const auto block = frames(FileConsumer::kChunkFrames);
    ConsumerContext context;
    context.deliveryMode = ConsumerContext::kReplayClientPaced;
    NullHost host;
    FileConsumer::Options o;
    o.ringCapacity = static_cast<std::uint64_t>(kChunks) * FileConsumer::kChunkFrames * kFrameBytes + 1;
    FileConsumer c(&context, &host, std::make_unique<QuietHeader>(), o);
    c.SetFrameIdCheck(false);
    c.SetOutputConfiguration(mode);
    c.SetDiskFilePath(dir.string().c_str());
    c.SetDiskFilenameBase("bench");
    c.SetSuffixRule(-2);
    c.SetFileLength(0);
    std::uint32_t counter = 1;
    auto run = [&] {
        const std::uint64_t taken = c.ChunksTaken();
        if (c.Start() != 0)
            return false;
        for (int k = 0; k < kChunks; ++k) {
            for (std::uint32_t i = 0; i < FileConsumer::kChunkFrames; ++i) {
                std::uint8_t* f = const_cast<std::uint8_t*>(block.data()) + i * kFrameBytes;
                FooterOf(f)->frameId = counter++;
                c.CopyFrame(f);
            }
        }
        while (c.ChunksTaken() < taken + kChunks)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        c.Stop();
        return true;
    };
    // The ring is made and first touched by the first run, as on an instrument's first start.
    if (!run())
        state.SkipWithError("start failed");
    for (auto _ : state) {
        if (!run()) {
            state.SkipWithError("start failed");
            break;
        }
    }
    const double seconds =
        static_cast<double>(kChunks) * FileConsumer::kChunkFrames * kFrameSamples * 2 / kSampleBytesPerSecond;
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks * FileConsumer::kChunkFrames *
                            static_cast<std::int64_t>(kFrameBytes));
    fs::remove_all(dir);
}
BENCHMARK(BM_WriterToDisk)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as the writer's mode 1 file, written plainly in chunk-sized blocks.
void BM_PlainSequentialWrite(benchmark::State& state)
{
    const fs::path dir = scratch();
    const auto block = frames(FileConsumer::kChunkFrames);
    for (auto _ : state) {
        std::FILE* f = std::fopen((dir / "plain.bin").c_str(), "wb");
        for (int k = 0; k < kChunks; ++k)
            std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    const double seconds =
        static_cast<double>(kChunks) * FileConsumer::kChunkFrames * kFrameSamples * 2 / kSampleBytesPerSecond;
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunks *
                            static_cast<std::int64_t>(block.size()));
    fs::remove_all(dir);
}
BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer and a plain sequential write of the same bytes to the same folder, turn about
// in one run (each goes first every other time, a new file each pass, every pass until its
// bytes are on the disk). Two plain writes: one that, like the writer, starts from the
// frames as they arrive one by one and gathers each chunk before writing it (of_plain, the
// fair comparison on one core, where the intake's copy and the writer's share the core),
// and one of bytes packed beforehand (of_packed, which leaves the intake's copy out).
// Each ratio is the plain write's wall time over the writer's, summed over the passes;
// x_realtime_cpu is the stream's seconds per second of processor time the writer's passes
// (intake and writer threads) took.
void BM_WriterAgainstPlainWrite(benchmark::State& state)
{
    const auto mode = static_cast<std::int32_t>(state.range(0));
    const fs::path dir = scratch();
    const auto block = frames(FileConsumer::kChunkFrames);
    ConsumerContext context;
    context.deliveryMode = ConsumerContext::kReplayClientPaced;
    NullHost host;
    FileConsumer::Options o;
    o.ringCapacity = static_cast<std::uint64_t>(kChunks) * FileConsumer::kChunkFrames * kFrameBytes + 1;
    FileConsumer c(&context, &host, std::make_unique<QuietHeader>(), o);
    c.SetFrameIdCheck(false);
    c.SetOutputConfiguration(mode);
    c.SetDiskFilePath(dir.string().c_str());
    c.SetDiskFilenameBase("bench");
    c.SetSuffixRule(-2);
    c.SetFileLength(0);
    const std::size_t fileBytes = static_cast<std::size_t>(kChunks) * FileConsumer::kChunkFrames * c.FileBytesPerFrame();
    // The plain write writes what the writer's file holds, in the writer's chunk size.
    std::vector<std::uint8_t> packed(FileConsumer::kChunkFrames * c.FileBytesPerFrame());
    for (std::uint32_t i = 0; i < FileConsumer::kChunkFrames; ++i)
        std::memcpy(packed.data() + i * c.FileBytesPerFrame(), block.data() + i * kFrameBytes, c.FileBytesPerFrame());
    std::uint32_t counter = 1;
    auto writerPass = [&] {
        const std::uint64_t taken = c.ChunksTaken();
        if (c.Start() != 0)
            return false;
        for (int k = 0; k < kChunks; ++k) {
            for (std::uint32_t i = 0; i < FileConsumer::kChunkFrames; ++i) {
                std::uint8_t* f = const_cast<std::uint8_t*>(block.data()) + i * kFrameBytes;
                FooterOf(f)->frameId = counter++;
                c.CopyFrame(f);
            }
        }
        while (c.ChunksTaken() < taken + kChunks)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        c.Stop();
        return true;
    };
    auto packedPass = [&] {
        std::FILE* f = std::fopen((dir / "packed.bin").c_str(), "wb");
        if (f == nullptr)
            return false;
        for (std::size_t done = 0; done < fileBytes; done += packed.size())
            std::fwrite(packed.data(), 1, packed.size(), f);
        return std::fclose(f) == 0;
    };
    std::vector<std::uint8_t> gathered(packed.size());
    auto plainPass = [&] {
        std::FILE* f = std::fopen((dir / "plain.bin").c_str(), "wb");
        if (f == nullptr)
            return false;
        const std::size_t perFrame = c.FileBytesPerFrame();
        for (int k = 0; k < kChunks; ++k) {
            for (std::uint32_t i = 0; i < FileConsumer::kChunkFrames; ++i) {
                std::uint8_t* frame = const_cast<std::uint8_t*>(block.data()) + i * kFrameBytes;
                FooterOf(frame)->frameId = counter++;
                std::memcpy(gathered.data() + i * perFrame, frame, perFrame);
            }
            std::fwrite(gathered.data(), 1, gathered.size(), f);
        }
        return std::fclose(f) == 0;
    };
    auto clear = [&] {
        for (const auto& e : fs::directory_iterator(dir))
            fs::remove(e.path());
    };
    using Clock = std::chrono::steady_clock;
    // Blocks are made and first touched by the first pass, as on an instrument's first start.
    if (!writerPass() || !plainPass() || !packedPass()) {
        state.SkipWithError("start failed");
        return;
    }
    clear();
    double writerSeconds = 0, plainSeconds = 0, packedSeconds = 0, writerCpu = 0;
    auto onDisk = [&] { return kvx::bench::filesOnDisk(dir); };
    int first = 0;
    for (auto _ : state) {
        bool plainOk = true, packedOk = true, writerOk = true;
        double plainTime = 0, packedTime = 0, writerTime = 0;
        onDisk();
        // The three passes in turn, the first one moving on each iteration.
        for (int turn = 0; turn < 3; ++turn) {
            const int which = (first + turn) % 3;
            const auto t0 = Clock::now();
            if (which == 0) {
                const double c0 = kvx::bench::processCpuSeconds();
                writerOk = writerPass();
                writerCpu += kvx::bench::processCpuSeconds() - c0;
                writerOk = onDisk() && writerOk;
                writerTime = std::chrono::duration<double>(Clock::now() - t0).count();
            } else if (which == 1) {
                plainOk = plainPass() && onDisk();
                plainTime = std::chrono::duration<double>(Clock::now() - t0).count();
            } else {
                packedOk = packedPass() && onDisk();
                packedTime = std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }
        first = (first + 1) % 3;
        plainSeconds += plainTime;
        packedSeconds += packedTime;
        writerSeconds += writerTime;
        state.SetIterationTime(writerTime);
        clear();
        if (!plainOk || !packedOk || !writerOk) {
            state.SkipWithError("a pass failed");
            break;
        }
    }
    const double seconds =
        static_cast<double>(kChunks) * FileConsumer::kChunkFrames * kFrameSamples * 2 / kSampleBytesPerSecond;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["of_plain"] = writerSeconds > 0 ? plainSeconds / writerSeconds : 0.0;
    state.counters["of_packed"] = writerSeconds > 0 ? packedSeconds / writerSeconds : 0.0;
    state.counters["x_realtime"] = writerSeconds > 0 ? seconds * iterations / writerSeconds : 0.0;
    state.counters["x_realtime_cpu"] = writerCpu > 0 ? seconds * iterations / writerCpu : 0.0;
    fs::remove_all(dir);
}
// At least six iterations: each pass goes first twice.
BENCHMARK(BM_WriterAgainstPlainWrite)
    ->Arg(1)
    ->Arg(3)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The byte ring: one frame in (16 KiB), a chunk out (512 KiB) every 32 frames.
void BM_Ring(benchmark::State& state)
{
    CircularBuffer2<unsigned char> ring(8ull * 1024 * 1024 + 1);
    const auto frame = frames(1);
    std::vector<std::uint8_t> chunk(FileConsumer::kChunkFrames * kFrameBytes);
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < FileConsumer::kChunkFrames; ++i)
            ring.Write(frame.data(), frame.data() + frame.size(), 0);
        ring.Read(chunk.data(), static_cast<std::uint32_t>(chunk.size()), 0);
    }
    const double seconds = FileConsumer::kChunkFrames * kFrameSamples * 2 / kSampleBytesPerSecond;
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_Ring);

// Frame intake on the producer thread (client output; the ring is emptied between blocks).
void BM_CopyFrame(benchmark::State& state)
{
    ConsumerContext context;
    NullHost host;
    FileConsumer::Options o;
    o.ringCapacity = 4ull * 1024 * 1024 + 1;
    FileConsumer c(&context, &host, std::make_unique<QuietHeader>(), o);
    c.SetFrameIdCheck(false);
    c.SetOutputConfiguration(FileConsumer::kClient);
    c.Start();
    auto frame = frames(1);
    std::uint32_t counter = 1, n = 0;
    for (auto _ : state) {
        FooterOf(frame.data())->frameId = counter++;
        c.CopyFrame(frame.data());
        if (++n == 128) {
            state.PauseTiming();
            c.Reset(true);
            n = 0;
            state.ResumeTiming();
        }
    }
    c.Stop();
    state.counters["x_realtime"] =
        benchmark::Counter(kFrameSamples * 2 / kSampleBytesPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CopyFrame);

}  // namespace

BENCHMARK_MAIN();
