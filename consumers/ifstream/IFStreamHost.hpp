#pragma once
// What the IF stream consumer asks of the connection that owns it: the connection check,
// instrument time, and the settings that go into file headers. Each query answers at once
// and never throws; a failed query says so through its result.
#include <cstdint>
#include <string>

#include "common/family_types.hpp"

namespace KVX_API {

class ChannelCorrectionBase;

class IFStreamHost {
public:
    struct DeviceText {
        std::string nomenclature, serial, hardware;  // device
        std::string api, firmware, fpga;  // software and firmware versions
    };

    virtual ~IFStreamHost() = default;
    // The connection check passes.
    virtual bool Connected() = 0;
    // Seconds and nanoseconds of an instrument time stamp; false when it cannot be converted.
    virtual bool TimeOfTimestamp(std::uint64_t timestamp, std::int64_t* seconds, std::uint64_t* nanoseconds) = 0;
    // The instrument's time now; false without a connection.
    virtual bool CurrentTime(std::int64_t* seconds, std::uint64_t* nanoseconds) = 0;
    virtual Status ReferenceLevel(double* dBm) = 0;
    // The centre frequency the client asked for.
    virtual Status CenterFrequency(double* hz) = 0;
    // Where the centre lies in the digitised band for the frames the next run sends.
    virtual double DigitalIF() = 0;
    virtual bool LFPathSelected() = 0;
    // Volts of a full-scale sample (the linear scale of one count is this / 32767).
    virtual double SampleGainScalingFactor() = 0;
    // The active channel correction, null without one.
    virtual ChannelCorrectionBase* ActiveChannelCorrection() = 0;
    virtual DeviceText Device() = 0;
};

}  // namespace KVX_API
