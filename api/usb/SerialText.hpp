#pragma once
// Bounded text copies for fixed-size slots of the C interface.
#include <cstddef>
#include <string>

namespace KVX_API {

// Writes `text` as UTF-8 into `slot` bytes at `dst`, cut at a character boundary so that
// it and its NUL fit, and always terminated (when slot > 0). Code points that cannot be
// encoded become U+FFFD. Returns the bytes written before the NUL.
std::size_t copyUtf8Bounded(const std::wstring& text, char* dst, std::size_t slot);

// UTF-8 of `text` (invalid code points become U+FFFD); never throws on content.
std::string toUtf8(const std::wstring& text);

}  // namespace KVX_API
