#pragma once
// Log lines of the connection object: the mask is tested before anything is formatted.
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

#define KVX_DMLOG(mask, ...)                                                      \
    do {                                                                          \
        if (::KVX_API::GLOGGER().isSetCurrentLogMask(mask))                        \
            ::KVX_API::GLOGGER().logMessage((mask), __VA_ARGS__);                  \
    } while (0)

namespace KVX_API {
inline bool DmOption(std::uint64_t bit)
{
    return GLOGGER().isSetCurrentOptionMask(bit);
}
}  // namespace KVX_API
