// The distance-to-fault set-up against tables computed step by step from the rules
// (dtf_setup_tables.py), its refusals and the inputs that must answer at once.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "consumers/vna/DTFSetup.hpp"

namespace {

using namespace KVX_API;

// One line of the table. The value field is the distance when kind is "distance" and otherwise the
// span handed to DTFSetupByBandwidth. The out array holds the option used, constant, resolution,
// maximum distance, start, stop, points and number of options; limits holds the least and greatest
// distance, span and centre. Both orders must match the columns of the table, since loadRows fills
// them by position.
struct Row {
    std::string kind;
    double value, centre, vf;
    std::uint32_t index;
    double fmin, fmax;
    double out[8];
    double limits[6];
};

// The bars between the column groups are read into a throwaway string, so they need blanks around
// them. A missing file gives an empty vector, which the caller's check on the row count turns into
// a failure. A bad line is reported with EXPECT because ASSERT cannot leave a function that
// returns a value.
std::vector<Row> loadRows()
{
    std::ifstream in(KVX_DTF_EXPECTED);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ss(line);
        Row r {};
        std::string bar;
        ss >> r.kind >> r.value >> r.centre >> r.vf >> r.index >> r.fmin >> r.fmax >> bar;
        for (double& v : r.out)
            ss >> v;
        ss >> bar;
        for (double& v : r.limits)
            ss >> v;
        EXPECT_FALSE(ss.fail()) << line;
        rows.push_back(r);
    }
    return rows;
}

void expectClose(double actual, double expected, const char* what)
{
    // The absolute part keeps an expected 0 from demanding exact equality. For an expected 1e9 the
    // relative part dominates and allows about 0.001.
    EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-12 + 1e-9) << what;
}

constexpr double kGrid = 500.0;

TEST(DtfSetup, MatchesTheTablesComputedFromTheRules)
{
    const std::vector<Row> rows = loadRows();
    ASSERT_GE(rows.size(), 15u);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.kind << " " << r.value << " vf " << r.vf << " index " << r.index);
        // The limits outlast a call, so without this a row that sets its own would change the
        // result of the rows after it.
        DTFSetupRestoreDefaults();
        // A row with fmax 0 runs under the default limits.
        if (r.fmax > 0.0) {
            ASSERT_EQ(DTFSetupSetBandwidthLimits(r.fmin, r.fmax), noError);
        }
        DTFSetupResult out;
        // The two calls order their arguments differently: the distance comes second in one, the
        // span fourth in the other.
        const Status st = r.kind == "distance" ? DTFSetupByDistance(kGrid, r.value, r.centre, r.vf, 1e6, r.index, out)
                                               : DTFSetupByBandwidth(kGrid, r.centre, r.vf, r.value, r.index, out);
        ASSERT_EQ(st, noError);
        EXPECT_EQ(out.optionUsed, static_cast<std::uint32_t>(r.out[0]));
        expectClose(out.constant, r.out[1], "constant");
        expectClose(out.resolution, r.out[2], "resolution");
        expectClose(out.maxDistance, r.out[3], "maximum distance");
        expectClose(out.startFreq, r.out[4], "start");
        expectClose(out.stopFreq, r.out[5], "stop");
        EXPECT_EQ(out.points, static_cast<std::uint32_t>(r.out[6]));
        EXPECT_EQ(out.numOptions, static_cast<std::uint32_t>(r.out[7]));
        const DTFSetupLimits l = DTFSetupGetLimits();
        const double got[6] = {l.minDistance, l.maxDistance, l.minSpan, l.maxSpan, l.minCenter, l.maxCenter};
        for (int i = 0; i < 6; ++i)
            expectClose(got[i], r.limits[i], "limit");
    }
}

