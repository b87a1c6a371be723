// Flash file system: mount, format, commit, the disk mirror, file operations, packing,
// archives, hostile contents and a second process.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/flash/CalibrationCache.hpp"
#include "api/flash/FlashFileSystem.hpp"
#include "api/flash/FlashFormat.hpp"
#include "tests/api/flash/flash_test_util.hpp"
#include "platform/clock.hpp"
#include "tests/support/killed_writer.hpp"
#include "tests/support/test_root.hpp"

using namespace KVX_API;
using namespace KVX_API::flash;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char* kModel = "KVX507";
constexpr const char* kSerial = "B010123";
constexpr std::uint32_t kFirstPage = 6400;

// Read in one piece: mirror files of half a megabyte are read many times over.
std::vector<std::uint8_t> slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> b(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

class FfsTest : public ::testing::Test {
protected:
    FfsTest() { clock.setSystemTime(system_clock::time_point(sys_days(year {2024} / 5 / 1)) + hours(12)); }

    const std::uint8_t* flashHeader() const { return dev.Image().data() + std::size_t(kFirstPage) * 256; }
    std::uint32_t h(std::size_t off) const { return getU32(flashHeader() + off); }
    fs::path cacheFolder() const
    {
        fs::path r;
        CalibrationCache::GetCacheRoot(r);
        return r / kModel / kSerial / "FactoryCal";
    }
    void mountFormatted() { ASSERT_EQ(ffs.Mount(kModel, kSerial, true), noError); }
    ReturnStatus add(const char* name, const std::vector<std::uint8_t>& data, bool commit = true)
    {
        return ffs.AddFileFromMemoryBuffer(data.data(), static_cast<std::uint32_t>(data.size()), name, commit);
    }
    std::vector<std::uint8_t> get(FlashFileSystem& f, const char* name, ReturnStatus* st = nullptr)
    {
        std::vector<std::uint8_t> buf(f.DataPages() * 256u);
        std::uint32_t len = 0;
        ReturnStatus r = f.RetrieveFileToMemoryBuffer(buf.data(), static_cast<std::uint32_t>(buf.size()), &len, name);
        if (st)
            *st = r;
        buf.resize(r == noError ? len : 0);
        return buf;
    }
    // Re-seals a header (and table CRC) edited in the image, with a new generation so
    // every reader reloads it.
    void resealFlash()
    {
        std::uint8_t* hdr = dev.Image().data() + std::size_t(kFirstPage) * 256;
        std::uint32_t len = getU32(hdr + hdr::tableLength);
        if (len <= kTableAreaBytes)
            putU32(hdr + hdr::tableCrc, crc32(hdr + 256, len));
        hdr[hdr::generation] ^= 0x5A;
        sealHeader(hdr);
    }

    kvx::test::ScopedRoot root;
    kvx::test::ScopedUtc tz;
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock {clock};
    kvx::test::PowerCutFlashDevice dev {0, 16};
    FlashFileSystem ffs {dev, 1600, 8192};
};

TEST_F(FfsTest, MountWithoutFormatRefusesABlankArea)
{
    EXPECT_EQ(ffs.Mount(kModel, kSerial, false), errorInconsistentFileSystem);
    EXPECT_FALSE(ffs.IsMounted());
    bool exists = true;
    EXPECT_EQ(ffs.ExistFile("a", &exists), errorFlashFileSystemNotMounted);
    EXPECT_EQ(add("a", {1}), errorFlashFileSystemNotMounted);
    wchar_t path[300];
    EXPECT_EQ(ffs.RetrievePathToFlashFile(path, 300, "a"), errorFlashFileSystemNotMounted);
}

TEST_F(FfsTest, FormattingWritesAFreshHeaderAndIndex)
{
    mountFormatted();
    EXPECT_TRUE(ffs.IsMounted());
    const std::uint8_t* hd = flashHeader();
    EXPECT_TRUE(headerValid(hd));
    struct {
        std::size_t off;
        std::uint32_t value;
    } fields[] = {{4, 0xDADADADA}, {24, 256}, {28, 0},   {32, 0},     {36, 0xFFFFFFFF}, {56, 0},
                  {60, 0},         {64, 0},   {68, 0},   {72, 32},    {76, 8192},       {80, 32736},
                  {84, 256},       {88, 0},   {92, 256}, {96, 0},     {100, 0},         {104, 0},
                  {108, 0},        {112, 1},  {116, 0},  {120, 4096}, {124, 0},         {128, 0}};
    for (const auto& f : fields)
        EXPECT_EQ(getU32(hd + f.off), f.value) << "offset " << f.off;
    EXPECT_EQ(getI64(hd + 40), flashNow());
    EXPECT_EQ(getI64(hd + 48), flashNow());
    for (int i = 132; i < 256; ++i)
        ASSERT_EQ(hd[i], 0xFF) << i;
    EXPECT_EQ(hd[8 + 6] >> 4, 4);  // a version 4 identifier

    auto index = slurp(cacheFolder() / "CacheIndex");
    ASSERT_EQ(index.size(), 4096u);
    EXPECT_EQ(std::memcmp(index.data(), hd, 4096), 0);

    char text[1000];
    ASSERT_EQ(ffs.GetFileList(text, sizeof text), noError);
    EXPECT_STREQ(text,
                 "2024-May-01 12:00:00|0|/\n\n\nFiles: 0 (0 bytes, 8380416 bytes available, 0 bytes discarded)\n\n"
                 "Last modification: 2024-May-01 12:00:00\n");
    EXPECT_EQ(ffs.GetFileList(text, 199), errorFlashFileSystemBadArgument);
}

TEST_F(FfsTest, ScriptedScenario)
{
    mountFormatted();
    auto a1 = kvx::test::pattern(1000, 1), b = kvx::test::pattern(300, 2), c = kvx::test::pattern(5, 3);
    ASSERT_EQ(add("a.bin", a1), noError);
    ASSERT_EQ(add("b.csv", b), noError);
    ASSERT_EQ(add("C.CSV", c), noError);
    EXPECT_EQ(h(88), 3u);
    EXPECT_EQ(h(60), 4u + 2u + 1u);
    EXPECT_EQ(h(112), 4u);  // format + three commits

    // Replace: the old pages are discarded, the new data is appended.
    clock.advance(minutes(1));
    auto a2 = kvx::test::pattern(2000, 4);
    std::uint8_t oldGen[16];
    std::memcpy(oldGen, flashHeader() + 8, 16);
    ASSERT_EQ(add("A.BIN", a2), noError);
    EXPECT_NE(std::memcmp(oldGen, flashHeader() + 8, 16), 0);
    EXPECT_EQ(h(112), 5u);
    EXPECT_EQ(getI64(flashHeader() + 48), flashNow());
    EXPECT_EQ(h(64), 4u);
    EXPECT_EQ(h(68), 8u + 2u + 1u);
    EXPECT_EQ(getU64(flashHeader() + 104), 1000u + 300u + 5u + 2000u);
    EXPECT_EQ(get(ffs, "a.bin"), a2);

    // Remove by pattern, case-insensitively.
    ASSERT_EQ(ffs.RemoveFile("*.csv", false), noError);
    bool exists = true;
    ASSERT_EQ(ffs.ExistFile("b.csv", &exists), noError);
    EXPECT_FALSE(exists);
    EXPECT_EQ(h(88), 1u);

    // Pack: a file that does not fit the free tail, though it fits after reclaiming.
    auto big1 = kvx::test::pattern(5 << 20, 5), big2 = kvx::test::pattern(5 << 20, 6);
    ASSERT_EQ(add("big.bin", big1), noError);
    ASSERT_EQ(add("big.bin", big2), noError);
    EXPECT_EQ(h(64), 0u);  // nothing discarded after the pack
    EXPECT_EQ(h(60), 8u + 20480u * 1u * 2u - 20480u);  // a.bin, then big.bin packed, then the new big.bin
    EXPECT_EQ(get(ffs, "big.bin"), big2);
    EXPECT_EQ(get(ffs, "a.bin"), a2);

    // What reached flash: a fresh object with an empty disk mirror reads it all back.
    fs::remove_all(cacheFolder());
    FlashFileSystem other(dev, 1600, 8192);
    ASSERT_EQ(other.Mount(kModel, kSerial, false), noError);
    EXPECT_EQ(get(other, "A.bin"), a2);
    EXPECT_EQ(get(other, "big.bin"), big2);
    EXPECT_EQ(other.Table().Count(), 2u);

    // Archive: the next free archive name, every file, the flash image, the missing list.
    fs::path out = root.path() / "archive";
    fs::create_directories(out);
    std::ofstream(out / "KVX507_B010123_0.zip") << "x";
    std::ofstream(out / "KVX507_B010123_1.zip") << "x";
    std::string missing;
    ASSERT_EQ(other.Archive(out, {"a.bin", "nj_refOscCC.bin", "BIG.BIN"}, missing), noError);
    EXPECT_EQ(missing, "Missing nj_refOscCC.bin\n");
    int err = 0;
    zip_t* z = zip_open((out / "KVX507_B010123_2.zip").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zip_get_num_entries(z, 0), 3);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, "KVX507_B010123.bin", 0, &st), 0);
    EXPECT_EQ(st.size, 16u << 20);
    ASSERT_EQ(zip_stat(z, "a.bin", ZIP_FL_NOCASE, &st), 0);
    EXPECT_EQ(st.size, 2000u);
    zip_close(z);
    EXPECT_EQ(other.Archive(root.path() / "nowhere", {}, missing), errorArchiveDirectoryNotFound);
    EXPECT_EQ(other.Archive(out / "KVX507_B010123_0.zip", {}, missing), errorArchiveDirectoryNotWriteable);
}

