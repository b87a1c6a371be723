#include "common/calkit/correction_design.hpp"

#include <algorithm>
#include <cmath>

#include "numa/DSPUtils.hpp"
#include "numa/FFT.hpp"
#include "numa/Interpolation.hpp"
#include "numa/Kernels.hpp"
#include "numa/LeastSqrFit.hpp"
#include "numa/MinimumPhase.hpp"
#include "numa/NumaException.hpp"
#include "numa/UnitConversion.hpp"

namespace KVX_API::chdesign {

namespace {

constexpr double kDbPerNeper = 8.68588963806504;

}  // namespace

std::int32_t TapCount(bool lfMode, double sampleRate, double df, std::int32_t minTaps, std::int32_t maxTaps)
{
    const double ratio = sampleRate / df;
    if (!(ratio > 0))  // NaN, zero or negative
        return minTaps;
    if (ratio >= maxTaps)
        return maxTaps;
    auto n = static_cast<std::int32_t>(lfMode ? std::ceil(ratio) : std::floor(ratio) + 1);
    if (n % 2 == 0)
        ++n;
    return std::clamp(n, minTaps, maxTaps);
}

double SmallestSpacing(const Numa::VecReal64& f)
{
    double df = 1e9;
    for (std::size_t k = 1; k < f.GetSize(); ++k)
        df = std::min(df, f[k] - f[k - 1]);
    return df;
}

bool BandIndices(const Numa::VecReal64& g, double lo, double hi, std::size_t& first, std::size_t& last)
{
    const std::size_t n = g.GetSize();
    if (n == 0 || !(lo <= hi))
        return false;
    const double* above = std::upper_bound(g.begin(), g.end(), lo);  // first element > lo
    first = above == g.begin() ? 0 : static_cast<std::size_t>(above - g.begin()) - 1;
    const double* below = std::lower_bound(g.begin(), g.end(), hi);  // one past the last element < hi
    last = std::min(static_cast<std::size_t>(below - g.begin()), n - 1);
    return first <= last;
}

bool EnclosingIndices(const Numa::VecReal64& g, double lo, double hi, std::size_t& first, std::size_t& last)
{
    const std::size_t n = g.GetSize();
    if (n == 0 || !(lo <= hi) || !(g[0] <= lo) || !(g[n - 1] >= hi))
        return false;
    return BandIndices(g, lo, hi, first, last);
}

bool WidenInsideGrid(std::size_t n, std::size_t points, std::size_t& first, std::size_t& last)
{
    if (n < 3 || first > last || last >= n)
        return false;
    first = first > points + 1 ? first - points : 1;
    last = std::min(last + points, n - 2);
    return first <= last;
}

std::size_t NearestIndex(const Numa::VecReal64& f, double x)
{
    std::size_t best = 0;
    double bestDist = std::fabs(f[0] - x);
    for (std::size_t k = 1; k < f.GetSize(); ++k) {
        const double d = std::fabs(f[k] - x);
        if (d < bestDist) {
            best = k;
            bestDist = d;
        }
    }
    return best;
}

Numa::VecReal64 Slice(const Numa::VecReal64& v, std::size_t first, std::size_t last)
{
    return Numa::VecReal64(v.GetPtr() + first, last - first + 1);
}

int ExtendToGrid(const Numa::VecReal64& grid, std::size_t first, std::size_t last, Numa::VecReal64& values)
{
    const std::size_t n = grid.GetSize();
    if (values.GetSize() != n || first > last || last >= n)
        return Numa::NUMA_ERR_SIZE;
    const std::size_t bandPoints = last - first + 1;
    const std::size_t use = std::min(kEdgeFitPoints, bandPoints);
    const std::size_t order = std::min<std::size_t>(2, use);  // a band of one point gets a line
    // This thread's buffers, kept from design to design.
    thread_local Numa::VecReal64 x, y, at, fit;
    if (first > 0) {
        x.Import(grid.GetPtr() + first, use);
        y.Import(values.GetPtr() + first, use);
        at.Import(grid.GetPtr(), first);
        if (const int st = Numa::LeastSqrFit::PolyfitThrough(fit, x, y, order, grid[0], 0.0, at))
            return st;
        std::copy(fit.begin(), fit.end(), values.begin());
    }
    if (last + 1 < n) {
        x.Import(grid.GetPtr() + last + 1 - use, use);
        y.Import(values.GetPtr() + last + 1 - use, use);
        at.Import(grid.GetPtr() + last + 1, n - last - 1);
        if (const int st = Numa::LeastSqrFit::PolyfitThrough(fit, x, y, order, grid[n - 1], 0.0, at))
            return st;
        std::copy(fit.begin(), fit.end(), values.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
    return 0;
}

bool SplineWindow(const Numa::VecReal64& x, double lo, double hi, std::size_t& first, std::size_t& last)
{
    if (!BandIndices(x, lo, hi, first, last))
        return false;
    first = first > kSplineReach ? first - kSplineReach : 0;
    last = std::min(last + kSplineReach, x.GetSize() - 1);
    return true;
}

namespace {

// MinimumPhaseOf step by step: onto the equally spaced points, the phase of the circle,
// and back.
int minimumPhaseSteps(const Numa::VecReal64& freqs, const Numa::VecReal64& magnitudeDb, std::size_t half,
                      Numa::VecReal64& phase, Numa::Spline& toGrid, Numa::Spline& fromGrid)
{
    const std::size_t n = freqs.GetSize();
    // The equally spaced points and the level on them: buffers of this thread, kept from
    // design to design so that a redesign allocates nothing for them.
    thread_local Numa::VecReal64 grid, level;
    grid.Ramp(half + 1, freqs[0], (freqs[n - 1] - freqs[0]) / static_cast<double>(half));
    if (const int st = toGrid.Interpolate(level, freqs, magnitudeDb, grid))
        return st;
    level /= kDbPerNeper;
    // The real log-magnitude of the whole circle is the half and its mirror: its phase
    // over the half, in place.
    Numa::MinimumPhase().ApplyMirrored(level, level);
    return fromGrid.Interpolate(phase, grid, level, freqs);
}

}  // namespace

int MinimumPhaseOf(const Numa::VecReal64& freqs, const Numa::VecReal64& magnitudeDb, std::size_t half,
                   Numa::VecReal64& phase)
{
    MinimumPhaseWork work;
    return MinimumPhaseOf(freqs, magnitudeDb, half, phase, work);
}

int MinimumPhaseOf(const Numa::VecReal64& freqs, const Numa::VecReal64& magnitudeDb, std::size_t half,
                   Numa::VecReal64& phase, MinimumPhaseWork& work)
{
    const std::size_t n = freqs.GetSize();
    if (n < 2 || magnitudeDb.GetSize() != n || half < 1)
        return Numa::NUMA_ERR_SIZE;
    const bool seen =
        work.half_ == half && work.freqs_.GetSize() == n && std::equal(freqs.begin(), freqs.end(), work.freqs_.begin());
    if (!seen) {
        // A table met once is taken step by step; its matrix waits until it comes again.
        work.matrix_.clear();
        work.freqs_.Resize(0);
        if (const int st = minimumPhaseSteps(freqs, magnitudeDb, half, phase, work.toGrid_, work.fromGrid_))
            return st;
        work.freqs_ = freqs;
        work.half_ = half;
        return 0;
    }
    if (work.matrix_.empty()) {
        if (n * n > MinimumPhaseWork::kMatrixCost * (half + 1))
            return minimumPhaseSteps(freqs, magnitudeDb, half, phase, work.toGrid_, work.fromGrid_);
        work.matrix_.resize(n * n);
        Numa::VecReal64 unit(n, 0.0), column;
        for (std::size_t j = 0; j < n; ++j) {
            unit[j] = 1.0;
            if (minimumPhaseSteps(freqs, unit, half, column, work.toGrid_, work.fromGrid_) != 0 ||
                column.GetSize() != n) {
                work.matrix_.clear();
                return minimumPhaseSteps(freqs, magnitudeDb, half, phase, work.toGrid_, work.fromGrid_);
            }
            std::copy(column.begin(), column.end(), work.matrix_.begin() + static_cast<std::ptrdiff_t>(j * n));
            unit[j] = 0.0;
        }
    }
    // The splines refuse what is not finite; so does the matrix.
    if (!std::all_of(magnitudeDb.begin(), magnitudeDb.end(), [](double v) { return std::isfinite(v); }))
        return Numa::NUMA_ERR_ARGUMENT;
    // Into this thread's buffer first: phase may be the magnitude.
    thread_local Numa::VecReal64 product;
    product.Resize(n);
    Numa::Kernels::MatrixTimesVector(product.GetPtr(), work.matrix_.data(), magnitudeDb.GetPtr(), n, n);
    phase.Import(product.GetPtr(), n);
    return 0;
}

void ToRealImag(const Numa::VecReal64& magDb, const Numa::VecReal64& phase, Numa::VecReal64& re, Numa::VecReal64& im)
{
    re.Resize(magDb.GetSize());
    im.Resize(magDb.GetSize());
    Numa::Kernels::PolarFromDb(re.GetPtr(), im.GetPtr(), magDb.GetPtr(), phase.GetPtr(), magDb.GetSize());
}

int DesignSpectrum(std::int32_t taps, double sampleRate, double bandwidth, const Numa::VecReal64& freqs,
                   const Numa::VecReal64& re, const Numa::VecReal64& im, Numa::VecCplx64& spectrum)
{
    Numa::Spline spline;
    return DesignSpectrum(taps, sampleRate, bandwidth, freqs, re, im, spectrum, spline);
}

void TapGrid(std::int32_t taps, double sampleRate, Numa::VecReal64& grid)
{
    const auto n = static_cast<std::size_t>(std::max(taps, 0));
    const std::size_t h = n == 0 ? 0 : (n - 1) / 2;
    grid.Resize(n);
    for (std::size_t k = 0; k < n; ++k)
        grid[k] = (static_cast<double>(k) - static_cast<double>(h)) * sampleRate / static_cast<double>(n);
}

int SpectrumOnGrid(const Numa::VecReal64& grid, std::size_t first, std::size_t last, const Numa::VecReal64& freqs,
                   const Numa::VecReal64& re, const Numa::VecReal64& im, Numa::VecCplx64& spectrum,
                   Numa::Spline& spline)
{
    const std::size_t n = grid.GetSize();
    if (first > last || last >= n)
        return Numa::NUMA_ERR_SIZE;
    // The band's values go straight into their place on the grid.
    const std::size_t bandPoints = last - first + 1;
    // Every point is written below (the band here, the rest by the edge fits); the
    // buffers are this thread's, kept from design to design.
    thread_local Numa::VecReal64 fullRe, fullIm;
    fullRe.Resize(n);
    fullIm.Resize(n);
    if (const int st = spline.Build(freqs, re))
        return st;
    spline.Eval(fullRe.GetPtr() + first, grid.GetPtr() + first, bandPoints);
    if (const int st = spline.Build(freqs, im))
        return st;
    spline.Eval(fullIm.GetPtr() + first, grid.GetPtr() + first, bandPoints);
    if (const int st = ExtendToGrid(grid, first, last, fullRe))
        return st;
    if (const int st = ExtendToGrid(grid, first, last, fullIm))
        return st;
    spectrum.Resize(n);
    for (std::size_t k = 0; k < n; ++k)
        spectrum[k] = Numa::Cplx64(fullRe[k], fullIm[k]);
    return 0;
}

int DesignSpectrum(std::int32_t taps, double sampleRate, double bandwidth, const Numa::VecReal64& freqs,
                   const Numa::VecReal64& re, const Numa::VecReal64& im, Numa::VecCplx64& spectrum,
                   Numa::Spline& spline)
{
    if (taps < 1)
        return Numa::NUMA_ERR_ARGUMENT;
    thread_local Numa::VecReal64 grid;  // this thread's, kept from design to design
    TapGrid(taps, sampleRate, grid);
    // A bandwidth at or beyond the sample rate uses the whole grid.
    std::size_t first = 0, last = 0;
    if (!BandIndices(grid, -bandwidth / 2, bandwidth / 2, first, last))
        return Numa::NUMA_ERR_ARGUMENT;
    return SpectrumOnGrid(grid, first, last, freqs, re, im, spectrum, spline);
}

int LevelAtOffset(const Numa::VecReal64& freqs, const Numa::VecReal64& magDb, const Numa::VecReal64& extDb,
                  double offset, double& level, Numa::Spline& spline, Numa::VecReal64& work)
{
    if (magDb.GetSize() != freqs.GetSize() || freqs.GetSize() < 2)
        return Numa::NUMA_ERR_SIZE;
    // One spline through the points round the offset and 0 Hz gives both values.
    std::size_t first = 0, last = 0;
    if (!SplineWindow(freqs, std::min(-offset, 0.0), std::max(-offset, 0.0), first, last))
        return Numa::NUMA_ERR_SIZE;
    work.Resize(last - first + 1);
    for (std::size_t k = first; k <= last; ++k)
        work[k - first] = magDb[k] - (k < extDb.GetSize() ? extDb[k] : 0.0);
    Numa::Kernels::DbToVoltageRatio(work.GetPtr(), work.GetPtr(), work.GetSize());
    if (const int st = spline.Build(freqs.GetPtr() + first, work.GetPtr(), work.GetSize()))
        return st;
    const double ratio = spline.Eval(-offset) / spline.Eval(0.0);
    if (!std::isfinite(ratio) || !(ratio > 0))
        return Numa::NUMA_ERR_NUMERIC;
    level = ratio;
    return 0;
}

Numa::VecCplx64 TapsOf(const Numa::VecCplx64& centred)
{
    // 0 Hz to the first bin, the inverse transform in place, and the taps centred: one
    // buffer of this thread's and the taps' own.
    thread_local Numa::VecCplx64 bins;
    Numa::DSPUtils::IFFTShift(bins, centred);
    Numa::FT::Inverse(bins, bins);
    Numa::VecCplx64 t;
    Numa::DSPUtils::FFTShift(t, bins);
    return t;
}

int NormaliseLevel(Numa::VecCplx64& taps, double level)
{
    const double sum = std::abs(taps.Sum());
    if (!(sum > 0) || !std::isfinite(sum))
        return Numa::NUMA_ERR_NUMERIC;
    taps *= Numa::Cplx64(level / sum, 0.0);
    return 0;
}

void TapFilter::SetTaps(const Numa::VecCplx64& taps)
{
    taps_ = taps;
    fir_.SetTaps(taps_);
    loadedLevel_ = 1.0;
}

void TapFilter::Apply(Numa::VecCplx32& out, const Numa::VecCplx32& in, std::size_t delay, double level)
{
    if (level != loadedLevel_) {
        fir_.SetTaps(taps_ * Numa::Cplx64(level, 0.0));
        loadedLevel_ = level;
    }
    const std::size_t start = delay + (taps_.GetSize() - 1) / 2;
    const std::size_t n = in.GetSize() - 2 * delay;
    if (start < taps_.GetSize() - 1 || start + n > in.GetSize()) {
        // Too short a delay for the taps: the first or last outputs reach past the record.
        fir_.Apply(out, in, true);
        out.Truncate(start, std::min(n, out.GetSize() - std::min(start, out.GetSize())));
        return;
    }
    // Every output wanted has its whole input in the record: they are computed straight
    // into out, none that would be dropped and no pass to move them.
    const std::size_t from = start - (taps_.GetSize() - 1);  // the first output's oldest input sample
    if (&out != &in)
        out.Resize(n);
    fir_.ApplyValid(out.GetPtr(), in.GetPtr() + from, n);
    out.Truncate(0, n);
}

}  // namespace KVX_API::chdesign
