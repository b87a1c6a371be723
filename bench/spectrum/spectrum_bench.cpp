// Spectrum trace rate for common spans. Each iteration turns the IQ blocks of every step
// into a trace (the measurement's Apply), then runs the same number of transforms alone,
// each of the length the trace uses: a windowed segment zero-padded to the plan's
// transform size. Counters: fft_size, the segment; transform_size, what is transformed;
// traces_per_s; x_realtime, seconds of IQ acquisition per second of processing;
// fft_share, the transforms' share of the trace time; fft_us, the transforms' time per
// trace; fixed_us, the rest of the trace's time (windowing, powers, detectors, levels);
// fixed_per_fft, the two's ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "tests/fakes/fake_data_manager.hpp"
#include "common/iq_consumer_interface.hpp"
#include "consumers/measurement/SpectrumMeas.hpp"
#include "numa/FFT.hpp"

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

}  // namespace

BENCHMARK_MAIN();
