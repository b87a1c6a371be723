// The IF override file: line parsing, the lookup by name and centre frequency, reloading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/if_override_file.hpp"
#include "platform/settings.hpp"
#include "tests/common/override_file_fixture.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace {

using KVX_API::OverrideIFSettingsFile;
namespace fs = std::filesystem;

using IfOverrideFile = kvx::test::OverrideFileTest<OverrideIFSettingsFile>;

// Feeds rule files and single lines to the IF override parser and checks which rule a name and
// centre frequency select. A rule has four columns (relation, frequency in MHz, name, value), and
// among matching rules the later line wins. Reload reads the file again when its time or its bytes
// changed, and drops the loaded rules once the file is gone.
TEST_F(IfOverrideFile, LinesAndLookups)
{
    EXPECT_EQ(file.FilePath(), kvx::platform::mapFixedPath("c:\\temp\\_nightjar\\nj_if_override.txt"));
    write("# IF settings\r\n"
          "> 1000 atten 12\r\n"
          "<= 500 VGA -3.5\r\n"
          "= 2400.5 atten 7\r\n"
          "> 3000 ATTEN 20\r\n",
          1000000);
    ASSERT_TRUE(file.Reload());
    // Five lines were written: the '#' line is skipped without becoming a rule.
    ASSERT_EQ(file.Lines().size(), 4u);
    EXPECT_EQ(file.Lines()[0].freqHz, 1000e6);
    // "<=" is stored as plain '<', which is why a lookup at exactly 500 MHz finds nothing below.
    EXPECT_EQ(file.Lines()[1].relation, OverrideIFSettingsFile::kLess);

    struct Case {
        const char* name;
        double cfHz;
        bool found;
        double value;
    };
    // At 3500 MHz both '>' rules match and the later one gives 20. At 2400.5 MHz plus 0.01 Hz the
    // '=' rule no longer matches, so the "> 1000" rule answers with 12.
    const Case cases[] = {
        {"atten", 1000e6, false, 0},  // '>' is strict
        {"atten", 1500e6, true, 12},          {"atten", 2400.5e6, true, 7},  // the later '=' rule wins over '>'
        {"Atten", 2400.5e6 + 0.01, true, 12},  // '=' within a thousandth of a hertz only
        {"atten", 3500e6, true, 20},          {"vga", 499e6, true, -3.5},   {"vga", 500e6, false, 0},
        {"other", 1500e6, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cfHz));
        double v = -99;
        EXPECT_EQ(file.GetIFOverride(c.name, c.cfHz, &v), c.found);
        // The -99 must survive a failed lookup: the output is written when a rule is found and
        // left alone otherwise.
        EXPECT_EQ(v, c.found ? c.value : -99);
    }
}

TEST_F(IfOverrideFile, BadLinesAreDroppedWithTheirErrorLine)
{
    // The count in the message is the number of columns read before the first that did not fit. In
    // "> 1,5 atten 1" these are '>', 1 and ",5" as the name; "atten" is then no number, so 3 were
    // found.
    const std::string cases[][2] = {
        {"> 1000 atten", "4 columns expected, 3 found.  Line: '> 1000 atten'"},
        {"   ", "4 columns expected, -1 found."},
        {"> 1000 " + std::string(80, 'n') + " 1", "4 columns expected, 2 found."},
        {"> 1,5 atten 1", "4 columns expected, 3 found."},
        {"! 1000 atten 1", "unexpected relational operator: '!'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].substr(0, 40));
        // Clearing the log makes the count of 1 below belong to this case alone.
        KVX_API::GLOGGER().resetLog();
        file.ProcessConfigFileCmd(c[0].c_str());
        EXPECT_TRUE(file.Lines().empty());
        EXPECT_EQ(logLines(c[1]), 1);
    }
    // Words after the fourth column are ignored, as the line's format reads them.
    file.ProcessConfigFileCmd("> 1000 atten 1 extra");
    EXPECT_EQ(file.Lines().size(), 1u);
}

TEST_F(IfOverrideFile, ReloadsByTimeAndBytes)
{
    const std::string text = "> 1000 atten 12\n";
    write(text, 1000000);
    EXPECT_TRUE(file.Reload());
    write(text, 1000000);
    EXPECT_FALSE(file.Reload());  // unchanged
    write(text, 2000000);
    EXPECT_TRUE(file.Reload());  // new time, same bytes
    // One digit differs and the length is the same 16 characters, so it is the content that gives
    // the change away.
    write("> 1000 atten 13\n", 2000000);
    EXPECT_TRUE(file.Reload());  // same time, other length
    EXPECT_EQ(file.Lines()[0].value, 13);
    fs::remove(file.FilePath());
    EXPECT_FALSE(file.Reload());
    EXPECT_FALSE(file.Loaded());
    EXPECT_TRUE(file.Lines().empty());
}

}  // namespace
