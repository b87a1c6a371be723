// The LMX2594 frequency planner on its own: golden plans, the N divider in every
// denominator mode, the MASH order and PFD delay tables at their boundaries, ratings, forced
// ids and the absence of allocation on the planning path.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "allocation_counter.hpp"
#include "rfcontrol/drivers/LMX2594Planner.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using namespace KVX_API::lmx2594;

class Planner : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
    }
    kvx::test::ScopedRoot root;
    PlannerLimits limits;
};

TEST_F(Planner, GoldenPlans)
{
    struct Case {
        const char* name;
        double lo, cf;
        int id;
        bool integer;
        std::uint32_t n, num, den, order;
        std::uint16_t dly;
    };
    const Case cases[] = {
        {"6 GHz, CF 1 GHz: integer at 160 MHz", 6e9, 1e9, 3, true, 75, 0, 4294967040u, 0, 1},
        {"6 GHz, CF 1.12 GHz: 168 MHz fractional", 6e9, 1.12e9, 4, false, 71, 1840700161u, 4294967040u, 4, 6},
        {"12 GHz, CF 9 GHz: no harmonic check", 12e9, 9e9, 3, true, 75, 0, 4294967040u, 0, 1},
        {"10 GHz, CF 2 GHz: 160 MHz fractional", 10e9, 2e9, 3, false, 62, 2147483521u, 4294967040u, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.fVco = (c.lo < 7.5e9 ? 2.0 : 1.0) * c.lo;
        Plan plan;
        ASSERT_TRUE(planPfd(limits, c.cf, kFreeChoice, builtInPrimaryTable(), builtInSecondaryTable(), s, &plan));
        EXPECT_EQ(plan.id, c.id);
        EXPECT_EQ(plan.integer, c.integer);
        EXPECT_EQ(s.pllN, c.n);
        EXPECT_EQ(s.pllNum, c.num);
        EXPECT_EQ(s.pllDen, c.den);
        EXPECT_EQ(s.mashOrder, c.order);
        EXPECT_EQ(s.pfdDlySel, c.dly);
        EXPECT_DOUBLE_EQ(s.fPfd, plan.entry.fPfd);
        EXPECT_LT(std::fabs(s.freqError), c.integer ? 1e-6 : 0.1);
    }
}

TEST_F(Planner, RatingsOfTheBuiltInTable)
{
    struct Case {
        double fVco, cf;
        double ratings[5];
    };
    const Case cases[] = {
        {12e9, 1.12e9, {0, 0, 0, 30.545454545, 0}},
        {10e9, 2e9, {0, 18.181818182, 48.484848485, 0, 32.323232323}},
    };
    for (const Case& c : cases) {
        int i = 0;
        for (const auto& [id, e] : builtInPrimaryTable()) {
            SCOPED_TRACE(id);
            EXPECT_NEAR(ratePfdCandidate(limits, c.cf, c.fVco, e.fPfd, nullptr, nullptr, nullptr), c.ratings[i++],
                        1e-6);
        }
    }
    // The 7th harmonic of 160 MHz is the CF: the integer plan is refused for it.
    Settings s;
    s.fVco = 12e9;
    EXPECT_FALSE(findIntegerModePfd(limits, 1.12e9, kFreeChoice, builtInPrimaryTable(), s, nullptr, nullptr));
    EXPECT_EQ(s.fPfd, -1.0);
}

TEST_F(Planner, RatingAndResidualEdges)
{
    double distRes = 0, distInt = 0, alt = 0;
    // N of 40.5 at 9 GHz is below 44: rated 0 although both distances are large.
    const double fPfd = 9e9 / 40.5;
    EXPECT_EQ(ratePfdCandidate(limits, 1e9, 9e9, fPfd, &distRes, &distInt, &alt), 0.0);
    EXPECT_GT(distInt, 6e6);
    EXPECT_GT(distRes, 22e6);
    EXPECT_GT(ratePfdCandidate(limits, 1e9, 9e9, 9e9 / 50.5, nullptr, nullptr, nullptr), 0.0);
    // Without a CF below the limit only the integer distance counts.
    const double rating = ratePfdCandidate(limits, 0.0, 9e9, 9e9 / 50.5, &distRes, &distInt, &alt);
    EXPECT_NEAR(rating, distInt / 6e6, 1e-9);
    EXPECT_EQ(distRes, -1e6);
    EXPECT_DOUBLE_EQ(alt, distInt / 1e6);

    struct Res {
        double cf, fPfd, expected;
    };
    const Res res[] = {{0.0, 160e6, 2.2e9},  {-5.0, 160e6, 2.2e9}, {7.5e9, 160e6, 2.2e9},
                       {100e6, 160e6, 60e6}, {1e9, 160e6, 40e6},   {1.12e9, 160e6, 0.0}};
    for (const Res& r : res)
        EXPECT_DOUBLE_EQ(distanceToResidual(limits, r.cf, r.fPfd), r.expected) << r.cf;
}

TEST_F(Planner, NDividerInEveryDenominatorMode)
{
    struct Case {
        const char* name;
        double fPfd, fVco;
        std::uint32_t base, mode, offset;
        std::uint32_t n, num, den;
        double error;
    };
    const Case cases[] = {
        {"mode 0 reduces by the GCD", 160e6, 10e9, 320, 0, 0, 62, 1, 2, 0.0},
        {"mode 0 of a whole ratio", 160e6, 12e9, 320, 0, 0, 75, 0, 1, 0.0},
        {"mode 1 keeps the base", 160e6, 10e9, 320, 1, 0, 62, 160, 320, 0.0},
        {"mode 2 widens to 32 bits", 160e6, 10e9, 320, 2, 0, 62, 2147483520u, 4294967040u, 0.0},
        {"mode 2 with the offset", 160e6, 10e9, 320, 2, 1, 62, 2147483521u, 4294967040u, 160e6 / 4294967040.0},
        {"a fraction that rounds up wraps into N", 160e6, 62.96 * 160e6, 10, 1, 0, 63, 0, 10, 6.4e6},
        {"an offset that reaches DEN wraps into N", 160e6, 10e9, 320, 1, 160, 63, 0, 320, 80e6},
        {"another mode keeps NUM and DEN", 160e6, 10e9, 320, 7, 0, 62, 5, 9, 5.0 / 9.0 * 160e6 - 80e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t n = 0, num = 5, den = 9;
        const double error = computeNDivider(c.fPfd, c.fVco, c.base, c.mode, c.offset, &n, &num, &den);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(den, c.den);
        EXPECT_NEAR(error, c.error, 1e-3);
    }
    // A base of 0 (refused when the tables are read) divides nothing.
    std::uint32_t n = 0, num = 0, den = 0;
    EXPECT_TRUE(std::isfinite(computeNDivider(160e6, 10e9, 0, 2, 1, &n, &num, &den)));
    EXPECT_TRUE(std::isfinite(computeNDivider(160e6, 10e9, 0, 0, 0, &n, &num, &den)));
}

TEST_F(Planner, OrderTableAtItsBoundaries)
{
    struct Case {
        std::uint32_t order;
        double fVco;
        std::uint32_t minN;
        std::uint16_t dly;
    };
    const Case cases[] = {
        {0, 12500000009.0, 28, 1}, {0, 12500000010.0, 32, 2}, {1, 10000009999.0, 28, 1}, {1, 10000010000.0, 32, 2},
        {1, 12500000009.0, 32, 2}, {1, 12500000010.0, 36, 3}, {2, 10000000009.0, 32, 2}, {2, 10000000010.0, 36, 3},
        {3, 10000000009.0, 36, 3}, {3, 10000000010.0, 40, 4}, {4, 10000000009.0, 44, 5}, {4, 10000000010.0, 48, 6},
    };
    const PfdEntry plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.order << " at " << c.fVco);
        std::uint32_t minN = 0;
        std::uint16_t dly = 0;
        ASSERT_TRUE(getFracOrderParams(plain, c.order, c.fVco, &minN, &dly));
        EXPECT_EQ(minN, c.minN);
        EXPECT_EQ(dly, c.dly);
    }
    std::uint32_t minN = 77;
    std::uint16_t dly = 77;
    EXPECT_FALSE(getFracOrderParams(plain, 5, 9e9, &minN, &dly));
    EXPECT_EQ(minN, 77u);
    EXPECT_EQ(dly, 77);

    // The delay adjustment, clamped to 1..10.
    PfdEntry adjusted;
    adjusted.pfdDelayAdjust = -3;
    ASSERT_TRUE(getFracOrderParams(adjusted, 1, 9e9, &minN, &dly));
    EXPECT_EQ(dly, 1);
    adjusted.pfdDelayAdjust = 20;
    ASSERT_TRUE(getFracOrderParams(adjusted, 1, 9e9, &minN, &dly));
    EXPECT_EQ(dly, 10);
    adjusted.pfdDelayAdjust = 2;
    ASSERT_TRUE(getFracOrderParams(adjusted, 4, 11e9, &minN, &dly));
    EXPECT_EQ(dly, 8);
    EXPECT_EQ(minN, 48u);
}

