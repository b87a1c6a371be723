/*
 * Checks CRC-32 against the standard check value and against zlib, then converts strings between
 * UTF-8 and wide characters in both directions. The checksum is a running value: the result for
 * one piece is passed in as the start of the next, beginning with 0. The conversion tests pair
 * valid text on both sides of the encoding length limits with malformed input that must raise a
 * range error.
 */
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolbelt/Checksum.hpp"
#include "toolbelt/StringConversions.hpp"

namespace {

TEST(Checksum, StandardCheckValueWholeAndChained)
{
    const std::string digits = "123456789";
    EXPECT_EQ(Checksum::ComputeCRC32(9, digits.data(), 0), 0xCBF43926u);
    // The first 4 digits give a running value, and the other 5 continue from it to the same result
    // as the whole text.
    const std::uint32_t head = Checksum::ComputeCRC32(4, digits.data(), 0);
    EXPECT_EQ(Checksum::ComputeCRC32(5, digits.data() + 4, head), 0xCBF43926u);
    // Nothing to add leaves a running checksum as it is, even without a buffer.
    EXPECT_EQ(Checksum::ComputeCRC32(0, digits.data(), head), head);
    EXPECT_EQ(Checksum::ComputeCRC32(7, nullptr, head), head);
}

TEST(Checksum, AgreesWithZlibOnRandomDataInAnyPieces)
{
    // The fixed seed repeats the same data, so a failing round can be run again.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 20; ++round) {
        std::vector<unsigned char> data(std::uniform_int_distribution<std::size_t>(1, 70000)(rng));
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        const auto expected = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        EXPECT_EQ(Checksum::ComputeCRC32(static_cast<std::uint32_t>(data.size()), data.data(), 0), expected);

        std::uint32_t crc = 0;
        std::size_t pos = 0;
        while (pos < data.size()) {
            // A piece may be 0 bytes long, which must leave the checksum unchanged; the minimum
            // keeps the last piece inside the data.
            const std::size_t n = std::min(data.size() - pos, std::uniform_int_distribution<std::size_t>(0, 5000)(rng));
            crc = Checksum::ComputeCRC32(static_cast<std::uint32_t>(n), data.data() + pos, crc);
            pos += n;
        }
        EXPECT_EQ(crc, expected) << "round " << round;
    }
}

struct Pair {
    std::string utf8;
    std::wstring wide;
};

TEST(StringConversions, ConvertsBothWaysOneWideCharacterPerCodePoint)
{
    // The entries sit at the limits where the UTF-8 length changes: 7F and 80, 7FF and 800, FFFF
    // and 10000, and the maximum 10FFFF. For example, E2 82 AC carries the bits 2, 02 and 2C,
    // which join to 20AC. The explicit length of 3 keeps the text after an embedded NUL.
    const Pair table[] = {
        {"", L""},
        {"plain ASCII 0123", L"plain ASCII 0123"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\x7F", L"\x7F"},
        {"\xC2\x80", L"\x80"},
        {"\xC3\xA9t\xC3\xA9", L"\xE9t\xE9"},
        {"\xDF\xBF", L"\x7FF"},
        {"\xE0\xA0\x80", L"\x800"},
        {"\xE2\x82\xAC 5", L"\x20AC 5"},
        {"\xEF\xBF\xBF", L"\xFFFF"},
        {"\xF0\x90\x80\x80", L"\x10000"},
        {"\xF0\x9D\x84\x9E", L"\x1D11E"},
        {"\xF4\x8F\xBF\xBF", L"\x10FFFF"},
        {"C:\\temp\\\xE6\x97\xA5\xE6\x9C\xAC.txt", L"C:\\temp\\\x65E5\x672C.txt"},
    };
    for (const auto& p : table) {
        EXPECT_EQ(string2wstring(p.utf8), p.wide) << p.utf8;
        EXPECT_EQ(wstring2string(p.wide), p.utf8) << p.utf8;
    }
    // Four bytes become one wide character, not a surrogate pair.
    EXPECT_EQ(string2wstring("\xF0\x9D\x84\x9E").size(), 1u);
}

template <typename F> void expectBadConversion(F&& f, const std::string& label)
{
    try {
        f();
        ADD_FAILURE() << "no error for " << label;
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion") << label;
    }
}

TEST(StringConversions, MalformedInputRaisesBadConversion)
{
    const std::string badUtf8[] = {
        "\x80",  // continuation without a lead byte
        "ok\xBF",  // stray continuation at the end
        "\xC3",  // truncated two-byte sequence
        "\xE2\x82",  // truncated three-byte sequence
        "\xF0\x9D\x84",  // truncated four-byte sequence
        "\xC3\x28",  // lead byte followed by ASCII
        "\xC0\x80",  // overlong NUL
        "\xC1\xBF",  // overlong two-byte form
        "\xE0\x80\xAF",  // overlong three-byte form
        "\xF0\x80\x80\x80",  // overlong four-byte form
        "\xED\xA0\x80",  // encoded high surrogate
        "\xED\xBF\xBF",  // encoded low surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFE",
        "\xFF",
    };
    for (const auto& s : badUtf8) {
        std::string hex;
        // The label lists byte values in decimal, such as "195 40 " for C3 28, so a failure
        // message does not contain the malformed text itself.
        for (unsigned char c : s)
            hex += std::to_string(c) + " ";
        expectBadConversion([&] { (void)string2wstring(s); }, hex);
    }
    // The two ends of the surrogate range, the first value above 10FFFF, and -1.
    const wchar_t badWide[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                               static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    for (const wchar_t w : badWide) {
        // A valid character comes first, so the error must also be found after the start.
        const std::wstring s = std::wstring(L"x") + w;
        expectBadConversion([&] { (void)wstring2string(s); }, std::to_string(static_cast<long>(w)));
    }
}

}  // namespace
