/*
 * Computes and holds the normalisation corrections of the IF and HDR paths. For IF, SetNormData
 * supplies the factory row, ComputeNormCorrection compares a new measurement with it, and
 * GetNormData hands out the result; SetNormVectors restores an earlier result without that
 * sequence. For HDR, vectors are stored as given and returned only while the built-in reference is
 * present. Both constructors load their reference, and its size tells whether it is usable.
 */
#include "family500/calconst/NormCorrection.hpp"

#include "numa/DSPUtils.hpp"
#include "numa/LeastSqrFit.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

Numa::VecCplx64 normCorrectionReference(const char* fileName, std::size_t points)
{
    const ReferenceResponse r = LoadReferenceResponse(fileName, points);
    return Numa::VecCplx64(r.data(), r.size());
}

}  // namespace

Status FitLinearPhase(Numa::VecReal64& phase, bool unwrap)
{
    // The work is done on a copy so that a failed fit leaves the caller's phase as it was.
    Numa::VecReal64 p(phase);
    if (unwrap) {
        Numa::DSPUtils::MapPhase(p);
        Numa::VecReal64 u;
        Numa::DSPUtils::Unwrap(u, p, Numa::DSPUtils::kTwoPi);
        p = std::move(u);
    }
    double slope = 0.0, intercept = 0.0;
    if (Numa::LeastSqrFit::LinearLeastSquareFit(p, slope, intercept) != 0)
        return errorNumaException;
    // The line is evaluated at the index, counted from 0. Phases 1, 3, 6 fit a slope of 2.5 and an
    // intercept of 0.833, leaving about 0.167, -0.333, 0.167.
    for (std::size_t k = 0; k < p.GetSize(); ++k)
        p[k] -= slope * static_cast<double>(k) + intercept;
    phase = std::move(p);
    return noError;
}

// --- IF normalisation ------------------------------------------------------------------

IFNormCorrection::IFNormCorrection()
    : reference(normCorrectionReference(kIFReferenceResponseFile, kIFReferencePoints))
{}

IFNormCorrection::~IFNormCorrection() = default;

Status IFNormCorrection::SetNormData(const Numa::VecReal64& freqs, const Numa::VecReal32& levels,
                                     const Numa::VecReal32& phases, double measurement, double fourth)
{
    // Only the flag is dropped; the stored row and any computed correction remain.
    if (freqs.GetSize() == 0) {
        normDataSet = 0;
        return noError;
    }
    if (levels.GetSize() != freqs.GetSize() || phases.GetSize() != freqs.GetSize())
        return errorParameter;
    frequencies = freqs;
    factoryLevels = levels;
    factoryPhases = phases;
    measurementFreq = measurement;
    fourthValue = fourth;
    // The differences are not recomputed here, so ComputeNormCorrection has to follow for them to
    // match the new row.
    normDataSet = 1;
    return noError;
}

Status IFNormCorrection::ComputeNormCorrection(const Numa::VecReal64&, const Numa::VecReal32& levels,
                                               const Numa::VecReal32& phases)
{
    // Returns noError although nothing was computed, so success alone does not tell that a
    // correction exists; IsCorrectionValid does.
    if (normDataSet == 0 || !HasReference())
        return noError;
    const std::size_t n = factoryLevels.GetSize();
    if (levels.GetSize() != n || phases.GetSize() != n || reference.GetSize() != n)
        return errorParameter;
    Numa::VecReal64 dl(n), dp(n), residual(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Factory minus new measurement, so adding the difference to the new value restores the
        // factory one: -10 against -10.5 gives +0.5.
        dl[i] = static_cast<double>(factoryLevels[i]) - static_cast<double>(levels[i]);
        dp[i] = static_cast<double>(factoryPhases[i]) - static_cast<double>(phases[i]);
        // The residual depends on the factory phases and the reference only, not on the new
        // measurement. The reference carries its phase in the imaginary part.
        residual[i] = static_cast<double>(factoryPhases[i]) - reference[i].imag();
    }
    if (const Status st = FitLinearPhase(residual, true))
        return st;
    // The members change only after the fit has succeeded, so a failure keeps the previous
    // correction whole.
    levelDiff = std::move(dl);
    phaseDiff = std::move(dp);
    phaseResidual = std::move(residual);
    correctionValid = 1;
    return noError;
}

bool IFNormCorrection::GetNormData(Numa::VecReal64& freqs, Numa::VecReal64& dl, Numa::VecReal64& dp,
                                   Numa::VecReal64& residual) const
{
    if (correctionValid == 0)
        return false;
    freqs = frequencies;
    dl = levelDiff;
    dp = phaseDiff;
    residual = phaseResidual;
    return true;
}

bool IFNormCorrection::SetNormVectors(const Numa::VecReal64& freqs, const Numa::VecReal64& dl,
                                      const Numa::VecReal64& dp, const Numa::VecReal64& residual)
{
    // The lengths are not compared, so the caller has to pass vectors that belong together. The
    // factory levels and normDataSet stay as they were, so ComputeNormCorrection still needs
    // SetNormData first.
    frequencies = freqs;
    levelDiff = dl;
    phaseDiff = dp;
    phaseResidual = residual;
    correctionValid = 1;
    return true;
}

// --- HDR normalisation -----------------------------------------------------------------

HDRNormCorrection::HDRNormCorrection()
    : reference(normCorrectionReference(kHDRReferenceResponseFile, kHDRReferencePoints))
{
    referenceFreqs.Resize(kHDRReferencePoints);
    for (std::size_t i = 0; i < kHDRReferencePoints; ++i)
        referenceFreqs[i] = static_cast<double>(kHDRFirstLine + static_cast<int>(i)) * kHDRLineSpacing;
}

HDRNormCorrection::~HDRNormCorrection() = default;

Status HDRNormCorrection::SetNormData(const Numa::VecReal64& freqs, const Numa::VecReal64& l,
                                      const Numa::VecReal64& p)
{
    frequencies = freqs;
    levels = l;
    phases = p;
    valid = 1;
    return noError;
}

bool HDRNormCorrection::GetNormData(Numa::VecReal64& freqs, Numa::VecReal64& l, Numa::VecReal64& p) const
{
    // The outputs are left untouched on false, unlike GetResponse, which empties them.
    if (valid == 0 || !HasReference())
        return false;
    freqs = frequencies;
    l = levels;
    p = phases;
    return true;
}

void HDRNormCorrection::GetResponse(Numa::VecReal64& freqs, Numa::VecReal64& l, Numa::VecReal64& p) const
{
    if (!HasReference()) {
        freqs.Resize(0);
        l.Resize(0);
        p.Resize(0);
        return;
    }
    freqs = referenceFreqs;
    l.Resize(reference.GetSize());
    p.Resize(reference.GetSize());
    for (std::size_t i = 0; i < reference.GetSize(); ++i) {
        // Each reference point holds its level in the real part and its phase in the imaginary
        // part; it is not a complex amplitude to take a magnitude of.
        l[i] = reference[i].real();
        p[i] = reference[i].imag();
    }
}

}  // namespace KVX500_API