TEST_F(Planner, MashOrderByNAndPfd)
{
    struct Case {
        double fVco, fPfd;
        std::uint32_t n, order;
    };
    const Case cases[] = {
        {9e9, 200e6, 0, 0},   {9e9, 200e6, 44, 4},  {9e9, 250e6, 44, 3},  {9e9, 200e6, 43, 3},  {9e9, 200e6, 36, 3},
        {9e9, 200e6, 35, 2},  {9e9, 200e6, 32, 2},  {9e9, 200e6, 31, 1},  {11e9, 200e6, 48, 4}, {11e9, 250e6, 48, 3},
        {11e9, 200e6, 47, 3}, {11e9, 200e6, 40, 3}, {11e9, 200e6, 39, 2}, {11e9, 200e6, 36, 2}, {11e9, 200e6, 35, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fVco << " N " << c.n << " PFD " << c.fPfd);
        PfdEntry e;
        e.fPfd = c.fPfd;
        std::uint32_t order = 99;
        std::uint16_t dly = 0;
        chooseMashOrder(e, c.fVco, c.n, &order, &dly);
        EXPECT_EQ(order, c.order);
        std::uint16_t expected = 0;
        getFracOrderParams(e, c.order, c.fVco, nullptr, &expected);
        EXPECT_EQ(dly, expected);
    }
}

