// The 500/600 hardware object's engineering tables (gain override and converter band
// attenuation), the settings dump, and how the object reads and writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "family500/hw/EngineeringFiles500.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"

namespace {

using namespace KVX500_API;
namespace fs = std::filesystem;

// Writes small CSV tables into a scratch root, loads them through the 500/600 table classes and
// checks which rows survive, which row a lookup picks and what the loader logs. The settings dump
// is compared with a fixed text and then written over a symlink. The log is one buffer shared by
// the process, so SetUp empties it before a test counts lines, and TearDown puts the mask back to
// errors alone.
class EngineeringFiles500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_CONNECTION);
        KVX_API::GLOGGER().resetLog();
    }
    void TearDown() override { KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR); }

    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }

    fs::path write(const char* name, const std::string& text)
    {
        const fs::path p = root.path() / name;
        // The stream is a temporary, so the file is flushed and closed before the path is returned
        // and a loader can open it at once. Binary mode keeps the \r\n endings exactly as the test
        // spells them.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }

    kvx::test::ScopedRoot root;
};

TEST_F(EngineeringFiles500, CellsReadAsDecimalIntegers)
{
    // Leading blanks and one sign are taken, then digits up to the first other character: "12abc"
    // gives 12 and "0x1F" stops at the x with 0. A cell without digits is 0, and a value outside
    // 32 bits is clamped to the nearest limit instead of wrapping.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"12", 12},
        {"  -7", -7},
        {"+3", 3},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {" 1 2", 1},
        {"0x1F", 0},
        {"--1", 0},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483648LL},
        {"1.9", 1},
    };
    for (const auto& [cell, value] : cases)
        EXPECT_EQ(ParseTableInt(cell), value) << "'" << cell << "'";
    // A trailing comma opens no further cell, so this line has three, but a leading comma does
    // count as an empty cell that reads 0.
    EXPECT_EQ(SplitTableLine("1, 2,x,"), (std::vector<std::int32_t> {1, 2, 0}));
    EXPECT_EQ(SplitTableLine(",5"), (std::vector<std::int32_t> {0, 5}));
    EXPECT_TRUE(SplitTableLine("").empty());
}

TEST_F(EngineeringFiles500, GainOverrideRowsOfTheBoardRevisionAndTheLastMatch)
{
    // rule, CF MHz (lo, hi], ref level (lo, hi], RF atten (lo, hi], preamp, IF atten, IF VGA, revision
    const fs::path p = write("gain.csv",
                             "# rule,cflo,cfhi,rllo,rlhi,attlo,atthi,pre,ifatt,ifvga,rev\r\n"
                             "1,1000,2000,-50,0,0,30,0,5,6,9\r\n"
                             "2,1500,2000,-50,0,0,30,0,7,8,9\r\n"
                             "3,1000,2000,-50,0,0,30,1,9,10,9\r\n"
                             "4,1000,2000,-50,0,0,30,2,11,12,9\r\n"
                             "5,0,9000,-99,99,-99,99,0,13,14,6\r\n"
                             "6,1\r\n"
                             "7,1,2,3\r\n"
                             "8,1000,2000,-50,0,0,30,0,5,6,9 # a comment anywhere\r\n");
    GainOverrideTable500 t;
    // Rows 1 to 4 stay. Row 5 belongs to revision 6, row 6 is too short but silent, row 7 is
    // reported for its four cells, and row 8 is dropped whole because of its # although its cells
    // are complete.
    t.Load(p, 9);
    ASSERT_TRUE(t.Loaded());
    EXPECT_EQ(t.Rows().size(), 4u);
    EXPECT_EQ(logLines("Bad column count(4): [7,1,2,3]"), 1);
    EXPECT_EQ(logLines("Bad column count"), 1) << "two cells and another revision are silent";

    // One line for each of the four rows kept; the dropped rows leave none.
    EXPECT_EQ(logLines("Loading Gain override: "), 4);
    EXPECT_EQ(logLines("Loaded " + p.string()), 1);

    struct Case {
        double cfHz, refLevel, rfAtten;
        bool preamp, found;
        double ifAtten, ifVga;
    };
    // At 1800 MHz rows 1 and 2 both match and row 2 supplies 7 and 8. Ranges exclude the lower
    // bound and include the upper one: a level of -50 misses, while level 0 with attenuation 30
    // still hits. The frequency is cut to whole MHz before comparing, and -1e18 Hz must simply
    // find nothing.
    const Case cases[] = {
        {1200e6, -10, 10, false, true, 5, 6},   {1800e6, -10, 10, false, true, 7, 8},  // the later row wins
        {1000e6, -10, 10, false, false, 0, 0},  // lower bounds are outside
        {2000.9e6, -10, 10, false, true, 7, 8},  // whole MHz: 2000 is inside
        {1200e6, -50, 10, false, false, 0, 0},  {1200e6, 0, 30, false, true, 5, 6},
        {1200e6, -10, 10, true, true, 9, 10},  // preamplifier cell 2 never matches
        {-1e18, -10, 10, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfHz);
        // Start values no row contains, so the checks below also prove that a failed lookup leaves
        // both outputs untouched.
        double a = -1, v = -1;
        EXPECT_EQ(t.Lookup(c.cfHz, c.refLevel, c.rfAtten, c.preamp, &a, &v), c.found);
        EXPECT_EQ(a, c.found ? c.ifAtten : -1);
        EXPECT_EQ(v, c.found ? c.ifVga : -1);
    }

    // Another revision keeps nothing; a missing file empties the table.
    t.Load(p, 6);
    // Loading replaces the rows: under revision 6 only row 5 is left, with none of the four kept
    // before.
    EXPECT_EQ(t.Rows().size(), 1u);
    t.Load(root.path() / "absent.csv", 9);
    EXPECT_FALSE(t.Loaded());
    EXPECT_TRUE(t.Rows().empty());
    double a = 0, v = 0;
    EXPECT_FALSE(t.Lookup(1200e6, -10, 10, false, &a, &v));
}

