// Device exports: search, connect, disconnect, reset and simulation; identity, version,
// temperature and power-on self test; run control.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/exports/ExportSupport.hpp"
#include "rfcontrol/RFControl.hpp"
#include "common/product_interfaces.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "toolbelt/StringConversions.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// ---- search, connect, disconnect, reset ------------------------------------------------------

namespace {

// One set of dimensions for the callers' arrays and the library's areas, so the areas can be
// passed directly as search outputs.
constexpr int kMax = DEVSRCH_MAX_NUM_DEVICES;
constexpr int kSerial = DEVSRCH_SERIAL_MAX_STRLEN;
constexpr int kType = DEVSRCH_TYPE_MAX_STRLEN;

// Library-owned search areas: valid for the life of the process, overwritten by every call.
int gIntIds[kMax];
wchar_t gIntSerialW[kMax][kSerial];
wchar_t gIntTypeW[kMax][kType];
// Tables of row pointers for the Int exports, filled after each search, since a caller expecting
// an array of string pointers cannot index the two-dimensional areas.
const wchar_t* gIntSerialPtrW[kMax];
const wchar_t* gIntTypePtrW[kMax];
char gIntSerial[kMax][kSerial];
char gIntType[kMax][kType];
const char* gIntSerialPtr[kMax];
const char* gIntTypePtr[kMax];
// Kept apart from the Int areas, so strings returned by Search are replaced only by another
// Search.
wchar_t gSearchSerial[kMax][kSerial];

void copyWide(wchar_t* out, std::size_t slot, std::size_t maxChars, const std::wstring& text)
{
    // Cuts to the text's length, the given maximum or the slot less its terminator, whichever is
    // smallest. A type text of 18 characters with a maximum of 15 keeps 15 and ends at index 15. A
    // slot of 0 would wrap around and must not be passed.
    const std::size_t n = std::min({text.size(), maxChars, slot - 1});
    std::copy_n(text.data(), n, out);
    out[n] = L'\0';
}

}  // namespace

KVX_EXPORT ReturnStatus DEVICE_SearchW(int* numDevicesFound, int deviceIDs[kMax], wchar_t deviceSerial[kMax][kSerial],
                                       wchar_t deviceType[kMax][kType])
{
    if (numDevicesFound == nullptr)
        return errorParameter;
    *numDevicesFound = 0;
    // Checked after the count is zeroed, so a refusal here also reports no devices, which the
    // wrappers below depend on.
    if (const int st = settingsRootStatus(); st != 0)
        return static_cast<ReturnStatus>(st);
    return guarded([&]() -> int {
        // Without a connection object the search is for real instruments; a simulated connection
        // makes it a simulated search.
        const bool simulation =
            withInstance([](cDataManager* d) { return d != nullptr && d->GetSimulationMode() != 0; });
        std::vector<DeviceSearchEntry> found;
        if (const Status st = cDataManager::Search(simulation, found); st != 0)
            return st;
        int i = 0;
        // Devices that do not fit into kMax slots are left out silently, and the count covers only
        // the slots filled. A caller interested in the ids alone can pass null for the texts.
        for (; i < kMax && i < static_cast<int>(found.size()); ++i) {
            if (deviceIDs != nullptr)
                deviceIDs[i] = found[static_cast<std::size_t>(i)].deviceId;
            if (deviceSerial != nullptr)
                copyWide(deviceSerial[i], kSerial, 99, found[static_cast<std::size_t>(i)].serialNumber);
            if (deviceType != nullptr)
                copyWide(deviceType[i], kType, 15, found[static_cast<std::size_t>(i)].deviceType);
        }
        *numDevicesFound = i;
        return 0;
    });
}

KVX_EXPORT ReturnStatus DEVICE_Search(int* numDevicesFound, int deviceIDs[kMax], char deviceSerial[kMax][kSerial],
                                      char deviceType[kMax][kType])
{
    if (numDevicesFound == nullptr)
        return errorParameter;
    return guarded([&]() -> int {
        int ids[kMax] = {};
        // Heap storage, zeroed by the vector, instead of two big local arrays; the casts below
        // give it the row shape DEVICE_SearchW expects.
        std::vector<wchar_t> serial(kMax * kSerial), type(kMax * kType);
        auto* s = reinterpret_cast<wchar_t(*)[kSerial]>(serial.data());
        auto* t = reinterpret_cast<wchar_t(*)[kType]>(type.data());
        const ReturnStatus st = DEVICE_SearchW(numDevicesFound, ids, s, t);
        // Needs no status check: on failure the count is 0 and the caller's arrays stay as they
        // were.
        for (int i = 0; i < *numDevicesFound; ++i) {
            if (deviceIDs != nullptr)
                deviceIDs[i] = ids[i];
            if (deviceSerial != nullptr)
                copyText(deviceSerial[i], kSerial, wstring2string(s[i]).c_str());
            if (deviceType != nullptr)
                copyText(deviceType[i], kType, wstring2string(t[i]).c_str());
        }
        return st;
    });
}

