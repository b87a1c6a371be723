// Reference time: golden conversions, the inverse property, and the setter's rules.
#include <gtest/gtest.h>

#include <chrono>

#include "api/connection/ReferenceTime.hpp"
#include "api/connection/cDataManager.hpp"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"

namespace {

using KVX_API::ReferenceTime;

// The results fix the reset state: time stamp 1 stands for 1 s and 1 ns, at 112,000,000 ticks per
// second. One second of ticks later therefore gives 2 s and 1 ns.
TEST(ReferenceTime, GoldenValuesAfterReset)
{
    ReferenceTime rt;
    std::int64_t s = 0;
    std::uint64_t ns = 0;
    rt.GetTimeFromTimestamp(1 + 112000000, &s, &ns);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(ns, 1u);
    rt.GetTimeFromTimestamp(1 + 57, &s, &ns);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(ns, 510u) << "57 ticks are 508.9 ns, rounded to 509, plus 1 ns";
    rt.SetReferenceTime(10, 100, 1000, 3);
    // 112 ticks are exactly 1000 ns. Going back 1000 ns from 10 s and 100 ns leaves -900 ns, which
    // becomes 9 s and 999,999,100 ns.
    rt.GetTimeFromTimestamp(1000 - 112, &s, &ns);
    EXPECT_EQ(s, 9);
    EXPECT_EQ(ns, 999999100u) << "an earlier time stamp borrows a second";
}

// One tick is about 8.93 ns and times are rounded to whole nanoseconds, so the way back may miss
// by a tick but not by more.
TEST(ReferenceTime, TimestampFromTimeInvertsWithinOneTick)
{
    ReferenceTime rt;
    // The nanoseconds sit 10 below a full second, so the stamp 3 s and 7 ticks later, about 63 ns
    // past the whole seconds, must carry.
    rt.SetReferenceTime(1700000000, 999999990, 5000000000ull, 1);
    // The stamps lie on both sides of the reference. The last one is more than 2^63 ticks above
    // it, so a difference held in a signed 64-bit value would come out negative.
    const std::uint64_t stamps[] = {5000000000ull,
                                    5000000001ull,
                                    4999999999ull,
                                    5000000000ull + 112000000ull * 3 + 7,
                                    5000000000ull - 112000000ull * 2 - 55,
                                    1ull,
                                    0xFFFFFFFF00000000ull};
    for (std::uint64_t ts : stamps) {
        std::int64_t s = 0;
        std::uint64_t ns = 0, back = 0;
        rt.GetTimeFromTimestamp(ts, &s, &ns);
        EXPECT_LT(ns, 1000000000u);
        rt.GetTimestampFromTime(s, ns, &back);
        // The larger value comes first because the operands are unsigned and a negative difference
        // would wrap.
        const std::uint64_t diff = back > ts ? back - ts : ts - back;
        EXPECT_LE(diff, 1u) << ts;
    }
}

TEST(ReferenceTime, LargeRatesDoNotOverflow)
{
    ReferenceTime rt;
    // The largest remainder times 1e9 is about 4e19, above the 64-bit limit of about 1.8e19. At
    // 112 MHz the same product stays near 1.1e17, so the default rate would not show the overflow.
    ASSERT_TRUE(rt.SetRate(40000000000ull));  // 4e10: remainder x 1e9 exceeds 64 bits
    std::int64_t s = 0;
    std::uint64_t ns = 0;
    rt.GetTimeFromTimestamp(1 + 39999999999ull, &s, &ns);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(ns, 1u) << "0.999999999975 s rounds to 1e9 ns and carries";
    // A refused rate must leave the former one in force, since it is the divisor of later
    // conversions.
    EXPECT_FALSE(rt.SetRate(0));
    EXPECT_EQ(rt.Rate(), 40000000000ull);
}

// Each output pointer is optional by itself: a null one is skipped, the others are still filled,
// and the status stays 0.
TEST(ReferenceTime, NullOutputsAreSkipped)
{
    ReferenceTime rt;
    rt.SetReferenceTime(5, 6, 7, 2);
    std::uint64_t ts = 0;
    EXPECT_EQ(rt.GetReferenceTime(nullptr, nullptr, &ts), 0);
    EXPECT_EQ(ts, 7u);
    EXPECT_EQ(rt.GetTimeFromTimestamp(9, nullptr, nullptr), 0);
}

class RefTimeOnObject : public ::testing::Test {
protected:
    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    // Declared after clock_ on purpose: members are destroyed in reverse order, so the guard goes
    // before the clock it refers to.
    kvx::platform::ScopedClock guard_ {clock_};
};

TEST_F(RefTimeOnObject, SetterRules)
{
    clock_.setSystemTime(
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(300)));
    KVX_API::cDataManager dm(nullptr);
    std::uint32_t source = 9;
    dm.GetReferenceTimeSource(&source);
    EXPECT_EQ(source, 1u) << "the simulated instrument's count is tied to the system clock at once";
    std::int64_t s = 0;
    std::uint64_t ns = 1, ts = 0;
    dm.RefTime().GetReferenceTime(&s, &ns, &ts);
    EXPECT_EQ(s, 1700000000);
    EXPECT_EQ(ns, 300000000u);
    // Exact equality holds because the manual clock stands still between the two reads.
    EXPECT_EQ(ts, dm.GetCurrentTimestamp());

    // All zeros ask for the system clock: 1700000000.3 s moves up to the next whole second, and
    // the source is recorded as 1 although 3 was passed.
    dm.SetReferenceTime(0, 0, 0, 3);
    dm.RefTime().GetReferenceTime(&s, &ns, &ts);
    EXPECT_EQ(s, 1700000001) << "waits for the next second boundary";
    EXPECT_EQ(ns, 0u);
    dm.GetReferenceTimeSource(&source);
    EXPECT_EQ(source, 1u) << "the system clock, not the caller";

    // Nanoseconds beyond one second are carried: 2,500,000,000 ns adds 2 s to the 100 and leaves
    // 500,000,000 ns.
    dm.SetReferenceTime(100, 2500000000ull, 77, 3);
    dm.RefTime().GetReferenceTime(&s, &ns, &ts);
    EXPECT_EQ(s, 102);
    EXPECT_EQ(ns, 500000000u);
    EXPECT_EQ(ts, 77u);
    dm.GetReferenceTimeSource(&source);
    EXPECT_EQ(source, 3u);
    std::uint64_t rate = 0;
    dm.GetTimestampRate(&rate);
    EXPECT_EQ(rate, 112000000u);
}

// Simulation counts elapsed time, not processor time: a second of the steady clock during
// which the process does nothing moves the time stamp, and the time, by exactly one second.
TEST_F(RefTimeOnObject, SimulationTimestampFollowsTheSteadyClock)
{
    KVX_API::cDataManager dm(nullptr);
    std::uint64_t rate = 0;
    dm.GetTimestampRate(&rate);
    const std::uint64_t before = dm.GetCurrentTimestamp();
    std::int64_t s0 = 0, s1 = 0;
    std::uint64_t ns0 = 0, ns1 = 0;
    dm.InstrumentTimeNow(&s0, &ns0);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(dm.GetCurrentTimestamp() - before, rate);
    dm.InstrumentTimeNow(&s1, &ns1);
    EXPECT_EQ(s1 - s0, 1);
    EXPECT_EQ(ns1, ns0);
    clock_.advance(std::chrono::milliseconds(250));
    // A quarter second more adds 28,000,000 ticks, 140,000,000 in all since the first reading.
    EXPECT_EQ(dm.GetCurrentTimestamp() - before, rate + rate / 4);
}

}  // namespace
