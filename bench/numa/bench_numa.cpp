// Throughput of the DSP hot paths against the rates the instrument delivers:
// x_realtime = samples handled per second / the real-time sample rate. Where liquid-dsp
// is installed (found at configure time, a peer for benchmarks only), the FIR and DDC rows
// run its equivalent on the same input in the same run: peer_x_realtime, and x_peer, ours
// over the peer's.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>
#include <algorithm>
#include <complex>
#if KVX_BENCH_LIQUID
#include <liquid/liquid.h>
#endif

#include "bench/bare_overlap_save.hpp"
#include "numa/CWPhasorEstimator.hpp"
#include "numa/CWSignalAmplitudeEstimator.hpp"
#include "numa/DigitalSource.hpp"
#include "numa/FFT.hpp"
#include "numa/FIRFilter.hpp"
#include "numa/MathUtils.hpp"
#include "numa/GLwProcessing.hpp"

namespace {

using kvx::bench::BareOverlapSave;
using kvx::bench::firTransformLength;
using kvx::bench::threadSeconds;
using kvx::bench::timeCalls;

constexpr double kAdcRate = 112e6;
constexpr double kIqRate40 = 56e6;  // IQ rate at the widest bandwidth

void setRealtime(benchmark::State& state, double samplesPerIteration, double rate)
{
    state.counters["x_realtime"] = benchmark::Counter(
        samplesPerIteration * static_cast<double>(state.iterations()) / rate, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(samplesPerIteration) * state.iterations());
}

Numa::VecCplx32 noise(std::size_t n)
{
    std::mt19937 g(7);
    std::normal_distribution<float> d;
    Numa::VecCplx32 v(n);
    for (auto& e : v)
        e = {d(g), d(g)};
    return v;
}

// 1001 complex taps on a 56 MS/s IQ stream, fed in blocks as a stream consumer would.
// Beside it in the same run, in processor time like x_realtime: a bare FFTW overlap-save
// (fftw_os_x_realtime, and ours as a share of it, of_fftw_os) and liquid-dsp's FFT filter
// with the same transform length.
void BM_ComplexFIR1001(benchmark::State& state)
{
    const std::size_t taps = 1001, block = static_cast<std::size_t>(state.range(0));
    Numa::VecCplx32 h(taps);
    for (std::size_t k = 0; k < taps; ++k)
        h[k] = std::polar(1.0f / taps, 0.01f * k);
    Numa::SFIRFilter f(h);
    const Numa::VecCplx32 in = noise(block);
    Numa::VecCplx32 out;
    f.Apply(out, in);  // plans the transforms outside the timing
    const double t0 = threadSeconds();
    for (auto _ : state) {
        f.Apply(out, in);
        benchmark::DoNotOptimize(out.GetPtr());
    }
    const double ours = threadSeconds() - t0;
    setRealtime(state, static_cast<double>(block), kIqRate40);
    const double samples = static_cast<double>(block) * static_cast<double>(state.iterations());

    const std::size_t transform = firTransformLength(taps);  // the filter's
    BareOverlapSave os(h, transform);
    Numa::VecCplx32 osOut(block);
    os.Apply(osOut.GetPtr(), in.GetPtr(), block);
    const double osTime = timeCalls(state.iterations(), [&] {
        os.Apply(osOut.GetPtr(), in.GetPtr(), block);
        benchmark::DoNotOptimize(osOut.GetPtr());
    });
    state.counters["fftw_os_x_realtime"] = samples / osTime / kIqRate40;
    state.counters["of_fftw_os"] = osTime / ours;
#if KVX_BENCH_LIQUID
    const double oursX = samples / ours / kIqRate40;
    std::vector<std::complex<float>> hl(h.begin(), h.end());
    fftfilt_cccf peer = fftfilt_cccf_create(hl.data(), static_cast<unsigned>(taps), transform / 2);
    std::vector<std::complex<float>> px(in.begin(), in.end()), py(block);
    const double peerTime = timeCalls(state.iterations(), [&] {
        for (std::size_t k = 0; k + transform / 2 <= block; k += transform / 2)
            fftfilt_cccf_execute(peer, px.data() + k, py.data() + k);
        benchmark::DoNotOptimize(py.data());
    });
    fftfilt_cccf_destroy(peer);
    state.counters["peer_x_realtime"] = samples / peerTime / kIqRate40;
    state.counters["x_peer"] = oursX / (samples / peerTime / kIqRate40);
#endif
}
BENCHMARK(BM_ComplexFIR1001)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Down-conversion of a 112 MS/s ADC record at the IQ bandwidth given in kHz.
void BM_DigitalSource(benchmark::State& state)
{
    const double bw = static_cast<double>(state.range(0)) * 1e3;
    Numa::DigitalSource s;
    s.SetSource(28e6, 2 * bw, kAdcRate);
    s.SetParameters(0.0, bw);
    const std::size_t n = 1 << 22;
    Numa::VecReal32 in(n);
    std::mt19937 g(3);
    std::normal_distribution<float> d;
    for (auto& v : in)
        v = d(g);
    Numa::VecCplx32 out;
    s.Apply(out, in);
#if KVX_BENCH_LIQUID
    const double t0 = threadSeconds();  // the peer's figure is in processor time
#endif
    for (auto _ : state) {
        s.Apply(out, in);
        benchmark::DoNotOptimize(out.GetPtr());
    }
    setRealtime(state, static_cast<double>(n), kAdcRate);
    state.counters["iq_rate_MSps"] = s.GetSampFreq() / 1e6;
#if KVX_BENCH_LIQUID
    const double ours = threadSeconds() - t0;
    // The peer: its oscillator mixes the IF down, its multi-stage resampler (60 dB stop
    // band) decimates to the same IQ rate. Its mixer takes complex input.
    const double samples = static_cast<double>(n) * static_cast<double>(state.iterations());
    std::vector<std::complex<float>> x(in.begin(), in.end()), mixed(n), y(n);
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, static_cast<float>(2 * std::numbers::pi * 28e6 / kAdcRate));
    msresamp_crcf resamp = msresamp_crcf_create(static_cast<float>(s.GetSampFreq() / kAdcRate), 60.0f);
    const double peerTime = timeCalls(state.iterations(), [&] {
        nco_crcf_mix_block_down(nco, x.data(), mixed.data(), static_cast<unsigned>(n));
        unsigned produced = 0;
        msresamp_crcf_execute(resamp, mixed.data(), static_cast<unsigned>(n), y.data(), &produced);
        benchmark::DoNotOptimize(y.data());
    });
    msresamp_crcf_destroy(resamp);
    nco_crcf_destroy(nco);
    state.counters["peer_x_realtime"] = samples / peerTime / kAdcRate;
    state.counters["x_peer"] = peerTime / ours;
#endif
}
BENCHMARK(BM_DigitalSource)->Arg(40000)->Arg(20000)->Arg(5000)->Arg(100)->Unit(benchmark::kMillisecond);

