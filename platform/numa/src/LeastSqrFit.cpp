#include "numa/LeastSqrFit.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Numa {

int LeastSqrFit::LinearLeastSquareFit(const VecReal64& x, const VecReal64& y, double& slope, double& intercept)
{
    const std::size_t n = x.GetSize();
    if (n != y.GetSize() || n < 2)
        return NUMA_ERR_SIZE;
    // Centred sums avoid cancellation for large x (frequencies in Hz).
    double mx = 0, my = 0;
    for (std::size_t k = 0; k < n; ++k) {
        mx += x[k];
        my += y[k];
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < n; ++k) {
        sxx += (x[k] - mx) * (x[k] - mx);
        sxy += (x[k] - mx) * (y[k] - my);
    }
    if (!(sxx > 0) || !std::isfinite(sxy))
        return NUMA_ERR_NUMERIC;
    slope = sxy / sxx;
    intercept = my - slope * mx;
    return 0;
}

int LeastSqrFit::LinearLeastSquareFit(const VecReal32& x, const VecReal32& y, double& slope, double& intercept)
{
    VecReal64 xd, yd;
    xd.Import(x.GetPtr(), x.GetSize());
    yd.Import(y.GetPtr(), y.GetSize());
    return LinearLeastSquareFit(xd, yd, slope, intercept);
}

int LeastSqrFit::LinearLeastSquareFit(const VecReal64& y, double& slope, double& intercept)
{
    VecReal64 x;
    x.Ramp(y.GetSize(), 0.0, 1.0);
    return LinearLeastSquareFit(x, y, slope, intercept);
}

int LeastSqrFit::LinearLeastSquareFit(VecReal64& fitted, const VecReal64& x, const VecReal64& y)
{
    double slope = 0, intercept = 0;
    if (const int st = LinearLeastSquareFit(x, y, slope, intercept))
        return st;
    VecReal64 line(x.GetSize());
    for (std::size_t k = 0; k < x.GetSize(); ++k)
        line[k] = slope * x[k] + intercept;
    fitted = std::move(line);
    return 0;
}

int LeastSqrFit::Polyfit(VecReal64& coeffs, const VecReal64& x, const VecReal64& y, std::size_t order)
{
    const std::size_t n = x.GetSize();
    if (n != y.GetSize() || n < order + 1 || order > 30)
        return NUMA_ERR_SIZE;
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(x[k]) || !std::isfinite(y[k]))
            return NUMA_ERR_ARGUMENT;
    // Fit in a centred and scaled variable for conditioning, then expand back.
    double mx = 0, sx = 0;
    for (std::size_t k = 0; k < n; ++k)
        mx += x[k];
    mx /= static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k)
        sx = std::max(sx, std::fabs(x[k] - mx));
    if (sx == 0)
        sx = 1;
    const Eigen::Index rows = static_cast<Eigen::Index>(n), cols = static_cast<Eigen::Index>(order + 1);
    Eigen::MatrixXd A(rows, cols);
    Eigen::VectorXd b(rows);
    for (Eigen::Index i = 0; i < rows; ++i) {
        const double t = (x[static_cast<std::size_t>(i)] - mx) / sx;
        double p = 1;
        for (Eigen::Index j = cols - 1; j >= 0; --j) {
            A(i, j) = p;
            p *= t;
        }
        b(i) = y[static_cast<std::size_t>(i)];
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A);
    if (qr.rank() < cols)
        return NUMA_ERR_NUMERIC;
    const Eigen::VectorXd c = qr.solve(b);  // highest power of t first
    // p(x) = sum_j c_j ((x - mx)/sx)^(order-j): expand by Horner on polynomials in x.
    std::vector<double> poly(1, c(0));  // coefficients, highest first
    for (Eigen::Index j = 1; j < cols; ++j) {
        // poly = poly * (x - mx)/sx + c_j
        std::vector<double> next(poly.size() + 1, 0.0);
        for (std::size_t k = 0; k < poly.size(); ++k) {
            next[k] += poly[k] / sx;
            next[k + 1] -= poly[k] * mx / sx;
        }
        next.back() += c(j);
        poly.swap(next);
    }
    coeffs.Import(poly.data(), poly.size());
    for (double v : coeffs)
        if (!std::isfinite(v))
            return NUMA_ERR_NUMERIC;
    return 0;
}

