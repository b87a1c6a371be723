// Whole-file helpers: interrupted calls retried, only bounded regular files read, files
// replaced only by complete ones.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/file_io.hpp"
#include "test_root.hpp"
#include "tests/support/held_fifo.hpp"
#include "tests/support/killed_writer.hpp"
#include "tests/support/text_file.hpp"

namespace fs = std::filesystem;
using namespace kvx::platform;

namespace {

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

int entries(const fs::path& dir)
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

}  // namespace

TEST(RetryOnInterrupt, RepeatsOnlyInterruptedCalls)
{
    struct Case {
        int interruptions;
        int finalErrno;
        int finalResult;
    };
    for (const Case c : {Case {0, 0, 7}, Case {3, 0, 7}, Case {2, EIO, -1}, Case {0, EAGAIN, -1}}) {
        int calls = 0;
        const int r = retryOnInterrupt([&] {
            if (calls++ < c.interruptions) {
                errno = EINTR;
                return -1;
            }
            errno = c.finalErrno;
            return c.finalResult;
        });
        EXPECT_EQ(r, c.finalResult);
        EXPECT_EQ(calls, c.interruptions + 1);
        if (r < 0) {
            EXPECT_EQ(errno, c.finalErrno);
        }
    }
}

TEST(FullReadWrite, MovesEveryByteAndTellsTheEndFromAnError)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string text(3000, 'x');
    ASSERT_TRUE(writeFully(p[1], text.data(), text.size()));
    ::close(p[1]);
    std::string got(text.size(), '\0');
    EXPECT_TRUE(readFully(p[0], got.data(), got.size()));
    EXPECT_EQ(got, text);
    char more[4];
    bool failed = true;
    EXPECT_EQ(readUpTo(p[0], more, sizeof more, &failed), 0u);  // the end, not an error
    EXPECT_FALSE(failed);
    EXPECT_FALSE(readFully(p[0], more, sizeof more));
    ::close(p[0]);
    // A closed descriptor is an error in both directions.
    EXPECT_EQ(readUpTo(p[0], more, sizeof more, &failed), 0u);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(writeFully(p[1], text.data(), text.size()));
}

TEST(ReadRegularFile, ReadsOnlyBoundedRegularFiles)
{
    kvx::test::ScopedRoot root;
    const fs::path dir = root.path();
    writeText(dir / "ten", "0123456789");
    writeText(dir / "empty", "");
    fs::create_symlink(dir / "ten", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    fs::create_directory(dir / "folder");
    struct Case {
        const char* name;
        std::size_t limit;
        FileBytes::Result result;
        const char* bytes;
    };
    for (const Case c : {Case {"ten", 10, FileBytes::Read, "0123456789"}, Case {"ten", 9, FileBytes::Unreadable, ""},
                         Case {"empty", 0, FileBytes::Read, ""}, Case {"missing", 10, FileBytes::Missing, ""},
                         Case {"link", 10, FileBytes::Unreadable, ""}, Case {"fifo", 10, FileBytes::Unreadable, ""},
                         Case {"folder", 10, FileBytes::Unreadable, ""}}) {
        SCOPED_TRACE(c.name);
        const FileBytes f = readRegularFile(dir / c.name, c.limit);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.bytes, c.bytes);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "ten").c_str(), &st), 0);
    EXPECT_EQ(readRegularFile(dir / "ten", 10).mtime,
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaits)
{
    kvx::test::ScopedRoot root;
    const fs::path dir = root.path();
    writeText(dir / "file", "0123456789");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    // A FIFO with a writer and one without: a blocking read open of the second would hang.
    kvx::test::HeldFifo held(dir / "held", 16);
    ASSERT_TRUE(held.ready());
    ASSERT_EQ(::mkfifo((dir / "lone").c_str(), 0600), 0);
    fs::create_symlink(dir / "held", dir / "linkToFifo");

    constexpr int kRead = O_RDONLY, kWrite = O_WRONLY | O_CREAT | O_TRUNC, kAppend = O_WRONLY | O_CREAT | O_APPEND;
    struct Case {
        const char* name;
        int flags;
        Links links;
        bool opens;
    };
    const Case cases[] = {
        {"file", kRead, Links::Refused, true},         {"file", kAppend, Links::Refused, true},
        {"new", kWrite, Links::Refused, true},         {"missing", kRead, Links::Refused, false},
        {"link", kRead, Links::Refused, false},        {"link", kRead, Links::Followed, true},
        {"folder", kRead, Links::Refused, false},      {"folder", kRead, Links::Followed, false},
        {"held", kRead, Links::Refused, false},        {"held", kWrite, Links::Refused, false},
        {"held", kAppend, Links::Followed, false},     {"lone", kRead, Links::Refused, false},
        {"lone", kWrite, Links::Followed, false},      {"linkToFifo", kRead, Links::Followed, false},
        {"linkToFifo", kWrite, Links::Refused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags) + " links " +
                     std::to_string(static_cast<int>(c.links)));
        const int fd = openRegularFile(dir / c.name, c.flags, 0600, c.links);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0) {
            // Blocking again for the caller's reads and writes, closed across exec.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        }
    }
    EXPECT_TRUE(held.untouched());
    EXPECT_EQ(kvx::test::readFile(dir / "file"), "0123456789");
    // Asked for, non-blocking mode stays.
    const int fd = openRegularFile(dir / "file", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
}

