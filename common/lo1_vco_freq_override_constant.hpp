#pragma once
// The reading side of the LO1 VCO frequency-override table: per LO1 frequency the
// reference clock, match range and frequency offset the LO1 reference planning is to use
// there instead of its built-in map. The calibration-constant class implements it; the
// defaults answer "not supported", disabled and empty.
#include <string>

#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iLo1VcoFreqOverrideCalibConstant {
public:
    iLo1VcoFreqOverrideCalibConstant() = default;
    iLo1VcoFreqOverrideCalibConstant(const iLo1VcoFreqOverrideCalibConstant&) = delete;
    iLo1VcoFreqOverrideCalibConstant& operator=(const iLo1VcoFreqOverrideCalibConstant&) = delete;

    virtual ~iLo1VcoFreqOverrideCalibConstant();
    virtual KVX_API::Status ExportCSV(std::string path);
    virtual KVX_API::Status ImportCSV(std::string path);
    // Two slots without an operation of this table; kept so later slots stay in place.
    virtual KVX_API::Status ReservedSlot3();
    virtual KVX_API::Status ReservedSlot4();
    virtual KVX_API::Status GetEnabled(bool* enabled);
    virtual KVX_API::Status SetEnabled(bool enabled);
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ImportFromFile(const char* path);
    virtual KVX_API::Status ExportToFile(const char* path);
    virtual bool IsEnabled();
    // Entries in force: their number when enabled, 0 when not.
    virtual int GetCount();
    // LO1 frequency, reference and range (MHz) and frequency offset (Hz) of one entry;
    // 302 for an index outside 0 .. GetCount() - 1.
    virtual KVX_API::Status GetEntry(int index, double* lo1Freq, double* refFreq, double* range, int* freqOffset);
};

}  // namespace Numa
