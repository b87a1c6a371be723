#pragma once
// Distance to fault: the corrected reflection coefficients of one sweep turned into
// reflection magnitude against distance along the cable.
//
// Scale: a single reflection Γ at a distance on the axis reads |Γ| whatever the window
// (the trace is divided by the window's coherent sum); peak refinement restores what a
// reflection between two axis points loses, and magnitudes never exceed 1.0. The axis
// runs from 0 to vf x c / (2 Δf) in N points, and the transform is evaluated at exactly
// those distances (the last one aliases to 0).
//
// Window types: 0 rectangular, 1 Hann, 2 Hamming, 3 Blackman-Harris; any other is
// rectangular.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/family_types.hpp"
#include "numa/ChirpZ.hpp"
#include "numa/FFT.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

class VNADTFProcessor {
public:
    // Keeps the cable's values and builds the window and the distance axis of count
    // points; fewer than 2 points (or frequencies) set up nothing.
    void Setup(double velocityFactor, double cableLossPer100mAt1GHz, std::uint32_t windowType, std::uint32_t count,
               const Numa::VecReal64& freqs);
    // The trace of one sweep; fewer than 2 points (or fewer frequencies than points) give
    // empty outputs. 0.
    Status Compute(const Numa::VecReal64& freqs, const Numa::VecCplx64& rc, Numa::VecReal64& distances,
                   Numa::VecReal64& magnitudes);

    double VelocityFactor() const { return velocityFactor_; }
    double CableLoss() const { return cableLossPer100mAt1GHz_; }
    std::uint32_t WindowType() const { return windowType_; }
    double DistanceStart() const { return distanceStart_; }
    double DistanceStop() const { return distanceStop_; }
    double DistanceStep() const { return distanceStep_; }
    const Numa::VecReal64& Window() const { return window_; }

    double peakMinLevelDb = -30.0;  // smallest trace maximum that is refined
    double peakRelLevelDb = -13.0;  // points this far below the maximum are refined
    bool refinePeaks = true;

    // Scalloping loss (dB) of a window type: the most a refinement may raise a point.
    static double ScallopingLossDb(std::uint32_t windowType);
    // The library window kind of a window type (-1: none).
    static int WindowKind(std::uint32_t windowType);

private:
    void CompensateCableLoss(const Numa::VecReal64& freqs, double deltaF, Numa::VecReal64& m);
    void PrepareTransforms(std::size_t n);

    double velocityFactor_ = 1.0;
    double cableLossPer100mAt1GHz_ = 0.0;
    std::uint32_t windowType_ = 0;
    Numa::ChirpZ czt_;  // N points over the axis
    Numa::ChirpZ czt5_;  // five times as dense, for refinement
    std::size_t cztSize_ = 0;
    double windowScale_ = 1.0;  // 1 / coherent sum of the window
    Numa::VecReal64 window_;
    double distanceStart_ = 0.0;
    double distanceStop_ = 0.0;
    double distanceStep_ = 0.0;
    // Work buffers, kept between sweeps.
    Numa::VecCplx64 x_, z_, z5_, block_, spectrum_;
    Numa::VecReal64 m0_, sq_;
    Numa::FFT fft_;
};

}  // namespace KVX_API
