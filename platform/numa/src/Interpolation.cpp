#include "numa/Interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Numa {

namespace {

int checkTable(const VecReal64& x, const VecReal64& y, std::size_t minPoints)
{
    if (x.GetSize() != y.GetSize() || x.GetSize() < minPoints)
        return NUMA_ERR_SIZE;
    for (std::size_t k = 0; k < x.GetSize(); ++k)
        if (!std::isfinite(x[k]) || !std::isfinite(y[k]))
            return NUMA_ERR_ARGUMENT;
    for (std::size_t k = 1; k < x.GetSize(); ++k)
        if (!(x[k] > x[k - 1]))
            return NUMA_ERR_ARGUMENT;
    return 0;
}

// Interval i with x[i] <= xi < x[i+1], clamped to the end intervals.
std::size_t interval(const VecReal64& x, double xi)
{
    const std::size_t n = x.GetSize();
    auto it = std::upper_bound(x.begin(), x.end(), xi);
    std::size_t i = static_cast<std::size_t>(it - x.begin());
    i = i == 0 ? 0 : i - 1;
    return std::min(i, n - 2);
}

VecReal64 toDouble(const VecReal32& v)
{
    VecReal64 r;
    r.Import(v.GetPtr(), v.GetSize());
    return r;
}

// Piecewise cubic from values and second derivatives.
struct SplineTable {
    const VecReal64* x;
    const VecReal64* y;
    std::vector<double> m;
    double eval(double xi) const
    {
        const std::size_t i = interval(*x, xi);
        const double x0 = (*x)[i], x1 = (*x)[i + 1], h = x1 - x0;
        const double a = x1 - xi, b = xi - x0;
        return m[i] * a * a * a / (6 * h) + m[i + 1] * b * b * b / (6 * h) + ((*y)[i] / h - m[i] * h / 6) * a +
            ((*y)[i + 1] / h - m[i + 1] * h / 6) * b;
    }
};

int buildSpline(SplineTable& s, const VecReal64& x, const VecReal64& y)
{
    if (int st = checkTable(x, y, 2))
        return st;
    s.x = &x;
    s.y = &y;
    const std::size_t n = x.GetSize();
    s.m.assign(n, 0.0);
    if (n == 2)
        return 0;
    std::vector<double> h(n - 1), d(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = x[i + 1] - x[i];
        d[i] = (y[i + 1] - y[i]) / h[i];
    }
    if (n == 3) {  // the parabola through the three points
        const double a = (d[1] - d[0]) / (x[2] - x[0]);
        s.m.assign(3, 2 * a);
        return 0;
    }
    // Interior equations for M1 .. M(n-2), with not-a-knot ends substituted.
    const std::size_t m = n - 2;
    std::vector<double> sub(m, 0.0), diag(m), sup(m, 0.0), rhs(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = k + 1;
        sub[k] = h[i - 1];
        diag[k] = 2 * (h[i - 1] + h[i]);
        sup[k] = h[i];
        rhs[k] = 6 * (d[i] - d[i - 1]);
    }
    // M0 = ((h0+h1) M1 - h0 M2) / h1
    diag[0] += h[0] * (h[0] + h[1]) / h[1];
    sup[0] -= h[0] * h[0] / h[1];
    // M(n-1) = ((h(n-3)+h(n-2)) M(n-2) - h(n-2) M(n-3)) / h(n-3)
    const double ha = h[n - 3], hb = h[n - 2];
    diag[m - 1] += hb * (ha + hb) / ha;
    sub[m - 1] -= hb * hb / ha;
    // Thomas algorithm.
    for (std::size_t k = 1; k < m; ++k) {
        if (diag[k - 1] == 0)
            return NUMA_ERR_NUMERIC;
        const double f = sub[k] / diag[k - 1];
        diag[k] -= f * sup[k - 1];
        rhs[k] -= f * rhs[k - 1];
    }
    if (diag[m - 1] == 0)
        return NUMA_ERR_NUMERIC;
    std::vector<double> M(m);
    M[m - 1] = rhs[m - 1] / diag[m - 1];
    for (std::size_t k = m - 1; k-- > 0;)
        M[k] = (rhs[k] - sup[k] * M[k + 1]) / diag[k];
    for (std::size_t k = 0; k < m; ++k)
        s.m[k + 1] = M[k];
    s.m[0] = ((h[0] + h[1]) * s.m[1] - h[0] * s.m[2]) / h[1];
    s.m[n - 1] = ((ha + hb) * s.m[n - 2] - hb * s.m[n - 3]) / ha;
    for (double v : s.m)
        if (!std::isfinite(v))
            return NUMA_ERR_NUMERIC;
    return 0;
}

// Shape-preserving slopes (Fritsch-Carlson).
struct HermiteTable {
    const VecReal64* x;
    const VecReal64* y;
    std::vector<double> slope;
    double eval(double xi) const
    {
        const std::size_t i = interval(*x, xi);
        const double h = (*x)[i + 1] - (*x)[i];
        const double t = (xi - (*x)[i]) / h;
        const double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * (*y)[i] + (t3 - 2 * t2 + t) * h * slope[i] + (-2 * t3 + 3 * t2) * (*y)[i + 1] +
            (t3 - t2) * h * slope[i + 1];
    }
};

double sgn(double v) { return (v > 0) - (v < 0); }

double endSlope(double h0, double h1, double d0, double d1)
{
    double s = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
    if (sgn(s) != sgn(d0))
        s = 0;
    else if (sgn(d0) != sgn(d1) && std::fabs(s) > std::fabs(3 * d0))
        s = 3 * d0;
    return s;
}

int buildHermite(HermiteTable& t, const VecReal64& x, const VecReal64& y)
{
    if (int st = checkTable(x, y, 2))
        return st;
    t.x = &x;
    t.y = &y;
    const std::size_t n = x.GetSize();
    std::vector<double> h(n - 1), d(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = x[i + 1] - x[i];
        d[i] = (y[i + 1] - y[i]) / h[i];
    }
    t.slope.assign(n, 0.0);
    if (n == 2) {
        t.slope[0] = t.slope[1] = d[0];
        return 0;
    }
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if (sgn(d[k - 1]) * sgn(d[k]) > 0) {
            const double w1 = 2 * h[k] + h[k - 1], w2 = h[k] + 2 * h[k - 1];
            t.slope[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k]);
        }
    }
    t.slope[0] = endSlope(h[0], h[1], d[0], d[1]);
    t.slope[n - 1] = endSlope(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
    return 0;
}

