#pragma once
// Complex amplitude (phasor) of a tone of known frequency in a record of real samples.
//
// The record is fitted, in the least-squares sense, with a cosine and a sine at the tone
// frequency and a constant offset: x[k] ~ Re(P exp(j 2 pi f k / fs)) + offset. P is the
// phasor: |P| the tone's peak amplitude, arg P its phase at sample 0. The fit is exact for
// a clean tone over any record length, whole number of cycles or not, and an ADC offset
// does not leak into it. A tone at 0 Hz cannot be told from the offset, and a tone at
// exactly fs/2 has no sine part: there the phasor's imaginary part is 0.
//
// Building the estimator does the work that depends only on (n, f, fs); each estimate is
// then one pass over the samples. An estimator may be used from several threads at once.
#include <array>
#include <cstddef>
#include <vector>

#include "numa/Vec.hpp"

namespace Numa {

class CWPhasorEstimator {
public:
    // Throws NumaException for n = 0 or a sample rate or tone frequency that is not a
    // finite number (the sample rate also must be above 0).
    CWPhasorEstimator(std::size_t n, double toneFrequency, double sampleRate);

    std::size_t GetSize() const noexcept { return n_; }
    double GetToneFrequency() const noexcept { return toneFrequency_; }
    double GetSampleRate() const noexcept { return sampleRate_; }

    // Phasor of the first n samples; throws NumaException when fewer are given.
    Cplx64 EstimatePhasor(const VecReal32& samples) const;
    Cplx64 EstimatePhasor(const VecReal64& samples) const;
    Cplx64 EstimatePhasor(const float* samples, std::size_t count) const;
    Cplx64 EstimatePhasor(const double* samples, std::size_t count) const;

private:
    template <typename T> Cplx64 estimate(const T* x, std::size_t count) const;
    // exp(-j 2 pi c k) for the first sample of a block, the phase reduced exactly.
    Cplx64 blockRotation(std::size_t k) const;

    std::size_t n_;
    double toneFrequency_;
    double sampleRate_;
    double cycles_;  // cycles per sample, in [0, 1)
    double cyclesHigh_;  // cycles_ split so that cyclesHigh_ * k is exact
    double cyclesLow_;
    std::vector<Cplx64> blockTable_;  // exp(-j 2 pi c m), m < block length
    std::array<double, 9> solve_ {};  // pseudo-inverse of the fit's 3 x 3 normal matrix
};

}  // namespace Numa
