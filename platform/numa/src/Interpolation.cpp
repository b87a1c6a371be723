#include "numa/Interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Numa {

namespace {

int checkTable(const double* x, const double* y, std::size_t n, std::size_t minPoints)
{
    if (n < minPoints)
        return NUMA_ERR_SIZE;
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(x[k]) || !std::isfinite(y[k]))
            return NUMA_ERR_ARGUMENT;
    for (std::size_t k = 1; k < n; ++k)
        if (!(x[k] > x[k - 1]))
            return NUMA_ERR_ARGUMENT;
    return 0;
}

int checkTable(const VecReal64& x, const VecReal64& y, std::size_t minPoints)
{
    if (x.GetSize() != y.GetSize())
        return NUMA_ERR_SIZE;
    return checkTable(x.GetPtr(), y.GetPtr(), x.GetSize(), minPoints);
}

// Interval i with x[i] <= xi < x[i+1], clamped to the end intervals.
std::size_t interval(const double* x, std::size_t n, double xi)
{
    const double* it = std::upper_bound(x, x + n, xi);
    std::size_t i = static_cast<std::size_t>(it - x);
    i = i == 0 ? 0 : i - 1;
    return std::min(i, n - 2);
}
std::size_t interval(const VecReal64& x, double xi) { return interval(x.GetPtr(), x.GetSize(), xi); }

// The same interval found from the one of the previous point: a few steps forward for
// ascending points, bisection for anything else.
std::size_t intervalFrom(const double* x, std::size_t n, double xi, std::size_t from)
{
    constexpr int kWalk = 8;
    std::size_t i = from;
    if (xi < x[i])
        return i == 0 ? 0 : interval(x, i + 1, xi);
    const std::size_t last = n - 2;
    for (int step = 0; i < last && !(xi < x[i + 1]); ++step) {
        if (step == kWalk)
            return i + interval(x + i, n - i, xi);
        ++i;
    }
    return i;
}

VecReal64 toDouble(const VecReal32& v)
{
    VecReal64 r;
    r.Import(v.GetPtr(), v.GetSize());
    return r;
}

