#pragma once
// Least-squares fits. Functions return 0 or a NumaErrorCode.
#include <cstddef>

#include "numa/Vec.hpp"

namespace Numa {

class LeastSqrFit {
public:
    // y ~ slope * x + intercept.
    static int LinearLeastSquareFit(const VecReal64& x, const VecReal64& y, double& slope, double& intercept);
    static int LinearLeastSquareFit(const VecReal32& x, const VecReal32& y, double& slope, double& intercept);
    // Over the index: x = 0, 1, ..., n-1.
    static int LinearLeastSquareFit(const VecReal64& y, double& slope, double& intercept);
    // The vector form: fitted gets the fitted line evaluated at each x (the smoothed
    // y), not the coefficients. On failure fitted is left unchanged.
    static int LinearLeastSquareFit(VecReal64& fitted, const VecReal64& x, const VecReal64& y);
    // Polynomial of the given order; coeffs[0] is the highest power (coeffs has order+1 values).
    static int Polyfit(VecReal64& coeffs, const VecReal64& x, const VecReal64& y, std::size_t order);
    // Polynomial of the given order (>= 1) fitted in least squares to (x, y) under the
    // constraint that it passes exactly through (x0, y0); out gets its values at xi.
    // Needs at least order points.
    static int PolyfitThrough(VecReal64& out, const VecReal64& x, const VecReal64& y, std::size_t order, double x0,
                              double y0, const VecReal64& xi);
    // Evaluates such a polynomial at each x.
    static void Polyval(VecReal64& out, const VecReal64& coeffs, const VecReal64& x);
    static double Polyval(const VecReal64& coeffs, double x) noexcept;
};

}  // namespace Numa
