/*
 * Routes GNSS requests from the connection to one of three places: the receiver driver reached
 * through Driver(), the auxiliary-data monitor, or the handler owned here. Receiver commands look
 * the driver up at each call and answer errorGNSSNotInstalled when there is none. Navigation text
 * and 1PPS stamps first pass EnabledCheck and are then read from the monitor. HandlerLink works in
 * the other direction and gives the handler its time base, 1PPS events and oscillator DAC from the
 * connection. StartHandler has an effect only after CreateHandler.
 */
#include "api/connection/GnssControl.hpp"

#include <cstring>

#include "api/connection/cDataManager.hpp"
#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"
#include "consumers/gnss/GNSSHandler.hpp"
#include "rfcontrol/RFControl.hpp"

namespace KVX_API {

namespace {

// The connection as the GNSS handler sees it.
class HandlerLink final : public GnssHandlerHost {
public:
    explicit HandlerLink(cDataManager& dm) : dm_(dm) {}
    // These answers carry no status, so a failed query becomes a fixed value: all ones for the
    // family, 0 for the hardware version. Where a status is ignored below, the local's initial
    // value stands if the call writes nothing.
    std::uint32_t Family() override
    {
        std::uint32_t family = 0xFFFFFFFF;
        if (dm_.GetDeviceFamily(&family) != 0)
            return 0xFFFFFFFF;
        return family;
    }
    std::uint8_t HardwareVersion() override
    {
        std::uint8_t v = 0;
        return dm_.GetHWVersion(&v) == 0 ? v : 0;
    }
    std::uint64_t TimestampRate() override { return dm_.RefTime().Rate(); }
    bool GnssEnabled() override
    {
        bool on = false;
        dm_.GetGNSSEnable(&on);
        return on;
    }
    // The timestamp goes straight to the caller's variable and has a meaning only when the result
    // is true.
    bool TakePpsEvent(std::uint64_t* timestamp) override
    {
        bool occurred = false;
        dm_.GetEventStatus(2, &occurred, timestamp);
        return occurred;
    }
    AuxMonitor* Monitor() override { return dm_.Monitor(); }
    std::uint32_t ReferenceTimeSource() override { return dm_.RefTime().Source(); }
    double SecondsSinceReferenceTimeSet() override
    {
        double s = 0.0;
        dm_.RefTime().GetIntervalSinceRefTimeSet(&s);
        return s;
    }
    void SetReferenceTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t timestamp) override
    {
        // The kGnss mark lets ReferenceTimeSource() tell a time set by the handler from one set by
        // another source.
        dm_.SetReferenceTime(seconds, nanoseconds, timestamp, ReferenceTime::kGnss);
    }
    std::uint32_t RefOscDac() override
    {
        std::uint32_t v = 0;
        dm_.GetValueRefOscDac(&v);
        return v;
    }
    void WriteRefOscDac(std::uint32_t code) override { dm_.SetValueRefOscDac(code); }
    std::uint32_t RefOscDacMax() override
    {
        // Both the hardware object and its capabilities can be null; the maximum is then 0.
        cHW* hw = dm_.GetHW();
        HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
        return caps != nullptr ? caps->RefOscDACMax : 0;
    }
    void Set1PPsEnable(bool on) override
    {
        // Without an RF control the request is dropped silently.
        if (RFControl* rf = dm_.RF())
            rf->Set1PPsEnable(on);
    }

private:
    cDataManager& dm_;
};

}  // namespace

GnssControl::~GnssControl() { DestroyHandler(); }

void GnssControl::CreateHandler(cDataManager& dm)
{
    // Assigning link_ while an old handler existed would destroy the host that handler was built
    // on, so the old pair goes first.
    DestroyHandler();
    link_ = std::make_unique<HandlerLink>(dm);
    handler_ = std::make_unique<GNSSHandler>(*link_);
}

