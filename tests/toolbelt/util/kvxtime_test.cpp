/*
 * Checks a time value made of signed seconds and nanoseconds, where the nanoseconds stay below one
 * second and a negative time is held as a lower second plus a positive fraction. The tests read
 * both parts back through one helper and run tables through construction, arithmetic, comparison
 * and division. Sums and differences are also reversed, so a wrong carry or borrow shows up twice.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "toolbelt/KVXTime.hpp"

namespace {

// Nanoseconds in a millisecond.
constexpr std::uint64_t kMs = 1'000'000;

struct Parts {
    std::int64_t s;
    std::uint64_t ns;
};

Parts parts(const KVXTime& t)
{
    Parts p {};
    t.Get(p.s, p.ns);
    return p;
}

// Evaluates t once and names its text in a failure. The do/while form makes the macro act as one
// statement, also in an if without braces.
#define EXPECT_TIME(t, sec, nsec)                                                                                      \
    do {                                                                                                               \
        const Parts p_ = parts(t);                                                                                     \
        EXPECT_EQ(p_.s, (sec)) << #t;                                                                                  \
        EXPECT_EQ(p_.ns, (nsec)) << #t;                                                                                \
    } while (0)

TEST(KVXTime, ConstructionAndSetNormalise)
{
    // Whole seconds in the nanoseconds move to the seconds: (1, 2'500'000'000) becomes (3,
    // 500'000'000). This holds for negative seconds too: -3 s plus 2'000'000'001 ns is (-1, 1).
    struct Case {
        std::int64_t s;
        std::uint64_t ns;
        std::int64_t wantS;
        std::uint64_t wantNs;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 2'500'000'000, 3, 500'000'000},
        {0, 1'000'000'000, 1, 0},
        {5, 999'999'999, 5, 999'999'999},
        {-3, 2'000'000'001, -1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_TIME(KVXTime(c.s, c.ns), c.wantS, c.wantNs);
        // Starting from (99, 1) shows that Set replaces both parts and adds nothing to the old
        // value.
        KVXTime t(99, 1);
        t.Set(c.s, c.ns);
        EXPECT_TIME(t, c.wantS, c.wantNs);
    }
    EXPECT_TIME(KVXTime(), 0, 0u);
}

TEST(KVXTime, ArithmeticCarriesAndBorrows)
{
    // 600 ms + 600 ms passes one second, so 1 is carried and 200 ms remain; 200 ms - 600 ms
    // borrows a second and leaves 600 ms.
    struct Case {
        KVXTime a, b;
        char op;
        KVXTime want;
    } cases[] = {
        {KVXTime(1, 600 * kMs), KVXTime(0, 600 * kMs), '+', KVXTime(2, 200 * kMs)},
        {KVXTime(2, 200 * kMs), KVXTime(0, 600 * kMs), '-', KVXTime(1, 600 * kMs)},
        {KVXTime(1, 0), KVXTime(1, 0), '-', KVXTime(0, 0)},
        {KVXTime(0, 999'999'999), KVXTime(0, 1), '+', KVXTime(1, 0)},
        {KVXTime(10, 0), KVXTime(0, 1), '-', KVXTime(9, 999'999'999)},
        // An earlier minuend gives the exact negative difference: -0.5 s is (-1 s, 0.5 s).
        {KVXTime(1, 0), KVXTime(1, 500 * kMs), '-', KVXTime(-1, 500 * kMs)},
        {KVXTime(1, 0), KVXTime(3, 0), '-', KVXTime(-2, 0)},
        {KVXTime(-1, 500 * kMs), KVXTime(0, 700 * kMs), '+', KVXTime(0, 200 * kMs)},
    };
    for (const auto& c : cases) {
        const KVXTime got = c.op == '+' ? c.a + c.b : c.a - c.b;
        EXPECT_EQ(got, c.want) << parts(c.a).s << "." << parts(c.a).ns << " " << c.op << " " << parts(c.b).s << "."
                               << parts(c.b).ns << " gave " << parts(got).s << "." << parts(got).ns;
        // The compound operators work on a copy and must agree with the binary ones.
        KVXTime inPlace = c.a;
        if (c.op == '+')
            inPlace += c.b;
        else
            inPlace -= c.b;
        EXPECT_EQ(inPlace, c.want);
        // Sum and difference undo each other.
        EXPECT_EQ(c.op == '+' ? got - c.b : got + c.b, c.a);
    }
    // Seconds wrap instead of overflowing.
    EXPECT_TIME(KVXTime(std::numeric_limits<std::int64_t>::max(), 0) + KVXTime(1, 0),
                std::numeric_limits<std::int64_t>::min(), 0u);
}

TEST(KVXTime, ComparisonIsSignedSecondsThenNanoseconds)
{
    // The values rise strictly, so comparing two indexes gives the expected result for comparing
    // the two times. (-2, 999'999'999) is -1.000000001 s and so comes just before (-1, 0).
    const KVXTime ordered[] = {KVXTime(-2, 999'999'999), KVXTime(-1, 0), KVXTime(-1, 1), KVXTime(0, 0),
                               KVXTime(0, 999'999'999),  KVXTime(1, 0),  KVXTime(1, 1)};
    const int n = static_cast<int>(std::size(ordered));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const KVXTime& a = ordered[i];
            const KVXTime& b = ordered[j];
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a != b, i != j);
            EXPECT_EQ(a < b, i < j) << i << " " << j;
            EXPECT_EQ(a <= b, i <= j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ(a >= b, i >= j);
        }
    }
}

TEST(KVXTime, RatioOfTotals)
{
    // The quotient uses the whole time, not the seconds alone: 5 s / 2.5 s is 2.
    EXPECT_DOUBLE_EQ(KVXTime(5, 0) / KVXTime(2, 500 * kMs), 2.0);
    EXPECT_DOUBLE_EQ(KVXTime(0, 250 * kMs) / KVXTime(1, 0), 0.25);
    EXPECT_DOUBLE_EQ(KVXTime(1'000'000'000, 0) / KVXTime(0, 1), 1e18);
    // Negative totals keep their sign.
    EXPECT_DOUBLE_EQ((KVXTime(0, 0) - KVXTime(5, 0)) / KVXTime(2, 500 * kMs), -2.0);
    // (-1, 500 ms) is -0.5 s, and -0.5 / 0.25 is -2.
    EXPECT_DOUBLE_EQ(KVXTime(-1, 500 * kMs) / KVXTime(0, 250 * kMs), -2.0);
    // A zero divisor gives the IEEE result.
    EXPECT_TRUE(std::isinf(KVXTime(1, 0) / KVXTime()));
    // Zero by zero has no sign or size, so it gives NaN instead of infinity.
    EXPECT_TRUE(std::isnan(KVXTime() / KVXTime()));
}

}  // namespace
