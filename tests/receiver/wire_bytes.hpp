#pragma once
// Byte builders for the receiver protocol, written from the wire tables on their own (not
// from the library's encoder), so tests compare the library against an independent reading.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace owl_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes U8(std::uint8_t v) { return {v}; }
inline Bytes U16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes U32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
inline Bytes U64(std::uint64_t v)
{
    Bytes b;
    for (int i = 7; i >= 0; --i)
        b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}
inline Bytes Raw(const std::string& s) { return Bytes(s.begin(), s.end()); }
// str16: u16 byte count, then the bytes, no terminator.
inline Bytes Str16(const std::string& s) { return Cat({U16(std::uint16_t(s.size())), Raw(s)}); }
// str8: u8 byte count, then the bytes.
inline Bytes Str8(const std::string& s) { return Cat({U8(std::uint8_t(s.size())), Raw(s)}); }

// Unit: u16 payload length, group, id, payload.
inline Bytes Unit(std::uint8_t group, std::uint8_t id, const Bytes& payload = {})
{
    return Cat({U16(std::uint16_t(payload.size())), U8(group), U8(id), payload});
}
// Packet: FA FA, u16 length of all units, the units, FF FF.
inline Bytes Packet(std::initializer_list<Bytes> units)
{
    Bytes body = Cat(units);
    return Cat({{0xFA, 0xFA}, U16(std::uint16_t(body.size())), body, {0xFF, 0xFF}});
}
inline Bytes Packet(const Bytes& unit) { return Packet({unit}); }

// Data frame of units 21_3, 22_3, 24_3: u64, u16, u64, u64, u16, u16, u16 N, N x u16.
inline Bytes DataFrame(std::uint64_t a, std::uint16_t b, std::uint64_t c, std::uint64_t d, std::uint16_t e,
                       std::uint16_t f, const std::vector<std::uint16_t>& values)
{
    Bytes out = Cat({U64(a), U16(b), U64(c), U64(d), U16(e), U16(f), U16(std::uint16_t(values.size()))});
    for (auto v : values) {
        auto x = U16(v);
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

}  // namespace owl_test
