// Identity, version, temperature and power-on self test exports.
#include <cstdio>
#include <string>

#include "ExportSupport.hpp"
#include "toolbelt/StringConversions.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

constexpr std::size_t kText = DEVINFO_MAX_STRLEN;

int versionText(char* out, cDataManager& d, bool fpga)
{
    out[0] = '\0';
    std::uint8_t major = 0, minor = 0;
    const Status st = fpga ? d.GetFPGAVersion(&major, &minor) : d.GetFirmwareVersion(&major, &minor);
    if (st != 0)
        return st;
    std::snprintf(out, kText, "V%d.%d", major, minor);
    return 0;
}

}  // namespace

KVX_EXPORT ReturnStatus DEVICE_GetAPIVersion(char* apiVersion)
{
    if (apiVersion == nullptr)
        return errorParameter;
    copyText(apiVersion, kText, cDataManager::kApiVersion);
    return noError;
}
KVX_SECOND_NAME(ReturnStatus, GetAPIVersion, DEVICE_GetAPIVersion, (char*));

KVX_EXPORT ReturnStatus GetFirmwareVersion(char* fwVersion)
{
    return withConnection([&](cDataManager& d) -> int {
        if (fwVersion == nullptr)
            return errorParameter;
        return versionText(fwVersion, d, false);
    });
}
KVX_EXPORT ReturnStatus DEVICE_GetFWVersion(char* fwVersion) { return GetFirmwareVersion(fwVersion); }

KVX_EXPORT ReturnStatus GetFPGAVersion(char* fpgaVersion)
{
    return withConnection([&](cDataManager& d) -> int {
        if (fpgaVersion == nullptr)
            return errorParameter;
        return versionText(fpgaVersion, d, true);
    });
}
KVX_EXPORT ReturnStatus DEVICE_GetFPGAVersion(char* fpgaVersion) { return GetFPGAVersion(fpgaVersion); }

KVX_EXPORT ReturnStatus GetHWVersion(char* hwVersion)
{
    return withConnection([&](cDataManager& d) -> int {
        if (hwVersion == nullptr)
            return errorParameter;
        hwVersion[0] = '\0';
        std::uint8_t v = 0;
        if (const Status st = d.GetHWVersion(&v); st != 0)
            return st;
        std::snprintf(hwVersion, kText, "V%d", v);
        return 0;
    });
}
KVX_EXPORT ReturnStatus DEVICE_GetHWVersion(char* hwVersion) { return GetHWVersion(hwVersion); }

KVX_EXPORT ReturnStatus GetDeviceSerialNumber(char* serialNum)
{
    return withConnection([&](cDataManager& d) -> int {
        if (serialNum == nullptr)
            return errorParameter;
        serialNum[0] = '\0';
        std::wstring serial;
        if (const Status st = d.GetDeviceSerialNumber(serial); st != 0)
            return st;
        copyText(serialNum, kText, wstring2string(serial).c_str());
        return 0;
    });
}
KVX_EXPORT ReturnStatus DEVICE_GetSerialNumber(char* serialNum) { return GetDeviceSerialNumber(serialNum); }

KVX_EXPORT ReturnStatus DEVICE_GetNomenclature(char* nomenclature)
{
    if (nomenclature != nullptr)
        nomenclature[0] = '\0';
    return withConnection([&](cDataManager& d) -> int {
        if (nomenclature == nullptr)
            return errorParameter;
        std::wstring name;
        if (const Status st = d.GetDeviceNomenclature(name); st != 0)
            return st;
        copyText(nomenclature, kText, wstring2string(name).c_str());
        return 0;
    });
}
KVX_EXPORT ReturnStatus GetDeviceNomenclature(char* nomenclature) { return DEVICE_GetNomenclature(nomenclature); }

KVX_EXPORT double GetDeviceTemperature(void)
{
    try {
        if (cDataManager::CheckConnection() != 0 || dm() == nullptr)
            return -999.9;
        return dm()->GetDeviceTemperature();
    } catch (...) {
        return -999.9;
    }
}

KVX_EXPORT ReturnStatus DEVICE_GetOverTemperatureStatus(bool* overTemperature)
{
    return withConnection([&](cDataManager& d) { return d.GetOverTemperatureStatus(overTemperature); });
}

KVX_EXPORT ReturnStatus DEVICE_POST_SetEnable(bool enable)
{
    cDataManager::PostLevel().store(enable ? 1 : 0);
    return noError;
}

KVX_EXPORT ReturnStatus DEVICE_POST_GetEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = cDataManager::PostLevel().load() != 0;
    return noError;
}
