#pragma once
// Spectral and FIR windows.
//
// Type numbers (the instrument code refers to windows by number). Scalloping loss is
// the drop of a tone half-way between two bins; noise bandwidth (ENBW) is in bins.
// Values are for long windows (they hold to a few hundredths of a dB from N = 64 on).
//
//  type  window                          shape                                     scalloping   ENBW (bins)
//  0     Rectangular                     w = 1                                     3.92 dB      1.000
//  1     Hann                            0.5 - 0.5 cos                             1.42 dB      1.500
//  2     Flat top (5 terms)              a0..a4 = 0.21557895, 0.41663158,          0.01 dB      3.770
//                                        0.277263158, 0.083578947, 0.006947368
//  3     Blackman-Harris (4 terms)       0.35875, 0.48829, 0.14128, 0.01168        0.83 dB      2.004
//  4     Kaiser (parameter = beta)       I0(beta sqrt(1-r^2)) / I0(beta)           beta 6: 1.51 dB  1.467
//  5     Gaussian (parameter = sigma     exp(-0.5 (r / sigma)^2), r in [-1, 1]     sigma 0.4: 1.58 dB  1.446
//        relative to half the length)
//  6     Blackman                        0.42, 0.5, 0.08                           1.10 dB      1.727
//  7     Triangular (Bartlett)           1 - |r|                                   1.82 dB      1.333
//  8     Hamming                         0.54 - 0.46 cos                           1.75 dB      1.363
//
// Here r runs from -1 to 1 over the window. Windows are symmetric (w[k] = w[N-1-k],
// the form FIR design and the instrument's tap windows use) unless made periodic, the
// form the spectrum uses (the first point of a window one sample longer).
#include <cstddef>
#include <memory>

#include "numa/Vec.hpp"

namespace Numa {

enum WindowType : int {
    WINDOW_RECTANGULAR = 0,
    WINDOW_HANN = 1,
    WINDOW_FLATTOP = 2,
    WINDOW_BLACKMAN_HARRIS = 3,
    WINDOW_KAISER = 4,
    WINDOW_GAUSSIAN = 5,
    WINDOW_BLACKMAN = 6,
    WINDOW_TRIANGULAR = 7,
    WINDOW_HAMMING = 8,
};

class Window {
public:
    // Throws NumaException for an unknown type or a length of 0.
    Window(int type, std::size_t length, double parameter = 0.0, bool periodic = false);

    int GetType() const noexcept { return type_; }
    std::size_t GetSize() const noexcept { return coeffs_.GetSize(); }
    const VecReal64& GetCoefficients() const noexcept { return coeffs_; }
    void GetCoefficients(VecReal64& out) const { out = coeffs_; }
    void GetCoefficients(VecReal32& out) const;

    // Multiplies in by the window; in must have the window's length.
    void Apply(VecReal32& out, const VecReal32& in) const;
    void Apply(VecReal64& out, const VecReal64& in) const;
    void Apply(VecCplx32& out, const VecCplx32& in) const;
    void Apply(VecCplx64& out, const VecCplx64& in) const;
    template <typename T> void Apply(Vec<T>& inout) const { Apply(inout, inout); }

    // Sum of the coefficients (coherent gain times N) and sum of their squares.
    double Sum() const noexcept;
    double SumSquares() const noexcept;
    // Equivalent noise bandwidth in bins: N sum(w^2) / sum(w)^2.
    double NoiseBandwidthBins() const noexcept;
    // Loss in dB of a tone half-way between bins, from the window's own transform.
    double ScallopingLossdB() const noexcept;

    // The default parameter a type uses when given 0 (Kaiser beta 6, Gaussian sigma 0.4).
    static double DefaultParameter(int type) noexcept;
    static bool IsValidType(int type) noexcept { return type >= 0 && type <= 8; }

private:
    int type_;
    VecReal64 coeffs_;
};

class WindowFactory {
public:
    // A new window owned by the caller.
    static Window* MakeWindow(int type, std::size_t length, double parameter = 0.0, bool periodic = false);
    static std::unique_ptr<Window> Make(int type, std::size_t length, double parameter = 0.0, bool periodic = false);
};

}  // namespace Numa
