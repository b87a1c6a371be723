// The operations of the connection object's interface. Operations that need a back-end
// object answer 9901 without one (simulation objects never have any); settings are
// change-only and kept in the caches until a run applies them.
#include <chrono>
#include <cstring>
#include <string>

#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/InactiveConsumer.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/swept/SweptConsumer.hpp"
#include "common/definitions.hpp"
#include "common/diagnostics_base.hpp"
#include "api/frames/Producer.hpp"
#include "platform/clock.hpp"
#include "common/product_interfaces.hpp"
#include "api/status/StatusText.hpp"
#include "toolbelt/StringConversions.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

// Answers a client's calls on a connection, mostly by handing them to the member object that holds
// the state and passing its status back unchanged. Two of the VNA calls first take the tuning
// mutex that run preparation also holds, so the two cannot retune the signal path at once. The
// wait for VNA records has logic of its own: it shares a gate with the IQ block readers that take
// it, and a disconnect can end it early. The accessors at the end hand out pointers the connection
// itself goes on using, several of which can be null.
const char* cDataManager::GetErrorString(Status code) { return statusText(code); }

// Takes the gate, waits for the swept consumer and then gives the gate back. A timeout is not an
// error: with timeoutMs at 100 and records still incomplete after that time, the call returns 0
// with *ready false. A busy gate or a disconnect gives errorDataNotReady, and a consumer error is
// returned as it is.
Status cDataManager::WaitForVNADataReady(std::uint32_t timeoutMs, bool* ready)
{
    // Checked before the gate is taken, so this early return has nothing to release.
    if (ready == nullptr)
        return errorParameter;
    *ready = false;
    // *ready is already false here, so a refused caller still reads a defined value.
    if (disconnecting_.load())
        return errorDataNotReady;
    {
        // The mutex covers just the test and the claim. The mark in gateHolder_ keeps other
        // readers out during the wait, while the mutex stays free for them to find that out.
        std::lock_guard lock(gateMutex_);
        if (gateHolder_ != 0)
            return errorDataNotReady;
        // The same mark GateHold sets for the IQ readers; 0 means the gate is free.
        gateHolder_ = -1;
    }
    ++waitersInside_;
    KVX_LOG(LOG_TRACE, "-cDataManager::WaitForVNADataReady");
    // The scheduled records complete on the producer thread; a disconnect ends the wait.
    SweptConsumer* consumer = GetSweptConsumer();
    // Without a swept consumer both values stay as set here, so the call reports not ready with
    // status 0 and does not wait.
    bool isReady = false;
    Status status = 0;
    if (consumer != nullptr) {
        isReady = consumer->WaitAllCompleted(timeoutMs, [this] { return disconnecting_.load(); });
        // Read after the wait, so that an error raised while waiting is seen too.
        status = consumer->GetStatus();
    }
    // A consumer error takes precedence; the disconnect is reported only where the status is still
    // 0.
    if (status == 0 && disconnecting_.load())
        status = errorDataNotReady;
    if (status != 0) {
        KVX_LOG(LOG_ERROR, "-cDataManager::WaitForVNADataReady  consumerErrorDetected %d", status);
        // Even if the records completed, data are not announced together with an error.
        isReady = false;
    } else if (!isReady) {
        KVX_LOG(LOG_TRACE, "-cDataManager::WaitForVNADataReady  returned DATA NOT READY, timeout was %d msec",
                static_cast<int>(timeoutMs));
    } else {
        KVX_LOG(LOG_TRACE, "-cDataManager::WaitForVNADataReady: data is ready");
    }
    *ready = isReady;
    {
        // Notified under the lock: once the count drops, a disconnect may return and the
        // object be deleted, so the waiter must not touch it after unlocking.
        std::lock_guard lock(gateMutex_);
        // Until this is 0 again other readers are refused, and a measurement worker waiting in
        // GateHold sleeps on; the notify below lets it look again at once.
        gateHolder_ = 0;
        --waitersInside_;
        gateCv_.notify_all();
    }
    return status;
}

// The converter's rate, not that of the IQ samples. PrepareIQRecord divides it by the IQ rate to
// get the decimation: 100 MHz over 25 MHz gives 4.
Status cDataManager::GetADCSampleRate(double* rate)
{
    if (rate == nullptr)
        return errorParameter;
    *rate = limits_.ADCSampleRate;
    return 0;
}

