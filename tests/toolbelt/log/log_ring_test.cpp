// Ring wrap, dumps, reset, mapped bits and names, and the failure paths of the log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/toolbelt/log/log_fixture.hpp"
#include "platform/notice.hpp"
#include "platform/settings.hpp"
#include "tests/support/text_file.hpp"

using namespace KVX_API;
using logtest::RawBlock;
namespace fs = std::filesystem;

namespace {
constexpr std::int32_t kRing = GlobalLogger::kRingSize;

// Fills the ring data with text lines, as a ring that has run full would hold.
void fillRing(RawBlock& b)
{
    char* ring = reinterpret_cast<char*>(b.bytes()) + GlobalLogger::kHeaderSize;
    // Lines of 100 bytes, each ending in a line feed at index 99, 199 and so on. The ring size is
    // not a multiple of 100, so the last 76 bytes hold no line feed.
    for (std::int32_t i = 0; i < kRing; ++i)
        ring[i] = (i % 100 == 99) ? '\n' : 'f';
}

}  // namespace

TEST_F(LogTest, LineEndingExactlyAtTheRingEndWrapsToZero)
{
    // Same clock, same message: every line has the same length.
    log_->logMessage(LOG_MESSAGE, "fixed length line");
    // Positions are planted directly in the block, because reaching the ring's end with real lines
    // would take megabytes of text.
    RawBlock b;
    std::int32_t before = b.writePos();
    log_->logMessage(LOG_MESSAGE, "fixed length line");
    // The write position moves by the full stored length, line feed included. Both lines show a
    // delta of 0.000ms, as the clock stands still, so the length can be reused below.
    std::int32_t len = b.writePos() - before;
    std::string line = lastLine() + "\n";
    ASSERT_EQ(static_cast<std::int32_t>(line.size()), len);

    fillRing(b);
    // Leaves room for exactly one more line.
    b.put<std::int32_t>(40, kRing - len);
    log_->logMessage(LOG_MESSAGE, "fixed length line");
    // The position becomes 0 rather than the ring size, and the wrapped flag marks the bytes from
    // there on as older text to be read first.
    EXPECT_EQ(b.writePos(), 0);
    EXPECT_EQ(b.wrapped(), 1);
    std::string text = logtest::allText(*log_);
    EXPECT_EQ(static_cast<std::int32_t>(text.size()), kRing);  // the whole ring
    EXPECT_EQ(b.get<std::int32_t>(56), kRing);  // bytes delivered
    // Reading begins at the oldest byte, here index 0, so the newest line closes the text.
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
}

TEST_F(LogTest, LineCrossingTheRingEndIsSplitAndReadBackWhole)
{
    RawBlock b;
    fillRing(b);
    // This is the byte just before the write position. Without it the older text would end in a
    // partial line and run into the new one.
    b.bytes()[GlobalLogger::kHeaderSize + kRing - 11] = '\n';  // older text ends with a line
    // Ten bytes remain before the end: the line's first 10 go there and the rest starts again at
    // 0.
    b.put<std::int32_t>(40, kRing - 10);
    log_->logMessage(LOG_MESSAGE, "crossing the end of the ring");
    std::string line = lastLine() + "\n";
    EXPECT_EQ(b.wrapped(), 1);
    // For a line of 70 bytes this would be 60.
    EXPECT_EQ(b.writePos(), static_cast<std::int32_t>(line.size()) - 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes()) + 16384 + kRing - 10, 10), line.substr(0, 10));
    std::string text = logtest::allText(*log_);
    EXPECT_EQ(b.get<std::int32_t>(52), b.writePos());  // read starts at the oldest byte
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
}

