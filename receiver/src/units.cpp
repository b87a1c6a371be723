/*
 * Encodes, measures and decodes the variable-length fields of the protocol units, and builds the
 * error for a unit of the wrong type. For each field kind, size and write apply the same limits,
 * because the packer compares size with the room left before it calls write. The record readers
 * size their containers from the count on the wire and then fill them in the order the matching
 * writer used, so a change to one needs the same change in the others.
 */
#include "units.hpp"

#include <algorithm>

namespace owl_k5200 {

namespace detail {

std::string UnitName(unsigned group, unsigned id)
{
    return "cUnit_" + std::to_string(group) + "_" + std::to_string(id);
}

// The numbers are those the unpacker expected, not those found in the data, so the message names
// the unit class that refused.
void ThrowUnexpectedUnit(unsigned group, unsigned id)
{
    throw std::runtime_error(UnitName(group, id) + "::UnpackUnit -> Unexpected unit group or ID");
}

}  // namespace detail

namespace kind {

void Str8::write(P& p, const type& v)
{
    const std::size_t n = std::min<std::size_t>(v.size(), 255);
    // The room is checked for the count and text together, so the field is written whole or not at
    // all. A text of 300 characters is cut to 255 and needs 256 bytes.
    if (p.WriteRoom() < 1 + n)
        return;
    p.Write(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        p.Write(static_cast<std::uint8_t>(v[i]));
}

namespace {
// Each text costs two bytes for its length plus its characters. With a one-byte count, the list
// ab, c takes 1 + 4 + 3 = 8 bytes.
std::size_t ListSize(const std::vector<std::string>& v, std::size_t countWidth, std::size_t maxCount)
{
    std::size_t s = countWidth;
    const std::size_t n = std::min(v.size(), maxCount);
    for (std::size_t i = 0; i < n; ++i)
        s += 2 + v[i].size();
    return s;
}
}  // namespace

std::size_t StrList8::size(const type& v) { return ListSize(v, 1, 255); }
void StrList8::write(P& p, const type& v)
{
    const std::size_t n = std::min<std::size_t>(v.size(), 255);
    p.Write(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        p.WritePackedString(v[i]);
}

std::size_t StrList16::size(const type& v) { return ListSize(v, 2, 0xFFFF); }
void StrList16::write(P& p, const type& v)
{
    const std::size_t n = std::min<std::size_t>(v.size(), 0xFFFF);
    p.Write(static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        p.WritePackedString(v[i]);
}

void Arr16::write(P& p, const type& v)
{
    const std::size_t n = std::min<std::size_t>(v.size(), 0xFFFF);
    p.Write(static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        p.Write(v[i]);
}

// Record lists: the parallel containers must agree in length; the shortest one decides.
namespace {
// Lengths of 3, 3, 2 and 3 give two records, so no container is indexed past its end; the cap of
// 255 is what the one-byte count can hold.
std::size_t RecordCount27(const cRecordList27& v)
{
    return std::min({v.first.size(), v.second.size(), v.third.size(), v.texts.size(), std::size_t {255}});
}
std::size_t RecordCount22(const cRecordList22_15& v)
{
    return std::min({v.first.size(), v.second.size(), v.third.size(), v.texts.size(), std::size_t {255}});
}
}  // namespace

std::size_t Records27::size(const type& v)
{
    std::size_t s = 1;
    // The 8 is three 16-bit numbers plus the two-byte text length, so one record with the text abc
    // makes 1 + 11 = 12 bytes.
    for (std::size_t i = 0; i < RecordCount27(v); ++i)
        s += 8 + v.texts[i].size();
    return s;
}
void Records27::write(P& p, const type& v)
{
    const std::size_t n = RecordCount27(v);
    p.Write(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        p.Write(v.first[i]);
        p.Write(v.second[i]);
        p.Write(v.third[i]);
        p.WritePackedString(v.texts[i]);
    }
}
void Records27::read(P& p, type& v)
{
    std::uint8_t n = 0;
    p.Read(n);
    // All four containers get the same length, at most 255, which also discards what the caller
    // had in them.
    v.first.assign(n, 0);
    v.second.assign(n, 0);
    v.third.assign(n, 0);
    v.texts.assign(n, std::string());
    for (std::size_t i = 0; i < n; ++i) {
        p.Read(v.first[i]);
        p.Read(v.second[i]);
        p.Read(v.third[i]);
        p.ReadRequiredPackedString(v.texts[i], 2);
    }
}

std::size_t Records22_15::size(const type& v)
{
    std::size_t s = 1;
    for (std::size_t i = 0; i < RecordCount22(v); ++i)
        s += 8 + v.texts[i].size();
    return s;
}
void Records22_15::write(P& p, const type& v)
{
    const std::size_t n = RecordCount22(v);
    p.Write(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // The text leads the record here, whereas in Records27 it comes last; the two layouts
        // cannot be swapped.
        p.WritePackedString(v.texts[i]);
        p.Write(v.first[i]);
        p.Write(v.second[i]);
        p.Write(v.third[i]);
    }
}
void Records22_15::read(P& p, type& v)
{
    std::uint8_t n = 0;
    p.Read(n);
    v.texts.assign(n, std::string());
    v.first.assign(n, 0);
    v.second.assign(n, 0);
    v.third.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        p.ReadRequiredPackedString(v.texts[i], 2);
        p.Read(v.first[i]);
        p.Read(v.second[i]);
        p.Read(v.third[i]);
    }
}

std::size_t Records27_34::size(const type& v)
{
    std::size_t s = 4;
    // A record with a two-character text and three values takes 2 + 2 + 4 + 12 = 20 bytes, and the
    // list count adds 4.
    for (const auto& r : v)
        s += 2 + r.text.size() + 4 + 4 * r.values.size();
    return s;
}
void Records27_34::write(P& p, const type& v)
{
    p.Write(static_cast<std::uint32_t>(v.size()));
    for (const auto& r : v) {
        p.WritePackedString(r.text);
        p.Write(static_cast<std::uint32_t>(r.values.size()));
        for (auto x : r.values)
            p.Write(x);
    }
}
void Records27_34::read(P& p, type& v)
{
    std::uint32_t n = 0;
    p.Read(n);
    // Each record takes at least 6 bytes (text count and value count): a count the rest
    // of the unit cannot hold is refused before any storage is sized for it.
    if (static_cast<std::size_t>(n) > p.ReadLeft() / 6)
        throw std::runtime_error(kNotEnoughData);
    v.assign(n, cRecord27_34 {});
    for (auto& r : v) {
        p.ReadRequiredPackedString(r.text, 2);
        // The text may have used up the rest of the unit, so the four bytes of the value count are
        // checked for again in each record.
        if (p.ReadLeft() < 4)
            throw std::runtime_error(kNotEnoughData);
        p.ReadArray32(r.values);
    }
}

}  // namespace kind

}  // namespace owl_k5200
