#pragma once
// UTF-8 <-> wide string conversions for the narrow and wide forms of the C interface.
// One wide character holds one code point (wchar_t is 32 bits here); no byte-order
// mark is read or written. Input that cannot be converted (malformed UTF-8, surrogate
// or out-of-range code points) throws std::range_error("bad conversion").
#include <string>

std::wstring string2wstring(const std::string& utf8);
std::string wstring2string(const std::wstring& wide);