TEST_F(FfsTest, AddWithoutCommitIsVisibleAtOnceAndReachesFlashLater)
{
    mountFormatted();
    auto d = kvx::test::pattern(777, 9);
    ASSERT_EQ(add("late.bin", d, false), noError);
    bool exists = false;
    ASSERT_EQ(ffs.ExistFile("LATE.bin", &exists), noError);
    EXPECT_TRUE(exists);
    EXPECT_EQ(get(ffs, "late.bin"), d);
    EXPECT_EQ(h(88), 0u);
    ASSERT_EQ(ffs.Commit(), noError);
    EXPECT_EQ(h(88), 1u);
    const std::uint8_t* data = dev.Image().data() + std::size_t(kFirstPage + 32) * 256;
    EXPECT_EQ(std::memcmp(data, d.data(), d.size()), 0);
    EXPECT_EQ(data[777], 0xFF);

    fs::path dst = root.path() / "out.bin";
    ASSERT_EQ(ffs.RetrieveFile(dst, "late.bin"), noError);
    EXPECT_EQ(slurp(dst), d);
    EXPECT_EQ(ffs.RetrieveFile(root.path() / "no/such/dir/x", "late.bin"), errorFlashFileSystemCreateFile);
    std::uint8_t small[10];
    std::uint32_t len = 0;
    EXPECT_EQ(ffs.RetrieveFileToMemoryBuffer(small, 10, &len, "late.bin"), errorFlashFileSystemReadBufferTooSmall);
    EXPECT_EQ(ffs.RetrieveFileToMemoryBuffer(small, 10, &len, "none"), errorFlashFileSystemFileNotFoundError);
    EXPECT_EQ(ffs.RemoveFile("none", true), errorFlashFileSystemFileNotFoundError);
}

