#pragma once
// Streaming FIR engine shared by SFIRFilter and SFIRFilterDec (internal).
//
// Data and outputs are split into real and imaginary arrays. State: the input
// samples not yet fully used (initially taps-1 zeros), so the output is the causal
// convolution out[i] = sum_k h[k] x[i*D - k] counted from the last reset.
// Long non-decimating filters run as FFT overlap-save on the same state.
#include <complex>
#include <cstddef>
#include <vector>

#include "numa/Vec.hpp"

namespace Numa::detail {

template <typename R> class FirEngine {
public:
    using C = std::complex<R>;

    // taps: the filter (complex; imaginary parts ignored unless complexTaps).
    FirEngine(const VecCplx64& taps, bool complexTaps, std::size_t decimation, bool useFFT);

    void reset();
    std::size_t numTaps() const noexcept { return T_; }
    bool usesFFT() const noexcept { return fft_; }
    // Outputs that n more input samples complete.
    std::size_t outputsFor(std::size_t n) const noexcept;
    // xi == nullptr: real data. yi may be nullptr only for real data and real taps.
    // y arrays must hold outputsFor(n) values.
    void run(const R* xr, const R* xi, std::size_t n, R* yr, R* yi);
    // FFT form only: interleaved complex in and out (y may equal x).
    void runComplex(const C* x, std::size_t n, C* y);
    // FFT form only: y[k] = sum_j h[j] x[k + T-1 - j] for k < n, the outputs that need no
    // history (x holds n + T-1 samples); the history is neither read nor changed. y may be
    // x or lie before it in the same array.
    void runValid(const C* x, std::size_t n, C* y);

private:
    void runDirect(const R* xr, const R* xi, std::size_t n, R* yr, R* yi);
    // nOut outputs of the correlation over er (and ei, the imaginary row, or nullptr).
    void correlate(const R* er, const R* ei, std::size_t nOut, R* yr, R* yi);
    void runFFT(const R* xr, const R* xi, std::size_t n, R* yr, R* yi);
    // One overlap-save block: the segment in seg_ filtered, its outputs h .. h + cnt to y.
    void block(std::size_t cnt, C* y);

    std::size_t T_, D_;
    bool complexTaps_, fft_;
    std::vector<R> gr_, gi_;  // reversed taps
    std::vector<R> pendRe_, pendIm_;  // unused input (direct form)
    bool pendComplex_ = false;  // imaginary history holds data
    // FFT form
    std::size_t L_ = 0, B_ = 0;
    Vec<C> H_;  // transform of the taps, scaled by 1/L
    Vec<C> hist_;  // last T-1 inputs
    Vec<C> histNext_;  // the next history while runComplex overwrites its input
    Vec<C> seg_, spec_;
    std::vector<R> eRe_, eIm_, a_, b_, c_, d_;  // scratch (eRe_, eIm_: pending samples joined to the input's first)
};

extern template class FirEngine<float>;
extern template class FirEngine<double>;

}  // namespace Numa::detail
