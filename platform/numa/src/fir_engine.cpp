#include "platform/numa/src/fir_engine.hpp"

#include <algorithm>
#include <type_traits>

#include "platform/numa/src/fft_plans.hpp"
#include "platform/numa/src/fir_kernels.hpp"
#include "numa/Kernels.hpp"
#include "numa/MathUtils.hpp"

namespace Numa::detail {

namespace {

// dst[j] = re[j] + j im[j] (im null: real data).
template <typename R> void firInterleave(std::complex<R>* dst, const R* re, const R* im, std::size_t n)
{
    if constexpr (std::is_same_v<R, float>) {
        Kernels::Interleave(dst, re, im, n);
    } else {
        for (std::size_t j = 0; j < n; ++j)
            dst[j] = std::complex<R>(re[j], im ? im[j] : R(0));
    }
}

// f[j] *= H[j]: the segment's spectrum times the filter's.
template <typename R> void firSpectrumProduct(std::complex<R>* f, const std::complex<R>* H, std::size_t n)
{
    if constexpr (std::is_same_v<R, float>) {
        Kernels::Multiply(f, f, H, n);
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            const R ar = f[j].real(), ai = f[j].imag(), br = H[j].real(), bi = H[j].imag();
            f[j] = std::complex<R>(ar * br - ai * bi, ar * bi + ai * br);
        }
    }
}

// re[j], im[j] = src[j] (im null: real parts only).
template <typename R> void firSplit(R* re, R* im, const std::complex<R>* src, std::size_t n)
{
    if (im == nullptr) {
        for (std::size_t j = 0; j < n; ++j)
            re[j] = src[j].real();
    } else if constexpr (std::is_same_v<R, float>) {
        Kernels::Split(re, im, src, n);
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            re[j] = src[j].real();
            im[j] = src[j].imag();
        }
    }
}

}  // namespace

template <typename R>
FirEngine<R>::FirEngine(const VecCplx64& taps, bool complexTaps, std::size_t decimation, bool useFFT)
    : T_(taps.GetSize()), D_(decimation), complexTaps_(complexTaps), fft_(useFFT && decimation == 1)
{
    NUMA_REQUIRE(T_ >= 1, NUMA_ERR_ARGUMENT, "FIR: at least one tap is needed");
    NUMA_REQUIRE(D_ >= 1, NUMA_ERR_ARGUMENT, "FIR: decimation must be at least 1");
    NUMA_REQUIRE(T_ <= (std::size_t(1) << 26), NUMA_ERR_ARGUMENT, "FIR: too many taps");
    gr_.resize(T_);
    gi_.resize(complexTaps_ ? T_ : 0);
    for (std::size_t k = 0; k < T_; ++k) {
        gr_[k] = static_cast<R>(taps[T_ - 1 - k].real());
        if (complexTaps_)
            gi_[k] = static_cast<R>(taps[T_ - 1 - k].imag());
    }
    if (fft_) {
        // About 4 taps' worth of FFT: longer transforms waste less on the overlap but fall
        // out of the first-level cache, which costs more here (1,001 taps run faster on
        // 4,096 points than on 8,192). Below 1,024 points the overlap costs more again.
        L_ = MathUtils::GetPowerOfTwoInteger_GTorEQ(std::max<std::size_t>(1024, 4 * T_));
        B_ = L_ - T_ + 1;
        H_.Resize(L_);
        for (std::size_t k = 0; k < T_; ++k)
            H_[k] = C(static_cast<R>(taps[k].real()), complexTaps_ ? static_cast<R>(taps[k].imag()) : R(0));
        fftExecute(H_.GetPtr(), H_.GetPtr(), L_, false);
        const R s = R(1) / static_cast<R>(L_);
        for (auto& v : H_)
            v *= s;
        seg_.Resize(L_);
        spec_.Resize(L_);
        histNext_.Resize(T_ - 1);
    }
    reset();
}

template <typename R> void FirEngine<R>::reset()
{
    pendRe_.assign(T_ - 1, R(0));
    pendIm_.assign(T_ - 1, R(0));
    pendComplex_ = false;
    if (fft_) {
        hist_.Resize(T_ - 1);
        hist_.SetZero();
    }
}

template <typename R> std::size_t FirEngine<R>::outputsFor(std::size_t n) const noexcept
{
    const std::size_t have = pendRe_.size() + n;
    return have >= T_ ? (have - T_) / D_ + 1 : 0;
}

