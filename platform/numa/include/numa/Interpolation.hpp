#pragma once
// Interpolation of tables (x strictly increasing).
//
// Interpolate(out, x, y, xi) forms return a status: 0 on success,
// NUMA_ERR_SIZE when x and y differ in length or hold too few points,
// NUMA_ERR_ARGUMENT when x is not strictly increasing or holds NaN.
// Points outside the table are extrapolated with the end pieces.
#include "numa/Vec.hpp"

namespace Numa {

// Piecewise straight lines; with two points, the straight line through them.
class Interpolation {
public:
    static double Interpolate(const VecReal64& x, const VecReal64& y, double xi);
    static float Interpolate(const VecReal32& x, const VecReal32& y, float xi);
    static int Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi);
};

// Cubic spline with not-a-knot ends (reproduces any cubic exactly); 3 points give the
// parabola through them, 2 the straight line.
class Spline {
public:
    int Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi);
    int Interpolate(VecReal32& out, const VecReal32& x, const VecReal32& y, const VecReal32& xi);
    int Interpolate(double& out, const VecReal64& x, const VecReal64& y, double xi);
};

// Shape-preserving piecewise cubic Hermite interpolation (monotone data stay monotone,
// no overshoot); slopes by the Fritsch-Carlson harmonic mean, three-point ends.
class CubicHermiteInterpolation {
public:
    int Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi);
    int Interpolate(VecReal32& out, const VecReal32& x, const VecReal32& y, const VecReal32& xi);
    int Interpolate(double& out, const VecReal64& x, const VecReal64& y, double xi);
};

}  // namespace Numa
