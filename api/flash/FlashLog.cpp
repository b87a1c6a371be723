/*
 * Forwards the flash layer's mask tests and printf-style lines to the global logger. write doesn't
 * test the mask itself, which is why KVX_FLASH_LOG calls enabled first.
 */
#include "FlashLog.hpp"

#include <cstdarg>

#include "toolbelt/GlobalLogger.hpp"

namespace KVX_API::flashlog {

bool enabled(std::uint64_t mask) { return GLOGGER().isSetCurrentLogMask(mask); }
bool option(std::uint64_t mask) { return GLOGGER().isSetCurrentOptionMask(mask); }

void write(std::uint64_t mask, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    GLOGGER().logMessageV(mask, format, ap);
    va_end(ap);
}

}  // namespace KVX_API::flashlog
