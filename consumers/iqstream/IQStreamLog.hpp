#pragma once
// Log lines of the IQ stream: the mask test first (no lock), formatting only when on.
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

#define KVX_IQSLOG(mask, ...)                                           \
    do {                                                                \
        if (::KVX_API::GLOGGER().isSetCurrentLogMask(mask))             \
            ::KVX_API::GLOGGER().logMessage((mask), __VA_ARGS__);       \
    } while (0)
