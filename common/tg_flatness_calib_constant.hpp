#pragma once
// The reading and fill side of the tracking generator's output-flatness table: per
// frequency the synthesizer power setting and the level-control DAC values that give the
// calibrated output levels. The calibration-constant class implements it; the defaults
// answer "not supported" and disabled.
#include <cstdint>

#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {

class iTGFlatnessCalibConstant {
public:
    iTGFlatnessCalibConstant() = default;
    iTGFlatnessCalibConstant(const iTGFlatnessCalibConstant&) = delete;
    iTGFlatnessCalibConstant& operator=(const iTGFlatnessCalibConstant&) = delete;
    virtual ~iTGFlatnessCalibConstant();

    // Synthesizer power setting, output attenuation (dB, 0 or negative) and DAC value for
    // an output power (dBm) at a frequency (Hz).
    virtual KVX_API::Status Gain_dB(double freq, double power, std::int32_t* reg6, std::int32_t* att,
                                    std::int32_t* dac);
    // Slots without an operation of this table; kept so later slots stay in place.
    virtual KVX_API::Status ReservedSlot2(double, double, double);
    virtual KVX_API::Status ReservedSlot3(void*, void*, void*);
    virtual KVX_API::Status ReservedSlot4(std::int32_t, void*);
    // DAC values of an attenuation column (0: -7 dB, 1: -8 dB, 2: -30 dB), one per
    // frequency; the array is the caller's to release with delete[].
    virtual KVX_API::Status GetAttenDacTable(std::int32_t column, std::int32_t* count, std::int32_t** values);
    virtual KVX_API::Status SetAttenDacTable(std::int32_t column, std::int32_t count, const std::int32_t* values);
    virtual KVX_API::Status ReservedSlot7();
    virtual KVX_API::Status ReservedSlot8();
    virtual KVX_API::Status ReservedSlot9(void*);
    virtual KVX_API::Status ReservedSlot10();
    virtual KVX_API::Status GetEnabled(bool* enabled);
    virtual KVX_API::Status SetEnabled(bool enabled);
};

}  // namespace Numa
