// Several processes sharing one log: concurrent lines and mask changes, a holder of
// the log mutex killed, and the lifetime of the block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/toolbelt/log/log_test_util.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

using namespace KVX_API;
using logtest::forkChild;
using logtest::messageOf;
using logtest::waitExit;

// The children write at once, then the parent checks the text and the statistics against each
// other. The 1205 short lines stay far below the ring size, so nothing is overwritten and a
// missing line means a lost write.
TEST(LogProcesses, ConcurrentWritersAndMaskChangesLoseNothing)
{
    kvx::test::ScopedRoot root;
    GlobalLogger parent;
    constexpr int kChildren = 4, kLines = 300;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c)
        pids.push_back(forkChild([&, c] {
            // Half reuse the inherited mapping, half attach on their own.
            std::unique_ptr<GlobalLogger> own;
            // Odd children attach for themselves; even ones log through the object copied by fork.
            if (c % 2)
                own = std::make_unique<GlobalLogger>();
            GlobalLogger& log = own ? *own : parent;
            for (int i = 0; i < kLines; ++i) {
                // This test reads the shared mask while other processes change it. If a mask
                // update lost a neighbouring bit, lines would be skipped here and the count below
                // would fall short.
                if (log.isSetCurrentLogMask(LOG_MESSAGE))
                    log.logMessage(LOG_MESSAGE, "child %d line %d", c, i);
                if (i % 25 == 0) {
                    // Bits nobody here logs with; LOG_MESSAGE stays set throughout.
                    if ((i / 25) % 2) {
                        // 11 is a bit of the log mask and 130 is bit 30 of the option mask, so
                        // both masks are changed concurrently.
                        log.setMappedLogBit(11);
                        log.setMappedLogBit(130);
                    } else {
                        log.clearMappedLogBit(11);
                        log.clearMappedLogBit(130);
                    }
                }
            }
            log.logMessage(LOG_ERROR, "child %d done", c);
            return 0;
        }));
    // Reading starts only after the children have ended, so the text and the counters are final.
    for (pid_t p : pids)
        ASSERT_EQ(waitExit(p), 0);

    auto all = logtest::lines(logtest::allText(parent));
    std::map<int, int> next;  // child -> next expected line
    std::map<int, std::string> pidOf;
    int done = 0;
    std::string lastErrorInText;
    for (const auto& l : all) {
        std::string pid, msg;
        ASSERT_TRUE(logtest::parseLine(l, pid, msg)) << l;
        int c = -1, i = -1;
        if (std::sscanf(msg.c_str(), "child %d line %d", &c, &i) == 2) {
            EXPECT_EQ(i, next[c]) << l;  // each child's lines in order, none lost
            next[c] = i + 1;
            if (pidOf.count(c)) {
                // A child must keep one process id throughout, also when its logger was inherited.
                EXPECT_EQ(pidOf[c], pid);
            }
            pidOf[c] = pid;
        } else if (std::sscanf(msg.c_str(), "child %d done", &c) == 1) {
            ++done;
            EXPECT_EQ(msg, "child " + std::to_string(c) + " done, API: 3.13.0087.0");
            // Overwritten by each later error line, so it ends as the newest error in ring order.
            // The block's own last error must be the same line.
            lastErrorInText = l + "\n";
        }
    }
    for (int c = 0; c < kChildren; ++c)
        EXPECT_EQ(next[c], kLines) << c;
    EXPECT_EQ(done, kChildren);

    std::uint32_t lines = 0, errors = 0;
    char last[300];
    ASSERT_TRUE(parent.getLogStats(&lines, &errors, last, sizeof last, nullptr));
    // One "Logger initialized", then 300 lines and one "done" per child: 1 + 4 * 301 = 1205.
    EXPECT_EQ(lines, 1u + kChildren * (kLines + 1));
    EXPECT_EQ(errors, static_cast<std::uint32_t>(kChildren));
    EXPECT_EQ(std::string(last), lastErrorInText);
    EXPECT_TRUE(parent.isSetCurrentLogMask(LOG_MESSAGE));
    // LOG_HW is bit 11, which the children toggled, so it is left out. The other default bits must
    // have survived.
    EXPECT_EQ(parent.getCurrentLogMask() & ~LOG_HW, 0x7219u);
}

