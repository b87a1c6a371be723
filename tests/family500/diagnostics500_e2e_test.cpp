// The 500/600 self tests through the C exports on the emulated instrument: POST by level,
// POST and single tests after the instrument has left the bus, and the limit file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/usb/cUSBController.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/text_file.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using KVX500_API::cDiagnostics500;

// A folder that does not exist gives an empty list, where directory_iterator would throw, so a
// caller's size check fails with a plain message. The order of the entries is unspecified.
std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> out;
    if (fs::is_directory(folder))
        for (const auto& e : fs::directory_iterator(folder))
            out.push_back(e.path());
    return out;
}

// The buffer starts full of 'Q', so a call that leaves it untouched cannot pass for one that
// answered an empty text. The conversion to std::string reads up to the terminator the call has to
// write.
std::string query(std::uint32_t id, std::int32_t* status)
{
    char text[EST_STATUS_TEXT_CAPACITY];
    std::memset(text, 'Q', sizeof text);
    EXPECT_EQ(EST_QueryStatus(id, status, text), noError);
    return text;
}

// Uses EXPECT because the ASSERT macros need a function returning void. A failed call is reported
// and, if it wrote nothing, -1.0 comes back.
double limit(std::uint32_t id, std::uint32_t index)
{
    double v = -1.0;
    EXPECT_EQ(EST_GetTestLimit(id, index, &v), noError);
    return v;
}

using Diagnostics500E2E = Emulated500;

TEST_F(Diagnostics500E2E, PostLevelZeroRunsNothingAndMakesNoFolder)
{
    connect();
    ASSERT_EQ(EST_RunPOST(0), noError);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    EXPECT_FALSE(fs::exists(cDiagnostics500::PostFolder()));
    std::int32_t st = -1;
    // Empty text shows that test 0 has left no result.
    EXPECT_EQ(query(0, &st), "");
}

// Unlike level 0, which makes no folder, an unknown level still creates its report file; success
// is answered because no test failed.
TEST_F(Diagnostics500E2E, PostOfAnUnknownLevelOpensAReportAndRunsNothing)
{
    connect();
    ASSERT_EQ(EST_RunPOST(5), noError);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    const auto reports = filesIn(cDiagnostics500::PostFolder());
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(reports[0].filename().string().rfind("B0C0500_", 0), 0u);
    // The mask drops the set-id and sticky bits, leaving the nine access bits: the owner has full
    // access, group and others none.
    EXPECT_EQ((fs::status(cDiagnostics500::DiagnosticsFolder()).permissions() & fs::perms::all), fs::perms::owner_all);
    std::int32_t st = -1;
    EXPECT_EQ(query(0, &st), "");
}

// The signal-path tests need the front-end model to pass; on a healthy board of either LO
// chain (revision 9: type 2, revision 11: type 1) every test of the POST list then passes.
class ModelDiagnostics500E2E : public Emulated500, public ::testing::WithParamInterface<int> {
protected:
    // The fixture settings are made in the constructor, so they are in place before SetUp and
    // connect() run. GetParam() is already valid here.
    ModelDiagnostics500E2E()
    {
        signalModel_ = true;
        boardRevision_ = static_cast<std::uint8_t>(GetParam());
    }
};

TEST_P(ModelDiagnostics500E2E, LowPostIsQuietAndPutsTheDefaultLimitsBack)
{
    connect();
    const double step = limit(8, 2);
    const double reference = limit(6, 1);
    // Moves one limit away from its default, so the comparison after the POST shows a real restore
    // and not just an unchanged value.
    ASSERT_EQ(EST_SetTestLimit(8, 2, 7.0), noError);
    const ReturnStatus answer = EST_RunPOST(1);
    EXPECT_EQ(answer, noError);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    // These are the 25 tests of the POST list; 13, 17 and 20 are not in it. Status 0 is a pass, 1
    // a failure and 2 not applicable, so with no converter fitted the first 18 pass and the seven
    // from 21 up answer 2.
    for (std::uint32_t id :
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 18, 19, 21, 22, 23, 24, 25, 26, 27}) {
        std::int32_t status = -1;
        const std::string text = query(id, &status);
        EXPECT_EQ(status, id >= 21 ? 2 : 0) << id << ": " << text;  // no converter
    }
    EXPECT_EQ(limit(8, 2), step);
    EXPECT_EQ(limit(6, 1), reference);
    EXPECT_EQ(limit(10, 2), 1e6);
    // Only result lines reach the quiet report, each with its test's name; not-applicable
    // tests write none.
    const auto reports = filesIn(cDiagnostics500::PostFolder());
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = kvx::test::readFile(reports[0]);
    EXPECT_NE(report.find("RF CW Source     -- PASS. 112MHz CW Power: "), std::string::npos);
    std::istringstream lines(report);
    // The test name fills a column of 16 characters, and " -- PASS. " takes the next 10: "RF CW
    // Source" is padded with four blanks. Any failure, blank line or other text in the report
    // breaks this check.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.substr(16, 10), " -- PASS. ") << line;
    EXPECT_EQ(report.find("MFC"), std::string::npos);
    std::int32_t st = -1;
    // A not-applicable result is kept for queries even though the report has no line for it.
    EXPECT_EQ(query(21, &st), "MFC Temp. Sensor -- MFC hardware not installed");
    EXPECT_EQ(st, 2);
}