// The order matters: the handler is stopped, then destroyed, and only then its link, which it may
// call until it has gone. With no handler this does nothing, so repeated calls are harmless.
void GnssControl::DestroyHandler()
{
    if (handler_ != nullptr)
        handler_->Stop();
    handler_.reset();
    link_.reset();
}

void GnssControl::StartHandler()
{
    if (handler_ != nullptr)
        handler_->Start();
}

void GnssControl::StopHandler()
{
    if (handler_ != nullptr)
        handler_->Stop();
}

// rf_ refers to the connection's own slot, so the result follows connects and disconnects. The
// driver belongs to the RF control; fetch it again for each operation instead of keeping it.
iGPS* GnssControl::Driver() const { return rf_ != nullptr ? rf_->GetGPS() : nullptr; }

Status GnssControl::InstalledCheck() const
{
    // Simulation and replay have no hardware object; the 300 family has no receiver.
    if (hw_ == nullptr || Driver() == nullptr || !hw_->IsGNSSInstalled())
        return errorGNSSNotInstalled;
    return noError;
}

// GetEnable's status is not needed: if it fails, enabled stays false and the answer is
// errorGNSSNotEnabled.
Status GnssControl::EnabledCheck()
{
    if (const Status st = InstalledCheck(); st != 0)
        return st;
    bool enabled = false;
    GetEnable(&enabled);
    return enabled ? noError : errorGNSSNotEnabled;
}

Status GnssControl::GetEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = false;
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    *enabled = gps->GetEnable();
    return noError;
}

Status GnssControl::SetEnable(bool enable)
{
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    gps->SetEnable(enable);
    // Each switch-on selects mode 1 again, replacing a mode chosen earlier through SetSatSystem.
    if (enable)
        gps->SetSatSystem(1);  // GPS and GLONASS; a refusal is not reported
    return noError;
}

Status GnssControl::GetAntennaPower(bool* on)
{
    if (on == nullptr)
        return errorParameter;
    *on = false;
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    *on = gps->GetAntennaPower();
    return noError;
}

Status GnssControl::SetAntennaPower(bool on)
{
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    gps->SetAntennaPower(on);
    return noError;
}

Status GnssControl::SendControlMessage(const char* text, std::uint32_t timeoutUs)
{
    if (text == nullptr)
        return errorParameter;
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    // The driver reports only success or failure, and a failure is passed on as a time-out.
    return gps->SendControlMessage(text, timeoutUs) ? noError : errorTimeout;
}

Status GnssControl::RetrieveDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs)
{
    if (buffer == nullptr || size <= 0)
        return errorParameter;
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    // noError means that the driver was asked, not that a message arrived.
    gps->RetrieveDataMessage(buffer, size, timeoutUs);
    return noError;
}

Status GnssControl::ResetIO(bool reset)
{
    iGPS* gps = Driver();
    if (gps == nullptr)
        return errorGNSSNotInstalled;
    gps->ResetIO(reset);
    return noError;
}

Status GnssControl::GetFreqRefCorrectionStatus(std::uint32_t* state, std::uint32_t* value) const
{
    if (state == nullptr || value == nullptr)
        return errorParameter;
    *state = 0;
    *value = 0;
    // This depends on the handler alone, not on the receiver driver; both outputs are already 0
    // when the error is returned.
    if (handler_ == nullptr)
        return errorGNSSNotEnabled;
    handler_->GetCorrectionStatus(state, value);
    return noError;
}

Status GnssControl::ClearNavMessageData()
{
    if (const Status st = InstalledCheck(); st != 0)
        return st;
    // The two calls form a reset pulse. Their status is ignored because InstalledCheck has just
    // found the driver. The receiver is reset even if there turns out to be no monitor, and the
    // queue is cleared last so that messages queued up to then go too.
    ResetIO(true);
    ResetIO(false);
    if (monitor_ == nullptr)
        return errorMonitoringNotSupported;
    monitor_->ClearAuxData(kAuxGnssMessage);
    return noError;
}