TEST(LogProcesses, KilledHolderOfTheLogMutexDoesNotBlockTheNext)
{
    kvx::test::ScopedRoot root;
    GlobalLogger log;
    // Tells the parent that the mutex is held; without it the kill could come before the child has
    // the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = forkChild([&] {
        GlobalLogger own;
        own.mutex().Lock("child");
        // logMessage takes the mutex that this thread already holds, so the lock must nest. The
        // child therefore dies with its outer hold in place.
        own.logMessage(LOG_MESSAGE, "child holds the log");  // nested hold
        char c = 1;
        if (::write(ready[1], &c, 1) != 1)
            return 3;
        ::pause();
        return 0;
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    // waitExit reports death by a signal as 128 plus its number, here 137, which proves that no
    // normal exit released the mutex.
    EXPECT_EQ(waitExit(child), 128 + SIGKILL);

    // Has to take over the mutex from the dead owner. If that failed, this call would block or
    // skip the line.
    log.logMessage(LOG_MESSAGE, "parent goes on");
    auto l = logtest::lines(logtest::allText(log));
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(messageOf(l[l.size() - 2]), "child holds the log");
    EXPECT_EQ(messageOf(l.back()), "parent goes on");
    // The takeover must leave the parent's own count balanced.
    EXPECT_EQ(log.mutex().lockCount(), 0u);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(LogProcesses, BlockLeftByDeadProcessesCountsAsNew)
{
    kvx::test::ScopedRoot root;
    // One process exits without detaching, another is killed while attached.
    pid_t exits = forkChild([] {
        // Allocated and not deleted, so no destructor runs and the attachment is not given back.
        GlobalLogger* leaked = new GlobalLogger();
        leaked->setCurrentLogMask(0xFF);
        leaked->logMessage(LOG_MESSAGE, "from a dead process");
        return 0;
    });
    ASSERT_EQ(waitExit(exits), 0);
    pid_t killed = forkChild([] {
        GlobalLogger* leaked = new GlobalLogger();
        // Leaves changed options as well, so that between them the two dead processes alter both
        // masks.
        leaked->setCurrentOptionMask(0xF0);
        leaked->logMessage(LOG_MESSAGE, "from a killed process");
        ::raise(SIGKILL);
        return 0;
    });
    ASSERT_EQ(waitExit(killed), 128 + SIGKILL);

    GlobalLogger log;
    // The defaults are back, so neither dead process counts as a user and the block was set up
    // afresh.
    EXPECT_EQ(log.getCurrentLogMask(), 0x7219u);
    EXPECT_EQ(log.getCurrentOptionMask(), 0x1u);
    std::uint32_t lines = 0;
    ASSERT_TRUE(log.getLogStats(&lines, nullptr, nullptr, 0, nullptr));
    // Only the new "Logger initialized" is counted; the dead processes' lines are gone from the
    // counters and the ring.
    EXPECT_EQ(lines, 1u);
    auto l = logtest::lines(logtest::allText(log));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("[+interval]Logger initialized"), std::string::npos);
}

TEST(LogProcesses, LiveBlockKeepsItsMasksForANewProcess)
{
    kvx::test::ScopedRoot root;
    GlobalLogger log;
    // 0x3F includes bit 3, LOG_MESSAGE, and differs from the default 0x7219, so a reset by the
    // child would be noticed.
    log.setCurrentLogMask(0x3F);
    log.setCurrentOptionMask(0x40);
    log.logMessage(LOG_MESSAGE, "from the parent");
    pid_t child = forkChild([] {
        GlobalLogger own;  // opens the existing block
        // The child reports through its exit code, since a failed expectation in it would not
        // reach the parent's test result. Different codes tell the failed checks apart.
        if (own.getCurrentLogMask() != 0x3F || own.getCurrentOptionMask() != 0x40)
            return 2;
        // "Logger initialized" and the parent's line: attaching to a live block adds no line of
        // its own.
        if (logtest::lines(logtest::allText(own)).size() != 2)
            return 3;
        own.logMessage(LOG_MESSAGE, "from the child");
        return 0;
    });
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_EQ(messageOf(logtest::lastLine(log)), "from the child");
}

TEST(LogProcesses, LastDetachRemovesTheBlock)
{
    kvx::test::ScopedRoot root;
    std::string name = kvx::platform::objectName(GlobalLogger::kMemoryName);
    // The object name begins with a slash, so it can be appended directly.
    std::string path = "/dev/shm" + name;
    {
        auto log = std::make_unique<GlobalLogger>();
        EXPECT_TRUE(std::filesystem::exists(path));
        pid_t child = forkChild([&] {
            // A forked child shares the parent's attachment; dropping its copy must
            // not remove the parent's block.
            log.reset();
            // A full attach and detach in the child, while the parent is still attached, must not
            // count as the last one.
            GlobalLogger own;
            return 0;
        });
        EXPECT_EQ(waitExit(child), 0);
        EXPECT_TRUE(std::filesystem::exists(path));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Readable and writable by the owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        log->logMessage(LOG_MESSAGE, "still here");
        EXPECT_EQ(messageOf(logtest::lastLine(*log)), "still here");
    }
    // The scope above ended the last attachment, and with it the shared memory object.
    EXPECT_FALSE(std::filesystem::exists(path));
}
