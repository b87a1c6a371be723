#pragma once
// Everyday signal helpers: power, magnitude in dB, phase, phase wrapping and
// unwrapping, moving average, FFT shifts.
#include <algorithm>
#include <cstddef>

#include "numa/MathUtils.hpp"
#include "numa/Vec.hpp"

namespace Numa {

class DSPUtils {
public:
    static constexpr double kTwoPi = Numa::kTwoPi;

    // mean of |x|^2 (0 for an empty vector).
    static double MeanSqrMag(const VecReal32& x) noexcept;
    static double MeanSqrMag(const VecReal64& x) noexcept;
    static double MeanSqrMag(const VecCplx32& x) noexcept;
    static double MeanSqrMag(const VecCplx64& x) noexcept;

    // 20 log10 |y| (|y| == 0 gives -inf... clamped to -400 dB).
    static void MagdB(VecReal64& out, const VecCplx64& in);
    static void MagdB(VecReal32& out, const VecCplx32& in);
    // Phase in radians, (-pi, pi].
    static void Phase(VecReal64& out, const VecCplx64& in);
    static void Phase(VecReal32& out, const VecCplx32& in);

    // Wraps each value into the principal range (-period/2, period/2].
    static void MapPhase(VecReal64& out, const VecReal64& in, double period = kTwoPi);
    static void MapPhase(VecReal64& inout, double period = kTwoPi) { MapPhase(inout, inout, period); }
    // Removes jumps larger than period/2 between neighbours by adding whole periods.
    static void Unwrap(VecReal64& out, const VecReal64& in, double period = kTwoPi);

    // Centred moving average of n points (n odd; an even n uses n+1); near the ends the
    // window shrinks symmetrically, so out has the length of in and follows a straight line exactly.
    static void MovingAverage(VecReal64& out, const VecReal64& in, std::size_t n);
    static void MovingAverage(VecReal32& out, const VecReal32& in, std::size_t n);

    // FFTShift moves element 0 to index floor(N/2) (the zero frequency to the middle);
    // IFFTShift undoes it. For even N both are the same swap of halves.
    template <typename T> static void FFTShift(Vec<T>& out, const Vec<T>& in) { rotate(out, in, in.GetSize() / 2); }
    template <typename T> static void IFFTShift(Vec<T>& out, const Vec<T>& in)
    {
        rotate(out, in, in.GetSize() - in.GetSize() / 2);
    }
    template <typename T> static void FFTShift(Vec<T>& inout)
    {
        Vec<T> t;
        FFTShift(t, inout);
        inout = std::move(t);
    }
    template <typename T> static void IFFTShift(Vec<T>& inout)
    {
        Vec<T> t;
        IFFTShift(t, inout);
        inout = std::move(t);
    }

private:
    // out[(k + shift) mod N] = in[k]
    template <typename T> static void rotate(Vec<T>& out, const Vec<T>& in, std::size_t shift)
    {
        const std::size_t n = in.GetSize();
        if (&out == &in) {
            Vec<T> copy(in);
            rotate(out, copy, shift);
            return;
        }
        out.Resize(n);
        if (n == 0)
            return;
        // out[(k + shift) % n] = in[k], as two plain copies.
        shift %= n;
        std::copy(in.begin(), in.end() - shift, out.begin() + shift);
        std::copy(in.end() - shift, in.end(), out.begin());
    }
};

}  // namespace Numa
