// Log administration exports: no connection check except GetLog (they work on the shared log).
#include <atomic>

#include "api/exports/ExportSupport.hpp"
#include "toolbelt/GlobalLogger.hpp"

using namespace KVX_API;

// Each call goes to the one shared logger, and every exception is caught here, so none crosses
// into the client. A setter has no return value, so its failure stays invisible to the caller.
KVX_EXPORT void SetCurrentLogMask(uint64_t mask)
{
    try {
        GLOGGER().setCurrentLogMask(mask);
    } catch (...) {
    }
}

KVX_EXPORT uint64_t GetCurrentLogMask(void)
{
    // A result of 0 can mean an empty mask or a logger that threw; the caller can't tell the two
    // apart.
    try {
        return GLOGGER().getCurrentLogMask();
    } catch (...) {
        return 0;
    }
}

KVX_EXPORT void SetCurrentOptionMask(uint64_t mask)
{
    try {
        GLOGGER().setCurrentOptionMask(mask);
    } catch (...) {
    }
}

KVX_EXPORT uint64_t GetCurrentOptionMask(void)
{
    try {
        return GLOGGER().getCurrentOptionMask();
    } catch (...) {
        return 0;
    }
}

KVX_EXPORT bool GetLogStats(uint32_t* messageCount, uint32_t* errorCount, char* lastError, int32_t lastErrorLength,
                            uint32_t* tableVersion)
{
    // False also stands for an exception, so the output values mean something only after a true
    // result.
    try {
        return GLOGGER().getLogStats(messageCount, errorCount, lastError, lastErrorLength, tableVersion);
    } catch (...) {
        return false;
    }
}

KVX_EXPORT void DumpMemoryLog(void)
{
    try {
        GLOGGER().dumpLogToFile();
    } catch (...) {
    }
}

KVX_EXPORT void DumpLogData(char* text, int32_t length)
{
    try {
        GLOGGER().dumpLogData(text, length);
    } catch (...) {
    }
}

KVX_EXPORT void ResetLog(void)
{
    try {
        GLOGGER().resetLog();
    } catch (...) {
    }
}

KVX_EXPORT void SetDefaultLogMask(void)
{
    try {
        GLOGGER().setDefaultLogMask();
    } catch (...) {
    }
}

KVX_EXPORT ReturnStatus GetLog(char* text, int32_t length)
{
    // Checked before the connection: the "Not connected" text needs a buffer.
    if (text == nullptr || length < 100)
        return errorParameter;
    return KVX_API::exports::guarded([&]() -> int {
        // The null test comes first, so CheckConnection is asked only when an object exists. Any
        // non-zero status ends the call before d is used, which is what keeps the last line from
        // dereferencing null.
        return KVX_API::exports::withInstance([&](cDataManager* d) -> int {
            const Status st = d == nullptr ? errorNotConnected : cDataManager::CheckConnection();
            if (st != 0) {
                // Written for every failed check, whatever its status, so a client that shows only
                // the text still sees a reason.
                KVX_API::exports::copyText(text, static_cast<std::size_t>(length), "Not connected");
                return st;
            }
            return d->GetLog(text, length);
        });
    });
}

namespace {
// Atomic because clients may switch it from several threads; off until the first EnableLogging
// call.
std::atomic<bool> gLoggingEnabled {false};
}  // namespace

KVX_EXPORT void EnableLogging(bool enable)
{
    // The switch of the library's own structured log channel (kept process-wide).
    gLoggingEnabled.store(enable);
}
