// Log and option mask exports (no connection check: they work on the shared log).
#include "ExportSupport.hpp"
#include "toolbelt/GlobalLogger.hpp"

using namespace KVX_API;

KVX_EXPORT void SetCurrentLogMask(uint64_t mask)
{
    try {
        GLOGGER().setCurrentLogMask(mask);
    } catch (...) {
    }
}

KVX_EXPORT uint64_t GetCurrentLogMask(void)
{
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