TEST_F(LogTest, FullRingKeepsTheNewestLines)
{
    std::string payload(3000, 'p');
    // 3489 + 50 = 3539 lines. Their payloads alone take 10617000 bytes, more than the 10469376 of
    // the ring, so it wraps whatever the length of the process id.
    int count = kRing / 3000 + 50;
    for (int i = 0; i < count; ++i)
        log_->logMessage(LOG_MESSAGE, "%06d %s", i, payload.c_str());
    RawBlock b;
    EXPECT_EQ(b.wrapped(), 1);
    std::string text = logtest::allText(*log_);
    // A wrapped ring is delivered in full, even though its oldest line may have lost its
    // beginning.
    EXPECT_EQ(static_cast<std::int32_t>(text.size()), kRing);
    char last[32];
    std::snprintf(last, sizeof last, "%06d ", count - 1);
    EXPECT_EQ(logtest::messageOf(logtest::lines(text).back()), last + payload);
    // The oldest lines are gone.
    EXPECT_EQ(text.find("000000 p"), std::string::npos);

    // A hundred short lines exceed 5000 bytes together, so the tail copied below contains none of
    // the long ones.
    for (int i = 0; i < 100; ++i)
        log_->logMessage(LOG_MESSAGE, "short %d", i);
    // Filled with 'x' so that a missing terminator would show.
    std::vector<char> buf(5000, 'x');
    log_->dumpLogData(buf.data(), static_cast<int>(buf.size()));
    std::string tail(buf.data());
    // One byte is kept for the terminator.
    EXPECT_LE(tail.size(), 4999u);
    // Moving the start to a line boundary may drop at most 200 bytes, which sets the lower limit.
    EXPECT_GT(tail.size(), 4999u - 200u);
    auto l = logtest::lines(tail);
    EXPECT_EQ(logtest::messageOf(l.back()), "short 99");
    EXPECT_EQ(l.front().rfind("[2026-Mar-05", 0), 0u);  // starts at a line
    std::uint32_t lines = 0;
    ASSERT_TRUE(log_->getLogStats(&lines, nullptr, nullptr, 0, nullptr));
    // "Logger initialized" and the 100 short lines come on top. Lines that were overwritten still
    // count.
    EXPECT_EQ(lines, static_cast<std::uint32_t>(count + 101));
}

TEST_F(LogTest, DumpLogDataRules)
{
    std::vector<char> buf(2000, 'x');
    // 1000 is the smallest size accepted; below it not even a terminator is written.
    log_->dumpLogData(buf.data(), 999);  // too small: untouched
    EXPECT_EQ(buf[0], 'x');
    // A null buffer must be ignored even with a valid size.
    log_->dumpLogData(nullptr, 5000);

    log_->setCurrentLogMask(LOG_ERROR);  // no "Logger reset" line
    log_->resetLog();
    log_->dumpLogData(buf.data(), 1000);
    EXPECT_EQ(buf[0], '\0');  // empty ring

    // No line feed among the first 200 bytes of the tail: skip exactly 200 bytes.
    std::string big(3000, 'q');
    // Written although the current mask holds only LOG_ERROR: logMessage does not test the mask,
    // its callers do.
    log_->logMessage(LOG_MESSAGE, "%s", big.c_str());
    std::string text = logtest::allText(*log_);
    log_->dumpLogData(buf.data(), 1000);
    // The window is the last 999 bytes, all from the run of 'q' except the line feed at its end.
    // Dropping 200 leaves 799 bytes, and the search for a line start stops there rather than
    // discarding the whole line.
    EXPECT_EQ(std::string(buf.data()), text.substr(text.size() - 999 + 200));

    // Otherwise the copy starts just after the first line feed.
    log_->logMessage(LOG_MESSAGE, "%s", std::string(800, 'r').c_str());
    log_->logMessage(LOG_MESSAGE, "short");
    text = logtest::allText(*log_);
    log_->dumpLogData(buf.data(), 1000);
    std::string got(buf.data());
    std::string window = text.substr(text.size() - 999);
    EXPECT_EQ(got, window.substr(window.find('\n') + 1));
    EXPECT_EQ(logtest::messageOf(logtest::lines(got).front()), std::string(800, 'r'));

    // A buffer that holds everything gets everything.
    std::vector<char> whole(text.size() + 1);
    log_->dumpLogData(whole.data(), static_cast<int>(whole.size()) < 1000 ? 1000 : static_cast<int>(whole.size()));
    EXPECT_EQ(std::string(whole.data()), text);
}

