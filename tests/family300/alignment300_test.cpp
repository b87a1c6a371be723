// The alignment and calibration exports over the emulated 300-family instrument (with its
// front-end model), in simulation and without a connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "tests/family300/emulated300_fixture.hpp"

namespace kvx::family300test {
namespace {

using Alignment300 = Emulated300;

// Walks the exports on a connected instrument in three stages: the fixed answers and null-pointer
// refusals, the state before an alignment, and the state after one as time passes.
TEST_F(Alignment300, ExportsOverTheInstrument)
{
    // The shiftable clock is installed before connect(), so the time taken at connect and the
    // later readings come from the same source.
    ShiftedClock clock;
    kvx::platform::ScopedClock use(clock);
    connect();
    std::uint32_t minutes = 0;
    EXPECT_EQ(GetMinutesForFirstAlignment(&minutes), noError);
    EXPECT_EQ(minutes, 30u);
    EXPECT_EQ(GetMinutesForOtherAlignment(&minutes), noError);
    EXPECT_EQ(minutes, 60u);
    // Starts as true so that the EXPECT_FALSE below proves the export wrote its answer.
    bool on = true;
    EXPECT_EQ(Get_CAL_Warmup(&on), noError);
    EXPECT_FALSE(on);
    EXPECT_EQ(Set_CAL_Warmup(true), noError);
    EXPECT_EQ(CAL_LO1VCO_DeriveTuningTable(), errorNotSupported);
    EXPECT_EQ(GetMinutesForFirstAlignment(nullptr), errorParameter);
    EXPECT_EQ(GetMinutesForOtherAlignment(nullptr), errorParameter);
    EXPECT_EQ(Get_CAL_Warmup(nullptr), errorParameter);
    EXPECT_EQ(ALIGN_GetWarmupStatus(nullptr), errorParameter);
    EXPECT_EQ(ALIGN_GetAlignmentNeeded(nullptr), errorParameter);
    EXPECT_EQ(IsAligned(nullptr), errorParameter);

    // Not aligned yet: needed whatever the time.
    bool aligned = true, needed = false, warm = true;
    // Both variables start at the opposite of the expected answer, so a call that left them alone
    // would fail here.
    EXPECT_EQ(IsAligned(&aligned), noError);
    EXPECT_FALSE(aligned);
    EXPECT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
    EXPECT_TRUE(needed);

    // As after an alignment at the board's temperature at connect: needed again once the
    // instrument has warmed up.
    KVX_API::cDataManager* d = KVX_API::cDataManager::Instance();
    // With the recorded temperature equal to the board's own, elapsed time is the one thing that
    // differs between the rows below.
    d->SetAlignmentStatus(0);
    d->SetAlignmentTemperature(emu().boardTemperature());
    // The rows bracket the limit: 29 minutes still counts as cold and 30 as warm, so the limit
    // itself is included.
    for (const auto& [shift, expectWarm] : {std::pair {0, false}, std::pair {29, false}, std::pair {30, true}}) {
        SCOPED_TRACE(shift);
        // The shift is assigned, not added, so the last row means 30 minutes from the start and
        // not 59.
        clock.shift = std::chrono::minutes(shift);
        EXPECT_EQ(ALIGN_GetWarmupStatus(&warm), noError);
        EXPECT_EQ(IsWarmedUp(&warm), noError);
        EXPECT_EQ(warm, expectWarm);
        EXPECT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
        EXPECT_EQ(IsAlignmentNeeded(&needed), noError);
        EXPECT_EQ(needed, expectWarm);
        // Being aligned and needing an alignment are separate answers: at 30 minutes both are
        // true.
        EXPECT_EQ(IsAligned(&aligned), noError);
        EXPECT_TRUE(aligned);
    }
}

TEST_F(Alignment300, SimulationAndNoConnectionAnswerWithoutTouchingAMissingObject)
{
    // A marker value: neither round of calls may write it, which the last line of the test checks.
    std::uint32_t minutes = 7;
    bool b = true;
    struct Named {
        const char* name;
        std::function<ReturnStatus()> call;
    };
    // The same list runs twice, first unconnected and then in simulation. The lambdas hold b and
    // minutes by reference, so results land in the locals above.
    const std::vector<Named> calls = {
        {"ALIGN_RunAlignment", [] { return ALIGN_RunAlignment(); }},
        {"RunAlignment", [] { return RunAlignment(); }},
        {"ALIGN_GetAlignmentNeeded", [&] { return ALIGN_GetAlignmentNeeded(&b); }},
        {"ALIGN_GetWarmupStatus", [&] { return ALIGN_GetWarmupStatus(&b); }},
        {"IsAligned", [&] { return IsAligned(&b); }},
        {"GetMinutesForFirstAlignment", [&] { return GetMinutesForFirstAlignment(&minutes); }},
        {"GetMinutesForOtherAlignment", [&] { return GetMinutesForOtherAlignment(&minutes); }},
        {"Get_CAL_Warmup", [&] { return Get_CAL_Warmup(&b); }},
        {"Set_CAL_Warmup", [] { return Set_CAL_Warmup(true); }},
        {"CAL_LO1VCO_DeriveTuningTable", [] { return CAL_LO1VCO_DeriveTuningTable(); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;

    ASSERT_EQ(SetSimMode(), noError);
    // Without a calibration object: 302 from the exports that ask it.
    for (const Named& c : calls) {
        // The expected status is chosen by name: "Minutes" and "CAL_" cover five exports,
        // "RunAlignment" covers both spellings of the run call, and the three status queries fall
        // through to success.
        const std::string name = c.name;
        const ReturnStatus st = c.call();
        if (name.find("Minutes") != std::string::npos || name.find("CAL_") != std::string::npos)
            EXPECT_EQ(st, errorParameter) << c.name;
        else if (name.find("RunAlignment") != std::string::npos)
            EXPECT_NE(st, noError) << c.name << ": simulation has nothing to align";
        else
            EXPECT_EQ(st, noError) << c.name;
    }
    EXPECT_EQ(minutes, 7u);
}

}  // namespace
}  // namespace kvx::family300test
