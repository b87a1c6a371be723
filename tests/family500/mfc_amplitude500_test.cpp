// The converter's amplitude tables: CSV reading (line counts, relative values, header and
// comment lines), the table and column each attenuation uses, the ends of the frequency
// range, and a missing file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "family500/calconst/MfcAmplitudeCalibConstant.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_tables_writer.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::MfcAmplitudeCalibConstant;
using KVX500_API::MfcGainConfigTable;

// `count` lines from 1 GHz on, 1 GHz apart, each attenuation column k holding base + k.
std::vector<MfcLine> flatLines(std::size_t count, std::size_t columns, double base)
{
    // The rows differ only in frequency, so interpolating between two of them gives the column's
    // value back unchanged, and an expected value names its column: base 200 gives 201 for column
    // 1.
    std::vector<MfcLine> out;
    for (std::size_t i = 0; i < count; ++i) {
        MfcLine l {1.0 + i, {}};
        for (std::size_t k = 1; k <= columns; ++k)
            l.atten.push_back(base + k);
        out.push_back(l);
    }
    return out;
}

class MfcAmplitude500 : public CalConst500 {
protected:
    void putTable(int index, const std::string& text)
    {
        const std::string name = MfcAmplitudeCalibConstant::kFileNames[index];
        putFlashFile(name, Bytes(text.begin(), text.end()));
    }
    // Tables A to E with 10, 10, 20, 22 and 32 attenuation columns, values 100 x the
    // table's index plus the column.
    void putAllTables()
    {
        // The hundreds of a value give the table and the rest gives the column, so 322 can only
        // come from table D (index 3), column 22. Eleven lines are the fewest that ParseText
        // accepts.
        const std::size_t columns[5] = {10, 10, 20, 22, 32};
        for (int t = 0; t < 5; ++t)
            putTable(t, mfcCsv(flatLines(11, columns[t], 100.0 * t)));
    }
};

TEST_F(MfcAmplitude500, CsvLinesAreReadAsWritten)
{
    MfcGainConfigTable t;
    // Ten lines are read and counted but refused as too few, and the table then answers 0.0 for a
    // column that holds 1.0. One line more makes the same table valid.
    EXPECT_FALSE(t.ParseText(mfcCsv(flatLines(10, 3, 0.0)), false));
    EXPECT_EQ(t.GetCount(), 10u);
    EXPECT_EQ(t.GetAmplitude(2e9, 1), 0.0);
    EXPECT_TRUE(t.ParseText(mfcCsv(flatLines(11, 3, 0.0)), false));
    EXPECT_EQ(t.GetAmplitude(2e9, 1), 1.0);

    // Header, a comment, the example line in both readings, a CRLF line, a blank line.
    std::string text = "FREQ(GHz),BASELINE, ATTEN_1, ATTEN_2\n# FilterBand: 3\n  7.600, 0, -1.2, -1.5\n";
    // These ten lines and the 7.600 line make eleven, the smallest accepted count; the header,
    // comment and blank lines do not count towards it.
    for (int i = 0; i < 10; ++i)
        text += std::to_string(8 + i) + ".000, 0.5, -1.000, -2.000\r\n";
    text += "\n   \n";
    ASSERT_TRUE(t.ParseText(text, true));
    EXPECT_EQ(t.GetCount(), 11u);
    EXPECT_EQ(t.Frequencies()[0], 7600000000.0);
    ASSERT_EQ(t.Rows()[0].size(), 3u);
    // Relative reading subtracts the first attenuation column from the attenuation columns and
    // leaves the baseline alone. The 7.6 GHz line becomes 0, -1.2 + 1.2 = 0 and -1.5 + 1.2 = -0.3,
    // and the next line keeps its baseline of 0.5.
    EXPECT_EQ(t.Rows()[0][0], 0.0);
    EXPECT_EQ(t.Rows()[0][1], 0.0);
    EXPECT_NEAR(t.Rows()[0][2], -0.3, 1e-12);
    EXPECT_EQ(t.Rows()[1][0], 0.5);
    EXPECT_EQ(t.Rows()[1][2], -1.0);
    ASSERT_EQ(t.Comments().size(), 1u);
    EXPECT_EQ(t.Comments()[0], "# FilterBand: 3");
    ASSERT_TRUE(t.ParseText(text, false));
    EXPECT_EQ(t.Rows()[0][1], -1.2);
    EXPECT_EQ(t.Rows()[0][2], -1.5);

    char buf[128] = {};
    std::FILE* out = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(t.Report(out, "MFC: "));
    // Closing flushes the stream into buf, so the comparison has to come after it.
    std::fclose(out);
    EXPECT_STREQ(buf, "MFC: # FilterBand: 3\n");

    // A line past the length limit is skipped whole.
    std::string longText = mfcCsv(flatLines(11, 1, 0.0));
    // The digits alone fill the limit, so the text before them pushes the line past it. Were the
    // line cut and read instead, its 30 GHz would add a twelfth row.
    longText += "30.000, 0, " + std::string(MfcGainConfigTable::kMaxLineChars, '5') + "\n";
    ASSERT_TRUE(t.ParseText(longText, false));
    EXPECT_EQ(t.GetCount(), 11u);
}

