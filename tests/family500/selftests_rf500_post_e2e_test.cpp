// POST over the RF path tests on the front-end model, and their limits by board revision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tests/family500/selftests_rf500_fixture.hpp"
#include "tests/support/skip_clock.hpp"

namespace kvx::family500test {
namespace {

using Model = kvx::emu::SignalModel500;

TEST_F(RFSelfTests500, PostPassesOnTheHealthyModelAndFailsWithOneFaultedStage)
{
    // The synthesizers' lock settling and the connection's wait for a whole second pass on
    // the clock.
    kvx::test::SkipClock clock;
    kvx::platform::ScopedClock useClock(clock);
    connect();
    ASSERT_EQ(EST_RunPOST(3), noError);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    for (std::uint32_t id : {11u, 12u, 14u, 15u, 16u, 18u, 19u}) {
        std::int32_t status = -1;
        char text[EST_STATUS_TEXT_CAPACITY] = {};
        ASSERT_EQ(EST_QueryStatus(id, &status, text), noError);
        EXPECT_EQ(status, 0) << id << ": " << text;
    }

    frontEnd().setFault(Model::Stage::Atten20dB, 5.0);
    EXPECT_EQ(EST_RunPOST(3), errorPOSTDiagFailure);
    EXPECT_FALSE(EST_GetPOSTSuccess());
    std::int32_t status = -1;
    char text[EST_STATUS_TEXT_CAPACITY] = {};
    ASSERT_EQ(EST_QueryStatus(16, &status, text), noError);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(startsWith(text, "FAIL. Gain: ")) << text;
}

// Preamplifier limits by board revision, for one run only.
class PreampRevision500 : public RFSelfTests500, public ::testing::WithParamInterface<int> {
protected:
    PreampRevision500() { boardRevision_ = static_cast<std::uint8_t>(GetParam()); }
};

TEST_P(PreampRevision500, EarlyBoardsWidenThePreampLimits)
{
    connect();
    const int revision = GetParam();
    // Nominal preamplifier gain with these offsets: about 18.5 dB and 30.5 dB.
    const double nominal = frontEnd().gains().preamp;
    frontEnd().setFault(Model::Stage::Preamp, 18.5 - nominal);
    EXPECT_EQ(run(14).status, revision < 6 ? 0 : 1);
    frontEnd().setFault(Model::Stage::Preamp, 30.5 - nominal);
    EXPECT_EQ(run(14).status, revision == 6 ? 0 : 1);
    // The table keeps its values.
    EXPECT_EQ(limit(14, 0), 22.0);
    EXPECT_EQ(limit(14, 1), 28.0);
}

INSTANTIATE_TEST_SUITE_P(Revisions, PreampRevision500, ::testing::Values(5, 6, 7));

class CWRevision500 : public RFSelfTests500, public ::testing::WithParamInterface<std::pair<int, double>> {
protected:
    CWRevision500() { boardRevision_ = static_cast<std::uint8_t>(GetParam().first); }
};

TEST_P(CWRevision500, The112MHzLimitsFollowTheBoardRevision)
{
    connect();
    EXPECT_EQ(limit(12, 0), GetParam().second);
    EXPECT_EQ(limit(12, 1), GetParam().second + 14.0);
}

INSTANTIATE_TEST_SUITE_P(Revisions, CWRevision500,
                         ::testing::Values(std::pair {9, -22.0}, std::pair {10, -29.0}, std::pair {11, -29.0}));

}  // namespace
}  // namespace kvx::family500test
