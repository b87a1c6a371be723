// The self-test base: every operation of the interface belongs to the family; the base
// keeps the frame both families use: references, test table, limits, results with the
// family's never-run answer, the report file and the file-name rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "common/diagnostics_base.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;

// Exercises the bookkeeping of DiagnosticsBase through TableDiagnostics, a small derived class
// that stubs the interface and makes the base's helpers callable from tests. Limits go in and out
// by test id and index, results go from StoreResult to QueryResult by test id, and report text
// reaches a file only between OpenReport and CloseReport. Reading is not free of side effects:
// asking for an unknown limit or result adds an entry to its table.
static_assert(std::is_abstract_v<DiagnosticsBase>);
// Without a virtual destructor, deleting a family object through a base pointer would be undefined
// behaviour.
static_assert(std::has_virtual_destructor_v<DiagnosticsBase>);

// A family that answers through the base's limit table, as the 500/600 family does.
class TableDiagnostics : public DiagnosticsBase {
public:
    using DiagnosticsBase::DiagnosticsBase;
    // Counts destructions for the one test that sets the pointer; elsewhere it stays null and
    // nothing is counted.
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
    // This and the getter below are the only overrides that pass on to the base; the others return
    // fixed values or do nothing.
    void EST_SetTestLimit(EST_TestId id, int index, double value) override { SetLimit(id, index, value); }
    void EST_GetTestLimit(EST_TestId id, int index, double* value) override { GetLimit(id, index, value); }
    void EST_SaveTestLimits(const char*) override {}
    Status EST_LoadTestLimits(const char*) override { return 0; }
    const char* EST_GetTestName(EST_TestId) override { return "NA"; }

    // The table sizes are exposed because the tests check when a lookup adds an entry, which the
    // public interface does not show.
    std::size_t entries() const { return limits.size(); }
    std::size_t resultEntries() const { return results.size(); }
    using DiagnosticsBase::AddTest;
    using DiagnosticsBase::CloseReport;
    using DiagnosticsBase::FindTest;
    using DiagnosticsBase::OpenReport;
    using DiagnosticsBase::QueryResult;
    using DiagnosticsBase::ReportOpen;
    using DiagnosticsBase::ReportPath;
    using DiagnosticsBase::StoreResult;
    using DiagnosticsBase::TestName;
    using DiagnosticsBase::WriteReport;
    DataManagerBase& dm() { return dataManager; }
    RFControlBase& rf() { return rfControl; }
    // Not owned: the counter has to outlive the object, since the destructor writes to it.
    int* deleted = nullptr;
};

class DiagnosticsLimits : public ::testing::Test {
protected:
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeRFControl rf;
    // Declared last because it is constructed from references to the two fakes above.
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
    // The 99 has to be overwritten with 0, which proves that an unknown test yields a written zero
    // and not an untouched variable.
    double v = 99.0;
    diag.EST_GetTestLimit(0, 2, &v);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(diag.entries(), 1u);
}

TEST_F(DiagnosticsLimits, SetThenGetPerIndex)
{
    for (int index = 0; index < EST_TestLimits::kCount; ++index)
        diag.EST_SetTestLimit(8, index, 1e6 + index);
    // Reading only after all the writes shows that the indices do not overwrite one another: index
    // 3 must still give 1000003. All of them share the one entry for test 8.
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
    // The record holds five doubles, so 5 is the first index past its end. A bad index leaves the
    // caller's variable alone, unlike an unknown test id, which writes zero.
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
    // Fixes the binary layout: the text starts at byte 4 and the whole record takes 404 bytes, so
    // a field added or resized fails here.
    EXPECT_EQ(sizeof(EST_TestResult), 404u);
    EXPECT_EQ(offsetof(EST_TestResult, text), 4u);
    EXPECT_EQ(sizeof(EST_TestLimits), 5 * sizeof(double));
}