TEST_F(FfsTest, AddFromDisk)
{
    mountFormatted();
    fs::path src = root.path() / "src.bin";
    auto d = kvx::test::pattern(4097, 1);
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
    ASSERT_EQ(ffs.AddFile(src, "src.bin", true), noError);
    EXPECT_EQ(get(ffs, "src.bin"), d);
    EXPECT_EQ(ffs.AddFile(root.path() / "missing", "m", true), errorFlashFileSystemImportFileNotFound);
    EXPECT_EQ(ffs.AddFile(src, "", true), errorFlashFileSystemBadArgument);
    std::ofstream(root.path() / "empty");
    EXPECT_EQ(ffs.AddFile(root.path() / "empty", "e", true), errorFlashFileSystemUnsupportedFileSize);
}

TEST_F(FfsTest, SixtyEightFilesAtMost)
{
    mountFormatted();
    for (int i = 0; i < 68; ++i)
        ASSERT_EQ(add(std::string(1, 'f').append(std::to_string(i)).c_str(), {static_cast<std::uint8_t>(i)}, i == 67),
                  noError)
            << i;
    EXPECT_EQ(add("f68", {1}), errorFlashFileSystemTooManyFiles);
    EXPECT_EQ(add("F3", {42, 43}), noError);
    EXPECT_EQ(get(ffs, "f3"), (std::vector<std::uint8_t> {42, 43}));
    EXPECT_EQ(h(88), 68u);
}

