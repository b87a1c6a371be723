#pragma once
// Discrete Fourier transforms of any length, on FFTW plans that are made once per
// (length, precision, direction, placement) and shared by every thread of the
// process. Planning is serialised; executing a shared plan is thread-safe.
//
// The first transform of a length in a process pays for its planning (FFTW_MEASURE: up to
// a few seconds for lengths of awkward factors); later ones, from any thread, reuse it.
// Longer lengths are planned by estimate whatever the effort (see kLongestMeasured). A
// thread that must keep up with a stream (SetBackgroundMeasuring) does not wait for its
// length to be measured: it gets an estimated plan (milliseconds, unless the planner is
// measuring another length) and the measured plan replaces it when a background thread
// has made it.
//
// Conventions: Forward X[m] = sum_n x[n] e^{-j 2 pi m n / N}, bin m at m * fs / N;
// Inverse x[n] = (1/N) sum_m X[m] e^{+j 2 pi m n / N}, so Inverse(Forward(x)) == x.
#include <cstddef>

#include "numa/Vec.hpp"

namespace Numa {

// A transform of one fixed length. Inputs must hold exactly GetSize() elements;
// outputs are resized to it. Input and output may be the same vector.
class FFT {
public:
    enum class Effort { Estimate, Measure };
    // Longest length planned by measuring. Measuring times candidate plans on the length
    // itself and its cost grows far faster than the transform's: about a second at this
    // length, minutes at a few million points (more with awkward factors), while an
    // estimated plan of such a length takes milliseconds and runs within a small factor
    // of the measured one.
    static constexpr std::size_t kLongestMeasured = std::size_t {1} << 15;

    explicit FFT(std::size_t n = 0) { SetSize(n); }
    void SetSize(std::size_t n);
    std::size_t GetSize() const noexcept { return n_; }

    void Forward(VecCplx32& out, const VecCplx32& in) const;
    void Forward(VecCplx64& out, const VecCplx64& in) const;
    void Inverse(VecCplx32& out, const VecCplx32& in) const;
    void Inverse(VecCplx64& out, const VecCplx64& in) const;
    // Real input: the full N-bin spectrum (conjugate-symmetric).
    void Forward(VecCplx32& out, const VecReal32& in) const;
    void Forward(VecCplx64& out, const VecReal64& in) const;

    // Raw forms on n elements; unscaled in both directions.
    static void Transform(Cplx32* out, const Cplx32* in, std::size_t n, bool inverse);
    static void Transform(Cplx64* out, const Cplx64* in, std::size_t n, bool inverse);

    // How hard new plans are searched for (process-wide; default Measure). Plans
    // already made are kept.
    static void SetPlanningEffort(Effort e) noexcept;
    static Effort GetPlanningEffort() noexcept;
    // Number of plans in the shared cache (for diagnostics).
    static std::size_t CachedPlanCount() noexcept;
    // On the calling thread, a length the effort would measure is planned by estimate
    // (milliseconds) and measured on a background thread, one length after another; its
    // transforms take the measured plan once it is there. Results of the two plans agree to
    // rounding. A new length still waits while the planner measures another.
    static void SetBackgroundMeasuring(bool on) noexcept;
    // True while the background thread has lengths to measure.
    static bool MeasuringInBackground() noexcept;

private:
    std::size_t n_ = 0;
};

// Transforms whose length is the input's length.
class FT {
public:
    static void Forward(VecCplx32& out, const VecCplx32& in);
    static void Forward(VecCplx64& out, const VecCplx64& in);
    static void Forward(VecCplx32& out, const VecReal32& in);
    static void Forward(VecCplx64& out, const VecReal64& in);
    static void Inverse(VecCplx32& out, const VecCplx32& in);
    static void Inverse(VecCplx64& out, const VecCplx64& in);
};

}  // namespace Numa
