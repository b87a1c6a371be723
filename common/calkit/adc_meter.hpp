#pragma once
// Measurements at the signal ADC that calibration runs and self tests share: one
// acquired record in full-scale units, the power of a CW tone in it, its mean power and
// range, and the record lengths the acquisition accepts. Runs on the caller's thread;
// the instrument never stays running after an acquisition.
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/family_types.hpp"
#include "common/numa_fwd.hpp"

namespace Numa {
class CWSignalAmplitudeEstimator;
}

namespace KVX_API {
class DataManagerBase;
class IQConsumerInterface;
}  // namespace KVX_API

namespace KVX_API::calkit {

// ADC counts of a full-scale sample: records in full-scale units are counts / this.
inline constexpr float kAdcFullScale = 32767.0f;

// Waits up to waitMs for the record the run started; `offeredAtRun` is the consumer's
// SamplesOffered() before that run. A loaded host may still be working through frames
// it holds when that much of its own time has passed: the record is then waited for
// until the same time of the instrument's samples has reached the host. A wait in which
// no frame arrives means a stalled stream and ends it. *ready tells whether the record
// came; the status is the connection's.
Status WaitForRecord(DataManagerBase& dataManager, const IQConsumerInterface& iqConsumer, int waitMs,
                     std::uint64_t offeredAtRun, bool* ready);

class AdcMeter {
public:
    AdcMeter(DataManagerBase& dataManager, IQConsumerInterface& iqConsumer);
    ~AdcMeter();
    AdcMeter(const AdcMeter&) = delete;
    AdcMeter& operator=(const AdcMeter&) = delete;

    // The record length for a request: the power of two at or above samples; 302 below
    // 2 or above 2^30 (the largest power of two an i32 holds).
    static Status RecordLength(std::int32_t samples, std::int32_t* length);

    // One record of `samples` ADC samples in full-scale units: runs the core from a stopped
    // instrument (so that no frame made before the caller's set-up reaches it), pauses for
    // `settle`, waits up to waitMs for the record and stops the core on every path, then
    // copies the samples (and, when firstFrameTime is given, the time stamp of the
    // record's first frame). 303 when no record became ready; the core's and the
    // consumer's codes as they come.
    Status Acquire(Numa::VecReal32& record, std::int32_t samples, int waitMs,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(0),
                   std::uint64_t* firstFrameTime = nullptr);

    // Mean power of a record in dBm, as the IQ consumer measures it.
    Status RecordPower(const Numa::VecReal32& record, double* dBm);
    // The largest and smallest sample of a record in ADC counts (either may be null;
    // untouched for an empty record).
    static void RecordRange(const Numa::VecReal32& record, std::int32_t* largest, std::int32_t* smallest);
    // Power (dBm into 50 ohms) of the strongest CW tone whose frequency lies in
    // [start, start + count) of the band from 0 Hz to half the sample rate (fractions of
    // it), from its peak amplitude.
    double TonePower(const Numa::VecReal32& record, double start, double count);
    // The same tone's peak amplitude in the record's unit; 0 for an empty record or a
    // window with no bin inside the band.
    double ToneAmplitude(const Numa::VecReal32& record, double start, double count);
    // dBm into 50 ohms of a sine of peak amplitude a (full-scale units).
    static double AmplitudeToDBm(double a);

private:
    DataManagerBase& dataManager_;
    IQConsumerInterface& iqConsumer_;
    std::unique_ptr<Numa::CWSignalAmplitudeEstimator> estimator_;
};

}  // namespace KVX_API::calkit