// The tracking generator, the VNA side and the GNSS receiver live in owned objects.
Status cDataManager::GetTgBridgeEnable(bool* enabled) { return tg_.GetBridgeEnable(enabled); }
Status cDataManager::SetTgBridgeEnable(bool enable) { return tg_.SetBridgeEnable(enable); }
Status cDataManager::SetTgBridgeSelect(std::uint32_t path) { return tg_.SetBridgeSelect(path); }
Status cDataManager::GetTgBridgeSelect(std::uint32_t* path) { return tg_.GetBridgeSelect(path); }
Status cDataManager::SetTgAttenuation(double atten) { return tg_.SetAttenuation(atten); }
Status cDataManager::GetTgAttenuation(double* atten) { return tg_.GetAttenuation(atten); }
Status cDataManager::GetTgEnable(bool* enabled) { return tg_.GetEnable(enabled); }
Status cDataManager::SetTgEnable(bool enable) { return tg_.SetEnable(enable); }
Status cDataManager::SetTgEnableChangeCallback(TgEnableChangeCallback callback)
{
    // Called on the class rather than on tg_, so the registration is not tied to this connection's
    // generator.
    TrackingGenerator::SetEnableChangeCallback(callback);
    return 0;
}
Status cDataManager::GetTgOutputLevel(double* level) { return tg_.GetOutputLevel(level); }
Status cDataManager::SetTgOutputLevel(double level) { return tg_.SetOutputLevel(level); }
Status cDataManager::SetTgOutputLevelInternal(double level) { return tg_.SetOutputLevelInternal(level); }
Status cDataManager::GetTgFreq(double* freq) { return tg_.GetFreq(freq); }
Status cDataManager::SetTgFreq(double freq) { return tg_.SetFreq(freq); }
Status cDataManager::SetTgSweepParams(double start, double stop, std::uint32_t points, std::uint32_t dwell)
{
    return tg_.SetSweepParams(start, stop, points, dwell);
}
Status cDataManager::TgSweepRun() { return tg_.SweepRun(); }
Status cDataManager::TgSweepStop() { return tg_.SweepStop(); }
Status cDataManager::SetTgFlatnessCorrection(bool enable) { return tg_.SetFlatnessCorrection(enable); }
bool cDataManager::GetTgFlatnessCorrection() { return tg_.GetFlatnessCorrection(); }

Status cDataManager::SetEnableVnaMode(bool enable) { return vna_.SetEnableMode(enable); }
Status cDataManager::GetEnableVnaMode(bool* enabled) { return vna_.GetEnableMode(enabled); }
Status cDataManager::TuneVNAPoint(double freq, std::uint32_t configuration)
{
    // Held until the point is tuned; a run being prepared on another thread finishes first, or
    // waits its turn.
    std::lock_guard tuning(tuningMutex_);
    return vna_.TunePoint(freq, configuration);
}
Status cDataManager::AcquireVNAData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>& configs, std::uint16_t settle,
                                    std::uint16_t pauseUs, std::uint32_t frames)
{
    // Held for the whole call, so PrepareForRun on another thread blocks until AcquireData
    // returns.
    std::lock_guard tuning(tuningMutex_);
    return vna_.AcquireData(configs, settle, pauseUs, frames);
}
Status cDataManager::SetVNAAcquisitionConfigs(const Numa::VecReal64& freqs, std::uint32_t samplesPerPoint,
                                              std::uint16_t settleUs, std::uint32_t windowType)
{
    return vna_.SetAcquisitionConfigs(freqs, samplesPerPoint, settleUs, windowType);
}
Status cDataManager::ResetVNAAcquisitions() { return vna_.ResetAcquisitions(); }
Status cDataManager::GetVNAResult(std::uint16_t* statusBits, double* frequency, double* tgFrequency,
                                  std::complex<double>* value)
{
    return vna_.GetResult(statusBits, frequency, tgFrequency, value);
}
Status cDataManager::GetVNAResultCount(std::uint32_t* count) { return vna_.GetResultCount(count); }
Status cDataManager::GetVNAMinMaxFreq(double* minFreq, double* maxFreq) { return vna_.GetMinMaxFreq(minFreq, maxFreq); }
Status cDataManager::GetVNAFreqResolution(double* resolution) { return vna_.GetFreqResolution(resolution); }

Status cDataManager::GetGNSSEnable(bool* enabled) { return gnss_.GetEnable(enabled); }
Status cDataManager::SetGNSSEnable(bool enable) { return gnss_.SetEnable(enable); }
Status cDataManager::GetGNSSAntennaPower(bool* on) { return gnss_.GetAntennaPower(on); }
Status cDataManager::SetGNSSAntennaPower(bool on) { return gnss_.SetAntennaPower(on); }
Status cDataManager::SendGNSSControlMessage(const char* text, std::uint32_t timeoutUs)
{
    return gnss_.SendControlMessage(text, timeoutUs);
}
Status cDataManager::RetrieveGNSSDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs)
{
    return gnss_.RetrieveDataMessage(buffer, size, timeoutUs);
}
Status cDataManager::ResetGNSSIO(bool reset) { return gnss_.ResetIO(reset); }

// Can be null; run preparation tests it before each use and falls back to zero delays.
cHW* cDataManager::GetHW() { return hw_; }
const cHW* cDataManager::GetHW() const { return hw_; }
RFControlBase* cDataManager::GetRFControl() { return rf_; }
const RFControlBase* cDataManager::GetRFControl() const { return rf_; }
// Returns the same pointer as GetRFControl.
RFControlBase* cDataManager::GetRFControlBase() { return rf_; }
const RFControlBase* cDataManager::GetRFControlBase() const { return rf_; }
CalibrationBase* cDataManager::GetCalibration() { return calibration_; }
const CalibrationBase* cDataManager::GetCalibration() const { return calibration_; }
// The concrete consumers are not part of this build.
kvx::usb::Device* cDataManager::GetUSBDevice() { return usb_ != nullptr ? usb_->UsbDevice() : nullptr; }
// Null without a USB controller, a case GetUSBDevice tests before it asks for the device.
cUSBControlBase* cDataManager::GetUSBControl() { return usb_; }
DiagnosticsBase* cDataManager::GetDiagnostics() { return diagnostics_; }
DataManagerProduct* cDataManager::GetDataManagerProduct() { return dmProduct_; }
// The address of a member, so never null, but valid only as long as the connection object lives.
VNAMeas* cDataManager::GetVNAMeas() { return &vnaMeas_; }
const VNAMeas* cDataManager::GetVNAMeas() const { return &vnaMeas_; }

}  // namespace KVX_API
