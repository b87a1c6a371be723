// Block layout, line format, delta field, error lines and formatting failures.
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "tests/toolbelt/log/log_fixture.hpp"

using namespace KVX_API;
using logtest::RawBlock;

namespace {
// The field that follows the timestamp, for example "{1234}" for process 1234.
std::string pidText()
{
    std::string s(1, '{');
    s += std::to_string(::getpid());
    s += '}';
    return s;
}

// Passes a format past the compiler's format check.
void logUnchecked(GlobalLogger& log, std::uint64_t mask, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log.logMessageV(mask, format, args);
    va_end(args);
}
}  // namespace

TEST_F(LogTest, NewBlockMatchesTheOffsetTable)
{
    // Maps the same block the logger uses, so values read here are the live ones and later changes
    // through log_ show up without remapping.
    RawBlock b;
    EXPECT_EQ(b.get<std::uint32_t>(0), 1u);  // marker
    EXPECT_EQ(b.get<std::uint64_t>(8), 0x7219u);  // current log mask
    EXPECT_EQ(b.get<std::uint64_t>(16), 0x1u);  // current option mask
    // With the 16384 header bytes before it, the ring makes a block of 10485760 bytes, exactly 10
    // MiB.
    EXPECT_EQ(b.get<std::int32_t>(44), 10469376);  // ring size
    EXPECT_EQ(b.get<std::uint8_t>(48), 0);  // wrapped
    EXPECT_EQ(b.get<std::int32_t>(52), 0);  // read position
    EXPECT_EQ(b.get<std::uint64_t>(64),  // base steady time
              static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steadyNow().time_since_epoch()).count()));
    // 2026-03-05 07:08:09 UTC is second 1772694489; the fixture's 123456 microseconds follow as
    // the last six digits.
    EXPECT_EQ(b.get<std::uint64_t>(72), 1772694489123456u);  // base wall time, us since 1970
    EXPECT_EQ(b.get<std::uint64_t>(80), 1772694489123456u);  // last line: "Logger initialized"
    EXPECT_EQ(b.get<std::uint32_t>(88), 1u);  // lines
    EXPECT_EQ(b.get<std::uint32_t>(92), 0u);  // errors
    // The second and its date text are kept as a pair, so lines within one second can share the
    // text. Both must change together.
    EXPECT_EQ(b.get<std::uint64_t>(400), 1772694489u);  // cached second
    EXPECT_EQ(b.text(408, 32), "2026-Mar-05 07:08:09");  // its date text
    EXPECT_EQ(b.text(3696, 40), "3.13.0087.0");
    EXPECT_EQ(b.get<std::uint32_t>(3736), 26u);
    // Names sit in 300 slots of 40 bytes starting at 3740, so slot 63 is at 6260 and the table
    // ends at 15740. A number without a name, such as 48, has an empty slot.
    EXPECT_EQ(b.text(3740 + 40 * 0, 40), "LOG_ERROR");
    EXPECT_EQ(b.text(3740 + 40 * 63, 40), "LOG_SLEEP");
    EXPECT_EQ(b.text(3740 + 40 * 48, 40), "");
    EXPECT_EQ(b.text(3740 + 40 * 124, 40), "DUMP_LOG_ON_RETRY_STATUS_0");
    EXPECT_EQ(b.text(3740 + 40 * 163, 40), "OPT_LO1REF_MANUAL_CTRL");
    EXPECT_EQ(b.text(3740 + 40 * 236, 40), "LOG_TIMING");
    // The default masks are stored apart from the current ones at 8 and 16; a new block starts
    // with both pairs equal.
    EXPECT_EQ(b.get<std::uint64_t>(15744), 0x7219u);
    EXPECT_EQ(b.get<std::uint64_t>(15752), 0x1u);

    // The first line has no earlier one to measure from, so its delta field shows the fixed text
    // "+interval".
    std::string first = "[2026-Mar-05 07:08:09.123456]" + pidText() + "[+interval]Logger initialized\n";
    // The write position counts from the start of the ring, not of the block, so after one line it
    // equals that line's length.
    EXPECT_EQ(b.get<std::int32_t>(40), static_cast<std::int32_t>(first.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes()) + 16384, first.size()), first);

    // Reserved ranges stay zero.
    struct Range {
        // Half-open ranges: "to" is the first offset that is in use again.
        std::size_t from, to;
    } reserved[] = {{4, 8}, {24, 40}, {49, 52}, {60, 64}, {396, 400}, {440, 3696}, {15740, 15744}, {15760, 16384}};
    for (auto r : reserved)
        for (std::size_t i = r.from; i < r.to; ++i)
            ASSERT_EQ(b.bytes()[i], 0) << "offset " << i;

    // Mask changes land at their offsets.
    log_->setCurrentLogMask(0x123456789ABCDEF0ull);
    log_->setCurrentOptionMask(0x0FEDCBA987654321ull);
    EXPECT_EQ(b.get<std::uint64_t>(8), 0x123456789ABCDEF0ull);
    EXPECT_EQ(b.get<std::uint64_t>(16), 0x0FEDCBA987654321ull);
    // Setting the current mask leaves the stored default alone.
    EXPECT_EQ(b.get<std::uint64_t>(15744), 0x7219u);
}

