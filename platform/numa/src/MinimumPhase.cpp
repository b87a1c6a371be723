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

void MinimumPhase::ApplyMirrored(VecReal64& phase, const VecReal64& halfLogMag)
{
    const std::size_t points = halfLogMag.GetSize();
    NUMA_REQUIRE(points >= 2, NUMA_ERR_SIZE, "MinimumPhase: at least two points are needed");
    for (double v : halfLogMag)
        NUMA_REQUIRE(std::isfinite(v), NUMA_ERR_ARGUMENT, "MinimumPhase: non-finite value");
    // The log-magnitude round the whole circle (the half and its mirror): its transform is
    // n times the cepstrum (real and even). Folding the anti-causal half onto the causal
    // half and transforming again gives -n times the phase as the imaginary parts. Both are
    // real-to-complex transforms (the vectorised kind), in buffers of this thread's kept
    // from call to call.
    const std::size_t half = points - 1;
    const std::size_t n = 2 * half;
    thread_local VecReal64 circle;
    thread_local VecCplx64 bins;
    circle.Resize(n);
    bins.Resize(half + 1);
    double* c = circle.GetPtr();
    const double* l = halfLogMag.GetPtr();
    for (std::size_t k = 0; k <= half; ++k)
        c[k] = l[k];
    for (std::size_t k = 1; k < half; ++k)
        c[n - k] = l[k];
    detail::realForward(c, bins.GetPtr(), n);
    c[0] = bins[0].real();
    for (std::size_t k = 1; k < half; ++k)
        c[k] = 2.0 * bins[k].real();
    c[half] = bins[half].real();
    for (std::size_t k = half + 1; k < n; ++k)
        c[k] = 0.0;
    detail::realForward(c, bins.GetPtr(), n);
    phase.Resize(points);
    const double scale = 1.0 / static_cast<double>(n);
    phase[0] = 0.0;
    phase[half] = 0.0;
    for (std::size_t k = 1; k < half; ++k)
        phase[k] = bins[k].imag() * scale;
}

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
    // Even lengths on real transforms of half the circle: the cepstrum's real part is that
    // of the even part of logMag, so the phase is that of the mirrored even part, odd round
    // the circle.
    const std::size_t half = n / 2;
    VecReal64 even(half + 1);
    even[0] = logMag[0];
    even[half] = logMag[half];
    for (std::size_t k = 1; k < half; ++k)
        even[k] = 0.5 * (logMag[k] + logMag[n - k]);
    ApplyMirrored(even, even);
    phase.Resize(n);
    for (std::size_t k = 0; k <= half; ++k)
        phase[k] = even[k];
    for (std::size_t k = 1; k < half; ++k)
        phase[n - k] = -even[k];
}

}  // namespace Numa
