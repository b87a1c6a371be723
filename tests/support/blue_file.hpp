/*
 * Fixed-offset header fields are copied from a byte image into a Blue, then the keyword records
 * are walked into two maps that share the same tags, from which blueDouble later takes single
 * values. Failed checks are non-fatal gtest failures, so parsing goes on and the caller may get a
 * partly filled Blue.
 */
#pragma once
// A BLUE file read by its published layout: the header control block and the keyword
// records of the extended header.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kvx::test {

struct Blue {
    std::string format;
    double xdelta = 0, dataStart = 0, dataSize = 0;
    std::int32_t type = 0, detached = 0;
    std::map<std::string, std::vector<std::uint8_t>> keywords;
    std::map<std::string, char> types;
};

inline Blue readBlue(const std::vector<std::uint8_t>& f)
{
    Blue b;
    EXPECT_GE(f.size(), 512u);
    // EXPECT_GE does not stop the function, so this return keeps the fixed-offset reads below
    // inside the buffer.
    if (f.size() < 512)
        return b;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 4), "BLUE");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 4), 4), "EEEI");
    std::int32_t extStart = 0, extSize = 0;
    std::memcpy(&b.detached, f.data() + 12, 4);
    std::memcpy(&extStart, f.data() + 24, 4);
    std::memcpy(&extSize, f.data() + 28, 4);
    std::memcpy(&b.dataStart, f.data() + 32, 8);
    std::memcpy(&b.dataSize, f.data() + 40, 8);
    std::memcpy(&b.type, f.data() + 48, 4);
    b.format.assign(reinterpret_cast<const char*>(f.data() + 52), 2);
    std::memcpy(&b.xdelta, f.data() + 264, 8);
    // The start counts 512-byte blocks but the size counts bytes: start 2 and size 100 span bytes
    // 1024 to 1124.
    std::size_t at = static_cast<std::size_t>(extStart) * 512;
    const std::size_t end = at + static_cast<std::size_t>(extSize);
    EXPECT_LE(end, f.size());
    while (at + 8 <= end && end <= f.size()) {
        std::int32_t lkey = 0;
        std::int16_t lext = 0;
        std::memcpy(&lkey, f.data() + at, 4);
        std::memcpy(&lext, f.data() + at + 4, 2);
        const std::uint8_t ltag = f[at + 6];
        const char type = static_cast<char>(f[at + 7]);
        // A length of zero or less would never advance the walk; keywords already read are kept.
        if (lkey <= 0 || at + static_cast<std::size_t>(lkey) > end)
            break;
        // lext covers everything but the value: with lkey 24 and lext 16, 8 value bytes precede
        // the tag.
        const std::size_t valueBytes = static_cast<std::size_t>(lkey - lext);
        const std::string tag(reinterpret_cast<const char*>(f.data() + at + 8 + valueBytes), ltag);
        // A repeated tag replaces the earlier value and type.
        b.keywords[tag].assign(f.begin() + static_cast<long>(at + 8),
                               f.begin() + static_cast<long>(at + 8 + valueBytes));
        b.types[tag] = type;
        at += static_cast<std::size_t>(lkey);
    }
    return b;
}

// A 'D' keyword's value; NaN when the header has none.
inline double blueDouble(const Blue& b, const std::string& tag)
{
    const auto k = b.keywords.find(tag);
    double v = std::numeric_limits<double>::quiet_NaN();
    if (k != b.keywords.end() && k->second.size() >= sizeof v)
        std::memcpy(&v, k->second.data(), sizeof v);
    return v;
}

}  // namespace kvx::test
