#pragma once
// The fill side of the VNA port's factory one-port calibration: the source levels of the
// two configurations and the measured reflection of each standard. The calibration-constant
// class implements it; the defaults answer "not supported" and disabled.
#include <cstdint>

#include "common/family_types.hpp"
#include "common/hw_records.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iVNAOnePortCalibConstant {
public:
    iVNAOnePortCalibConstant() = default;
    iVNAOnePortCalibConstant(const iVNAOnePortCalibConstant&) = delete;
    iVNAOnePortCalibConstant& operator=(const iVNAOnePortCalibConstant&) = delete;
    virtual ~iVNAOnePortCalibConstant();

    // Slot without an operation of this table; kept so later slots stay in place.
    virtual KVX_API::Status ReservedSlot1(std::int32_t, std::int32_t, void*);
    // Source-level settings of configuration 0 or 1.
    virtual KVX_API::Status SetSourceLevelInfo(std::int32_t config, const KVX_API::VNASourceLevelInfo* info);
    // Source power and receiver reference level (dBm) of a configuration; the other fields stay.
    virtual KVX_API::Status SetSourceLevels(std::int32_t config, double srcPwrLevel, double rxRefLevel);
    // The same for configuration 0.
    virtual KVX_API::Status SetSourceLevels(double srcPwrLevel, double rxRefLevel);
    // The measured reflection (real, imaginary) and temperature of one standard at every
    // calibration frequency (count of them).
    virtual KVX_API::Status SetStandardData(std::int32_t config, std::int32_t standard, std::int32_t count,
                                            const double* re, const double* im, const double* temp);
    virtual KVX_API::Status ReservedSlot6();
    virtual KVX_API::Status ReservedSlot7();
    virtual KVX_API::Status GetEnabled(bool* enabled);
    virtual KVX_API::Status SetEnabled(bool enabled);
    virtual KVX_API::Status LoadFromDevice();
    virtual KVX_API::Status StoreToDevice();
    virtual KVX_API::Status ReservedSlot12(const void*);
    virtual KVX_API::Status ReservedSlot13(const void*);
    // The table is in force.
    virtual bool OkToUse();
};

}  // namespace Numa
