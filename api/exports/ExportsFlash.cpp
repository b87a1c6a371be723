// Flash file system, factory-calibration flash, product information and Strongbox exports,
// and the raw ADC capture. The flash exports make no connection check of their own (the
// connection object's services answer for a missing flash object); without a connection
// object they answer 101.
#include <cstdint>
#include <string>

#include "api/exports/ExportSupport.hpp"
#include "api/status/StatusText.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// The system flash, as the factory-calibration forms use it.
constexpr std::uint32_t kSystemArea = 0;

// Runs f on the connection object; 101 without one.
template <class F> ReturnStatus withObject(F&& f) noexcept
{
    // The status f returns travels back through withInstance and guarded to the export. withObject
    // is noexcept, so an exception that got past guarded would end the process; new work belongs
    // inside the lambda.
    return guarded([&]() -> int {
        // The null test comes before the dereference, which lets f take a reference and skip its
        // own check for a missing object.
        return withInstance([&](cDataManager* d) -> int { return d == nullptr ? errorNotConnected : f(*d); });
    });
}

// Shared body of the two path exports. They differ only in logFailure: the general form passes
// true, the factory-calibration form false.
ReturnStatus retrievePath(std::uint32_t area, wchar_t* path, int capacity, const char* name, bool logFailure)
{
    return withObject([&](cDataManager& d) -> int {
        // These checks run inside withObject, so a call with bad arguments and no connection
        // object gets 101, not errorParameter. The capacity test must stay ahead of the cast
        // below: -1 would turn into 4294967295 as an unsigned size.
        if (path == nullptr || name == nullptr || capacity < 1)
            return errorParameter;
        const Status st = d.RetrievePathToFlashFile(area, path, static_cast<std::uint32_t>(capacity), name);
        // Logging never alters the result, since st is returned either way. The mask is tested
        // before the message is built, so statusText is not called while LOG_FFS is off.
        if (st != 0 && logFailure && GLOGGER().isSetCurrentLogMask(LOG_FFS))
            GLOGGER().logMessage(LOG_FFS, "RetrievePathToFlashFile(%s, %d) returned err %s (%d)", name, capacity,
                                 statusText(st), st);
        return st;
    });
}

}  // namespace

// ---- Flash file systems ------------------------------------------------------------------

KVX_EXPORT ReturnStatus GetFlashDirectory(std::uint32_t area, char* buffer, int size)
{
    return withObject([&](cDataManager& d) -> int {
        // Reached only with a connection object, so 101 takes precedence over errorParameter for a
        // null buffer. The other exports built on withObject keep the same order.
        if (buffer == nullptr)
            return errorParameter;
        return d.GetFlashDirectory(area, buffer, size);
    });
}

KVX_EXPORT ReturnStatus MountFlash(std::uint32_t area, bool format)
{
    return withObject([&](cDataManager& d) -> int { return d.MountFlash(area, format); });
}

// Both names must be non-null, and that is all that is tested here; an empty string goes on to the
// connection object, whose status is returned as it is.
KVX_EXPORT ReturnStatus AddFlashFile(std::uint32_t area, const wchar_t* diskFile, const char* flashFileName,
                                     bool commit)
{
    return withObject([&](cDataManager& d) -> int {
        if (diskFile == nullptr || flashFileName == nullptr)
            return errorParameter;
        // The service takes the commit choice as a number, so true goes on as 1 and false as 0.
        return d.AddFlashFile(area, diskFile, flashFileName, commit ? 1 : 0);
    });
}

KVX_EXPORT ReturnStatus RetrieveFlashFile(std::uint32_t area, const wchar_t* destinationFile, const char* flashFileName)
{
    return withObject([&](cDataManager& d) -> int {
        if (destinationFile == nullptr || flashFileName == nullptr)
            return errorParameter;
        return d.RetrieveFlashFile(area, destinationFile, flashFileName);
    });
}

KVX_EXPORT ReturnStatus RetrievePathToFlashFile(std::uint32_t area, wchar_t* path, int capacity,
                                                const char* flashFileName)
{
    // The true asks for a log entry on failure, which makes this the only flash export here that
    // logs one itself.
    return retrievePath(area, path, capacity, flashFileName, true);
}

KVX_EXPORT ReturnStatus DeleteFlashFile(std::uint32_t area, const char* flashFileNameOrPattern)
{
    return withObject([&](cDataManager& d) -> int {
        if (flashFileNameOrPattern == nullptr)
            return errorParameter;
        // A plain name and a pattern take the same path; nothing here tells them apart, so any
        // matching is up to the service.
        return d.DeleteFlashFile(area, flashFileNameOrPattern);
    });
}

// Nothing is written to *exists here before the service call. After 101 or errorParameter it still
// holds whatever the caller put there, so the status has to be looked at first.
KVX_EXPORT ReturnStatus ExistFlashFile(std::uint32_t area, const char* flashFileName, bool* exists)
{
    return withObject([&](cDataManager& d) -> int {
        if (flashFileName == nullptr || exists == nullptr)
            return errorParameter;
        return d.ExistFlashFile(area, flashFileName, exists);
    });
}

// The area is accepted but not used: only command reaches the service, so two calls that differ
// just in area do the same thing.
KVX_EXPORT ReturnStatus TestFlash(std::uint32_t /*area*/, std::uint32_t command)
{
    return withObject([&](cDataManager& d) -> int { return d.TestFlash(command); });
}

