// The operations of the connection object's interface. Operations that need a back-end
// object answer 9901 without one (simulation objects never have any); settings are
// change-only and kept in the caches until a run applies them.
#include <chrono>
#include <cstring>
#include <string>

#include "RFControl.hpp"
#include "calibration_base.hpp"
#include "chip_interfaces.hpp"
#include "chw.hpp"
#include "connection/ConnectionLog.hpp"
#include "connection/InactiveConsumer.hpp"
#include "connection/cDataManager.hpp"
#include "definitions.hpp"
#include "diagnostics_base.hpp"
#include "frames/Producer.hpp"
#include "platform/clock.hpp"
#include "product_interfaces.hpp"
#include "status/StatusText.hpp"
#include "toolbelt/StringConversions.hpp"
#include "usb/cUSBController.hpp"

namespace KVX_API {

namespace {
constexpr Status kNotSupported = 9901;
constexpr Status kNotReady = 303;
constexpr Status kParam = 302;
}  // namespace

const char* cDataManager::GetErrorString(Status code) { return statusText(code); }

Status cDataManager::GetIQBandwidth(double* bandwidth)
{
    if (bandwidth == nullptr)
        return kParam;
    *bandwidth = iqBandwidth_.value;
    return 0;
}

Status cDataManager::SetIQBandwidth(double bandwidth)
{
    if (bandwidth != iqBandwidth_.value) {
        iqBandwidth_.value = bandwidth;
        iqBandwidth_.Invalidate();
    }
    return 0;
}

Status cDataManager::SetIQRecordLength(std::uint32_t samples)
{
    recordLength_ = samples;
    return 0;
}

Status cDataManager::WaitForVNADataReady(std::uint32_t timeoutMs, bool* ready)
{
    if (ready)
        *ready = false;
    if (disconnecting_.load())
        return kNotReady;
    {
        std::lock_guard lock(gateMutex_);
        if (gateHolder_ != 0)
            return kNotReady;
        gateHolder_ = -1;
    }
    ++waitersInside_;
    // No VNA measurement exists in this build: wait out the time-out in slices, leaving
    // early on a disconnect.
    std::unique_lock lock(gateMutex_);
    for (std::uint32_t left = timeoutMs; left > 0 && !disconnecting_.load();) {
        const std::uint32_t slice = left < 10 ? left : 10;
        gateCv_.wait_for(lock, std::chrono::milliseconds(slice));
        left -= slice;
    }
    gateHolder_ = 0;
    --waitersInside_;
    gateCv_.notify_all();
    return disconnecting_.load() ? kNotReady : kNotSupported;
}

Status cDataManager::SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF)
{
    KVX_DMLOG(LOG_TRACE, "-cDataManager::SetCenterFreq(cf = %f MHz, donotSwapIQ = %d, DigitalIF = %f)", cf / 1e6,
              donotSwapIQ ? 1 : 0, digitalIF);
    if (hw_ == nullptr) {
        centerFreq_.value = cf;
        centerFreq_.SetValid();
        return 0;
    }
    const Status st = RunTransaction([&] { return hw_->SetCenterFreq(cf, donotSwapIQ, digitalIF); });
    centerFreq_.value = cf;
    if (st == 0)
        centerFreq_.SetValid();
    else
        centerFreq_.Invalidate();
    return st;
}

Status cDataManager::GetCenterFreq(double* cf)
{
    if (cf == nullptr)
        return kParam;
    *cf = centerFreq_.value;
    return 0;
}

Status cDataManager::SetCenterFreq(double cf)
{
    KVX_DMLOG(LOG_TRACE, "-cDataManager::SetCenterFreq(%f)", cf);
    if (cf < limits_.MinCenterFreq || cf > limits_.MaxCenterFreq)
        return kParam;
    if (cf != centerFreq_.value) {
        centerFreq_.value = cf;
        centerFreq_.Invalidate();
    }
    return 0;
}

Status cDataManager::SetCenterFreqInternal(double cf)
{
    if (hw_ == nullptr)
        return kNotSupported;
    return RunTransaction([&] { return hw_->SetCenterFreq(cf, false, -1.0); });
}

Status cDataManager::GetReferenceLevel(double* level)
{
    if (level == nullptr)
        return kParam;
    *level = refLevel_.value;
    return 0;
}

