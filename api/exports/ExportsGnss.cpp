// GNSS receiver exports, the receiver text carried in the data frames, and the
// reference-time exports.
#include "api/connection/GnssControl.hpp"
#include "consumers/gnss/GNSSHandler.hpp"
#include "api/exports/ExportSupport.hpp"
#include "api/frames/Producer.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Runs f on the connection's GNSS side after the connection check.
template <class F> ReturnStatus withGnss(F&& f) noexcept
{
    // The int that f returns becomes the export's status, so the bodies below report by returning
    // 0 or an error code. Because f is entered after the connection check, a connection error
    // takes precedence over the argument and receiver errors found inside f.
    return withConnection([&](cDataManager& d) -> int { return f(d.Gnss()); });
}

}  // namespace

// ---- receiver ------------------------------------------------------------------------------

KVX_EXPORT ReturnStatus GNSS_GetHwInstalled(bool* installed)
{
    return withGnss([&](GnssControl& g) -> int {
        // No InstalledCheck here: a missing receiver is the answer this call exists to give, so it
        // is reported through the output with status 0 and not as an error.
        if (installed == nullptr)
            return errorParameter;
        *installed = g.Installed();
        return 0;
    });
}

KVX_EXPORT ReturnStatus GNSS_SetEnable(bool enable)
{
    return withGnss([&](GnssControl& g) -> int {
        // A failed check leaves before the next two steps, so without a receiver neither the
        // stored navigation messages nor the enable state is touched.
        if (const Status st = g.InstalledCheck(); st != 0)
            return st;
        // Messages are cleared before the switch, and for switching off as well as on, so text
        // from before the change is not read as belonging to the new state. The result of the
        // clear is dropped; the caller sees the status of SetEnable.
        g.ClearNavMessageData();
        return g.SetEnable(enable);
    });
}

KVX_EXPORT ReturnStatus GNSS_GetEnable(bool* enable)
{
    return withGnss([&](GnssControl& g) -> int {
        // The null test has to precede the write of the default. The default is then written
        // before the receiver check, so a caller that ignores the status reads false when no
        // receiver is installed, not an uninitialised value.
        if (enable == nullptr)
            return errorParameter;
        *enable = false;
        if (const Status st = g.InstalledCheck(); st != 0)
            return st;
        return g.GetEnable(enable);
    });
}

KVX_EXPORT ReturnStatus GNSS_SetAntennaPower(bool on)
{
    return withGnss([&](GnssControl& g) -> int {
        // Antenna power needs an installed receiver but not an enabled one, so it can be set
        // before GNSS_SetEnable(true).
        if (const Status st = g.InstalledCheck(); st != 0)
            return st;
        return g.SetAntennaPower(on);
    });
}

KVX_EXPORT ReturnStatus GNSS_GetAntennaPower(bool* on)
{
    return withGnss([&](GnssControl& g) -> int {
        // Same order as GNSS_GetEnable: null test, default false, receiver check, then the real
        // value. An early return after the default leaves false behind.
        if (on == nullptr)
            return errorParameter;
        *on = false;
        if (const Status st = g.InstalledCheck(); st != 0)
            return st;
        return g.GetAntennaPower(on);
    });
}

KVX_EXPORT ReturnStatus GNSS_ResetIO(bool on)
{
    return withGnss([&](GnssControl& g) -> int {
        // The installed check is enough here; the receiver need not be enabled for its I/O to be
        // reset.
        if (const Status st = g.InstalledCheck(); st != 0)
            return st;
        return g.ResetIO(on);
    });
}

KVX_EXPORT ReturnStatus GNSS_SendControlMessage(const char* message, uint32_t timeoutUs)
{
    return withGnss([&](GnssControl& g) -> int {
        // From here to the satellite system calls the stricter EnabledCheck is used, because these
        // calls talk to the receiver itself and not just to its supply and control lines.
        if (const Status st = g.EnabledCheck(); st != 0)
            return st;
        return g.SendControlMessage(message, timeoutUs);
    });
}

KVX_EXPORT ReturnStatus GNSS_RetrieveDataMessage(char* buffer, int32_t size, uint32_t timeoutUs)
{
    return withGnss([&](GnssControl& g) -> int {
        // When this check fails, buffer is left as the caller passed it; this function puts no
        // terminator or default text into it.
        if (const Status st = g.EnabledCheck(); st != 0)
            return st;
        return g.RetrieveDataMessage(buffer, size, timeoutUs);
    });
}

KVX_EXPORT ReturnStatus GNSS_SetSatSystem(uint32_t mode)
{
    return withGnss([&](GnssControl& g) -> int {
        // The mode value is not range-checked at this level. A disabled receiver is reported
        // first, whatever the mode is.
        if (const Status st = g.EnabledCheck(); st != 0)
            return st;
        return g.SetSatSystem(mode);
    });
}

