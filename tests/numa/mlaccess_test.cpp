/*
 * Runs MLAccess under a ScopedRoot and checks its return codes, the files in the engineering
 * folder and the lines passed to its log callback. When enabled, it writes a vector to a text file
 * of that name, one element per line, and adds commands to a single script. A predicate, given at
 * construction or set as the process default, decides whether it is enabled.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "numa/MLAccess.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

using namespace Numa;

namespace {
std::string readAll(const std::filesystem::path& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
}  // namespace

TEST(NumaMLAccess, DoesNothingUnlessEnabled)
{
    kvx::test::ScopedRoot root;
    MLAccess off;  // no default predicate: disabled
    EXPECT_FALSE(off.IsEnabled());
    EXPECT_EQ(off.PutVector("freqHz", VecReal64 {1, 2}), 0);
    EXPECT_EQ(off.Execute("figure(4)"), 0);
    EXPECT_FALSE(std::filesystem::exists(kvx::platform::engineeringDir() / "freqHz.txt"));
    EXPECT_FALSE(std::filesystem::exists(kvx::platform::engineeringDir() / "MLAccess_commands.m"));
}

TEST(NumaMLAccess, WritesVectorsAndLogsCommandsWhenEnabled)
{
    kvx::test::ScopedRoot root;
    std::vector<std::string> lines;
    MLAccess ml([] { return true; }, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(ml.PutVector("freqHz", VecReal64 {1e9, 2.5}), 0);
    ASSERT_EQ(ml.PutVector("rc", VecCplx64 {Cplx64(0.5, -0.25)}), 0);
    ASSERT_EQ(ml.Execute("figure(4)"), 0);
    // The line break must become a space, so that one call stays one line of the script. The text
    // is only recorded here.
    ASSERT_EQ(ml.Execute("title('a');\nsystem('rm -rf /')"), 0);
    const auto dir = kvx::platform::engineeringDir();
    EXPECT_EQ(readAll(dir / "freqHz.txt"), "1000000000\n2.5\n");
    EXPECT_EQ(readAll(dir / "rc.txt"), "0.5\t-0.25\n");
    EXPECT_EQ(readAll(dir / "MLAccess_commands.m"), "figure(4)\ntitle('a'); system('rm -rf /')\n");
    // Two vectors and two commands log one line each, so index 2 is the first command.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "MLAccess::Execute(figure(4))");
}

TEST(NumaMLAccess, NamesCannotLeaveTheEngineeringFolder)
{
    kvx::test::ScopedRoot root;
    MLAccess ml([] { return true; });
    for (const char* bad : {"../evil", "a/b", "", ".hidden", "1abc", "x y"}) {
        EXPECT_EQ(ml.PutVector(bad, VecReal32 {1}), NUMA_ERR_ARGUMENT) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "evil.txt"));
    EXPECT_TRUE(MLAccess::IsValidName("adcPwr_2"));
}

TEST(NumaMLAccess, ProcessDefaultsApplyToNewObjects)
{
    kvx::test::ScopedRoot root;
    bool option = false;
    MLAccess::SetDefaultEnable([&] { return option; });
    MLAccess ml;
    EXPECT_FALSE(ml.IsEnabled());
    option = true;
    EXPECT_TRUE(ml.IsEnabled());
    // The default predicate refers to the local option, so it must be cleared before this test
    // returns.
    MLAccess::SetDefaultEnable({});
    EXPECT_FALSE(MLAccess().IsEnabled());
}
