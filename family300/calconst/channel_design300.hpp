#pragma once
// The grid arithmetic of the 300 family's correction-filter design, kept apart from the
// correction's state so it can be checked on its own.
#include <cstddef>
#include <cstdint>

#include "numa/Vec.hpp"

namespace KVX300_API::chdesign {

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

// Index of the point nearest to x (the first of equally near ones). f not empty.
std::size_t NearestIndex(const Numa::VecReal64& f, double x);

// Middle index of n points as the response normalisation uses it.
inline std::size_t Mid(std::size_t n) { return n / 2; }

// Fills values outside grid indices first..last (the band, whose values are kept) with
// quadratic least-squares fits that run to 0 at the grid's ends: below the band through
// the first grid point and the first ten band points, above it through the last ten
// band points and the last grid point. values has the grid's length. 0 or a Numa code.
int ExtendToGrid(const Numa::VecReal64& grid, std::size_t first, std::size_t last, Numa::VecReal64& values);

}  // namespace KVX300_API::chdesign