KVX_EXPORT ReturnStatus GNSS_GetSatSystem(uint32_t* mode)
{
    return withGnss([&](GnssControl& g) -> int {
        // Zero is stored once the pointer is known to be good and before the enabled check, so a
        // disabled receiver yields mode 0 together with the error.
        if (mode == nullptr)
            return errorParameter;
        *mode = 0;
        if (const Status st = g.EnabledCheck(); st != 0)
            return st;
        return g.GetSatSystem(mode);
    });
}

KVX_EXPORT ReturnStatus GNSS_SetEnableOutputNavMessages(uint32_t mask)
{
    // No installed or enabled check is added for the navigation message settings; the status comes
    // straight from GnssControl.
    return withGnss([&](GnssControl& g) -> int { return g.SetEnableOutputNavMessages(mask); });
}

KVX_EXPORT ReturnStatus GNSS_GetEnableOutputNavMessages(uint32_t* mask)
{
    return withGnss([&](GnssControl& g) -> int { return g.GetEnableOutputNavMessages(mask); });
}

KVX_EXPORT ReturnStatus GNSS_SetEnableAllNavMessagesInDataStream(bool enable)
{
    return withGnss([&](GnssControl& g) -> int { return g.SetEnableAllNavMessagesInDataStream(enable); });
}

KVX_EXPORT ReturnStatus GNSS_GetEnableAllNavMessagesInDataStream(bool* enable)
{
    return withGnss([&](GnssControl& g) -> int { return g.GetEnableAllNavMessagesInDataStream(enable); });
}

KVX_EXPORT ReturnStatus GNSS_QueryRxFirmwareVersion()
{
    return withGnss([](GnssControl& g) -> int { return g.QueryRxFirmwareVersion(); });
}

KVX_EXPORT ReturnStatus GNSS_SetSyncPPSNMEA(bool enable)
{
    return withGnss([&](GnssControl& g) -> int { return g.SetSyncPPSNMEA(enable); });
}

KVX_EXPORT ReturnStatus GNSS_ClearNavMessageData()
{
    return withGnss([](GnssControl& g) -> int { return g.ClearNavMessageData(); });
}

KVX_EXPORT ReturnStatus GNSS_GetNavMessageData(int32_t* msgLen, const char** message)
{
    // The caller receives a pointer to the text through message, not a copy in a buffer of its
    // own, and the length separately through msgLen.
    return withGnss([&](GnssControl& g) -> int { return g.GetNavMessageData(msgLen, message); });
}

KVX_EXPORT ReturnStatus GNSS_Get1PPSTimestamp(bool* isValid, uint64_t* timestamp1PPS)
{
    return withGnss([&](GnssControl& g) -> int { return g.Get1PPSTimestamp(isValid, timestamp1PPS); });
}

// ---- GNSS handler ----------------------------------------------------------------------------

KVX_EXPORT ReturnStatus GNSS_GetStatusRxLock(bool* locked)
{
    return withGnss([&](GnssControl& g) -> int {
        if (locked == nullptr)
            return errorParameter;
        *locked = false;
        GNSSHandler* h = g.Handler();
        // The lock state lives in the handler, so a null handler is what stands for a GNSS that is
        // not enabled. The output already holds false by then, so the error and the value agree.
        if (h == nullptr)
            return errorGNSSNotEnabled;
        *locked = h->IsLocked();
        return 0;
    });
}

KVX_EXPORT ReturnStatus GNSS_SetDataExternalNavMessage(const char* message)
{
    return withGnss([&](GnssControl& g) -> int {
        GNSSHandler* h = g.Handler();
        // The handler is tested before message, so a null message given while GNSS is off answers
        // errorGNSSNotEnabled and not errorParameter.
        if (h == nullptr)
            return errorGNSSNotEnabled;
        if (message == nullptr)
            return errorParameter;
        h->AppendExternalText(message);
        return 0;
    });
}

KVX_EXPORT ReturnStatus GNSS_SetEnableDebugOutput(uint32_t debugMask, const char* fileName)
{
    return withGnss([&](GnssControl& g) -> int {
        GNSSHandler* h = g.Handler();
        if (h == nullptr)
            return errorGNSSNotEnabled;
        // Nothing is read back from the handler, so 0 means that the mask and file name were
        // handed over, not that a file was opened.
        h->SetEnableDebugOutput(debugMask, fileName);
        return 0;
    });
}

// ---- receiver text of the data frames ------------------------------------------------------