TEST_F(LogTest, DamagedRingStateDoesNotEscapeTheRing)
{
    RawBlock b;
    // One value below the ring, one just past its end and the largest int, which would overflow if
    // a line length were added to it unchecked.
    for (std::int32_t pos : {-5, kRing + 1, 0x7FFFFFFF}) {
        // Offset 40 is the write position. It lies in shared memory, so a writer has to check it
        // before using it as an index.
        b.put<std::int32_t>(40, pos);
        log_->logMessage(LOG_MESSAGE, "after damage");
        EXPECT_EQ(logtest::messageOf(lastLine()), "after damage");
        EXPECT_GE(b.writePos(), 0);
        EXPECT_LE(b.writePos(), kRing);
    }
    b.put<std::int32_t>(44, 77);  // ring size
    log_->logMessage(LOG_MESSAGE, "size repaired");
    // The next write restores the size from the constant instead of relying on the stored value.
    EXPECT_EQ(b.get<std::int32_t>(44), kRing);
    EXPECT_EQ(logtest::messageOf(lastLine()), "size repaired");
}

TEST_F(LogTest, ResetEmptiesRingAndStatisticsButKeepsMasks)
{
    // Both masks differ from their defaults, so a reset that restored them would show.
    log_->setCurrentLogMask(0x7219 | LOG_HW);
    log_->setCurrentOptionMask(0x5);
    log_->logMessage(LOG_ERROR, "boom");
    log_->resetLog();
    // Nonzero starting values prove that the call really stores its zeros.
    std::uint32_t lines = 9, errors = 9, version = 0;
    char last[300];
    ASSERT_TRUE(log_->getLogStats(&lines, &errors, last, sizeof last, &version));
    EXPECT_EQ(lines, 1u);  // "Logger reset"
    EXPECT_EQ(errors, 0u);
    EXPECT_STREQ(last, "");
    EXPECT_EQ(version, 26u);
    auto l = logtest::lines(logtest::allText(*log_));
    ASSERT_EQ(l.size(), 1u);
    // Option 0x5 keeps bit 0, so the delta field is present, but the time of the last line was
    // cleared and there is nothing to measure from.
    EXPECT_NE(l[0].find("[+interval]Logger reset"), std::string::npos) << l[0];
    EXPECT_EQ(log_->getCurrentLogMask(), 0x7219 | LOG_HW);
    EXPECT_EQ(log_->getCurrentOptionMask(), 0x5u);

    // The counterpart to the reset: this restores both masks, the option mask included.
    log_->setDefaultLogMask();
    EXPECT_EQ(log_->getCurrentLogMask(), 0x7219u);
    EXPECT_EQ(log_->getCurrentOptionMask(), 0x1u);
}

TEST_F(LogTest, MaskTestsFollowChangesFromAnyLogger)
{
    GlobalLogger other;
    // True when at least one of the given bits is set: LOG_ERROR is in the default mask, LOG_HW is
    // not, as the next check shows.
    EXPECT_TRUE(log_->isSetCurrentLogMask(LOG_ERROR | LOG_HW));
    EXPECT_FALSE(log_->isSetCurrentLogMask(LOG_HW));
    // The second logger changes the shared block, and log_ must see it on its next test without
    // being told.
    other.setCurrentLogMask(LOG_HW);
    EXPECT_TRUE(log_->isSetCurrentLogMask(LOG_HW));
    EXPECT_FALSE(log_->isSetCurrentLogMask(LOG_ERROR));
    other.setCurrentOptionMask(OPT_MINIMAL_CONNECT);
    EXPECT_TRUE(log_->isSetCurrentOptionMask(OPT_MINIMAL_CONNECT));
    EXPECT_FALSE(log_->isSetCurrentOptionMask(OPT_LOG_DELTA_TIMESTAMPS));
}