TEST(DtfSetup, RefusedInputsChangeNothing)
{
    DTFSetupRestoreDefaults();
    DTFSetupResult out;
    ASSERT_EQ(DTFSetupByDistance(kGrid, 100.0, 1e9, 0.66, 1e6, 0, out), noError);
    const DTFSetupLimits before = DTFSetupGetLimits();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double distance, vf, bandwidth;
    };
    // Each case spoils one of the three values and keeps the other two usable, so a refusal can be
    // traced to that value.
    for (const Case& c :
         {Case {0.0, 0.66, 1e6}, Case {-5.0, 0.66, 1e6}, Case {100.0, 0.0, 1e6}, Case {100.0, -0.5, 1e6},
          Case {100.0, 0.66, 0.0}, Case {nan, 0.66, 1e6}, Case {100.0, inf, 1e6}}) {
        EXPECT_EQ(DTFSetupByDistance(kGrid, c.distance, 1e9, c.vf, c.bandwidth, 0, out), errorParameter)
            << c.distance << " " << c.vf << " " << c.bandwidth;
    }
    EXPECT_EQ(DTFSetupByBandwidth(kGrid, 1e9, 0.0, 1e8, 0, out), errorParameter);
    EXPECT_EQ(DTFSetupByBandwidth(kGrid, 1e9, 0.66, nan, 0, out), errorParameter);
    // Reversed, equal and NaN limits. NaN needs its own case because comparisons with it are
    // false, so a bare check for min >= max would let it through.
    EXPECT_EQ(DTFSetupSetBandwidthLimits(7.5e9, 1e7), errorParameter);
    EXPECT_EQ(DTFSetupSetBandwidthLimits(1e9, 1e9), errorParameter);
    EXPECT_EQ(DTFSetupSetBandwidthLimits(nan, 1e9), errorParameter);
    // No grid: the instrument has no VNA.
    EXPECT_EQ(DTFSetupByDistance(0.0, 100.0, 1e9, 0.66, 1e6, 0, out), errorNotSupported);
    const DTFSetupLimits after = DTFSetupGetLimits();
    EXPECT_EQ(after.minSpan, before.minSpan);
    EXPECT_EQ(after.maxSpan, before.maxSpan);
    EXPECT_EQ(after.minCenter, before.minCenter);
    EXPECT_EQ(after.maxCenter, before.maxCenter);
    EXPECT_EQ(after.maxDistance, before.maxDistance);
}

TEST(DtfSetup, ExtremeInputsAnswerAtOnce)
{
    // Tiny distances and velocity factors, huge spans: each would walk billions of steps.
    DTFSetupRestoreDefaults();
    // The limits are opened wide so that the extreme spans below are not simply cut down to the
    // default range. They are restored at the end for the tests that follow.
    ASSERT_EQ(DTFSetupSetBandwidthLimits(1.0, 1e15), noError);
    DTFSetupResult out;
    for (double d : {1e-12, 1e-6, 1e-3, 1e9}) {
        ASSERT_EQ(DTFSetupByDistance(kGrid, d, 1e9, 0.66, 1e6, 2, out), noError) << d;
        // Success with no option is an acceptable answer, so the result is examined only when
        // there is one.
        if (out.numOptions > 0) {
            EXPECT_GT(out.points, 1u);
            EXPECT_TRUE(std::isfinite(out.resolution));
        }
    }
    ASSERT_EQ(DTFSetupByDistance(kGrid, 100.0, 1e9, 1e-12, 1e6, 0, out), noError);
    ASSERT_EQ(DTFSetupByBandwidth(kGrid, 1e9, 1e-12, 1e15, 2, out), noError);
    ASSERT_EQ(DTFSetupByBandwidth(kGrid, 1e9, 1e6, 1e15, 2, out), noError);
    DTFSetupRestoreDefaults();
}

TEST(DtfSetup, OptionSearchInClosedFormAgreesWithTheStepwiseRules)
{
    // A distance option whose step must be walked down: every smaller grid multiple tried.
    const double k = 0.66 * kDtfHalfSpeedOfLight;
    const DTFSetupOption o = DTFOptionByDistance(k, 100.0, 50.0, 1e8, 5001, 1501);
    ASSERT_TRUE(o.valid);
    double s = 98900.0;  // the step for 100 m on a 500 Hz grid, walked down by hand below
    // Ten times s is the step. 1500 * 98900 is above 1e8, so s falls by 50 at a time to 66650,
    // where 1500 * 66650 = 99975000 fits. The expected step is then 666500, and floor(1e8 / 66650)
    // + 1 gives 1501 points.
    while (1500.0 * s > 1e8)
        s -= 50.0;
    EXPECT_EQ(o.stepHz, 10.0 * s);
    EXPECT_EQ(o.points, static_cast<std::uint32_t>(std::min(5001.0, std::floor(1e8 / s) + 1.0)));
    EXPECT_FALSE(DTFOptionByDistance(k, 100.0, 0.0, 1e8, 201, 11).valid);
    // Eleven points need ten steps of 6600, which is 66000: a span of 60000 is too short and
    // exactly 66000 is just enough.
    EXPECT_FALSE(DTFOptionByBandwidth(k, 6e4, 6600.0, 201, 11).valid) << "span below ten grid steps";
    EXPECT_TRUE(DTFOptionByBandwidth(k, 66000.0, 6600.0, 201, 11).valid);
}

}  // namespace
