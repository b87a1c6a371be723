#pragma once
// Chirp-z transform: M points of the z-transform of an N-point sequence on the
// spiral z_k = A W^-k, k = 0 .. M-1:  X[k] = sum_n x[n] A^-n W^(n k).
// With A = e^{j 2 pi f0/fs} and W = e^{-j 2 pi df/fs} it is a zoomed DFT from f0 in
// steps of df. Computed by Bluestein's method with FFTs of a length >= N + M - 1,
// so any N and M cost O((N+M) log(N+M)).
#include <cstddef>

#include "numa/Vec.hpp"

namespace Numa {

class ChirpZ {
public:
    ChirpZ() = default;
    ChirpZ(std::size_t n, std::size_t m, Cplx64 w, Cplx64 a) { Setup(n, m, w, a); }

    // General spiral. n, m >= 1; w and a non-zero.
    void Setup(std::size_t n, std::size_t m, Cplx64 w, Cplx64 a);
    // Frequency form: m bins from fStart in steps of fStep, for a sequence sampled at fs.
    void SetupFrequency(std::size_t n, std::size_t m, double fStart, double fStep, double fs);

    std::size_t GetInputSize() const noexcept { return n_; }
    std::size_t GetOutputSize() const noexcept { return m_; }

    // in must hold GetInputSize() samples; out gets GetOutputSize().
    void Apply(VecCplx64& out, const VecCplx64& in) const;
    void Apply(VecCplx32& out, const VecCplx32& in) const;

private:
    std::size_t n_ = 0, m_ = 0, l_ = 0;
    VecCplx64 pre_;  // A^-n W^(n^2/2), n < N
    VecCplx64 post_;  // W^(k^2/2), k < M
    VecCplx64 kernelF_;  // transform of the chirp W^-(k^2/2), length L
};

}  // namespace Numa
