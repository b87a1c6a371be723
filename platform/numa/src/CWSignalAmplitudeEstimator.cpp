#include "numa/CWSignalAmplitudeEstimator.hpp"

#include <algorithm>
#include <cmath>

#include "numa/MathUtils.hpp"
#include "numa/Window.hpp"

namespace Numa {

CWSignalAmplitudeEstimator::CWSignalAmplitudeEstimator() = default;
CWSignalAmplitudeEstimator::~CWSignalAmplitudeEstimator() = default;

double CWSignalAmplitudeEstimator::Estimate(const VecReal32& samples, double start, double count)
{
    const std::size_t n = MathUtils::GetPowerOfTwoInteger_LTorEQ(samples.GetSize());
    if (n < 2 || !(start >= 0.0) || !(count > 0.0))
        return 0.0;
    MathUtils::Copy(m_prefix, samples, n);
    m_prefix.Resize(n);
    if (!m_transform || m_transform->GetSize() != n) {
        m_transform = std::make_unique<Spectrum>(n, WINDOW_FLATTOP);
        m_transform->SetUnit(SPECTRUM_UNIT_AMPLITUDE);
    }
    m_transform->Apply(m_spectrum, m_prefix);
    // The spectrum is centred: the positive half starts at index n / 2 with 0 Hz.
    const std::size_t half = n / 2;
    const auto first = static_cast<std::size_t>(std::floor(start * static_cast<double>(half)));
    const auto kept = static_cast<std::size_t>(std::floor(count * static_cast<double>(half)));
    if (first >= half || kept == 0)
        return 0.0;
    const std::size_t last = std::min(half, first + kept);
    float peak = 0.0f;
    for (std::size_t k = first; k < last; ++k)
        peak = std::max(peak, m_spectrum[half + k]);
    // A real sine of amplitude A shows A / 2 in each of its two bins.
    return 2.0 * static_cast<double>(peak);
}

}  // namespace Numa