// Shape-preserving slopes (Fritsch-Carlson).
struct HermiteTable {
    const VecReal64* x;
    const VecReal64* y;
    std::vector<double> slope;
    double eval(double xi) const { return eval(interval(*x, xi), xi); }
    double eval(std::size_t i, double xi) const
    {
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
    std::size_t i = 0;
    for (std::size_t k = 0; k < xi.GetSize(); ++k) {
        i = intervalFrom(x.GetPtr(), x.GetSize(), xi[k], i);
        r[k] = t.eval(i, xi[k]);
    }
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

namespace {
constexpr std::size_t kSweepBlock = 4;  // points a step along a spline sweep's chain
}  // namespace

int Spline::Build(const VecReal64& x, const VecReal64& y)
{
    if (x.GetSize() != y.GetSize()) {
        built_ = false;
        return NUMA_ERR_SIZE;
    }
    return Build(x.GetPtr(), y.GetPtr(), x.GetSize());
}

int Spline::Build(const double* x, const double* y, std::size_t n)
{
    built_ = false;
    // A table on the grid of the last build keeps that build's factorisation.
    const bool sameGrid = factored_ && n == x_.size() && std::equal(x, x + n, x_.begin());
    if (sameGrid) {
        // One look over the values, without a branch a point.
        bool finite = true;
        for (std::size_t k = 0; k < n; ++k)
            finite &= std::isfinite(y[k]);
        if (!finite)
            return NUMA_ERR_ARGUMENT;
    } else {
        factored_ = false;
        if (int st = checkTable(x, y, n, 2))
            return st;
        x_.assign(x, x + n);
        h_.resize(n - 1);
        invH_.resize(n - 1);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            h_[i] = x[i + 1] - x[i];
            invH_[i] = 1.0 / h_[i];
        }
    }
    y_.assign(y, y + n);
    if (n == 2) {
        m_.assign(2, 0.0);
        factored_ = built_ = true;
        return 0;
    }
    m_.resize(n);  // every value is written below
    d_.resize(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i)
        d_[i] = (y[i + 1] - y[i]) * invH_[i];
    const double* h = h_.data();
    const double* d = d_.data();
    if (n == 3) {  // the parabola through the three points
        const double a = (d[1] - d[0]) / (x[2] - x[0]);
        m_.assign(3, 2 * a);
        factored_ = built_ = true;
        return 0;
    }
    // Interior equations for M1 .. M(n-2), with not-a-knot ends substituted; the right
    // side is solved in place in m_[1 .. n-2].
    const std::size_t m = n - 2;
    const double ha = h[n - 3], hb = h[n - 2];
    if (!sameGrid) {
        // Thomas algorithm: the elimination factors and the reciprocal pivots depend on the
        // grid only.
        sub_.resize(m);
        diag_.resize(m);
        sup_.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t i = k + 1;
            sub_[k] = h[i - 1];
            diag_[k] = 2 * (h[i - 1] + h[i]);
            sup_[k] = h[i];
        }
        // M0 = ((h0+h1) M1 - h0 M2) / h1
        diag_[0] += h[0] * (h[0] + h[1]) / h[1];
        sup_[0] -= h[0] * h[0] / h[1];
        // M(n-1) = ((h(n-3)+h(n-2)) M(n-2) - h(n-2) M(n-3)) / h(n-3)
        diag_[m - 1] += hb * (ha + hb) / ha;
        sub_[m - 1] -= hb * hb / ha;
        for (std::size_t k = 1; k < m; ++k) {
            if (diag_[k - 1] == 0)
                return NUMA_ERR_NUMERIC;
            sub_[k] /= diag_[k - 1];  // the elimination factor
            diag_[k] -= sub_[k] * sup_[k - 1];
        }
        if (diag_[m - 1] == 0)
            return NUMA_ERR_NUMERIC;
        // Reciprocal pivots, and the upper diagonal divided by its pivot: the back
        // substitution's step is then one multiply and one add.
        for (std::size_t k = 0; k < m; ++k) {
            diag_[k] = 1.0 / diag_[k];
            sup_[k] *= diag_[k];
        }
        // Each sweep goes in blocks of kSweepBlock points: within a block the points are
        // first eliminated among themselves, apart from the sweep's chain of dependent
        // operations, and then each takes the block's incoming value times the signed
        // product of the factors from the block's start to it. The chain then has one
        // multiply and one add a block instead of a point.
        blockSub_.assign(m, 0.0);
        blockSup_.assign(m, 0.0);
        for (std::size_t k = 1; k < m; ++k)
            blockSub_[k] = (k - 1) % kSweepBlock == 0 ? -sub_[k] : -sub_[k] * blockSub_[k - 1];
        for (std::size_t k = m - 1; k-- > 0;)
            blockSup_[k] = (m - 2 - k) % kSweepBlock == 0 ? -sup_[k] : -sup_[k] * blockSup_[k + 1];
        factored_ = true;
    }
    // The right side, scaled by the pivots once it is eliminated.
    double* rhs = m_.data() + 1;
    for (std::size_t k = 0; k < m; ++k)
        rhs[k] = 6 * (d[k + 1] - d[k]);
    // Forward: r[k] -= sub[k] r[k-1], from the last block's final value x.
    {
        const double* a = sub_.data();
        const double* c = blockSub_.data();
        double x = rhs[0];
        for (std::size_t k = 1; k < m; k += kSweepBlock) {
            const std::size_t end = std::min(k + kSweepBlock, m);
            double p = rhs[k];
            rhs[k] = p + c[k] * x;
            for (std::size_t j = k + 1; j < end; ++j) {
                p = rhs[j] - a[j] * p;
                rhs[j] = p + c[j] * x;
            }
            x = rhs[end - 1];
        }
    }
    for (std::size_t k = 0; k < m; ++k)
        rhs[k] *= diag_[k];
    // Back: r[k] -= sup[k] r[k+1], in blocks the same way from the end.
    {
        const double* b = sup_.data();
        const double* c = blockSup_.data();
        double y = rhs[m - 1];
        for (std::size_t k = m - 1; k-- > 0;) {
            const std::size_t stop = k + 1 > kSweepBlock ? k + 1 - kSweepBlock : 0;  // the block's last index
            double p = rhs[k];
            rhs[k] = p + c[k] * y;
            for (std::size_t j = k; j-- > stop;) {
                p = rhs[j] - b[j] * p;
                rhs[j] = p + c[j] * y;
            }
            y = rhs[stop];
            k = stop;
        }
    }
    m_[0] = ((h[0] + h[1]) * m_[1] - h[0] * m_[2]) / h[1];
    m_[n - 1] = ((ha + hb) * m_[n - 2] - hb * m_[n - 3]) / ha;
    for (double v : m_)
        if (!std::isfinite(v))
            return NUMA_ERR_NUMERIC;
    built_ = true;
    return 0;
}

inline __attribute__((always_inline)) double Spline::piece(std::size_t i, double xi) const
{
    // Sixths by multiplication: a division per term would cost more than the rest of the piece.
    constexpr double kSixth = 1.0 / 6.0;
    const double x0 = x_[i], x1 = x_[i + 1], h6 = h_[i] * kSixth, r = invH_[i];
    const double a = x1 - xi, b = xi - x0;
    const double m0 = m_[i], m1 = m_[i + 1];
    return (m0 * a * a * a + m1 * b * b * b) * (r * kSixth) + (y_[i] * r - m0 * h6) * a + (y_[i + 1] * r - m1 * h6) * b;
}

double Spline::Eval(double xi) const
{
    NUMA_REQUIRE(built_, NUMA_ERR_ARGUMENT, "Spline::Eval: no spline built");
    return piece(interval(x_.data(), x_.size(), xi), xi);
}

void Spline::Eval(double* out, const double* xi, std::size_t n) const
{
    NUMA_REQUIRE(built_, NUMA_ERR_ARGUMENT, "Spline::Eval: no spline built");
    std::size_t i = 0;
    for (std::size_t k = 0; k < n; ++k) {
        i = intervalFrom(x_.data(), x_.size(), xi[k], i);
        out[k] = piece(i, xi[k]);
    }
}

void Spline::Eval(VecReal64& out, const VecReal64& xi) const
{
    if (&out == &xi) {
        VecReal64 r(xi.GetSize());
        Eval(r.GetPtr(), xi.GetPtr(), xi.GetSize());
        out = std::move(r);
        return;
    }
    out.Resize(xi.GetSize());
    Eval(out.GetPtr(), xi.GetPtr(), xi.GetSize());
}

int Spline::Interpolate(VecReal64& out, const VecReal64& x, const VecReal64& y, const VecReal64& xi)
{
    if (int st = Build(x, y))
        return st;
    Eval(out, xi);
    return 0;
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
    if (int st = Build(x, y))
        return st;
    out = Eval(xi);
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
