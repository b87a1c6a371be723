// Auxiliary-data exports: the newest battery, GNSS text, 1PPS time stamp, temperature and
// ADC records the instrument reports beside its samples, and the monitor's switches.
#include <cstring>

#include "api/exports/ExportSupport.hpp"
#include "consumers/auxdata/AuxMonitor.hpp"
#include "toolbelt/Log.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Runs f on the connection's monitor after the connection check; 3501 without one.
template <class F> ReturnStatus withMonitor(F&& f) noexcept
{
    // The monitor is looked up inside the connection check, so a missing connection is reported
    // before a missing monitor, and f can rely on both references.
    return withConnection([&](cDataManager& d) -> int {
        AuxMonitor* monitor = d.Monitor();
        if (monitor == nullptr)
            return errorMonitoringNotSupported;
        return f(d, *monitor);
    });
}

}  // namespace

KVX_EXPORT ReturnStatus AUX_DATA_ReadBattery(AUX_DATA_BatteryStatus* battery)
{
    return withMonitor([&](cDataManager& d, AuxMonitor&) -> int {
        // The pointer is tested last: a null battery on an instrument without a monitor answers
        // errorMonitoringNotSupported, not errorParameter.
        if (battery == nullptr)
            return errorParameter;
        // Battery goes through the data manager; the monitor is only required to exist.
        return d.ReadBatteryAuxData(battery);
    });
}

KVX_EXPORT ReturnStatus AUX_DATA_ReadGNSSMessage(AUX_DATA_GNSSMessage* message)
{
    return withMonitor([&](cDataManager&, AuxMonitor& monitor) -> int {
        if (message == nullptr)
            return errorParameter;
        // Emptied before the read, because a missing message is answered with 0 below and the
        // caller must then find an empty string, not old contents.
        message->text[0] = '\0';
        const int st = ReadAuxData(monitor, kAuxGnssMessage, message);
        // No message yet counts as success; other failures pass through.
        return st == errorAuxDataNotAvailable ? 0 : st;
    });
}

KVX_EXPORT ReturnStatus AUX_DATA_ReadGNSSTimeStamp(AUX_DATA_GNSSTimeStamp* stamp)
{
    return withMonitor([&](cDataManager&, AuxMonitor& monitor) -> int {
        if (stamp == nullptr)
            return errorParameter;
        // Any failed read, not just a missing record, ends as a value-initialised stamp with
        // success, so the status cannot tell the caller whether a stamp was there.
        if (ReadAuxData(monitor, kAuxGnssTimeStamp, stamp) != 0)
            *stamp = AUX_DATA_GNSSTimeStamp {};
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUX_DATA_ReadTemperature(AUX_DATA_Temperature* temperature)
{
    return withMonitor([&](cDataManager&, AuxMonitor& monitor) -> int {
        if (temperature == nullptr)
            return errorParameter;
        // Unlike the GNSS reads, errorAuxDataNotAvailable reaches the caller here.
        return ReadAuxData(monitor, kAuxTemperature, temperature);
    });
}

KVX_EXPORT ReturnStatus AUX_DATA_ReadADC(AUX_DATA_ADCDataBlock* block)
{
    return withMonitor([&](cDataManager&, AuxMonitor& monitor) -> int {
        if (block == nullptr)
            return errorParameter;
        return ReadAuxData(monitor, kAuxADC, block);
    });
}

KVX_EXPORT ReturnStatus AUX_DATA_ReadAllItems(AUX_DATA_BatteryStatus* battery, AUX_DATA_GNSSMessage* message,
                                              AUX_DATA_GNSSTimeStamp* stamp, AUX_DATA_Temperature* temperature,
                                              AUX_DATA_ADCDataBlock* block)
{
    // Uses withConnection, so neither the monitor nor the five pointers are checked at this level.
    return withConnection(
        [&](cDataManager& d) -> int { return d.ReadAllAuxItems(battery, message, stamp, temperature, block); });
}

KVX_EXPORT ReturnStatus AUX_DATA_SetEnableOnConnect(bool enable)
{
    // The switch is static, not part of a connection object, so it can be set before connecting.
    cDataManager::AuxDataOnConnect().store(enable);
    return noError;
}

KVX_EXPORT ReturnStatus AUX_DATA_GetEnableOnConnect(bool* enable)
{
    if (enable == nullptr)
        return errorParameter;
    *enable = cDataManager::AuxDataOnConnect().load();
    return noError;
}

KVX_EXPORT ReturnStatus AUX_DATA_StartMonitoring()
{
    return withMonitor([](cDataManager&, AuxMonitor& monitor) -> int {
        // The 0 returned below says only that a monitor was there to be started.
        monitor.StartMonitoring();
        return 0;
    });
}

KVX_EXPORT ReturnStatus AUX_DATA_StopMonitoring()
{
    return withMonitor([](cDataManager&, AuxMonitor& monitor) -> int {
        monitor.StopMonitoring();
        return 0;
    });
}
