// The warm-up sweep through the exports on the emulated instrument: switched on (twice),
// it moves the tuning over its range until switched off; and the warm-up flag and the
// alignment state read on one thread while another switches the sweep and aligns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/family500/alignment500_e2e_fixture.hpp"

namespace kvx::family500test {
namespace {

class Alignment500 : public Alignment500OnInstrument {};

TEST_F(Alignment500, TheWarmUpSweepsUntilSwitchedOff)
{
    connect();
    // The sweep tunes the receiver along with the generator: the front end sees it.
    auto tuned = [&] { return frontEnd().state().centerFreqHz; };
    bool on = true;
    ASSERT_EQ(Get_CAL_Warmup(&on), noError);
    EXPECT_FALSE(on);
    const double before = tuned();
    ASSERT_EQ(Set_CAL_Warmup(true), noError);
    ASSERT_EQ(Set_CAL_Warmup(true), noError);
    ASSERT_EQ(Get_CAL_Warmup(&on), noError);
    EXPECT_TRUE(on);
    // The sweep moves over 1 to 6 GHz (waited for, with a bound far beyond any load).
    std::vector<double> seen;
    for (int i = 0; i < 60000 && seen.size() < 3; ++i) {
        const double f = tuned();
        if (f != before && (seen.empty() || f != seen.back()))
            seen.push_back(f);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(seen.size(), 3u);
    for (double f : seen) {
        EXPECT_GE(f, 1e9 - 1e6);
        EXPECT_LE(f, 6e9 + 1e6);
    }
    ASSERT_EQ(Set_CAL_Warmup(false), noError);
    ASSERT_EQ(Get_CAL_Warmup(&on), noError);
    EXPECT_FALSE(on);
    // Stopped: the tuning stays where the sweep left it.
    const double stopped = tuned();
    EXPECT_EQ(tuned(), stopped);
}

TEST_F(Alignment500, TheAlignmentStateIsReadWhileAnotherThreadSwitchesTheSweepAndAligns)
{
    connect();
    // With an external first LO the run aligns nothing and answers 0 at once, so many runs
    // fit a short test (one of every step takes minutes under the thread sanitizer); the
    // connection still keeps its record of each.
    KVX_API::GLOGGER().setCurrentOptionMask(KVX_API::OPT_USE_EXTERNAL_LO1);
    // Set once an alignment has answered 0: from then on every read sees the connection
    // aligned and, neither warmed up nor away from that alignment's temperature, not in
    // need of another.
    std::atomic<bool> alignedOnce {false}, stop {false};
    std::atomic<int> reads {0}, bad {0};
    std::thread reader([&] {
        while (!stop.load()) {
            const bool after = alignedOnce.load();
            bool on = false, aligned = false, needed = true;
            if (Get_CAL_Warmup(&on) != noError || IsAligned(&aligned) != noError ||
                ALIGN_GetAlignmentNeeded(&needed) != noError || (after && (!aligned || needed)))
                ++bad;
            ++reads;
        }
    });
    while (reads.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Set_CAL_Warmup(true), noError);
        const ReturnStatus st = ALIGN_RunAlignment();
        EXPECT_EQ(st, noError);
        if (st == noError)
            alignedOnce = true;
        EXPECT_EQ(Set_CAL_Warmup(false), noError);
    }
    const int seen = reads.load();
    while (reads.load() == seen)
        std::this_thread::yield();
    stop = true;
    reader.join();
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    EXPECT_EQ(bad.load(), 0);
    bool on = true, aligned = false;
    ASSERT_EQ(Get_CAL_Warmup(&on), noError);
    EXPECT_FALSE(on);
    ASSERT_EQ(IsAligned(&aligned), noError);
    EXPECT_TRUE(aligned);
}

}  // namespace
}  // namespace kvx::family500test
