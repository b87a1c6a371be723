// Threads of one process logging and changing masks at once; the named mutex between
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/toolbelt/log/log_test_util.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/GlobalMutex.hpp"

using namespace KVX_API;

TEST(LogThreads, ConcurrentLinesAndMaskChanges)
{
    kvx::test::ScopedRoot root;
    GlobalLogger log;
    constexpr int kThreads = 4, kLines = 400;
    std::atomic<bool> stop {false};
    std::thread toggler([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Odd passes set bit 11 and option mask 1, even passes clear both, so the writers run
            // while the masks keep changing.
            if (i % 2)
                log.setMappedLogBit(11);
            else
                log.clearMappedLogBit(11);
            log.setCurrentOptionMask(i % 2 ? 0x1 : 0x0);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                if (log.isSetCurrentLogMask(LOG_MESSAGE))
                    log.logMessage(LOG_MESSAGE, "thread %d line %d", t, i);
        });
    for (auto& w : writers)
        w.join();
    // The toggler is stopped after the writers are joined, so mask changes can overlap the whole
    // run of logging.
    stop = true;
    toggler.join();

    // Lines of different threads may interleave, but those of one thread must read 0, 1, 2 and so
    // on. next[t] starts at 0, and lines that do not match the pattern are skipped.
    std::map<int, int> next;
    for (const auto& l : logtest::lines(logtest::allText(log))) {
        int t = -1, i = -1;
        if (std::sscanf(logtest::messageOf(l).c_str(), "thread %d line %d", &t, &i) == 2) {
            EXPECT_EQ(i, next[t]);
            next[t] = i + 1;
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines);
    // One line beyond the 4 * 400 written here is expected, 1601 in all.
    std::uint32_t lines = 0;
    ASSERT_TRUE(log.getLogStats(&lines, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(lines, 1u + kThreads * kLines);
}

TEST(MutexThreads, HoldsArePerThread)
{
    kvx::test::ScopedRoot root;
    GlobalMutex m(L"CVN_USB_CAPTURE");
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // The second guard nests on the same thread and must not block. The counter is a
                // plain long, so failed exclusion could lose increments and miss 4000.
                ScopedGlobalMutex a(m, "a");
                ScopedGlobalMutex b(m, "b");
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 4000);

    // A hold of one thread cannot be released by another.
    m.Lock("main");
    std::thread other([&] { EXPECT_THROW(m.Unlock("other"), GlobalMutexNotOwnedException); });
    other.join();
    EXPECT_EQ(m.lockCount(), 1u);
    m.Unlock("main");
}
