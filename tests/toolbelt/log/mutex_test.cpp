// GlobalMutex and ScopedGlobalMutex: counting, misuse, names, and exclusion across
// processes including a holder that dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/toolbelt/log/log_test_util.hpp"
#include "platform/settings.hpp"
#include "platform/shared_memory.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalMutex.hpp"

using namespace KVX_API;
using logtest::forkChild;
using logtest::waitExit;

TEST(GlobalMutex, NestedHoldsAreCounted)
{
    kvx::test::ScopedRoot root;
    GlobalMutex m(L"CVN_USB_CAPTURE");
    EXPECT_EQ(m.lockCount(), 0u);
    m.Lock("Connect");
    // A null name is accepted and counts as a hold like a named one.
    m.Lock(nullptr);
    EXPECT_EQ(m.lockCount(), 2u);
    {
        // The guard adds a third hold and gives it back at the end of its scope, so the two Unlock
        // calls below bring the count to exactly 0.
        ScopedGlobalMutex g(m, "WriteRegisters");
        EXPECT_EQ(m.lockCount(), 3u);
        EXPECT_STREQ(g.name(), "WriteRegisters");
    }
    m.Unlock("Connect");
    m.Unlock(nullptr);
    EXPECT_EQ(m.lockCount(), 0u);
    // One release too many throws and must leave the count at 0 rather than wrap it below zero.
    EXPECT_THROW(m.Unlock("extra"), GlobalMutexNotOwnedException);
    EXPECT_EQ(m.lockCount(), 0u);
}

TEST(GlobalMutex, MisuseAndNames)
{
    kvx::test::ScopedRoot root;
    GlobalMutex m(L"CVN_USB_CAPTURE_FLASH");
    try {
        m.Unlock("fresh");
        FAIL() << "no exception";
    } catch (const GlobalMutexNotOwnedException& e) {
        EXPECT_STREQ(e.what(), "GlobalMutexNotOwnedException");
        // Callers that catch std::runtime_error must see this exception too.
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
    EXPECT_STREQ(GlobalMutexAllocException().what(), "GlobalMutexAllocException");
    {
        ScopedGlobalMutex g(m, nullptr);
        EXPECT_STREQ(g.name(), "unnamed");
    }
    std::string longName(100, 'n');
    ScopedGlobalMutex g(m, longName.c_str());
    // The guard keeps at most 63 characters of its name, so 100 are cut to the first 63.
    EXPECT_EQ(std::string(g.name()), longName.substr(0, 63));
}

TEST(GlobalMutex, CannotBeCreatedThroughASymlink)
{
    kvx::test::ScopedRoot root;
    std::string shm = kvx::platform::objectName("CVN_USB_CAPTURE.mutex");
    auto dir = kvx::platform::settingsRoot() / "objects";
    kvx::platform::ensurePrivateDir(dir);
    // The link sits where the mutex would put its lock file: the object name without its first
    // character, plus ".lock". Its target does not exist, so following the link while creating the
    // file would make the target appear, which the last check rules out.
    std::filesystem::create_symlink(root.path() / "target", dir / (shm.substr(1) + ".lock"));
    EXPECT_THROW(GlobalMutex m(L"CVN_USB_CAPTURE"), GlobalMutexAllocException);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "target"));
}

TEST(GlobalMutex, ProcessesExcludeEachOther)
{
    kvx::test::ScopedRoot root;
    // The block is created before the fork, so parent and children count in the same shared
    // memory.
    kvx::platform::SharedMemory counterBlock("counter", sizeof(long));
    auto* counter = static_cast<volatile long*>(counterBlock.data());
    constexpr int kChildren = 4, kRounds = 2000;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c)
        pids.push_back(forkChild([&] {
            GlobalMutex m(L"CVN_USB_CAPTURE");  // each process opens its own
            for (int i = 0; i < kRounds; ++i) {
                ScopedGlobalMutex outer(m, "outer");
                ScopedGlobalMutex inner(m, "inner");
                // The read and the write are separate steps, and the sleep in every 64th round
                // widens the gap between them. If two processes were inside together, an update
                // would be lost and the total would fall below 4 * 2000 = 8000.
                long v = *counter;
                if (i % 64 == 0)
                    ::usleep(1);
                *counter = v + 1;
            }
            return m.lockCount() == 0 ? 0 : 2;
        }));
    for (pid_t p : pids)
        EXPECT_EQ(waitExit(p), 0);
    EXPECT_EQ(*counter, kChildren * kRounds);
}

TEST(GlobalMutex, DeadHolderLeavesItAbandonedNotStuck)
{
    kvx::test::ScopedRoot root;
    GlobalMutex m(L"CVN_USB_CAPTURE");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = forkChild([&] {
        GlobalMutex own(L"CVN_USB_CAPTURE");
        own.Lock("child");
        // The child dies with two holds; the count of 1 after the parent's Lock shows that they
        // are not inherited.
        own.Lock("child again");
        char c = 1;
        // The byte is sent after both Lock calls, so once the parent has read it the child surely
        // holds the mutex when it is killed.
        if (::write(ready[1], &c, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    EXPECT_EQ(waitExit(child), 128 + SIGKILL);
    m.Lock("after");  // taken like a free mutex
    EXPECT_EQ(m.lockCount(), 1u);
    m.Unlock("after");
    EXPECT_EQ(m.lockCount(), 0u);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Two objects of one name map the mutex at two addresses; the thread sanitizer cannot
// follow that, so this case lives outside the sanitizer's program.
TEST(GlobalMutex, SameNameObjectsExcludeAcrossThreads)
{
    kvx::test::ScopedRoot root;
    // Each thread locks through its own object, so exclusion must come from the shared name. The
    // total is 2 * 2000.
    GlobalMutex a(L"CVN_USB_CAPTURE_FLASH");
    GlobalMutex b(L"CVN_USB_CAPTURE_FLASH");
    long counter = 0;
    std::thread t1([&] {
        for (int i = 0; i < 2000; ++i) {
            ScopedGlobalMutex g(a, "t1");
            ++counter;
        }
    });
    std::thread t2([&] {
        for (int i = 0; i < 2000; ++i) {
            ScopedGlobalMutex g(b, "t2");
            ++counter;
        }
    });
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 4000);
}