KVX_EXPORT ReturnStatus DEVICE_SearchIntW(int* numDevicesFound, int** deviceIDs, const wchar_t*** deviceSerial,
                                          const wchar_t*** deviceType)
{
    if (numDevicesFound == nullptr)
        return errorParameter;
    const ReturnStatus st = DEVICE_SearchW(numDevicesFound, gIntIds, gIntSerialW, gIntTypeW);
    // Pointers past the count are not cleared, so a caller must stop at numDevicesFound.
    for (int i = 0; i < *numDevicesFound; ++i) {
        gIntSerialPtrW[i] = gIntSerialW[i];
        gIntTypePtrW[i] = gIntTypeW[i];
    }
    if (deviceIDs != nullptr)
        *deviceIDs = gIntIds;
    if (deviceSerial != nullptr)
        *deviceSerial = gIntSerialPtrW;
    if (deviceType != nullptr)
        *deviceType = gIntTypePtrW;
    return st;
}

KVX_EXPORT ReturnStatus DEVICE_SearchInt(int* numDevicesFound, int** deviceIDs, const char*** deviceSerial,
                                         const char*** deviceType)
{
    if (numDevicesFound == nullptr)
        return errorParameter;
    // Narrow and wide Int searches keep separate texts but share gIntIds, so ids from one are lost
    // when the other runs.
    const ReturnStatus st = DEVICE_Search(numDevicesFound, gIntIds, gIntSerial, gIntType);
    for (int i = 0; i < *numDevicesFound; ++i) {
        gIntSerialPtr[i] = gIntSerial[i];
        gIntTypePtr[i] = gIntType[i];
    }
    if (deviceIDs != nullptr)
        *deviceIDs = gIntIds;
    if (deviceSerial != nullptr)
        *deviceSerial = gIntSerialPtr;
    if (deviceType != nullptr)
        *deviceType = gIntTypePtr;
    return st;
}

// The older search: every pointer is required (302 when one is null).
KVX_EXPORT ReturnStatus Search(int deviceIDs[kMax], const wchar_t* deviceSerial[kMax], int* numDevicesFound)
{
    if (deviceIDs == nullptr || deviceSerial == nullptr || numDevicesFound == nullptr)
        return errorParameter;
    *numDevicesFound = 0;
    // The caller's count is raised only after all pointers are set; on a failed search it stays 0.
    // The type texts are not asked for.
    int count = 0;
    if (const ReturnStatus st = DEVICE_SearchW(&count, deviceIDs, gSearchSerial, nullptr); st != 0)
        return st;
    for (int i = 0; i < count; ++i)
        deviceSerial[i] = gSearchSerial[i];
    *numDevicesFound = count;
    return noError;
}

KVX_EXPORT ReturnStatus ConnectAndInitialize(int deviceID, bool initialize)
{
    // Tested before anything is torn down, so a refusal here leaves an existing connection in
    // place.
    if (const int st = settingsRootStatus(); st != 0)
        return static_cast<ReturnStatus>(st);
    return replacingConnection(true, [&]() -> int {
        // Disconnect, clear, then delete: the instance must not point at the old object once it is
        // gone. From here the old connection is lost even if the new one fails.
        if (cDataManager* old = dm()) {
            old->Disconnect();
            cDataManager::SetInstance(nullptr);
            delete old;
        }
        auto* d = new cDataManager();
        cDataManager::SetInstance(d);
        // A connect that fails leaves nothing behind: a half-made object would hold the
        // instrument and answer calls no connection backs.
        const Status st = whileComing(d, [&] { return d->Connect(deviceID, initialize); });
        // The preset needs an initialised instrument, so it is skipped for a plain connect, after
        // a failure and under the minimal-connect option. Its status is not passed on.
        if (st == 0 && initialize && !GLOGGER().isSetCurrentOptionMask(OPT_MINIMAL_CONNECT))
            CONFIG_Preset();
        return st;
    });
}

