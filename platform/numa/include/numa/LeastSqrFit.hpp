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
    // Polynomial of the given order; coeffs[0] is the highest power (coeffs has order+1 values).
    static int Polyfit(VecReal64& coeffs, const VecReal64& x, const VecReal64& y, std::size_t order);
    // Evaluates such a polynomial at each x.
    static void Polyval(VecReal64& out, const VecReal64& coeffs, const VecReal64& x);
    static double Polyval(const VecReal64& coeffs, double x) noexcept;
};

}  // namespace Numa
