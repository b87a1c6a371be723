#pragma once
// The reading side of a synthesizer's VCO pre-selection table (LO1 or the tracking
// generator's LO): per frequency the VCO core, band and bias code that the chip's own
// calibration chose there. The calibration-constant classes implement it.
#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iVcoCalibConstant {
public:
    virtual ~iVcoCalibConstant() = default;
    // Copies the table: count entries, count frequencies (Hz) and 3 x count values laid out
    // row by row (the cores, then the bands, then the bias codes). 0 on success.
    virtual KVX_API::Status GetTable(int* count, float* values, double* freq) = 0;
    // Entries of the table (its rows in the caller's view).
    virtual int GetCount() = 0;
    // Values per entry (3).
    virtual int GetValuesPerEntry() = 0;
};

}  // namespace Numa