// Numbers 0 to 63 select bits of the log mask and 100 to 163 bits of the option mask, so 11 is log
// bit 11, 106 option bit 6 and 163 option bit 63.
TEST_F(LogTest, MappedBitsByNumber)
{
    log_->setCurrentLogMask(0);
    log_->setCurrentOptionMask(0);
    log_->setMappedLogBit(11);
    log_->setMappedLogBit(106);
    log_->setMappedLogBit(163);
    EXPECT_EQ(log_->getCurrentLogMask(), LOG_HW);
    EXPECT_EQ(log_->getCurrentOptionMask(), OPT_MINIMAL_CONNECT | OPT_LO1REF_MANUAL_CTRL);
    EXPECT_TRUE(log_->isSetMappedLogBit(11));
    EXPECT_TRUE(log_->isSetMappedLogBit(163));
    EXPECT_FALSE(log_->isSetMappedLogBit(12));
    log_->clearMappedLogBit(163);
    // Clearing the top bit must leave option bit 6 as it was.
    EXPECT_EQ(log_->getCurrentOptionMask(), OPT_MINIMAL_CONNECT);
    EXPECT_TRUE(log_->isSetCurrentOptionMask(OPT_MINIMAL_CONNECT));

    log_->setCurrentLogMask(LOG_ERROR);
    struct Case {
        // The edges of the gap between the two ranges, the first number past them, numbers that
        // have name slots but no mask bit, and one too large for a signed int, which must still
        // print unsigned.
        std::uint32_t n;
    } rejected[] = {{64}, {99}, {164}, {200}, {263}, {4000000000u}};
    for (auto c : rejected) {
        log_->setMappedLogBit(c.n);
        EXPECT_EQ(logtest::messageOf(lastLine()),
                  "setMappedLogBit(" + std::to_string(c.n) + ") invalid parameter, API: 3.13.0087.0");
        log_->clearMappedLogBit(c.n);
        EXPECT_EQ(logtest::messageOf(lastLine()),
                  "clearMappedLogBit(" + std::to_string(c.n) + ") invalid parameter, API: 3.13.0087.0");
        // An invalid number reads as not set, and the query logs an error just as the two changing
        // calls do.
        EXPECT_FALSE(log_->isSetMappedLogBit(c.n));
        EXPECT_EQ(logtest::messageOf(lastLine()),
                  "isSetMappedLogBit(" + std::to_string(c.n) + ") invalid parameter, API: 3.13.0087.0");
    }
    // None of the rejected numbers may wrap round to a valid bit and change a mask.
    EXPECT_EQ(log_->getCurrentLogMask(), LOG_ERROR);
    EXPECT_EQ(log_->getCurrentOptionMask(), OPT_MINIMAL_CONNECT);
}

// Names cover more numbers than the mask bits do: 224 has one, though the bit functions accept
// nothing above 163. An unnamed slot still succeeds with empty text, and from 300 on the answer is
// the API version.
TEST_F(LogTest, MappedNames)
{
    struct Case {
        std::uint32_t n;
        const char* name;
    } cases[] = {
        {0, "LOG_ERROR"},
        {47, "LOG_IQSTREAMCONSUMER"},
        {48, ""},
        {63, "LOG_SLEEP"},
        {100, "OPT_LOG_DELTA_TIMESTAMPS"},
        {125, "DISABLE_WRITE_REGISTER_OVERLAPPED"},
        {126, ""},
        {141, "OPT_FX3_PROFILE"},
        {163, "OPT_LO1REF_MANUAL_CTRL"},
        {224, "LOG_ACQUISITION"},
        {226, ""},
        {299, ""},
        {300, "3.13.0087.0"},
        {12345, "3.13.0087.0"},
    };
    char buf[64];
    for (const auto& c : cases) {
        ASSERT_TRUE(log_->getMappedLogDescription(c.n, buf, sizeof buf));
        EXPECT_STREQ(buf, c.name) << c.n;
    }
    // One byte short of the required 64: the call is refused whatever the name's length, and the
    // buffer keeps its text.
    char small[63] = "untouched";
    EXPECT_FALSE(log_->getMappedLogDescription(0, small, sizeof small));
    EXPECT_STREQ(small, "untouched");
    EXPECT_FALSE(log_->getMappedLogDescription(0, nullptr, 64));

    // Every table row reaches its slot.
    int named = 0;
    for (std::uint32_t n = 0; n < 300; ++n) {
        ASSERT_TRUE(log_->getMappedLogDescription(n, buf, sizeof buf));
        named += buf[0] != '\0';
    }
    // Adding or removing a name in the bit table changes this number.
    EXPECT_EQ(named, 109);
}

