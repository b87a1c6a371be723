// Stored formats: time values, CRC-32 and the table of contents.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "api/flash/FlashFormat.hpp"
#include "api/flash/FlashTableOfContents.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;
using namespace KVX_API::flash;
using namespace std::chrono;

namespace {
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int us = 0)
{
    auto days = sys_days(year {y} / mo / d);
    return system_clock::time_point(days) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}
}  // namespace

// Times are microseconds counted from a Julian day origin, with days starting at midnight. The
// first case is day 2440588 times 86400000000. In the second, 13:05:07 is 47107 seconds into the
// day.
TEST(FlashTime, GoldenValues)
{
    struct Case {
        system_clock::time_point t;
        std::int64_t value;
        const char* utcText;
    } cases[] = {
        {utc(1970, 1, 1, 0, 0, 0), 210866803200000000LL, "1970-Jan-01 00:00:00"},
        // Julian day 2457452 at 13:05:07.
        {utc(2016, 3, 4, 13, 5, 7), 2457452LL * 86400000000LL + 47107000000LL, "2016-Mar-04 13:05:07"},
        {utc(2016, 3, 4, 13, 5, 7, 123), 212323899907000123LL, "2016-Mar-04 13:05:07.000123"},
        {utc(1969, 12, 31, 23, 59, 59, 500000), 210866803199500000LL, "1969-Dec-31 23:59:59.500000"},
    };
    // The local text is compared with the UTC text below, which holds only while the zone is
    // pinned.
    kvx::test::ScopedUtc tz;
    for (const auto& c : cases) {
        EXPECT_EQ(toFlashTime(c.t), c.value) << c.utcText;
        EXPECT_EQ(fromFlashTime(c.value), c.t) << c.utcText;
        EXPECT_EQ(formatFlashTimeUtc(c.value), c.utcText);
        // The local form has whole seconds only.
        EXPECT_EQ(formatFlashTimeLocal(c.value), std::string(c.utcText).substr(0, 20));
    }
    // Half a second before 1970 gives -1, not 0: seconds round down rather than toward zero.
    EXPECT_EQ(flashTimeToUnixSeconds(210866803199500000LL), -1);
    EXPECT_EQ(formatFlashTimeUtc(kUnsetTime), "not-a-date-time");
}

// Stored times come from flash: any value converts without overflow, saturating where the
// system clock cannot follow.
TEST(FlashTime, ExtremeStoredTimesConvert)
{
    kvx::test::ScopedUtc tz;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Rounding down again: the minimum ends in 775808 microseconds, so its quotient goes from
    // -9223372036854 to -9223372036855 before the epoch offset is subtracted.
    EXPECT_EQ(flashTimeToUnixSeconds(kMin), -9223372036855LL - 210866803200LL);
    EXPECT_EQ(flashTimeToUnixSeconds(kMax), 9223372036854LL - 210866803200LL);
    // Neighbouring extremes map to the same time point, which shows clamping. The comparisons with
    // the epoch check that each end clamps in its own direction instead of wrapping round.
    EXPECT_EQ(fromFlashTime(kMin), fromFlashTime(kMin + 1));
    EXPECT_LT(fromFlashTime(kMin), fromFlashTime(kUnixEpoch));
    EXPECT_EQ(fromFlashTime(kMax), fromFlashTime(kMax - 1));
    EXPECT_GT(fromFlashTime(kMax), fromFlashTime(kUnixEpoch));
    for (std::int64_t v : {kMin, kMin + 1, kMax, std::int64_t {0}, std::int64_t {-1}}) {
        EXPECT_FALSE(formatFlashTimeUtc(v).empty()) << v;
        EXPECT_FALSE(formatFlashTimeLocal(v).empty()) << v;
    }
    // The fraction counts up from the rounded-down second: 1000000 - 775808 = 224192.
    EXPECT_EQ(formatFlashTimeUtc(kMin).substr(formatFlashTimeUtc(kMin).size() - 7), ".224192");
}

TEST(FlashTime, NowFollowsTheInjectedClock)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    clock.setSystemTime(utc(2016, 3, 4, 13, 5, 7));
    EXPECT_EQ(flashNow(), 212323899907000000LL);
    // Two seconds must add exactly 2000000 to the stored value.
    clock.advance(seconds(2));
    EXPECT_EQ(flashNow(), 212323899909000000LL);
}

TEST(FlashFormat, Crc32IsTheZipChecksumStartingFromZero)
{
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    // With no input, the usual initial and final inversions of CRC-32 cancel out, leaving zero.
    EXPECT_EQ(crc32("", 0), 0u);
}

TEST(FlashFormat, NamesCompareWithoutCase)
{
    EXPECT_TRUE(namesEqual("nj_refOscCC.bin", "NJ_REFOSCCC.BIN"));
    // A name that is only a prefix of the other must not match.
    EXPECT_FALSE(namesEqual("a.bin", "a.bi"));
    EXPECT_EQ(toLowerAscii("AbC~RF"), "abc~rf");
}