TEST(ReplaceFile, ReplacesWholeAndNeverFollowsALink)
{
    kvx::test::ScopedRoot root;
    const fs::path dir = root.path() / "out";
    fs::create_directory(dir);
    const fs::path elsewhere = root.path() / "elsewhere";
    writeText(elsewhere, "keep");
    fs::create_symlink(elsewhere, dir / "target");
    const std::int64_t mtime = 1600000000;
    ASSERT_TRUE(replaceFile(dir / "target", "new text", {.mode = 0640, .mtimeSeconds = &mtime}));
    EXPECT_FALSE(fs::is_symlink(dir / "target"));
    EXPECT_EQ(kvx::test::readFile(dir / "target"), "new text");
    EXPECT_EQ(kvx::test::readFile(elsewhere), "keep");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime);
    EXPECT_EQ(st.st_mode & 0077 & ~0640u, 0u);
    EXPECT_EQ(entries(dir), 1);  // no temporary left
    ASSERT_TRUE(replaceFile(dir / "target", "", {.sync = true}));
    EXPECT_EQ(kvx::test::readFile(dir / "target"), "");
}

TEST(ReplaceFile, AFailureLeavesTheTargetAndNoTemporary)
{
    kvx::test::ScopedRoot root;
    const fs::path dir = root.path() / "out";
    fs::create_directory(dir);
    writeText(dir / "target", "old");
    const std::string text = "new";
    EXPECT_EQ(replaceFile(dir / "target", text.data(), text.size(), {.prepare = [](const fs::path&) { return false; }}),
              ReplaceResult::PrepareFailed);
    // A folder in the target's place cannot be renamed over.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(replaceFile(dir / "folder", text.data(), text.size()), ReplaceResult::Failed);
    EXPECT_EQ(replaceFile(dir / "missing" / "target", text.data(), text.size()), ReplaceResult::CreateFailed);
    EXPECT_EQ(kvx::test::readFile(dir / "target"), "old");
    EXPECT_EQ(entries(dir), 2);
}

// A temporary that a dead writer left beside the target (where the file system refuses
// unnamed files, or one killed between naming its file and the rename) goes at the next
// write of that file. Those of live writers stay, this process's own (another thread's)
// too, and one still locked by its writer (a pid seen from another pid namespace); so do
// other files' temporaries and names of any other form.
TEST(ReplaceFile, TheNextWriteRemovesOnlyDeadWritersTemporaries)
{
    kvx::test::ScopedRoot root;
    const fs::path dir = root.path() / "out";
    fs::create_directory(dir);
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    const std::string d = std::to_string(dead);
    const std::string removed = ".target." + d + "_7.tmp";
    const std::set<std::string> kept = {
        ".target." + std::to_string(::getppid()) + "_7.tmp",
        ".target." + std::to_string(::getpid()) + "_99999.tmp",
        ".target." + d + "_8.tmp",  // locked below
        ".other." + d + "_7.tmp",
        "target." + d + "_7.tmp",
        ".target." + d + "_x.tmp",
        ".target." + d + ".tmp",
        ".target." + d + "_7.tmpx",
    };
    writeText(dir / removed, "half");
    for (const std::string& name : kept)
        writeText(dir / name, "half");
    const int held = ::open((dir / (".target." + d + "_8.tmp")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The lock is taken through another open file description, as another process's is.
    ASSERT_TRUE(replaceFile(dir / "target", "whole"));
    ::close(held);
    EXPECT_EQ(kvx::test::readFile(dir / "target"), "whole");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        left.insert(e.path().filename().string());
    std::set<std::string> expected = kept;
    expected.insert("target");
    EXPECT_EQ(left, expected);
}

// Writers of one file killed at any moment, many times: the file is always whole, at most
// one temporary is left at a time, and the next write works and leaves none.
TEST(ReplaceFile, WritersKilledPartWayLeaveNothingThatGrows)
{
    kvx::test::ScopedRoot root;
    const fs::path dir = root.path() / "out";
    fs::create_directory(dir);
    const std::string a(std::size_t(4) << 20, 'a'), b(std::size_t(4) << 20, 'b');
    ASSERT_TRUE(replaceFile(dir / "target", a));
    for (int trial = 0; trial < 30; ++trial) {
        int writes = 0;
        ASSERT_TRUE(kvx::test::killWhileWriting(
            [&] { return replaceFile(dir / "target", writes++ % 2 == 0 ? b : a, {.sync = trial % 2 == 0}); }, trial))
            << trial;
        const std::string left = kvx::test::readFile(dir / "target");
        EXPECT_TRUE(left == a || left == b) << "trial " << trial << ": " << left.size() << " bytes";
        EXPECT_LE(kvx::test::temporariesIn(dir), 1) << trial;
        ASSERT_TRUE(replaceFile(dir / "target", a)) << trial;
        EXPECT_EQ(kvx::test::temporariesIn(dir), 0) << trial;
    }
    EXPECT_EQ(entries(dir), 1);
}