TEST_F(FfsTest, RemoveByPatternWithException)
{
    mountFormatted();
    for (const char* n : {"nj_refOscCC.bin", "nj_rfspRF1dBAttenCC.bin", "nj_lfspGainCC.bin", "xr_MFCGainConfig_A.csv"})
        ASSERT_EQ(add(n, {1, 2, 3}, false), noError);
    ASSERT_EQ(ffs.Commit(), noError);
    ASSERT_EQ(ffs.RemoveFile("*CC.bin~RF", true), noError);
    std::vector<std::string> left;
    for (const auto& e : ffs.Table().Entries())
        left.push_back(e.name);
    EXPECT_EQ(left, (std::vector<std::string> {"nj_rfspRF1dBAttenCC.bin", "xr_MFCGainConfig_A.csv"}));
    EXPECT_EQ(ffs.RemoveFiles("CC.bin"), errorFlashFileSystemBadArgument);
    EXPECT_EQ(ffs.RemoveFiles(("*" + std::string(100, 'x')).c_str()), errorFlashFileSystemBadArgument);
    ASSERT_EQ(ffs.RemoveFiles("*"), noError);
    EXPECT_EQ(ffs.Table().Count(), 0u);
    EXPECT_EQ(h(88), 0u);
}

TEST_F(FfsTest, PathToTheMirrorCopy)
{
    mountFormatted();
    auto d = kvx::test::pattern(50, 1);
    ASSERT_EQ(add("nj_lo1VcoCC.bin", d), noError);
    std::string expect = (cacheFolder() / "nj_lo1VcoCC.bin").string();
    std::vector<wchar_t> buf(expect.size() + 10);
    auto cap = static_cast<std::int32_t>(expect.size() + 2);
    EXPECT_EQ(ffs.RetrievePathToFlashFile(buf.data(), cap, "NJ_LO1VCOCC.BIN"), errorBufferLengthTooSmall);
    ASSERT_EQ(ffs.RetrievePathToFlashFile(buf.data(), cap + 1, "NJ_LO1VCOCC.BIN"), noError);
    EXPECT_EQ(std::wstring(buf.data()), std::wstring(expect.begin(), expect.end()));
    EXPECT_EQ(slurp(expect), d);
    struct stat st {};
    ASSERT_EQ(::stat(expect.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(st.st_mtime, flashTimeToUnixSeconds(flashNow()));
    EXPECT_EQ(ffs.RetrievePathToFlashFile(buf.data(), 300, "other"), errorFlashFileSystemReadFileMissing);

    // A mirror that no longer matches the table is not handed out; Sync does not restore it.
    std::ofstream(expect, std::ios::binary) << std::string(50, 'T');
    EXPECT_EQ(ffs.RetrievePathToFlashFile(buf.data(), 300, "nj_lo1VcoCC.bin"), errorFlashFileSystemReadErrorCRC);
    fs::remove(expect);
    ReturnStatus st2;
    get(ffs, "nj_lo1VcoCC.bin", &st2);
    EXPECT_EQ(st2, errorFlashFileSystemReadFileMissing);
}

TEST_F(FfsTest, HostileNamesAreRefused)
{
    mountFormatted();
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "x\ny", "0123456789012345678901234567890123"})
        EXPECT_EQ(add(bad, {1}), errorFlashFileSystemBadArgument) << bad;
    EXPECT_EQ(add("0123456789012345678901234567890", {1}), noError);  // 31 characters fit
    // Another name with the same first 30 characters would share its mirror file.
    EXPECT_EQ(add("012345678901234567890123456789X", {2}), errorFlashFileSystemBadArgument);
    EXPECT_EQ(ffs.AddFileFromMemoryBuffer(nullptr, 1, "n", true), errorFlashFileSystemBadArgument);
    std::vector<std::uint8_t> tooBig(8380417);
    EXPECT_EQ(add("big", tooBig), errorFlashFileSystemUnsupportedFileSize);
}

