/*
 * Helpers behind the flash formats: checksums, time conversion and display, name comparison and
 * header sealing. Times travel as 64-bit microsecond counts; floorSeconds splits off whole
 * seconds, flashTimeToUnixSeconds shifts them to 1970, and both formatters build on that result
 * before sharing formatTm. headerValid and sealHeader compute the same crc32 range, so a header
 * sealed by one passes the other once its marker is set. No function here keeps state between
 * calls.
 */
#include "api/flash/FlashFormat.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/clock.hpp"
#include "toolbelt/Checksum.hpp"

namespace KVX_API::flash {

std::uint32_t crc32(const void* data, std::size_t length)
{
    // Feeds the data in pieces of at most 0x40000000 bytes, each continuing from the previous
    // result, so a size_t length fits the 32-bit count. For example, 0x50000000 bytes go as
    // 0x40000000 and then 0x10000000. A zero length returns 0 without reading data.
    std::uint32_t crc = 0;
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        std::uint32_t chunk = length > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(length);
        crc = Checksum::ComputeCRC32(chunk, p, crc);
        p += chunk;
        length -= chunk;
    }
    return crc;
}

std::int64_t toFlashTime(std::chrono::system_clock::time_point t)
{
    // Floor rather than truncation keeps instants before 1970 in order: one nanosecond before the
    // epoch becomes -1 microsecond, not 0.
    auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
    return kUnixEpoch + us;
}

namespace {
// Stored times come from flash and files: the epoch is a whole number of seconds, so the
// seconds and the fraction are taken apart before the epoch is subtracted, which cannot
// overflow for any stored value.
constexpr std::int64_t kEpochSeconds = kUnixEpoch / kMicrosPerSecond;
static_assert(kUnixEpoch % kMicrosPerSecond == 0);

std::int64_t floorSeconds(std::int64_t v)
{
    // Division truncates toward zero, so a negative remainder needs one step down: -1 gives 0 and
    // then -1, while -1000000 divides evenly and stays -1.
    std::int64_t s = v / kMicrosPerSecond;
    if (v % kMicrosPerSecond < 0)
        --s;
    return s;
}
}  // namespace

std::chrono::system_clock::time_point fromFlashTime(std::int64_t v)
{
    using Clock = std::chrono::system_clock;
    // The clock's range (nanoseconds on this platform) is smaller than the stored one:
    // a time beyond it saturates.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count() - 1;
    // The bounds are compared before the subtraction, because v - kUnixEpoch would overflow for
    // values near the int64 minimum. kUnsetTime lies above the upper bound and therefore comes
    // back as kLimit, not as an error.
    std::int64_t us = v > kUnixEpoch + kLimit ? kLimit : v < kUnixEpoch - kLimit ? -kLimit : v - kUnixEpoch;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

std::int64_t flashNow() { return toFlashTime(kvx::platform::currentClock().systemNow()); }

std::int64_t flashTimeToUnixSeconds(std::int64_t v) { return floorSeconds(v) - kEpochSeconds; }

namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string formatTm(const std::tm& tm)
{
    char buf[64];
    // Month names come from the fixed table instead of strftime, so the text doesn't change with
    // the process locale.
    std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, kMonths[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}
}  // namespace

std::string formatFlashTimeLocal(std::int64_t v)
{
    std::time_t s = static_cast<std::time_t>(flashTimeToUnixSeconds(v));
    std::tm tm {};
    if (!::localtime_r(&s, &tm))
        return "not-a-date-time";
    return formatTm(tm);
}

std::string formatFlashTimeUtc(std::int64_t v)
{
    if (v == kUnsetTime)
        return "not-a-date-time";
    std::int64_t secs = flashTimeToUnixSeconds(v);
    // The epoch is a whole number of seconds, so the fraction can be taken from v directly. A
    // negative remainder is lifted by one second to match the floored secs: v = -1 gives 999999.
    std::int64_t frac = v % kMicrosPerSecond;
    if (frac < 0)
        frac += kMicrosPerSecond;
    std::time_t s = static_cast<std::time_t>(secs);
    std::tm tm {};
    if (!::gmtime_r(&s, &tm))
        return "not-a-date-time";
    std::string r = formatTm(tm);
    if (frac != 0) {
        char buf[16];
        // Six padded digits keep the place value: 5000 microseconds print as ".005000".
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
        r += buf;
    }
    return r;
}

namespace {
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool namesEqual(const char* a, const char* b)
{
    // Stops at the first difference or at the shared terminator. A shorter name differs at its own
    // terminator, so neither string is read past its end. Both pointers must be non-null.
    for (;; ++a, ++b) {
        char ca = upperAscii(*a), cb = upperAscii(*b);
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

std::string toLowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool headerValid(const std::uint8_t* header)
{
    // The checksum covers the 252 bytes after its own field, so the caller must supply the full
    // 256-byte header.
    return getU32(header + hdr::marker) == kHeaderMarker && getU32(header + hdr::crc) == crc32(header + 4, 252);
}

// Call this after the last field change, marker included; a later write to bytes 4..255 makes the
// stored CRC stale. The marker itself isn't set here.
void sealHeader(std::uint8_t* header) { putU32(header + hdr::crc, crc32(header + 4, 252)); }

}  // namespace KVX_API::flash
