// IQ stream benchmarks. x_realtime is seconds of 112 MHz ADC signal handled per second; a
// block (65,536 ADC samples) lasts 585 us, the budget of each stage.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include <time.h>

#include "common/channel_correction_base.hpp"
#include "api/frames/DataFrame.hpp"
#include "api/frames/IConsumer.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "consumers/iqstream/IQStreamDDC.hpp"
#include "bench/tone_frames.hpp"

namespace {

using namespace KVX_API;

constexpr std::int32_t kBlock = 65536;
constexpr double kBlockSeconds = kBlock / 112e6;

// Processor seconds of the whole process or of the calling thread.
double cpuSeconds(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<std::int16_t> toneBlocks(int blocks)
{
    std::vector<std::int16_t> x(static_cast<std::size_t>(blocks) * kBlock);
    const double w = 2 * std::numbers::pi * 29.5e6 / 112e6;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<std::int16_t>(std::lround(8000 * std::cos(w * static_cast<double>(i))));
    return x;
}

// A correction whose response is a decaying complex kernel of `taps` taps.
class KernelCorrection : public ChannelCorrectionBase {
public:
    explicit KernelCorrection(int taps) : taps_(taps) {}
    Status ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in) override
    {
        out.Resize(in.GetSize());
        for (std::size_t i = 0; i < in.GetSize(); ++i)
            out[i] = Numa::Cplx32 {};
        for (std::size_t i = 0; i < in.GetSize(); ++i) {
            if (in[i] == Numa::Cplx32 {})
                continue;
            for (int k = 0; k < taps_ && i + k < in.GetSize(); ++k)
                out[i + k] += in[i] * Numa::Cplx32(std::exp(-2.0f * k / taps_), 0.1f * std::exp(-3.0f * k / taps_));
        }
        return 0;
    }
    void SetExternalCorrection(std::shared_ptr<ExternalCorrectionBase>) override {}
    void InvalidateExternalCorrection() override {}
    void SetExternalGain(double) override {}
    Status GetChannel(std::unique_ptr<ChannelCorrectionFilterBase>&) override { return 0; }

private:
    int taps_;
};

struct Chain {
    IQStreamDDC ddc;
    std::vector<float> i1, q1, i2, q2;
    std::vector<Numa::Cplx32> out;
    void Design(double bandwidth, ChannelCorrectionBase* cc)
    {
        ddc.Configure(28e6, 112e6, bandwidth, 1.0, kBlock);
        ddc.SetCorrection(cc);
        ddc.SetEQEnabled(cc != nullptr);
        ddc.DesignFilters(-1.0, nullptr, nullptr);
        const auto obs = static_cast<std::size_t>(ddc.Plan().outputBlockSize);
        i1.assign(kBlock / 2, 0.0f);
        q1.assign(kBlock / 2, 0.0f);
        i2.assign(obs, 0.0f);
        q2.assign(obs, 0.0f);
        out.assign(obs, Numa::Cplx32 {});
    }
    // One block through every stage: the FFT plans of a long equaliser are made on first
    // use, a one-time cost that is not the chain's rate.
    void WarmUp(const std::int16_t* block)
    {
        const auto obs = ddc.Plan().outputBlockSize;
        ddc.Stage1(block, kBlock, i1.data(), q1.data());
        ddc.Stage2Decimate(0, i1.data(), kBlock / 2, i2.data());
        ddc.Stage2Decimate(1, q1.data(), kBlock / 2, q2.data());
        ddc.Mix2AndEQ(i2.data(), q2.data(), obs, out.data());
    }
};

// The whole 40 MHz chain on one core; arg: equaliser taps (0: off).
void BM_Chain40MHzOneCore(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    KernelCorrection cc(std::max(taps, 1));
    Chain c;
    c.Design(40e6, taps > 0 ? &cc : nullptr);
    if (taps > 0 && static_cast<int>(c.ddc.EQ().taps.GetSize()) < taps / 2) {
        state.SkipWithError("equaliser not designed");
        return;
    }
    const auto x = toneBlocks(8);
    const auto obs = c.ddc.Plan().outputBlockSize;
    c.WarmUp(x.data());
    std::size_t b = 0;
    for (auto _ : state) {
        c.ddc.Stage1(x.data() + (b++ % 8) * kBlock, kBlock, c.i1.data(), c.q1.data());
        c.ddc.Stage2Decimate(0, c.i1.data(), kBlock / 2, c.i2.data());
        c.ddc.Stage2Decimate(1, c.q1.data(), kBlock / 2, c.q2.data());
        c.ddc.Mix2AndEQ(c.i2.data(), c.q2.data(), obs, c.out.data());
        benchmark::DoNotOptimize(c.out.data());
    }
    state.counters["eq_taps"] = static_cast<double>(c.ddc.EQ().taps.GetSize());
    state.counters["x_realtime"] =
        benchmark::Counter(kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Chain40MHzOneCore)->Arg(0)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);

// Each stage's time per block at a decimation (the first argument); counters in us per
// block against the 585 us a block lasts.
void BM_StagesPerBlock(benchmark::State& state)
{
    const auto decimation = static_cast<double>(state.range(0));
    Chain c;
    c.Design(9765.625 * 8192 / decimation, nullptr);
    const auto x = toneBlocks(8);
    const auto obs = c.ddc.Plan().outputBlockSize;
    c.WarmUp(x.data());
    double s1 = 0, s2 = 0, m2 = 0;
    std::size_t b = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        c.ddc.Stage1(x.data() + (b++ % 8) * kBlock, kBlock, c.i1.data(), c.q1.data());
        const auto t1 = clock::now();
        c.ddc.Stage2Decimate(0, c.i1.data(), kBlock / 2, c.i2.data());
        const auto t2 = clock::now();
        c.ddc.Stage2Decimate(1, c.q1.data(), kBlock / 2, c.q2.data());
        c.ddc.Mix2AndEQ(c.i2.data(), c.q2.data(), obs, c.out.data());
        const auto t3 = clock::now();
        s1 += std::chrono::duration<double, std::micro>(t1 - t0).count();
        s2 += std::chrono::duration<double, std::micro>(t2 - t1).count();
        m2 += std::chrono::duration<double, std::micro>(t3 - t2).count();
        benchmark::DoNotOptimize(c.out.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["stage1_us"] = s1 / n;
    state.counters["stage2_branch_us"] = s2 / n;
    state.counters["stage2q_mix2eq_us"] = m2 / n;
    state.counters["block_us"] = kBlockSeconds * 1e6;
    state.counters["x_realtime_stage1"] = kBlockSeconds * 1e6 / (s1 / n);
}
BENCHMARK(BM_StagesPerBlock)->RangeMultiplier(2)->Range(2, 8192)->Unit(benchmark::kMicrosecond);

// A sustained stream through the consumer's workers: frames handed over as fast as the
// consumer takes them, a reader taking every block. Reports the sticky status bits seen
// (overflows) and the peak ring fills. Timed from the first frame to the last block taken:
// the set-up and teardown of the consumer (its rings hold seconds of signal) are not the
// stream's rate. worker_cpu_per_signal_s: processor seconds the consumer's own threads
// spend over that time per second of signal (the feeding and reading threads left out);
// start_cpu_s: processor seconds of each start.
void BM_SustainedStream(benchmark::State& state)
{
    const auto bandwidth = static_cast<double>(state.range(0));
    constexpr int kFrames = 4096;  // 0.3 s of signal
    auto frames = kvx::bench::toneFrames(kFrames);
    for (int k = 0; k < kFrames; ++k)
        KVX_API::FooterOf(frames[static_cast<std::size_t>(k)].data())->frameId = static_cast<std::uint32_t>(k + 1);
    std::uint32_t sticky = 0;
    double inFifo = 0, outFifo = 0, seconds = 0, wall = 0, workerCpu = 0, startCpu = 0;
    for (auto _ : state) {
        ConsumerContext ctx;
        IQStreamConsumer s(&ctx);
        s.SetFrameIdCheck(false);
        s.SetThreadSleepMs(0);
        s.SetAcqBandwidth(bandwidth);
        const double beforeStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        if (s.Configure() != 0) {
            state.SkipWithError("start failed");
            return;
        }
        startCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - beforeStart;
        std::atomic<bool> reading {true};
        std::atomic<double> readerCpu {0.0};
        std::thread reader([&] {
            const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            std::vector<Numa::Cplx32> buf(static_cast<std::size_t>(s.ClientMaxSamples()));
            while (reading) {
                if (s.GetIQData(buf.data()) > 0)
                    sticky |= s.ClientInfo().acqStatus >> 16;
                else
                    std::this_thread::yield();
            }
            readerCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        });
        const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double feeder0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kFrames; ++k) {
            while (s.IsBufferFull())
                std::this_thread::yield();
            s.CopyFrame(frames[static_cast<std::size_t>(k)].data());
        }
        // Frames refused in an overrun never make blocks: wait a bounded time only.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (s.BlocksTaken() < kFrames * static_cast<std::int64_t>(kFrameSamples) / kBlock - 1 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        wall += took;
        const double feeder = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - feeder0;
        reading = false;
        reader.join();
        workerCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - feeder - readerCpu.load();
        void* p = nullptr;
        s.GetAcqInfo(1, &p);
        const auto* info = static_cast<const IQStreamAcqInfo*>(p);
        inFifo = std::max(inFifo, info->inFifoMax);
        outFifo = std::max(outFifo, info->outFifoMax);
        s.Stop();
        seconds += kFrames * static_cast<double>(kFrameSamples) / 112e6;
    }
    state.counters["sticky_status"] = static_cast<double>(sticky);
    state.counters["in_fifo_peak_pct"] = inFifo;
    state.counters["out_fifo_peak_pct"] = outFifo;
    // Seconds of signal per second of streaming (a rate counter would divide by this
    // thread's processor time, not the workers').
    state.counters["x_realtime"] = wall > 0 ? seconds / wall : 0.0;
    state.counters["worker_cpu_per_signal_s"] = seconds > 0 ? workerCpu / seconds : 0.0;
    state.counters["start_cpu_s"] = startCpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_SustainedStream)->Arg(40'000'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