TEST_F(Planner, CalibrationDividerRules)
{
    struct Case {
        double fPfd, fOsc;
        std::uint16_t lpfd, hpfd, calClk;
    };
    const Case cases[] = {
        {2e6, 100e6, 3, 0, 0},     {2.5e6, 200e6, 2, 0, 0},   {5e6, 200.1e6, 1, 0, 1},   {10e6, 400e6, 0, 0, 1},
        {100e6, 400.1e6, 0, 0, 2}, {100.1e6, 800e6, 0, 1, 2}, {150.1e6, 801e6, 0, 2, 3}, {200.1e6, 1.12e9, 0, 3, 3},
    };
    for (const Case& c : cases) {
        std::uint16_t l = 9, h = 9, k = 9;
        calibrationDividers(c.fPfd, c.fOsc, &l, &h, &k);
        EXPECT_EQ(l, c.lpfd) << c.fPfd;
        EXPECT_EQ(h, c.hpfd) << c.fPfd;
        EXPECT_EQ(k, c.calClk) << c.fOsc;
    }
}

TEST_F(Planner, ForcedIdsSkipTheChecks)
{
    // 124.44 MHz does not divide 12 GHz and 1.12 GHz is its 9th harmonic (rated 0): forced,
    // it is used in fractional mode all the same.
    Settings s;
    s.fVco = 12e9;
    Plan plan;
    ASSERT_TRUE(planPfd(limits, 1.12e9, 1, builtInPrimaryTable(), builtInSecondaryTable(), s, &plan));
    EXPECT_EQ(plan.id, 1);
    EXPECT_FALSE(plan.integer);
    EXPECT_EQ(s.pllN, 96u);
    EXPECT_NE(s.mashOrder, 0u);

    // A forced id that divides fVCO is used in integer mode, the CF on its harmonic.
    s = Settings {};
    s.fVco = 12e9;
    ASSERT_TRUE(planPfd(limits, 1.12e9, 3, builtInPrimaryTable(), builtInSecondaryTable(), s, &plan));
    EXPECT_EQ(plan.id, 3);
    EXPECT_TRUE(plan.integer);

    // Above 300 MHz no free choice is made; forced, the entry is taken.
    PfdTable fast;
    PfdEntry e = builtInPrimaryTable().at(3);
    e.fPfd = 373333333.3333333;
    fast[7] = e;
    s = Settings {};
    s.fVco = 12e9;
    EXPECT_FALSE(planPfd(limits, 1e9, kFreeChoice, fast, PfdTable {}, s, &plan));
    ASSERT_TRUE(planPfd(limits, 1e9, 7, fast, PfdTable {}, s, &plan));
    EXPECT_EQ(plan.id, 7);

    // A forced id of the secondary table: the primary yields nothing for it.
    PfdTable secondary;
    secondary[100] = builtInPrimaryTable().at(4);
    s = Settings {};
    s.fVco = 12e9;
    ASSERT_TRUE(planPfd(limits, 1e9, 100, builtInPrimaryTable(), secondary, s, &plan));
    EXPECT_EQ(plan.id, 100);
}

