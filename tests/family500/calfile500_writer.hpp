#pragma once
// Constant files of the 500/600 family written and read by hand, apart from the constant
// classes: the file head (header size, payload byte sum), the header text lines and the
// payload spelled out field by field. Tests compare the classes' files with these bytes
// and feed these bytes to the classes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvx::family500test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian payload fields in the order a test spells them out.
struct Fields {
    Bytes b;
    Fields& u32(std::uint32_t v)
    {
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        return *this;
    }
    Fields& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Fields& f32(float v)
    {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    Fields& f64(double v)
    {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        for (int k = 0; k < 8; ++k)
            b.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
        return *this;
    }
    Fields& text(const std::string& s, std::size_t field)
    {
        for (std::size_t i = 0; i < field; ++i)
            b.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
        return *this;
    }
    // Overwrites the u32 at a byte offset.
    Fields& at(std::size_t offset, std::uint32_t v)
    {
        for (int k = 0; k < 4; ++k)
            b[offset + k] = static_cast<std::uint8_t>(v >> (8 * k));
        return *this;
    }
};

inline std::uint32_t byteSum(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}

inline std::uint32_t wordAt(const Bytes& b, std::size_t offset)
{
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v |= static_cast<std::uint32_t>(b[offset + k]) << (8 * k);
    return v;
}

// The ten header lines a calibration station writes.
inline std::vector<std::string> stationLines(const std::string& stopTemp = "41.25")
{
    return {"\nDate-Time: 2026-03-04-05-06-07\n",
            "Start Temp: 39.50\n",
            "Stop Temp: " + stopTemp + "\n",
            "API Version: 3.13.0087.0\n",
            "FX3 Version: V1.7\n",
            "FPGA Version: 2.3\n",
            "Test Station Version: TS-7\n",
            "Product Name: KVX518A\n",
            "Product S/N: B0C0500\n",
            "HW Board Version: 11\n"};
}

// A whole constant file: head, header text (the lines concatenated, or raw text) and
// payload. The head words are computed unless a test sets them.
struct CalFile {
    std::string header;
    Bytes payload;
    std::optional<std::uint32_t> headerSize;
    std::optional<std::uint32_t> checksum;

    static CalFile withText(std::string text, Bytes payload)
    {
        CalFile f;
        f.header = std::move(text);
        f.payload = std::move(payload);
        return f;
    }
    static CalFile withLines(const std::vector<std::string>& lines, Bytes payload)
    {
        CalFile f;
        for (const auto& l : lines)
            f.header += l;
        f.payload = std::move(payload);
        return f;
    }
    Bytes bytes() const
    {
        Fields out;
        out.u32(headerSize.value_or(static_cast<std::uint32_t>(8 + header.size())));
        out.u32(checksum.value_or(byteSum(payload.data(), payload.size())));
        out.b.insert(out.b.end(), header.begin(), header.end());
        out.b.insert(out.b.end(), payload.begin(), payload.end());
        return out.b;
    }
};

// A constant file taken apart as a reader outside the classes sees it.
struct ParsedCalFile {
    bool ok = false;  // head and header size inside the file
    std::uint32_t headerSize = 0;
    std::uint32_t checksum = 0;
    std::string header;
    Bytes payload;
    bool checksumMatches() const { return ok && checksum == byteSum(payload.data(), payload.size()); }
};

inline ParsedCalFile parseCalFile(const Bytes& file)
{
    ParsedCalFile p;
    if (file.size() < 8)
        return p;
    p.headerSize = wordAt(file, 0);
    p.checksum = wordAt(file, 4);
    if (p.headerSize < 8 || p.headerSize > file.size())
        return p;
    p.header.assign(file.begin() + 8, file.begin() + p.headerSize);
    p.payload.assign(file.begin() + p.headerSize, file.end());
    p.ok = true;
    return p;
}

}  // namespace kvx::family500test
