#pragma once
// The one-port VNA measurement of a connection: owned by the connection object and bound
// to it (and to the family's hardware object) at the post-connect setup of a 500/600
// instrument. Unbound (300 family, simulation, replay) it has no generator to measure
// with and its operations answer 9901.
//
// Here: the binding, the distance-to-fault set-up operations, and the measurement itself:
// the set-up of the generator, bridge and receiver, and a worker that takes the swept
// controller's results point by point, corrects them with the one-port calibration in use
// (none, the instrument's factory calibration or the client's), hands them to the client's
// callbacks in batches and computes the distance-to-fault trace after every sweep until it
// is stopped. The same worker measures the open, short and load standards of a client's
// calibration.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"
#include "common/vna_records.hpp"
#include "consumers/vna/DTFSetup.hpp"
#include "consumers/vna/VNADTFProcessor.hpp"
#include "consumers/vna/VNAOnePortCalData.hpp"
#include "numa/Vec.hpp"
#include "numa/VnaOnePortCorrection.hpp"

namespace KVX_API {

namespace vna_meas {
// Acquisition bandwidth of every VNA point, measurement and calibration alike.
inline constexpr double kAcquisitionBandwidth = 40e6;
// A point not measured.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace vna_meas

// The client's callbacks, called on the measurement's worker thread.
using VNACalibrationStatusCallback = void (*)(std::uintptr_t, std::uint16_t statusBits, float progress);
using VNACalibrationCompleteCallback = void (*)();
using VNAMeasurementFrequencyCallback = void (*)(std::uintptr_t, std::uint16_t statusBits, float progress,
                                                 std::int32_t count, const double* freqs, const double* re,
                                                 const double* im);
using VNAMeasurementDistanceCallback = void (*)(std::uintptr_t, std::int32_t count, const double* distances,
                                                const double* magnitudes, const double* third);
using VNAMeasurementCompleteCallback = void (*)(bool withinTemperatureWindow);

// Frequency request of a measurement or calibration; the C record clients hand over
// (checked where the exports meet it). count and freqs are rewritten in place.
struct VNAMeasRequest {
    std::uint32_t srcPowerLevelId;
    double resolution;  // Hz: the ADC rate over it is the record length of a point
    std::uint32_t count;
    double* freqs;  // ascending, Hz
    std::uint32_t reserved;
    std::uint32_t customFrequencies;  // calibration: non-zero = this list, 0 = whole range
};

// Distance-to-fault settings in, measurement facts out.
struct VNADTFSettings {
    std::uint8_t reserved[8];
    double velocityFactor;
    double cableLossPer100mAt1GHz;
    std::uint32_t windowType;
    std::uint32_t calStatus;  // out: 0 UnCal, 1 Factory, 2 User
    std::uint8_t calInterpolated;  // out
    std::uint8_t calOutOfTemperature;  // out
    double temperature;  // out, degC
    double fStart, fStop;  // out, Hz
    double distanceStart, distanceStop;  // out, m
};

// Status bits of a point.
inline constexpr std::uint16_t kVnaPointFailed = 0x20;
inline constexpr std::uint16_t kVnaPointErrorBits = 0x0C3F;
// Temperature window of a calibration, degC either side.
inline constexpr double kVnaCalDeltaTemperature = 5.0;

class VNAMeas {
public:
    VNAMeas() = default;
    ~VNAMeas();
    VNAMeas(const VNAMeas&) = delete;
    VNAMeas& operator=(const VNAMeas&) = delete;

    // The connection object and the family's hardware object; both must outlive the
    // binding (the connection unbinds before it replaces its product objects).
    void Bind(DataManagerBase* dataManager, cHW* hw);
    void Unbind();
    bool IsBound() const { return dataManager_ != nullptr && hw_ != nullptr; }
    DataManagerBase* GetDataManager() const { return dataManager_; }
    cHW* GetHW() const { return hw_; }

