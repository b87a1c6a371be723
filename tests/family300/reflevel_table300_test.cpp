// The 300 family's nominal reference-level table, shipped as a data file: it loads to the
// documented rows, its first line marks it a placeholder, malformed files load nothing, and
// KVX_DATA_DIR points the lookup at another folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "family300/hw/band_plans300.hpp"
#include "platform/data_files.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using KVX300_API::RefLevelTableRow;
using Rows = std::vector<RefLevelTableRow>;

// Fields are compared exactly, with no tolerance, so the expected numbers must convert to the very
// values the parser yields. EXPECT rather than ASSERT lets one call report each field that
// differs.
void expectRow(const RefLevelTableRow& a, const RefLevelTableRow& e)
{
    EXPECT_EQ(a.StartFreq, e.StartFreq);
    EXPECT_EQ(a.FilterBand, e.FilterBand);
    EXPECT_EQ(a.IF1Freq, e.IF1Freq);
    EXPECT_EQ(a.InputPathLoss, e.InputPathLoss);
    EXPECT_EQ(a.TwentyDbLoss, e.TwentyDbLoss);
    EXPECT_EQ(a.PreampGain, e.PreampGain);
    EXPECT_EQ(a.RFAttenError, e.RFAttenError);
    EXPECT_EQ(a.MEAmpGain, e.MEAmpGain);
    EXPECT_EQ(a.IFPathLossDelta, e.IFPathLossDelta);
    EXPECT_EQ(a.IFGainError, e.IFGainError);
}

// KVX_DATA_DIR for the guard's lifetime.
class ScopedDataDir {
public:
    // The final 1 makes setenv replace a value that is already set.
    explicit ScopedDataDir(const std::string& dir) { ::setenv("KVX_DATA_DIR", dir.c_str(), 1); }
    ~ScopedDataDir() { ::unsetenv("KVX_DATA_DIR"); }
};

TEST(RefLevelTable300, ShippedFileLoadsTheDocumentedRows)
{
    const Rows t = KVX300_API::LoadRefLevelTable();
    // Two rows at 20 MHz plus 155 rows from 40 MHz to 6200 MHz. This has to be an ASSERT, because
    // the checks below index up to row 156.
    ASSERT_EQ(t.size(), 157u);
    expectRow(t[0], {20e6, 0, 20e6, 0, 20, 0, 0, 12.5, 2.0, 0});
    expectRow(t[1], {20e6, 1, 2442e6, 0, 20, 0, 0, 12.5, 2.0, 0});
    expectRow(t[78], {3080e6, 4, 1250e6, 7.45, 20, -0.5, 0, 10.84, 2.3, 2});
    expectRow(t[156], {6200e6, 7, 2442e6, 15, 20, -1, 0, 11.3, 2.6, 0});
    // Rows 2 to 156 step by 40 MHz; the loss grows, the ME amplifier falls to 8.5 dB, and
    // the IF gain error follows the low first IF.
    for (std::size_t i = 2; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        // Row 2 gives 40 MHz, row 78 gives 77 * 40 = 3080 MHz and row 156 gives 6200 MHz. Rows 0
        // and 1 share 20 MHz and do not fit the formula, so the loop starts at 2.
        EXPECT_EQ(t[i].StartFreq, 40e6 * static_cast<double>(i - 1));
        EXPECT_GE(t[i].InputPathLoss, t[i - 1].InputPathLoss);
        EXPECT_GE(t[i].MEAmpGain, 8.5);
        EXPECT_EQ(t[i].IFGainError, t[i].IF1Freq == 1250e6 ? 2.0 : 0.0);
    }

    const auto path = kvx::platform::dataFile(KVX300_API::kRefLevelTableFile);
    ASSERT_FALSE(path.empty());
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    // rfind with position 0 can match only at the very start of the line; a marker further in
    // gives npos and fails.
    EXPECT_EQ(first.rfind("# PLACEHOLDER", 0), 0u) << first;
}

