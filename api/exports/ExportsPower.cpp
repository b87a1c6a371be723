// Power status and battery register exports.
#include <array>

#include "api/exports/ExportSupport.hpp"
#include "toolbelt/Log.hpp"
#include "api/exports/PowerStatus.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace KVX_API::exports {

// Turns the three raw words into the client's record. For example, flags 0x3, percent 80 and
// smartStatus 0 give external power, a battery at 80.0 and charging; with smartStatus 0x20 the
// same input gives not charging.
PowerStatusRecord DecodePowerStatus(std::uint16_t flags, std::uint16_t percent, std::uint16_t smartStatus)
{
    // Zeroed first, because without a battery the level, temperature and charging fields are never
    // assigned and must read 0 or false.
    PowerStatusRecord r {};
    r.externalPowerPresent = (flags & 0x1) != 0;
    r.batteryPresent = (flags & 0x2) != 0;
    r.powerStatusFlag2 = (flags & 0x4) != 0;
    if (r.batteryPresent) {
        r.batteryChargeLevel = static_cast<double>(percent);
        r.batteryOverTemperature = (smartStatus & 0x1000) != 0;
        // Charging while powered from outside until the battery reports itself full.
        r.batteryCharging = r.externalPowerPresent && (smartStatus & 0x20) == 0;
    }
    return r;
}

}  // namespace KVX_API::exports

KVX_EXPORT ReturnStatus POWER_GetStatus(PowerStatusRecord* powerInfo)
{
    // The connection check runs before the null check, so a null pointer without a connection
    // reports the connection error. The caller's record is written only after a successful read.
    return withConnection([&](cDataManager& d) -> int {
        if (powerInfo == nullptr)
            return errorParameter;
        // The order is fixed by the decode call below: flags, percent, smartStatus.
        std::array<std::uint16_t, 3> words {};
        // A failed read is logged by the connection object.
        if (const Status st = d.ReadBatteryStatus(words); st != 0)
            return st;
        *powerInfo = DecodePowerStatus(words[0], words[1], words[2]);
        return 0;
    });
}

KVX_EXPORT ReturnStatus ReadBatteryChargerRegisterValue(int reg, uint32_t* value)
{
    return withConnection([&](cDataManager& d) { return d.ReadBatteryChargerRegisterValue(reg, value); });
}

KVX_EXPORT ReturnStatus ReadBatteryRegisterValue(int reg, uint32_t* value)
{
    return withConnection([&](cDataManager& d) { return d.ReadBatteryRegisterValue(reg, value); });
}
