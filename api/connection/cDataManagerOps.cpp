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
using connection_codes::kNotSupported;
using connection_codes::kNotReady;
using connection_codes::kParam;
}  // namespace

const char* cDataManager::GetErrorString(Status code) { return statusText(code); }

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

Status cDataManager::GetADCSampleRate(double* rate)
{
    if (rate == nullptr)
        return kParam;
    *rate = limits_.ADCSampleRate;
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

}  // namespace KVX_API
