#pragma once
// On-flash formats shared by the flash devices, the file system, the calibration cache
// and the Strongbox: geometry, little-endian field access, CRC-32 and time values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kvx_status.h"

namespace KVX_API {

namespace flash {

inline constexpr std::uint32_t kPageSize = 256;
inline constexpr std::uint32_t kSubsectorSize = 4096;
inline constexpr std::uint32_t kPagesPerSubsector = kSubsectorSize / kPageSize;
// Whole pages needed for `size` bytes.
inline constexpr std::uint32_t pagesFor(std::uint64_t size)
{
    return static_cast<std::uint32_t>((size + kPageSize - 1) / kPageSize);
}

// File system area layout.
inline constexpr std::uint32_t kHeaderMarker = 0xDADADADAu;
inline constexpr std::uint32_t kReservedPages = 32;
inline constexpr std::uint32_t kReservedBytes = kReservedPages * kPageSize;
inline constexpr std::uint32_t kTableAreaBytes = 15 * kPageSize;  // pages 1..15
inline constexpr std::uint32_t kEntrySize = 56;
inline constexpr std::uint32_t kNameBytes = 32;
inline constexpr std::uint32_t kMaxFiles = kTableAreaBytes / kEntrySize;  // 68

// Header field offsets.
namespace hdr {
inline constexpr std::size_t crc = 0, marker = 4, generation = 8, generationSize = 16, area = 32, created = 40,
                             modified = 48, nextFreePage = 60, discardedPages = 64, livePages = 68, reservedPages = 72,
                             reservedBytes = 76, dataPages = 80, pageSize = 84, files = 88, tableLength = 96,
                             tableCrc = 100, bytesAdded = 104, commitCounter = 112;
}

// Time values: microseconds on the proleptic Gregorian calendar counted from the
// Julian day epoch; 1970-01-01T00:00:00Z is kUnixEpoch.
inline constexpr std::int64_t kUnixEpoch = 210866803200000000LL;
inline constexpr std::int64_t kUnsetTime = 0x7FFFFFFFFFFFFFFELL;
inline constexpr std::int64_t kMicrosPerSecond = 1000000LL;

inline std::uint32_t getU32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void putU32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
inline std::uint64_t getU64(const std::uint8_t* p) { return getU32(p) | std::uint64_t(getU32(p + 4)) << 32; }
inline void putU64(std::uint8_t* p, std::uint64_t v)
{
    putU32(p, std::uint32_t(v));
    putU32(p + 4, std::uint32_t(v >> 32));
}
inline std::int64_t getI64(const std::uint8_t* p) { return static_cast<std::int64_t>(getU64(p)); }
inline void putI64(std::uint8_t* p, std::int64_t v) { putU64(p, static_cast<std::uint64_t>(v)); }

// CRC-32 (zip polynomial) starting from 0, as stored everywhere in flash.
std::uint32_t crc32(const void* data, std::size_t length);

// Flash time of a system-clock instant, and back (whole microseconds).
std::int64_t toFlashTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromFlashTime(std::int64_t v);
// Now, from the injectable clock.
std::int64_t flashNow();
// Whole seconds since 1970 of a flash time (floor).
std::int64_t flashTimeToUnixSeconds(std::int64_t v);
// Display forms: local "2016-Mar-04 13:05:07" and UTC with fractional seconds when not whole.
std::string formatFlashTimeLocal(std::int64_t v);
std::string formatFlashTimeUtc(std::int64_t v);

// Case-insensitive name comparison in the classic C locale.
bool namesEqual(const char* a, const char* b);
std::string toLowerAscii(std::string s);

// Header helpers: a header is valid when its marker and its CRC over bytes 4..255 agree.
bool headerValid(const std::uint8_t* header);
void sealHeader(std::uint8_t* header);

}  // namespace flash
}  // namespace KVX_API
