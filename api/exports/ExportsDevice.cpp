// Device exports: identity, version, temperature, power-on self test and run control.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "ExportSupport.hpp"
#include "RFControl.hpp"
#include "product_interfaces.hpp"
#include "toolbelt/StringConversions.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

constexpr std::size_t kText = DEVINFO_MAX_STRLEN;

// Copies UTF-8 text cut to the buffer on a character boundary, terminated.
void copyUtf8(char* out, std::size_t size, const std::string& text)
{
    std::size_t n = std::min(text.size(), size - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::copy_n(text.data(), n, out);
    out[n] = '\0';
}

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
        copyUtf8(serialNum, kText, wstring2string(serial));
        return 0;
    });
}
KVX_EXPORT ReturnStatus DEVICE_GetSerialNumber(char* serialNum) { return GetDeviceSerialNumber(serialNum); }

KVX_EXPORT ReturnStatus DEVICE_GetNomenclatureW(wchar_t* nomenclature)
{
    return withConnection([&](cDataManager& d) -> int {
        if (nomenclature == nullptr)
            return errorParameter;
        nomenclature[0] = L'\0';
        // The family definitions exist once a product was initialised (connect or replay).
        std::wstring name = L"Not Set";
        if (d.RF() != nullptr && d.RF()->GetDefinitions() != nullptr) {
            if (const Status st = d.GetDeviceNomenclature(name); st != 0)
                return st;
        }
        const std::size_t n = std::min<std::size_t>(name.size(), kText - 2);
        std::copy_n(name.data(), n, nomenclature);
        nomenclature[n] = L'\0';
        return 0;
    });
}

KVX_EXPORT ReturnStatus DEVICE_GetNomenclature(char* nomenclature)
{
    if (nomenclature != nullptr)
        nomenclature[0] = '\0';
    return withConnection([&](cDataManager&) -> int {
        if (nomenclature == nullptr)
            return errorParameter;
        wchar_t wide[kText];
        if (const ReturnStatus st = DEVICE_GetNomenclatureW(wide); st != noError)
            return st;
        copyUtf8(nomenclature, kText, wstring2string(wide));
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

KVX_EXPORT ReturnStatus DEVICE_GetInfo(DeviceInfoRecord* devInfo)
{
    return withConnection([&](cDataManager&) -> int {
        if (devInfo == nullptr)
            return errorParameter;
        using Text = ReturnStatus (*)(char*);
        const std::array<std::pair<Text, char*>, 6> fields{{
            {&DEVICE_GetNomenclature, devInfo->nomenclature},
            {&GetDeviceSerialNumber, devInfo->serialNum},
            {&DEVICE_GetAPIVersion, devInfo->apiVersion},
            {&GetFirmwareVersion, devInfo->fwVersion},
            {&GetFPGAVersion, devInfo->fpgaVersion},
            {&GetHWVersion, devInfo->hwVersion},
        }};
        for (const auto& [get, text] : fields)
            if (const ReturnStatus st = get(text); st != noError)
                return st;
        return 0;
    });
}

KVX_EXPORT ReturnStatus GetMFCFPGAVersion(char* version)
{
    return withConnection([&](cDataManager& d) -> int {
        if (version == nullptr)
            return errorParameter;
        version[0] = '\0';
        RFControl* rf = d.RF();
        if (rf == nullptr || !rf->IsMFCPresent())
            return 0;
        std::snprintf(version, kText, "V%1.3f", rf->GetMFCFPGAVersion());
        return 0;
    });
}

KVX_EXPORT ReturnStatus GetMFCHWVersion(char* version)
{
    return withConnection([&](cDataManager& d) -> int {
        if (version == nullptr)
            return errorParameter;
        version[0] = '\0';
        RFControl* rf = d.RF();
        if (rf == nullptr || !rf->IsMFCPresent())
            return errorMFCHWNotPresent;
        std::snprintf(version, kText, "V%d", static_cast<int>(rf->GetMFCBoardRevision()));
        return 0;
    });
}

KVX_EXPORT ReturnStatus DEVICE_AllowResetOnError(bool* allow)
{
    return withConnection([&](cDataManager& d) -> int {
        if (allow == nullptr)
            return errorParameter;
        DataManagerProduct* product = d.GetDataManagerProduct();
        if (product == nullptr)
            return errorNotSupported;
        return product->AllowResetOnError(allow);
    });
}

KVX_EXPORT ReturnStatus DEVICE_SetAllocateConsumerBuffersAtConstruction(bool allocate)
{
    return withConnection([&](cDataManager& d) -> int {
        d.Context().allocateBuffersAtConstruction.store(allocate);
        return 0;
    });
}

// ---- run control ----------------------------------------------------------------------------

KVX_EXPORT ReturnStatus DEVICE_Stop(void)
{
    return withConnection([](cDataManager& d) { return measurements(d).Stop(); });
}
KVX_SECOND_NAME(ReturnStatus, Stop, DEVICE_Stop, (void));

KVX_EXPORT ReturnStatus DEVICE_PrepareForRun(void)
{
    return withConnection([](cDataManager& d) { return d.Run(1); });
}
KVX_SECOND_NAME(ReturnStatus, PrepareForRun, DEVICE_PrepareForRun, (void));

KVX_EXPORT ReturnStatus DEVICE_StartFrameTransfer(void)
{
    return withConnection([](cDataManager& d) { return d.StartFrameTransfer(); });
}
KVX_SECOND_NAME(ReturnStatus, StartFrameTransfer, DEVICE_StartFrameTransfer, (void));

KVX_EXPORT ReturnStatus DEVICE_GetEnable(bool* running)
{
    if (running == nullptr)
        return errorParameter;
    return withConnection([&](cDataManager& d) {
        std::uint32_t state = 0;
        const Status st = d.GetRunState(&state);
        if (st == 0)
            *running = state != 0;
        return st;
    });
}

KVX_EXPORT ReturnStatus DEVICE_GetEventStatus(uint32_t eventID, bool* eventOccurred, uint64_t* eventTimestamp)
{
    return withConnection([&](cDataManager& d) -> int {
        bool occurred = false;
        std::uint64_t ts = 0;
        const Status st = d.GetEventStatus(eventID, &occurred, &ts);
        if (eventOccurred != nullptr)
            *eventOccurred = occurred;
        if (eventTimestamp != nullptr)
            *eventTimestamp = ts;
        if (eventOccurred == nullptr || eventTimestamp == nullptr)
            return errorParameter;
        return st;
    });
}
