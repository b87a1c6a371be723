/*
 * Converts between UTF-8 byte strings and wide strings holding one code point per element. Both
 * directions are strict: malformed input throws std::range_error through one shared helper, so no
 * partial result is returned. They share the same scalar-value test, so whatever one produces the
 * other accepts and turns back into the same text.
 */
#include "toolbelt/StringConversions.hpp"

#include <cstdint>
#include <stdexcept>

namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

bool isContinuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }

bool isScalarValue(std::uint32_t cp) { return cp <= 0x10FFFFu && (cp < 0xD800u || cp > 0xDFFFu); }

}  // namespace

std::wstring string2wstring(const std::string& utf8)
{
    static_assert(sizeof(wchar_t) >= 4, "one wide character per code point needs 32-bit wchar_t");
    std::wstring out;
    // Each code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(utf8.size());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        std::size_t len;
        // Smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and is
        // refused.
        std::uint32_t minimum;
        if (lead < 0x80u) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if ((lead & 0xE0u) == 0xC0u) {
            cp = lead & 0x1Fu;
            len = 2;
            minimum = 0x80u;
        } else if ((lead & 0xF0u) == 0xE0u) {
            cp = lead & 0x0Fu;
            len = 3;
            minimum = 0x800u;
        } else if ((lead & 0xF8u) == 0xF0u) {
            cp = lead & 0x07u;
            len = 4;
            minimum = 0x10000u;
        } else {
            badConversion();  // stray continuation byte or 0xF8..0xFF
        }
        // Since i < n the subtraction cannot wrap, and passing it keeps utf8[i + k] in bounds.
        if (n - i < len)
            badConversion();  // truncated sequence
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            if (!isContinuation(c))
                badConversion();
            // Appends six payload bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // Overlong forms and encoded surrogates are malformed UTF-8.
        if (cp < minimum || !isScalarValue(cp))
            badConversion();
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::string wstring2string(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t wc : wide) {
        // A negative wchar_t becomes a huge unsigned value here and fails the range check.
        const auto cp = static_cast<std::uint32_t>(wc);
        if (!isScalarValue(cp))
            badConversion();
        if (cp < 0x80u) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800u) {
            out.push_back(static_cast<char>(0xC0u | (cp >> 6)));
            out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
        } else if (cp < 0x10000u) {
            out.push_back(static_cast<char>(0xE0u | (cp >> 12)));
            out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
            out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
        } else {
            // No mask is needed: cp is at most 0x10FFFF, so the shift leaves at most 4.
            out.push_back(static_cast<char>(0xF0u | (cp >> 18)));
            out.push_back(static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu)));
            out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
            out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
        }
    }
    return out;
}
