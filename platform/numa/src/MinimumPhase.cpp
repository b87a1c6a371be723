#include "numa/MinimumPhase.hpp"

#include <cmath>

#include "numa/FFT.hpp"
#include "platform/numa/src/fft_plans.hpp"

namespace Numa {

namespace {

// Odd lengths: the complex transforms.
void minimumPhaseComplex(VecReal64& phase, const VecReal64& logMag)
{
    const std::size_t n = logMag.GetSize();
    VecCplx64 c(n);
    for (std::size_t k = 0; k < n; ++k)
        c[k] = Cplx64(logMag[k], 0.0);
    FT::Inverse(c, c);  // real cepstrum
    // Fold the anti-causal half onto the causal half.
    VecCplx64 f(n);
    f[0] = Cplx64(c[0].real(), 0.0);
    for (std::size_t k = 1; k < (n + 1) / 2; ++k)
        f[k] = Cplx64(2.0 * c[k].real(), 0.0);
    FT::Forward(f, f);
    phase.Resize(n);
    for (std::size_t k = 0; k < n; ++k)
        phase[k] = f[k].imag();
}

}  // namespace

void MinimumPhase::Apply(VecReal64& phase, const VecReal64& logMag)
{
    const std::size_t n = logMag.GetSize();
    NUMA_REQUIRE(n >= 2, NUMA_ERR_SIZE, "MinimumPhase: at least two points are needed");
    for (double v : logMag)
        NUMA_REQUIRE(std::isfinite(v), NUMA_ERR_ARGUMENT, "MinimumPhase: non-finite value");
    if (n % 2 != 0) {
        minimumPhaseComplex(phase, logMag);
        return;
    }
    // Even lengths on real transforms of half the circle. The cepstrum's real part is that
    // of the even part of logMag, a cosine transform of its first half + 1 points; the
    // folded cepstrum is real and causal, so the phase (the imaginary part of its
    // transform) is a sine transform of its points 1 .. half - 1, odd round the circle.
    const std::size_t half = n / 2;
    VecReal64 even(half + 1);
    even[0] = logMag[0];
    even[half] = logMag[half];
    for (std::size_t k = 1; k < half; ++k)
        even[k] = 0.5 * (logMag[k] + logMag[n - k]);
    detail::realExecute(even.GetPtr(), even.GetPtr(), half + 1, detail::RealTransform::Even);  // n * cepstrum
    phase.Resize(n);
    phase[0] = 0.0;
    phase[half] = 0.0;
    if (half < 2)
        return;
    // The folded cepstrum is twice the cepstrum at 1 .. half - 1; the sine transform
    // doubles again; the cepstrum carries n.
    double* odd = even.GetPtr() + 1;
    detail::realExecute(odd, odd, half - 1, detail::RealTransform::Odd);
    const double scale = -1.0 / static_cast<double>(n);
    for (std::size_t k = 1; k < half; ++k) {
        phase[k] = scale * odd[k - 1];
        phase[n - k] = -phase[k];
    }
}

}  // namespace Numa
