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
    }
    m_transform->SetUnit(SPECTRUM_UNIT_AMPLITUDE);
    return *m_transform;
}

// Largest spectrum value of the window [start, start + width) over `bins` values from
// `offset`, the window clipped to those values; 0 when nothing of it is left.
float CWSignalAmplitudeEstimator::largestIn(std::size_t offset, std::size_t bins, float start,
                                            float width) const
{
    if (!std::isfinite(start) || !std::isfinite(width) || !(width > 0.0f) || bins == 0)
        return 0.0f;
    const float m = static_cast<float>(bins);
    const double first = std::floor(static_cast<double>(start * m));
    const double kept = std::floor(static_cast<double>(width * m));
    const double lo = std::clamp(first, 0.0, static_cast<double>(bins));
    const double hi = std::clamp(first + kept, 0.0, static_cast<double>(bins));
    if (!(hi > lo))
        return 0.0f;
    const auto b = static_cast<std::size_t>(lo);
    const auto e = static_cast<std::size_t>(hi);
    float peak = 0.0f;
    for (std::size_t k = b; k < e; ++k)
        peak = std::max(peak, m_spectrum[offset + k]);
    return peak;
}

void CWSignalAmplitudeEstimator::EstimateReal(float& amplitude, const VecReal32& samples, float start,
                                              float width)
{
    amplitude = 0.0f;
    const auto n = static_cast<std::size_t>(MathUtils::GetPowerOfTwoInteger_LTorEQ(samples.GetSize()));
    if (n < 2)
        return;
    MathUtils::Copy(m_realInput, samples, n);
    m_realInput.Resize(n);
    transformOf(n).Apply(m_spectrum, m_realInput);
    // The centred spectrum's upper half (index n / 2 on) runs from 0 Hz to half the
    // sample rate; a real sine of amplitude A shows A / 2 in each of its two bins.
    amplitude = 2.0f * largestIn(n / 2, n / 2, start, width);
}

void CWSignalAmplitudeEstimator::EstimateComplex(float& amplitude, const VecCplx32& samples, float start,
                                                 float width)
{
    amplitude = 0.0f;
    const auto n = static_cast<std::size_t>(MathUtils::GetPowerOfTwoInteger_LTorEQ(samples.GetSize()));
    if (n == 0)
        return;
    MathUtils::Copy(m_complexInput, samples, n);
    m_complexInput.Resize(n);
    transformOf(n).Apply(m_spectrum, m_complexInput);
    amplitude = largestIn(0, n, start, width);
}

}  // namespace Numa