// Runs each TEST_P of the suite once per value, with GetParam() answering the board revision, 9
// and then 11.
INSTANTIATE_TEST_SUITE_P(Boards, ModelDiagnostics500E2E, ::testing::Values(9, 11));

TEST_F(Diagnostics500E2E, PostIsSkippedUnderTheConverterOptions)
{
    connect();
    for (const std::uint64_t option : {KVX_API::OPT_FORCE_LO1_MFC_EN, KVX_API::OPT_FORCE_MFC_IF_SW2,
                                       KVX_API::OPT_USE_EXTERNAL_LO1}) {
        // The mask is replaced, not added to, so each option is tried alone. The checks that
        // follow are EXPECTs, so a failed one still reaches the reset to 0 and the option does not
        // leak into later tests.
        KVX_API::GLOGGER().setCurrentOptionMask(option);
        EXPECT_EQ(EST_RunPOST(1), noError);
        EXPECT_TRUE(EST_GetPOSTSuccess());
        KVX_API::GLOGGER().setCurrentOptionMask(0);
    }
    EXPECT_FALSE(fs::exists(cDiagnostics500::PostFolder()));
    std::int32_t st = -1;
    EXPECT_EQ(query(0, &st), "");
}

// Revision 5 is the highest one that is still skipped, which puts the test right at the edge of
// the rule.
class OldBoardDiagnostics500 : public Emulated500 {
protected:
    OldBoardDiagnostics500() { boardRevision_ = 5; }
};

TEST_F(OldBoardDiagnostics500, PostIsSkippedBeforeBoardRevisionSix)
{
    connect();
    EXPECT_EQ(EST_RunPOST(3), noError);
    EXPECT_TRUE(EST_GetPOSTSuccess());
    EXPECT_FALSE(fs::exists(cDiagnostics500::PostFolder()));
}

TEST_F(Diagnostics500E2E, WithoutTheInstrumentEveryTestFailsAndPostReportsIt)
{
    connect();
    // The instrument leaves the bus and the controller closes its handle on it.
    emu().remove();
    // Disconnect() and IsConnected() are called on the concrete controller, hence the cast. The
    // assertions stop the test here if the handle is still open, as the results below depend on it
    // being closed.
    auto* usb = dynamic_cast<KVX_API::cUSBController*>(dataManager().GetUSBControl());
    ASSERT_NE(usb, nullptr);
    usb->Disconnect();
    ASSERT_FALSE(usb->IsConnected());
    // 7 is none of the status values the tests use, so any write by the call would show.
    std::int32_t st = 7;
    EXPECT_EQ(EST_RunTest(8, &st), errorNotConnected);
    EXPECT_EQ(st, 7) << "no test ran: the caller's status stays";

    EXPECT_EQ(EST_RunPOST(2), errorPOSTDiagFailure);
    EXPECT_FALSE(EST_GetPOSTSuccess());
    // Test 27 answers not applicable on a connected board without a converter; here it fails like
    // the others, so the missing connection outranks that answer.
    for (std::uint32_t id : {0u, 12u, 27u}) {
        EXPECT_EQ(query(id, &st), "FAIL. No Connection") << id;
        EXPECT_EQ(st, 1);
    }
    const auto reports = filesIn(cDiagnostics500::PostFolder());
    ASSERT_EQ(reports.size(), 1u);
    std::string expected;
    // One line for each test of the POST list. These lines carry no test name, unlike the pass
    // lines, so the whole file can be compared as one text.
    for (int i = 0; i < 25; ++i)
        expected += "FAIL. No Connection\n";
    EXPECT_EQ(kvx::test::readFile(reports[0]), expected);
    EXPECT_EQ(limit(8, 2), 1e6) << "medium POST restores the defaults";
}

