#pragma once
// Reflection coefficients of the open and short standards of a coaxial calibration kit.
//
// Each standard is a terminating element behind an offset transmission line:
//   terminating element   open:  capacitance C(f) = C0 + C1 f + C2 f^2 + C3 f^3
//                          short: inductance  L(f) = L0 + L1 f + L2 f^2 + L3 f^3
//   offset line           delay, characteristic impedance Z0 and loss; its impedance and
//                          attenuation grow with sqrt(f / 1 GHz) (skin effect):
//                          Zc = Z0 + (1 - j) (loss / (2 w)) sqrt(f / 1e9)
//                          a l = (loss delay / (2 Z0)) sqrt(f / 1e9),  b l = w delay + a l
// The standard's reflection coefficient is referred to the system impedance (50 ohms).
//
// Units of the 14 values (those of kit data sheets):
//   offset delay   picoseconds (1e-12 s), one-way
//   offset Z0      ohms; 0 or less means an offset matched to the system (50 ohms)
//   offset loss    gigaohms per second (1e9 ohm/s)
//   C0 .. C3       1e-15 F, 1e-27 F/Hz, 1e-36 F/Hz^2, 1e-45 F/Hz^3
//   L0 .. L3       1e-12 H, 1e-24 H/Hz, 1e-33 H/Hz^2, 1e-42 H/Hz^3
// An ideal kit (zero delay, loss, C and L, Z0 50 or 0) gives +1 for the open and -1 for
// the short at every frequency. At 0 Hz and below the frequency-dependent terms are 0.
#include "numa/Vec.hpp"

namespace Numa {

class VNACoaxCalKitCorrection {
public:
    // The first 14 values of a kit record, in this order.
    struct VNACoaxCalKitInfo {
        double shortOffsetDelay = 0.0;
        double shortOffsetZ0 = 50.0;
        double shortOffsetLoss = 0.0;
        double shortL0 = 0.0;
        double shortL1 = 0.0;
        double shortL2 = 0.0;
        double shortL3 = 0.0;
        double openOffsetDelay = 0.0;
        double openOffsetZ0 = 50.0;
        double openOffsetLoss = 0.0;
        double openC0 = 0.0;
        double openC1 = 0.0;
        double openC2 = 0.0;
        double openC3 = 0.0;
    };
    static constexpr double kSystemZ0 = 50.0;

    VNACoaxCalKitCorrection() = default;
    explicit VNACoaxCalKitCorrection(const VNACoaxCalKitInfo& kit) { Init(kit); }

    // Throws NumaException when a value is not a finite number.
    void Init(const VNACoaxCalKitInfo& kit);
    const VNACoaxCalKitInfo& GetKit() const noexcept { return kit_; }

    Cplx64 OpenReflectionCoefficient(double frequency) const;
    Cplx64 ShortReflectionCoefficient(double frequency) const;
    // One coefficient per frequency (Hz).
    void ComputeOpenReflectionCoefficient(VecCplx64& out, const VecReal64& frequencies) const;
    void ComputeShortReflectionCoefficient(VecCplx64& out, const VecReal64& frequencies) const;

private:
    VNACoaxCalKitInfo kit_;
};

}  // namespace Numa