KVX_EXPORT ReturnStatus DEVICE_Connect(int deviceID) { return ConnectAndInitialize(deviceID, true); }
KVX_SECOND_NAME(ReturnStatus, Connect, DEVICE_Connect, (int deviceID));

KVX_EXPORT ReturnStatus DEVICE_Disconnect(void)
{
    return replacingConnection(true, [&]() -> int {
        cDataManager* d = dm();
        // No object means nothing to do and counts as success, so a second disconnect does no
        // harm.
        if (d == nullptr)
            return 0;
        // The status is saved first, since the object that produced it is deleted before the
        // return.
        const Status st = d->Disconnect();
        cDataManager::SetInstance(nullptr);
        delete d;
        return st;
    });
}
KVX_SECOND_NAME(ReturnStatus, Disconnect, DEVICE_Disconnect, (void));

KVX_EXPORT ReturnStatus SetSimMode(void)
{
    if (const int st = settingsRootStatus(); st != 0)
        return static_cast<ReturnStatus>(st);
    return replacingConnection(false, [&]() -> int {
        // Only fills an empty place: with an object already there, even one for a real instrument,
        // nothing changes and the call still answers 0.
        if (dm() == nullptr)
            cDataManager::SetInstance(new cDataManager(nullptr));
        return 0;
    });
}

namespace {
// The reset exports work on the connection's controller, or on one of their own (closed
// and gone when they return) when there is no connection object: an object left behind,
// never connected, would only stand in the way of a simulated instrument.
template <class F> int onController(F&& f)
{
    // An existing connection lends its controller and stays in place afterwards.
    if (cDataManager* d = dm())
        return f(d->Controller());
    // The temporary is never made the instance, and it must outlive f because the controller is
    // obtained from it; hence the named local rather than a temporary in the return statement.
    const std::unique_ptr<cDataManager> own = std::make_unique<cDataManager>();
    return f(own->Controller());
}
}  // namespace

KVX_EXPORT ReturnStatus DEVICE_Reset(int deviceID)
{
    return replacingConnection(false, [&]() -> int {
        // A null controller is reported as a failed reboot, so the caller sees one error for both.
        return onController(
            [&](cUSBController* usb) { return usb != nullptr && usb->Reboot(deviceID) ? 0 : errorRebootFailure; });
    });
}

KVX_EXPORT ReturnStatus ResetDevice(int deviceID) { return DEVICE_Reset(deviceID); }

KVX_EXPORT ReturnStatus ResetDeviceOnConnect(int deviceID, bool* reset)
{
    if (reset == nullptr)
        return errorParameter;
    return replacingConnection(false, [&]() -> int {
        // The answer goes into the flag, and the status stays 0 even when no reset was made or
        // there was no controller.
        return onController([&](cUSBController* usb) {
            *reset = usb != nullptr && usb->ResetDeviceOnConnect(deviceID);
            return 0;
        });
    });
}

// ---- identity, version, temperature, self test -------------------------------------------------

namespace {

constexpr std::size_t kText = DEVINFO_MAX_STRLEN;

// Copies UTF-8 text cut to the buffer on a character boundary, terminated.
void copyUtf8(char* out, std::size_t size, const std::string& text)
{
    // One byte is kept for the terminator, so size must be at least 1.
    std::size_t n = std::min(text.size(), size - 1);
    // Backs up only if the text was cut and the first dropped byte is a continuation byte (binary
    // 10xxxxxx). With size 4, the bytes a, b, C3, A9 first give n = 3; byte 3 is A9, so n drops to
    // 2, where C3 starts a character, and the result is "ab" rather than half a letter.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::copy_n(text.data(), n, out);
    out[n] = '\0';
}

// A text export empties its text before its checks, so a refusal (101 included) never leaves
// the caller's old contents, unterminated, behind.
template <class Char, class F> ReturnStatus fillingText(Char* text, F&& f) noexcept
{
    // Null is tested twice on purpose: here to avoid writing through it, and below so that a
    // missing connection is still reported ahead of a bad pointer.
    if (text != nullptr)
        text[0] = Char {};
    return withConnection([&](cDataManager& d) -> int {
        if (text == nullptr)
            return errorParameter;
        return f(d);
    });
}

int versionText(char* out, cDataManager& d, bool fpga)
{
    // One routine serves both versions because they share the two-byte form; fpga selects the
    // source. On failure nothing is written, leaving the text as fillingText emptied it.
    std::uint8_t major = 0, minor = 0;
    const Status st = fpga ? d.GetFPGAVersion(&major, &minor) : d.GetFirmwareVersion(&major, &minor);
    if (st != 0)
        return st;
    // The bytes are promoted to int, which suits %d, and the minor number is not padded: 3 and 4
    // give "V3.4", 3 and 14 give "V3.14".
    std::snprintf(out, kText, "V%d.%d", major, minor);
    return 0;
}

}  // namespace