TEST_F(FfsTest, HostileFlashContentsAreRefusedOrSkipped)
{
    mountFormatted();
    ASSERT_EQ(add("good.bin", kvx::test::pattern(600, 1)), noError);
    ASSERT_EQ(add("evil.bin", kvx::test::pattern(10, 2)), noError);
    std::vector<std::uint8_t> pristine(dev.Image().begin(), dev.Image().end());
    std::uint8_t* hd = dev.Image().data() + std::size_t(kFirstPage) * 256;
    std::uint8_t* entry2 = hd + 256 + 56;

    struct Case {
        const char* what;
        std::function<void()> damage;
        ReturnStatus want;
    } cases[] = {
        {"table length not a whole entry", [&] { putU32(hd + hdr::tableLength, 57); }, errorInconsistentFileSystem},
        {"table length beyond the table",
         [&] {
             putU32(hd + hdr::tableLength, 69 * 56);
             putU32(hd + hdr::files, 69);
         },
         errorInconsistentFileSystem},
        {"file beyond the data area", [&] { putU32(entry2 + 8, 32736); }, errorInconsistentFileSystem},
        {"file size beyond the area", [&] { putU32(entry2 + 12, 0xFFFFFFF0u); }, errorInconsistentFileSystem},
        {"data pages disagree", [&] { putU32(hd + hdr::dataPages, 0x7FFFFFFF); }, errorInconsistentFileSystem},
        {"name climbing out", [&] { std::strcpy(reinterpret_cast<char*>(entry2 + 24), "../../../../evil"); }, noError},
        {"name without terminator", [&] { std::memset(entry2 + 24, 'Q', 32); }, noError},
    };
    for (const auto& c : cases) {
        std::copy(pristine.begin(), pristine.end(), dev.Image().begin());
        c.damage();
        resealFlash();
        fs::remove_all(cacheFolder());
        FlashFileSystem reader(dev, 1600, 8192);
        EXPECT_EQ(reader.Mount(kModel, kSerial, false), c.want) << c.what;
        if (c.want == noError) {
            EXPECT_EQ(get(reader, "good.bin"), kvx::test::pattern(600, 1)) << c.what;
        }
    }
    // Nothing was written outside the cache.
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
}

// Damaged times are listed and mirrored as well as they can be, never a failed mount.
TEST_F(FfsTest, DamagedTimesNeverStopAMount)
{
    mountFormatted();
    ASSERT_EQ(add("a.bin", kvx::test::pattern(600, 1)), noError);
    ASSERT_EQ(add("b.bin", kvx::test::pattern(10, 2)), noError);
    std::vector<std::uint8_t> pristine(dev.Image().begin(), dev.Image().end());
    std::uint8_t* hd = dev.Image().data() + std::size_t(kFirstPage) * 256;
    const std::pair<std::int64_t, std::int64_t> times[] = {
        {INT64_MIN, INT64_MIN + 1}, {INT64_MAX, INT64_MIN}, {-1, 0}, {kUnsetTime, INT64_MAX}};
    for (const auto& [t1, t2] : times) {
        std::copy(pristine.begin(), pristine.end(), dev.Image().begin());
        putI64(hd + 256, t1);
        putI64(hd + 256 + 56, t2);
        putI64(hd + hdr::created, t1);
        putI64(hd + hdr::modified, t2);
        resealFlash();
        fs::remove_all(cacheFolder());
        FlashFileSystem reader(dev, 1600, 8192);
        ASSERT_EQ(reader.Mount(kModel, kSerial, false), noError) << t1;
        EXPECT_EQ(get(reader, "a.bin"), kvx::test::pattern(600, 1)) << t1;
        EXPECT_EQ(get(reader, "b.bin"), kvx::test::pattern(10, 2)) << t1;
        char text[4096];
        EXPECT_EQ(reader.GetFileList(text, sizeof text), noError) << t1;
    }
}

