#pragma once
// The flash layer's log calls: a mask test first, then the formatted line, as every
// other part of the API does.
#include <cstdint>

#include "toolbelt/LogBits.hpp"

namespace KVX_API::flashlog {

using KVX_API::LOG_ERROR;
using KVX_API::LOG_FFS;
using KVX_API::LOG_STRONGBOX;
using KVX_API::LOG_USBFLASH;
using KVX_API::OPT_DEBUG_FILES;
// Every category except LOG_ERROR and LOG_STRONGBOX.
inline constexpr std::uint64_t LOG_ALL_BUT_ERRORS = 0xFFFFFFFFFFFFFFFCull;

bool enabled(std::uint64_t mask);
bool option(std::uint64_t mask);
void write(std::uint64_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace KVX_API::flashlog

// Formats only when the category is on.
#define KVX_FLASH_LOG(mask, ...)                                                                   \
    do {                                                                                           \
        if (::KVX_API::flashlog::enabled(mask)) ::KVX_API::flashlog::write((mask), __VA_ARGS__); \
    } while (0)
