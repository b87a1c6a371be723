#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace kvx::platform {
namespace {

int threadNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

// A raise either takes effect on the calling thread alone or leaves it unchanged; it never
// touches the other threads of the process.
TEST(ThreadPriority, RaiseTakesEffectOrLeavesTheThreadAsItWas)
{
    const int mainNice = threadNice();
    int before = 0, after = 0;
    bool raised = false;
    std::thread t([&] {
        before = threadNice();
        raised = raiseCurrentThreadPriority(ThreadPriority::Highest);
        after = threadNice();
    });
    t.join();
    if (processIsRealTime())
        GTEST_SKIP() << "the process runs under a real-time policy";
    if (raised)
        EXPECT_EQ(after, std::max(before - 2, -20));
    else
        EXPECT_EQ(after, before);
    EXPECT_EQ(threadNice(), mainNice);
    EXPECT_TRUE(raiseCurrentThreadPriority(ThreadPriority::Normal));
}

TEST(ThreadPriority, StreamingWorkersAskOneStepUnderARealTimeProcess)
{
    EXPECT_EQ(streamingWorkerPriority(true), ThreadPriority::AboveNormal);
    EXPECT_EQ(streamingWorkerPriority(false), ThreadPriority::Highest);
}

}  // namespace
}  // namespace kvx::platform