template <typename R> void FirEngine<R>::run(const R* xr, const R* xi, std::size_t n, R* yr, R* yi)
{
    if (n == 0)
        return;
    if (fft_)
        runFFT(xr, xi, n, yr, yi);
    else
        runDirect(xr, xi, n, yr, yi);
}

template <typename R> void FirEngine<R>::correlate(const R* er, const R* ei, std::size_t nOut, R* yr, R* yi)
{
    const R* gr = gr_.data();
    const R* gi = complexTaps_ ? gi_.data() : nullptr;
    if (nOut == 0)
        return;
    if (ei == nullptr && !complexTaps_) {
        corrDecim(er, nOut, gr, nullptr, T_, D_, yr, nullptr);
    } else if (ei == nullptr) {
        corrDecim(er, nOut, gr, gi, T_, D_, yr, yi);
    } else if (!complexTaps_) {
        corrDecim(er, nOut, gr, nullptr, T_, D_, yr, nullptr);
        corrDecim(ei, nOut, gr, nullptr, T_, D_, yi, nullptr);
    } else {
        a_.resize(nOut), b_.resize(nOut), c_.resize(nOut), d_.resize(nOut);
        corrDecim(er, nOut, gr, gi, T_, D_, a_.data(), b_.data());
        corrDecim(ei, nOut, gr, gi, T_, D_, c_.data(), d_.data());
        for (std::size_t i = 0; i < nOut; ++i) {
            yr[i] = a_[i] - d_[i];
            yi[i] = b_[i] + c_[i];
        }
    }
}

template <typename R> void FirEngine<R>::runDirect(const R* xr, const R* xi, std::size_t n, R* yr, R* yi)
{
    // The signal is the pending samples followed by the input. Outputs whose taps reach
    // back into the pending samples read a short joined copy; the others read the input
    // where it lies.
    const std::size_t nOut = outputsFor(n);
    const std::size_t p = pendRe_.size();
    const bool cData = xi != nullptr;
    const std::size_t nHead = std::min(nOut, (p + D_ - 1) / D_);
    if (nHead > 0) {
        const std::size_t fromX = (nHead - 1) * D_ + T_ - p;  // <= n
        eRe_.resize(p + fromX);
        std::copy(pendRe_.begin(), pendRe_.end(), eRe_.begin());
        std::copy(xr, xr + fromX, eRe_.begin() + static_cast<std::ptrdiff_t>(p));
        if (cData) {
            eIm_.resize(p + fromX);
            if (pendComplex_)
                std::copy(pendIm_.begin(), pendIm_.end(), eIm_.begin());
            else
                std::fill(eIm_.begin(), eIm_.begin() + static_cast<std::ptrdiff_t>(p), R(0));
            std::copy(xi, xi + fromX, eIm_.begin() + static_cast<std::ptrdiff_t>(p));
        }
        correlate(eRe_.data(), cData ? eIm_.data() : nullptr, nHead, yr, yi);
    }
    if (nOut > nHead) {
        const std::size_t at = nHead * D_ - p;
        correlate(xr + at, cData ? xi + at : nullptr, nOut - nHead, yr + nHead, yi ? yi + nHead : nullptr);
    }
    // Keep what later outputs still need: the signal from nOut * D on.
    const std::size_t used = nOut * D_;
    if (used >= p) {
        const std::size_t from = used - p;
        pendRe_.assign(xr + from, xr + n);
        if (cData)
            pendIm_.assign(xi + from, xi + n);
    } else {
        pendRe_.erase(pendRe_.begin(), pendRe_.begin() + static_cast<std::ptrdiff_t>(used));
        pendRe_.insert(pendRe_.end(), xr, xr + n);
        if (cData) {
            if (!pendComplex_)
                std::fill(pendIm_.begin(), pendIm_.end(), R(0));
            pendIm_.resize(p);
            pendIm_.erase(pendIm_.begin(), pendIm_.begin() + static_cast<std::ptrdiff_t>(used));
            pendIm_.insert(pendIm_.end(), xi, xi + n);
        }
    }
    if (!cData)
        pendIm_.assign(pendRe_.size(), R(0));
    pendComplex_ = cData;
}