TEST_F(LogTest, OlderBitTableIsUpgradedWithoutTouchingCurrentMasks)
{
    {
        RawBlock b;
        // Imitates a block made with table version 25. log_ stays attached, so the next logger
        // finds a block in use and does not start a new one.
        b.put<std::uint32_t>(3736, 25);
        // 300 slots of 40 bytes; the old name is then put in slot 5, at 3940.
        std::memset(b.bytes() + 3740, 0, 12000);
        std::memcpy(b.bytes() + 3740 + 40 * 5, "OLD_NAME", 9);
        b.put<std::uint64_t>(15744, 0);
        b.put<std::uint64_t>(15752, 0);
        // The current masks get values unlike both the old and the new defaults, so any
        // overwriting would be visible.
        b.put<std::uint64_t>(8, 0x55);
        b.put<std::uint64_t>(16, 0x66);
    }
    // Attaching compares the stored version and rewrites the table and the default masks.
    GlobalLogger second;  // maps the existing block
    RawBlock b;
    EXPECT_EQ(b.get<std::uint32_t>(3736), 26u);
    EXPECT_EQ(b.text(3740 + 40 * 5, 40), "LOG_FRAMEID");
    EXPECT_EQ(b.get<std::uint64_t>(15744), 0x7219u);
    EXPECT_EQ(b.get<std::uint64_t>(15752), 0x1u);
    // Masks in use belong to the running processes, so the upgrade keeps them.
    EXPECT_EQ(second.getCurrentLogMask(), 0x55u);
    EXPECT_EQ(second.getCurrentOptionMask(), 0x66u);
}

