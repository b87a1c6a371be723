// The 500/600 self-test object on the shared frame: its name table and its answer for a
// test that has not run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "family500/alignment/cDiagnostics500.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

using namespace KVX_API;

class Diagnostics500 : public ::testing::Test {
protected:
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    KVX500_API::cDiagnostics500 diag {context, dm, rf, iq};
};

TEST_F(Diagnostics500, NameTable)
{
    for (EST_TestId id : {13, 17, 20, 28, -1})
        EXPECT_STREQ(diag.EST_GetTestName(id), "NA") << id;
    for (EST_TestId id = 0; id < kEstTestIdCount; ++id) {
        if (id == 13 || id == 17 || id == 20)
            continue;
        EXPECT_EQ(std::strlen(diag.EST_GetTestName(id)), 16u) << id;
    }
    EXPECT_STREQ(diag.EST_GetTestName(0), "FPGA WR/RD      ");
    EXPECT_STREQ(diag.EST_GetTestName(6), "Freq. Ref Tuning");
    EXPECT_STREQ(diag.EST_GetTestName(16), "20dB Attenuator ");
    EXPECT_STREQ(diag.EST_GetTestName(25), "MFC LO Pwr. Det.");
}

TEST_F(Diagnostics500, ATestThatHasNotRunAnswersPassWithAnEmptyText)
{
    int st = -1;
    char text[kEstStatusTextCapacity];
    std::memset(text, 'Q', sizeof text);
    EXPECT_EQ(diag.EST_QueryStatus(11, &st, text), noError);
    EXPECT_EQ(st, kEstPass);
    EXPECT_STREQ(text, "");
}

}  // namespace