// The widest bandwidth with the centre off the quarter-rate IF (a tuning offset): every
// band-pass tap is then complex.
void BM_DigitalSourceOffsetIF(benchmark::State& state)
{
    Numa::DigitalSource s;
    s.SetSource(27.3e6, 80e6, kAdcRate);
    s.SetParameters(0.0, 40e6);
    const std::size_t n = 1 << 22;
    Numa::VecReal32 in(n);
    std::mt19937 g(3);
    std::normal_distribution<float> d;
    for (auto& v : in)
        v = d(g);
    Numa::VecCplx32 out;
    s.Apply(out, in);
    for (auto _ : state) {
        s.Apply(out, in);
        benchmark::DoNotOptimize(out.GetPtr());
    }
    setRealtime(state, static_cast<double>(n), kAdcRate);
}
BENCHMARK(BM_DigitalSourceOffsetIF)->Unit(benchmark::kMillisecond);

// The library's transform and FFTW called directly, same length and placement; compare
// their x_realtime (transformed samples per second over 56 MS/s).
void BM_NumaFFT(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Numa::FFT f(n);
    const Numa::VecCplx32 in = noise(n);
    Numa::VecCplx32 out(n);
    f.Forward(out, in);  // plan outside the timing
    for (auto _ : state) {
        f.Forward(out, in);
        benchmark::DoNotOptimize(out.GetPtr());
    }
    setRealtime(state, static_cast<double>(n), kIqRate40);
}
BENCHMARK(BM_NumaFFT)->Arg(1121)->Arg(2047)->Arg(32766);

