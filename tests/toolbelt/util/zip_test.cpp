/*
 * Checks ZipFile on real files by pairing it with other zip implementations: what it writes is
 * listed by Python's zipfile, and what it extracts often comes from archives that Python or libzip
 * wrote. Helpers create source files with fixed modification times and format the same times the
 * way Python prints them, so whole listings can be compared as strings. The fixture owns the
 * working folder and runs the Python scripts through the shell, so python3 must be on the PATH.
 * Tests then check returned counts, file contents, times and, after a refusal, that nothing was
 * written or changed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_root.hpp"
#include "toolbelt/ZipFile.hpp"
#include "tests/support/text_file.hpp"

namespace fs = std::filesystem;

namespace {

// "@<path>": the writer script's name of the archive to write.
std::string atFile(const fs::path& p)
{
    std::string s(1, '@');
    s += p.string();
    return s;
}

// An mtime of 0 leaves the time the write itself gave. A failed ASSERT returns from this helper
// only: the test is marked failed but carries on with its next line.
void writeFile(const fs::path& p, const std::string& data, std::time_t mtime = 0)
{
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A write
    // after utimensat would move the modification time again.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    if (mtime != 0) {
        const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
}

std::time_t mtimeOf(const fs::path& p)
{
    // Zeroed so that a failed lstat returns 0 instead of garbage. lstat reports on a symlink
    // itself, not on its target.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

// Local broken-down time as Python's zipfile reports it (DOS times are local, 2 s steps).
std::string dosTuple(std::time_t t)
{
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    // The format must match Python's printed tuple down to the space after each comma. Clearing
    // the lowest bit rounds seconds down to the 2 s step, so 23 becomes 22.
    std::snprintf(buf, sizeof buf, "(%d, %d, %d, %d, %d, %d)", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec & ~1);
    return buf;
}

// " <text> ", built by appending.
std::string spaced(const std::string& text)
{
    std::string s(1, ' ');
    s += text;
    s += ' ';
    return s;
}

// Python's zipfile is the independent reader and writer of these tests.
const char* kPyList = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        print(i.filename, i.compress_type, i.file_size, tuple(i.date_time), z.read(i).hex() if i.file_size < 64 else len(z.read(i)))
)";

// The first argument must start with "@", since z is None until then. Names end at the first "=",
// so content may contain "=" but a name may not; an argument without "=" gives empty content,
// which suits folder entries. The fixed date is what the extraction test later looks for.
const char* kPyWrite = R"(
import sys, zipfile
# argv: "@archive" starts an archive, then name=content pairs follow; a name ending in
# "/" is a folder entry.
z = None
for arg in sys.argv[1:]:
    if arg.startswith("@"):
        if z: z.close()
        z = zipfile.ZipFile(arg[1:], "w", zipfile.ZIP_DEFLATED)
        continue
    name, _, content = arg.partition("=")
    zi = zipfile.ZipInfo(name, date_time=(2021, 6, 7, 8, 9, 10))
    zi.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(zi, content)
z.close()
)";

class ZipFileTest : public ::testing::Test {
protected:
    kvx::test::ScopedRoot root;
    // Must stay declared after root: members are initialised in declaration order, and this one
    // calls root.path().
    fs::path base = root.path();

    // Saves the script as helper.py, overwriting the previous one, and returns what it prints to
    // standard output. A script that cannot start or exits with an error is a non-fatal failure,
    // so the caller still gets whatever output there was.
    std::string python(const char* script, const std::vector<std::string>& args)
    {
        const fs::path py = base / "helper.py";
        {
            // The temporary stream closes here, so Python finds the complete script on disk.
            std::ofstream(py) << script;
        }
        std::string cmd = "python3 '" + py.string() + "'";
        for (const auto& a : args) {
            std::string quoted = "'";
            // Inside single quotes the shell changes nothing, so backslashes in entry names arrive
            // intact. A single quote has to close the string, add an escaped quote and reopen it:
            // it's becomes 'it'\''s'.
            for (char c : a)
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            cmd += " " + quoted + "'";
        }
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            std::array<char, 4096> buf {};
            std::size_t n;
            while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
                out.append(buf.data(), n);
            // Reading to end of file comes first, so the child is never cut off while still
            // printing. A failed assert in a script, such as the testzip check, shows up here as a
            // non-zero status.
            EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
        } else {
            ADD_FAILURE() << "cannot run " << cmd;
        }
        return out;
    }

    // Gives one line per entry in archive order: name, method, size, time, then the content as
    // hex, or just its length from 64 bytes up. An empty entry's line therefore ends in a space.
    std::string list(const fs::path& archive) { return python(kPyList, {archive.string()}); }

    static std::string hex(const std::string& s)
    {
        static const char* digits = "0123456789abcdef";
        std::string h;
        // unsigned char matters: as a signed char, 0xfe would be negative and c >> 4 would index
        // before the table. Here it gives "fe".
        for (unsigned char c : s) {
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    }
};

TEST_F(ZipFileTest, RoundTripIsReadByAnIndependentReaderWithSourceTimes)
{
    // Both times fall on even seconds, so they survive the 2 s DOS resolution unchanged.
    const std::time_t t1 = 1'600'000'000, t2 = 1'700'000'002;
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i % 97) + "\n";
    writeFile(base / "src/big.txt", big, t1);
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once.
    writeFile(base / "src/small.bin", std::string("\x00\x01\xfe\xff", 4), t2);
    writeFile(base / "src/empty", "", t2);
    const fs::path archive = base / "out.zip";
    {
        ZipFile z(archive.string(), true);
        EXPECT_FALSE(z.isOpen());
        EXPECT_FALSE(fs::exists(archive));  // opened lazily
        ASSERT_TRUE(z.Add((base / "src/big.txt").string(), "dir/big.txt"));
        EXPECT_TRUE(z.isOpen());
        ASSERT_TRUE(z.Add((base / "src/small.bin").string(), "small.bin"));
        ASSERT_TRUE(z.Add((base / "src/empty").string(), "sub\\empty"));
        EXPECT_TRUE(z.Close());
        EXPECT_FALSE(z.isOpen());
    }
    // Method 8 is deflate, expected even for the empty file. The backslash in "sub\\empty" is
    // expected to be stored as given, not turned into a slash.
    const std::string expected = "dir/big.txt 8 " + std::to_string(big.size()) + " " + dosTuple(t1) + " " +
        std::to_string(big.size()) + "\n" + "small.bin 8 4 " + dosTuple(t2) + " 0001feff\n" + "sub\\empty 8 0 " +
        dosTuple(t2) + " \n";
    EXPECT_EQ(list(archive), expected);
    // The repeating lines come to 157,930 bytes, so the whole archive has to stay under 15,793.
    EXPECT_LT(fs::file_size(archive), big.size() / 10);  // deflated
}

TEST_F(ZipFileTest, AppendsToAnExistingArchiveUnlessCreatingNew)
{
    writeFile(base / "a.txt", "alpha", 1'600'000'000);
    writeFile(base / "b.txt", "bravo", 1'600'000'000);
    writeFile(base / "c.txt", "charlie", 1'600'000'000);
    const fs::path archive = base / "arch.zip";
    const std::string dt = spaced(dosTuple(1'600'000'000));
    {
        // The scope ends the session through the destructor, without a call to Close, before the
        // next object opens the same path.
        ZipFile z(archive.string(), true);
        ASSERT_TRUE(z.Add((base / "a.txt").string(), "a.txt"));
        ASSERT_TRUE(z.Add((base / "b.txt").string(), "b.txt"));
    }
    {
        ZipFile z(archive.string(), false);
        ASSERT_TRUE(z.Add((base / "c.txt").string(), "c.txt"));
        z.Close();
        // A new session on the same object appends again.
        ASSERT_TRUE(z.Add((base / "a.txt").string(), "again/a.txt"));
    }
    EXPECT_EQ(list(archive),
              "a.txt 8 5" + dt + hex("alpha") + "\nb.txt 8 5" + dt + hex("bravo") + "\nc.txt 8 7" + dt +
                  hex("charlie") + "\nagain/a.txt 8 5" + dt + hex("alpha") + "\n");

    // createNew starts each session with a fresh archive.
    ZipFile fresh(archive.string(), true);
    ASSERT_TRUE(fresh.Add((base / "c.txt").string(), "c.txt"));
    ASSERT_TRUE(fresh.Add((base / "b.txt").string(), "b.txt"));
    fresh.Close();
    ASSERT_TRUE(fresh.Add((base / "a.txt").string(), "a.txt"));
    // Only the entry of the second session is left. Neither this object nor the next one is closed
    // before its listing, so an Add has to be on disk by the time it returns.
    EXPECT_EQ(list(archive), "a.txt 8 5" + dt + hex("alpha") + "\n");

    // The same name again replaces the entry.
    ZipFile again(archive.string(), false);
    ASSERT_TRUE(again.Add((base / "c.txt").string(), "a.txt"));
    // Size 7 and the content of c.txt under the name a.txt show that the data was replaced and no
    // second entry was added.
    EXPECT_EQ(list(archive), "a.txt 8 7" + dt + hex("charlie") + "\n");
}

TEST_F(ZipFileTest, FailedAddLeavesTheArchiveAsItWas)
{
    writeFile(base / "a.txt", "alpha");
    const fs::path archive = base / "arch.zip";
    {
        ZipFile z(archive.string(), true);
        ASSERT_TRUE(z.Add((base / "a.txt").string(), "a.txt"));
    }
    const std::string before = kvx::test::readFile(archive);
    fs::create_directories(base / "folder");
    // The four failures are a missing source, a folder as source, an empty entry name and an empty
    // source path. With createNew set, the old archive must survive too, so it may not be
    // truncated before an Add succeeds.
    for (const bool createNew : {false, true}) {
        ZipFile z(archive.string(), createNew);
        EXPECT_FALSE(z.Add((base / "missing.txt").string(), "m.txt"));
        EXPECT_FALSE(z.Add((base / "folder").string(), "folder"));
        EXPECT_FALSE(z.Add((base / "a.txt").string(), ""));
        EXPECT_FALSE(z.Add("", "x"));
        z.Close();
        EXPECT_EQ(kvx::test::readFile(archive), before) << createNew;
    }
    // A file that is not an archive is not appended to.
    writeFile(base / "notzip.zip", "not an archive");
    ZipFile bad((base / "notzip.zip").string(), false);
    EXPECT_FALSE(bad.Add((base / "a.txt").string(), "a.txt"));
    EXPECT_EQ(kvx::test::readFile(base / "notzip.zip"), "not an archive");
    EXPECT_FALSE(ZipFile("", true).Add((base / "a.txt").string(), "a.txt"));
    EXPECT_EQ(ZipFile((base / "notzip.zip").string(), false).ExtractAll((base / "x").string()), -1);
    EXPECT_EQ(ZipFile((base / "none.zip").string(), false).ExtractAll((base / "x").string()), -1);
}

TEST_F(ZipFileTest, RefusesEntriesPastTheZipLimits)
{
    // 65,535 entries: written directly with libzip for speed.
    const fs::path full = base / "full.zip";
    {
        int err = 0;
        zip_t* za = zip_open(full.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(za, nullptr);
        for (int i = 0; i < 65535; ++i) {
            zip_source_t* s = zip_source_buffer(za, nullptr, 0, 0);
            // On success the archive takes over the source. Entries are added to an empty archive,
            // so the index of each equals i, which the next call relies on.
            ASSERT_GE(zip_file_add(za, std::string(1, 'e').append(std::to_string(i)).c_str(), s, 0), 0);
            zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        }
        // libzip writes the file only now. 65,535 is the largest count that fits the 16-bit entry
        // field of a plain zip.
        ASSERT_EQ(zip_close(za), 0);
    }
    writeFile(base / "a.txt", "alpha");
    ZipFile z(full.string(), false);
    EXPECT_FALSE(z.Add((base / "a.txt").string(), "one-too-many"));
    // Replacing an entry adds none.
    EXPECT_TRUE(z.Add((base / "a.txt").string(), "e7"));

    // A source that would take the archive past 4 GiB (sparse, never read).
    const fs::path huge = base / "huge.bin";
    writeFile(huge, "");
    // 0xFFFFFF00 is 256 bytes short of 4 GiB, so the size alone still fits a 32-bit field and a
    // plain check of that field would let it through.
    fs::resize_file(huge, 0xFFFFFF00ULL);
    ZipFile h((base / "h.zip").string(), true);
    EXPECT_FALSE(h.Add(huge.string(), "huge.bin"));
    // The refusal must come before the archive is created, so not even an empty file may remain.
    EXPECT_FALSE(fs::exists(base / "h.zip"));
}

TEST_F(ZipFileTest, ExtractAllCreatesFoldersAndRestoresEntryTimes)
{
    const std::time_t t = 1'650'000'000;
    writeFile(base / "src/c.txt", "nested", t);
    // A different time for each file shows that each entry gets its own time back, not one shared
    // by the archive.
    writeFile(base / "src/top.bin", "top", t + 100);
    const fs::path archive = base / "x.zip";
    ZipFile z(archive.string(), true);
    ASSERT_TRUE(z.Add((base / "src/c.txt").string(), "a/b/c.txt"));
    ASSERT_TRUE(z.Add((base / "src/top.bin").string(), "top.bin"));
    // ExtractAll closes the open session first.
    const fs::path out = base / "out";
    EXPECT_EQ(z.ExtractAll(out.string()), 2);
    EXPECT_FALSE(z.isOpen());
    EXPECT_EQ(kvx::test::readFile(out / "a/b/c.txt"), "nested");
    EXPECT_EQ(kvx::test::readFile(out / "top.bin"), "top");
    EXPECT_EQ(mtimeOf(out / "a/b/c.txt"), t);
    EXPECT_EQ(mtimeOf(out / "top.bin"), t + 100);
    // A trailing separator on the folder is accepted; existing files are replaced.
    writeFile(out / "top.bin", "stale");
    EXPECT_EQ(z.ExtractAll(out.string() + "/"), 2);
    EXPECT_EQ(kvx::test::readFile(out / "top.bin"), "top");

    // Archives from other writers: backslash separators and folder entries.
    python(kPyWrite, {atFile(base / "py.zip"), "d/", "x\\y.txt=backslashed", "./d/z.txt=zed"});
    const fs::path out2 = base / "out2";
    // Three entries but a count of 2: the folder entry "d/" is created without being counted.
    // "x\y.txt" lands in x/y.txt, and the leading "./" of the other file is dropped.
    EXPECT_EQ(ZipFile((base / "py.zip").string(), false).ExtractAll(out2.string()), 2);
    EXPECT_EQ(kvx::test::readFile(out2 / "x/y.txt"), "backslashed");
    EXPECT_EQ(kvx::test::readFile(out2 / "d/z.txt"), "zed");
    EXPECT_TRUE(fs::is_directory(out2 / "d"));
    std::tm tm {};
    const std::time_t pyTime = mtimeOf(out2 / "x/y.txt");
    // Zip times carry no time zone, so the hour reads 8 wherever the test runs, provided both
    // directions use local time.
    localtime_r(&pyTime, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2021);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_sec, 10);
}

TEST_F(ZipFileTest, HostileEntryNamesRefuseTheWholeArchive)
{
    // Two levels below base, so that a name climbing one level out of the folder would land in
    // base/deep, where the scan further down finds it.
    const fs::path out = base / "deep/out";
    const std::string absolute = (base / "abs_evil.txt").string();
    const std::string hostile[] = {
        "../evil.txt", "a/../../evil.txt", "..\\evil.txt", "a\\..\\..\\evil.txt",   "..", absolute, "\\abs_evil.txt",
        "C:evil.txt",  "c:\\evil.txt",     "c:/evil.txt",  "a/b/../../../evil.txt",
    };
    auto archive = [&](std::size_t i) { return base / std::string(1, 'h').append(std::to_string(i)).append(".zip"); };
    std::vector<std::string> args;
    // good.txt comes before the hostile entry in each archive. Extraction that checked names one
    // by one while writing would leave it behind, so its absence shows that all names are checked
    // first.
    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        args.push_back(atFile(archive(i)));
        args.push_back("good.txt=fine");
        args.push_back(hostile[i] + "=evil");
    }
    // Odd but harmless names extract.
    const std::size_t control = std::size(hostile);
    args.insert(args.end(), {atFile(archive(control)), "good.txt=fine", "a/./b..c=x", "...=y", "d//e=z"});
    // A single Python run writes all twelve archives, h0.zip to h11.zip, as each "@" argument
    // closes the archive before it.
    python(kPyWrite, args);

    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        EXPECT_EQ(ZipFile(archive(i).string(), false).ExtractAll(out.string()), -1) << hostile[i];
        EXPECT_FALSE(fs::exists(out / "good.txt")) << hostile[i] << ": nothing is written";
    }
    for (const auto& p : fs::recursive_directory_iterator(base))
        EXPECT_EQ(p.path().filename().string().find("evil"), std::string::npos) << p.path();
    // All four files count. "a/./b..c" becomes a/b..c and "d//e" becomes d/e, while "..." is an
    // ordinary name: only a component that is exactly ".." climbs.
    EXPECT_EQ(ZipFile(archive(control).string(), false).ExtractAll(out.string()), 4);
    EXPECT_EQ(kvx::test::readFile(out / "a/b..c"), "x");
    EXPECT_EQ(kvx::test::readFile(out / "..."), "y");
    EXPECT_EQ(kvx::test::readFile(out / "d/e"), "z");
}

TEST_F(ZipFileTest, ChosenEntriesAloneAreCheckedWrittenAndCounted)
{
    // Entries the caller does not want are skipped unseen, hostile or not.
    const fs::path zip = base / "chosen.zip";
    python(kPyWrite, {atFile(zip), "keep.txt=k", "drop.txt=d", "sub/keep.txt=s", "../keep.txt=e"});
    const fs::path out = base / "chosen";
    // The filter sees the full entry name, so "sub/keep.txt" and "../keep.txt" do not match. The
    // hostile entry would refuse the whole archive if it were checked before the filter.
    EXPECT_EQ(
        ZipFile(zip.string(), false).ExtractAll(out.string(), [](const std::string& n) { return n == "keep.txt"; }), 1);
    EXPECT_EQ(kvx::test::readFile(out / "keep.txt"), "k");
    EXPECT_FALSE(fs::exists(out / "drop.txt"));
    EXPECT_FALSE(fs::exists(out / "sub"));
    EXPECT_FALSE(fs::exists(base / "keep.txt"));
    // Choosing nothing is a success with a count of 0, not the -1 of a failure.
    EXPECT_EQ(
        ZipFile(zip.string(), false).ExtractAll((base / "none").string(), [](const std::string&) { return false; }), 0);
}

TEST_F(ZipFileTest, ExtractionNeverFollowsAnExistingSymlink)
{
    const fs::path out = base / "out";
    const fs::path outside = base / "outside";
    fs::create_directories(out);
    writeFile(outside / "target.txt", "keep");
    fs::create_directory_symlink(outside, out / "link");
    fs::create_symlink(outside / "target.txt", out / "f.txt");

    const fs::path viaFolder = base / "folder.zip";
    const fs::path viaFile = base / "file.zip";
    python(kPyWrite, {atFile(viaFolder), "link/target.txt=overwritten", atFile(viaFile), "f.txt=extracted"});
    // Following out/link would lead to outside/target.txt and overwrite "keep", so a symlinked
    // folder on the way refuses the archive.
    EXPECT_EQ(ZipFile(viaFolder.string(), false).ExtractAll(out.string()), -1);
    EXPECT_EQ(kvx::test::readFile(outside / "target.txt"), "keep");

    // A symlink in the file's place is replaced by the extracted file, its target untouched.
    EXPECT_EQ(ZipFile(viaFile.string(), false).ExtractAll(out.string()), 1);
    EXPECT_EQ(kvx::test::readFile(outside / "target.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(out / "f.txt"));
    EXPECT_EQ(kvx::test::readFile(out / "f.txt"), "extracted");
}

TEST_F(ZipFileTest, PathLimitsAndDamagedEntries)
{
    writeFile(base / "a.txt", "alpha");
    const fs::path archive = base / "a.zip";
    {
        ZipFile z(archive.string(), true);
        ASSERT_TRUE(z.Add((base / "a.txt").string(), "a.txt"));
    }
    ZipFile z(archive.string(), false);
    // One folder name pads the path to exactly 259 characters: with a base of 40, that is 40 + 1 +
    // 218.
    const std::string dir259 = (base / std::string(259 - base.string().size() - 1, 'd')).string();
    ASSERT_EQ(dir259.size(), 259u);
    // At 260 characters the folder itself is refused, and it must not be created either.
    EXPECT_EQ(z.ExtractAll(dir259 + "e"), -1);
    EXPECT_FALSE(fs::exists(dir259 + "e"));
    // 259 + "/" + "a.txt" passes the 258-character limit of a full path.
    EXPECT_EQ(z.ExtractAll(dir259), -1);
    // 252 + 1 + 5 for "/a.txt" makes 258, the longest full path accepted. Cutting from the end
    // only shortens the run of d's.
    const std::string dir252 = dir259.substr(0, 252);
    EXPECT_EQ(z.ExtractAll(dir252), 1);  // exactly 258

    // A damaged entry fails the extraction and leaves the existing file intact.
    std::string bytes = kvx::test::readFile(archive);
    // The first match is the local header, since the central directory with its copy of the name
    // comes after the data. Adding 5 skips the name, and XOR with a non-zero value is sure to
    // change the byte.
    const auto pos = bytes.find("a.txt") + 5;  // data follows the local header's name
    bytes[pos] = static_cast<char>(bytes[pos] ^ 0x55);
    writeFile(base / "bad.zip", bytes);
    const fs::path out = base / "out";
    writeFile(out / "a.txt", "previous");
    EXPECT_EQ(ZipFile((base / "bad.zip").string(), false).ExtractAll(out.string()), -1);
    EXPECT_EQ(kvx::test::readFile(out / "a.txt"), "previous");
    // Also catches a partly written or temporary file left beside the old one.
    for (const auto& p : fs::directory_iterator(out))
        EXPECT_EQ(p.path().filename(), "a.txt");
}

// Sets the uncompressed size every header of an archive declares, leaving the data alone.
const char* kPyDeclareSize = R"(
import struct, sys
path, size = sys.argv[1], int(sys.argv[2])
b = bytearray(open(path, "rb").read())
for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    i = b.find(sig)
    while i >= 0:
        struct.pack_into("<I", b, i + at, size)
        i = b.find(sig, i + 4)
open(path, "wb").write(bytes(b))
)";

TEST_F(ZipFileTest, AnArchiveInflatingBeyondTheLimitsIsRefusedBeforeAnythingIsWritten)
{
    // The first value caps a single entry, the second the sum of all entries, both in uncompressed
    // bytes. Both are inclusive: four entries of 1000 pass, while 1001 in one entry or 4001 in
    // total do not.
    const ZipFile::ExtractLimits limits {1000, 4000};
    // name=content arguments of the archive writer.
    const auto entry = [](const char* name, std::size_t bytes) {
        std::string arg(name);
        arg += '=';
        arg.append(bytes, 'a');
        return arg;
    };
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        int declaredSize;  // the headers' uncompressed size when >= 0
        int answer;
    };
    // In the last case both headers claim 10 bytes, a total of 20 that passes either limit, while
    // b really inflates to 100,000. That size also keeps the shell command, passed as one string,
    // below Linux's 128 KiB limit for a single argument.
    const Case cases[] = {
        {"entries at the limits", {entry("a", 1000), entry("b", 1000), entry("c", 1000), entry("d", 1000)}, -1, 4},
        {"an entry one byte over", {entry("a", 1), entry("b", 1001)}, -1, ZipFile::kExtractTooLarge},
        {"the total one byte over",
         {entry("a", 1000), entry("b", 1000), entry("c", 1000), entry("d", 1000), entry("e", 1)},
         -1,
         ZipFile::kExtractTooLarge},
        // A header that understates its entry: the count of what inflates decides.
        {"an understated entry", {entry("a", 1), entry("b", 100000)}, 10, ZipFile::kExtractTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = base / "bomb.zip";
        const fs::path out = base / "bomb";
        // The cases share one archive path and one output folder. Without this cleanup, the folder
        // from the accepted first case would fail the existence check of the refused ones.
        fs::remove(zip);
        fs::remove_all(out);
        std::vector<std::string> args {std::string("@").append(zip.string())};
        args.insert(args.end(), c.entries.begin(), c.entries.end());
        python(kPyWrite, args);
        if (c.declaredSize >= 0)
            python(kPyDeclareSize, {zip.string(), std::to_string(c.declaredSize)});
        // A null filter selects every entry.
        EXPECT_EQ(ZipFile(zip.string(), false).ExtractAll(out.string(), nullptr, limits), c.answer);
        // Any negative answer counts as a refusal here, so kExtractTooLarge has to be negative.
        // The understated entry is included: its real size must be found before the output folder
        // is created.
        EXPECT_EQ(fs::exists(out), c.answer >= 0) << "nothing is written for a refused archive";
    }
}

}  // namespace