Status cDataManager::SetReferenceLevel(double level)
{
    KVX_DMLOG(LOG_TRACE, "-cDataManager::SetReferenceLevel(%f)", level);
    if (level != refLevel_.value) {
        refLevel_.value = level;
        refLevel_.Invalidate();
    }
    if (hw_ == nullptr)
        return 0;
    const Status st = RunTransaction([&] { return hw_->SetReferenceLevel(level); });
    if (st == 0)
        refLevel_.SetValid();
    return st;
}

Status cDataManager::GetExternalRefEnable(bool* enabled)
{
    if (enabled == nullptr)
        return kParam;
    if (dmProduct_ == nullptr) {
        *enabled = false;
        return simulation_ ? 0 : kNotSupported;
    }
    return dmProduct_->GetExternalRefEnable(enabled);
}

Status cDataManager::SetFrequencyReferenceSource(std::uint32_t source)
{
    if (source > 3)
        return kParam;
    if (dmProduct_ == nullptr)
        return simulation_ ? (frequencyReferenceSource_ = source, 0) : kNotSupported;
    const Status st = dmProduct_->SetExternalRefEnable(source == 1);
    if (st == 0)
        frequencyReferenceSource_ = source;
    return st;
}

Status cDataManager::GetFrequencyReferenceSource(std::uint32_t* source)
{
    if (source == nullptr)
        return kParam;
    *source = frequencyReferenceSource_;
    return 0;
}

Status cDataManager::SetExternalRefEnable(bool enable)
{
    if (dmProduct_ == nullptr)
        return kNotSupported;
    return dmProduct_->SetExternalRefEnable(enable);
}

Status cDataManager::SetInternalReferenceOut(bool) { return kNotSupported; }
Status cDataManager::GetInternalReferenceOut(bool* enabled)
{
    if (enabled)
        *enabled = false;
    return kNotSupported;
}

Status cDataManager::GetADCSampleRate(double* rate)
{
    if (rate == nullptr)
        return kParam;
    *rate = limits_.ADCSampleRate;
    return 0;
}

Status cDataManager::SetPreampEnable(bool enable)
{
    preampRequest_ = enable;
    if (hw_ != nullptr)
        hw_->SetPreampEnable(enable);
    return 0;
}

Status cDataManager::GetInputEnable(bool* enabled)
{
    if (enabled == nullptr)
        return kParam;
    *enabled = inputEnabled_;
    return 0;
}

Status cDataManager::SetInputEnable(bool enable)
{
    inputEnabled_ = enable;
    if (rf_ != nullptr && rf_->GetProduct() != nullptr)
        rf_->GetProduct()->SetInputEnable(enable);
    return 0;
}

Status cDataManager::GetPreampEnable(bool* enabled)
{
    if (enabled == nullptr)
        return kParam;
    *enabled = hw_ != nullptr ? hw_->GetPreampEnable() : preampRequest_;
    return 0;
}

Status cDataManager::GetAttenuatorStepSize(float* step)
{
    if (step == nullptr)
        return kParam;
    if (hw_ == nullptr)
        return kNotSupported;
    *step = hw_->GetRFAttenuatorStepSize();
    return 0;
}

Status cDataManager::GetRFAttenuator(double* atten)
{
    if (atten == nullptr)
        return kParam;
    if (hw_ == nullptr)
        return kNotSupported;
    *atten = hw_->GetRFAttenuator();
    return 0;
}

Status cDataManager::SetRFAttenuator(double atten)
{
    if (hw_ == nullptr)
        return kNotSupported;
    hw_->SetRFAttenuatorSetting(atten);
    refLevel_.Invalidate();
    return 0;
}

Status cDataManager::GetAutoAttenuationMode(bool* on)
{
    if (on == nullptr)
        return kParam;
    if (hw_ == nullptr)
        return kNotSupported;
    *on = hw_->GetAutoAttenuationMode();
    return 0;
}

Status cDataManager::SetAutoAttenuationMode(bool on)
{
    if (hw_ == nullptr)
        return kNotSupported;
    hw_->SetAutoAttenuationMode(on);
    refLevel_.Invalidate();
    return 0;
}

