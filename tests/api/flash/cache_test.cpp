// Calibration cache: folders, the recently-used list, eviction and hostile contents.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>

#include "api/flash/CalibrationCache.hpp"
#include "api/flash/FlashFormat.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/support/held_fifo.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;
using namespace KVX_API::flash;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Drives CalibrationCache::GetCachingDirectory with a clock the tests set by hand, then checks the
// returned path, the folders on disk and the records in MRU.bin. Tests that need a past plant it
// with writeMru, which writes raw bytes and bypasses the cache. They then make a cache call and
// decode the resulting list with readMru. Both helpers spell out the list layout themselves, a
// 16-byte header followed by 80-byte records, so a change of format has to be made in both.
struct Record {
    std::int64_t time;
    std::string model, serial;
};

// "S<i>", built by appending.
std::string serialNo(int i)
{
    std::string s(1, 'S');
    s += std::to_string(i);
    return s;
}

class CacheTest : public ::testing::Test {
protected:
    CacheTest()
    {
        // The clock stands still unless a test advances it, so a record's time can be compared for
        // equality with flashNow() after the call.
        clock.setSystemTime(system_clock::time_point(sys_days(year {2024} / 5 / 1)));
        CalibrationCache::GetCacheRoot(cacheRoot);
    }

    fs::path mru() const { return cacheRoot / "MRU.bin"; }

    // Header: version at 0, record count at 4. Record: time at 0, model at 16, serial at 48.
    // EXPECT is used because the ASSERT macros need a function that returns void.
    std::vector<Record> readMru() const
    {
        std::ifstream in(mru(), std::ios::binary);
        std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
        std::vector<Record> out;
        // A missing file leaves the buffer empty, so it also comes back as no records.
        if (b.size() < 16)
            return out;
        EXPECT_EQ(getU32(b.data()), 2u);
        std::uint32_t n = getU32(b.data() + 4);
        // The size must match exactly: 11 records make 16 + 880 = 896 bytes, with nothing
        // trailing.
        EXPECT_EQ(b.size(), 16 + 80 * std::size_t(n));
        // The second condition stops at the last whole record, so a count larger than the file
        // cannot lead the loop past the buffer.
        for (std::uint32_t i = 0; i < n && 16 + 80 * (i + 1) <= b.size(); ++i) {
            const std::uint8_t* r = b.data() + 16 + 80 * i;
            out.push_back({getI64(r), reinterpret_cast<const char*>(r + 16), reinterpret_cast<const char*>(r + 48)});
        }
        return out;
    }

    // A list file as another (possibly hostile) writer left it; `count` may lie.
    void writeMru(std::uint32_t version, std::uint32_t count, const std::vector<Record>& recs)
    {
        // The tests plant a list before the first cache call, and an ofstream does not create
        // missing folders.
        fs::create_directories(cacheRoot);
        std::vector<std::uint8_t> b(16, 0);
        putU32(b.data(), version);
        putU32(b.data() + 4, count);
        for (const auto& r : recs) {
            std::uint8_t rec[80];
            std::memset(rec, 0, sizeof rec);
            putI64(rec, r.time);
            // Names are cut at the 32-byte field. One of exactly 32 bytes fills it and leaves no
            // terminating zero, which the hostile-name test relies on.
            std::memcpy(rec + 16, r.model.data(), std::min<std::size_t>(r.model.size(), 32));
            std::memcpy(rec + 48, r.serial.data(), std::min<std::size_t>(r.serial.size(), 32));
            b.insert(b.end(), rec, rec + 80);
        }
        // The temporary stream closes at the end of this statement, so the whole list is on disk
        // before the cache opens it.
        std::ofstream(mru(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }

    // Times count a million to the second, so half a day is 43,200,000,000. Fractions let a test
    // space records within one day.
    std::int64_t daysAgo(double d) { return flashNow() - static_cast<std::int64_t>(d * 86400.0 * 1e6); }

    // Members are built in this order and before the constructor body, so the root and the clock
    // are in place when GetCacheRoot runs. The clock has to precede useClock, which refers to it.
    kvx::test::ScopedRoot root;
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock {clock};
    fs::path cacheRoot;
    CalibrationCache cache;
};

TEST_F(CacheTest, FirstUseCreatesTheFoldersAndOneRecord)
{
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "KVX507", "B010123", false), noError);
    // The trailing slash is part of the check: paths compare element by element, and the slash
    // adds an empty last element.
    EXPECT_EQ(p, cacheRoot / "KVX507" / "B010123" / "FactoryCal/");
    EXPECT_EQ(cacheRoot, kvx::platform::allUsersDataDir() / "Corvane/KVX/USB/CalibrationCache/");
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_TRUE(fs::is_directory(cacheRoot / "KVX507" / "B010123" / "MFCFactoryCal"));
    auto recs = readMru();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].model, "KVX507");
    EXPECT_EQ(recs[0].serial, "B010123");
    EXPECT_EQ(recs[0].time, flashNow());

    ASSERT_EQ(cache.GetCachingDirectory(p, "KVX507", "B010123", true), noError);
    EXPECT_EQ(p.string().substr(p.string().size() - 14), "MFCFactoryCal/");
    // Both areas belong to one instrument, so asking for the second one adds no record.
    EXPECT_EQ(readMru().size(), 1u);
}

