// The self-test exports from two threads: results, limits and the POST outcome read on
// one while the other runs POST on the emulated instrument.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using DiagnosticsThreads500 = Emulated500;

TEST_F(DiagnosticsThreads500, ResultsAndLimitsAreReadWhilePostRuns)
{
    connect();
    std::atomic<bool> stop {false};
    std::atomic<int> reads {0}, bad {0};
    std::thread reader([&] {
        char text[EST_STATUS_TEXT_CAPACITY];
        while (!stop.load()) {
            for (std::uint32_t id = 0; id < 28; ++id) {
                std::int32_t st = -1;
                if (EST_QueryStatus(id, &st, text) != noError || st < 0 || st > 2 ||
                    std::memchr(text, '\0', sizeof text) == nullptr)
                    ++bad;
                double v = 0.0;
                if (EST_GetTestLimit(id, 2, &v) != noError)
                    ++bad;
            }
            (void)EST_GetPOSTSuccess();
            ++reads;
        }
    });
    // Without the front-end model the signal-path tests fail on the plain test signal:
    // what matters here is that POST answers consistently while the reader runs.
    // One whole POST (every test of its list) is long enough for many rounds of reads.
    const ReturnStatus last = EST_RunPOST(1);
    EXPECT_TRUE(last == noError || last == errorPOSTDiagFailure) << last;
    const int seen = reads.load();
    while (reads.load() == seen)
        std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(EST_GetPOSTSuccess(), last == noError);
}

}  // namespace
}  // namespace kvx::family500test