Status cDataManager::GetSignalPathOptimizationMode(std::uint32_t* mode)
{
    if (mode == nullptr)
        return kParam;
    *mode = signalPathMode_;
    return 0;
}

Status cDataManager::SetSignalPathOptimizationMode(std::uint32_t mode)
{
    signalPathMode_ = mode;
    if (hw_ != nullptr)
        hw_->SetSignalPathOptimizationMode(mode);
    return 0;
}

Status cDataManager::GetTgBridgeEnable(bool* enabled) { return hw_ ? hw_->GetTgBridgeEnable(enabled) : kNotSupported; }
Status cDataManager::SetTgBridgeEnable(bool enable) { return hw_ ? hw_->SetTgBridgeEnable(enable) : kNotSupported; }
Status cDataManager::SetTgBridgeSelect(std::uint32_t path)
{
    return hw_ ? hw_->SetTgBridgeSelect(static_cast<TgBridgePath>(path)) : kNotSupported;
}
Status cDataManager::GetTgBridgeSelect(std::uint32_t* path)
{
    if (path == nullptr)
        return kParam;
    if (hw_ == nullptr)
        return kNotSupported;
    TgBridgePath p{};
    const Status st = hw_->GetTgBridgeSelect(&p);
    *path = static_cast<std::uint32_t>(p);
    return st;
}
Status cDataManager::SetTgAttenuation(double atten) { return hw_ ? hw_->SetTgOutputAttenuation(atten) : kNotSupported; }
Status cDataManager::GetTgAttenuation(double* atten) { return hw_ ? hw_->GetTgOutputAttenuation(atten) : kNotSupported; }
Status cDataManager::GetTgEnable(bool* enabled)
{
    if (enabled == nullptr)
        return kParam;
    if (hw_ == nullptr)
        return kNotSupported;
    *enabled = hw_->GetTgEnable();
    return 0;
}
Status cDataManager::SetTgEnable(bool enable)
{
    if (hw_ == nullptr)
        return kNotSupported;
    const Status st = hw_->SetTgEnable(enable);
    if (st == 0 && tgCallback_ != nullptr)
        tgCallback_(enable);
    return st;
}
Status cDataManager::SetTgEnableChangeCallback(TgEnableChangeCallback callback)
{
    tgCallback_ = callback;
    return 0;
}
Status cDataManager::GetTgOutputLevel(double* level) { return hw_ ? hw_->GetTgOutputLevel(level) : kNotSupported; }
Status cDataManager::SetTgOutputLevel(double level) { return hw_ ? hw_->SetTgOutputLevel(level) : kNotSupported; }
Status cDataManager::SetTgOutputLevelInternal(double level) { return hw_ ? hw_->SetTgOutputLevelInternal(level) : kNotSupported; }
Status cDataManager::GetTgFreq(double* freq) { return hw_ ? hw_->GetTgFreq(freq) : kNotSupported; }
Status cDataManager::SetTgFreq(double freq) { return hw_ ? hw_->SetTgFreq(freq) : kNotSupported; }
Status cDataManager::SetTgSweepParams(double, double, std::uint32_t, std::uint32_t) { return kNotSupported; }
Status cDataManager::TgSweepRun() { return kNotSupported; }
Status cDataManager::TgSweepStop() { return kNotSupported; }
Status cDataManager::SetEnableVnaMode(bool enable)
{
    vnaMode_ = enable;
    if (hw_ != nullptr)
        hw_->SetEnableVnaMode(enable);
    return 0;
}
Status cDataManager::GetEnableVnaMode(bool* enabled)
{
    if (enabled == nullptr)
        return kParam;
    *enabled = vnaMode_;
    return 0;
}
Status cDataManager::TuneVNAPoint(double freq, std::uint32_t configuration)
{
    if (hw_ == nullptr)
        return kNotSupported;
    return RunTransaction([&] { return hw_->TuneVNA(freq, configuration); });
}
Status cDataManager::AcquireVNAData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>&, std::uint16_t, std::uint16_t,
                                    std::uint32_t)
{
    return kNotSupported;
}
Status cDataManager::SetVNAAcquisitionConfigs(const Numa::VecReal64&, std::uint32_t, std::uint16_t, std::uint32_t)
{
    return kNotSupported;
}
Status cDataManager::ResetVNAAcquisitions() { return 0; }
Status cDataManager::GetVNAResult(std::uint16_t*, std::uint64_t*, std::uint64_t*, std::complex<double>*) { return kNotReady; }
Status cDataManager::GetVNAResultCount(std::uint32_t* count)
{
    if (count == nullptr)
        return kParam;
    *count = 0;
    return 0;
}
Status cDataManager::GetVNAMinMaxFreq(double* minFreq, double* maxFreq)
{
    if (minFreq == nullptr || maxFreq == nullptr)
        return kParam;
    *minFreq = limits_.VNAMinFreq;
    *maxFreq = limits_.VNAMaxFreq;
    return 0;
}
Status cDataManager::GetVNAFreqResolution(double* resolution)
{
    if (resolution == nullptr)
        return kParam;
    if (hw_ == nullptr)
        return kNotSupported;
    *resolution = hw_->GetVNAFreqResolution();
    return 0;
}
Status cDataManager::SetTgFlatnessCorrection(bool enable)
{
    tgFlatnessCorrection_ = enable;
    if (hw_ != nullptr)
        hw_->SetTgFlatnessCorrection(enable);
    return 0;
}
bool cDataManager::GetTgFlatnessCorrection() { return tgFlatnessCorrection_; }
Status cDataManager::GetGNSSEnable(bool* enabled)
{
    if (enabled == nullptr)
        return kParam;
    *enabled = false;
    return 0;
}
Status cDataManager::SetGNSSEnable(bool) { return kNotSupported; }
Status cDataManager::GetGNSSAntennaPower(bool* on)
{
    if (on == nullptr)
        return kParam;
    *on = false;
    return 0;
}
Status cDataManager::SetGNSSAntennaPower(bool) { return kNotSupported; }
Status cDataManager::SendGNSSControlMessage(const char*, std::uint32_t) { return kNotSupported; }
Status cDataManager::RetrieveGNSSDataMessage(char*, std::int32_t, std::uint32_t) { return kNotSupported; }
Status cDataManager::ResetGNSSIO(bool) { return kNotSupported; }