TEST_F(Diagnostics500E2E, AdcReadingMeasuresTheInstrumentsSignal)
{
    connect();
    KVX_API::DiagnosticsBase* diag = dataManager().GetDiagnostics();
    ASSERT_NE(diag, nullptr);
    bool overrange = false;
    const double level = diag->EST_readADCPower(16384, &overrange);
    // Infinity would pass the comparison with kNoReading, so finiteness is checked separately.
    EXPECT_TRUE(std::isfinite(level));
    EXPECT_GT(level, cDiagnostics500::kNoReading);
    EXPECT_FALSE(overrange);
}

// The reading runs inside a register transaction of its own: the run's set-up (frame
// descriptor, trigger delay, the gains planned for a changed preamplifier request) still
// reaches the instrument before the Run command, and nothing is written while the record
// is taken, so no sample of it is taken at the previous gains.
TEST_F(Diagnostics500E2E, AdcReadingsSetUpReachesTheInstrumentBeforeItsRun)
{
    connect();
    KVX_API::DiagnosticsBase* diag = dataManager().GetDiagnostics();
    ASSERT_NE(diag, nullptr);
    const KVX_API::cControlRegisters* regs = dataManager().GetRFControl()->GetControlRegisters();
    ASSERT_NE(regs, nullptr);
    // The field's mask within its register, used below to find the preamplifier bit in the bus
    // writes.
    const std::uint32_t preampBit = KVX_API::cControlRegisters::FieldMask(regs->PreampEnable);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(-50.0), noError);
    // The second pass always starts from the opposite request, so its run has a gain change to
    // write.
    for (const bool preamp : {true, false}) {
        SCOPED_TRACE(preamp);
        // The request is planned into the gains by the next run's set-up.
        ASSERT_EQ(CONFIG_SetRFPreampEnable(preamp), noError);
        // Marks the end of the log before the reading, so writes made earlier, by the
        // configuration calls, cannot be counted as part of the run's set-up.
        const std::size_t from = emu().busLog().size();
        bool overrange = false;
        diag->EST_readADCPower(16384, &overrange);
        const RunOnBus run = runOnBus(from);
        ASSERT_TRUE(run.found);
        EXPECT_EQ(run.descriptor, dataManager().Context().frameDescriptor.load()) << "the run's descriptor first";
        // A bit is changed through one of two aliases of the front-end register: writing its mask
        // to the set alias turns it on, writing the same mask to the clear alias turns it off. The
        // written value therefore holds the bit in both passes, and only the address tells them
        // apart.
        const std::uint32_t alias = (preamp ? kvx::emu::kSetAliasBase : kvx::emu::kClearAliasBase) + regs->FrontEndReg;
        EXPECT_TRUE(std::any_of(run.before.begin(), run.before.end(), [&](const kvx::emu::BusEvent& e) {
            return e.isWrite() && e.address == alias && (e.value & preampBit) != 0;
        })) << "the new gain first";
        EXPECT_TRUE(std::none_of(run.during.begin(), run.during.end(), [](const kvx::emu::BusEvent& e) {
            return e.isWrite();
        })) << "no setting changes while the record is taken";
    }
}

TEST_F(Diagnostics500E2E, LimitFileThroughTheExports)
{
    connect();
    const fs::path folder = root_.path() / "limits";
    fs::create_directory(folder);
    ASSERT_EQ(EST_SaveTestLimits(folder.c_str()), noError);
    // A row starts with the test id, followed by its limits from index 0.
    EXPECT_EQ(kvx::test::readFile(folder / "EST_Limits.csv").rfind("1,3.1,3.4,0,0,0\n", 0), 0u);
    // The temporary stream replaces the saved file and is closed at the end of the statement, so
    // the load below sees the full row.
    std::ofstream(folder / "EST_Limits.csv") << "3,250\n";
    // The row "3,250" gives only index 0. Index 1 is set to 5.0 first to show that a load leaves
    // limits without a value in the file as they were.
    ASSERT_EQ(EST_SetTestLimit(3, 1, 5.0), noError);
    EXPECT_EQ(EST_LoadTestLimits(folder.c_str()), noError);
    EXPECT_EQ(limit(3, 0), 250.0);
    EXPECT_EQ(limit(3, 1), 5.0);
    EXPECT_EQ(EST_LoadTestLimits((folder / "none").c_str()), errorPathDoesNotExist);
    // Passing the file itself as the folder needs the file to exist, so this check comes before
    // the removal, which then sets up the case of a folder without a limit file.
    EXPECT_EQ(EST_LoadTestLimits((folder / "EST_Limits.csv").c_str()), errorPathNotDirectory);
    fs::remove(folder / "EST_Limits.csv");
    EXPECT_EQ(EST_LoadTestLimits(folder.c_str()), errorCannotOpenLimitFile);
}

}  // namespace
}  // namespace kvx::family500test
