// Cost of the 500/600 family's channel correction on its two hot paths: correcting an IQ
// record (real time: the 56 MS/s IQ rate of the widest bandwidth, one core; peak memory
// is the process's resident high-water mark; beside it in the same run, in processor
// time, a bare FFTW overlap-save of the record with the same taps: fftw_os_x_realtime,
// and ours as a share of it, of_fftw_os) and one filter redesign after a retune
// (real time: the fastest swept step rate, about 6,850 steps per second, each of which
// may need a new filter; sweep100_s is what a 100-step sweep spends designing).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>

#include "bench/bare_overlap_save.hpp"
#include "common/channel_correction_filter.hpp"
#include "family500/calconst/ChannelCorrection500.hpp"
#include "numa/Vec.hpp"

namespace {

constexpr double kIQRate = 56e6;
constexpr double kStepsPerSecond = 6850.0;
constexpr double kFinalIF = 28e6;

double peakResidentMiB()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// An RF correction at 1 GHz from a factory row whose spacing gives the wanted taps.
void load(KVX500_API::ChannelCorrection& cc, int taps)
{
    const double step = taps <= 101 ? 600e3 : 50e3;
    const auto half = static_cast<std::size_t>(std::lround(25e6 / step));
    Numa::VecReal64 freqs, values(2 * half + 1);
    freqs.Ramp(2 * half + 1, kFinalIF - static_cast<double>(half) * step, step);
    for (std::size_t k = 0; k < freqs.GetSize(); ++k) {
        const double off = (freqs[k] - kFinalIF) / 1e6;
        values[k] = 0.1 * off + 0.01 * off * off;
    }
    cc.SetIFResponseData(false, freqs, values, kFinalIF, 0.0);
    cc.SetTunedCenterFreq(1e9);
    cc.SetTuningOffset(0.0);
    cc.SetSampleRateAndBandwidth(kIQRate, 40e6);
    cc.SetCorrectionEnabled(true);
}

// The correction's taps; none when it has no FIR.
Numa::VecCplx32 tapsOf(KVX500_API::ChannelCorrection& cc)
{
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    if (cc.GetChannel(filter) != 0)
        return {};
    const auto* f = dynamic_cast<const KVX_API::ChannelCorrectionFilter*>(filter.get());
    return f != nullptr ? f->GetTaps() : Numa::VecCplx32 {};
}

std::size_t tapCount(KVX500_API::ChannelCorrection& cc) { return tapsOf(cc).GetSize(); }

void BM_ApplyToIQ(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    const auto record = static_cast<std::size_t>(state.range(1));
    KVX500_API::ChannelCorrection cc;
    load(cc, taps);
    const Numa::VecCplx32 h = tapsOf(cc);
    if (static_cast<int>(h.GetSize()) != taps) {
        state.SkipWithError("unexpected tap count");
        return;
    }
    const Numa::VecCplx32 in(record + cc.GetFilterLength(), Numa::Cplx32(0.5f, -0.25f));
    Numa::VecCplx32 out;
    if (cc.ApplyToIQ(out, in) != 0 || out.GetSize() != record)
        state.SkipWithError("ApplyToIQ failed");
    const double t0 = kvx::bench::threadSeconds();
    for (auto _ : state) {
        cc.ApplyToIQ(out, in);
        benchmark::DoNotOptimize(out.GetPtr());
    }
    const double ours = kvx::bench::threadSeconds() - t0;
    const double samples = static_cast<double>(state.iterations()) * static_cast<double>(record);
    state.counters["x_realtime"] = benchmark::Counter(samples / kIQRate, benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = peakResidentMiB();

    // Into our output's storage: the peer adds nothing to the peak.
    kvx::bench::BareOverlapSave os(h, kvx::bench::firTransformLength(h.GetSize()));
    os.Apply(out.GetPtr(), in.GetPtr(), record);
    const double osTime = kvx::bench::timeCalls(state.iterations(), [&] {
        os.Apply(out.GetPtr(), in.GetPtr(), record);
        benchmark::DoNotOptimize(out.GetPtr());
    });
    state.counters["fftw_os_x_realtime"] = samples / osTime / kIQRate;
    state.counters["of_fftw_os"] = osTime / ours;
}
BENCHMARK(BM_ApplyToIQ)
    ->Args({101, 1000000})
    ->Args({1001, 1000000})
    ->Args({101, 10000000})
    ->Args({1001, 10000000})
    ->Unit(benchmark::kMillisecond);

void BM_Redesign(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    KVX500_API::ChannelCorrection cc;
    load(cc, taps);
    if (static_cast<int>(tapCount(cc)) != taps)  // plans the transforms once
        state.SkipWithError("unexpected tap count");
    std::unique_ptr<KVX_API::ChannelCorrectionFilterBase> filter;
    double offset = 0;
    for (auto _ : state) {
        offset = offset == 0 ? 125e3 : 0;  // a retune: the response is rebuilt and the filter redesigned
        cc.SetTuningOffset(offset);
        cc.GetChannel(filter);
        benchmark::DoNotOptimize(filter.get());
    }
    const auto designs = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(designs / kStepsPerSecond, benchmark::Counter::kIsRate);
    state.counters["sweep100_s"] =
        benchmark::Counter(designs / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Redesign)->Arg(101)->Arg(1001)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
