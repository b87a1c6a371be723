// Polling on the injectable clock: ends on the condition or the deadline, and a manual
// clock ends it without sleeping.
#include <gtest/gtest.h>

#include "platform/poll.hpp"

using namespace std::chrono_literals;
using namespace kvx::platform;

TEST(PollUntil, EndsOnTheConditionOrTheDeadline)
{
    struct Case {
        int metAtCheck;  // 0: never
        std::chrono::milliseconds timeout, pause;
        bool met;
        int checks;
        std::chrono::milliseconds elapsed;
    };
    // The clock moves only by the pauses, so the counts are exact. The first check comes at once:
    // being met at check 3 takes two pauses, 2ms. With a 3ms pause the checks fall at 0, 3, 6, 9
    // and 12, so the end may lie past the 10ms deadline. A timeout of 0 still gets one check.
    for (const Case c : {Case {1, 10ms, 1ms, true, 1, 0ms}, Case {3, 10ms, 1ms, true, 3, 2ms},
                         Case {0, 10ms, 1ms, false, 11, 10ms}, Case {0, 10ms, 3ms, false, 5, 12ms},
                         Case {0, 0ms, 1ms, false, 1, 0ms}}) {
        ManualClock mc;
        // Declared after the clock, so the guard is gone before the clock it refers to.
        ScopedClock guard(mc);
        int checks = 0;
        const PollResult r = pollUntil([&] { return ++checks == c.metAtCheck; }, c.timeout, c.pause);
        EXPECT_EQ(r.met, c.met);
        EXPECT_EQ(checks, c.checks);
        EXPECT_EQ(r.elapsed, c.elapsed);
    }
}

TEST(PollUntil, ACheckThatPacesItselfNeedsNoPauseAndSeesTheTimeElapsed)
{
    ManualClock mc;
    ScopedClock guard(mc);
    std::vector<std::chrono::nanoseconds> seen;
    const PollResult r = pollUntil(
        [&](std::chrono::nanoseconds elapsed) {
            seen.push_back(elapsed);
            // Time moves inside the check, so a pause of 0 still ends: checks at 0, 4 and 8, then
            // 12 is past 10.
            mc.advance(4ms);  // the round trip of a register read
            return false;
        },
        10ms, 0ms);
    EXPECT_FALSE(r.met);
    EXPECT_EQ(r.elapsed, 12ms);
    EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds> {0ms, 4ms, 8ms}));
}
