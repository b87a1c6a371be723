#pragma once
// One-port error correction of a reflection measurement (three-term error model).
//
// At each calibration frequency the measured reflection Gm of a device with reflection G
// is modelled as
//     Gm = Ed + Er G / (1 - Es G)
// with directivity Ed, source match Es and reflection tracking Er. Init solves the terms
// from the measured standards, given in the rows of the measurement matrices in the order
// OPEN, SHORT, LOAD:
//   three standards (open, short, load): all three terms;
//   two standards (open, short): directivity and tracking, the source match taken as 0;
//   one standard (open): tracking only (a response calibration), Ed = Es = 0.
// Rows beyond the third are not used. The open and short are taken as given by their
// models (say from VNACoaxCalKitCorrection) or as ideal (+1 and -1); the load as ideal (0).
//
// The band table splits the frequency range at the hardware's path changes: each row is
// one band (start, stop] in Hz (the first band also holds its start and everything below;
// frequencies above the last band belong to the last). The error terms of a measurement
// frequency are interpolated (linearly, real and imaginary parts) between the calibration
// frequencies of the band that holds it, never across a band edge; beyond the band's
// first or last calibration frequency the nearest one holds. A measurement frequency in a
// band without calibration frequencies cannot be corrected. An empty band table is one
// band.
#include <cstddef>
#include <vector>

#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace Numa {

class VnaOnePortCorrection {
public:
    VnaOnePortCorrection() = default;

    // freqs: calibration frequencies (Hz), ascending; measRe/measIm: real and imaginary
    // parts of the measured standards, one row per standard, one column per frequency;
    // bands: (start, stop) rows in Hz. Throws NumaException for shapes that do not fit,
    // frequencies out of order, values that are not numbers, and standards whose
    // measurements leave the terms undetermined at a frequency (the correction is then
    // left uninitialised).
    void Init(const VecReal64& freqs, const MatReal64& measRe, const MatReal64& measIm, const MatReal64& bands);
    // The same with models of the open and short (one value per calibration frequency).
    void Init(const VecReal64& freqs, const MatReal64& measRe, const MatReal64& measIm, const MatReal64& bands,
              const VecCplx64& openModel, const VecCplx64& shortModel);
    // Forgets the calibration and the measurement frequencies.
    void Reset();
    bool IsInitialized() const noexcept { return initialized_; }
    std::size_t GetStandardCount() const noexcept { return standards_; }
    const VecReal64& GetCalibrationFrequencies() const noexcept { return calFreqs_; }

    // The frequencies of the points to correct (Hz, any order). May be set before Init;
    // Init and this call both bring the points' error terms up to date.
    void SetMeasurementFrequencies(const VecReal64& freqs);
    const VecReal64& GetMeasurementFrequencies() const noexcept { return measFreqs_; }

    // Corrects the measured reflection of measurement point `index`. Answers false and
    // hands the measured value out unchanged when the correction is not initialised or
    // the point's band holds no calibration frequency. Throws NumaException for an index
    // outside the measurement frequencies.
    bool ApplyCorrection(Cplx64& out, std::size_t index, const Cplx64& in) const;
    // Every point: with otherFrequencies, in[i] was measured at measurement frequency i;
    // without, at calibration frequency i (no interpolation). Points that cannot be
    // corrected keep their measured value. Throws NumaException when in has more points
    // than the list it refers to, or the correction is not initialised.
    void ApplyCorrection(VecCplx64& out, const VecCplx64& in, bool otherFrequencies) const;

    // Error terms at calibration frequency i.
    void GetErrorTerms(std::size_t i, Cplx64& directivity, Cplx64& sourceMatch, Cplx64& tracking) const;
    // Error terms of measurement point i; false when the point cannot be corrected.
    bool GetMeasurementErrorTerms(std::size_t i, Cplx64& directivity, Cplx64& sourceMatch, Cplx64& tracking) const;

private:
    struct Terms {
        Cplx64 ed, es, er;
        bool valid = false;
    };
    static Cplx64 correct(const Terms& t, const Cplx64& measured);
    std::size_t bandOf(double f) const;
    void updateMeasurementTerms();

    bool initialized_ = false;
    std::size_t standards_ = 0;
    VecReal64 calFreqs_;
    std::vector<Terms> calTerms_;
    std::vector<std::size_t> calBands_;
    MatReal64 bands_;
    VecReal64 measFreqs_;
    std::vector<Terms> measTerms_;
};

}  // namespace Numa
