#pragma once
// Amplitude of a CW tone in a sample record: the largest bin of a flat-top amplitude
// spectrum within a window. The flat-top window keeps the estimate within a few
// hundredths of a dB wherever the tone falls between bins. Used by the calibration
// measurements of both instrument families.
#include <memory>

#include "numa/Spectrum.hpp"
#include "numa/Vec.hpp"

namespace Numa {

class CWSignalAmplitudeEstimator {
public:
    CWSignalAmplitudeEstimator();
    virtual ~CWSignalAmplitudeEstimator();
    CWSignalAmplitudeEstimator(const CWSignalAmplitudeEstimator&) = delete;
    CWSignalAmplitudeEstimator& operator=(const CWSignalAmplitudeEstimator&) = delete;

    // Peak amplitude (in the samples' unit) of the strongest real tone whose frequency
    // lies in [start, start + width) of the band from 0 Hz to half the sample rate
    // (fractions of it). Uses the largest power-of-two prefix of the samples. The
    // window is clipped to the band; amplitude 0 for fewer than two samples or a window
    // with no bin inside the band.
    void EstimateReal(float& amplitude, const VecReal32& samples, float start, float width);

    // The same for a complex record; the window is a fraction of the whole centred
    // spectrum (0 is minus half the sample rate) and the bin value is the amplitude.
    void EstimateComplex(float& amplitude, const VecCplx32& samples, float start, float width);

private:
    Spectrum& transformOf(std::size_t n);
    static bool windowBins(std::size_t bins, float start, float width, std::size_t& b, std::size_t& e);
    // The largest value of m_spectrum, 0 when none is larger.
    float largest() const;

    VecReal32 m_spectrum;  // the window's bins
    std::unique_ptr<Spectrum> m_transform;
};

}  // namespace Numa
