/*
 * Turns a record of samples into a windowed spectrum with 0 Hz in the middle. Every Apply runs
 * transform, which windows the input, pads it with zeros and leaves the bins in one of two
 * buffers, recording the layout in binsKind_. Then finish picks the buffer by that layout and has
 * fill reorder, scale and convert the bins. The buffers belong to the object and are overwritten
 * by each Apply, so concurrent calls need separate objects.
 */
#include "numa/Spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "platform/numa/src/fft_plans.hpp"
#include "numa/Window.hpp"

namespace Numa {

Spectrum::Spectrum(std::size_t size, int windowType, float parameter) : n_(size)
{
    NUMA_REQUIRE(size >= 1, NUMA_ERR_ARGUMENT, "Spectrum: size must be at least 1");
    window_ = std::make_unique<Window>(windowType, size, static_cast<double>(parameter), true);
    // Dividing by the window's sum makes a complex tone centred on a bin read its own amplitude,
    // whatever the window. A real tone splits between its positive and negative bins and reads
    // half in each.
    gain_ = 1.0 / window_->Sum();
}

Spectrum::~Spectrum() = default;

void Spectrum::SetUnit(int unit)
{
    NUMA_REQUIRE(unit >= SPECTRUM_UNIT_POWER && unit <= SPECTRUM_UNIT_DBM, NUMA_ERR_ARGUMENT, "Spectrum: unknown unit");
    unit_ = unit;
}

// Matters only for Cplx32 input; the other input types are transformed in double precision either
// way.
void Spectrum::SetSinglePrecision(bool on) noexcept { singleComplex_ = on; }

double Spectrum::NoiseBandwidthBins() const noexcept { return window_->NoiseBandwidthBins(); }

template <typename T> void Spectrum::transform(const Vec<T>& in)
{
    const double* w = window_->GetCoefficients().GetPtr();
    // A longer input is cut to n_ samples and a shorter one is padded with zeros. The gain stays
    // that of the full window, so a short record reads lower.
    const std::size_t m = std::min(n_, in.GetSize());
    if constexpr (std::is_same_v<T, Cplx32>) {
        if (!singleComplex_) {
            transformDouble(in, w, m);
            return;
        }
        binsF_.Resize(n_);
        Cplx32* x = binsF_.GetPtr();
        for (std::size_t k = 0; k < m; ++k) {
            const auto wk = static_cast<float>(w[k]);
            x[k] = Cplx32(in[k].real() * wk, in[k].imag() * wk);
        }
        std::fill(x + m, x + n_, Cplx32 {});
        detail::fftExecute(x, x, n_, false);
        binsKind_ = Bins::Single;
    } else if constexpr (IsComplexV<T>) {
        transformDouble(in, w, m);
    } else {
        // A real input's transform is the real one: half the work, the other half mirrored.
        real_.Resize(n_);
        bins_.Resize(n_ / 2 + 1);
        double* x = real_.GetPtr();
        for (std::size_t k = 0; k < m; ++k)
            x[k] = static_cast<double>(in[k]) * w[k];
        std::fill(x + m, x + n_, 0.0);
        detail::realForward(x, bins_.GetPtr(), n_);
        binsKind_ = Bins::Real;
    }
}

template <typename T> void Spectrum::transformDouble(const Vec<T>& in, const double* w, std::size_t m)
{
    // In place: one buffer of the record's size.
    bins_.Resize(n_);
    Cplx64* x = bins_.GetPtr();
    for (std::size_t k = 0; k < m; ++k)
        x[k] = Cplx64(static_cast<double>(in[k].real()) * w[k], static_cast<double>(in[k].imag()) * w[k]);
    std::fill(x + m, x + n_, Cplx64 {});
    detail::fftExecute(x, x, n_, false);
    binsKind_ = Bins::Complex;
}

template <typename T> void Spectrum::finish(Vec<T>& out, std::size_t first, std::size_t count) const
{
    // Comparing count with n_ - first, after first is known to fit, keeps the check right where
    // first + count would wrap.
    NUMA_REQUIRE(first <= n_ && count <= n_ - first, NUMA_ERR_RANGE, "Spectrum: indices outside the spectrum");
    out.Resize(count);
    if (binsKind_ == Bins::Single)
        fill(out.GetPtr(), binsF_.GetPtr(), first, count);
    else
        fill(out.GetPtr(), bins_.GetPtr(), first, count);
}

template <typename T, typename B> void Spectrum::fill(T* o, const B* x, std::size_t first, std::size_t count) const
{
    const std::size_t end = first + count;
    // With n_ = 5 the shift is 2: index 2 holds bin 0, and index 0 holds bin 3, or its mirror, bin
    // 2, for a real input.
    const std::size_t shift = n_ / 2;  // bin 0 goes to the middle
    const bool mirrored = binsKind_ == Bins::Real;
    const double g = gain_;
    // The unit is a template argument of the lambda, so the switch below runs once per call and
    // not once per bin.
    const auto fillIn = [&](auto unit) {
        const auto value = [&](std::size_t k) {
            const double re = x[k].real(), im = x[k].imag();
            return static_cast<T>(unit(std::sqrt(re * re + im * im) * g));
        };
        // Below 0 Hz index j holds bin j + n - shift, which a real input's transform
        // holds as its mirror image, bin shift - j.
        for (std::size_t j = first; j < std::min(end, shift); ++j)
            o[j - first] = value(mirrored ? shift - j : j + n_ - shift);
        for (std::size_t j = std::max(first, shift); j < end; ++j)
            o[j - first] = value(j - shift);
    };
    switch (unit_) {
    case SPECTRUM_UNIT_POWER:
        fillIn([](double a) { return a * a; });
        break;
    case SPECTRUM_UNIT_DB:
        // A bin of exactly zero has no logarithm and reads -400 instead of minus infinity.
        fillIn([](double a) { return a > 0 ? 20.0 * std::log10(a) : -400.0; });
        break;
    case SPECTRUM_UNIT_DBM:
        // Takes a as a peak voltage across 50 ohm: a * a / 100 is watts, times 1000 milliwatts. An
        // amplitude of 1 gives 10 mW, which is 10 dBm.
        fillIn([](double a) { return a > 0 ? 10.0 * std::log10(a * a / 100.0 * 1000.0) : -400.0; });
        break;
    // Any other unit that SetUnit lets through gives the plain scaled amplitude.
    default:
        fillIn([](double a) { return a; });
        break;
    }
}

void Spectrum::Apply(VecReal64& out, const VecReal64& in)
{
    transform(in);
    finish(out, 0, n_);
}
void Spectrum::Apply(VecReal64& out, const VecCplx64& in)
{
    transform(in);
    finish(out, 0, n_);
}
void Spectrum::Apply(VecReal32& out, const VecReal32& in)
{
    transform(in);
    finish(out, 0, n_);
}
void Spectrum::Apply(VecReal32& out, const VecCplx32& in)
{
    transform(in);
    finish(out, 0, n_);
}
// The whole transform still runs; the range only limits how many bins are converted. Here first
// counts from the lowest frequency, not from 0 Hz.
void Spectrum::Apply(VecReal32& out, const VecReal32& in, std::size_t first, std::size_t count)
{
    transform(in);
    finish(out, first, count);
}
void Spectrum::Apply(VecReal32& out, const VecCplx32& in, std::size_t first, std::size_t count)
{
    transform(in);
    finish(out, first, count);
}

}  // namespace Numa
