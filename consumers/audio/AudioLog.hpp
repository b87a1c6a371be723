#pragma once
// Log lines of the audio path: the mask is tested before anything is formatted.
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

#define KVX_AUDIOLOG(mask, ...)                                                   \
    do {                                                                          \
        if (::KVX_API::GLOGGER().isSetCurrentLogMask(mask))                        \
            ::KVX_API::GLOGGER().logMessage((mask), __VA_ARGS__);                  \
    } while (0)
