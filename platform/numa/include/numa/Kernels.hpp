#pragma once
// Element-wise kernels of the hot paths. Each picks the best code for the running
// processor at its first call, whatever the build's baseline. Pointers need no
// alignment; an output may be one of the inputs (in place) unless noted. n = 0 does
// nothing.
//
// Results are those of the plain loops within float rounding: sums (Dot) may add in
// another order, and PowerToDb is within 1e-4 dB.
#include <cstddef>
#include <cstdint>

#include "numa/TargetLib.hpp"
#include "numa/Vec.hpp"

namespace Numa::Kernels {

// out[k] = a[k] * b[k].
void Multiply(Cplx32* out, const Cplx32* a, const Cplx32* b, std::size_t n);
void Multiply(Cplx32* out, const Cplx32* a, const float* b, std::size_t n);
void Multiply(float* out, const float* a, const float* b, std::size_t n);
// out[k] = a[k] * s.
void Scale(float* out, const float* a, float s, std::size_t n);
// Split complex, in place: (re[k] + j im[k]) *= (c[k] + j s[k]).
void MultiplySplit(float* re, float* im, const float* c, const float* s, std::size_t n);
// out[k] = a[k] + b[k]; out[k] = the larger of a[k] and b[k]; the smaller (folding spectra).
void Add(float* out, const float* a, const float* b, std::size_t n);
void Max(float* out, const float* a, const float* b, std::size_t n);
void Min(float* out, const float* a, const float* b, std::size_t n);

// out[k] = |in[k]|^2.
void MagnitudeSquared(float* out, const Cplx32* in, std::size_t n);
// out[k] = 10 log10(max(in[k], floor)), floor > 0 (powers to dB).
void PowerToDb(float* out, const float* in, std::size_t n, float floor);

// out[k] = in[k] * scale rounded by mode and saturated to the type's range; NaN gives 0.
void ToInt16(std::int16_t* out, const float* in, std::size_t n, float scale, RoundingMode mode);
// out may be in's own address: each value is read before its place is written.
void ToInt32(std::int32_t* out, const float* in, std::size_t n, float scale, RoundingMode mode);
// out[k] = in[k] * scale.
void ToFloat(float* out, const std::int16_t* in, std::size_t n, float scale);
// out[k] = in[k] * table[k]: samples, each times its entry of a table (a mixer's run).
void ToFloatTimes(float* out, const std::int16_t* in, const float* table, std::size_t n);
// Real samples mixed down by a quarter of their rate (1, -j, -1, +j) and split:
// even[k] = (-1)^k in[2k], odd[k] = -(-1)^k in[2k+1], k < m (in holds 2m samples).
void QuarterRateMix(float* even, float* odd, const std::int16_t* in, std::size_t m);

// Rotator (NCO mixing): out[k] = in[k] * phase * increment^k; phase ends at
// phase * increment^n, renormalised to unit magnitude now and then.
void Rotate(Cplx32* out, const Cplx32* in, std::size_t n, Cplx32 increment, Cplx32& phase);

// sum a[k] * b[k] (no conjugation), in float.
float Dot(const float* a, const float* b, std::size_t n);
Cplx32 Dot(const Cplx32* a, const Cplx32* b, std::size_t n);
Cplx32 Dot(const Cplx32* a, const float* b, std::size_t n);

// Interleaved complex to and from separate real and imaginary arrays (not in place).
void Split(float* re, float* im, const Cplx32* in, std::size_t n);
// im == nullptr: imaginary parts zero.
void Interleave(Cplx32* out, const float* re, const float* im, std::size_t n);
// out[k] = w[k] re[k] + j w[k] im[k]: two real records windowed into one complex record (im ==
// nullptr: imaginary parts zero).
void InterleaveWeighted(Cplx32* out, const float* re, const float* im, const float* w, std::size_t n);
// The powers of the two real records packed into one complex record (first + j second) from
// its transform z of n points: for bins b = first .. first + count - 1 (at most n / 2),
// p1[b - first] = |z[b] + conj z[n - b]|^2 / 4 and p2[b - first] = |z[b] - conj z[n - b]|^2 / 4
// (z[n] is z[0]). Not in place.
void PackedPowers(float* p1, float* p2, const Cplx32* z, std::size_t n, std::size_t first, std::size_t count);

// Double precision, for filter designs; within a few units in the last place of the
// plain formulas.
// out[k] = 10^(db[k] / 20) (a level in dB as a voltage ratio).
void DbToVoltageRatio(double* out, const double* db, std::size_t n);
// re[k] + j im[k] = 10^(db[k] / 20) e^(j phase[k]): a response given as level (dB) and
// phase (radians). re and im may be db and phase.
void PolarFromDb(double* re, double* im, const double* db, const double* phase, std::size_t n);
// out[i] = sum over j < cols of a[j * rows + i] * x[j], i < rows: a matrix stored column
// by column times a vector. out is none of the inputs.
void MatrixTimesVector(double* out, const double* a, const double* x, std::size_t rows, std::size_t cols);

}  // namespace Numa::Kernels