KVX_EXPORT ReturnStatus DEVICE_GetAPIVersion(char* apiVersion)
{
    if (apiVersion == nullptr)
        return errorParameter;
    // The version is a constant of the library, so this export works without a connection, unlike
    // the other version texts.
    copyText(apiVersion, kText, cDataManager::kApiVersion);
    return noError;
}
KVX_SECOND_NAME(ReturnStatus, GetAPIVersion, DEVICE_GetAPIVersion, (char*));

KVX_EXPORT ReturnStatus GetFirmwareVersion(char* fwVersion)
{
    return fillingText(fwVersion, [&](cDataManager& d) { return versionText(fwVersion, d, false); });
}
KVX_EXPORT ReturnStatus DEVICE_GetFWVersion(char* fwVersion) { return GetFirmwareVersion(fwVersion); }

KVX_EXPORT ReturnStatus GetFPGAVersion(char* fpgaVersion)
{
    return fillingText(fpgaVersion, [&](cDataManager& d) { return versionText(fpgaVersion, d, true); });
}
KVX_EXPORT ReturnStatus DEVICE_GetFPGAVersion(char* fpgaVersion) { return GetFPGAVersion(fpgaVersion); }

KVX_EXPORT ReturnStatus GetHWVersion(char* hwVersion)
{
    return fillingText(hwVersion, [&](cDataManager& d) -> int {
        std::uint8_t v = 0;
        if (const Status st = d.GetHWVersion(&v); st != 0)
            return st;
        // The hardware version is a single number, so 2 reads "V2" with no minor part.
        std::snprintf(hwVersion, kText, "V%d", v);
        return 0;
    });
}
KVX_EXPORT ReturnStatus DEVICE_GetHWVersion(char* hwVersion) { return GetHWVersion(hwVersion); }