TEST(FlashTableOfContents, SerialisesByteExactAndRoundTrips)
{
    FlashTableOfContents toc;
    // The 300 byte file fills two 256 byte pages, so the second file starts at page 2. This entry
    // is added dirty to show that Serialize clears the flag.
    toc.AddEntry(0x0102030405060708LL, 300, 0xAABBCCDDu, "first.bin", 0, true);
    toc.AddEntry(kUnixEpoch, 1, 0x11223344u, "Second.CSV", 2, false);
    std::uint8_t buf[kTableAreaBytes];
    std::uint32_t length = 0, crc = 0;
    toc.Serialize(buf, length, crc);
    // Each record takes 56 bytes: 24 of numeric fields, then a 32 byte name. Two records make 112,
    // and the CRC covers just those bytes, not the filler after them.
    EXPECT_EQ(length, 112u);
    EXPECT_EQ(crc, crc32(buf, 112));
    EXPECT_EQ(toc.Entry(1)->dirty, 0u);  // cleared in memory too

    // Numbers are stored low byte first, so 300, or 0x12C, becomes 2C 01 00 00.
    const std::uint8_t entry0[24] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // time
                                     0x00, 0x00, 0x00, 0x00,  // first page
                                     0x2C, 0x01, 0x00, 0x00,  // size 300
                                     0xDD, 0xCC, 0xBB, 0xAA,  // CRC
                                     0x00, 0x00, 0x00, 0x00};  // dirty
    EXPECT_EQ(std::memcmp(buf, entry0, 24), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(buf + 24), "first.bin");
    EXPECT_EQ(buf[24 + 9], 0);  // name padded with zeros, not 0xFF
    EXPECT_EQ(buf[24 + 31], 0);
    // Offset 56 is the start of the second record, and its first page field lies 8 bytes in.
    EXPECT_EQ(getU32(buf + 56 + 8), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(buf + 56 + 24), "Second.CSV");
    // The unused rest of the area keeps the erased value.
    for (std::size_t i = 112; i < kTableAreaBytes; ++i)
        ASSERT_EQ(buf[i], 0xFF) << i;

    FlashTableOfContents back;
    ASSERT_TRUE(back.Deserialize(buf, length));
    ASSERT_EQ(back.Count(), 2u);
    // Entries are numbered from 1, which leaves 0 free for FindIndex to report a missing name.
    EXPECT_EQ(back.Entry(1)->time, 0x0102030405060708LL);
    EXPECT_EQ(back.Entry(1)->size, 300u);
    EXPECT_EQ(back.Entry(2)->crc, 0x11223344u);
    std::uint8_t again[kTableAreaBytes];
    back.Serialize(again, length, crc);
    // Comparing the whole area checks the filler as well as the records.
    EXPECT_EQ(std::memcmp(buf, again, sizeof buf), 0);

    EXPECT_EQ(back.FindIndex("SECOND.csv"), 2u);
    EXPECT_EQ(back.FindIndex("third"), 0u);
    EXPECT_TRUE(back.RemoveEntry("FIRST.BIN"));
    EXPECT_EQ(back.Count(), 1u);
}

TEST(FlashTableOfContents, RefusesHostileTables)
{
    std::uint8_t buf[kTableAreaBytes + 64];
    std::memset(buf, 'A', sizeof buf);  // names without a terminator
    FlashTableOfContents toc;
    // The odd lengths are not whole multiples of 56. 69 records do divide evenly, but exceed the
    // 68 accepted below. The largest value goes far past the buffer, so the length has to be
    // rejected before any record is read.
    for (std::uint32_t bad : {57u, 55u, 113u, 69u * 56u, kTableAreaBytes, 0xFFFFFFFFu}) {
        EXPECT_FALSE(toc.Deserialize(buf, bad)) << bad;
        EXPECT_EQ(toc.Count(), 0u);
    }
    ASSERT_TRUE(toc.Deserialize(buf, 68 * 56));
    EXPECT_EQ(toc.Count(), 68u);
    // All 32 name bytes were 'A'; the last one is replaced by zero, leaving 31 characters.
    EXPECT_EQ(std::strlen(toc.Entry(68)->name), 31u);  // forced terminator
    // The stored flag bytes were 0x41 each, yet the loaded entry reports zero.
    EXPECT_EQ(toc.Entry(1)->dirty, 0u);  // a stored table has no dirty files
    // Zero length is a valid empty table, and loading it drops the 68 entries held before.
    EXPECT_TRUE(toc.Deserialize(buf, 0));
    EXPECT_EQ(toc.Count(), 0u);
}

TEST(FlashTableOfContents, ListsFilesAndRefusesASmallBuffer)
{
    kvx::test::ScopedRoot root;
    kvx::test::ScopedUtc tz;
    FlashTableOfContents toc;
    toc.AddEntry(212323899907000000LL, 300, 1, "a.bin", 0, false);
    toc.AddEntry(212323899907000000LL, 5, 2, "b.csv", 2, false);
    char text[200] = "prefix\n";
    // The list is appended after text already in the buffer, so the buffer must hold a terminated
    // string beforehand. The total is 300 + 5 = 305.
    ASSERT_EQ(toc.GetFileList(text, sizeof text), noError);
    EXPECT_STREQ(text, "prefix\n2016-Mar-04 13:05:07|300|a.bin\n2016-Mar-04 13:05:07|5|b.csv\n\n\nFiles: 2 (305 bytes");
    std::size_t need = std::strlen(text);
    char small[200] = "";
    // The 7 removes the length of the prefix, which small does not contain. The size passed is
    // therefore the listed text plus one byte for the terminator, and it is still refused.
    EXPECT_EQ(toc.GetFileList(small, static_cast<std::uint32_t>(need - 7 + 1)), errorBufferLengthTooSmall);
    EXPECT_EQ(toc.GetFileList(small, 0), errorBufferLengthTooSmall);
}
