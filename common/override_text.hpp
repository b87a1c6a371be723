#pragma once
// Reading the engineering folder's small text files: a whole file read without following a
// symlink in its place, a watch over its time and bytes, and words and numbers scanned as the
// files' "%s" and "%le" columns read them, every word bounded and every number independent of
// the process locale.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/engineering_file.hpp"

namespace KVX_API::override_text {

// Characters a word (a name column) may have; the name fields hold 80 with the terminator.
inline constexpr std::size_t kWordMax = 79;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // A word of at most kWordMax characters; false at the end or for a longer word.
    bool word(std::string_view& out, bool& tooLong)
    {
        skipSpace();
        if (pos_ >= s_.size())
            return false;
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !isSpace(s_[pos_]))
            ++pos_;
        out = s_.substr(start, pos_ - start);
        tooLong = out.size() > kWordMax;
        return !tooLong;
    }

    // A real as "%le" reads one: the longest number at the front (sign, decimal or hex,
    // exponent, inf, nan), independent of the process locale.
    bool real(double& out)
    {
        skipSpace();
        if (pos_ >= s_.size())
            return false;
        std::size_t p = pos_;
        bool negative = false;
        if (s_[p] == '+' || s_[p] == '-') {
            negative = s_[p] == '-';
            ++p;
        }
        const char* first = s_.data() + p;
        const char* last = s_.data() + s_.size();
        std::chars_format fmt = std::chars_format::general;
        if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
            first += 2;
            fmt = std::chars_format::hex;
        }
        if (first < last && (*first == '+' || *first == '-'))
            return false;  // a second sign
        double v = 0;
        const auto r = std::from_chars(first, last, v, fmt);
        if (r.ec == std::errc::invalid_argument)
            return false;
        if (r.ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: as strtod, infinity or zero.
            const std::string_view digits(first, static_cast<std::size_t>(r.ptr - first));
            const std::size_t e = digits.find_first_of(fmt == std::chars_format::hex ? "pP" : "eE");
            const bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
            v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
        out = negative ? -v : v;
        pos_ = static_cast<std::size_t>(r.ptr - s_.data());
        return true;
    }

    bool atEnd()
    {
        skipSpace();
        return pos_ >= s_.size();
    }

private:
    void skipSpace()
    {
        while (pos_ < s_.size() && isSpace(s_[pos_]))
            ++pos_;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

using FileRead = EngineeringFile;

// Reads a regular file of at most `limit` bytes without following a symlink in its place.
inline FileRead readWhole(const std::filesystem::path& path, std::size_t limit)
{
    return ReadEngineeringFile(path, limit);
}

// What a watched file looked like when last read.
class WatchedFile {
public:
    enum Result {
        Gone,  // the file is absent (its copy is forgotten)
        Unreadable,
        Unchanged,  // same time and same bytes as last read
        Changed,  // Bytes() holds the new contents
    };
    Result Poll(const std::filesystem::path& path, std::size_t limit);
    const std::string& Bytes() const { return bytes_; }

private:
    std::int64_t modTime_ = 0;
    std::string bytes_;
    bool haveBytes_ = false;
};

// Calls fn with every line of bytes, cut to its first maxChars characters (the rest of a
// longer line is dropped with it, never read as a line of its own).
template <class Fn> void forEachLine(std::string_view bytes, std::size_t maxChars, Fn&& fn)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        fn(bytes.substr(pos, std::min(end - pos, maxChars)));
        pos = end + 1;
    }
}

}  // namespace KVX_API::override_text
