/*
 * Builds the report texts for calibration constants and cuts them to fit a caller's fixed-size
 * buffer.
 */
#include "common/calkit/report_text.hpp"

#include <algorithm>
#include <cstring>

namespace KVX_API::calkit {

void CopyReportText(char* out, std::int32_t capacity, std::string_view text)
{
    if (out == nullptr || capacity < 1)
        return;
    // One place is kept for the terminator: capacity 8 copies at most 7 characters, and capacity 1
    // leaves an empty string.
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string InvalidVersionText(std::int32_t loadedVersion, std::int32_t expectedVersion)
{
    return std::to_string(loadedVersion) + " (INVALID, EXPECTED <= " + std::to_string(expectedVersion) + ")";
}

}  // namespace KVX_API::calkit