TEST_F(LogTest, LineFormatWithMicrosecondsPidAndMessage)
{
    // 09.123456 plus 0.877000 crosses into the next second, which forces the cached second and its
    // date text to be renewed.
    advanceUs(877000);  // 07:08:10.000456
    log_->logMessage(LOG_MESSAGE, "-cDataManager::SetCenterFreq(cf = %f MHz)", 1500.0);
    EXPECT_EQ(lastLine(),
              "[2026-Mar-05 07:08:10.000456]" + pidText() +
                  "[877.000ms]-cDataManager::SetCenterFreq(cf = 1500.000000 MHz)");
    RawBlock b;
    EXPECT_EQ(b.text(408, 32), "2026-Mar-05 07:08:10");
    EXPECT_EQ(b.get<std::uint64_t>(400), 1772694490u);

    // Without the delta option there is no delta field.
    log_->setCurrentOptionMask(0);
    log_->logMessage(LOG_MESSAGE, "plain");
    EXPECT_EQ(lastLine(), "[2026-Mar-05 07:08:10.000456]" + pidText() + "plain");
}

// Time advances before each line and the delta runs from the line before, so each case stands
// alone although the clock keeps adding up. The unit grows with the value: 999999 us is still
// milliseconds, 119 s still seconds, 120 s becomes 2.000 minutes, and 365 days no longer has a
// number.
TEST_F(LogTest, DeltaFieldForms)
{
    struct Case {
        long long us;
        const char* field;
    } cases[] = {
        {0, "[  0.000ms]"},
        {999, "[  0.999ms]"},
        {1000, "[  1.000ms]"},
        {999999, "[999.999ms]"},
        {1000000, "[  1.000s ]"},
        {119000000, "[119.000s ]"},
        {120000000, "[  2.000m ]"},
        {2LL * 3600000000LL, "[  2.000h ]"},
        {3LL * 86400000000LL, "[  3.000d ]"},
        {364LL * 86400000000LL, "[364.000d ]"},
        {365LL * 86400000000LL, "[+interval]"},
    };
    for (const auto& c : cases) {
        advanceUs(c.us);
        log_->logMessage(LOG_MESSAGE, "x");
        std::string l = lastLine();
        // The process field in front and the message behind pin both edges of the delta field, so
        // a wrong width fails too.
        EXPECT_NE(l.find(pidText() + c.field + "x"), std::string::npos) << c.us << ": " << l;
    }
}

TEST_F(LogTest, LineStampedBeforeALaterOneShowsANegativeDelta)
{
    RawBlock b;
    // Offset 80 holds the time of the last line, from which the next delta is taken.
    std::uint64_t last = b.get<std::uint64_t>(80);
    // The clock has not moved since that line, so the difference is exactly -2500 us, shown as
    // -2.500ms.
    b.put<std::uint64_t>(80, last + 2500);  // another process wrote a line 2.5 ms "later"
    log_->logMessage(LOG_MESSAGE, "late");
    EXPECT_NE(lastLine().find("[ -2.500ms]late"), std::string::npos) << lastLine();
    // Too far in the future for the field: a fixed marker rather than a cut number.
    b.put<std::uint64_t>(80, last + 1000000000000000ull);
    log_->logMessage(LOG_MESSAGE, "later");
    EXPECT_NE(lastLine().find("[-interval]later"), std::string::npos) << lastLine();
}