    // Distance-to-fault set-up on the instrument's VNA grid: 302 for a null output or a
    // value the set-up cannot use, 9901 while unbound.
    Status DTFSetup_GetResultsByDistanceReq(double distance, double centerFreq, double velocityFactor, double bandwidth,
                                            std::uint32_t optionIndex, std::uint32_t* optionUsed, double* constant,
                                            double* resolution, double* maxDistance, double* startFreq,
                                            double* stopFreq, std::uint32_t* points, std::uint32_t* numOptions);
    Status DTFSetup_GetResultsByBandwidthLimit(double distance, double centerFreq, double velocityFactor,
                                               double bandwidth, std::uint32_t optionIndex, std::uint32_t* optionUsed,
                                               double* constant, double* resolution, double* maxDistance,
                                               double* startFreq, double* stopFreq, std::uint32_t* points,
                                               std::uint32_t* numOptions);
    Status DTFSetup_GetMinMaxValuesReq(double* minDistance, double* maxDistance, double* minSpan, double* maxSpan,
                                       double* minCenter, double* maxCenter);

    // ---- Measurement ----
    // Keeps the part of the list inside the VNA range; a list of two or more that loses
    // all but one point or all of them keeps two points at the range's edges.
    void ClampFrequencyList(VNAMeasRequest& request);
    // Aligns the list to the VNA grid (in place); lists of fewer than 2 points stay.
    // false when the grid or range cannot be read.
    bool AlignFrequencyList(VNAMeasRequest& request);
    // Stops a running worker, then sets up the instrument and the correction for a list:
    // 302 for an empty list, one outside the VNA range, a bad source power level, or a user
    // calibration (a registry handle) that is unknown or cannot correct.
    Status InitMeas(VNADTFSettings& dtf, VNAMeasRequest& request, const void* userCalibration);
    // Applies the set-up of the last InitMeas again (the generator, VNA mode, bridge and
    // receiver a stop restores) and starts sweeping: 3004 before a successful InitMeas, the
    // set-up's status when it fails (nothing started).
    Status RunMeasurement();
    // Ends the worker and restores the hardware. On the worker itself (from a callback) it
    // only asks the worker to end.
    Status StopMeasurement();
    // Ends the worker without touching the hardware (disconnect).
    void JoinMeasurementThread();
    Status SetHwConfiguration(const VNAHwConfig& config);

    // ---- Calibration ----
    // Starts a calibration into the registered object the handle names: stops a running
    // worker, applies the settings of the request's source power level and lays out the
    // frequencies (the request's list, or the whole VNA range in 2.5 MHz steps). 302 for an
    // unknown handle, a standard count outside 1..3, a missing kit or a list it cannot use.
    Status InitializeCalibration(const void* calibration, std::int32_t numStandards, VNAMeasRequest& request,
                                 const VNACalKitData* calKit);
    // Measures standard 0 (open), 1 (short) or 2 (load) on the worker; its progress and end
    // come through the calibration callbacks. 302 for a standard outside the run's count,
    // 3004 before InitializeCalibration.
    Status CalibrateStandard(std::int32_t standard);
    // The instrument holds a valid factory calibration for the source power level.
    bool FactoryCalibrationExists(std::uint32_t srcPowerLevelId);
    // The frequencies of the calibration being measured.
    Numa::VecReal64 CalibrationFrequencies() const;

    // Steps of the measurement set-up: which calibration applies, its loading and the
    // correction over the measurement frequencies.
    Status DetermineMsmtCalibrationStatus(VNAMeasRequest& request, const VNACalibration* userCalibration);
    Status LoadMeasurementCalibration(std::uint32_t calRequest, std::uint32_t srcPowerLevelId,
                                      const VNACalibration* userCalibration);
    Status SetMeasCalibDataToFactoryCal(std::uint32_t srcPowerLevelId);
    Status InitOnePortCorrection(VNAMeasRequest& request, std::uint32_t calRequest);

    void SetCalibrationStatusCallback(VNACalibrationStatusCallback cb) { calStatusCb_.store(cb); }
    void SetCalibrationCompleteCallback(VNACalibrationCompleteCallback cb) { calCompleteCb_.store(cb); }
    void SetMeasurementFrequencyCallback(VNAMeasurementFrequencyCallback cb) { freqCb_.store(cb); }
    void SetMeasurementDistanceCallback(VNAMeasurementDistanceCallback cb) { distanceCb_.store(cb); }
    void SetMeasurementCompleteCallback(VNAMeasurementCompleteCallback cb) { completeCb_.store(cb); }

    bool Initialised() const { return initialised_; }
    std::uint32_t CalStatus() const { return calStatus_; }
    bool CalInterpolated() const { return calInterpolated_; }
    const VNAOnePortCalData& MeasCalData() const { return measCalData_; }
    const VNAOnePortCalData& CalRunData() const { return calRunData_; }
    const Numa::VecReal64& MeasFreqs() const { return measFreqs_; }
    std::uint32_t RecordLength() const { return recordLength_; }
    const VNAHwConfig& HwConfig() const { return hwConfig_; }
    bool WorkerRunning() const { return worker_.joinable(); }