template <typename Table, typename Build>
int evalAll(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi, Build build)
{
    Table t;
    if (int st = build(t, x, y))
        return st;
    VecReal64 r(xi.GetSize());
    for (std::size_t k = 0; k < xi.GetSize(); ++k)
        r[k] = t.eval(xi[k]);
    out = std::move(r);
    return 0;
}

}  // namespace

// ---- Interpolation -----------------------------------------------------------------

double Interpolation::Interpolate(const VecReal64& x, const VecReal64& y, double xi)
{
    NUMA_REQUIRE(checkTable(x, y, 2) == 0, NUMA_ERR_ARGUMENT, "Interpolation: invalid table");
    const std::size_t i = interval(x, xi);
    return y[i] + (y[i + 1] - y[i]) * (xi - x[i]) / (x[i + 1] - x[i]);
}
float Interpolation::Interpolate(const VecReal32& x, const VecReal32& y, float xi)
{
    return static_cast<float>(Interpolate(toDouble(x), toDouble(y), static_cast<double>(xi)));
}
int Interpolation::Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi)
{
    if (int st = checkTable(x, y, 2))
        return st;
    VecReal64 r(xi.GetSize());
    for (std::size_t k = 0; k < xi.GetSize(); ++k) {
        const std::size_t i = interval(x, xi[k]);
        r[k] = y[i] + (y[i + 1] - y[i]) * (xi[k] - x[i]) / (x[i + 1] - x[i]);
    }
    out = std::move(r);
    return 0;
}

// ---- Spline ------------------------------------------------------------------------

int Spline::Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi)
{
    return evalAll<SplineTable>(out, x, y, xi, buildSpline);
}
int Spline::Interpolate(VecReal32& out, const VecReal32& x, const VecReal32& y, const VecReal32& xi)
{
    VecReal64 r;
    const VecReal64 xd = toDouble(x), yd = toDouble(y);
    if (int st = Interpolate(r, xd, yd, toDouble(xi)))
        return st;
    out.Import(r.GetPtr(), r.GetSize());
    return 0;
}
int Spline::Interpolate(double& out, const VecReal64& x, const VecReal64& y, double xi)
{
    SplineTable t;
    if (int st = buildSpline(t, x, y))
        return st;
    out = t.eval(xi);
    return 0;
}

// ---- CubicHermiteInterpolation -------------------------------------------------------

int CubicHermiteInterpolation::Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi)
{
    return evalAll<HermiteTable>(out, x, y, xi, buildHermite);
}
int CubicHermiteInterpolation::Interpolate(VecReal32& out, const VecReal32& x, const VecReal32& y, const VecReal32& xi)
{
    VecReal64 r;
    const VecReal64 xd = toDouble(x), yd = toDouble(y);
    if (int st = Interpolate(r, xd, yd, toDouble(xi)))
        return st;
    out.Import(r.GetPtr(), r.GetSize());
    return 0;
}
int CubicHermiteInterpolation::Interpolate(double& out, const VecReal64& x, const VecReal64& y, double xi)
{
    HermiteTable t;
    if (int st = buildHermite(t, x, y))
        return st;
    out = t.eval(xi);
    return 0;
}

}  // namespace Numa
