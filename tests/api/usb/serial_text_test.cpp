// Bounded UTF-8 copies of device text into fixed slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/usb/SerialText.hpp"

namespace {

struct Case {
    const wchar_t* text;
    std::size_t slot;
    const char* expect;
};

TEST(UsbSerialText, CutsAtCharacterBoundaryAndTerminates)
{
    const Case cases[] = {
        {L"B012345", 100, "B012345"},
        {L"B012345", 4, "B01"},
        {L"", 1, ""},
        {L"\u00e9\u00e9", 4, "\xc3\xa9"},  // the second two-byte character does not fit
        {L"\u00e9\u00e9", 5, "\xc3\xa9\xc3\xa9"},
        {L"a\u20ac", 4, "a"},  // three-byte character needs 4 bytes + NUL
        {L"a\u20ac", 5, "a\xe2\x82\xac"},
        {L"\U0001F600x", 5, "\xf0\x9f\x98\x80"},
        {L"\U0001F600x", 4, ""},
    };
    for (const auto& c : cases) {
        char buf[128];
        std::memset(buf, 'Z', sizeof buf);
        const std::size_t n = KVX_API::copyUtf8Bounded(c.text, buf, c.slot);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(n, std::strlen(c.expect));
        // Nothing written past the slot.
        EXPECT_EQ(buf[c.slot], 'Z');
    }
}

TEST(UsbSerialText, FillsAHundredByteSlotWithoutOverflow)
{
    // 60 two-byte characters are 120 bytes of UTF-8: the copy must stop at 98 bytes.
    std::wstring text(60, L'\u00fc');
    char slot[101];
    slot[100] = 'Z';
    const std::size_t n = KVX_API::copyUtf8Bounded(text, slot, 100);
    EXPECT_EQ(n, 98u);
    EXPECT_EQ(slot[98], '\0');
    EXPECT_EQ(slot[100], 'Z');
}

TEST(UsbSerialText, InvalidCodePointsAndNullSlot)
{
    std::wstring bad;
    bad.push_back(static_cast<wchar_t>(0xD800));
    bad.push_back(static_cast<wchar_t>(0x110000));
    EXPECT_EQ(KVX_API::toUtf8(bad), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(KVX_API::copyUtf8Bounded(L"abc", nullptr, 10), 0u);
    char c = 'Z';
    EXPECT_EQ(KVX_API::copyUtf8Bounded(L"abc", &c, 0), 0u);
    EXPECT_EQ(c, 'Z');
}

}  // namespace
