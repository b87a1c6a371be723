#pragma once
// Log and option tests of the RF control: the mask test first (no lock), then the line.
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

#define RFLOG(mask, ...)                                                   \
    do {                                                                   \
        if (::KVX_API::GLOGGER().isSetCurrentLogMask(mask))                \
            ::KVX_API::GLOGGER().logMessage((mask), __VA_ARGS__);          \
    } while (0)

namespace KVX_API {

inline bool rfOption(std::uint64_t mask) { return GLOGGER().isSetCurrentOptionMask(mask); }

}  // namespace KVX_API
