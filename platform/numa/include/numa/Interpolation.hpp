#pragma once
// Interpolation of tables (x strictly increasing).
//
// Interpolate(out, x, y, xi) forms return a status: 0 on success,
// NUMA_ERR_SIZE when x and y differ in length or hold too few points,
// NUMA_ERR_ARGUMENT when x is not strictly increasing or holds NaN.
// Points outside the table are extrapolated with the end pieces.
#include <cstddef>
#include <vector>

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
//
// Build once, evaluate as often as needed: the table is copied into buffers the object
// keeps, so a reused object builds without allocating once it has seen a table as long,
// and a table on the same grid as the last reuses that grid's factorised system.
// Evaluation over ascending points walks the table with a moving index; points in any
// other order are found by bisection.
class Spline {
public:
    // 0 or a status as above; on failure the object holds no spline.
    int Build(const VecReal64& x, const VecReal64& y);
    int Build(const double* x, const double* y, std::size_t n);
    bool IsBuilt() const { return built_; }
    // The spline at xi; extrapolated with the end pieces. Requires a successful Build.
    double Eval(double xi) const;
    // out[k] = the spline at xi[k] for k < n.
    void Eval(double* out, const double* xi, std::size_t n) const;
    void Eval(VecReal64& out, const VecReal64& xi) const;

    // Build and evaluate in one call.
    int Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi);
    int Interpolate(VecReal32& out, const VecReal32& x, const VecReal32& y, const VecReal32& xi);
    int Interpolate(double& out, const VecReal64& x, const VecReal64& y, double xi);

private:
    double piece(std::size_t i, double xi) const;
    std::size_t find(double xi, std::size_t from) const;

    std::vector<double> x_, y_, m_;  // the table and its second derivatives
    // The grid's steps and their reciprocals, and its factorised system (elimination
    // factors, reciprocal pivots, upper diagonal over its pivot): kept while the grid
    // stays the same.
    std::vector<double> h_, invH_, sub_, diag_, sup_;
    std::vector<double> blockSub_, blockSup_;  // signed factor products within a sweep's blocks
    std::vector<double> d_;  // build scratch, kept for reuse
    bool factored_ = false;
    bool built_ = false;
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
