// The self-test base: only references and the limit table are its own; every test
// operation belongs to the family.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "common/diagnostics_base.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"

namespace {

using namespace KVX_API;

static_assert(std::is_abstract_v<DiagnosticsBase>);
static_assert(std::has_virtual_destructor_v<DiagnosticsBase>);

// A family that answers through the base's limit table, as the 500/600 family does.
class TableDiagnostics : public DiagnosticsBase {
public:
    using DiagnosticsBase::DiagnosticsBase;
    ~TableDiagnostics() override
    {
        if (deleted != nullptr)
            ++*deleted;
    }
    Status EST_RunTest(EST_TestId, int*) override { return 0; }
    Status EST_QueryStatus(EST_TestId, int*, char*) override { return 0; }
    Status EST_StartNewTestSet(const char*) override { return 0; }
    Status POST(int) override { return 0; }
    bool EST_GetPOSTSuccess() override { return true; }
    double EST_readADCPower(int, bool*) override { return 0.0; }
    void EST_SetAllDefaultLimits() override {}
    void EST_SetTestLimit(EST_TestId id, int index, double value) override { SetLimit(id, index, value); }
    void EST_GetTestLimit(EST_TestId id, int index, double* value) override { GetLimit(id, index, value); }
    void EST_SaveTestLimits(const char*) override {}
    Status EST_LoadTestLimits(const char*) override { return 0; }
    const char* EST_GetTestName(EST_TestId) override { return "NA"; }

    std::size_t entries() const { return limits.size(); }
    DataManagerBase& dm() { return dataManager; }
    RFControlBase& rf() { return rfControl; }
    int* deleted = nullptr;
};

class DiagnosticsLimits : public ::testing::Test {
protected:
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    TableDiagnostics diag {dm, rf};
};

TEST_F(DiagnosticsLimits, StartsWithReferencesAndAnEmptyTable)
{
    EXPECT_EQ(&diag.dm(), &dm);
    EXPECT_EQ(&diag.rf(), &rf);
    EXPECT_EQ(diag.entries(), 0u);
}

TEST_F(DiagnosticsLimits, ReadingAnUnknownTestCreatesAZeroEntry)
{
    double v = 99.0;
    diag.EST_GetTestLimit(0, 2, &v);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(diag.entries(), 1u);
}

TEST_F(DiagnosticsLimits, SetThenGetPerIndex)
{
    for (int index = 0; index < EST_TestLimits::kCount; ++index)
        diag.EST_SetTestLimit(8, index, 1e6 + index);
    for (int index = 0; index < EST_TestLimits::kCount; ++index) {
        double v = -1.0;
        diag.EST_GetTestLimit(8, index, &v);
        EXPECT_EQ(v, 1e6 + index) << index;
    }
    EXPECT_EQ(diag.entries(), 1u);
}

TEST_F(DiagnosticsLimits, IndexOutsideTheRecordIsIgnored)
{
    diag.EST_SetTestLimit(5, 2, 7.0);
    for (int bad : {-1, 5, 1000}) {
        diag.EST_SetTestLimit(5, bad, 123.0);
        double v = -4.0;
        diag.EST_GetTestLimit(5, bad, &v);
        EXPECT_EQ(v, -4.0) << bad;
    }
    double v = 0.0;
    diag.EST_GetTestLimit(5, 2, &v);
    EXPECT_EQ(v, 7.0);
    diag.EST_GetTestLimit(5, 2, nullptr);  // no place to write: nothing happens
}

TEST_F(DiagnosticsLimits, DeletionThroughTheBaseRunsTheFamilyDestructor)
{
    int deleted = 0;
    auto* family = new TableDiagnostics(dm, rf);
    family->deleted = &deleted;
    DiagnosticsBase* base = family;
    delete base;
    EXPECT_EQ(deleted, 1);
}

TEST(DiagnosticsRecords, LayoutOfTheResultRecord)
{
    EXPECT_EQ(sizeof(EST_TestResult), 404u);
    EXPECT_EQ(offsetof(EST_TestResult, text), 4u);
    EXPECT_EQ(sizeof(EST_TestLimits), 5 * sizeof(double));
}

}  // namespace