TEST_F(CacheTest, NothingIsWritableByOtherUsers)
{
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "KVX507", "S1", false), noError);
    // p ends in a slash, so parent_path() only drops the empty last element and names the
    // FactoryCal folder itself.
    for (const fs::path& f : {mru(), cacheRoot / "KVX507", cacheRoot / "KVX507/S1", p.parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0077, 0u) << f;
    }
}

// S3 is already listed, so the call refreshes it and the count stays at 11, one above ten. At 4
// days OLD is past the limit and goes with its folder; at 2 days it stays although the list is
// over ten.
TEST_F(CacheTest, EvictsOnlyInstrumentsOlderThanThreeDaysBeyondTen)
{
    for (double oldestAge : {4.0, 2.0}) {
        std::vector<Record> recs;
        for (int i = 0; i < 10; ++i)
            recs.push_back({daysAgo(0.5 + i * 0.1), "M", serialNo(i)});
        recs.push_back({daysAgo(oldestAge), "M", "OLD"});
        writeMru(2, 11, recs);
        fs::create_directories(cacheRoot / "M/OLD/FactoryCal");
        fs::path p;
        ASSERT_EQ(cache.GetCachingDirectory(p, "M", "S3", false), noError);
        bool evict = oldestAge > 3;
        EXPECT_EQ(readMru().size(), evict ? 10u : 11u) << oldestAge;
        EXPECT_EQ(fs::exists(cacheRoot / "M/OLD"), !evict) << oldestAge;
        EXPECT_EQ(readMru().front().serial, "S3");  // newest first
    }
}

// The age of the smallest time, now minus INT64_MIN, does not fit in 64 bits, so a plain
// subtraction could make the oldest record look recent.
TEST_F(CacheTest, TimesAtTheEndsOfTheRangeAreOldestAndNewest)
{
    std::vector<Record> recs;
    for (int i = 0; i < 10; ++i)
        recs.push_back({daysAgo(0.5 + i * 0.1), "M", serialNo(i)});
    recs.push_back({std::numeric_limits<std::int64_t>::min(), "M", "PAST"});
    recs.push_back({std::numeric_limits<std::int64_t>::max(), "M", "FUTURE"});
    writeMru(2, 12, recs);
    fs::create_directories(cacheRoot / "M/PAST/FactoryCal");
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "M", "S3", false), noError);
    auto after = readMru();
    // Twelve records less PAST. The list is still above ten, but none of the rest is older than
    // three days.
    ASSERT_EQ(after.size(), 11u);
    // The list is ordered by the stored time, so a time ahead of the clock stays in front of the
    // instrument just used.
    EXPECT_EQ(after.front().serial, "FUTURE");
    EXPECT_EQ(after[1].serial, "S3");
    EXPECT_FALSE(fs::exists(cacheRoot / "M/PAST"));
}

