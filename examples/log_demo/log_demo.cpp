// Writes a few lines to the process-shared log and reads them back.
//
// Every process of this user shares one log (under $KVX_ROOT, or the per-user
// default) while any of them has it open; when the last one ends the log is discarded,
// so each lone run starts with "Logger initialized".
#include <cstdio>
#include <cstring>
#include <vector>

#include "toolbelt/GlobalLogger.hpp"

int main()
{
    using namespace KVX_API;
    GlobalLogger& log = GLOGGER();

    if (log.isSetCurrentLogMask(LOG_MESSAGE))
        log.logMessage(LOG_MESSAGE, "kvx_log_demo: hello from the shared log");
    if (log.isSetCurrentLogMask(LOG_CONNECTION))
        log.logMessage(LOG_CONNECTION, "kvx_log_demo: log mask 0x%016llx, option mask 0x%016llx",
                       static_cast<unsigned long long>(log.getCurrentLogMask()),
                       static_cast<unsigned long long>(log.getCurrentOptionMask()));
    if (log.isSetCurrentLogMask(LOG_ERROR))
        log.logMessage(LOG_ERROR, "kvx_log_demo: a sample error line");

    std::vector<char> text(64 * 1024);
    log.dumpLogData(text.data(), static_cast<int>(text.size()));
    std::printf("--- newest shared log text ---\n%s", text.data());

    std::uint32_t lines = 0, errors = 0, version = 0;
    char lastError[300] = "";
    if (!log.getLogStats(&lines, &errors, lastError, sizeof lastError, &version)) {
        std::fprintf(stderr, "kvx_log_demo: the shared log is not available\n");
        return 1;
    }
    char name[64];
    log.getMappedLogDescription(300, name, sizeof name);
    std::printf("--- %u lines, %u errors, bit-name table %u, library %s ---\nlast error: %s", lines, errors, version,
                name, lastError);
    if (std::strchr(lastError, '\n') == nullptr)
        std::printf("\n");
    return std::strstr(text.data(), "kvx_log_demo: hello from the shared log") ? 0 : 1;
}
