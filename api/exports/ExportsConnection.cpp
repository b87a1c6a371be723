// Search, connect, disconnect, reset and simulation exports.
#include <algorithm>
#include <string>
#include <vector>

#include "ExportSupport.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "toolbelt/StringConversions.hpp"
#include "usb/cUSBController.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Short names for the public limits; the library's areas and the callers' arrays share these
// dimensions, which is what lets the areas be passed straight to the search exports.
constexpr int kMax = DEVSRCH_MAX_NUM_DEVICES;
constexpr int kSerial = DEVSRCH_SERIAL_MAX_STRLEN;
constexpr int kType = DEVSRCH_TYPE_MAX_STRLEN;

// Library-owned search areas: valid for the life of the process, overwritten by every call.
int gIntIds[kMax];
wchar_t gIntSerialW[kMax][kSerial];
wchar_t gIntTypeW[kMax][kType];
// The pointer tables exist because the Int exports hand out an array of string pointers, which a
// two-dimensional character array cannot stand in for.
const wchar_t* gIntSerialPtrW[kMax];
const wchar_t* gIntTypePtrW[kMax];
char gIntSerial[kMax][kSerial];
char gIntType[kMax][kType];
const char* gIntSerialPtr[kMax];
const char* gIntTypePtr[kMax];
// Search has its own serial area, so the strings it returned survive a later DEVICE_SearchIntW and
// change only with the next Search.
wchar_t gSearchSerial[kMax][kSerial];

void copyWide(wchar_t* out, std::size_t slot, std::size_t maxChars, const std::wstring& text)
{
    // The tightest of three limits wins, with one place kept for the terminator: 20 characters
    // with maxChars 15 become 15 and a terminator at index 15. The slot must be at least 1, or the
    // unsigned subtraction wraps.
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
    return guarded([&]() -> int {
        cDataManager* d = dm();
        // The current object decides between a simulated and a real search; without one the search
        // is real.
        const bool simulation = d != nullptr && d->GetSimulationMode() != 0;
        std::vector<DeviceSearchEntry> found;
        if (const Status st = cDataManager::Search(simulation, found); st != 0)
            return st;
        int i = 0;
        // Entries beyond kMax are dropped without an error, and the reported count is that of the
        // filled slots. Each output array may be null.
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
        // The wide copies live on the heap, sparing the stack two large arrays, and are then
        // viewed as rows of fixed width.
        std::vector<wchar_t> serial(kMax * kSerial), type(kMax * kType);
        auto* s = reinterpret_cast<wchar_t(*)[kSerial]>(serial.data());
        auto* t = reinterpret_cast<wchar_t(*)[kType]>(type.data());
        const ReturnStatus st = DEVICE_SearchW(numDevicesFound, ids, s, t);
        // Runs before the status is looked at, which works because DEVICE_SearchW leaves the count
        // at 0 when it fails.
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
    // Only the first numDevicesFound pointers are refreshed; later entries may still be null or
    // left from an earlier search.
    for (int i = 0; i < *numDevicesFound; ++i) {
        gIntSerialPtrW[i] = gIntSerialW[i];
        gIntTypePtrW[i] = gIntTypeW[i];
    }
    // The areas are handed out even when the search failed; the count of 0 then tells the caller
    // to read nothing.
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
    // The ids share one area with DEVICE_SearchIntW, so either call overwrites the ids the other
    // handed out.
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
    // A separate count keeps the caller's at 0 until the search has succeeded and the pointers are
    // set.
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
    return guarded([&]() -> int {
        // The old connection goes before the new one is tried, so a failed connect does not bring
        // it back. The instance is cleared before the delete so that dm() never yields a deleted
        // object.
        if (cDataManager* old = dm()) {
            old->Disconnect();
            cDataManager::SetInstance(nullptr);
            delete old;
        }
        // The new object stays even when the connect fails: later calls then answer 101.
        auto* d = new cDataManager();
        cDataManager::SetInstance(d);
        const Status st = d->Connect(deviceID, initialize);
        // The preset's own status is dropped; a connect that worked reports success even if the
        // preset did not.
        if (st == 0 && initialize && !GLOGGER().isSetCurrentOptionMask(OPT_MINIMAL_CONNECT))
            CONFIG_Preset();
        return st;
    });
}

KVX_EXPORT ReturnStatus DEVICE_Connect(int deviceID) { return ConnectAndInitialize(deviceID, true); }
KVX_SECOND_NAME(ReturnStatus, Connect, DEVICE_Connect, (int deviceID));

KVX_EXPORT ReturnStatus DEVICE_Disconnect(void)
{
    return guarded([&]() -> int {
        cDataManager* d = dm();
        // Disconnecting without an object is a success, so the call can be repeated.
        if (d == nullptr)
            return 0;
        const Status st = d->Disconnect();
        cDataManager::SetInstance(nullptr);
        delete d;
        return st;
    });
}
KVX_SECOND_NAME(ReturnStatus, Disconnect, DEVICE_Disconnect, (void));

KVX_EXPORT ReturnStatus SetSimMode(void)
{
    return guarded([&]() -> int {
        // An existing object, real or simulated, is left alone and the answer is still 0.
        if (dm() == nullptr)
            cDataManager::SetInstance(new cDataManager(nullptr));
        return 0;
    });
}

namespace {
// The reset exports work on a hardware object, created (not connected) when none exists.
cDataManager& hardwareObject()
{
    if (cDataManager* d = dm())
        return *d;
    // The new object stays installed after the reset returns, until a disconnect or the next
    // connect deletes it.
    auto* d = new cDataManager();
    cDataManager::SetInstance(d);
    return *d;
}
}  // namespace

KVX_EXPORT ReturnStatus DEVICE_Reset(int deviceID)
{
    return guarded([&]() -> int {
        cUSBController* usb = hardwareObject().Controller();
        // A missing controller and a failed reboot share one error code.
        return usb != nullptr && usb->Reboot(deviceID) ? 0 : errorRebootFailure;
    });
}

KVX_EXPORT ReturnStatus ResetDevice(int deviceID) { return DEVICE_Reset(deviceID); }

KVX_EXPORT ReturnStatus ResetDeviceOnConnect(int deviceID, bool* reset)
{
    if (reset == nullptr)
        return errorParameter;
    return guarded([&]() -> int {
        cUSBController* usb = hardwareObject().Controller();
        *reset = usb != nullptr && usb->ResetDeviceOnConnect(deviceID);
        // Success does not mean that a reset took place; that answer is in the flag.
        return 0;
    });
}