TEST_F(FfsTest, PackWithAMissingMirrorLeavesFlashIntact)
{
    mountFormatted();
    auto keep = kvx::test::pattern(3000, 1);
    ASSERT_EQ(add("keep.bin", keep), noError);
    ASSERT_EQ(add("big.bin", kvx::test::pattern(5 << 20, 2)), noError);
    fs::remove(cacheFolder() / "keep.bin");

    // The mirror is gone but flash holds the file: the pack refreshes it first.
    ASSERT_EQ(add("big.bin", kvx::test::pattern(5 << 20, 3)), noError);
    EXPECT_EQ(h(64), 0u);
    EXPECT_EQ(get(ffs, "keep.bin"), keep);

    // Mirror gone and flash copy damaged: the pack must not erase anything.
    fs::remove(cacheFolder() / "keep.bin");
    std::size_t keepPage = kFirstPage + 32 + ffs.Table().Entry(1)->firstPage;
    dev.Image()[keepPage * 256 + 5] ^= 0xFF;
    std::vector<std::uint8_t> before(dev.Image().begin(), dev.Image().end());
    EXPECT_NE(add("big.bin", kvx::test::pattern(5 << 20, 4)), noError);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), dev.Image().begin()));
}

TEST_F(FfsTest, ACommitCutShortIsReportedAndTheNextMountFormats)
{
    mountFormatted();
    ASSERT_EQ(add("a.bin", {1, 2, 3}), noError);
    // Power goes after the file page, before the header sub-sector is erased: the
    // previous state is still on flash.
    dev.cutAfter(1);
    EXPECT_NE(add("b.bin", kvx::test::pattern(100, 1)), noError);
    dev.restore();
    {
        FlashFileSystem again(dev, 1600, 8192);
        ASSERT_EQ(again.Mount(kModel, kSerial, false), noError);
        EXPECT_EQ(get(again, "a.bin"), (std::vector<std::uint8_t> {1, 2, 3}));
    }
    // Power goes after the erase of the header sub-sector: the area needs formatting. (The
    // first free page still holds b.bin's page: c.bin is programmed there, does not read
    // back and goes to the next page, then the erase.)
    dev.cutAfter(3);
    EXPECT_NE(add("c.bin", kvx::test::pattern(100, 2)), noError);
    dev.restore();
    FlashFileSystem again(dev, 1600, 8192);
    EXPECT_EQ(again.Mount(kModel, kSerial, false), errorInconsistentFileSystem);
    EXPECT_EQ(again.Mount(kModel, kSerial, true), noError);
}

