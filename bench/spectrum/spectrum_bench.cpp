// Spectrum trace rate for common spans. Each iteration turns the IQ blocks of every step
// into a trace (the measurement's Apply), then runs the same number of transforms alone,
// each of the length the trace uses: a windowed segment zero-padded to the plan's
// transform size. Counters: fft_size, the segment; transform_size, what is transformed;
// traces_per_s; x_realtime, seconds of IQ acquisition per second of processing;
// fft_share, the transforms' share of the trace time; fft_us, the transforms' time per
// trace; fixed_us, the rest of the trace's time (windowing, powers, detectors, levels);
// fixed_per_fft, the two's ratio.
//
// BM_FirstTrace: the first trace a program takes at a narrow RBW, through the C exports on
// the simulated instrument, each iteration in a process of its own (forked before it
// connects), so that nothing a trace makes once per process (transform plans, buffers, the
// window) is there before it. Timed from SPECTRUM_AcquireTrace until the trace is ready;
// x_realtime is the step's samples' duration over that time.
//
// BM_FullSpanTrace: traces of the widest span at the widest RBW, 801 points, through the C
// exports on the simulated and the emulated instruments of both families; the first trace
// of the connection is left out. Timed from SPECTRUM_AcquireTrace until the trace is ready;
// steps_per_s counts the trace's steps. The second argument 1 selects the continuous swept
// IQ mode (SetSweptIQMode), where the sweep runs on between traces; the third paces the
// emulated instrument's stream at real time (kvx_emulator_set_pace(1)), as an instrument
// streams; the fourth is the number of cores the row runs on.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakes/fake_data_manager.hpp"
#include "common/iq_consumer_interface.hpp"
#include "consumers/measurement/SpectrumMeas.hpp"
#include "core_count.hpp"
#include "instrument_session.hpp"
#include "kvx_api.h"
#include "kvx_options.h"
#include "numa/FFT.hpp"
#include "test_root.hpp"

namespace {

using namespace KVX_API;
using Clock = std::chrono::steady_clock;

void tone(Numa::VecCplx32& x, double f, double fs, std::size_t n)
{
    x.Resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double ph = std::fmod(2 * std::numbers::pi * f * static_cast<double>(k) / fs, 2 * std::numbers::pi);
        x[k] = Numa::Cplx32(static_cast<float>(0.01 * std::cos(ph)), static_cast<float>(0.01 * std::sin(ph)));
    }
}

// args: span (Hz), RBW (Hz).
void BM_SpectrumTrace(benchmark::State& state)
{
    kvx::fakes::FakeDataManager dm;
    SpectrumMeas meas;
    meas.Bind(&dm, [] { return 2e9; });
    meas.SetLimits(SpectrumLimitsRecord {});
    SpectrumSettings s = meas.CurrentSettings();
    s.span = static_cast<double>(state.range(0));
    s.rbw = static_cast<double>(state.range(1));
    if (meas.SetSettings(s) != 0 || meas.Setup() != 0) {
        state.SkipWithError("settings refused");
        return;
    }
    const SpectrumStepPlan plan = meas.Plan();
    std::vector<Numa::VecCplx32> blocks(static_cast<std::size_t>(plan.stepCount));
    double signalSeconds = 0.0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        tone(blocks[i], 1.234e6, plan.sampleRate, plan.steps[i].recordLength);
        signalSeconds += static_cast<double>(plan.steps[i].recordLength) / plan.sampleRate;
    }
    const std::size_t fftSize = meas.FFTSize();
    const std::size_t transformSize = meas.TransformSize();
    const int ffts = meas.Averages() * plan.stepCount;
    Numa::FFT fft(transformSize);
    Numa::VecCplx32 fin(transformSize), fout(transformSize);
    for (std::size_t k = 0; k < transformSize; ++k)
        fin[k] = k < fftSize ? blocks[0][k] : Numa::Cplx32 {};

    IQHeader header {};
    AcquisitionStep step;
    auto runTrace = [&] {
        meas.Start();
        for (int i = 0; i < plan.stepCount; ++i) {
            meas.GetAcquisitionConfig(&step);
            benchmark::DoNotOptimize(meas.Apply(header, blocks[static_cast<std::size_t>(i)]));
            meas.NextStep();
        }
    };
    // The first transform of a length pays for planning it: keep that out of the timing.
    runTrace();
    fft.Forward(fout, fin);

    double traceTime = 0.0;
    double fftTime = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        runTrace();
        const auto t1 = Clock::now();
        for (int k = 0; k < ffts; ++k) {
            fft.Forward(fout, fin);
            benchmark::DoNotOptimize(fout.GetPtr());
        }
        const auto t2 = Clock::now();
        // The fake keeps every call it answers: untimed, so that its growing record does
        // not count as the trace's cost.
        dm.recorder().clear();
        const double tt = std::chrono::duration<double>(t1 - t0).count();
        traceTime += tt;
        fftTime += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(tt);
    }
    if (!meas.IsComplete())
        state.SkipWithError("trace not complete");
    const double n = static_cast<double>(state.iterations());
    state.counters["steps"] = plan.stepCount;
    state.counters["fft_size"] = static_cast<double>(fftSize);
    state.counters["transform_size"] = static_cast<double>(transformSize);
    state.counters["ffts_per_trace"] = ffts;
    state.counters["traces_per_s"] = n / traceTime;
    state.counters["x_realtime"] = signalSeconds * n / traceTime;
    state.counters["fft_share"] = fftTime / traceTime;
    state.counters["fft_us"] = fftTime / n * 1e6;
    state.counters["fixed_us"] = (traceTime - fftTime) / n * 1e6;
    state.counters["fixed_per_fft"] = (traceTime - fftTime) / fftTime;
}

