// Throughput of the plug-in's hot paths, as multiples of real time:
// - each resampler chain on one core (input samples per second / the chain's input rate);
// - the direct record path at 61.44 MS/s, worker to host callback, with the fake streamer.
#include "fake_radio.hpp"
#include "plugin.hpp"
#include "resampler.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace kvx::sdrtap;
using namespace kvx::sdrtap::test;

namespace {

// The chain is built once, outside the timed loop, and keeps its state from one chunk to the next,
// so the loop measures steady running and not construction.
void BM_ResamplerChain(benchmark::State& state)
{
    const uint64_t inputRate = static_cast<uint64_t>(state.range(0));
    const ResamplerTableEntry* entry = nullptr;
    for (const ResamplerTableEntry& e : resamplerTable())
        if (e.inputRate == inputRate)
            entry = &e;
    const std::vector<ResamplerStage> st = stageRecords(*entry);
    constexpr uint32_t kChunk = 65536;
    IResampler* r = NewResampler(st.data(), static_cast<uint32_t>(st.size()), kChunk);
    // Sizes here and in the call below count complex samples, not floats; the casts rely on
    // std::complex<float> being laid out as a real, imaginary pair. The output has room for four
    // times the input, 262,144 samples.
    std::vector<std::complex<float>> in(kChunk), out(kChunk * 4);
    // A unit-amplitude tone advancing 0.01 rad per sample. The same chunk is fed each time, so the
    // phase jumps at the seam (655.36 rad is not a whole number of turns), which matters to the
    // signal but not to the time.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = {static_cast<float>(std::cos(0.01 * i)), static_cast<float>(std::sin(0.01 * i))};
    for (auto _ : state) {
        const uint32_t m = r->processComplex(reinterpret_cast<const float*>(in.data()), kChunk,
                                             reinterpret_cast<float*>(out.data()), static_cast<uint32_t>(out.size()));
        benchmark::DoNotOptimize(m);
        benchmark::ClobberMemory();
    }
    DeleteResampler(r);
    const double samples = static_cast<double>(state.iterations()) * kChunk;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    // Seconds of input handled per second of processing: at 1,000,000 samples/s a chunk lasts 65.5
    // ms, so handling it in 1 ms reads as about 65.5.
    state.counters["x_realtime"] =
        benchmark::Counter(samples / static_cast<double>(inputRate), benchmark::Counter::kIsRate);
}
// Each argument has to be the inputRate of an entry in resamplerTable(), since the chain is looked
// up by it.
BENCHMARK(BM_ResamplerChain)
    ->Arg(128000)
    ->Arg(200000)
    ->Arg(250000)
    ->Arg(640000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// Counts delivered samples for the waiting benchmark thread; samples is read and written under m.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    uint64_t samples = 0;
    // Static, so that its address can travel as a plain integer in RecordParams, with the Sink's
    // address coming back as ctx.
    static void onData(uint64_t ctx, BlockDescriptor* bd)
    {
        Sink* s = reinterpret_cast<Sink*>(ctx);
        {
            std::lock_guard<std::mutex> l(s->m);
            s->samples += bd->count;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        s->cv.notify_all();
    }
};

// The backend and its radio are in place before the plug-in is initialised and the device defined,
// and recording starts last.
void BM_DirectRecordPath(benchmark::State& state)
{
    constexpr double kRate = 61.44e6;
    constexpr uint32_t kBlock = 524288;
    setConsoleSink([](const std::string&) {});
    resetPluginForTests();
    auto backend = std::make_shared<FakeBackend>();
    setRadioBackend(backend);
    FakeRadioConfig cfg;
    cfg.rates = {{kRate, kRate, 0}};
    cfg.chunk = 131072;
    cfg.fill = false;
    auto radio = std::make_shared<FakeRadio>(cfg);
    backend->addRadio("addr=10.0.0.2", radio);

    HostInitRecord in {};
    in.version = 1;
    in.enabled = 1;
    DriverInfoRecord info {};
    info.version = 2;
    initSdr(&in, &info);
    updateList([](DeviceListRecord& l) { l.count = 4; });
    defineSdrDevice("10.0.0.2", 0);
    joinHelpers();

    Sink sink;
    RecordParams p {};
    p.version = 6;
    std::snprintf(p.name, sizeof p.name, "bench-radio:0");
    p.blockLength = kBlock;
    p.centerFrequency = 100000000;
    p.sampleRate = static_cast<uint64_t>(kRate);
    // The recording holds the bare address of sink, so sink must outlive it: stopSdrRecord comes
    // before the function ends.
    p.dataContext = reinterpret_cast<uint64_t>(&sink);
    p.dataCallback = reinterpret_cast<uint64_t>(&Sink::onData);
    if (startSdrRecord(&p) != 0) {
        state.SkipWithError("start refused");
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(sink.m);
        // One iteration is eight more blocks, 4,194,304 samples or about 68.3 ms of signal. The
        // target is set under the same lock the wait releases, so no delivery slips in between
        // unnoticed.
        const uint64_t target = sink.samples + 8ull * kBlock;
        sink.cv.wait(l, [&] { return sink.samples >= target; });
        // Adds the eight blocks asked for, not what arrived: samples delivered beyond the target
        // before this thread wakes are left out.
        total += 8ull * kBlock;
    }
    stopSdrRecord(0, 0);
    resetPluginForTests();
    setRadioBackend(nullptr);
    setConsoleSink(nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(total) / kRate, benchmark::Counter::kIsRate);
}
// This thread mostly sleeps in the wait, so its CPU time would make the rates far too high; wall
// time is what counts.
BENCHMARK(BM_DirectRecordPath)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