template <typename R> void FirEngine<R>::runFFT(const R* xr, const R* xi, std::size_t n, R* yr, R* yi)
{
    const std::size_t h = T_ - 1;
    for (std::size_t b0 = 0; b0 < n; b0 += B_) {
        const std::size_t avail = std::min(L_, h + n - b0);  // work samples in this segment
        C* s = seg_.GetPtr();
        // Segment = (hist + x)[b0, b0 + avail), zero-padded to L.
        const std::size_t fromHist = b0 < h ? std::min(h - b0, avail) : 0;
        if (fromHist)
            std::copy(hist_.GetPtr() + b0, hist_.GetPtr() + b0 + fromHist, s);
        if (avail > fromHist) {
            const std::size_t j0 = b0 + fromHist - h;
            firInterleave(s + fromHist, xr + j0, xi ? xi + j0 : nullptr, avail - fromHist);
        }
        std::fill(s + avail, s + L_, C(0));
        C* f = spec_.GetPtr();
        fftExecute(s, f, L_, false);
        firSpectrumProduct(f, H_.GetPtr(), L_);
        fftExecute(f, s, L_, true);
        const std::size_t cnt = std::min(B_, n - b0);
        firSplit(yr + b0, yi ? yi + b0 : nullptr, s + h, cnt);
    }
    // New history: the last h samples of hist + x.
    if (h) {
        if (n >= h) {
            firInterleave(hist_.GetPtr(), xr + (n - h), xi ? xi + (n - h) : nullptr, h);
        } else {
            std::copy(hist_.GetPtr() + n, hist_.GetPtr() + h, hist_.GetPtr());
            firInterleave(hist_.GetPtr() + (h - n), xr, xi, n);
        }
    }
}

template <typename R> void FirEngine<R>::runComplex(const C* x, std::size_t n, C* y)
{
    const std::size_t h = T_ - 1;
    // The history must be taken before y (which may be x) is written.
    C* next = histNext_.GetPtr();
    for (std::size_t i = 0; i < h; ++i) {
        const std::size_t j = n + i;  // index into hist + x
        next[i] = j < h ? hist_[j] : x[j - h];
    }
    // Blocks are written after they are read; going backwards keeps each block's input
    // (which reaches h samples before its outputs) intact when y is x.
    const std::size_t blocks = (n + B_ - 1) / B_;
    C* s = seg_.GetPtr();
    for (std::size_t b = blocks; b-- > 0;) {
        const std::size_t b0 = b * B_;
        const std::size_t avail = std::min(L_, h + n - b0);
        // Segment = (hist + x)[b0, b0 + avail), zero-padded to L.
        const std::size_t fromHist = b0 < h ? std::min(h - b0, avail) : 0;
        if (fromHist)
            std::copy(hist_.GetPtr() + b0, hist_.GetPtr() + b0 + fromHist, s);
        if (avail > fromHist)
            std::copy(x + (b0 + fromHist - h), x + (b0 + avail - h), s + fromHist);
        std::fill(s + avail, s + L_, C(0));
        block(std::min(B_, n - b0), y + b0);
    }
    std::swap(hist_, histNext_);
}

template <typename R> void FirEngine<R>::block(std::size_t cnt, C* y)
{
    C* s = seg_.GetPtr();
    C* f = spec_.GetPtr();
    // Out of place: FFTW needs no internal buffering then. The segment is in seg_ even where
    // it lies whole in the record: transforming it there (aligned) measured no faster on
    // long records, whose memory the transform's first pass strides through.
    fftExecute(s, f, L_, false);
    firSpectrumProduct(f, H_.GetPtr(), L_);
    fftExecute(f, s, L_, true);
    std::copy(s + (T_ - 1), s + (T_ - 1) + cnt, y);
}

template <typename R> void FirEngine<R>::runValid(const C* x, std::size_t n, C* y)
{
    const std::size_t h = T_ - 1;
    C* s = seg_.GetPtr();
    // Forwards: each block's outputs land at or before the input it read, and the later
    // blocks read only past them.
    for (std::size_t b0 = 0; b0 < n; b0 += B_) {
        const std::size_t cnt = std::min(B_, n - b0);
        std::copy(x + b0, x + b0 + cnt + h, s);
        std::fill(s + cnt + h, s + L_, C(0));
        block(cnt, y + b0);
    }
}

template class FirEngine<float>;
template class FirEngine<double>;

}  // namespace Numa::detail
