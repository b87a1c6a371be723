#include "numa/CWSignalAmplitudeEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numa/MathUtils.hpp"
#include "numa/Window.hpp"

namespace Numa {

CWSignalAmplitudeEstimator::CWSignalAmplitudeEstimator() = default;
CWSignalAmplitudeEstimator::~CWSignalAmplitudeEstimator() = default;

Spectrum& CWSignalAmplitudeEstimator::transformOf(std::size_t n)
{
    if (!m_transform || m_transform->GetSize() != n) {
        m_transform.reset();
        m_transform = std::make_unique<Spectrum>(n, WINDOW_FLATTOP);
        // A tone's amplitude needs no deep floor: complex records go at single precision.
        m_transform->SetSinglePrecision(true);
    }
    m_transform->SetUnit(SPECTRUM_UNIT_AMPLITUDE);
    return *m_transform;
}

// The bins [b, e) of `bins` that the window [start, start + width) covers (fractions of
// them), clipped to them; false when nothing of it is left.
bool CWSignalAmplitudeEstimator::windowBins(std::size_t bins, float start, float width, std::size_t& b,
                                            std::size_t& e)
{
    if (!std::isfinite(start) || !std::isfinite(width) || !(width > 0.0f) || bins == 0)
        return false;
    const float m = static_cast<float>(bins);
    const double first = std::floor(static_cast<double>(start * m));
    const double kept = std::floor(static_cast<double>(width * m));
    const double lo = std::clamp(first, 0.0, static_cast<double>(bins));
    const double hi = std::clamp(first + kept, 0.0, static_cast<double>(bins));
    if (!(hi > lo))
        return false;
    b = static_cast<std::size_t>(lo);
    e = static_cast<std::size_t>(hi);
    return true;
}

float CWSignalAmplitudeEstimator::largest() const
{
    float peak = 0.0f;
    for (const float v : m_spectrum)
        peak = std::max(peak, v);
    return peak;
}

void CWSignalAmplitudeEstimator::EstimateReal(float& amplitude, const VecReal32& samples, float start,
                                              float width)
{
    amplitude = 0.0f;
    const auto n = static_cast<std::size_t>(MathUtils::GetPowerOfTwoInteger_LTorEQ(samples.GetSize()));
    std::size_t b = 0, e = 0;
    if (n < 2 || !windowBins(n / 2, start, width, b, e))
        return;
    // The centred spectrum's upper half (index n / 2 on) runs from 0 Hz to half the
    // sample rate; a real sine of amplitude A shows A / 2 in each of its two bins. Only
    // the window's bins are worked out; the transform reads the first n samples where
    // they lie.
    transformOf(n).Apply(m_spectrum, samples, n / 2 + b, e - b);
    amplitude = 2.0f * largest();
}

void CWSignalAmplitudeEstimator::EstimateComplex(float& amplitude, const VecCplx32& samples, float start,
                                                 float width)
{
    amplitude = 0.0f;
    const auto n = static_cast<std::size_t>(MathUtils::GetPowerOfTwoInteger_LTorEQ(samples.GetSize()));
    std::size_t b = 0, e = 0;
    if (n == 0 || !windowBins(n, start, width, b, e))
        return;
    transformOf(n).Apply(m_spectrum, samples, b, e - b);
    amplitude = largest();
}

}  // namespace Numa