BENCHMARK(BM_SpectrumTrace)
    ->ArgNames({"span", "rbw"})
    ->Args({1'000'000, 1'000})
    ->Args({10'000'000, 10'000})
    ->Args({40'000'000, 300'000})
    ->Args({40'000'000, 10'000})
    ->Args({100'000'000, 100'000})
    ->Args({1'000'000'000, 1'000'000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What a child reports of its first trace; seconds < 0: it failed.
struct FirstTraceResult {
    double seconds = -1.0;
    double signalSeconds = 0.0;
    double samples = 0.0;
};

bool waitReady()
{
    bool ready = false;
    for (int i = 0; i < 6000 && !ready; ++i)
        if (SPECTRUM_WaitForTraceReady(100, &ready) != 0)
            return false;
    return ready;
}

// In the child: connects to the simulated instrument and takes one trace of span at rbw
// with the client's window.
FirstTraceResult firstTrace(double span, double rbw, std::int32_t window)
{
    FirstTraceResult r;
    double rate = 0.0;
    Spectrum_Settings s;
    std::memset(&s, 0, sizeof s);
    // The acquisition of a span one step covers is the narrowest IQ bandwidth holding it.
    if (SetSimMode() != 0 || CONFIG_SetCenterFreq(1e9) != 0 || IQBLK_SetIQBandwidth(span) != 0 ||
        IQBLK_GetIQSampleRate(&rate) != 0 || SPECTRUM_SetEnable(true) != 0 || SPECTRUM_GetSettings(&s) != 0)
        return r;
    s.span = span;
    s.rbw = rbw;
    s.window = window;
    if (SPECTRUM_SetSettings(s) != 0 || SPECTRUM_GetSettings(&s) != 0)
        return r;
    const auto t0 = Clock::now();
    if (SPECTRUM_AcquireTrace() != 0 || !waitReady())
        return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.samples = s.actualNumIQSamples;
    r.signalSeconds = s.actualNumIQSamples / rate;
    DEVICE_Stop();
    DEVICE_Disconnect();
    return r;
}

// args: span (Hz), RBW (Hz), the client's window.
void BM_FirstTrace(benchmark::State& state)
{
    const kvx::test::ScopedRoot root;
    double wall = 0.0;
    FirstTraceResult last;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // _exit: the parent's root and benchmark state are not the child's to tear down.
            close(fds[0]);
            const FirstTraceResult r =
                firstTrace(static_cast<double>(state.range(0)), static_cast<double>(state.range(1)),
                           static_cast<std::int32_t>(state.range(2)));
            const bool sent = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
            _exit(sent ? 0 : 1);
        }
        close(fds[1]);
        FirstTraceResult r;
        const bool got = pid > 0 && read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        close(fds[0]);
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        if (!got || r.seconds <= 0.0) {
            state.SkipWithError("no trace");
            return;
        }
        wall += r.seconds;
        last = r;
        state.SetIterationTime(r.seconds);
    }
    state.counters["samples"] = last.samples;
    state.counters["x_realtime"] = last.signalSeconds * static_cast<double>(state.iterations()) / wall;
}

// The narrowest RBW: 2,812,500 samples at 10 MHz with the Blackman-Harris window, 234,375 at
// 1.25 MHz with the triangular one.
BENCHMARK(BM_FirstTrace)
    ->ArgNames({"span", "rbw", "window"})
    ->Args({10'000'000, 10, SPECTRUM_WINDOW_BLACKMAN_HARRIS})
    ->Args({1'250'000, 10, SPECTRUM_WINDOW_TRIANGULAR})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// args: instrument (0 simulated, 1 emulated 300, 2 emulated 500/600), swept IQ mode, pace,
// cores.
void BM_FullSpanTrace(benchmark::State& state)
{
    static const char* const kNames[] = {"simulated", "emulated300", "emulated500"};
    const bool paced = state.range(2) != 0;
    state.SetLabel(std::string(kNames[state.range(0)]) + (state.range(1) != 0 ? " continuous" : "") +
                   (paced ? " paced" : ""));
    const kvx::bench::ScopedCores cores(state, state.range(3));
    if (!cores.Ok())
        return;
    const kvx::test::ScopedRoot root;
    // As kvx_emulator_install gives it.
    const int family = static_cast<int>(state.range(0)) - 1;
    const kvx::bench::InstrumentSession connection(family, nullptr, family == 0 ? "KVX306" : "KVX503A", [paced] {
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        if (paced)
            kvx_emulator_set_pace(1.0);
    });
    Spectrum_Limits limits;
    Spectrum_Settings s;
    std::memset(&s, 0, sizeof s);
    double maxBandwidth = 0.0;
    if (!connection.Ok() || SetSweptIQMode(static_cast<std::uint32_t>(state.range(1))) != 0 ||
        SPECTRUM_SetEnable(true) != 0 || SPECTRUM_GetLimits(&limits) != 0 ||
        IQBLK_GetMaxIQBandwidth(&maxBandwidth) != 0 || SPECTRUM_GetSettings(&s) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    s.span = limits.maxSpan;
    s.rbw = limits.maxRBW;
    s.traceLength = 801;
    if (CONFIG_SetCenterFreq(limits.maxSpan / 2 + 1e6) != 0 || SPECTRUM_SetSettings(s) != 0 ||
        SPECTRUM_AcquireTrace() != 0 || !waitReady()) {
        state.SkipWithError("no first trace");
        return;
    }
    // A step covers at most the widest IQ bandwidth.
    const double steps = std::ceil(s.span / maxBandwidth);
    double wall = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (SPECTRUM_AcquireTrace() != 0 || !waitReady()) {
            state.SkipWithError("no trace");
            return;
        }
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        wall += t;
        state.SetIterationTime(t);
    }
    SPECTRUM_SetEnable(false);
    state.counters["steps"] = steps;
    state.counters["steps_per_s"] = steps * static_cast<double>(state.iterations()) / wall;
}

// Every emulated row on one core and on two; the four-core rows are skipped on a smaller
// machine.
void fullSpanRows(benchmark::internal::Benchmark* b)
{
    for (long cores : {1, 2, 4}) {
        b->Args({0, 0, 0, cores});
        for (long paced : {0, 1})
            for (long mode : {0, 1})
                for (long instrument : {1, 2})
                    b->Args({instrument, mode, paced, cores});
    }
}

BENCHMARK(BM_FullSpanTrace)
    ->ArgNames({"instrument", "mode", "paced", "cores"})
    ->Apply(fullSpanRows)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
