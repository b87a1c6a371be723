// The LO override file: line parsing, matching, the queries and reloading by time and bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/lo_override_file.hpp"
#include "platform/settings.hpp"
#include "tests/common/override_file_fixture.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using KVX_API::OverrideLOSettingsFile;
namespace fs = std::filesystem;

using LoOverrideFile = kvx::test::OverrideFileTest<OverrideLOSettingsFile>;

// Takes the LO override file from single lines to the queries built on them. A line has six
// columns: mode, relation, frequency in MHz, device, name and value; a CF line has the two ends of
// a range and an offset instead of frequency, device and value. ProcessConfigFileCmd appends one
// parsed line, while Reload replaces them all when the file's time or bytes changed. The queries
// search by mode, name, device and frequency, and where several lines match the later one wins.
// Field overrides also need a registration that ties a device and a name to a field index.
TEST_F(LoOverrideFile, LivesInTheEngineeringFolder)
{
    EXPECT_EQ(file.FilePath(), kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\nj_lo_override.txt"));
    EXPECT_FALSE(file.Reload());  // no file: nothing loaded
    EXPECT_FALSE(file.Loaded());
}

TEST_F(LoOverrideFile, RelationsModesAndNames)
{
    // A trailing line feed is accepted, so a line can be passed on just as it was read.
    file.ProcessConfigFileCmd("zq = 7000 5355 LockWait 700\n");
    file.ProcessConfigFileCmd("SA > 3000.5 5355 Mod2 12\n");
    file.ProcessConfigFileCmd("tg < 100 4155 RCounter 3\n");
    ASSERT_EQ(file.Lines().size(), 3u);
    EXPECT_EQ(file.Lines()[1].mode, OverrideLOSettingsFile::kZQ);  // "sa" is the analyser's name too
    EXPECT_EQ(file.Lines()[2].mode, OverrideLOSettingsFile::kTG);

    struct Case {
        int mode;
        const char* name;
        int device;
        double mhz;
        int line;
    };
    // The last column is the index of the matching line, or -1. For '=' the tolerance is about
    // 0.001 MHz on either side: 7000.0009 still matches and 7000.0011 does not.
    const Case cases[] = {
        {0, "lockwait", 5355, 7000.0, 0},     {0, "LOCKWAIT", 5355, 7000.0009, 0},
        {0, "LockWait", 5355, 6999.9991, 0},  {0, "LockWait", 5355, 7000.0011, -1},  // outside the tolerance
        {0, "LockWait", 5355, 6999.9989, -1}, {0, "LockWait", 2594, 7000.0, -1},  // another device
        {1, "LockWait", 5355, 7000.0, -1},  // another mode
        {0, "mod2", 5355, 3000.5001, 1},      {0, "Mod2", 5355, 3000.5, -1},  // '>' is strict
        {1, "rcounter", 4155, 99.9, 2},       {1, "RCounter", 4155, 100.0, -1},  // '<' is strict
        {0, "Lock", 5355, 7000.0, -1},  // whole names only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mhz));
        EXPECT_EQ(file.FindOverride(c.mode, c.name, c.device, c.mhz), c.line);
    }
}

TEST_F(LoOverrideFile, BadLinesAreDroppedWithTheirErrorLine)
{
    // The name's limit is 79 characters: 80 are refused, and 79 are accepted at the end of this
    // test.
    const std::string longName(80, 'N');
    const std::string fitName(79, 'N');
    const std::string longLine = std::string("zq = 7000 5355 ").append(600, 'x').append(" 5");
    // The number found tells where reading stopped. "7000MHz" yields zq, = and 7000, and then
    // "MHz" fails as the device, so 3. 4294967296 is one more than 32 bits can hold, so the value
    // is refused after 5 good columns.
    const std::string cases[][2] = {
        {"zq = 7000 5355 LockWait", "6 columns expected, 5 found."},
        {"zq = 7000", "6 columns expected, 3 found."},
        {"   \t ", "6 columns expected, -1 found."},
        {"zq = 7000MHz 5355 LockWait 1", "6 columns expected, 3 found."},
        {"zq = 7000 5355 LockWait many", "6 columns expected, 5 found."},
        {"zq = 7000 5355 " + longName + " 1", "6 columns expected, 4 found."},
        {"zq = 7000 5355 LockWait 4294967296", "6 columns expected, 5 found."},
        {"zq = 7000 5355 LockWait -1", "6 columns expected, 5 found."},
        {"zq = 7000 5355 LockWait nan", "6 columns expected, 5 found."},
        {"zq = 7000 1e12 LockWait 1", "6 columns expected, 3 found."},
        {longLine, "6 columns expected, 4 found."},
        {"xx = 7000 5355 LockWait 1", "unexpected mode 'xx'"},
        {"zq ! 7000 5355 LockWait 1", "unexpected relational operator: '!'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].substr(0, 60));
        KVX_API::GLOGGER().resetLog();
        file.ProcessConfigFileCmd(c[0].c_str());
        // Still empty after each case, since a refused line leaves nothing behind, not even its
        // good columns.
        EXPECT_TRUE(file.Lines().empty());
        EXPECT_EQ(logLines(c[1]), 1);
    }
    // A bad mode with a bad relation reports both.
    KVX_API::GLOGGER().resetLog();
    file.ProcessConfigFileCmd("qq ? 1 2 a 3");
    EXPECT_EQ(logLines("unexpected mode"), 1);
    EXPECT_EQ(logLines("unexpected relational operator"), 1);

    // The longest name and value fit.
    file.ProcessConfigFileCmd(("zq = 7000 5355 " + fitName + " 4294967295.4").c_str());
    ASSERT_EQ(file.Lines().size(), 1u);
    // 4294967295.4 rounds to the largest 32-bit value, so a number slightly above the limit is
    // accepted if it rounds back into range.
    EXPECT_EQ(file.Lines()[0].value, 4294967295u);
    EXPECT_EQ(std::string(file.Lines()[0].name), fitName);
}

TEST_F(LoOverrideFile, ValuesRoundAndCentreFrequencyLinesScale)
{
    // Device and value may have fractions and are rounded: 5354.6 becomes 5355, and the half in
    // 699.5 goes up to 700.
    file.ProcessConfigFileCmd("zq = 7000 5354.6 LockWait 699.5");
    // The three numbers of a CF line are scaled from MHz to Hz, so 2000.5 becomes 2000500000. A
    // negative offset is allowed here, whereas a negative value on the other lines is refused.
    file.ProcessConfigFileCmd("CF > 1000 2000.5 LO1Shift -2.5");
    ASSERT_EQ(file.Lines().size(), 2u);
    EXPECT_EQ(file.Lines()[0].device, 5355);
    EXPECT_EQ(file.Lines()[0].value, 700u);
    const KVX_API::OverrideLine& cf = file.Lines()[1];
    EXPECT_EQ(cf.mode, OverrideLOSettingsFile::kCF);
    EXPECT_EQ(cf.relation, OverrideLOSettingsFile::kGreater);
    EXPECT_DOUBLE_EQ(cf.cfLowHz, 1000e6);
    EXPECT_DOUBLE_EQ(cf.cfHighHz, 2000.5e6);
    EXPECT_DOUBLE_EQ(cf.cfOffsetHz, -2.5e6);
    // A CF line names no device and keeps its number in cfOffsetHz, so both of these stay zero.
    EXPECT_EQ(cf.device, 0);
    EXPECT_EQ(cf.value, 0u);
}

TEST_F(LoOverrideFile, QueriesAndFieldOverrides)
{
    KVX_API::FieldRegistration cp;
    cp.device = 5355;
    std::snprintf(cp.name, sizeof cp.name, "CPCurrent");
    cp.reg = 4;
    cp.start = 10;
    cp.width = 4;
    // This index is what a field override reports back to its caller along with the value.
    cp.fieldIndex = 16;
    file.AddFieldRegistration(cp);

    file.ProcessConfigFileCmd("zq = 7000 5355 CPCurrent 9");
    file.ProcessConfigFileCmd("zq > 0 5355 LockWait 700");
    file.ProcessConfigFileCmd("zq > 0 5355 LockWait 70000");  // the later line wins; 16 bits of it
    file.ProcessConfigFileCmd("zq = 7000 5355 RDivByTwo 1");
    file.ProcessConfigFileCmd("tg > 0 5355 RefFrequency 100000000");
    file.ProcessConfigFileCmd("zq = 8000 2594 PFDOverrideCF 4");
    file.ProcessConfigFileCmd("zq = 9000 2594 PFDOverrideLO1 2");

    std::uint8_t field = 0;
    std::uint32_t value = 0;
    // The line matches by name, device, mode and frequency, and the outputs are the registered
    // index 16 and the line's 9.
    EXPECT_TRUE(file.ApplyFieldOverride(0, 0, 5355, 7000.0, &field, &value));
    EXPECT_EQ(field, 16);
    EXPECT_EQ(value, 9u);
    EXPECT_FALSE(file.ApplyFieldOverride(0, 0, 5355, 7001.0, &field, &value));
    EXPECT_FALSE(file.ApplyFieldOverride(0, 1, 5355, 7000.0, &field, &value));  // a value, not a field
    // An index past the end is refused with false instead of being used.
    EXPECT_FALSE(file.ApplyFieldOverride(0, 99, 5355, 7000.0, &field, &value));
    // CPCurrent was registered for device 5355, so the same field is not found for 2594.
    EXPECT_EQ(file.FindField(0, 2594), -1);

    std::uint16_t wait = 0;
    EXPECT_TRUE(file.GetValueOverride("LockWait", 0, 5355, 123.0, &wait));
    // The width of the caller's variable decides how much arrives: 70000 - 65536 = 4464 in 16
    // bits, and the full 70000 in the 32-bit call below.
    EXPECT_EQ(wait, static_cast<std::uint16_t>(70000));
    std::uint32_t wide = 0;
    EXPECT_TRUE(file.GetValueOverride("LockWait", 0, 5355, 123.0, &wide));
    EXPECT_EQ(wide, 70000u);

    // The PFD needs both lines: nothing found leaves the outputs alone.
    std::uint32_t divider = 77, counter = 77;
    EXPECT_FALSE(file.GetPFDOverride(0, 5355, 7000.0, &divider, &counter));
    EXPECT_EQ(divider, 77u);
    // An appended line counts from the next query on, without a Reload. With RDivByTwo already
    // present, this completes the pair.
    file.ProcessConfigFileCmd("zq = 7000 5355 RCounter 3");
    EXPECT_TRUE(file.GetPFDOverride(0, 5355, 7000.0, &divider, &counter));
    EXPECT_EQ(divider, 1u);
    EXPECT_EQ(counter, 3u);

    double ref = 0;
    EXPECT_TRUE(file.GetRefFrequencyOverride(1, 5355, 1.0, &ref));
    // The value of this line is taken as it stands, in Hz: unlike the frequency column it is not
    // multiplied by a million.
    EXPECT_DOUBLE_EQ(ref, 100e6);
    EXPECT_FALSE(file.GetRefFrequencyOverride(0, 5355, 1.0, &ref));
    std::uint32_t id = 0;
    // This query and the next take neither mode nor device, just the frequency. Each looks for its
    // own name, so 8000 is found here and not by the LO1 query.
    EXPECT_TRUE(file.GetPFDOverrideCF(8000.0, &id));
    EXPECT_EQ(id, 4u);
    EXPECT_TRUE(file.GetPFDOverrideLO1(9000.0, &id));
    EXPECT_EQ(id, 2u);
    EXPECT_FALSE(file.GetPFDOverrideLO1(8000.0, &id));
}

TEST_F(LoOverrideFile, ReloadsByTimeAndBytes)
{
    const std::string text = "# tuning\n\nzq = 7000 5355 LockWait 700\n";
    write(text, 1000000);
    EXPECT_TRUE(file.Reload());
    EXPECT_TRUE(file.Loaded());
    // The comment and the empty line are passed over without becoming rules.
    ASSERT_EQ(file.Lines().size(), 1u);

    write(text, 1000000);  // same bytes, same time
    EXPECT_FALSE(file.Reload());
    write(text, 2000000);  // same bytes, new time
    EXPECT_TRUE(file.Reload());
    write("zq = 7000 5355 LockWait 800\n", 2000000);  // new bytes, same time
    EXPECT_TRUE(file.Reload());
    EXPECT_EQ(file.Lines()[0].value, 800u);

    fs::remove(file.FilePath());
    // False although the state did change: the old rules are dropped with the file, so they cannot
    // go on being applied.
    EXPECT_FALSE(file.Reload());
    EXPECT_FALSE(file.Loaded());
    EXPECT_TRUE(file.Lines().empty());

    // Disabled: the file is not read.
    write(text, 3000000);
    file.SetEnabled(false);
    EXPECT_FALSE(file.Reload());
    EXPECT_TRUE(file.Lines().empty());
}

TEST_F(LoOverrideFile, OverLongLinesAreCutAndTheirRestNeverRead)
{
    // A valid line padded past the reading limit, whose tail looks like a line of its own.
    const std::string head = "zq = 7000 5355 LockWait 700";
    // The padding fills the line to exactly kMaxLineChars, so the rule with 900 starts right
    // behind the limit. Were the rest read as a new line, there would be three rules and the
    // second would be LockWait, not Mod2.
    std::string text = head + std::string(OverrideLOSettingsFile::kMaxLineChars - head.size(), ' ') +
        "zq = 7000 5355 LockWait 900\n" + "zq = 7000 5355 Mod2 12";
    write(text, 1000000);
    EXPECT_TRUE(file.Reload());
    ASSERT_EQ(file.Lines().size(), 2u);
    EXPECT_EQ(file.Lines()[0].value, 700u);
    EXPECT_STREQ(file.Lines()[1].name, "Mod2");
}

TEST_F(LoOverrideFile, LinksAndOtherFilesInItsPlaceAreNotRead)
{
    const fs::path target = root.path() / "elsewhere.txt";
    // The target holds a valid rule, so an empty list shows that the link was not followed. The
    // temporary stream closes at the end of the statement, which puts the text on disk before
    // Reload.
    std::ofstream(target) << "zq = 7000 5355 LockWait 700\n";
    fs::create_symlink(target, file.FilePath());
    EXPECT_FALSE(file.Reload());
    EXPECT_TRUE(file.Lines().empty());
    // Removes the link and not its target, which frees the path for the directory.
    fs::remove(file.FilePath());
    fs::create_directory(file.FilePath());
    EXPECT_FALSE(file.Reload());
    EXPECT_TRUE(file.Lines().empty());
}

TEST_F(LoOverrideFile, CentreFrequencyOffsetsTakeTheLastRuleInTheirRange)
{
    // The relation of a CF line is not used; "<=" reads as '<'; carriage returns are line ends.
    write("cf > 1000 2000 OffsetLO1 1.5\r\n"
          "cf <= 1500 2000 OffsetLO1 -2\r\n"
          "cf = 1000 3000 OffsetLOs 0.25\r\n"
          " # a blank first: parsed and refused\n"
          "#cf = 0 9000 OffsetLOs 9\n"
          "cf = 3000 4000 offsetlo2 3\n",
          1000000);
    ASSERT_TRUE(file.Reload());
    // Six lines were written: the one starting with '#' is skipped silently, and the one with a
    // blank before it is refused.
    ASSERT_EQ(file.Lines().size(), 4u);
    EXPECT_EQ(file.Lines()[1].relation, OverrideLOSettingsFile::kLess);
    // The '#' is read as the mode and "a" as the relation; "blank" is no number, so 2 columns were
    // found.
    EXPECT_EQ(logLines("6 columns expected, 2 found.  Line: ' # a blank first: parsed and refused'"), 1);

    struct Case {
        double cfMHz;
        bool lo1;
        double lo1Offset;
        bool lo2;
        double lo2Offset;
    };
    // A range leaves out its lower end and includes its upper one. At 2000 MHz all three of the
    // first rules match, and "OffsetLOs", the last of them, sets both offsets to 0.25 MHz.
    const Case cases[] = {
        {1000.0, false, 0, false, 0},  // the lower bound is outside
        {1200.0, true, 0.25e6, true, 0.25e6},  // "OffsetLOs" comes later than the first rule
        {2000.0, true, 0.25e6, true, 0.25e6},  // the upper bound is inside
        {3500.0, false, 0, true, 3e6},  // names without regard to case
        {4000.0001, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfMHz);
        double lo1 = -7, lo2 = -7;
        // The queries take the centre frequency in Hz, while the file and this table hold MHz.
        EXPECT_EQ(file.GetLO1OffsetCF(c.cfMHz * 1e6, &lo1), c.lo1);
        EXPECT_EQ(file.GetLO2OffsetCF(c.cfMHz * 1e6, &lo2), c.lo2);
        EXPECT_EQ(lo1, c.lo1 ? c.lo1Offset : -7);
        EXPECT_EQ(lo2, c.lo2 ? c.lo2Offset : -7);
    }

    // Without the later "OffsetLOs" rule, the later of the two LO1 rules wins.
    write("cf > 1000 2000 OffsetLO1 1.5\ncf <= 1500 2000 OffsetLO1 -2\n", 2000000);
    ASSERT_TRUE(file.Reload());
    double lo1 = 0;
    ASSERT_TRUE(file.GetLO1OffsetCF(1600e6, &lo1));
    EXPECT_EQ(lo1, -2e6);
    // 1200 MHz lies below the second rule's range, so the first rule still answers although it
    // comes earlier in the file.
    ASSERT_TRUE(file.GetLO1OffsetCF(1200e6, &lo1));
    EXPECT_EQ(lo1, 1.5e6);
}

}  // namespace
