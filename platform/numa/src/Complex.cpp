/*
 * Converts between complex values and their magnitude, phase or real and imaginary parts. The
 * vector forms of Mag and Phase size the output to the input and call the scalar forms element by
 * element, while Make and Polar combine two vectors of equal length.
 */
#include "numa/Complex.hpp"

#include <cmath>

namespace Numa {

// std::hypot avoids the overflow or underflow that squaring very large or very small parts would
// cause on the way to a representable result.
float Complex::Mag(const Cplx32& c) noexcept { return std::hypot(c.real(), c.imag()); }
double Complex::Mag(const Cplx64& c) noexcept { return std::hypot(c.real(), c.imag()); }
// Radians from -pi to pi, with the quadrant taken from the signs of both parts: -1 + 0j gives pi,
// 0 - 1j gives -pi/2.
float Complex::Phase(const Cplx32& c) noexcept { return std::atan2(c.imag(), c.real()); }
double Complex::Phase(const Cplx64& c) noexcept { return std::atan2(c.imag(), c.real()); }

void Complex::Mag(VecReal32& out, const VecCplx32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = Mag(in[k]);
}
void Complex::Mag(VecReal64& out, const VecCplx64& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = Mag(in[k]);
}
void Complex::Phase(VecReal32& out, const VecCplx32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = Phase(in[k]);
}
void Complex::Phase(VecReal64& out, const VecCplx64& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = Phase(in[k]);
}
void Complex::Make(VecCplx32& out, const VecReal32& re, const VecReal32& im)
{
    NUMA_REQUIRE(re.GetSize() == im.GetSize(), NUMA_ERR_SIZE, "Complex::Make: sizes differ");
    out.Resize(re.GetSize());
    for (std::size_t k = 0; k < re.GetSize(); ++k)
        out[k] = Cplx32(re[k], im[k]);
}
void Complex::Make(VecCplx64& out, const VecReal64& re, const VecReal64& im)
{
    NUMA_REQUIRE(re.GetSize() == im.GetSize(), NUMA_ERR_SIZE, "Complex::Make: sizes differ");
    out.Resize(re.GetSize());
    for (std::size_t k = 0; k < re.GetSize(); ++k)
        out[k] = Cplx64(re[k], im[k]);
}
// Phases are in radians, so magnitude 2 with phase pi/2 gives about 0 + 2j. Magnitudes must be
// neither negative nor NaN, for which std::polar is undefined.
void Complex::Polar(VecCplx64& out, const VecReal64& mag, const VecReal64& ph)
{
    NUMA_REQUIRE(mag.GetSize() == ph.GetSize(), NUMA_ERR_SIZE, "Complex::Polar: sizes differ");
    out.Resize(mag.GetSize());
    for (std::size_t k = 0; k < mag.GetSize(); ++k)
        out[k] = std::polar(mag[k], ph[k]);
}

}  // namespace Numa
