#include "numa/SteppedSpectrum.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numa/FFT.hpp"
#include "numa/Kernels.hpp"
#include "numa/NumaException.hpp"
#include "numa/Window.hpp"

namespace Numa {

namespace {

// A step's IQ block never exceeds this many samples, whatever the video averaging asks.
constexpr std::size_t kMaxStepSamples = std::size_t {1} << 24;
// Floor of the reported level: keeps log10 finite for all-zero input.
constexpr float kFloorMilliwatt = 1e-30f;

// The detectors over one cell's bins [b0, b1]: four lanes, so the loops run as vectors.
double steppedCellPeak(const double* x, std::size_t b0, std::size_t b1) noexcept
{
    double m[4] = {x[b0], x[b0], x[b0], x[b0]};
    std::size_t b = b0;
    for (; b + 4 <= b1 + 1; b += 4)
        for (std::size_t l = 0; l < 4; ++l)
            m[l] = x[b + l] > m[l] ? x[b + l] : m[l];
    for (; b <= b1; ++b)
        m[0] = x[b] > m[0] ? x[b] : m[0];
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

double steppedCellNegativePeak(const double* x, std::size_t b0, std::size_t b1) noexcept
{
    double m[4] = {x[b0], x[b0], x[b0], x[b0]};
    std::size_t b = b0;
    for (; b + 4 <= b1 + 1; b += 4)
        for (std::size_t l = 0; l < 4; ++l)
            m[l] = x[b + l] < m[l] ? x[b + l] : m[l];
    for (; b <= b1; ++b)
        m[0] = x[b] < m[0] ? x[b] : m[0];
    return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

double steppedCellMean(const double* x, std::size_t b0, std::size_t b1) noexcept
{
    double s[4] = {0, 0, 0, 0};
    std::size_t b = b0;
    for (; b + 4 <= b1 + 1; b += 4)
        for (std::size_t l = 0; l < 4; ++l)
            s[l] += x[b + l];
    for (; b <= b1; ++b)
        s[0] += x[b];
    return (s[0] + s[1] + (s[2] + s[3])) / static_cast<double>(b1 - b0 + 1);
}

bool validDetector(int d) noexcept
{
    return d == DETECTOR_PEAK || d == DETECTOR_AVERAGE || d == DETECTOR_SAMPLE || d == DETECTOR_NEGATIVE_PEAK;
}

bool smooth235(std::size_t n) noexcept
{
    for (std::size_t p : {2u, 3u, 5u})
        while (n % p == 0)
            n /= p;
    return n == 1;
}

std::size_t nextSmooth(std::size_t n) noexcept
{
    while (!smooth235(n))
        ++n;
    return n;
}

// Bins of the zero-padded transform of a segment of n samples. Where the sample rate is
// a whole number R of trace point spacings, R * m bins (m even, at least two bins per
// point) put every trace point and every step centre (on a point or half-way between two)
// on a bin, so a tone at a trace point is measured at its peak whatever the window. Else
// at least two bins per point spacing keep the scalloping between bins small. Never
// shorter than the segment; the segment alone when the padded size would exceed the limit.
std::size_t transformSize(std::size_t n, double sampleRate, double pointSpacing)
{
    const double r = sampleRate / pointSpacing;
    if (!std::isfinite(r) || r <= 0 || r * 2 > static_cast<double>(SteppedSpectrum::kMaxFFTSize))
        return n;
    const double whole = std::round(r);
    if (whole >= 1 && std::fabs(r - whole) <= 1e-9 * r) {
        const auto perPoint = static_cast<std::size_t>(whole);
        std::size_t m = std::max<std::size_t>(2, (n + perPoint - 1) / perPoint);
        m += m % 2;
        const std::size_t size = perPoint * m;
        return size <= SteppedSpectrum::kMaxFFTSize ? size : n;
    }
    const std::size_t size = nextSmooth(std::max(n, static_cast<std::size_t>(std::ceil(2 * r))));
    return size <= SteppedSpectrum::kMaxFFTSize ? size : n;
}

void require(bool ok, const char* text)
{
    if (!ok)
        throw NumaException(NUMA_ERR_ARGUMENT, text, __FILE__, __LINE__);
}

}  // namespace

struct SteppedSpectrum::Plan {
    double sampleRate = 0;
    double startFrequency = 0;
    double frequencyStep = 0;
    std::size_t fftSize = 0;  // segment (window) length
    std::size_t transformSize = 0;  // the segment zero-padded
    std::size_t hop = 0;
    int averages = 1;
    int stepDetector = DETECTOR_AVERAGE;
    bool settingsOnly = false;
    double powerScale = 0;  // |X|^2 -> mW
    VecReal32 window;
    std::vector<double> centres;
    std::vector<int> firstPoint;
    std::vector<int> points;
    std::size_t samples = 0;
    FFT fft;
    // Scratch of Apply1 and Apply2 (one measurement at a time).
    VecCplx32 segment;
    VecReal32 binPower;
    VecReal32 levels;
};

SteppedSpectrum::SteppedSpectrum() = default;
SteppedSpectrum::~SteppedSpectrum() = default;

void SteppedSpectrum::Init(VecReal64& stepFrequencies, VecReal64& stepBandwidths, VecInt32& stepPoints,
                           VecInt32& stepSamples, double& actualRBW, double& actualVBW, double span, double cf,
                           double rbw, int window, int traceLength, double acqBandwidth, double sampleRate,
                           int minFFTSize, int stepDetector, bool settingsOnly, double vbw, int maxAverages,
                           bool halfOverlap)
{
    require(std::isfinite(span) && span > 0, "SteppedSpectrum: span must be positive");
    require(std::isfinite(cf), "SteppedSpectrum: centre frequency must be finite");
    require(std::isfinite(rbw) && rbw > 0, "SteppedSpectrum: RBW must be positive");
    require(traceLength >= 2, "SteppedSpectrum: trace length must be at least 2");
    require(std::isfinite(acqBandwidth) && acqBandwidth > 0, "SteppedSpectrum: acquisition bandwidth must be positive");
    require(std::isfinite(sampleRate) && sampleRate >= acqBandwidth,
            "SteppedSpectrum: sample rate must be at least the acquisition bandwidth");
    require(Window::IsValidType(window), "SteppedSpectrum: unknown window");
    require(validDetector(stepDetector), "SteppedSpectrum: unknown detector");
    require(std::isfinite(vbw) && vbw >= 0, "SteppedSpectrum: VBW must not be negative");
    require(maxAverages >= 0, "SteppedSpectrum: average limit must not be negative");
    require(minFFTSize >= 0 && static_cast<std::size_t>(minFFTSize) <= kMaxFFTSize,
            "SteppedSpectrum: minimum FFT size out of range");

    auto plan = std::make_unique<Plan>();
    plan->sampleRate = sampleRate;
    plan->startFrequency = cf - span / 2.0;
    plan->frequencyStep = span / static_cast<double>(traceLength - 1);
    plan->stepDetector = stepDetector;
    plan->settingsOnly = settingsOnly;

    // FFT length for the RBW: the window's ENBW barely depends on the length, so start
    // from a long window's and step up while the actual RBW still exceeds the request.
    const double enbwEstimate = Window(window, 1024, 0.0, true).NoiseBandwidthBins();
    const double wanted = std::ceil(enbwEstimate * sampleRate / rbw);
    const std::size_t floorSize = std::max<std::size_t>(kMinFFTSize, static_cast<std::size_t>(minFFTSize));
    std::size_t n = wanted >= static_cast<double>(kMaxFFTSize) ? kMaxFFTSize
                                                               : std::max(floorSize, static_cast<std::size_t>(wanted));
    n = std::min(nextSmooth(n), kMaxFFTSize);
    std::unique_ptr<Window> w = WindowFactory::Make(window, n, 0.0, true);
    while (w->NoiseBandwidthBins() * sampleRate / static_cast<double>(n) > rbw && n < kMaxFFTSize) {
        n = std::min(nextSmooth(n + 1), kMaxFFTSize);
        w = WindowFactory::Make(window, n, 0.0, true);
    }
    plan->fftSize = n;
    plan->transformSize = transformSize(n, sampleRate, plan->frequencyStep);
    plan->hop = halfOverlap ? std::max<std::size_t>(1, n / 2) : n;
    const double rbwActual = w->NoiseBandwidthBins() * sampleRate / static_cast<double>(n);

    // Video averaging, bounded by the caller's limit and by the step's block size.
    long averages = 1;
    if (vbw > 0)
        averages = std::max(1L, std::lround(std::min(rbwActual / vbw, 1e9)));
    averages = std::min<long>(averages, maxAverages > 0 ? maxAverages : kMaxAverages);
    const std::size_t blockRoom = n >= kMaxStepSamples ? 1 : (kMaxStepSamples - n) / plan->hop + 1;
    averages = std::min<long>(averages, static_cast<long>(blockRoom));
    plan->averages = static_cast<int>(averages);
    plan->samples = n + static_cast<std::size_t>(averages - 1) * plan->hop;

    // Steps: equal sub-bands of the span, each holding the trace points whose
    // frequency falls in it; a sub-band without points is no step.
    const double stepsExact = span / acqBandwidth;
    int bands = stepsExact <= 1.0 ? 1 : static_cast<int>(std::ceil(stepsExact * (1.0 - 1e-12)));
    bands = std::min(bands, traceLength);
    int current = -1;
    for (int i = 0; i < traceLength; ++i) {
        const int band = std::min(bands - 1, static_cast<int>(static_cast<long long>(i) * bands / (traceLength - 1)));
        if (band != current) {
            current = band;
            plan->firstPoint.push_back(i);
            plan->points.push_back(0);
        }
        ++plan->points.back();
    }
    for (std::size_t s = 0; s < plan->points.size(); ++s) {
        const int first = plan->firstPoint[s];
        const int last = first + plan->points[s] - 1;
        plan->centres.push_back(plan->startFrequency + 0.5 * (first + last) * plan->frequencyStep);
    }

    if (!settingsOnly) {
        const double sum = w->Sum();
        plan->powerScale = 10.0 / (sum * sum);  // a^2 / (2 * 50 ohm) in W, times 1000
        w->GetCoefficients(plan->window);
        plan->fft.SetSize(plan->transformSize);
        plan->segment.Resize(plan->transformSize);
        plan->binPower.Resize(plan->transformSize);
    }

    const std::size_t steps = plan->centres.size();
    stepFrequencies.Resize(steps);
    stepBandwidths.Resize(steps);
    stepPoints.Resize(steps);
    stepSamples.Resize(steps);
    for (std::size_t s = 0; s < steps; ++s) {
        stepFrequencies[s] = plan->centres[s];
        stepBandwidths[s] = acqBandwidth;
        stepPoints[s] = plan->points[s];
        stepSamples[s] = static_cast<std::int32_t>(plan->samples);
    }
    actualRBW = rbwActual;
    actualVBW = rbwActual / static_cast<double>(plan->averages);

    stepCount_ = static_cast<int>(steps);
    fftSize_ = n;
    transformSize_ = plan->transformSize;
    averages_ = plan->averages;
    plan_ = std::move(plan);
}

void SteppedSpectrum::Apply1(VecReal64& stepPower, const VecCplx32& iq, int step, int detector) const
{
    if (!plan_ || plan_->settingsOnly)
        throw NumaException(NUMA_ERR_NOT_CONFIGURED, "SteppedSpectrum: not planned for processing", __FILE__, __LINE__);
    const Plan& p = *plan_;
    if (step < 0 || step >= stepCount_)
        throw NumaException(NUMA_ERR_RANGE, "SteppedSpectrum: step out of range", __FILE__, __LINE__);
    require(validDetector(detector), "SteppedSpectrum: unknown detector");
    if (iq.GetSize() < p.samples)
        throw NumaException(NUMA_ERR_SIZE, "SteppedSpectrum: IQ block shorter than the step", __FILE__, __LINE__);

    Plan& work = *plan_;
    const std::size_t len = p.fftSize;
    const std::size_t n = p.transformSize;
    const bool peak = detector == DETECTOR_PEAK;
    stepPower.Resize(n);
    stepPower.SetZero();
    Cplx32* seg = work.segment.GetPtr();
    const float* binPower = work.binPower.GetPtr();
    double* out = stepPower.GetPtr();
    // Bin k goes to (k + n/2) % n: bin 0 to the middle, in two straight runs.
    const std::size_t upper = n - n / 2;  // bins 0 .. upper-1 go to n/2 ..
    const double scale = p.powerScale;
    for (int a = 0; a < p.averages; ++a) {
        const Cplx32* src = iq.GetPtr() + static_cast<std::size_t>(a) * p.hop;
        Kernels::Multiply(seg, src, p.window.GetPtr(), len);
        std::fill(seg + len, seg + n, Cplx32 {});
        p.fft.Forward(work.segment, work.segment);
        Kernels::MagnitudeSquared(work.binPower.GetPtr(), seg, n);
        const auto runs = [&](auto combine) {
            for (std::size_t k = 0; k < upper; ++k)
                combine(out[k + n / 2], static_cast<double>(binPower[k]) * scale);
            for (std::size_t k = upper; k < n; ++k)
                combine(out[k - upper], static_cast<double>(binPower[k]) * scale);
        };
        if (peak)
            runs([](double& o, double v) { o = v > o ? v : o; });
        else
            runs([](double& o, double v) { o += v; });
    }
    if (!peak) {
        const double inv = 1.0 / static_cast<double>(p.averages);
        for (std::size_t k = 0; k < n; ++k)
            out[k] *= inv;
    }
}

void SteppedSpectrum::Apply2(VecReal32& stepTrace, const VecReal64& stepPower, int step, int detector) const
{
    if (!plan_)
        throw NumaException(NUMA_ERR_NOT_CONFIGURED, "SteppedSpectrum: not planned", __FILE__, __LINE__);
    const Plan& p = *plan_;
    if (step < 0 || step >= stepCount_)
        throw NumaException(NUMA_ERR_RANGE, "SteppedSpectrum: step out of range", __FILE__, __LINE__);
    require(validDetector(detector), "SteppedSpectrum: unknown detector");
    const std::size_t n = p.transformSize;
    if (stepPower.GetSize() != n)
        throw NumaException(NUMA_ERR_SIZE, "SteppedSpectrum: step power has the wrong size", __FILE__, __LINE__);

    const double binsPerHz = static_cast<double>(n) / p.sampleRate;
    const double half = 0.5 * p.frequencyStep * binsPerHz;
    const double last = static_cast<double>(n - 1);
    auto interpolated = [&](double pos) {
        pos = std::clamp(pos, 0.0, last);
        const auto i0 = static_cast<std::size_t>(pos);
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        const double t = pos - static_cast<double>(i0);
        return stepPower[i0] * (1.0 - t) + stepPower[i1] * t;
    };

    const int count = p.points[static_cast<std::size_t>(step)];
    const int first = p.firstPoint[static_cast<std::size_t>(step)];
    const double centre = p.centres[static_cast<std::size_t>(step)];
    stepTrace.Resize(static_cast<std::size_t>(count));
    Plan& work = *plan_;
    work.levels.Resize(static_cast<std::size_t>(count));
    float* levels = work.levels.GetPtr();
    const double* power = stepPower.GetPtr();
    for (int j = 0; j < count; ++j) {
        const double f = p.startFrequency + static_cast<double>(first + j) * p.frequencyStep - centre;
        const double pos = f * binsPerHz + static_cast<double>(n / 2);
        const double lo = std::max(0.0, std::ceil(pos - half));
        const double hi = std::min(last, std::ceil(pos + half) - 1.0);
        double v;
        if (detector == DETECTOR_SAMPLE || lo > hi) {
            v = interpolated(pos);
        } else {
            const auto b0 = static_cast<std::size_t>(lo);
            const auto b1 = static_cast<std::size_t>(hi);
            if (detector == DETECTOR_PEAK)
                v = steppedCellPeak(power, b0, b1);
            else if (detector == DETECTOR_NEGATIVE_PEAK)
                v = steppedCellNegativePeak(power, b0, b1);
            else
                v = steppedCellMean(power, b0, b1);
        }
        levels[j] = static_cast<float>(v);
    }
    Kernels::PowerToDb(stepTrace.GetPtr(), levels, static_cast<std::size_t>(count), kFloorMilliwatt);
}

}  // namespace Numa