KVX_EXPORT ReturnStatus GetDeviceSerialNumber(char* serialNum)
{
    return fillingText(serialNum, [&](cDataManager& d) -> int {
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
    return fillingText(nomenclature, [&](cDataManager& d) -> int {
        std::wstring name;
        if (const Status st = d.GetInfoNomenclature(name); st != 0)
            return st;
        // Keeps at most kText - 2 characters, so with the terminator the last element of a
        // full-size buffer is never used.
        const std::size_t n = std::min<std::size_t>(name.size(), kText - 2);
        std::copy_n(name.data(), n, nomenclature);
        nomenclature[n] = L'\0';
        return 0;
    });
}

KVX_EXPORT ReturnStatus DEVICE_GetNomenclature(char* nomenclature)
{
    return fillingText(nomenclature, [&](cDataManager&) -> int {
        // The name is fetched through the wide export and then converted. Its own connection check
        // and text clearing run again on the local buffer, and if it fails the caller's text is
        // still empty from fillingText.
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
    // The result is a plain double with no status beside it, so -999.9 stands for no object, no
    // connection and any exception; letting one escape into a C caller must be avoided.
    try {
        return withInstance([](cDataManager* d) {
            if (d == nullptr || cDataManager::CheckConnection() != 0)
                return -999.9;
            return d->GetDeviceTemperature();
        });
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
    // The level is a static integer outside any connection object, so it can be chosen before
    // connecting. The getter counts every value other than 0 as enabled.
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
    // The status alone cannot tell a refused connection from a failure inside the call, yet the
    // texts need different treatment: after a refusal all six are emptied, after an inner failure
    // those already copied are kept.
    bool reached = false;
    const ReturnStatus status = withConnection([&](cDataManager& d) -> int {
        reached = true;
        if (devInfo == nullptr)
            return errorParameter;
        // The same texts as every file header.
        cDataManager::IdentityTexts id;
        // The status is held back until the copying is done, so that texts read before a failure
        // still reach the caller.
        const Status st = d.GetIdentityTexts(&id);
        // The order of this table has to match the order that id.filled counts. With filled at 2,
        // the loop copies entries 0 to 2, that is nomenclature, serial and the API text that
        // failed, and leaves the last three fields untouched; swapping rows would copy the wrong
        // ones.
        const std::array<std::pair<const std::string*, char*>, 6> fields {{
            {&id.nomenclature, devInfo->nomenclature},
            {&id.serial, devInfo->serialNum},
            {&id.api, devInfo->apiVersion},
            {&id.firmware, devInfo->fwVersion},
            {&id.fpga, devInfo->fpgaVersion},
            {&id.hardware, devInfo->hwVersion},
        }};
        // Up to the first failing text, which is emptied.
        for (int i = 0; i < 6 && i <= id.filled; ++i)
            copyUtf8(fields[static_cast<std::size_t>(i)].second, kText, *fields[static_cast<std::size_t>(i)].first);
        return st;
    });
    // Without a connection no text holds anything.
    if (!reached && devInfo != nullptr)
        for (char* text : {devInfo->nomenclature, devInfo->serialNum, devInfo->apiVersion, devInfo->fwVersion,
                           devInfo->fpgaVersion, devInfo->hwVersion})
            text[0] = '\0';
    return status;
}

KVX_EXPORT ReturnStatus GetMFCFPGAVersion(char* version)
{
    return fillingText(version, [&](cDataManager& d) -> int {
        RFControl* rf = d.RF();
        // Without an MFC the text stays empty and the call succeeds, whereas GetMFCHWVersion
        // reports errorMFCHWNotPresent for the same case.
        if (rf == nullptr || !rf->IsMFCPresent())
            return 0;
        // Three decimals are always printed, so 1.25 reads "V1.250".
        std::snprintf(version, kText, "V%1.3f", rf->GetMFCFPGAVersion());
        return 0;
    });
}

KVX_EXPORT ReturnStatus GetMFCHWVersion(char* version)
{
    return fillingText(version, [&](cDataManager& d) -> int {
        RFControl* rf = d.RF();
        // Here absence is an error, so a caller can use this export to find out whether the MFC is
        // there.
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
        // The answer depends on the product; without a product object the flag is left unwritten
        // and the call reports errorNotSupported.
        DataManagerProduct* product = d.GetDataManagerProduct();
        if (product == nullptr)
            return errorNotSupported;
        return product->AllowResetOnError(allow);
    });
}

KVX_EXPORT ReturnStatus DEVICE_SetAllocateConsumerBuffersAtConstruction(bool allocate)
{
    return withConnection([&](cDataManager& d) -> int {
        // Reached through the connection, so unlike the self-test switch this one cannot be set
        // before connecting.
        d.Context().allocateBuffersAtConstruction.store(allocate);
        return 0;
    });
}

// ---- run control ----------------------------------------------------------------------------

KVX_EXPORT ReturnStatus DEVICE_Stop(void)
{
    // Stopping goes through the measurements, while preparing and starting the transfer below
    // address the data manager directly.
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
    // Tested ahead of the connection, so a null pointer answers errorParameter even when nothing
    // is connected.
    if (running == nullptr)
        return errorParameter;
    return withConnection([&](cDataManager& d) {
        std::uint32_t state = 0;
        const Status st = d.GetRunState(&state);
        // Any state other than 0 counts as running. On failure the caller's flag keeps its old
        // value.
        if (st == 0)
            *running = state != 0;
        return st;
    });
}

KVX_EXPORT ReturnStatus DEVICE_GetEventStatus(uint32_t eventID, bool* eventOccurred, uint64_t* eventTimestamp)
{
    return withConnection([&](cDataManager& d) -> int {
        // Locals take the result so that the query runs even if a pointer is null; the pointer
        // that was given is still filled, and only then is the missing one reported as
        // errorParameter.
        bool occurred = false;
        std::uint64_t ts = 0;
        const Status st = d.GetEventStatus(eventID, &occurred, &ts);
        if (eventOccurred != nullptr)
            *eventOccurred = occurred;
        if (eventTimestamp != nullptr)
            *eventTimestamp = ts;
        // A missing pointer outranks the query's own status. With both present, the values are
        // written even if the query failed, so the caller must check the status first.
        if (eventOccurred == nullptr || eventTimestamp == nullptr)
            return errorParameter;
        return st;
    });
}
