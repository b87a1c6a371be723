#pragma once
// Arithmetic shared by the synthesizer frequency planners.
#include <cmath>

namespace KVX_API {

// Greatest common divisor of two reals by Euclid's remainders (exact for whole numbers
// that a double holds). Signs are ignored; 0 when either is not finite.
inline double GcdOfDoubles(double a, double b)
{
    if (!std::isfinite(a) || !std::isfinite(b))
        return 0.0;
    a = std::fabs(a);
    b = std::fabs(b);
    while (a != 0.0) {
        if (b == 0.0)
            return a;
        if (a > b)
            a = std::fmod(a, b);
        else
            b = std::fmod(b, a);
    }
    return b;
}

// The distance of `cf` to the nearer of the multiples of `spacing` below and above it, each
// multiple truncated to whole hertz.
inline double DistanceToNearestMultiple(double cf, double spacing)
{
    const double q = cf / spacing;
    const double hi = std::trunc(std::floor(q + 1) * spacing);
    const double lo = std::trunc(std::floor(q) * spacing);
    return std::fmin(std::fabs(hi - cf), std::fabs(lo - cf));
}

}  // namespace KVX_API
