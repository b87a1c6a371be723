/*
 * Checks that currentClock() returns the ManualClock for as long as a ScopedClock guard lives, and
 * that a clock which advances by itself is back afterwards.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"

using namespace std::chrono_literals;
using namespace kvx::platform;

TEST(Clock, ManualClockMovesOnlyWhenTold)
{
    ManualClock mc;
    ScopedClock guard(mc);
    auto s0 = currentClock().steadyNow();
    auto w0 = currentClock().systemNow();
    // Sleeping moves both of the manual clock's times by exactly 250 ms, so the checks can demand
    // equality.
    currentClock().sleepFor(250ms);
    EXPECT_EQ(currentClock().steadyNow() - s0, 250ms);
    EXPECT_EQ(currentClock().systemNow() - w0, 250ms);
    mc.setSystemTime(w0 - 1h);  // wall clock set back; steady time unaffected
    EXPECT_EQ(currentClock().steadyNow() - s0, 250ms);
    EXPECT_LT(currentClock().systemNow(), w0);
}

TEST(Clock, RealClockIsRestored)
{
    {
        ManualClock mc;
        ScopedClock guard(mc);
        EXPECT_EQ(&currentClock(), &mc);
    }
    auto a = currentClock().steadyNow();
    currentClock().sleepFor(1ms);
    EXPECT_GT(currentClock().steadyNow(), a);
}
