#pragma once
// Amplitude of a CW tone in a real sample record: the largest bin of a flat-top
// amplitude spectrum within a window of the positive half. The flat-top window keeps the
// estimate within a few hundredths of a dB wherever the tone falls between bins.
#include <cstddef>
#include <memory>

#include "numa/Spectrum.hpp"
#include "numa/Vec.hpp"

namespace Numa {

class CWSignalAmplitudeEstimator {
public:
    CWSignalAmplitudeEstimator();
    ~CWSignalAmplitudeEstimator();
    CWSignalAmplitudeEstimator(const CWSignalAmplitudeEstimator&) = delete;
    CWSignalAmplitudeEstimator& operator=(const CWSignalAmplitudeEstimator&) = delete;

    // Peak amplitude (in the samples' unit) of the strongest tone whose frequency lies
    // in [start, start + count) of the band from 0 Hz to half the sample rate (fractions
    // of it). Uses the largest power-of-two prefix of the samples; 0 for fewer than two
    // samples or an empty window.
    double Estimate(const VecReal32& samples, double start, double count);

private:
    VecReal32 m_prefix;
    VecReal32 m_spectrum;
    std::unique_ptr<Spectrum> m_transform;
};

}  // namespace Numa
