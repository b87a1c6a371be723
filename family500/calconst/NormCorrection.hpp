#pragma once
// Holders of the IF and HDR normalisation corrections. IFNormCorrection keeps the factory
// PRBS row and, after an alignment, the differences of a new measurement from it and the
// factory phase's deviation from the built-in reference (detrended). HDRNormCorrection
// keeps the latest HDR normalisation and hands out the built-in HDR reference. The
// channel corrections read both; without their reference file they stay off.
#include <cstdint>

#include "common/family_types.hpp"
#include "common/norm_correction_base.hpp"
#include "family500/calconst/ReferenceResponse.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// Phase deviation from its least-squares straight line over the point index, in place.
// With unwrap, every value is first wrapped into one period and the sequence unwrapped.
// The channel correction's phase detrending; 3008 (phase unchanged) when the fit fails.
KVX_API::Status FitLinearPhase(Numa::VecReal64& phase, bool unwrap);

class IFNormCorrection : public KVX_API::IFNormCorrectionBase {
public:
    IFNormCorrection();
    ~IFNormCorrection() override;

    // The factory row; empty frequencies mark the holder as without factory data (the
    // correction computed before stays). 302 (nothing changed) when the three differ in length.
    KVX_API::Status SetNormData(const Numa::VecReal64& freqs, const Numa::VecReal32& levels,
                                const Numa::VecReal32& phases, double measurementFreq, double fourthValue);
    // The correction from a new measurement of the comb; freqs is not used. Nothing happens
    // without factory data or without the reference; 302 (nothing changed) when the
    // measurement or the reference does not match the factory row point for point.
    KVX_API::Status ComputeNormCorrection(const Numa::VecReal64& freqs, const Numa::VecReal32& levels,
                                          const Numa::VecReal32& phases);
    // False until a correction is computed or restored.
    bool GetNormData(Numa::VecReal64& freqs, Numa::VecReal64& levelDiff, Numa::VecReal64& phaseDiff,
                     Numa::VecReal64& residual) const;
    // Restores a correction (the normalisation cache).
    bool SetNormVectors(const Numa::VecReal64& freqs, const Numa::VecReal64& levelDiff,
                        const Numa::VecReal64& phaseDiff, const Numa::VecReal64& residual);

    bool IsNormDataSet() const { return normDataSet != 0; }
    bool IsCorrectionValid() const { return correctionValid != 0; }
    bool HasReference() const { return reference.GetSize() == kIFReferencePoints; }
    const Numa::VecCplx64& Reference() const { return reference; }

private:
    std::uint8_t normDataSet = 0;
    std::uint8_t correctionValid = 0;
    Numa::VecReal64 frequencies;
    Numa::VecReal32 factoryLevels, factoryPhases;
    double fourthValue = 0.0;
    double measurementFreq = 0.0;
    Numa::VecReal64 levelDiff, phaseDiff;
    Numa::VecCplx64 reference;
    Numa::VecReal64 phaseResidual;
};

class HDRNormCorrection : public KVX_API::HDRNormCorrectionBase {
public:
    // The HDR comb: line k at k x 56e6 / 16383 Hz, reference lines k = 6288 .. 7166.
    static constexpr double kHDRLineSpacing = 56e6 / 16383.0;
    static constexpr int kHDRFirstLine = 6288;

    HDRNormCorrection();
    ~HDRNormCorrection() override;

    KVX_API::Status SetNormData(const Numa::VecReal64& freqs, const Numa::VecReal64& levels,
                                const Numa::VecReal64& phases);
    // False unless valid and the reference is there.
    bool GetNormData(Numa::VecReal64& freqs, Numa::VecReal64& levels, Numa::VecReal64& phases) const;
    // The built-in reference: frequencies, levels (dB) and phases (rad); all three empty
    // without the reference file.
    void GetResponse(Numa::VecReal64& freqs, Numa::VecReal64& levels, Numa::VecReal64& phases) const;

    bool HasReference() const { return reference.GetSize() == kHDRReferencePoints; }

private:
    std::uint8_t valid = 0;
    Numa::VecReal64 frequencies, levels, phases;
    Numa::VecCplx64 reference;
    Numa::VecReal64 referenceFreqs;
};

}  // namespace KVX500_API