TEST(DiagnosticsFileName, CharactersOutsideTheSafeSetAndALeadingDotBecomeUnderscores)
{
    struct Row {
        std::wstring name;
        std::string safe;
    };
    // Letters, digits, '-', '_' and '.' are kept, and each other character becomes one underscore,
    // so the length does not change. In "../x" the leading dot and the slash are replaced but the
    // second dot stays, giving "_._x". An empty name stays empty, which a caller has to allow for.
    const Row rows[] = {
        {L"B01-2_3.4", "B01-2_3.4"},
        {L"../x", "_._x"},
        {L"a/b", "a_b"},
        {L"/etc/passwd", "_etc_passwd"},
        {L".x", "_x"},
        {L".", "_"},
        {L"..", "_."},
        {L"x.", "x."},
        {L"a\nb\tc\x01", "a_b_c_"},
        {L"a\\b:c d", "a_b_c_d"},
        {L"\x00e9t\x00e9", "_t_"},
        {L"", ""},
        {L"diagnostic_.x.txt", "diagnostic_.x.txt"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(DiagnosticsBase::SafeFileName(r.name), r.safe) << r.safe;
}

class DiagnosticsFrame : public DiagnosticsLimits {
protected:
    std::string text(EST_TestId id, int* status = nullptr)
    {
        char buf[kEstStatusTextCapacity];
        // Filling with a visible character keeps leftover zero bytes from passing as the
        // terminator that QueryResult must write.
        std::memset(buf, 'Q', sizeof buf);
        int st = -1;
        EXPECT_EQ(diag.QueryResult(id, &st, buf), noError);
        if (status != nullptr)
            *status = st;
        // Converts to a std::string that copies up to the terminator, so nothing refers to the
        // local buffer after the return.
        return buf;
    }
};

TEST_F(DiagnosticsFrame, TestTableNamesAndProcedures)
{
    int ran = -1;
    diag.AddTest(4, "SPI             ", [&](EST_TestId id) {
        ran = id;
        return kEstFail;
    });
    // An entry without a procedure has an empty run member, so callers must test it before
    // calling.
    diag.AddTest(7, "Named only      ");
    ASSERT_NE(diag.FindTest(4), nullptr);
    EXPECT_EQ(diag.FindTest(4)->run(4), kEstFail);
    EXPECT_EQ(ran, 4);
    ASSERT_NE(diag.FindTest(7), nullptr);
    EXPECT_FALSE(diag.FindTest(7)->run);
    EXPECT_EQ(diag.FindTest(5), nullptr);
    EXPECT_STREQ(diag.TestName(4), "SPI             ");
    EXPECT_STREQ(diag.TestName(5), "NA") << "the family's name of an id without a test";
    // A negative id is looked up like any other unknown one and gets the family's fallback name.
    EXPECT_STREQ(diag.TestName(-1), "NA");

    // Replacement covers the whole entry: the procedure registered earlier is dropped too, not
    // merged with the new name.
    diag.AddTest(4, "Other           ");
    EXPECT_STREQ(diag.TestName(4), "Other           ") << "a later entry replaces the earlier";
    EXPECT_FALSE(diag.FindTest(4)->run);
}

TEST_F(DiagnosticsFrame, NeverRunAnswerIsTheFamilysAndLeavesAnEntry)
{
    struct Row {
        const char* family;
        EST_FamilyAnswers answers;
        int status;
        const char* name;
    };
    const Row rows[] = {
        {"interface default", {}, kEstPass, "NA"},
        {"not applicable, padded name", {kEstNotApplicable, "NA              "}, kEstNotApplicable, "NA              "},
    };
    for (const Row& r : rows) {
        // The fallback answers are given at construction, so each row needs its own object, which
        // also starts with an empty result table.
        TableDiagnostics family(dm, rf, r.answers);
        char buf[kEstStatusTextCapacity];
        std::memset(buf, 'Q', sizeof buf);
        int st = -1;
        EXPECT_EQ(family.QueryResult(9, &st, buf), noError) << r.family;
        EXPECT_EQ(st, r.status) << r.family;
        EXPECT_STREQ(buf, "") << r.family;
        EXPECT_EQ(family.resultEntries(), 1u) << r.family;
        EXPECT_STREQ(family.TestName(9), r.name) << r.family;
        // Both output pointers may be null. The entry count stays at 1 because the first query
        // already added test 9.
        EXPECT_EQ(family.QueryResult(9, nullptr, nullptr), noError) << r.family;
        EXPECT_EQ(family.resultEntries(), 1u) << r.family;
    }
}

TEST_F(DiagnosticsFrame, ResultsReplaceAndLongTextsAreCutWithATerminator)
{
    diag.StoreResult(3, kEstFail, "first");
    diag.StoreResult(3, kEstPass, "second");
    int st = -1;
    EXPECT_EQ(text(3, &st), "second");
    EXPECT_EQ(st, kEstPass);

    // 329 characters do not fit: the text is cut to one less than the capacity, which leaves room
    // for the terminator. The status is stored unaffected by the cut.
    diag.StoreResult(3, kEstFail, std::string(329, 'x'));
    EXPECT_EQ(text(3, &st), std::string(kEstStatusTextCapacity - 1, 'x'));
    EXPECT_EQ(st, kEstFail);
    EXPECT_EQ(diag.resultEntries(), 1u);
}

TEST_F(DiagnosticsFrame, ReportFileAppendsFlushedAndIgnoresWritesWhileClosed)
{
    kvx::test::ScopedRoot root;
    const std::filesystem::path file = root.path() / "report.txt";
    // Opens the file anew on each call, so it sees only what has really been written out and not
    // what a stream still buffers.
    auto contents = [&] {
        std::ifstream f(file, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    EXPECT_FALSE(diag.ReportOpen());
    diag.WriteReport("lost\n");
    EXPECT_TRUE(diag.ReportPath().empty());

    ASSERT_TRUE(diag.OpenReport(file));
    EXPECT_EQ(diag.ReportPath(), file);
    diag.WriteReport("one\n");
    EXPECT_EQ(contents(), "one\n") << "flushed while still open";
    diag.CloseReport();
    diag.WriteReport("lost\n");
    // Reopening the same path appends, so the first line must survive next to the second.
    ASSERT_TRUE(diag.OpenReport(file));
    diag.WriteReport("two\n");
    diag.CloseReport();
    EXPECT_EQ(contents(), "one\ntwo\n");

    // A path that cannot be opened leaves no report open; the earlier one is closed.
    ASSERT_TRUE(diag.OpenReport(file));
    // A directory cannot be opened as a file for writing, which gives a failure that needs no
    // special permissions.
    const std::filesystem::path folder = root.path() / "folder";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(diag.OpenReport(folder));
    EXPECT_FALSE(diag.ReportOpen());
    // The path is recorded even when opening fails, so a non-empty ReportPath does not mean a
    // report is open; ReportOpen tells that.
    EXPECT_EQ(diag.ReportPath(), folder);
    diag.WriteReport("lost\n");
    EXPECT_EQ(contents(), "one\ntwo\n");
}

}  // namespace