TEST_F(LogTest, ErrorLinesCarryTheApiSuffixAndBecomeTheLastError)
{
    // LOG_ERROR makes this an error line even when combined with another category bit.
    log_->logMessage(LOG_ERROR | LOG_HW, "cHW::Tune failed %d", 302);
    std::string line = lastLine();
    EXPECT_NE(line.find("cHW::Tune failed 302, API: 3.13.0087.0"), std::string::npos) << line;
    // ", API: " has 7 characters and the version 11, hence the 18.
    EXPECT_EQ(line.substr(line.size() - 18), ", API: 3.13.0087.0");
    std::uint32_t lines = 0, errors = 0, version = 0;
    char last[300];
    ASSERT_TRUE(log_->getLogStats(&lines, &errors, last, sizeof last, &version));
    // "Logger initialized" is the other line.
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(version, 26u);
    EXPECT_EQ(std::string(last), line + "\n");  // a short line keeps its line feed

    // A long error line is kept to 299 characters; a small buffer gets a terminated prefix.
    log_->logMessage(LOG_ERROR, "%s", std::string(500, 'e').c_str());
    ASSERT_TRUE(log_->getLogStats(&lines, &errors, last, sizeof last, nullptr));
    // The 300-byte buffer holds 299 characters and the terminator. The cut falls inside the run of
    // 'e', so neither the suffix nor the line feed is kept.
    EXPECT_EQ(std::string(last), lastLine().substr(0, 299));
    EXPECT_EQ(errors, 2u);
    char small[8];
    // Null outputs are skipped, so a caller can ask for a single statistic.
    ASSERT_TRUE(log_->getLogStats(nullptr, nullptr, small, sizeof small, nullptr));
    EXPECT_EQ(std::string(small), lastLine().substr(0, 7));
}

TEST_F(LogTest, MessageTooLongBecomesTheFormattingErrorLine)
{
    // 4015 characters is the longest message that is written as given; one more replaces the whole
    // message instead of cutting it.
    std::string fits(4015, 'a');
    log_->logMessage(LOG_MESSAGE, "%s", fits.c_str());
    EXPECT_EQ(logtest::messageOf(lastLine()), fits);

    std::string tooLong(4016, 'b');
    // The mask has a bit in its upper half to show that the error line prints the halves
    // separately, upper first. rc is the length the message would have had.
    log_->logMessage(0x0000000100000008ull, "%s", tooLong.c_str());
    std::string expected = "*** LOG MESSAGE FORMATTING ERROR (rc=4016, mask=0x00000001:00000008) ***, API: 3.13.0087.0";
    EXPECT_EQ(logtest::messageOf(lastLine()), expected);
    std::uint32_t errors = 0;
    char last[300];
    ASSERT_TRUE(log_->getLogStats(nullptr, &errors, last, sizeof last, nullptr));
    // The mask passed in lacks LOG_ERROR, yet the replacement line counts as an error and becomes
    // the last one.
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(std::string(last), lastLine() + "\n");

    // A null format must not reach the formatter; it takes the same error path with rc=-1.
    logUnchecked(*log_, LOG_MESSAGE, nullptr);
    EXPECT_NE(lastLine().find("FORMATTING ERROR (rc=-1, mask=0x00000000:00000008)"), std::string::npos);
}

// The suffix comes on top of the message limit: 4015 + 18 = 4033 characters, plus the fields in
// front and the line feed, must still fit the line buffer uncut.
TEST_F(LogTest, LongestMessageMakesAWholeLine)
{
    log_->logMessage(LOG_ERROR, "%s", std::string(4015, 'z').c_str());
    std::string text = logtest::allText(*log_);
    ASSERT_EQ(text.back(), '\n');
    std::string expected(4015, 'z');
    expected += ", API: 3.13.0087.0";
    EXPECT_EQ(logtest::messageOf(logtest::lines(text).back()), expected);
}
