#pragma once
// Vectorised FIR inner loops (internal). All compute the "valid" correlation
//     y[i] = sum_{k<T} g[k] * x[i * D + k],   i < nOut,
// i.e. a convolution with the taps reversed into g. x must hold (nOut-1)*D + T values.
// The two-output form applies two tap sets to the same input in one pass; a null g2
// means one set. Taps that are exactly zero in both sets are skipped.
#include <cstddef>

namespace Numa::detail {

void corrDecim(const float* x, std::size_t nOut, const float* g1, const float* g2, std::size_t T, std::size_t D,
               float* y1, float* y2);
void corrDecim(const double* x, std::size_t nOut, const double* g1, const double* g2, std::size_t T, std::size_t D,
               double* y1, double* y2);

// Lets tests run the plain build of the loops on a CPU that has AVX2 (false), or go
// back to choosing by CPU (true).
void allowAvx2Kernels(bool allow) noexcept;

}  // namespace Numa::detail