// ---- Factory-calibration flash: the system area ------------------------------------------

KVX_EXPORT ReturnStatus GetFactoryCalFlashDirectory(char* buffer, int size)
{
    // This test runs before the connection object is looked for. A null buffer therefore gives
    // errorParameter here even without an object, where GetFlashDirectory would answer 101.
    if (buffer == nullptr)
        return errorParameter;
    return GetFlashDirectory(kSystemArea, buffer, size);
}

KVX_EXPORT ReturnStatus MountFactoryCalFlash(bool format) { return MountFlash(kSystemArea, format); }

// Forwards to the general export with the area fixed. The null checks and the 101 answer come from
// there, so a change to AddFlashFile changes this form too.
KVX_EXPORT ReturnStatus AddFactoryCalFlashFile(const wchar_t* diskFile, const char* flashFileName, bool commit)
{
    return AddFlashFile(kSystemArea, diskFile, flashFileName, commit);
}

KVX_EXPORT ReturnStatus RetrieveFactoryCalFlashFile(const wchar_t* destinationFile, const char* flashFileName)
{
    return RetrieveFlashFile(kSystemArea, destinationFile, flashFileName);
}

KVX_EXPORT ReturnStatus RetrievePathToFactoryCalFlashFile(wchar_t* path, int capacity, const char* flashFileName)
{
    // Calls the shared helper instead of RetrievePathToFlashFile, because going through that
    // export would turn on the failure log.
    return retrievePath(kSystemArea, path, capacity, flashFileName, false);
}

KVX_EXPORT ReturnStatus DeleteFactoryCalFlashFile(const char* flashFileNameOrPattern)
{
    return DeleteFlashFile(kSystemArea, flashFileNameOrPattern);
}

KVX_EXPORT ReturnStatus ExistFactoryCalFlashFile(const char* flashFileName, bool* exists)
{
    return ExistFlashFile(kSystemArea, flashFileName, exists);
}

// TestFlash ignores its area, so this has the same effect as TestFlash with any other area.
KVX_EXPORT ReturnStatus TestFactoryCalFlash(std::uint32_t command) { return TestFlash(kSystemArea, command); }

// ---- Product information ---------------------------------------------------------------

KVX_EXPORT ReturnStatus GetFlashProductInfoData(char* model, char* productSerial, char* boardSerial, char* options,
                                                int length)
{
    return withObject([&](cDataManager& d) -> int {
        // One length serves all four buffers, so a caller with buffers of different sizes has to
        // pass the smallest. A length of 1 is the least accepted; 0 and negative values are
        // refused before any buffer is handed on.
        if (model == nullptr || productSerial == nullptr || boardSerial == nullptr || options == nullptr || length < 1)
            return errorParameter;
        return d.GetFlashProductInfoData(model, productSerial, boardSerial, options, length);
    });
}

// ---- Strongbox -------------------------------------------------------------------------

KVX_EXPORT ReturnStatus UpdateStrongbox(const std::uint8_t* data, int length)
{
    return withObject([&](cDataManager& d) -> int {
        // Zero is a valid length here, unlike in GetFlashProductInfoData, but data must be
        // non-null even then. A length of -1 gives errorParameter.
        if (data == nullptr || length < 0)
            return errorParameter;
        return d.UpdateStrongbox(data, length);
    });
}

KVX_EXPORT ReturnStatus ReadStrongbox(std::uint8_t* buffer, int* length)
{
    return withObject([&](cDataManager& d) -> int {
        // Only the pointers are tested. The value in *length is not looked at here; the pointer
        // goes to the service as it is.
        if (buffer == nullptr || length == nullptr)
            return errorParameter;
        return d.ReadStrongbox(buffer, length);
    });
}

KVX_EXPORT ReturnStatus UpdateStrongboxTimestamp(std::int64_t value)
{
    return withObject([&](cDataManager& d) -> int { return d.UpdateStrongboxTimestamp(value); });
}

KVX_EXPORT ReturnStatus ReadStrongboxTimestamp(std::int64_t* value)
{
    return withObject([&](cDataManager& d) -> int {
        // The pointer is checked here because the service is handed the address itself, not a
        // local copy.
        if (value == nullptr)
            return errorParameter;
        return d.ReadStrongboxTimestamp(value);
    });
}

KVX_EXPORT ReturnStatus ClearStrongbox(void)
{
    return withObject([&](cDataManager& d) -> int { return d.ClearStrongbox(); });
}

// ---- Raw ADC capture -------------------------------------------------------------------

KVX_EXPORT ReturnStatus GetCaptureADCData(std::int16_t* samples, int count, std::uint16_t* acqStatus, bool freeRun,
                                          bool reset)
{
    // Uses withConnection where the other exports in this file use withObject, so the argument
    // checks are reached only once the connection check has passed.
    return withConnection([&](cDataManager& d) -> int {
        if (samples == nullptr || acqStatus == nullptr)
            return errorParameter;
        cUSBController* usb = d.Controller();
        // A connection object can exist without a controller. That case gives the same status as a
        // missing connection, so callers need only one test for both.
        if (usb == nullptr)
            return errorNotConnected;
        return usb->GetCaptureADCData(samples, count, acqStatus, freeRun, reset);
    });
}
