#include "numa/MinimumPhase.hpp"

#include <cmath>

#include "numa/FFT.hpp"

namespace Numa {

void MinimumPhase::Apply(VecReal64& phase, const VecReal64& logMag)
{
    const std::size_t n = logMag.GetSize();
    NUMA_REQUIRE(n >= 2, NUMA_ERR_SIZE, "MinimumPhase: at least two points are needed");
    for (double v : logMag)
        NUMA_REQUIRE(std::isfinite(v), NUMA_ERR_ARGUMENT, "MinimumPhase: non-finite value");
    VecCplx64 c(n);
    for (std::size_t k = 0; k < n; ++k)
        c[k] = Cplx64(logMag[k], 0.0);
    FT::Inverse(c, c);  // real cepstrum
    // Fold the anti-causal half onto the causal half.
    VecCplx64 f(n);
    f[0] = Cplx64(c[0].real(), 0.0);
    const std::size_t half = n / 2;
    for (std::size_t k = 1; k < (n + 1) / 2; ++k)
        f[k] = Cplx64(2.0 * c[k].real(), 0.0);
    if (n % 2 == 0)
        f[half] = Cplx64(c[half].real(), 0.0);
    FT::Forward(f, f);
    phase.Resize(n);
    for (std::size_t k = 0; k < n; ++k)
        phase[k] = f[k].imag();
}

}  // namespace Numa