TEST(RefLevelTable300, ParserTakesTenNumbersALine)
{
    Rows rows;
    std::size_t bad = 0;
    // Comment, empty and whitespace-only lines yield no row. The two data lines also cover a plus
    // sign, a CRLF ending, negative numbers and a last line without a newline.
    ASSERT_TRUE(KVX300_API::ParseRefLevelTable("# c\n\n  \t\n1e6 3 2 +4 5 6 7 8 9 10\r\n-2 -1 0 0 0 0 0 0 0 0", rows));
    ASSERT_EQ(rows.size(), 2u);
    expectRow(rows[0], {1e6, 3, 2, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(rows[1].FilterBand, -1);
    // Empty text is a success with no rows, and the two rows of the previous call must be gone
    // from the vector.
    EXPECT_TRUE(KVX300_API::ParseRefLevelTable("", rows));
    EXPECT_TRUE(rows.empty());

    const char* malformed[] = {
        "1 2 3 4 5 6 7 8 9",  // nine fields
        "1 2 3 4 5 6 7 8 9 10 11",  // eleven
        "1 2.5 3 4 5 6 7 8 9 10",  // a band that is no integer
        "1 2 3 4 5 6 7 8 9 x",  // no number
        "nan 2 3 4 5 6 7 8 9 10",  // not finite
        "1 2 3 4 5 6 7 8 9 inf",
        "1 2 3 4 5 6 7 8 9 1e999",  // out of range
        "1 99999999999 3 4 5 6 7 8 9 10",
        "1 2 3 4 5 6 7 8 9 10,",
    };
    for (const char* line : malformed) {
        SCOPED_TRACE(line);
        // A good row comes first, so the test shows that rows already read are dropped too, and
        // that the reported line number counts from 1.
        const std::string text = std::string("1 2 3 4 5 6 7 8 9 10\n") + line + "\n";
        EXPECT_FALSE(KVX300_API::ParseRefLevelTable(text, rows, &bad));
        EXPECT_TRUE(rows.empty()) << "nothing of a malformed table";
        EXPECT_EQ(bad, 2u);
    }

    std::string many;
    // The <= builds one line more than the limit, and that first excess line is the one reported.
    for (std::size_t i = 0; i <= KVX300_API::kMaxRefLevelTableRows; ++i)
        many += "1 2 3 4 5 6 7 8 9 10\n";
    EXPECT_FALSE(KVX300_API::ParseRefLevelTable(many, rows, &bad));
    EXPECT_EQ(bad, KVX300_API::kMaxRefLevelTableRows + 1);
}

TEST(RefLevelTable300, DataFolderFromTheEnvironment)
{
    kvx::test::ScopedRoot root;
    KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
    const auto dir = root.path() / "data";
    // ofstream creates a file but not its folder, so the folder must exist first.
    std::filesystem::create_directories(dir);
    ScopedDataDir useDir(dir.string());

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load reads it.
    std::ofstream(dir / KVX300_API::kRefLevelTableFile)
        << "# PLACEHOLDER\n1e6 1 2e9 0 20 0 0 12 2 0\n2e6 2 2e9 0 20 0 0 12 2 0\n";
    EXPECT_EQ(KVX300_API::LoadRefLevelTable().size(), 2u);

    std::ofstream(dir / KVX300_API::kRefLevelTableFile) << "1e6 1 2e9 0 20 0 0 12 2 0\n1e6 broken\n";
    // Emptied so that the message found below can only come from this load.
    KVX_API::GLOGGER().resetLog();
    EXPECT_TRUE(KVX300_API::LoadRefLevelTable().empty());
    std::string log(1 << 16, '\0');
    KVX_API::GLOGGER().dumpLogData(log.data(), static_cast<int>(log.size()));
    EXPECT_NE(log.find("malformed at line 2"), std::string::npos);

    // Only plain names are looked up.
    EXPECT_TRUE(kvx::platform::dataFile("../data/" + std::string(KVX300_API::kRefLevelTableFile)).empty());
    EXPECT_TRUE(kvx::platform::dataFile("").empty());
    EXPECT_TRUE(kvx::platform::dataFile("no_such_table.txt").empty());
    // The logger is shared by the whole process, so the mask set above must not stay for later
    // tests.
    KVX_API::GLOGGER().setDefaultLogMask();
}

}  // namespace