void BM_FftwDirect(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    fftwf_complex* in = fftwf_alloc_complex(static_cast<std::size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n));
    fftwf_plan p = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    const Numa::VecCplx32 src = noise(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        in[k][0] = src[static_cast<std::size_t>(k)].real();
        in[k][1] = src[static_cast<std::size_t>(k)].imag();
    }
    for (auto _ : state) {
        fftwf_execute(p);
        benchmark::DoNotOptimize(out);
    }
    setRealtime(state, static_cast<double>(n), kIqRate40);
    fftwf_destroy_plan(p);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_FftwDirect)->Arg(1121)->Arg(2047)->Arg(32766);

// Both in one loop, alternating, on the same plan (FFTW's wisdom hands the direct
// planner the plan the library made): numa_over_fftw is the wrapper's cost ratio,
// free of the run-to-run spread that measured planning shows on a busy machine.
void BM_FFTWrapperRatio(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Numa::FFT f(n);
    const Numa::VecCplx32 in = noise(n);
    Numa::VecCplx32 out(n);
    f.Forward(out, in);
    fftwf_complex* din = fftwf_alloc_complex(n);
    fftwf_complex* dout = fftwf_alloc_complex(n);
    fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(n), din, dout, FFTW_FORWARD, FFTW_MEASURE);
    for (std::size_t k = 0; k < n; ++k) {
        din[k][0] = in[k].real();
        din[k][1] = in[k].imag();
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration tNuma {}, tDirect {};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        f.Forward(out, in);
        const auto t1 = Clock::now();
        fftwf_execute(p);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(out.GetPtr());
        benchmark::DoNotOptimize(dout);
        tNuma += t1 - t0;
        tDirect += t2 - t1;
    }
    state.counters["numa_over_fftw"] =
        std::chrono::duration<double>(tNuma).count() / std::chrono::duration<double>(tDirect).count();
    setRealtime(state, 2.0 * static_cast<double>(n), 2.0 * kIqRate40);
    fftwf_destroy_plan(p);
    fftwf_free(din);
    fftwf_free(dout);
}
BENCHMARK(BM_FFTWrapperRatio)->Arg(1121)->Arg(2047)->Arg(32766);

}  // namespace

namespace {

// The processing at the benchmark's span and resolution bandwidth (arguments in kHz),
// around a 28 MHz IF.
void setUpGlw(Numa::GLwProcessing& p, const benchmark::State& state)
{
    const double span = static_cast<double>(state.range(0)) * 1e3;
    const double rbw = static_cast<double>(state.range(1)) * 1e3;
    p.SetFcenter(28e6);
    p.SetParameters(kAdcRate, span, rbw, 801, 201, 0, 0.0, -100.0, false, 1.0, false);
}

// Noise and a tone: the samples of every GLW benchmark.
std::vector<float> glwSamples(std::size_t count)
{
    std::mt19937 g(5);
    std::normal_distribution<float> d(0.0f, 0.01f);
    std::vector<float> x(count);
    for (std::size_t k = 0; k < x.size(); ++k)
        x[k] = d(g) + 0.05f * std::sin(0.9f * static_cast<float>(k));
    return x;
}

}  // namespace