TEST_F(CacheTest, AFileInTheWayOfAFolderIsReplaced)
{
    fs::create_directories(cacheRoot / "M/S");
    std::ofstream(cacheRoot / "M/S/FactoryCal") << "not a folder";
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "M", "S", false), noError);
    EXPECT_TRUE(fs::is_directory(cacheRoot / "M/S/FactoryCal"));
}

TEST_F(CacheTest, AnOlderListVersionDiscardsTheCache)
{
    fs::create_directories(cacheRoot / "Old/1/FactoryCal");
    // readMru expects version 2, so this list is one version behind. Its only record is a day old,
    // so age cannot be what removes the folder.
    writeMru(1, 1, {{daysAgo(1), "Old", "1"}});
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "New", "2", false), noError);
    EXPECT_FALSE(fs::exists(cacheRoot / "Old"));
    auto recs = readMru();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].model, "New");
}

TEST_F(CacheTest, ModelAndSerialCompareWithCase)
{
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "KVX507", "S", false), noError);
    // Gives the two records different times; with equal ones the order checked below would rest on
    // a tie.
    clock.advance(seconds(1));
    ASSERT_EQ(cache.GetCachingDirectory(p, "kvx507", "S", false), noError);
    auto recs = readMru();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].model, "kvx507");
}

TEST_F(CacheTest, AShortListIsReadUpToWhereItEnds)
{
    // The header claims five records, but the file ends after two, at 16 + 160 = 176 bytes. Both
    // are kept behind the new one, newest first.
    writeMru(2, 5, {{daysAgo(1), "A", "1"}, {daysAgo(2), "B", "2"}});
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "C", "3", false), noError);
    auto recs = readMru();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].model, "A");
    EXPECT_EQ(recs[2].model, "B");
}

TEST_F(CacheTest, HostileNamesStayInsideTheCacheRoot)
{
    fs::path victim = kvx::platform::allUsersDataDir() / "victim";
    fs::create_directories(victim / "keep");
    std::ofstream(victim / "keep/file") << "precious";

    // Names that would climb out of the root, unterminated fields, and a lying count.
    std::vector<Record> recs;
    for (int i = 0; i < 10; ++i)
        recs.push_back({daysAgo(0.1), "M", serialNo(i)});
    recs.push_back({daysAgo(5), "..", "../../victim"});
    // Both names fill their 32 bytes, so neither field has a terminator.
    recs.push_back({daysAgo(6), std::string(32, '.'), std::string(32, '/')});
    recs.push_back({daysAgo(7), "../..", ".."});
    writeMru(2, 100, recs);

    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "../../../victim", "..", false), noError);
    EXPECT_TRUE(CalibrationCache::InsideCacheRoot(p)) << p;
    EXPECT_TRUE(fs::exists(victim / "keep/file"));
    for (const auto& e : fs::recursive_directory_iterator(kvx::platform::allUsersDataDir())) {
        if (e.path().string().rfind(victim.string(), 0) == 0)
            continue;
        // cacheRoot ends in a slash, so its parent_path() is the cache folder itself. The last
        // test is a prefix match that admits the folders leading down to it.
        EXPECT_TRUE(e.path() == cacheRoot.parent_path() || CalibrationCache::InsideCacheRoot(e.path()) ||
                    cacheRoot.string().rfind(e.path().string(), 0) == 0)
            << e.path();
    }
    // Ten recent records plus the one this call adds.
    EXPECT_EQ(readMru().size(), 11u);  // the three old hostile entries are gone
}

TEST_F(CacheTest, EvictionDoesNotFollowALinkOutOfTheRoot)
{
    fs::path victim = kvx::platform::allUsersDataDir() / "victim";
    fs::create_directories(victim / "S");
    std::ofstream(victim / "S/file") << "precious";
    fs::create_directories(cacheRoot);
    // Removing Linked/S by its plain path would delete victim/S. The record is nine days old and
    // the eleventh in the list, so eviction does consider it.
    fs::create_directory_symlink(victim, cacheRoot / "Linked");
    std::vector<Record> recs;
    for (int i = 0; i < 10; ++i)
        recs.push_back({daysAgo(0.1), "M", serialNo(i)});
    recs.push_back({daysAgo(9), "Linked", "S"});
    writeMru(2, 11, recs);
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "M", "S1", false), noError);
    EXPECT_TRUE(fs::exists(victim / "S/file"));
}

