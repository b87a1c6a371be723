#pragma once
// The one log call of the libraries: the mask test first (one shared-memory read, no
// lock), formatting only when the category is on. Mask and option bits are those of
// toolbelt/LogBits.hpp.
#include <cstdint>

#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

#define KVX_LOG(mask, ...)                                                                                             \
    do {                                                                                                               \
        if (::KVX_API::GLOGGER().isSetCurrentLogMask(mask))                                                            \
            ::KVX_API::GLOGGER().logMessage((mask), __VA_ARGS__);                                                      \
    } while (0)

namespace KVX_API {

// True when an option bit of the log's option mask is set.
inline bool LogOption(std::uint64_t bit) { return GLOGGER().isSetCurrentOptionMask(bit); }

}  // namespace KVX_API