// One persistence pass (bitmap, three traces and spectrogram lines) against the pass
// interval it stands for: x_realtime = interval / processing time of one pass.
// Arguments: span and resolution bandwidth in kHz (10 MHz / 100 kHz are the defaults).
void BM_GLwPass(benchmark::State& state)
{
    Numa::GLwProcessing p;
    setUpGlw(p, state);
    p.SetSpectrumTraceType(2, Numa::GLwProcessing::kTraceAverage);
    p.Configure(true, true);
    std::int32_t passSamples = 0, fftLength = 0, fftStep = 0, width = 0, height = 0, spectra = 0;
    double binSpacing = 0.0, interval = 0.0, actualRBW = 0.0;
    float coverage = 0.0f;
    bool spectrum = false, sogram = false;
    p.GetSettings(passSamples, fftLength, fftStep, binSpacing, interval, coverage, actualRBW, width, height, spectra,
                  spectrum, sogram);
    const std::vector<float> x = glwSamples(static_cast<std::size_t>(passSamples));
    p.Apply(x.data(), passSamples, 0, false, 0.0, 0);  // plans the transform outside the timing
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        ticks += static_cast<std::uint64_t>(interval * kAdcRate);
        p.Apply(x.data(), passSamples, ticks, false, 0.0, 0);
        p.FinishFrameBuffer();
    }
    // Interval the caller would keep without the measured term (the minimum when fast).
    const double nominal = std::max(Numa::GLwProcessing::kMinInterval, passSamples / kAdcRate);
    state.counters["x_realtime"] =
        benchmark::Counter(nominal * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["fft"] = fftLength;
    state.counters["spectra"] = spectra;
    state.counters["coverage"] = coverage;
}
BENCHMARK(BM_GLwPass)
    ->Args({10000, 100})
    ->Args({40000, 300})
    ->Args({40000, 8000})
    ->Args({40000, 1})
    ->Unit(benchmark::kMillisecond);

