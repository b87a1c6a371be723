#include "numa/Spectrum.hpp"

#include <algorithm>
#include <cmath>

#include "platform/numa/src/fft_plans.hpp"
#include "numa/Window.hpp"

namespace Numa {

Spectrum::Spectrum(std::size_t size, int windowType, float parameter) : n_(size)
{
    NUMA_REQUIRE(size >= 1, NUMA_ERR_ARGUMENT, "Spectrum: size must be at least 1");
    window_ = std::make_unique<Window>(windowType, size, static_cast<double>(parameter), true);
    gain_ = 1.0 / window_->Sum();
}

Spectrum::~Spectrum() = default;

void Spectrum::SetUnit(int unit)
{
    NUMA_REQUIRE(unit >= SPECTRUM_UNIT_POWER && unit <= SPECTRUM_UNIT_DBM, NUMA_ERR_ARGUMENT, "Spectrum: unknown unit");
    unit_ = unit;
}

double Spectrum::NoiseBandwidthBins() const noexcept { return window_->NoiseBandwidthBins(); }

void Spectrum::finish(VecReal64& out, const VecCplx64& x) const
{
    out.Resize(n_);
    const std::size_t shift = n_ / 2;  // bin 0 goes to the middle
    for (std::size_t k = 0; k < n_; ++k) {
        const double a = std::abs(x[k]) * gain_;
        double v;
        switch (unit_) {
        case SPECTRUM_UNIT_POWER:
            v = a * a;
            break;
        case SPECTRUM_UNIT_DB:
            v = a > 0 ? 20.0 * std::log10(a) : -400.0;
            break;
        case SPECTRUM_UNIT_DBM:
            v = a > 0 ? 10.0 * std::log10(a * a / 100.0 * 1000.0) : -400.0;
            break;
        default:
            v = a;
            break;
        }
        out[(k + shift) % n_] = v;
    }
}

namespace {
template <typename T> VecCplx64 windowed(const Vec<T>& in, const VecReal64& w, std::size_t n)
{
    VecCplx64 x(n);
    const std::size_t m = std::min(n, in.GetSize());
    for (std::size_t k = 0; k < m; ++k) {
        if constexpr (IsComplexV<T>)
            x[k] = Cplx64(in[k].real(), in[k].imag()) * w[k];
        else
            x[k] = Cplx64(static_cast<double>(in[k]) * w[k], 0.0);
    }
    return x;
}
}  // namespace

void Spectrum::Apply(VecReal64& out, const VecReal64& in) const
{
    VecCplx64 x = windowed(in, window_->GetCoefficients(), n_);
    detail::fftExecute(x.GetPtr(), x.GetPtr(), n_, false);
    finish(out, x);
}
void Spectrum::Apply(VecReal64& out, const VecCplx64& in) const
{
    VecCplx64 x = windowed(in, window_->GetCoefficients(), n_);
    detail::fftExecute(x.GetPtr(), x.GetPtr(), n_, false);
    finish(out, x);
}
void Spectrum::Apply(VecReal32& out, const VecReal32& in) const
{
    VecCplx64 x = windowed(in, window_->GetCoefficients(), n_);
    detail::fftExecute(x.GetPtr(), x.GetPtr(), n_, false);
    VecReal64 r;
    finish(r, x);
    out.Import(r.GetPtr(), r.GetSize());
}
void Spectrum::Apply(VecReal32& out, const VecCplx32& in) const
{
    VecCplx64 x = windowed(in, window_->GetCoefficients(), n_);
    detail::fftExecute(x.GetPtr(), x.GetPtr(), n_, false);
    VecReal64 r;
    finish(r, x);
    out.Import(r.GetPtr(), r.GetSize());
}

}  // namespace Numa
