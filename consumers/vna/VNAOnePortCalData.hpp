#pragma once
// One data set of the one-port calibration: the calibration record, the kit's model of the
// open and short standards at the record's frequencies, and which standards a run has
// measured. The measurement keeps two: the calibration applied to its points and the one
// whose standards are being measured.
#include <cstdint>
#include <vector>

#include "common/chw.hpp"
#include "common/family_types.hpp"
#include "consumers/vna/VNACalibration.hpp"
#include "numa/VNACoaxCalKitCorrection.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

class VNAOnePortCalData {
public:
    virtual ~VNAOnePortCalData() = default;

    // Empties the data: no frequencies, rows, standards or measured flags; no temperature.
    void Reset();
    // Models of the open and short from the record's kit over its frequencies. 302 for a
    // kit the model cannot use (a value that is not a number).
    Status ComputeStandardModels();
    // Row `standard` of the measured matrices. 302 for a standard outside the record's
    // rows, a count other than the record's frequency count, or a missing array.
    Status StoreStandard(std::uint32_t standard, std::uint32_t n, const double* re, const double* im,
                         double temperature);

    // The first fourteen values of a kit record as the coaxial kit model takes them.
    static Numa::VNACoaxCalKitCorrection::VNACoaxCalKitInfo KitInfo(const VNACalKitData& kit);

    cHW* hw = nullptr;
    Numa::VecCplx64 openModel;
    Numa::VecCplx64 shortModel;
    VNACalRecord record;
    Numa::VNACoaxCalKitCorrection calKitCorrection;
    std::vector<bool> measuredFlags;
    double standardTemperature = -1.0;
};

}  // namespace KVX_API