TEST_F(MfcAmplitude500, AttenuationPicksTableAndColumn)
{
    putAllTables();
    MfcAmplitudeCalibConstant c;
    ASSERT_TRUE(c.LoadAll(dm, false));
    struct Case {
        const char* what;
        bool preamp;
        double atten;
        double expect;
    };
    // Columns advance by 1 dB. Without the preamplifier D starts at 30 dB, so 51.2 dB counts as 51
    // and takes column 51 - 30 + 1 = 22, while 52 dB would need a column 23. With it E starts at
    // 10 dB, so 41 dB is column 32 and 42 dB has none.
    const Case cases[] = {
        {"0.4 dB without preamplifier: A column 1", false, 0.4, 1.0},
        {"-9.6 dB without preamplifier: C column 1", false, -9.6, 201.0},
        {"29 dB without preamplifier: C column 20", false, 29.0, 220.0},
        {"30 dB without preamplifier: D column 1", false, 30.0, 301.0},
        {"51.2 dB without preamplifier: D column 22", false, 51.2, 322.0},
        {"52 dB without preamplifier: beyond the tables", false, 52.0, 0.0},
        {"9.4 dB with preamplifier: B column 10", true, 9.4, 110.0},
        {"10 dB with preamplifier: E column 1", true, 10.0, 401.0},
        {"41 dB with preamplifier: E column 32", true, 41.0, 432.0},
        {"42 dB with preamplifier: beyond the tables", true, 42.0, 0.0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(c.GetAmplitudeCorrection(5e9, k.preamp, k.atten), k.expect) << k.what;
    char name[64] = {}, status[16] = {};
    c.GetFileInfo(name, status, sizeof name, sizeof status);
    EXPECT_STREQ(name, "MFC Amplitude calibration constants");
    EXPECT_STREQ(status, "0");
    char text[64] = "x\n";
    c.AppendMissing(text, sizeof text);
    EXPECT_STREQ(text, "x\n");

    // Relative tables B and E: columns relative to the first attenuation column.
    MfcAmplitudeCalibConstant rel;
    // With the preamplifier, 9 dB reads B column 10 less B column 1, 110 - 101 = 9. Without it
    // table A stays absolute and gives its column 10 as written.
    ASSERT_TRUE(rel.LoadAll(dm, true));
    EXPECT_EQ(rel.GetAmplitudeCorrection(5e9, true, 9.0), 9.0);
    EXPECT_EQ(rel.GetAmplitudeCorrection(5e9, false, 9.0), 10.0);
}

TEST_F(MfcAmplitude500, FrequencyIsInterpolatedAndHeldAtTheEnds)
{
    std::vector<MfcLine> lines;
    // Column 1 rises by 2 per GHz, so at f GHz it holds 2 x (f - 1), and 10.25 GHz gives 18.5.
    // Outside 1 to 11 GHz the end rows hold, so 40 GHz still gives 20.
    for (int i = 0; i < 11; ++i)
        lines.push_back({1.0 + i, {2.0 * i, 7.0}});
    MfcGainConfigTable t;
    ASSERT_TRUE(t.ParseText(mfcCsv(lines), false));
    struct Case {
        double freq;
        int column;
        double expect;
    };
    const Case cases[] = {
        {0.5e9, 1, 0.0},  {1e9, 1, 0.0},   {1.5e9, 1, 1.0}, {10.25e9, 1, 18.5},
        {11e9, 1, 20.0},  {40e9, 1, 20.0}, {5e9, 0, 0.0},   {5e9, 2, 7.0},
        // Columns the rows do not have.
        {5e9, 3, 0.0},    {0.5e9, 3, 0.0}, {5e9, -1, 0.0},
    };
    for (const Case& k : cases)
        EXPECT_DOUBLE_EQ(t.GetAmplitude(k.freq, k.column), k.expect) << k.freq << " col " << k.column;
}

TEST_F(MfcAmplitude500, OneMissingFileZeroesEveryCorrection)
{
    putAllTables();
    std::filesystem::remove(flashFile(MfcAmplitudeCalibConstant::kFileNames[3]));
    MfcAmplitudeCalibConstant c;
    EXPECT_FALSE(c.LoadAll(dm, false));
    EXPECT_TRUE(c.Table(0).IsLoaded());
    EXPECT_FALSE(c.Table(3).IsLoaded());
    // The tables that did load are not used either: 5 dB without the preamplifier would read 6.0
    // from table A, yet the answer is 0.0. Corrections come from a complete set or not at all.
    for (double atten : {0.0, 5.0, 15.0, 35.0})
        for (bool preamp : {false, true})
            EXPECT_EQ(c.GetAmplitudeCorrection(5e9, preamp, atten), 0.0) << atten << " " << preamp;
    // Four characters hold "MIS" and its terminator exactly.
    char name[64] = {}, status[4] = {};
    c.GetFileInfo(name, status, sizeof name, sizeof status);
    EXPECT_STREQ(status, "MIS");
    char text[64] = "x\n";
    c.AppendMissing(text, sizeof text);
    EXPECT_STREQ(text, "x\nMFC Amplitude calibration constants\n");
    // After "abc", eight characters leave room for four more and the terminator, so the name is
    // cut after "MFC ".
    char small[8] = "abc";
    c.AppendMissing(small, sizeof small);
    EXPECT_STREQ(small, "abcMFC ");
}

}  // namespace
}  // namespace kvx::family500test