KVX_EXPORT ReturnStatus DEVICE_GetGnssRxMessageDataFromDataStream(int32_t* msgLen, char** message)
{
    return withConnection([&](cDataManager& d) -> int {
        if (msgLen == nullptr || message == nullptr)
            return errorParameter;
        // Static, because its address is handed to the caller and must outlive this call. The
        // single zero byte lets the caller read it as an empty C string.
        static char empty[1] = {'\0'};
        // Starts at 0 so that the length matches the empty text when there is no controller or no
        // producer. That case is a success with length 0, not an error.
        std::uint32_t count = 0;
        const char* text = empty;
        if (cUSBController* usb = d.Controller())
            if (Producer* producer = usb->GetProducer())
                text = producer->ReadGnssMessages(&count);
        *msgLen = static_cast<int32_t>(count);
        *message = const_cast<char*>(text);
        return 0;
    });
}

// ---- reference time --------------------------------------------------------------------------

KVX_EXPORT ReturnStatus REFTIME_SetReferenceTime(int64_t refTimeSec, uint64_t refTimeNsec, uint64_t refTimestamp)
{
    return withConnection([&](cDataManager& d) -> int {
        // kUser records that the client supplied this reference. The call goes through the data
        // manager and not straight to RefTime(), as the reads below do, because the source is kept
        // along with the time.
        return d.SetReferenceTime(refTimeSec, refTimeNsec, refTimestamp, ReferenceTime::kUser);
    });
}

KVX_EXPORT ReturnStatus REFTIME_GetReferenceTime(int64_t* refTimeSec, uint64_t* refTimeNsec, uint64_t* refTimestamp)
{
    return withConnection(
        [&](cDataManager& d) -> int { return d.RefTime().GetReferenceTime(refTimeSec, refTimeNsec, refTimestamp); });
}

KVX_EXPORT ReturnStatus REFTIME_GetCurrentTime(int64_t* o_timeSec, uint64_t* o_timeNsec, uint64_t* o_timestamp)
{
    return withConnection([&](cDataManager& d) -> int {
        // Seconds and nanoseconds are required, while o_timestamp is optional and is tested on its
        // own further down.
        if (o_timeSec == nullptr || o_timeNsec == nullptr)
            return errorParameter;
        // The timestamp is read once and used for both outputs, so the time returned is the
        // conversion of exactly the timestamp returned. A second read would give a pair that do
        // not belong together.
        const std::uint64_t now = d.GetCurrentTimestamp();
        if (o_timestamp != nullptr)
            *o_timestamp = now;
        return d.RefTime().GetTimeFromTimestamp(now, o_timeSec, o_timeNsec);
    });
}

KVX_EXPORT ReturnStatus REFTIME_GetTimeFromTimestamp(uint64_t i_timestamp, int64_t* o_timeSec, uint64_t* o_timeNsec)
{
    return withConnection([&](cDataManager& d) -> int {
        if (o_timeSec == nullptr || o_timeNsec == nullptr)
            return errorParameter;
        return d.RefTime().GetTimeFromTimestamp(i_timestamp, o_timeSec, o_timeNsec);
    });
}

KVX_EXPORT ReturnStatus REFTIME_GetTimestampFromTime(int64_t i_timeSec, uint64_t i_timeNsec, uint64_t* o_timestamp)
{
    return withConnection([&](cDataManager& d) -> int {
        if (o_timestamp == nullptr)
            return errorParameter;
        // The reverse of REFTIME_GetTimeFromTimestamp: seconds and nanoseconds go in and a device
        // timestamp comes out, converted by the same RefTime() object.
        return d.RefTime().GetTimestampFromTime(i_timeSec, i_timeNsec, o_timestamp);
    });
}

KVX_EXPORT ReturnStatus REFTIME_GetTimestampRate(uint64_t* o_refTimestampRate)
{
    return withConnection([&](cDataManager& d) -> int {
        if (o_refTimestampRate == nullptr)
            return errorParameter;
        // The rate is asked of the data manager, not of RefTime(), so this call does not go
        // through the reference-time object here.
        return d.GetTimestampRate(o_refTimestampRate);
    });
}

KVX_EXPORT ReturnStatus REFTIME_GetReferenceTimeSource(uint32_t* source)
{
    return withConnection([&](cDataManager& d) -> int {
        if (source == nullptr)
            return errorParameter;
        return d.GetReferenceTimeSource(source);
    });
}

KVX_EXPORT ReturnStatus REFTIME_GetIntervalSinceRefTimeSet(double* sec)
{
    return withConnection([&](cDataManager& d) -> int {
        if (sec == nullptr)
            return errorParameter;
        return d.RefTime().GetIntervalSinceRefTimeSet(sec);
    });
}
