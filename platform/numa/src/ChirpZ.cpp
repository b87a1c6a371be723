/*
 * Evaluates the z-transform of a record at points along a spiral, output k being the sum over i of
 * in[i] * A^-i * W^(i*k). Since i*k = (i^2 + k^2 - (k - i)^2) / 2, the sum becomes a chirp
 * multiplication, a convolution with W^(-lag^2 / 2) and a second chirp multiplication. Setup
 * tabulates both chirps and the kernel's transform, and must run before Apply, which only reads
 * them and does the convolution by FFT.
 */
#include "numa/ChirpZ.hpp"

#include <cmath>

#include "platform/numa/src/fft_plans.hpp"
#include "numa/MathUtils.hpp"

namespace Numa {

namespace {
using LC = std::complex<long double>;
Cplx64 toC(const LC& v) { return {static_cast<double>(v.real()), static_cast<double>(v.imag())}; }
}  // namespace

void ChirpZ::Setup(std::size_t n, std::size_t m, Cplx64 w, Cplx64 a)
{
    NUMA_REQUIRE(n >= 1 && m >= 1, NUMA_ERR_ARGUMENT, "ChirpZ: input and output sizes must be at least 1");
    NUMA_REQUIRE(std::abs(w) > 0 && std::abs(a) > 0 && std::isfinite(std::abs(w)) && std::isfinite(std::abs(a)),
                 NUMA_ERR_ARGUMENT, "ChirpZ: W and A must be finite and non-zero");
    NUMA_REQUIRE(n < (std::size_t(1) << 28) && m < (std::size_t(1) << 28), NUMA_ERR_ARGUMENT, "ChirpZ: too large");
    n_ = n;
    m_ = m;
    // The convolution needs the lags -(n - 1) to m - 1, so n + m - 1 points keep the circular wrap
    // off the outputs kept; n = 5 and m = 4 give 8.
    l_ = MathUtils::GetPowerOfTwoInteger_GTorEQ(n + m - 1);
    // Powers in long double: n^2/2 grows fast and the phase must stay exact.
    const LC logW = std::log(LC(w.real(), w.imag()));
    const LC logA = std::log(LC(a.real(), a.imag()));
    auto wpow = [&](long double e) { return std::exp(e * logW); };

    pre_.Resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const long double kk = static_cast<long double>(k);
        pre_[k] = toC(std::exp(-kk * logA + (kk * kk / 2.0L) * logW));
    }
    post_.Resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const long double kk = static_cast<long double>(k);
        post_[k] = toC(wpow(kk * kk / 2.0L));
    }
    kernelF_.Resize(l_);
    kernelF_.SetZero();
    for (std::size_t k = 0; k < m; ++k) {
        const long double kk = static_cast<long double>(k);
        kernelF_[k] = toC(wpow(-kk * kk / 2.0L));
    }
    // Negative lags wrap to the end of the buffer, and the kernel is even in the lag. With n = 5,
    // m = 4 and l_ = 8, lags 0 to 3 fill slots 0 to 3 and lags -1 to -4 fill slots 7 to 4.
    for (std::size_t k = 1; k < n; ++k) {
        const long double kk = static_cast<long double>(k);
        kernelF_[l_ - k] = toC(wpow(-kk * kk / 2.0L));
    }
    detail::fftExecute(kernelF_.GetPtr(), kernelF_.GetPtr(), l_, false);
    const double s = 1.0 / static_cast<double>(l_);  // folds the inverse scaling in
    for (auto& v : kernelF_)
        v *= s;
}

// Output k lands on fStart + k * fStep: at fs = 1000, fStart = 100 and fStep = 10, output 3 is the
// value at 130.
void ChirpZ::SetupFrequency(std::size_t n, std::size_t m, double fStart, double fStep, double fs)
{
    NUMA_REQUIRE(fs > 0 && std::isfinite(fs) && std::isfinite(fStart) && std::isfinite(fStep), NUMA_ERR_ARGUMENT,
                 "ChirpZ: invalid frequency plan");
    const double twoPi = 6.283185307179586;
    Setup(n, m, std::polar(1.0, -twoPi * fStep / fs), std::polar(1.0, twoPi * fStart / fs));
}

void ChirpZ::Apply(VecCplx64& out, const VecCplx64& in) const
{
    NUMA_REQUIRE(n_ > 0, NUMA_ERR_NOT_CONFIGURED, "ChirpZ: not set up");
    NUMA_REQUIRE(in.GetSize() == n_, NUMA_ERR_SIZE, "ChirpZ: input length differs from the set-up");
    VecCplx64 u(l_);
    for (std::size_t k = 0; k < n_; ++k)
        u[k] = in[k] * pre_[k];
    detail::fftExecute(u.GetPtr(), u.GetPtr(), l_, false);
    for (std::size_t k = 0; k < l_; ++k)
        u[k] *= kernelF_[k];
    detail::fftExecute(u.GetPtr(), u.GetPtr(), l_, true);
    // The remaining l_ - m_ points hold wrapped lags and are dropped. The input was last read
    // before this resize, so out and in may be the same vector.
    out.Resize(m_);
    for (std::size_t k = 0; k < m_; ++k)
        out[k] = u[k] * post_[k];
}

void ChirpZ::Apply(VecCplx32& out, const VecCplx32& in) const
{
    VecCplx64 i, o;
    i.Import(in.GetPtr(), in.GetSize());
    Apply(o, i);
    out.Import(o.GetPtr(), o.GetSize());
}

}  // namespace Numa