// Free pages that hold data (not erased) never end up in the table: an added file goes to
// the pages after them, or, with no room after them, the add fails; flash always reads
// back every file its table names.
TEST_F(FfsTest, AddingOverDirtyFreePagesSkipsThemOrFails)
{
    mountFormatted();
    const auto keep = kvx::test::pattern(3000, 1);
    ASSERT_EQ(add("keep.bin", keep), noError);
    const auto dirty = [&](std::uint32_t fromLogical, std::uint32_t toLogical) {
        std::fill(dev.Image().begin() + static_cast<std::ptrdiff_t>((kFirstPage + 32 + fromLogical) * 256),
                  dev.Image().begin() + static_cast<std::ptrdiff_t>((kFirstPage + 32 + toLogical) * 256),
                  std::uint8_t {0x11});
    };
    // Reads what flash holds, not the mirror.
    const auto flashFiles = [&](std::vector<std::pair<const char*, std::vector<std::uint8_t>>> expected) {
        fs::remove_all(cacheFolder());
        FlashFileSystem again(dev, 1600, 8192);
        ASSERT_EQ(again.Mount(kModel, kSerial, false), noError);
        for (const auto& [name, data] : expected) {
            ReturnStatus st = noError;
            EXPECT_EQ(get(again, name, &st), data) << name;
            EXPECT_EQ(st, noError) << name;
        }
    };

    // Twenty dirty pages right after the last file: the new one lands after them.
    const std::uint32_t next = h(hdr::nextFreePage);
    dirty(next, next + 20);
    const auto added = kvx::test::pattern(5 * 256 + 10, 7);
    ASSERT_EQ(add("new.bin", added), noError);
    EXPECT_GE(ffs.Table().Entry(ffs.Table().FindIndex("new.bin"))->firstPage, next + 20);
    flashFiles({{"keep.bin", keep}, {"new.bin", added}});

    // Every free page dirty: the add fails with a status, and the files stay.
    ASSERT_EQ(ffs.Mount(kModel, kSerial, false), noError);
    dirty(h(hdr::nextFreePage), ffs.DataPages());
    EXPECT_EQ(add("more.bin", kvx::test::pattern(100 << 10, 9)), errorFlashWriteFailure);
    bool exists = true;
    EXPECT_EQ(ffs.ExistFile("more.bin", &exists), noError);
    EXPECT_FALSE(exists);
    EXPECT_EQ(get(ffs, "new.bin"), added);
    flashFiles({{"keep.bin", keep}, {"new.bin", added}});
}

// A process killed at any moment of its commits (the flash image, the disk index, the
// mirror file) leaves the mirror folder with whole files only and at most its one
// temporary; the next commit works and leaves none. Nothing piles up from kill to kill.
TEST_F(FfsTest, ACommitterKilledPartWayLeavesWholeMirrorFilesAndNothingPilesUp)
{
    mountFormatted();
    const auto a = kvx::test::pattern(std::size_t(512) << 10, 1), b = kvx::test::pattern(std::size_t(512) << 10, 2);
    ASSERT_EQ(add("big.bin", a), noError);
    const fs::path folder = cacheFolder();
    const auto indexWhole = [&] {
        const std::vector<std::uint8_t> index = slurp(folder / FlashFileSystem::kIndexFileName);
        return index.size() == kPageSize + kTableAreaBytes && headerValid(index.data());
    };
    for (int trial = 0; trial < 100; ++trial) {
        int writes = 0;
        ASSERT_TRUE(
            kvx::test::killWhileWriting([&] { return add("big.bin", writes++ % 2 == 0 ? b : a) == noError; }, trial))
            << trial;
        const std::vector<std::uint8_t> mirror = slurp(folder / "big.bin");
        EXPECT_TRUE(mirror == a || mirror == b) << "trial " << trial << ": " << mirror.size() << " bytes";
        EXPECT_TRUE(indexWhole()) << trial;
        EXPECT_LE(kvx::test::temporariesIn(folder), 1) << trial;
        ASSERT_EQ(add("big.bin", a), noError) << trial;
        EXPECT_EQ(slurp(folder / "big.bin"), a) << trial;
        EXPECT_TRUE(indexWhole()) << trial;
        EXPECT_EQ(kvx::test::temporariesIn(folder), 0) << trial;
    }
    // A new mount, as another process's, reads the last commit.
    FlashFileSystem again(dev, 1600, 8192);
    ASSERT_EQ(again.Mount(kModel, kSerial, false), noError);
    EXPECT_EQ(get(again, "big.bin"), a);
}