    VNADTFProcessor& Dtf() { return dtf_; }
    const VNADTFProcessor& Dtf() const { return dtf_; }

private:
    using SetupFn = Status (*)(double grid, double distance, double centerFreq, double velocityFactor, double bandwidth,
                               std::uint32_t optionIndex, DTFSetupResult& out);
    Status RunSetup(SetupFn fn, double distance, double centerFreq, double velocityFactor, double bandwidth,
                    std::uint32_t optionIndex, std::uint32_t* optionUsed, double* constant, double* resolution,
                    double* maxDistance, double* startFreq, double* stopFreq, std::uint32_t* points,
                    std::uint32_t* numOptions);

    void MeasurementThread();
    void MeasurerRefCoeff();
    // One worker at a time: stops and joins the previous one, then runs fn on a new one.
    void StartWorker(void (VNAMeas::*fn)());
    // Band ranges of the loaded calibration's frequencies, then the correction's terms.
    Status InitCorrection();
    // Plots through the numeric workspace link (engineering option bits only).
    void PlotCalibrationStandards(const char* prefix, const VNAOnePortCalData& data) const;
    void PlotSweep(bool sweepError, const Numa::VecReal64& distances, const Numa::VecReal64& magnitudes) const;
    void SendMeasurementResult(std::uint32_t& sentIndex, std::uint32_t i, std::uint32_t n, std::uint16_t status);
    void EndSweep(bool sweepError);
    void RestoreHardware();
    // Asks the worker to end and wakes it (its wait for a result too); joins it unless
    // called on the worker itself.
    void StopAndJoin();
    // Waits on the stop signal for at most ms; true when stopped.
    bool WaitForStop(std::uint32_t ms);
    // The worker records its own id: it may ask before the starting thread has stored it.
    bool OnWorker() const { return workerId_.load() == std::this_thread::get_id(); }

    DataManagerBase* dataManager_ = nullptr;
    cHW* hw_ = nullptr;
    VNAOnePortCalData measCalData_;
    VNAOnePortCalData calRunData_;
    Numa::VnaOnePortCorrection onePortCorrection_;
    VNADTFProcessor dtf_;

    bool initialised_ = false;
    std::uint32_t calRequest_ = 0;
    double measTemperature_ = 0.0;
    double sweepTemperature_ = 0.0;
    double calTemperature_ = 0.0;
    std::uint32_t srcPowerLevelId_ = 0;
    double fStart_ = 0.0, fStop_ = 0.0;
    std::uint32_t recordLength_ = 0;
    VNAHwConfig hwConfig_;
    bool dtfEnabled_ = false;
    std::uint32_t calStatus_ = 0;
    bool calInterpolated_ = false;
    double velocityFactor_ = 1.0;
    double cableLossPer100mAt1GHz_ = 0.0;
    std::uint32_t windowType_ = 0;
    Numa::VecReal64 measFreqs_;
    Numa::VecReal64 resultFreqs_;
    Numa::VecCplx64 resultRc_;
    Numa::VecReal64 resultRe_, resultIm_;
    std::uint32_t calStandard_ = 0;
    std::uint32_t calRunStandards_ = 0;
    VNAHwConfig calHwConfig_;
    const double systemZ0_ = 50.0;
    // The object a run writes into: a handle, looked up in the registry before each write.
    const void* currentCalibration_ = nullptr;
    // The run's frequencies are handed out to clients while another thread may set up a run.
    mutable std::mutex calFreqsMutex_;

    std::atomic<VNACalibrationStatusCallback> calStatusCb_ {nullptr};
    std::atomic<VNACalibrationCompleteCallback> calCompleteCb_ {nullptr};
    std::atomic<VNAMeasurementFrequencyCallback> freqCb_ {nullptr};
    std::atomic<VNAMeasurementDistanceCallback> distanceCb_ {nullptr};
    std::atomic<VNAMeasurementCompleteCallback> completeCb_ {nullptr};

    std::thread worker_;
    std::atomic<std::thread::id> workerId_ {};
    std::atomic<bool> stop_ {false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
};

}  // namespace KVX_API
