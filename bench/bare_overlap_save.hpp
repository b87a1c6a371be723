#pragma once
// A bare overlap-save on FFTW: the bound of the FFT form of a long FIR (the two transforms
// and the product, nothing else), run beside our filters in the same benchmark, and the
// processor-time clock both are timed on.
#include <fftw3.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "numa/MathUtils.hpp"
#include "numa/Vec.hpp"

namespace kvx::bench {

// This thread's processor time in seconds: what x_realtime counts, whatever else the
// machine runs.
inline double threadSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Processor seconds that `iterations` calls of fn take.
template <typename F> double timeCalls(std::int64_t iterations, F&& fn)
{
    const double t0 = threadSeconds();
    for (std::int64_t k = 0; k < iterations; ++k)
        fn();
    return threadSeconds() - t0;
}

// The transform length our FIR filters pick for a tap count: a power of two of about 4
// taps' worth, at least 1,024.
inline std::size_t firTransformLength(std::size_t taps)
{
    return static_cast<std::size_t>(
        Numa::MathUtils::GetPowerOfTwoInteger_GTorEQ(std::max<std::size_t>(1024, 4 * taps)));
}

// Overlap-save with transforms of len points, as a stream filter: y gets x filtered by h,
// the last taps - 1 inputs kept for the next call.
class BareOverlapSave {
public:
    BareOverlapSave(const Numa::VecCplx32& h, std::size_t len)
        : T_(h.GetSize()), L_(len), B_(len - h.GetSize() + 1), hist_(T_ - 1), H_(len), seg_(len), spec_(len)
    {
        auto* s = reinterpret_cast<fftwf_complex*>(seg_.GetPtr());
        auto* f = reinterpret_cast<fftwf_complex*>(spec_.GetPtr());
        fwd_ = fftwf_plan_dft_1d(static_cast<int>(L_), s, f, FFTW_FORWARD, FFTW_MEASURE);
        inv_ = fftwf_plan_dft_1d(static_cast<int>(L_), f, s, FFTW_BACKWARD, FFTW_MEASURE);
        H_.SetZero();
        for (std::size_t k = 0; k < T_; ++k)
            H_[k] = h[k] / static_cast<float>(L_);
        auto* hf = reinterpret_cast<fftwf_complex*>(H_.GetPtr());
        fftwf_execute_dft(fwd_, hf, hf);
    }
    ~BareOverlapSave()
    {
        fftwf_destroy_plan(fwd_);
        fftwf_destroy_plan(inv_);
    }
    void Apply(Numa::Cplx32* y, const Numa::Cplx32* x, std::size_t n)
    {
        const std::size_t h = T_ - 1;
        for (std::size_t b0 = 0; b0 < n; b0 += B_) {
            const std::size_t avail = std::min(L_, h + n - b0);
            const std::size_t fromHist = b0 < h ? std::min(h - b0, avail) : 0;
            std::copy_n(hist_.GetPtr() + b0, fromHist, seg_.GetPtr());
            std::copy(x + (b0 + fromHist - h), x + (b0 + avail - h), seg_.GetPtr() + fromHist);
            std::fill(seg_.begin() + static_cast<std::ptrdiff_t>(avail), seg_.end(), Numa::Cplx32 {});
            fftwf_execute(fwd_);
            for (std::size_t j = 0; j < L_; ++j) {
                const float ar = spec_[j].real(), ai = spec_[j].imag(), br = H_[j].real(), bi = H_[j].imag();
                spec_[j] = {ar * br - ai * bi, ar * bi + ai * br};
            }
            fftwf_execute(inv_);
            std::copy_n(seg_.GetPtr() + h, std::min(B_, n - b0), y + b0);
        }
        std::copy_n(x + n - h, h, hist_.GetPtr());
    }

private:
    std::size_t T_, L_, B_;
    Numa::VecCplx32 hist_, H_, seg_, spec_;
    fftwf_plan fwd_ {}, inv_ {};
};

}  // namespace kvx::bench