TEST_F(Planner, ZeroRatedChoicesAndTheSecondaryTable)
{
    // Every entry rated 0: with an empty secondary table the last rated entry is taken,
    // otherwise the best alternative rating.
    PfdTable harmonics;
    for (int id = 1; id <= 3; ++id) {
        PfdEntry e = builtInPrimaryTable().at(3);
        e.fPfd = 112e6 + id * 1e6;  // 1.12 GHz / 10 is near each
        harmonics[id] = e;
    }
    PfdEntry out;
    int id = 0;
    ASSERT_TRUE(findFractionalModePfd(limits, 1.13e9, 11e9, kFreeChoice, harmonics, &out, &id, true));
    EXPECT_EQ(id, 3);
    ASSERT_TRUE(findFractionalModePfd(limits, 1.13e9, 11e9, kFreeChoice, harmonics, &out, &id, false));
    EXPECT_EQ(id, 2);  // the farthest from an integer boundary
    // Nothing rated at all (every entry above 300 MHz): no choice.
    PfdTable fast;
    fast[1] = builtInPrimaryTable().at(3);
    fast[1].fPfd = 400e6;
    EXPECT_FALSE(findFractionalModePfd(limits, 1e9, 11e9, kFreeChoice, fast, &out, &id, true));
}

TEST_F(Planner, PlanningAllocatesNothing)
{
    Settings s;
    Plan plan;
    const double los[] = {6e9, 10e9, 12e9, 7.3e9, 13.1e9};
    const double cfs[] = {1e9, 1.12e9, 2e9, 9e9, 0.0};
    // The tables are built on first use; a driver takes them once when it is configured, so
    // they are taken here before counting, whether or not an earlier case has built them.
    const PfdTable& primary = builtInPrimaryTable();
    const PfdTable& secondary = builtInSecondaryTable();
    long allocations = -1;
    {
        const kvx::test::AllocationCounter counter;
        for (double lo : los)
            for (double cf : cfs) {
                s.fVco = (lo < 7.5e9 ? 2.0 : 1.0) * lo;
                ASSERT_TRUE(planPfd(limits, cf, kFreeChoice, primary, secondary, s, &plan));
                s.fOsc = oscInOf(plan.entry);
                s.outbPowerDown = true;
                calibrationDividers(s.fPfd, s.fOsc, &s.fcalLpfdAdj, &s.fcalHpfdAdj, &s.calClkDiv);
                validateLMXsettings(s, plan.entry);
            }
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0);
}

}  // namespace