TEST_F(EngineeringFiles500, ConverterBandAttenuationTakesTheFirstValidRow)
{
    const fs::path p = write("mfc.csv", "3,12\n3,-1\n3,4\n3,6\n5,0\n#5,9\n7,1,2\n8\n");
    MfcAttenTable500 t;
    t.Load(p);
    // The four rows of band 3 and the one of band 5 are stored, out-of-range values included; the
    // comment and the lines with three cells or one are not. Validity is judged at lookup, so band
    // 3 passes over 12 and -1 and takes 4, not the later 6. Zero is a valid setting.
    EXPECT_EQ(t.Rows().size(), 5u);
    const std::pair<std::uint32_t, int> cases[] = {{3, 4}, {5, 0}, {7, -1}, {8, -1}, {1, -1}};
    for (const auto& [band, value] : cases) {
        std::uint32_t out = 99;
        EXPECT_EQ(t.Lookup(band, &out), value >= 0) << band;
        EXPECT_EQ(out, value >= 0 ? static_cast<std::uint32_t>(value) : 99u) << band;
    }
    t.Load(root.path() / "absent.csv");
    EXPECT_FALSE(t.Loaded());
}

KVX_API::CenterFreqSettings sampleTuning()
{
    KVX_API::CenterFreqSettings f {};
    f.CenterFreq = 2180e6;
    // 1 kHz above CenterFreq, which the dump does not show: at six significant digits both print
    // as 2.18e+09.
    f.TunedCenterFreq = 2180.001e6;
    f.LFPath = 0;
    f.FilterBand = 3;
    f.Lo1RfOuputSelected = 1;
    f.LO1HighSide = 1;
    f.RFPathSelected = 2;
    f.LO1Freq = 6800e6;
    f.IF1Freq = 4620e6;
    f.DigitalIFFreq = 37.5e6;
    return f;
}

KVX_API::RefLevelSettings sampleLevel()
{
    KVX_API::RefLevelSettings l {};
    l.RefLevel = -12.5;
    l.RF20dBAttenSetting = 1;
    l.PreampEnable = 0;
    l.MEAmpEnable = 1;
    l.RF1dBAttenSetting = 7;
    l.MFC10dBAttenSetting = 0;
    l.IFVGASetting = -3.25;
    l.LFVGASetting = 1;
    return l;
}

// The labels are part of the format and differ from the field names in places: RF1dBAttenSetting
// is printed as RFAttenSetting, and the 20 dB and MFC 10 dB settings end in Enable.
const char* const kGoldenDump = "CenterFreq:         2.18e+09\n"
                                "TunedCenterFreq:    2.18e+09\n"
                                "LFPath:             0\n"
                                "FilterBand:         3\n"
                                "Lo1RfOuputSelected: 1\n"
                                "LO1HighSide:        1\n"
                                "RFPathSelected:     2\n"
                                "LO1Freq:            6.8e+09\n"
                                "IF1Freq:            4.62e+09\n"
                                "DigitalIFFreq:      3.75e+07\n"
                                "\n"
                                "RefLevel:           -12.5\n"
                                "20dBAttenEnable:    1\n"
                                "PreampEnable:       0\n"
                                "MEAmpEnable:        1\n"
                                "RFAttenSetting:     7\n"
                                "MFC10dBAttenEnable: 0\n"
                                "IFVGASetting:       -3.25\n"
                                "LFVGASetting:       1\n";

TEST_F(EngineeringFiles500, SettingsDumpTextAndItsSafeReplacement)
{
    EXPECT_EQ(FormatSettingsDump(sampleTuning(), sampleLevel()), kGoldenDump);

    // A symlink at the fixed name is replaced, its target left alone.
    const fs::path dir = root.path() / "dump";
    fs::create_directories(dir);
    const fs::path victim = write("victim.txt", "keep me");
    // Writing through this link would overwrite victim.txt, so its unchanged text shows that the
    // link itself was replaced.
    fs::create_symlink(victim, dir / kSettingsDumpFileName);
    ASSERT_TRUE(WriteSettingsDump(dir, sampleTuning(), sampleLevel()));
    EXPECT_FALSE(fs::is_symlink(dir / kSettingsDumpFileName));
    std::stringstream got, kept;
    got << std::ifstream(dir / kSettingsDumpFileName).rdbuf();
    kept << std::ifstream(victim).rdbuf();
    EXPECT_EQ(got.str(), kGoldenDump);
    EXPECT_EQ(kept.str(), "keep me");
    // Rewritten on every call; no temporary left behind.
    ASSERT_TRUE(WriteSettingsDump(dir, sampleTuning(), sampleLevel()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // The folder has to exist already; the dump reports failure and does not create it.
    EXPECT_FALSE(WriteSettingsDump(root.path() / "no-such-folder", sampleTuning(), sampleLevel()));
}

}  // namespace
