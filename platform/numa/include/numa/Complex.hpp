#pragma once
// Complex-number helpers on scalars and vectors.
#include "numa/Vec.hpp"

namespace Numa {

class Complex {
public:
    static float Mag(const Cplx32& c) noexcept;
    static double Mag(const Cplx64& c) noexcept;
    static float Phase(const Cplx32& c) noexcept;
    static double Phase(const Cplx64& c) noexcept;
    static void Mag(VecReal32& out, const VecCplx32& in);
    static void Mag(VecReal64& out, const VecCplx64& in);
    static void Phase(VecReal32& out, const VecCplx32& in);
    static void Phase(VecReal64& out, const VecCplx64& in);
    // Complex vector from real and imaginary parts (equal lengths), and from polar form.
    static void Make(VecCplx32& out, const VecReal32& re, const VecReal32& im);
    static void Make(VecCplx64& out, const VecReal64& re, const VecReal64& im);
    static void Polar(VecCplx64& out, const VecReal64& mag, const VecReal64& phaseRad);
};

}  // namespace Numa