// An addition without commit has a disk copy of its own, which its path leads to, apart
// from the committed file's mirror copy. A process that ends without a disconnect leaves its
// copies behind; the next mount removes them, never those of a live object.
TEST_F(FfsTest, UncommittedCopiesOfADeadProcessGoAtTheNextMount)
{
    mountFormatted();
    const auto committed = kvx::test::pattern(300, 1), pending = kvx::test::pattern(400, 2);
    ASSERT_EQ(add("a.bin", committed), noError);
    ASSERT_EQ(add("A.BIN", pending, false), noError);
    fs::path mine;
    ASSERT_EQ(ffs.RetrievePathToFlashFile(mine, "a.bin"), noError);
    EXPECT_NE(mine, cacheFolder() / "a.bin");
    EXPECT_EQ(slurp(mine), pending);
    EXPECT_EQ(slurp(cacheFolder() / "a.bin"), committed);
    // Something removed the copy: the path makes it again.
    fs::remove(mine);
    fs::path again;
    ASSERT_EQ(ffs.RetrievePathToFlashFile(again, "a.bin"), noError);
    EXPECT_EQ(again, mine);
    EXPECT_EQ(slurp(mine), pending);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fs::path theirs;
        const bool ok = add("b.bin", pending, false) == noError &&
            ffs.RetrievePathToFlashFile(theirs, "b.bin") == noError && fs::exists(theirs) &&
            theirs.parent_path() != mine.parent_path();
        ::_exit(ok ? 0 : 1);  // no destructor: the copies stay behind
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto copyFolders = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(cacheFolder()))
            n += e.path().filename().string().rfind(".uncommitted", 0) == 0;
        return n;
    };
    EXPECT_EQ(copyFolders(), 2);
    FlashFileSystem other(dev, 1600, 8192);
    ASSERT_EQ(other.Mount(kModel, kSerial, false), noError);
    EXPECT_EQ(copyFolders(), 1);
    EXPECT_EQ(slurp(mine), pending);
    // The committed file's mirror copy is the path once the addition is committed.
    ASSERT_EQ(ffs.Commit(), noError);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(copyFolders(), 0);
    ASSERT_EQ(ffs.RetrievePathToFlashFile(again, "a.bin"), noError);
    EXPECT_EQ(again, cacheFolder() / "A.BIN");  // the mirror file bears the name last added
    EXPECT_EQ(slurp(again), pending);
}

TEST_F(FfsTest, ASecondProcessSeesTheGenerationChange)
{
    std::size_t size = dev.SizeBytes();
    void* shared = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::memset(shared, 0xFF, size);
    std::span<std::uint8_t> image(static_cast<std::uint8_t*>(shared), size);
    ImageFlashDevice sharedDev(0, 16, image);
    FlashFileSystem mine(sharedDev, 1600, 8192);
    ASSERT_EQ(mine.Mount(kModel, kSerial, true), noError);
    auto one = kvx::test::pattern(1234, 1), two = kvx::test::pattern(4321, 2);
    ASSERT_EQ(mine.AddFileFromMemoryBuffer(one.data(), 1234, "one.bin", true), noError);

    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        char c = 0;
        {
            ImageFlashDevice childDev(0, 16, image);
            FlashFileSystem theirs(childDev, 1600, 8192);
            // The disk index matches the flash generation: one header page, no file data.
            if (theirs.Mount(kModel, kSerial, false) != noError)
                code |= 1;
            if (childDev.stats().pagesRead != 1)
                code |= 2;
            bool exists = false;
            childDev.resetStats();
            if (theirs.ExistFile("one.bin", &exists) != noError || !exists)
                code |= 4;
            if (childDev.stats().pagesRead != 1)
                code |= 8;
            if (::write(toParent[1], "r", 1) != 1 || ::read(toChild[0], &c, 1) != 1)
                code |= 16;
            // The parent committed: this process reloads header, table and files.
            childDev.resetStats();
            if (theirs.ExistFile("two.bin", &exists) != noError || !exists)
                code |= 32;
            if (childDev.stats().pagesRead < 2)
                code |= 64;
            std::vector<std::uint8_t> buf(8192);
            std::uint32_t len = 0;
            if (theirs.RetrieveFileToMemoryBuffer(buf.data(), 8192, &len, "two.bin") != noError || len != 4321 ||
                !std::equal(two.begin(), two.end(), buf.begin()))
                code |= 128;
        }
        ::_exit(code);
    }
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);
    ASSERT_EQ(mine.AddFileFromMemoryBuffer(two.data(), 4321, "two.bin", true), noError);
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
    ::munmap(shared, size);
}

}  // namespace
