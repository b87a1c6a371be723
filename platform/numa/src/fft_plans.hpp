#pragma once
// Shared FFTW plans (internal). One plan per (length, precision, direction,
// in-place, aligned); made under one lock, executed lock-free on any arrays of the
// same placement and alignment.
#include <cstddef>

#include "numa/Vec.hpp"

namespace Numa::detail {

// Unscaled DFT of n points; inverse uses e^{+j...}. in may equal out.
void fftExecute(const Cplx32* in, Cplx32* out, std::size_t n, bool inverse);
void fftExecute(const Cplx64* in, Cplx64* out, std::size_t n, bool inverse);

// Unscaled real transforms of n double points as FFTW defines them: Even is the DCT-I
// (n >= 2) y[k] = x[0] + (-1)^k x[n-1] + 2 sum x[j] cos(pi j k / (n-1)), Odd the DST-I
// y[k] = 2 sum x[j] sin(pi (j+1)(k+1) / (n+1)). in may equal out.
enum class RealTransform { Even, Odd };
void realExecute(const double* in, double* out, std::size_t n, RealTransform kind);

}  // namespace Numa::detail
