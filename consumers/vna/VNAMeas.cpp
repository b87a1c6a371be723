// VNA measurement of a connection: binding and distance-to-fault set-up.
#include "consumers/vna/VNAMeas.hpp"

namespace KVX_API {

// Both calibration data objects share the hardware pointer and must change with it. The pointers
// are written without a lock, so no worker may be running here.
void VNAMeas::Bind(DataManagerBase* dataManager, cHW* hw)
{
    dataManager_ = dataManager;
    hw_ = hw;
    measCalData_.hw = hw;
    calRunData_.hw = hw;
}

// The join comes before any pointer is cleared, and the joinable test lets an object that never
// started a worker, or was already unbound, pass through harmlessly.
void VNAMeas::Unbind()
{
    // The worker reads through both objects.
    if (worker_.joinable())
        JoinMeasurementThread();
    dataManager_ = nullptr;
    hw_ = nullptr;
    measCalData_.hw = nullptr;
    calRunData_.hw = nullptr;
}

// Common path of both set-up operations: fn does the calculation, while this method supplies the
// instrument's frequency grid and the checks. The binding is tested first, so an unbound object
// answers errorNotSupported even when outputs are null.
Status VNAMeas::RunSetup(SetupFn fn, double distance, double centerFreq, double velocityFactor, double bandwidth,
                         std::uint32_t optionIndex, std::uint32_t* optionUsed, double* constant, double* resolution,
                         double* maxDistance, double* startFreq, double* stopFreq, std::uint32_t* points,
                         std::uint32_t* numOptions)
{
    if (!IsBound())
        return errorNotSupported;
    if (optionUsed == nullptr || constant == nullptr || resolution == nullptr || maxDistance == nullptr ||
        startFreq == nullptr || stopFreq == nullptr || points == nullptr || numOptions == nullptr)
        return errorParameter;
    // Results are collected locally and copied out only after success, so a failing fn leaves the
    // client's variables as they were.
    DTFSetupResult r;
    if (const Status st =
            fn(hw_->GetVNAFreqResolution(), distance, centerFreq, velocityFactor, bandwidth, optionIndex, r);
        st != noError)
        return st;
    *optionUsed = r.optionUsed;
    *constant = r.constant;
    *resolution = r.resolution;
    *maxDistance = r.maxDistance;
    *startFreq = r.startFreq;
    *stopFreq = r.stopFreq;
    *points = r.points;
    *numOptions = r.numOptions;
    return noError;
}

// DTFSetupByDistance already has the SetupFn parameter order and is passed directly, without an
// adapter.
Status VNAMeas::DTFSetup_GetResultsByDistanceReq(double distance, double centerFreq, double velocityFactor,
                                                 double bandwidth, std::uint32_t optionIndex, std::uint32_t* optionUsed,
                                                 double* constant, double* resolution, double* maxDistance,
                                                 double* startFreq, double* stopFreq, std::uint32_t* points,
                                                 std::uint32_t* numOptions)
{
    return RunSetup(&DTFSetupByDistance, distance, centerFreq, velocityFactor, bandwidth, optionIndex, optionUsed,
                    constant, resolution, maxDistance, startFreq, stopFreq, points, numOptions);
}

Status VNAMeas::DTFSetup_GetResultsByBandwidthLimit(double distance, double centerFreq, double velocityFactor,
                                                    double bandwidth, std::uint32_t optionIndex,
                                                    std::uint32_t* optionUsed, double* constant, double* resolution,
                                                    double* maxDistance, double* startFreq, double* stopFreq,
                                                    std::uint32_t* points, std::uint32_t* numOptions)
{
    // The distance plays no part in a set-up by bandwidth.
    auto byBandwidth = [](double grid, double, double fc, double vf, double bw, std::uint32_t index,
                          DTFSetupResult& out) { return DTFSetupByBandwidth(grid, fc, vf, bw, index, out); };
    // The unary plus turns the lambda into a plain function pointer, which works only while it
    // captures nothing. The distance is still handed through RunSetup to fit SetupFn, but the
    // lambda drops it, so its value cannot change the result.
    return RunSetup(+byBandwidth, distance, centerFreq, velocityFactor, bandwidth, optionIndex, optionUsed, constant,
                    resolution, maxDistance, startFreq, stopFreq, points, numOptions);
}

// The limits are obtained without asking the hardware, yet the binding is still required so that
// all set-up operations answer alike while unbound. A single null output rejects the whole call
// before anything is written.
Status VNAMeas::DTFSetup_GetMinMaxValuesReq(double* minDistance, double* maxDistance, double* minSpan, double* maxSpan,
                                            double* minCenter, double* maxCenter)
{
    if (!IsBound())
        return errorNotSupported;
    if (minDistance == nullptr || maxDistance == nullptr || minSpan == nullptr || maxSpan == nullptr ||
        minCenter == nullptr || maxCenter == nullptr)
        return errorParameter;
    const DTFSetupLimits l = DTFSetupGetLimits();
    *minDistance = l.minDistance;
    *maxDistance = l.maxDistance;
    *minSpan = l.minSpan;
    *maxSpan = l.maxSpan;
    *minCenter = l.minCenter;
    *maxCenter = l.maxCenter;
    return noError;
}

}  // namespace KVX_API