void cDataManager::ResetCachedValues(double centerFreq, double refLevel)
{
    if (centerFreq != centerFreq_.value) {
        centerFreq_.value = centerFreq;
        centerFreq_.Invalidate();
    }
    if (refLevel != refLevel_.value) {
        refLevel_.value = refLevel;
        refLevel_.Invalidate();
    }
}

void cDataManager::SetCalibrationInProgress(bool inProgress) { calibrationInProgress_ = inProgress; }
bool cDataManager::IsCalibrationInProgress() { return calibrationInProgress_; }

cHW* cDataManager::GetHW() { return hw_; }
const cHW* cDataManager::GetHW() const { return hw_; }
RFControlBase* cDataManager::GetRFControl() { return rf_; }
const RFControlBase* cDataManager::GetRFControl() const { return rf_; }
RFControlBase* cDataManager::GetRFControlBase() { return rf_; }
const RFControlBase* cDataManager::GetRFControlBase() const { return rf_; }
CalibrationBase* cDataManager::GetCalibration() { return calibration_; }
const CalibrationBase* cDataManager::GetCalibration() const { return calibration_; }
// The concrete consumers are not part of this build.
kvx::usb::Device* cDataManager::GetUSBDevice() { return usb_ != nullptr ? usb_->UsbDevice() : nullptr; }
cUSBControlBase* cDataManager::GetUSBControl() { return usb_; }
DiagnosticsBase* cDataManager::GetDiagnostics() { return diagnostics_; }
DataManagerProduct* cDataManager::GetDataManagerProduct() { return dmProduct_; }
VNAMeas* cDataManager::GetVNAMeas() { return nullptr; }
const VNAMeas* cDataManager::GetVNAMeas() const { return nullptr; }
Status cDataManager::SetExternalGainIndB(double dB)
{
    if (calibration_ == nullptr)
        return kNotSupported;
    calibration_->SetExternalGain(dB);
    return 0;
}
Status cDataManager::SetExternalCorrectionTables(const ExternalCorrectionTable*, const ExternalCorrectionTable*,
                                                 const ExternalCorrectionTable*)
{
    return kNotSupported;
}

}  // namespace KVX_API
