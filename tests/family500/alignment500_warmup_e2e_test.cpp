// The warm-up sweep through the exports on the emulated instrument: switched on (twice),
// it moves the tuning over its range until switched off.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kvx::family500test
