/*
 * Converts wide text to UTF-8 one wchar_t at a time, which suits platforms where a wchar_t holds a
 * whole code point, as on Linux; both public functions share one encoder.
 */
#include "api/usb/SerialText.hpp"

#include <cstring>

namespace KVX_API {

namespace {

// UTF-8 of one code point; returns its length (1..4).
std::size_t encode(char32_t c, char* out)
{
    // Replacement happens before the length is chosen, so a surrogate half takes three bytes like
    // any other U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

std::size_t copyUtf8Bounded(const std::wstring& text, char* dst, std::size_t slot)
{
    if (!dst || slot == 0)
        return 0;
    std::size_t used = 0;
    for (wchar_t w : text) {
        char buf[4];
        const std::size_t n = encode(static_cast<char32_t>(w), buf);
        // One byte is kept for the NUL: with slot 4, "a" fits but a three-byte character after it
        // does not, and the result is 1.
        if (used + n > slot - 1)
            break;
        std::memcpy(dst + used, buf, n);
        used += n;
    }
    dst[used] = '\0';
    return used;
}

std::string toUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        char buf[4];
        out.append(buf, encode(static_cast<char32_t>(w), buf));
    }
    return out;
}

}  // namespace KVX_API
