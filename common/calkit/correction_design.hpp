#pragma once
// The steps of a channel-correction filter design that both families take: the grid
// arithmetic of a frequency-sampling design, the minimum phase of a magnitude response,
// the correction's spectrum on the tap grid, its taps and their level, and the filter
// that applies them to IQ records. Kept apart from any correction's state so each step
// can be checked on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "numa/FIRFilter.hpp"
#include "numa/Interpolation.hpp"
#include "numa/Vec.hpp"

namespace KVX_API::chdesign {

// Number of taps of a frequency-sampling design whose response is known every df Hz:
// IF mode floor(sampleRate/df) + 1, LF mode ceil(sampleRate/df), made odd, then held
// to minTaps..maxTaps.
std::int32_t TapCount(bool lfMode, double sampleRate, double df, std::int32_t minTaps, std::int32_t maxTaps);

// The smallest spacing of neighbouring points (1e9 for fewer than two points).
double SmallestSpacing(const Numa::VecReal64& f);

// The part of a sorted grid g covering [lo, hi] with one point to spare on each side:
// from the point before the first one above lo to the point after the last one below
// hi, clipped to the grid. False when no such range exists.
bool BandIndices(const Numa::VecReal64& g, double lo, double hi, std::size_t& first, std::size_t& last);

// The points first..last of a sorted grid g that enclose [lo, hi] with one point to
// spare: g[first] <= lo and g[last] >= hi, the nearest such. False (nothing read past g)
// when g does not reach lo or hi.
bool EnclosingIndices(const Numa::VecReal64& g, double lo, double hi, std::size_t& first, std::size_t& last);

// The band first..last of a grid of n points widened by `points` on each side, but kept
// off the grid's first and last point (their values stay those of the extension to 0).
// False, nothing changed, for a grid of fewer than 3 points or a band outside it.
bool WidenInsideGrid(std::size_t n, std::size_t points, std::size_t& first, std::size_t& last);

// Index of the point nearest to x (the first of equally near ones). f not empty.
std::size_t NearestIndex(const Numa::VecReal64& f, double x);

// Middle index of n points as the response normalisation uses it.
inline std::size_t Mid(std::size_t n) { return n / 2; }

// The elements first..last of v.
Numa::VecReal64 Slice(const Numa::VecReal64& v, std::size_t first, std::size_t last);

// Band points each end fit of ExtendToGrid takes (fewer when the band is shorter).
inline constexpr std::size_t kEdgeFitPoints = 10;

// Fills values outside grid indices first..last (the band, whose values are kept) with
// quadratic least-squares fits that run to 0 at the grid's ends: below the band through
// the first grid point and the first ten band points, above it through the last ten
// band points and the last grid point. values has the grid's length. 0 or a Numa code.
int ExtendToGrid(const Numa::VecReal64& grid, std::size_t first, std::size_t last, Numa::VecReal64& values);

// The caller's workspace for MinimumPhaseOf, kept from design to design. The step is
// linear in the magnitude and a design mostly meets the same frequencies again: a short
// table met a second time gets the whole step as one matrix (its columns the phases of
// the table's unit magnitudes), far cheaper than the splines and transforms it stands
// for. Longer tables keep the splines, each with its grid's factorised system.
class MinimumPhaseWork {
public:
    // A table of n points gets a matrix when n * n <= kMatrixCost * (half + 1): its
    // product then costs less than the steps over the grid.
    static constexpr std::size_t kMatrixCost = 32;
    // True when the table last seen has its matrix made.
    bool HasMatrix() const { return !matrix_.empty(); }

private:
    friend int MinimumPhaseOf(const Numa::VecReal64&, const Numa::VecReal64&, std::size_t, Numa::VecReal64&,
                              MinimumPhaseWork&);
    Numa::Spline toGrid_, fromGrid_;  // the frequencies, and the equally spaced points
    Numa::VecReal64 freqs_;  // the table last seen, and its half
    std::size_t half_ = 0;
    std::vector<double> matrix_;  // column-major, points by points; empty when not (yet) made
};

// The minimum phase (radians) at freqs of a magnitude response given in dB there: the
// response resampled on half + 1 equally spaced points from the first to the last
// frequency, mirrored round the circle of 2 * half points. 0 or a Numa code.
int MinimumPhaseOf(const Numa::VecReal64& freqs, const Numa::VecReal64& magnitudeDb, std::size_t half,
                   Numa::VecReal64& phase, MinimumPhaseWork& work);
int MinimumPhaseOf(const Numa::VecReal64& freqs, const Numa::VecReal64& magnitudeDb, std::size_t half,
                   Numa::VecReal64& phase);

// Real and imaginary parts of a response given as magnitude (dB) and phase (radians).
void ToRealImag(const Numa::VecReal64& magDb, const Numa::VecReal64& phase, Numa::VecReal64& re, Numa::VecReal64& im);

// The correction's spectrum on the grid of `taps` points (taps odd) spaced
// sampleRate / taps about 0 Hz: the design response (re, im at freqs) interpolated over
// the band of `bandwidth` (the whole grid when it reaches the sample rate), extended to
// 0 at the grid's ends. 0 or a Numa code.
// `spline` is the caller's workspace.
int DesignSpectrum(std::int32_t taps, double sampleRate, double bandwidth, const Numa::VecReal64& freqs,
                   const Numa::VecReal64& re, const Numa::VecReal64& im, Numa::VecCplx64& spectrum,
                   Numa::Spline& spline);
int DesignSpectrum(std::int32_t taps, double sampleRate, double bandwidth, const Numa::VecReal64& freqs,
                   const Numa::VecReal64& re, const Numa::VecReal64& im, Numa::VecCplx64& spectrum);

// The centred grid of `taps` points (taps odd) spaced sampleRate / taps, point
// (taps - 1)/2 at 0 Hz.
void TapGrid(std::int32_t taps, double sampleRate, Numa::VecReal64& grid);

// The correction's spectrum on a tap grid: the design response (re, im at freqs)
// interpolated at the grid points first..last (the band), extended to 0 at the grid's
// ends. 0 or a Numa code. DesignSpectrum is TapGrid, BandIndices and this.
int SpectrumOnGrid(const Numa::VecReal64& grid, std::size_t first, std::size_t last, const Numa::VecReal64& freqs,
                   const Numa::VecReal64& re, const Numa::VecReal64& im, Numa::VecCplx64& spectrum,
                   Numa::Spline& spline);

// The level a correction folds into its taps: the response (magDb minus its external
// share extDb, point by point; extDb may be shorter, the rest counts as 0 dB) as a
// voltage ratio at -offset over the same at 0 Hz. freqs sorted. work and spline are the
// caller's workspaces. 0, or a Numa code when the table is too short or the level is not
// a finite positive ratio.
int LevelAtOffset(const Numa::VecReal64& freqs, const Numa::VecReal64& magDb, const Numa::VecReal64& extDb,
                  double offset, double& level, Numa::Spline& spline, Numa::VecReal64& work);

// The points of a sorted table a cubic spline needs to give its value anywhere in [lo, hi]
// to double precision: the points covering [lo, hi] and kSplineReach more on each side (a
// data point's pull on the spline falls by about 3.7 times a point, so farther ones
// change nothing). False when the table is empty or lo > hi.
inline constexpr std::size_t kSplineReach = 32;
bool SplineWindow(const Numa::VecReal64& x, double lo, double hi, std::size_t& first, std::size_t& last);

// Taps of a centred spectrum (grid point (N-1)/2 at 0 Hz, N odd): to transform order,
// inverse transform, and back so that the middle tap is time zero.
Numa::VecCplx64 TapsOf(const Numa::VecCplx64& centred);

// Scales taps so that the magnitude of their sum is `level`. NUMA_ERR_NUMERIC (taps
// unchanged) when the sum is zero or not finite.
int NormaliseLevel(Numa::VecCplx64& taps, double level);

// The FFT path of a correction on IQ records: the taps loaded into a streaming FIR
// filter with the record's level riding in them, which saves a pass over long records.
class TapFilter {
public:
    // New taps, loaded at level 1.
    void SetTaps(const Numa::VecCplx64& taps);
    std::size_t GetNumTaps() const { return taps_.GetSize(); }
    // out gets in filtered with the taps times level, from input sample
    // delay + (taps - 1)/2 on and in.size - 2 * delay samples long (in holds at least
    // 2 * delay samples).
    void Apply(Numa::VecCplx32& out, const Numa::VecCplx32& in, std::size_t delay, double level);

private:
    Numa::VecCplx64 taps_;
    Numa::SFIRFilter fir_;
    double loadedLevel_ = 1.0;
};

}  // namespace KVX_API::chdesign
