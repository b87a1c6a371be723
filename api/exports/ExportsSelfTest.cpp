// Embedded self tests (EST_), the 28 V source, the external-reference lock time and the
// settings-changed callback. None makes a connection check; each reaches the connection
// object's own objects, which a simulated instrument lacks: 101 without a connection
// object, 302 without the object forwarded to or for a null pointer; exports answering a
// value answer false, an empty text or 0 instead.
#include <cstdint>

#include "api/exports/ExportSupport.hpp"
#include "common/calkit/client_settings.hpp"
#include "common/diagnostics_base.hpp"
#include "common/product_interfaces.hpp"
#include "common/rfcontrol_base.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Runs f on the connection's self-test object. With KeepSettings (a self test or POST), the
// client's settings that the tests change for their measurements are given back at the end.
template <bool KeepSettings = false, class F> ReturnStatus withDiagnostics(F&& f) noexcept
{
    return guarded([&]() -> int {
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            DiagnosticsBase* diag = d->GetDiagnostics();
            if (diag == nullptr)
                return errorParameter;
            if constexpr (KeepSettings) {
                const calkit::ClientSettingsKept kept(*d);
                return f(*diag);
            }
            return f(*diag);
        });
    });
}

// Runs f on the connection's self-test object for a value; fallback without one.
template <class T, class F> T diagnosticsValue(T fallback, F&& f) noexcept
{
    try {
        return withInstance([&](cDataManager* d) -> T {
            DiagnosticsBase* diag = d != nullptr ? d->GetDiagnostics() : nullptr;
            return diag != nullptr ? f(*diag) : fallback;
        });
    } catch (...) {
        return fallback;
    }
}

EST_TestId testId(std::uint32_t id) { return static_cast<EST_TestId>(id); }

}  // namespace

// ---- Self tests ----------------------------------------------------------------------------

KVX_EXPORT ReturnStatus EST_RunTest(std::uint32_t id, std::int32_t* status)
{
    if (status == nullptr)
        return withDiagnostics([](DiagnosticsBase&) -> int { return errorParameter; });
    return withDiagnostics<true>([&](DiagnosticsBase& diag) -> int {
        // A test that does not get to run (no connection) leaves the caller's status as it was.
        int st = *status;
        const Status result = diag.EST_RunTest(testId(id), &st);
        *status = st;
        return result;
    });
}

KVX_EXPORT ReturnStatus EST_QueryStatus(std::uint32_t id, std::int32_t* status, char* text)
{
    return withDiagnostics([&](DiagnosticsBase& diag) -> int {
        if (status == nullptr || text == nullptr)
            return errorParameter;
        int st = 0;
        const Status result = diag.EST_QueryStatus(testId(id), &st, text);
        *status = st;
        return result;
    });
}

KVX_EXPORT ReturnStatus EST_StartNewTestSet(const char* reportFolder)
{
    return withDiagnostics([&](DiagnosticsBase& diag) -> int {
        return reportFolder == nullptr ? errorParameter : diag.EST_StartNewTestSet(reportFolder);
    });
}

KVX_EXPORT ReturnStatus EST_RunPOST(std::uint32_t mode)
{
    return withDiagnostics<true>([&](DiagnosticsBase& diag) -> int { return diag.POST(static_cast<int>(mode)); });
}

KVX_EXPORT bool EST_GetPOSTSuccess()
{
    return diagnosticsValue(false, [](DiagnosticsBase& diag) { return diag.EST_GetPOSTSuccess(); });
}

KVX_EXPORT ReturnStatus EST_SetAllDefaultLimits()
{
    return withDiagnostics([](DiagnosticsBase& diag) -> int {
        diag.EST_SetAllDefaultLimits();
        return noError;
    });
}

KVX_EXPORT ReturnStatus EST_SetTestLimit(std::uint32_t id, std::uint32_t index, double value)
{
    return withDiagnostics([&](DiagnosticsBase& diag) -> int {
        diag.EST_SetTestLimit(testId(id), static_cast<int>(index), value);
        return noError;
    });
}

KVX_EXPORT ReturnStatus EST_GetTestLimit(std::uint32_t id, std::uint32_t index, double* value)
{
    return withDiagnostics([&](DiagnosticsBase& diag) -> int {
        if (value == nullptr)
            return errorParameter;
        diag.EST_GetTestLimit(testId(id), static_cast<int>(index), value);
        return noError;
    });
}

KVX_EXPORT ReturnStatus EST_SaveTestLimits(const char* folder)
{
    return withDiagnostics([&](DiagnosticsBase& diag) -> int {
        if (folder == nullptr)
            return errorParameter;
        diag.EST_SaveTestLimits(folder);
        return noError;
    });
}

KVX_EXPORT ReturnStatus EST_LoadTestLimits(const char* folder)
{
    return withDiagnostics([&](DiagnosticsBase& diag) -> int {
        return folder == nullptr ? errorParameter : diag.EST_LoadTestLimits(folder);
    });
}

KVX_EXPORT const char* EST_GetTestName(std::uint32_t id)
{
    const char* name = diagnosticsValue<const char*>(
        nullptr, [&](DiagnosticsBase& diag) -> const char* { return diag.EST_GetTestName(testId(id)); });
    return name != nullptr ? name : "";
}

// ---- 28 V source, reference lock time, settings-changed callback ----------------------------

KVX_EXPORT ReturnStatus Set28VoltSourceEnable(bool enable)
{
    return guarded([&]() -> int {
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            RFControlBase* rf = d->GetRFControl();
            if (rf == nullptr)
                return errorParameter;
            rf->Set28VoltPowerEnable(enable);
            rf->Set28VoltOutputEnable(enable);
            return noError;
        });
    });
}

KVX_EXPORT bool Get28VoltSourceEnable()
{
    try {
        return withInstance([](cDataManager* d) {
            RFControlBase* rf = d != nullptr ? d->GetRFControl() : nullptr;
            return rf != nullptr && rf->Get28VoltOutputEnable();
        });
    } catch (...) {
        return false;
    }
}

KVX_EXPORT std::int64_t GetLastElapsedExtRefLockTimeMilliseconds()
{
    try {
        return withInstance([](cDataManager* d) -> std::int64_t {
            DataManagerProduct* product = d != nullptr ? d->GetDataManagerProduct() : nullptr;
            return product != nullptr ? product->GetLastElapsedExtRefLockTimeMilliseconds() : 0;
        });
    } catch (...) {
        return 0;
    }
}

KVX_EXPORT ReturnStatus RF_RegisterSettingsChangedCallback(RF_SettingsChangedCallback callback)
{
    return guarded([&]() -> int {
        return withInstance([&](cDataManager* d) -> int {
            if (d == nullptr)
                return errorNotConnected;
            d->SetSettingsChangedCallback(callback);
            return noError;
        });
    });
}
