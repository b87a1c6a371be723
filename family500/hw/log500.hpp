#pragma once
// Log lines of the 500/600 family: the mask test first (no lock), then the line.
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

#define LOG500(mask, ...)                                                  \
    do {                                                                   \
        if (::KVX_API::GLOGGER().isSetCurrentLogMask(mask))                \
            ::KVX_API::GLOGGER().logMessage((mask), __VA_ARGS__);          \
    } while (0)