Status GnssControl::GetNavMessageData(std::int32_t* length, const char** text)
{
    if (length == nullptr || text == nullptr)
        return errorParameter;
    *length = 0;
    *text = nullptr;
    if (const Status st = EnabledCheck(); st != 0)
        return st;
    // The lock covers the filling of nav_, not the caller's later reading of it, so the text must
    // be used or copied before the next call.
    std::lock_guard lock(navMutex_);
    nav_[0] = '\0';
    if (monitor_ == nullptr)
        return errorMonitoringNotSupported;
    AUX_DATA_GNSSMessage message;
    // An empty queue is no error: errorAuxDataNotAvailable falls through with nav_ already
    // emptied, giving length 0 and noError. Other failures return with length 0 and a null text.
    const int st = ReadAuxData(*monitor_, kAuxGnssMessage, &message);
    if (st != 0 && st != errorAuxDataNotAvailable)
        return st;
    if (st == 0) {
        // A full message has no terminator: it is taken by its length.
        const std::size_t n = strnlen(message.text, sizeof message.text);
        // nav_ has room for kNavMessageMax characters and the terminator, so message.text must not
        // grow beyond kNavMessageMax.
        std::memcpy(nav_, message.text, n);
        nav_[n] = '\0';
    }
    *length = static_cast<std::int32_t>(std::strlen(nav_));
    *text = nav_;
    return noError;
}

Status GnssControl::Get1PPSTimestamp(bool* valid, std::uint64_t* timestamp)
{
    if (valid == nullptr || timestamp == nullptr)
        return errorParameter;
    *valid = false;
    *timestamp = 0;
    if (const Status st = EnabledCheck(); st != 0)
        return st;
    if (monitor_ == nullptr)
        return errorMonitoringNotSupported;
    AUX_DATA_GNSSTimeStamp stamp {};
    // Unlike the navigation text, a failed read of whatever kind is not reported here: the caller
    // gets noError with valid false and timestamp 0.
    if (ReadAuxData(*monitor_, kAuxGnssTimeStamp, &stamp) == 0) {
        *valid = stamp.valid != 0;
        *timestamp = stamp.timestamp;
    }
    return noError;
}

namespace {
// Turns the driver's yes or no into a status for the receiver commands below. They call the driver
// inside the conditional's second branch, so a null driver is never dereferenced.
Status refusedAs3004(bool ok) { return ok ? noError : errorFailed; }
}  // namespace

Status GnssControl::SetSatSystem(std::uint32_t mode)
{
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->SetSatSystem(mode));
}

Status GnssControl::GetSatSystem(std::uint32_t* mode)
{
    if (mode == nullptr)
        return errorParameter;
    *mode = 0;
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->GetSatSystem(mode));
}

// There is no enabled check, so the mask is handed to the driver even while the receiver is
// switched off.
Status GnssControl::SetEnableOutputNavMessages(std::uint32_t mask)
{
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->SetEnableOutputNavMessages(mask));
}

Status GnssControl::GetEnableOutputNavMessages(std::uint32_t* mask)
{
    if (mask == nullptr)
        return errorParameter;
    // Without a receiver the caller's mask keeps its old value, whereas GetSatSystem sets its
    // output to 0 first.
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->GetEnableOutputNavMessages(mask));
}

Status GnssControl::SetEnableAllNavMessagesInDataStream(bool enable)
{
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->SetEnableAllNavMessagesInDataStream(enable));
}

Status GnssControl::GetEnableAllNavMessagesInDataStream(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->GetEnableAllNavMessagesInDataStream(enabled));
}

Status GnssControl::QueryRxFirmwareVersion()
{
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->QueryRxFirmwareVersion());
}

Status GnssControl::SetSyncPPSNMEA(bool sync)
{
    iGPS* gps = Driver();
    return gps == nullptr ? errorGNSSNotInstalled : refusedAs3004(gps->SetSyncPPSNMEA(sync));
}

}  // namespace KVX_API
