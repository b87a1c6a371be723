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

// The unscaled DFT (e^{-j...}) of n real double points: its bins 0 .. n/2 in out. in and
// out do not overlap.
void realForward(const double* in, Cplx64* out, std::size_t n);

}  // namespace Numa::detail