namespace {

constexpr int kPolyfitSmallRows = 32;
constexpr int kPolyfitSmallCols = 4;

// The fit of PolyfitThrough once its arguments are checked and the scale s is known.
template <typename Matrix, typename RowVector, typename ColVector>
int polyfitThroughScaled(VecReal64& out, const VecReal64& x, const VecReal64& y, std::size_t order, double x0,
                         double y0, double s, const VecReal64& xi)
{
    const Eigen::Index rows = static_cast<Eigen::Index>(x.GetSize()), cols = static_cast<Eigen::Index>(order);
    Matrix A(rows, cols);
    RowVector b(rows);
    for (Eigen::Index i = 0; i < rows; ++i) {
        const double t = (x[static_cast<std::size_t>(i)] - x0) / s;
        double p = t;
        for (Eigen::Index j = 0; j < cols; ++j, p *= t)
            A(i, j) = p;
        b(i) = y[static_cast<std::size_t>(i)] - y0;
    }
    Eigen::ColPivHouseholderQR<Matrix> qr(A);
    if (qr.rank() < cols)
        return NUMA_ERR_NUMERIC;
    const ColVector c = qr.solve(b);
    // The values go to a buffer of this thread's, kept from fit to fit, and out is
    // written only on success (copied into its own storage, which it keeps).
    thread_local VecReal64 r;
    r.Resize(xi.GetSize());
    for (std::size_t k = 0; k < xi.GetSize(); ++k) {
        const double t = (xi[k] - x0) / s;
        double v = 0;
        for (Eigen::Index j = cols - 1; j >= 0; --j)
            v = (v + c(j)) * t;
        r[k] = y0 + v;
        if (!std::isfinite(r[k]))
            return NUMA_ERR_NUMERIC;
    }
    out.Import(r.GetPtr(), r.GetSize());
    return 0;
}

}  // namespace

int LeastSqrFit::PolyfitThrough(VecReal64& out, const VecReal64& x, const VecReal64& y, std::size_t order, double x0,
                                double y0, const VecReal64& xi)
{
    const std::size_t n = x.GetSize();
    if (n != y.GetSize() || order < 1 || order > 30 || n < order)
        return NUMA_ERR_SIZE;
    if (!std::isfinite(x0) || !std::isfinite(y0))
        return NUMA_ERR_ARGUMENT;
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(x[k]) || !std::isfinite(y[k]))
            return NUMA_ERR_ARGUMENT;
    for (double v : xi)
        if (!std::isfinite(v))
            return NUMA_ERR_ARGUMENT;
    // p(x) = y0 + sum_j c_j t^j (j = 1..order), t = (x - x0)/s: no constant term, so
    // the constraint holds by construction; s scales t to about 1 for conditioning.
    double s = 0;
    for (std::size_t k = 0; k < n; ++k)
        s = std::max(s, std::fabs(x[k] - x0));
    if (s == 0)
        return NUMA_ERR_NUMERIC;
    // Small fits (the usual: a few points, order 1 or 2) on matrices of fixed greatest
    // size, kept on the stack: the same factorisation without an allocation.
    if (n <= kPolyfitSmallRows && order <= kPolyfitSmallCols)
        return polyfitThroughScaled<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kPolyfitSmallRows,
                                                  kPolyfitSmallCols>,
                                    Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kPolyfitSmallRows, 1>,
                                    Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kPolyfitSmallCols, 1>>(
            out, x, y, order, x0, y0, s, xi);
    return polyfitThroughScaled<Eigen::MatrixXd, Eigen::VectorXd, Eigen::VectorXd>(out, x, y, order, x0, y0, s, xi);
}

double LeastSqrFit::Polyval(const VecReal64& coeffs, double x) noexcept
{
    double s = 0;
    for (double c : coeffs)
        s = s * x + c;
    return s;
}

void LeastSqrFit::Polyval(VecReal64& out, const VecReal64& coeffs, const VecReal64& x)
{
    VecReal64 r(x.GetSize());
    for (std::size_t k = 0; k < x.GetSize(); ++k)
        r[k] = Polyval(coeffs, x[k]);
    out = std::move(r);
}

}  // namespace Numa
