#pragma once
// A synthesizer's VCO pre-selection table (LO1 or the tracking generator's LO): per
// frequency the VCO core, band and bias code that the chip's own calibration chose there.
// The drivers read it; the factory derivation writes it. The calibration-constant classes
// implement it; the writing and storage operations default to "not supported" so that a
// read-only table (a driver test's) needs only the reading side.
#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iVcoCalibConstant {
public:
    iVcoCalibConstant() = default;
    iVcoCalibConstant(const iVcoCalibConstant&) = delete;
    iVcoCalibConstant& operator=(const iVcoCalibConstant&) = delete;
    virtual ~iVcoCalibConstant();
    // Starts a new table of count frequencies (Hz); its settings are undefined until SetValues.
    virtual KVX_API::Status SetFrequencies(int count, const double* freq);
    // Stores 3 x count settings row by row (the cores, then the bands, then the bias codes).
    virtual KVX_API::Status SetValues(int count, const float* values);
    // Copies the table: count entries, count frequencies (Hz) and 3 x count values laid out
    // row by row (the cores, then the bands, then the bias codes). 0 on success.
    virtual KVX_API::Status GetTable(int* count, float* values, double* freq) = 0;
    // Entries of the table (its rows in the caller's view).
    virtual int GetCount() = 0;
    // Values per entry (3).
    virtual int GetValuesPerEntry() = 0;
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
};

}  // namespace Numa
