#pragma once
// Spectrum over a span measured as one or more IQ acquisitions ("steps").
//
// Init plans the measurement: the trace has traceLength points spaced
// span / (traceLength - 1) from cf - span / 2. Spans up to the acquisition bandwidth
// are one step centred on cf; wider spans are cut into ceil(span / acqBandwidth) steps,
// each taking a contiguous run of trace points and centred on them. Every step is an IQ
// block at sampleRate (complex samples per second) of stepSamples samples: `averages`
// windowed FFTs of fftSize points (back to back, or half-overlapped).
//
// Resolution bandwidth: fftSize is the smallest 2-3-5 smooth length with
// ENBW(window) * sampleRate / fftSize <= rbw, so the actual RBW is at most the requested
// one unless the size limits bind. Video bandwidth: the FFT powers of a step are
// averaged over round(actualRBW / vbw) segments (1 when vbw is 0); actual VBW =
// actual RBW / averages.
//
// Levels: IQ in volts (peak), a tone A e^{j w t} reads 10 log10(A^2 / (2 * 50 ohm) / 1 mW)
// dBm at its frequency, within the window's scalloping loss. The transform runs in single
// precision: a bin reads at least the rounding level of its segments (their energy times
// the square of float's unit roundoff), never zero power from a block holding a signal.
//
// Detectors (Apply2) over the FFT bins that fall inside a trace point's cell
// [f - step/2, f + step/2): peak (largest), average (power mean), sample (the power
// interpolated at f), negative peak (smallest). A cell holding no bin (points denser than
// bins) takes the interpolated power whatever the detector.
//
// Not thread-safe: one instance per measurement; callers serialise Init and Apply.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "numa/Vec.hpp"

namespace Numa {

class Window;

enum SpectrumDetector : int {
    DETECTOR_PEAK = 1,
    DETECTOR_AVERAGE = 2,
    DETECTOR_SAMPLE = 4,
    DETECTOR_NEGATIVE_PEAK = 5,
};

class SteppedSpectrum {
public:
    // Size limits of one FFT.
    static constexpr std::size_t kMinFFTSize = 16;
    static constexpr std::size_t kMaxFFTSize = std::size_t {1} << 22;
    // Default and largest number of averaged segments per step.
    static constexpr int kMaxAverages = 1024;

    SteppedSpectrum();
    ~SteppedSpectrum();
    SteppedSpectrum(const SteppedSpectrum&) = delete;
    SteppedSpectrum& operator=(const SteppedSpectrum&) = delete;

    // Plans a measurement; outputs one entry per step. Throws NumaException (argument)
    // for span <= 0, rbw <= 0, traceLength < 2, acqBandwidth <= 0,
    // sampleRate < acqBandwidth, an unknown window or detector, vbw < 0 or
    // maxAverages < 0. minFFTSize (0: kMinFFTSize) raises the smallest FFT;
    // maxAverages (0: kMaxAverages) caps the video averaging; settingsOnly plans without
    // preparing the processing (the instance can then only report), halfOverlap
    // overlaps consecutive segments by half. stepDetector is how Apply1 combines the
    // segments' powers: DETECTOR_PEAK keeps the largest per bin, any other the mean
    // (the video filter). On a throw the previous plan is kept.
    void Init(VecReal64& stepFrequencies, VecReal64& stepBandwidths, VecInt32& stepPoints, VecInt32& stepSamples,
              double& actualRBW, double& actualVBW, double span, double cf, double rbw, int window, int traceLength,
              double acqBandwidth, double sampleRate, int minFFTSize, int stepDetector, bool settingsOnly, double vbw,
              int maxAverages, bool halfOverlap);

    bool IsPlanned() const noexcept { return stepCount_ > 0; }
    int GetStepCount() const noexcept { return stepCount_; }
    // Samples per segment: the window's length, which sets the RBW.
    std::size_t GetFFTSize() const noexcept { return fftSize_; }
    // Bins of Apply1's output: the segment zero-padded so that the trace points fall on
    // bins where the sample rate is a whole multiple of the trace's point spacing, and
    // at least two bins lie in every trace point's cell otherwise. A tone between two
    // coarse bins would lose the window's scalloping and show up at the neighbouring point.
    std::size_t GetTransformSize() const noexcept { return transformSize_; }
    int GetAverages() const noexcept { return averages_; }

    // The step's power per transform bin (mW, GetTransformSize() bins centred: index
    // transformSize/2 is the step's centre). iq must hold at least the step's sample count (extra samples are ignored).
    // detector: how segments combine (see Init). Throws NumaException for a step out of
    // range, short input, or an instance planned settings-only or not at all.
    void Apply1(VecReal64& stepPower, const VecCplx32& iq, int step, int detector) const;
    // The step's trace points in dBm (stepPoints[step] values) from Apply1's output.
    void Apply2(VecReal32& stepTrace, const VecReal64& stepPower, int step, int detector) const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
    int stepCount_ = 0;
    std::size_t fftSize_ = 0;
    std::size_t transformSize_ = 0;
    int averages_ = 0;
};

}  // namespace Numa
