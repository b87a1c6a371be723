// Named shared memory: privacy, attachment, and the "no living attacher means new" rule.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/named_mutex.hpp"
#include "platform/settings.hpp"
#include "platform/shared_memory.hpp"
#include "tests/support/test_root.hpp"

using kvx::platform::NamedMutex;
using kvx::platform::SharedMemory;

namespace {

// Runs the body in a forked child and returns its end as one number: the exit code, or 128 plus
// the signal, so 137 for SIGKILL. _exit skips exit handlers and static destructors, and the
// parent's locals are not unwound, so the child does not clean up what the parent still uses.
int runChild(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Linux shows POSIX shared memory as files in /dev/shm. The tests create blocks with the Local
// prefix and look them up without it, so both forms must give the same object name.
std::string shmPath(const char* name) { return "/dev/shm" + kvx::platform::objectName(name); }

}  // namespace

TEST(SharedMemory, NewBlockIsZeroedPrivateAndShared)
{
    kvx::test::ScopedRoot root;
    SharedMemory a("Local\\TEST_BLOCK", 8192);
    EXPECT_TRUE(a.created());
    auto* p = static_cast<unsigned char*>(a.data());
    for (int i = 0; i < 8192; ++i)
        ASSERT_EQ(p[i], 0);
    struct stat st {};
    ASSERT_EQ(::stat(shmPath("TEST_BLOCK").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::memcpy(p, "hello", 6);
    SharedMemory b("Local\\TEST_BLOCK", 4096);  // a smaller view of a live block is fine
    EXPECT_FALSE(b.created());
    EXPECT_STREQ(static_cast<char*>(b.data()), "hello");
    // The child attaches by name for itself instead of using the mappings it inherited.
    EXPECT_EQ(runChild([] {
                  SharedMemory c("Local\\TEST_BLOCK", 8192);
                  return !c.created() && std::strcmp(static_cast<char*>(c.data()), "hello") == 0 ? 0 : 1;
              }),
              0);
}

TEST(SharedMemory, BlockWithoutLivingAttachersIsNew)
{
    kvx::test::ScopedRoot root;
    // Neither a process that exits without detaching nor one that is killed keeps it.
    EXPECT_EQ(runChild([] {
                  // Allocated and not deleted, so no destructor detaches it and the process ends
                  // while still attached.
                  auto* m = new SharedMemory("Local\\TEST_BLOCK", 4096);
                  std::memcpy(m->data(), "stale", 6);
                  return 0;
              }),
              0);
    EXPECT_EQ(runChild([] {
                  auto* m = new SharedMemory("Local\\TEST_BLOCK", 4096);
                  if (!m->created())
                      return 1;  // the exited one did not keep it
                  std::memcpy(m->data(), "stale", 6);
                  ::raise(SIGKILL);
                  return 0;
              }),
              128 + SIGKILL);
    SharedMemory fresh("Local\\TEST_BLOCK", 4096);
    // Two dead attachers have left their text behind; the block must count as new and read as
    // zeros again.
    EXPECT_TRUE(fresh.created());
    EXPECT_EQ(static_cast<char*>(fresh.data())[0], '\0');
}

TEST(SharedMemory, LastDetachRemovesTheBlock)
{
    kvx::test::ScopedRoot root;
    {
        SharedMemory a("Local\\TEST_BLOCK", 4096);
        {
            SharedMemory b("Local\\TEST_BLOCK", 4096);
        }
        // The inner attachment has gone, but a still holds the block, so its name must remain.
        EXPECT_TRUE(std::filesystem::exists(shmPath("TEST_BLOCK")));
    }
    EXPECT_FALSE(std::filesystem::exists(shmPath("TEST_BLOCK")));
}

// A second process attaching while the creator prepares the block waits for it and
// sees the prepared contents (a named mutex is initialised this way).
namespace {
// The initialiser is handed only the block, so the write end of the pipe reaches it through this
// global.
int g_startedPipe = -1;
// Wakes the child first and then dwells, so that the child's attach falls within the preparation.
// If the text were written first, a child that did not wait could pass as well.
void slowInitialise(void* block)
{
    char c = 1;
    if (::write(g_startedPipe, &c, 1) != 1)
        return;
    ::usleep(100 * 1000);
    std::memcpy(block, "ready", 6);
}
}  // namespace

TEST(SharedMemory, OthersAttachOnlyAfterTheCreatorInitialised)
{
    kvx::test::ScopedRoot root;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    // Forked before the block exists; the child waits for the byte, so it attaches only once the
    // parent is inside slowInitialise. Its exit codes tell the failures apart: 3 for no byte, 2
    // for an exception, 1 for a block that was new or not ready.
    pid_t child = ::fork();
    if (child == 0) {
        char c;
        if (::read(started[0], &c, 1) != 1)
            ::_exit(3);
        try {
            SharedMemory late("Local\\Prepared", 64);
            ::_exit(!late.created() && std::strcmp(static_cast<const char*>(late.data()), "ready") == 0 ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    g_startedPipe = started[1];
    SharedMemory first("Local\\Prepared", 64, slowInitialise);
    EXPECT_TRUE(first.created());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::close(started[0]);
    ::close(started[1]);
}

TEST(SharedMemory, RefusesForeignOrShortBlocks)
{
    kvx::test::ScopedRoot root;
    // This attachment stays alive throughout, so the later ones meet a live block that they must
    // take as it is or refuse.
    SharedMemory a("Local\\TEST_BLOCK", 4096);
    EXPECT_THROW(SharedMemory("Local\\TEST_BLOCK", 8192), std::system_error);  // too small
    ASSERT_EQ(::chmod(shmPath("TEST_BLOCK").c_str(), 0644), 0);
    EXPECT_THROW(SharedMemory("Local\\TEST_BLOCK", 4096), std::system_error);  // not private
    EXPECT_THROW(SharedMemory("Local\\EMPTY", 0), std::system_error);
}

TEST(NamedMutex, RecursiveAndRobust)
{
    kvx::test::ScopedRoot root;
    NamedMutex m("TEST_MUTEX");
    // Unlocking a mutex that is not held is reported by the result and changes nothing that the
    // next lock would notice.
    EXPECT_FALSE(m.unlock());
    EXPECT_EQ(m.lock(), NamedMutex::LockResult::Acquired);
    // The same thread may take it again, which raises the depth to 2; hence the two unlocks
    // further down.
    EXPECT_TRUE(m.tryLock());
    EXPECT_EQ(m.depth(), 2u);
    EXPECT_TRUE(m.heldByCurrentThread());
    // Another process cannot take it while held.
    EXPECT_EQ(runChild([] { return NamedMutex("TEST_MUTEX").tryLock() ? 1 : 0; }), 0);
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.heldByCurrentThread());

    // A holder that dies leaves it abandoned; the next taker is told and goes on.
    EXPECT_EQ(runChild([] {
                  NamedMutex own("TEST_MUTEX");
                  // Locked twice, so that the depth of the dead holder is 2; the next taker must
                  // still start at depth 1.
                  own.lock();
                  own.lock();
                  ::raise(SIGKILL);
                  return 0;
              }),
              128 + SIGKILL);
    EXPECT_EQ(m.lock(), NamedMutex::LockResult::Abandoned);
    EXPECT_EQ(m.depth(), 1u);
    EXPECT_TRUE(m.unlock());
    // Abandonment is told once: after the taker's unlock, the next lock is an ordinary one.
    EXPECT_EQ(m.lock(), NamedMutex::LockResult::Acquired);
    EXPECT_TRUE(m.unlock());
}
