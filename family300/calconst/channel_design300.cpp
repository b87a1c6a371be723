/*
 * Works out filter lengths and index ranges on frequency grids, and fills in values outside a
 * measured band. The functions keep no state and hand results back by return value or reference.
 * ExtendToGrid takes an inclusive first and last index, the form BandIndices produces. Grids must
 * be sorted in rising order for the binary searches and spacings to hold.
 */
#include "family300/calconst/channel_design300.hpp"

#include <algorithm>
#include <cmath>

#include "numa/LeastSqrFit.hpp"
#include "numa/NumaException.hpp"

namespace KVX300_API::chdesign {

std::int32_t TapCount(bool lfMode, double sampleRate, double df, std::int32_t minTaps, std::int32_t maxTaps)
{
    const double ratio = sampleRate / df;
    if (!(ratio > 0))  // NaN, zero or negative
        return minTaps;
    // Capping here also keeps huge or infinite ratios away from the integer cast, which would be
    // undefined for them.
    if (ratio >= maxTaps)
        return maxTaps;
    // The modes differ at whole ratios: 101 gives 102, then 103 in IF mode, but stays 101 in LF
    // mode. At 100.5 both give 101.
    auto n = static_cast<std::int32_t>(lfMode ? std::ceil(ratio) : std::floor(ratio) + 1);
    if (n % 2 == 0)
        ++n;
    // The limits apply after the rounding to odd, so an even limit can be returned as it is.
    return std::clamp(n, minTaps, maxTaps);
}

double SmallestSpacing(const Numa::VecReal64& f)
{
    double df = 1e9;
    for (std::size_t k = 1; k < f.GetSize(); ++k)
        df = std::min(df, f[k] - f[k - 1]);
    return df;
}

// On the grid 0, 10, 20, 30, 40 the band 12 to 28 gives first = 1 and last = 3, the points 10 and
// 30. A limit lying exactly on a grid point selects that point. The negated test refuses NaN
// limits as well as reversed ones.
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

int ExtendToGrid(const Numa::VecReal64& grid, std::size_t first, std::size_t last, Numa::VecReal64& values)
{
    const std::size_t n = grid.GetSize();
    if (values.GetSize() != n || first > last || last >= n)
        return Numa::NUMA_ERR_SIZE;
    constexpr std::size_t kFitPoints = 10;
    const std::size_t bandPoints = last - first + 1;
    // A band of fewer than ten points is used whole, so neither fit reads values outside it.
    const std::size_t use = std::min(kFitPoints, bandPoints);
    const std::size_t order = std::min<std::size_t>(2, use);  // a band of one point gets a line
    Numa::VecReal64 x, y, at, fit;
    if (first > 0) {
        x.Import(grid.GetPtr() + first, use);
        y.Import(values.GetPtr() + first, use);
        at.Import(grid.GetPtr(), first);
        if (const int st = Numa::LeastSqrFit::PolyfitThrough(fit, x, y, order, grid[0], 0.0, at))
            return st;
        // Writes only below first, so the upper fit still sees the original band values. If that
        // second fit fails, the lower part has already been filled.
        std::copy(fit.begin(), fit.end(), values.begin());
    }
    if (last + 1 < n) {
        // The window ends at last: a band of 20 to 60 fits points 51 to 60 here, and 20 to 29 on
        // the lower side.
        x.Import(grid.GetPtr() + last + 1 - use, use);
        y.Import(values.GetPtr() + last + 1 - use, use);
        at.Import(grid.GetPtr() + last + 1, n - last - 1);
        if (const int st = Numa::LeastSqrFit::PolyfitThrough(fit, x, y, order, grid[n - 1], 0.0, at))
            return st;
        std::copy(fit.begin(), fit.end(), values.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
    return 0;
}

}  // namespace KVX300_API::chdesign
