#pragma once
// Texts of the calibration-constant reports both families' containers write into the
// caller's buffers: cut to the buffer and always terminated.
#include <cstdint>
#include <string>
#include <string_view>

namespace KVX_API::calkit {

// Copies text into a buffer of `capacity` characters (terminator included); nothing for
// a null buffer or a capacity below 1.
void CopyReportText(char* out, std::int32_t capacity, std::string_view text);

// The version text of a stored constant this library does not accept:
// "<loaded> (INVALID, EXPECTED <= <expected>)".
std::string InvalidVersionText(std::int32_t loadedVersion, std::int32_t expectedVersion);

}  // namespace KVX_API::calkit