TEST_F(CacheTest, AFifoAtTheListIsNeverReadOrWaitedOn)
{
    fs::create_directories(cacheRoot);
    // Bytes enough for any list read: a reader that took the FIFO would empty it.
    kvx::test::HeldFifo fifo(mru(), 4096);
    ASSERT_TRUE(fifo.ready());
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "KVX507", "S1", false), noError);
    EXPECT_TRUE(fifo.untouched());
    // Taken as no list: the one written in its place holds this instrument.
    ASSERT_EQ(readMru().size(), 1u);
    // symlink_status looks at the entry itself, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mru())));
}

// A link anywhere from the all-users folder down to an area folder would move the cache,
// its removals and its writes with it; the cache answers a status and touches nothing there.
TEST_F(CacheTest, ALinkAtAnyFolderOfTheCacheIsRefused)
{
    const fs::path base = kvx::platform::allUsersDataDir();
    const fs::path elsewhere = root.path() / "elsewhere";
    const char* levels[] = {".", "Corvane", "Corvane/KVX/USB", "Corvane/KVX/USB/CalibrationCache",
                            "Corvane/KVX/USB/CalibrationCache/KVX507", "Corvane/KVX/USB/CalibrationCache/KVX507/S1"};
    for (const char* level : levels) {
        SCOPED_TRACE(level);
        // The dot stands for the all-users folder itself, which has to be replaced by the link
        // rather than have one placed inside it.
        const fs::path at = std::string_view(level) == "." ? base : base / level;
        // The first round leaves base as a link. It has to go first, or the removal below would
        // reach through it into elsewhere.
        if (fs::is_symlink(base))
            fs::remove(base);
        fs::remove_all(base / "Corvane");
        fs::remove_all(elsewhere);
        // The link's target holds what a followed cache would find: an old list (whose
        // discard would empty the folder) and an instrument's folders.
        fs::create_directories(elsewhere / "keep");
        // Sixteen zero bytes form a header with version 0 and no records.
        std::ofstream(elsewhere / "MRU.bin", std::ios::binary) << std::string(16, '\0');
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(elsewhere, at);
        fs::path p;
        EXPECT_EQ(cache.GetCachingDirectory(p, "KVX507", "S1", false), errorCreateCachePath);
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_TRUE(fs::exists(elsewhere / "keep"));
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(elsewhere))
            found.push_back(e.path());
        // The two are keep and MRU.bin.
        EXPECT_EQ(found.size(), 2u) << "nothing written through the link";
    }
}

// Only the exact names "." and ".." have a meaning as folders, so "..." passes unchanged. An empty
// name becomes "_" because it would otherwise add no folder level. The last case has 34 characters
// and is cut to 30.
TEST(CalibrationCacheNames, SafeComponents)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"KVX507", "KVX507"}, {"..", "__"},
                 {".", "_"},           {"", "_"},
                 {"a/b\\c", "a_b_c"},  {"x\ny\x7f", "x_y_"},
                 {"...", "..."},       {"0123456789012345678901234567890123", "012345678901234567890123456789"}};
    for (const auto& c : cases)
        EXPECT_EQ(CalibrationCache::SafeComponent(c.in), c.out) << c.in;
}

TEST_F(CacheTest, AConfiguredGroupSharesTheCacheWithoutOpeningItToEveryone)
{
    // The strings of the group entry live in this buffer, so it has to outlast the use of gr_name.
    std::vector<char> buf(4096);
    struct group g {};
    struct group* res = nullptr;
    ASSERT_EQ(::getgrgid_r(::getgid(), &g, buf.data(), buf.size(), &res), 0);
    // getgrgid_r also returns 0 when the group has no entry, and then only the null result tells.
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(kvx::platform::registrySet("SOFTWARE\\Corvane\\KVX", "CalibrationCacheGroup", res->gr_name));
    fs::path p;
    ASSERT_EQ(cache.GetCachingDirectory(p, "KVX507", "S1", false), noError);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Owner and group have full access and others none. The leading 2 is the set-group-ID bit,
    // through which entries created inside take the folder's group.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::stat(mru().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

}  // namespace