TEST_F(LogTest, DumpToTheFixedFileWithCrLf)
{
    log_->logMessage(LOG_MESSAGE, "one");
    log_->logMessage(LOG_MESSAGE, "two");
    // Taken before the dump; the exact comparison below therefore also shows that the dump puts no
    // line of its own into the file.
    std::string text = logtest::allText(*log_);
    log_->dumpLogToFile();
    std::string file = kvx::test::readFile(kvx::platform::nightjarDir() / "nj_cvn_kvx_log_DUMP.txt");
    std::string expected;
    for (char c : text)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(file, expected);
    struct stat st {};
    ASSERT_EQ(::stat((kvx::platform::nightjarDir() / "nj_cvn_kvx_log_DUMP.txt").c_str(), &st), 0);
    // Group and others get no access, since log text may be private.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(LogTest, DumpFileBehindASymlinkIsNotWritten)
{
    fs::path target = root_.path() / "elsewhere.txt";
    fs::path link = kvx::platform::nightjarDir() / "nj_cvn_kvx_log_DUMP.txt";
    // The target does not exist, so an open that followed the link would create it.
    fs::create_symlink(target, link);
    log_->dumpLogToFile();
    EXPECT_FALSE(fs::exists(target));
    // The failure is reported in the log itself, with the path that could not be opened.
    EXPECT_EQ(logtest::messageOf(lastLine()),
              "error - unable to open log file for writing: " + link.string() + ", API: 3.13.0087.0");
}

TEST_F(LogTest, DumpToATimestampedFile)
{
    log_->logMessage(LOG_MESSAGE, "before dump");
    log_->dumpLogToTimestampFile();
    // The name is built from the manual clock, with underscores where the time has colons.
    fs::path file = kvx::platform::engineeringDir() / "KVX_API_LOG_2026-03-05_07_08_09.txt";
    std::string content = kvx::test::readFile(file);
    EXPECT_NE(content.find("before dump\r\n"), std::string::npos);
    // This dump does log a line about itself, and does so before copying the ring, so the file
    // contains its own name.
    EXPECT_NE(content.find("Dump log to " + file.string() + "\r\n"), std::string::npos) << content;
}

TEST_F(LogTest, UserNoticesAreLoggedByTheProcessLogger)
{
    // Obtained before the notice is raised, so the process logger exists when the notice arrives.
    GlobalLogger& g = GLOGGER();
    kvx::platform::userNotice("KVX", "hardware fault");
    EXPECT_EQ(logtest::messageOf(logtest::lastLine(g)), "User notice - KVX: hardware fault, API: 3.13.0087.0");
    // Both ways of access must give the one process logger.
    EXPECT_EQ(&g, &GlobalLogger::use());
}

TEST_F(LogTest, MeasureOverheadWithoutLinesWritesNothing)
{
    // The measurement respects the mask: without its category enabled it leaves neither test lines
    // nor results.
    log_->setCurrentLogMask(LOG_ERROR);
    log_->measureOverhead();
    std::uint32_t lines = 0;
    ASSERT_TRUE(log_->getLogStats(&lines, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(lines, 1u);  // "Logger initialized" only
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Half a million lines: too slow for the sanitizer builds.
TEST_F(LogTest, MeasureOverheadLogsBothResults)
{
    log_->measureOverhead();
    // Half a million lines are several times what the ring holds, so only the tail survives, and
    // the checks count from the end.
    auto l = logtest::lines(logtest::allText(*log_));
    ASSERT_GE(l.size(), 3u);
    for (auto [line, kind] : {std::pair {l[l.size() - 2], "written"}, std::pair {l.back(), "skipped"}}) {
        double usec = -1;
        char word[16] = "";
        // Two conversions mean that both the number and the word were found; %15s leaves room for
        // the terminator in word.
        EXPECT_EQ(std::sscanf(logtest::messageOf(line).c_str(), "Logger overhead - %lf usec for a LOG message %15s",
                              &usec, word),
                  2)
            << line;
        EXPECT_GE(usec, 0.0);
        EXPECT_STREQ(word, kind);
    }
    // Test lines are numbered from 0, so the last of 500000 is 499999, directly before the two
    // results.
    EXPECT_EQ(logtest::messageOf(l[l.size() - 3]), "test overhead 499999");
}
#endif

// The log block cannot be had: everything is skipped, one notice, and the next
// operation maps it once the cause is gone.
TEST(LogMapping, FailureSkipsOperationsAndIsRetried)
{
    // Uses its own root instead of the fixture, whose logger would already have mapped the block
    // before the obstacle is in place.
    kvx::test::ScopedRoot root;
    std::string shm = kvx::platform::objectName(GlobalLogger::kMemoryName);
    fs::path dir = kvx::platform::settingsRoot() / "objects";
    kvx::platform::ensurePrivateDir(dir);
    // The object name's leading slash is dropped, because the lock is an ordinary file in this
    // folder.
    fs::path lock = dir / (shm.substr(1) + ".lock");
    fs::create_symlink(root.path() / "nowhere", lock);  // fixed names are not followed

    int notices = 0;
    // The hook counts into a local variable, so the previous one has to be put back before the
    // test returns.
    auto previous = kvx::platform::setUserNoticeHook(
        [&](std::string_view caption, std::string_view) { notices += caption == "KVX Logging error"; });
    {
        GlobalLogger log;
        // Even a test for all bits is false without a block, so callers that ask first simply do
        // not log.
        EXPECT_FALSE(log.isSetCurrentLogMask(~0ull));
        EXPECT_FALSE(log.isSetCurrentOptionMask(~0ull));
        log.logMessage(LOG_ERROR, "lost");
        // This change is dropped, not kept for later, so the read that follows gives 0.
        log.setCurrentLogMask(0xFF);
        EXPECT_EQ(log.getCurrentLogMask(), 0u);
        EXPECT_FALSE(log.getLogStats(nullptr, nullptr, nullptr, 0, nullptr));
        char buf[64];
        EXPECT_FALSE(log.getMappedLogDescription(0, buf, sizeof buf));
        std::vector<char> out(2000, 'x');
        log.dumpLogData(out.data(), 2000);
        // An accepted buffer still gets a terminator, so the caller can treat it as an empty
        // string.
        EXPECT_EQ(out[0], '\0');
        // Many operations have failed by now, yet the user was told once.
        EXPECT_EQ(notices, 1);
        // The failure paths must release the mutex as often as they took it.
        EXPECT_EQ(log.mutex().lockCount(), 0u);

        // With the obstacle gone, the same logger object recovers on its next call; no new one is
        // needed.
        fs::remove(lock);
        log.logMessage(LOG_MESSAGE, "mapped now");
        EXPECT_EQ(logtest::messageOf(logtest::lastLine(log)), "mapped now");
        EXPECT_TRUE(log.isSetCurrentLogMask(LOG_ERROR));
        // Neither the failed attempts nor the retry created a file through the link.
        EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
    }
    kvx::platform::setUserNoticeHook(previous);
}
