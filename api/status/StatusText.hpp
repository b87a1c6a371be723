#pragma once
// Status lookup for code inside the library (the connection object and the back-ends
// reach it through here without going through the C exports).
#include <cstddef>
#include <cstdint>

namespace KVX_API {

// Constant text of a status code; "no error message implemented!" for a code without one.
const char* statusText(std::int32_t status);
// Number of codes that have a text, and the i-th of them in ascending order.
std::size_t statusCount();
std::int32_t statusCodeAt(std::size_t index);

}  // namespace KVX_API