// A pass with the spectrogram on: lines take every sample of the pass interval (the bitmap
// and traces its first spectraPerPass spectra). x_realtime = interval / processing time;
// below 1 the worker cannot keep up with an instrument's stream.
void BM_GLwLinePass(benchmark::State& state)
{
    Numa::GLwProcessing p;
    setUpGlw(p, state);
    p.SetSogramParameters(0.05, 1000, 0.0, 0.0);
    p.SetSogramTraceType(Numa::GLwProcessing::kTraceMax);
    p.Configure(true, true);
    const double interval = Numa::GLwProcessing::kMinInterval;
    const auto count = static_cast<std::size_t>(interval * kAdcRate);
    const std::vector<float> x = glwSamples(count);
    p.Apply(x.data(), static_cast<std::int64_t>(count), 0, false, 0.0, 0);
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        ticks += count;
        p.Apply(x.data(), static_cast<std::int64_t>(count), ticks, false, 0.0, 0);
        p.FinishFrameBuffer();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(interval * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GLwLinePass)->Args({10000, 100})->Args({10000, 30})->Args({40000, 300})->Unit(benchmark::kMillisecond);

// The floor of the pass above: the same spectra (a real transform of fftLength points every
// fftStep samples of the interval, two to a complex transform as the pass makes them)
// through the transform library alone, without the window, powers, lines, bitmap or traces.
void BM_GLwLineFFTs(benchmark::State& state)
{
    Numa::GLwProcessing p;
    setUpGlw(p, state);
    std::int32_t passSamples = 0, fftLength = 0, fftStep = 0, width = 0, height = 0, spectra = 0;
    double binSpacing = 0.0, interval = 0.0, actualRBW = 0.0;
    float coverage = 0.0f;
    bool spectrum = false, sogram = false;
    p.GetSettings(passSamples, fftLength, fftStep, binSpacing, interval, coverage, actualRBW, width, height, spectra,
                  spectrum, sogram);
    const double seconds = Numa::GLwProcessing::kMinInterval;
    const auto count = static_cast<std::size_t>(seconds * kAdcRate);
    const auto n = static_cast<std::size_t>(fftLength);
    const std::size_t made = (count - n) / static_cast<std::size_t>(fftStep) + 1;
    fftwf_complex* z = fftwf_alloc_complex(n);
    const fftwf_plan plan = fftwf_plan_dft_1d(fftLength, z, z, FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<float> x = glwSamples(2 * n);
    std::copy(x.begin(), x.end(), reinterpret_cast<float*>(z));
    for (auto _ : state) {
        for (std::size_t t = 0; t < made; t += 2)
            fftwf_execute_dft(plan, z, z);
        benchmark::DoNotOptimize(z);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["spectra"] = static_cast<double>(made);
    fftwf_destroy_plan(plan);
    fftwf_free(z);
}
BENCHMARK(BM_GLwLineFFTs)->Args({10000, 100})->Args({10000, 30})->Args({40000, 300})->Unit(benchmark::kMillisecond);

// The phasor of one VNA point's record, building the estimator included (the swept VNA
// processor builds one per point): 8,192 samples is the default point, 1,120,000 the
// record of a 100 Hz frequency step. x_realtime = the record's acquisition time at 112 MHz
// over the time taken.
void BM_CWPhasorEstimator(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    Numa::VecReal32 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = static_cast<float>(0.3 * std::cos(0.7 + 2.0 * M_PI * 0.2371 * static_cast<double>(k)));
    for (auto _ : state) {
        const Numa::CWPhasorEstimator est(n, 0.2371 * kAdcRate, kAdcRate);
        benchmark::DoNotOptimize(est.EstimatePhasor(x));
    }
    setRealtime(state, static_cast<double>(n), kAdcRate);
}
BENCHMARK(BM_CWPhasorEstimator)->Arg(8192)->Arg(1120000)->Unit(benchmark::kMicrosecond);

// The power of a calibration tone: one record through the flat-top amplitude
// estimator, kept between records as the calibration measurements keep it. Record
// lengths: the default calibration length, the IF step length rounded up and four times
// that. x_realtime = the record's acquisition time at the 112 MHz ADC rate over the time
// taken.
void BM_CWSignalAmplitudeEstimator(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    Numa::VecReal32 x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = static_cast<float>(0.3 * std::cos(2.0 * M_PI * 0.2371 * static_cast<double>(k)));
    Numa::CWSignalAmplitudeEstimator est;
    float a = 0.0f;
    est.EstimateReal(a, x, 0.48f, 0.04f);  // plans the transform once
    for (auto _ : state) {
        est.EstimateReal(a, x, 0.48f, 0.04f);
        benchmark::DoNotOptimize(a);
    }
    setRealtime(state, static_cast<double>(n), kAdcRate);
}
BENCHMARK(BM_CWSignalAmplitudeEstimator)->Arg(8192)->Arg(32768)->Arg(131072)->Unit(benchmark::kMicrosecond);

// The complex form, as the self tests use it on IQ records (x_realtime against the same
// ADC rate: one complex sample per ADC sample).
void BM_CWSignalAmplitudeEstimatorComplex(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    Numa::VecCplx32 x;
    Numa::MathUtils::Expj(x, n, 0.2371);
    Numa::CWSignalAmplitudeEstimator est;
    float a = 0.0f;
    est.EstimateComplex(a, x, 0.70f, 0.04f);
    for (auto _ : state) {
        est.EstimateComplex(a, x, 0.70f, 0.04f);
        benchmark::DoNotOptimize(a);
    }
    setRealtime(state, static_cast<double>(n), kAdcRate);
}
BENCHMARK(BM_CWSignalAmplitudeEstimatorComplex)->Arg(8192)->Arg(32768)->Arg(131072)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
