#include "numa/SteppedSpectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
// The transform runs in single precision: a bin's power below about this share of its
// segment's energy is rounding, and where the butterflies cancel exactly it comes out zero.
constexpr double kRoundingShare = static_cast<double>(std::numeric_limits<float>::epsilon() / 2) *
    static_cast<double>(std::numeric_limits<float>::epsilon() / 2);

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
// on a bin, so a tone at a trace point is measured at its peak whatever the window; m is
// 2-3-5 smooth, as a large prime factor would slow the transform (and its planning). Else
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
        std::size_t m = nextSmooth(std::max<std::size_t>(2, (n + perPoint - 1) / perPoint));
        while (m % 2 != 0)
            m = nextSmooth(m + 1);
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
    // Each trace point's cell in its step's transform bins, fixed by the plan: the bins
    // [cellFirst, cellLast] (none when cellFirst > cellLast) and the point's position in
    // bins, where the sample detector interpolates. Indexed by trace point.
    std::vector<std::int64_t> cellFirst, cellLast;
    std::vector<double> cellPosition;
    // Scratch of Apply1 and Apply2 (one measurement at a time).
    VecCplx32 segment, spectrum;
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
        plan->spectrum.Resize(plan->transformSize);
        plan->binPower.Resize(plan->transformSize);
    }
    // The cells: a point's cell is [f - step/2, f + step/2) relative to its step's centre.
    {
        const std::size_t tn = plan->transformSize;
        const double binsPerHz = static_cast<double>(tn) / sampleRate;
        const double half = 0.5 * plan->frequencyStep * binsPerHz;
        const double last = static_cast<double>(tn - 1);
        const auto points = static_cast<std::size_t>(traceLength);
        plan->cellFirst.resize(points);
        plan->cellLast.resize(points);
        plan->cellPosition.resize(points);
        for (std::size_t s = 0; s < plan->points.size(); ++s) {
            for (int j = 0; j < plan->points[s]; ++j) {
                const auto i = static_cast<std::size_t>(plan->firstPoint[s] + j);
                const double f = plan->startFrequency + static_cast<double>(i) * plan->frequencyStep - plan->centres[s];
                const double pos = f * binsPerHz + static_cast<double>(tn / 2);
                plan->cellPosition[i] = std::clamp(pos, 0.0, last);
                plan->cellFirst[i] = static_cast<std::int64_t>(std::max(0.0, std::ceil(pos - half)));
                plan->cellLast[i] = static_cast<std::int64_t>(std::min(last, std::ceil(pos + half) - 1.0));
            }
        }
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
    // Every bin reads at least its segments' rounding level: a point measured from a signal
    // is never zero power (an all-zero block still reads the floor of the levels).
    double rounding = 0;
    for (int a = 0; a < p.averages; ++a) {
        const Cplx32* src = iq.GetPtr() + static_cast<std::size_t>(a) * p.hop;
        Kernels::Multiply(seg, src, p.window.GetPtr(), len);
        const float* values = reinterpret_cast<const float*>(seg);
        const double energy = Kernels::Dot(values, values, 2 * len);
        const double segmentRounding = energy * kRoundingShare * scale;
        rounding = peak ? std::max(rounding, segmentRounding) : rounding + segmentRounding;
        std::fill(seg + len, seg + n, Cplx32 {});
        // Out of place: the transform library needs no buffering of its own then.
        p.fft.Forward(work.spectrum, work.segment);
        Kernels::MagnitudeSquared(work.binPower.GetPtr(), work.spectrum.GetPtr(), n);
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
        rounding *= inv;
    }
    for (std::size_t k = 0; k < n; ++k)
        out[k] = out[k] > rounding ? out[k] : rounding;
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

    const int count = p.points[static_cast<std::size_t>(step)];
    const auto first = static_cast<std::size_t>(p.firstPoint[static_cast<std::size_t>(step)]);
    stepTrace.Resize(static_cast<std::size_t>(count));
    Plan& work = *plan_;
    work.levels.Resize(static_cast<std::size_t>(count));
    float* levels = work.levels.GetPtr();
    const double* power = stepPower.GetPtr();
    const std::int64_t* cellFirst = p.cellFirst.data() + first;
    const std::int64_t* cellLast = p.cellLast.data() + first;
    const double* cellPosition = p.cellPosition.data() + first;
    auto interpolated = [&](std::size_t j) {
        const double pos = cellPosition[j];
        const auto i0 = static_cast<std::size_t>(pos);
        const std::size_t i1 = std::min(i0 + 1, n - 1);
        const double t = pos - static_cast<double>(i0);
        return power[i0] * (1.0 - t) + power[i1] * t;
    };
    // One pass per detector, the detector's loop over each cell's bins inlined.
    const auto points = static_cast<std::size_t>(count);
    auto detect = [&](auto cell) {
        for (std::size_t j = 0; j < points; ++j) {
            const std::int64_t b0 = cellFirst[j], b1 = cellLast[j];
            levels[j] =
                static_cast<float>(b0 > b1 ? interpolated(j) : cell(power + b0, static_cast<std::size_t>(b1 - b0 + 1)));
        }
    };
    switch (detector) {
    case DETECTOR_PEAK:
        detect([](const double* x, std::size_t m) {
            double v = x[0];
            for (std::size_t b = 1; b < m; ++b)
                v = x[b] > v ? x[b] : v;
            return v;
        });
        break;
    case DETECTOR_NEGATIVE_PEAK:
        detect([](const double* x, std::size_t m) {
            double v = x[0];
            for (std::size_t b = 1; b < m; ++b)
                v = x[b] < v ? x[b] : v;
            return v;
        });
        break;
    case DETECTOR_AVERAGE:
        detect([](const double* x, std::size_t m) {
            double sum = 0;
            for (std::size_t b = 0; b < m; ++b)
                sum += x[b];
            return sum / static_cast<double>(m);
        });
        break;
    default:  // sample
        for (std::size_t j = 0; j < points; ++j)
            levels[j] = static_cast<float>(interpolated(j));
        break;
    }
    Kernels::PowerToDb(stepTrace.GetPtr(), levels, points, kFloorMilliwatt);
}

}  // namespace Numa
