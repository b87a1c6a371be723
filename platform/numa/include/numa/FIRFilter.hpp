#pragma once
// FIR filters with real or complex taps.
//
// Alignment: both filters compute the causal convolution
//     out[n] = sum_k taps[k] * in[n - k],
// so output sample k + (taps - 1)/2 lines up with input sample k for a linear-phase
// filter; callers remove that group delay themselves. The output has the input's length.
//
// Filters of more than DirectTapLimit() taps run as FFT overlap-save convolution (FFT
// length a power of two of about 4 x taps, at least 1,024), shorter ones as a vectorised
// direct sum; both give the same result to float rounding.
#include <cstddef>
#include <memory>

#include "numa/Vec.hpp"

namespace Numa {

namespace detail {
template <typename R> class FirEngine;
}

enum class FirMethod { Auto, Direct, FFT };

// Streaming FIR: keeps the last taps-1 input samples between calls, so filtering a
// record in pieces gives exactly the one-shot result.
class SFIRFilter {
public:
    SFIRFilter();
    explicit SFIRFilter(const VecCplx32& taps);
    explicit SFIRFilter(const VecReal32& taps);
    explicit SFIRFilter(const VecCplx64& taps);
    explicit SFIRFilter(const VecReal64& taps);
    ~SFIRFilter();
    SFIRFilter(SFIRFilter&&) noexcept;
    SFIRFilter& operator=(SFIRFilter&&) noexcept;

    // New taps (at least one); the history is cleared.
    void SetTaps(const VecCplx32& taps);
    void SetTaps(const VecReal32& taps);
    void SetTaps(const VecCplx64& taps);
    void SetTaps(const VecReal64& taps);
    std::size_t GetNumTaps() const noexcept { return numTaps_; }
    bool HasComplexTaps() const noexcept { return complexTaps_; }
    // Clears the history (as if the filter had only seen zeros).
    void Reset();
    // Direct sum or FFT convolution; Auto picks by tap count. Clears the history.
    void SetMethod(FirMethod m);
    static std::size_t DirectTapLimit() noexcept { return 64; }

    // reset = true clears the history before filtering. Real data needs real taps.
    // out may be the same vector as in.
    void Apply(VecCplx32& out, const VecCplx32& in, bool reset = false);
    void Apply(VecReal32& out, const VecReal32& in, bool reset = false);
    void Apply(VecCplx64& out, const VecCplx64& in, bool reset = false);
    void Apply(VecReal64& out, const VecReal64& in, bool reset = false);

    // Pointer forms for streaming paths that must not allocate per block: after the first
    // call with a given n they reuse their scratch. Real data needs real taps; complex data
    // comes as separate real and imaginary arrays (outIm may be null for real data).
    void Apply(float* out, const float* in, std::size_t n);
    void Apply(float* outRe, float* outIm, const float* inRe, const float* inIm, std::size_t n);

    // The outputs that need no history, straight from a record: out[k] = sum_j taps[j]
    // in[k + taps - 1 - j] for k < n (in holds n + taps - 1 samples). Runs as FFT
    // convolution whatever the tap count; the history is neither read nor changed. out
    // may be in, or lie before it in the same array.
    void ApplyValid(Cplx32* out, const Cplx32* in, std::size_t n);

private:
    void clearEngines();
    VecCplx64 taps_;
    std::size_t numTaps_ = 0;
    bool complexTaps_ = false;
    FirMethod method_ = FirMethod::Auto;
    std::unique_ptr<detail::FirEngine<float>> f_;
    std::unique_ptr<detail::FirEngine<double>> d_;
    std::unique_ptr<detail::FirEngine<float>> valid_;  // ApplyValid's, always the FFT form
};

// One-shot FIR: every call starts from zero history.
class FIRFilter {
public:
    FIRFilter() = default;
    explicit FIRFilter(const VecCplx32& taps) { SetTaps(taps); }
    explicit FIRFilter(const VecReal32& taps) { SetTaps(taps); }
    void SetTaps(const VecCplx32& taps) { s_.SetTaps(taps); }
    void SetTaps(const VecReal32& taps) { s_.SetTaps(taps); }
    void SetTaps(const VecCplx64& taps) { s_.SetTaps(taps); }
    void SetTaps(const VecReal64& taps) { s_.SetTaps(taps); }
    void SetMethod(FirMethod m) { s_.SetMethod(m); }
    std::size_t GetNumTaps() const noexcept { return s_.GetNumTaps(); }

    // Output has the input's length (full = false) or input + taps - 1 samples (full = true).
    void Apply(VecCplx32& out, const VecCplx32& in, bool full = false);
    void Apply(VecReal32& out, const VecReal32& in, bool full = false);
    void Apply(VecCplx64& out, const VecCplx64& in, bool full = false);
    // The taps given with the call.
    void Apply(VecCplx32& out, const VecCplx32& taps, const VecCplx32& in, bool full = false);
    void Apply(VecCplx64& out, const VecCplx64& taps, const VecCplx64& in, bool full = false);

private:
    SFIRFilter s_;
};

// Streaming decimating FIR: out[i] = sum_k taps[k] * in[i * D - k], counting input
// samples from the last reset, with the history kept between calls. Each call returns
// as many outputs as its input completes (so blocks need not be multiples of D).
class SFIRFilterDec {
public:
    SFIRFilterDec();
    SFIRFilterDec(const VecReal32& taps, std::size_t decimation);
    ~SFIRFilterDec();
    SFIRFilterDec(SFIRFilterDec&&) noexcept;
    SFIRFilterDec& operator=(SFIRFilterDec&&) noexcept;

    // New taps and decimation (>= 1); restarts the state.
    void SetTaps(const VecReal32& taps, std::size_t decimation);
    void SetTaps(const VecCplx32& taps, std::size_t decimation);
    std::size_t GetNumTaps() const noexcept { return numTaps_; }
    std::size_t GetDecimation() const noexcept { return decimation_; }
    void Reset();

    void Apply(VecReal32& out, const VecReal32& in);
    void Apply(VecCplx32& out, const VecCplx32& in);

private:
    VecCplx64 taps_;
    std::size_t numTaps_ = 0;
    std::size_t decimation_ = 1;
    bool complexTaps_ = false;
    std::unique_ptr<detail::FirEngine<float>> f_;
};

}  // namespace Numa
