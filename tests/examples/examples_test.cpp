// Each example program, run under a settings root of its own on the simulated instrument:
// it ends with status 0 and reports the simulated tone (1 MHz above the 1 GHz centre, about
// -20 dBm) where it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "test_root.hpp"

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome runProgram(const std::string& command)
{
    Outcome r;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        r.output.append(buffer, n);
    r.status = ::pclose(p);
    return r;
}

struct ToneCase {
    const char* name;
    const char* program;
    bool takesFileBase;  // the IQ stream example writes its files where it is told
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class ExampleTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ExampleTone, ReportsTheSimulatedToneAtItsFrequencyAndLevel)
{
    kvx::test::ScopedRoot root;
    std::string command = GetParam().program;
    if (GetParam().takesFileBase)
        command.append(" '").append((root.path() / "stream").string()).append("'");
    const Outcome run = runProgram(command + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;

    const std::size_t line = run.output.find("strongest tone");
    ASSERT_NE(line, std::string::npos) << run.output;
    const std::size_t at = run.output.find(" at ", line);
    ASSERT_NE(at, std::string::npos) << run.output;
    double mhz = 0.0, dbm = 0.0;
    ASSERT_EQ(std::sscanf(run.output.c_str() + at, " at %lf MHz, %lf dBm", &mhz, &dbm), 2) << run.output;
    EXPECT_NEAR(mhz, 1001.0, 0.01) << run.output;
    EXPECT_NEAR(dbm, -20.0, 1.0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTone,
                         ::testing::Values(ToneCase {"IqBlock", KVX_EXAMPLE_IQ_BLOCK, false},
                                           ToneCase {"IqStreamToFile", KVX_EXAMPLE_IQ_STREAM, true},
                                           ToneCase {"SpectrumTrace", KVX_EXAMPLE_SPECTRUM, false}),
                         [](const ::testing::TestParamInfo<ToneCase>& info) { return info.param.name; });

// The log demo finds its own line in the shared log and names itself on it.
TEST(ExampleLogDemo, WritesAndReadsBackItsOwnLines)
{
    kvx::test::ScopedRoot root;
    std::string command = KVX_EXAMPLE_LOG_DEMO;
    command += " 2>&1";
    const Outcome run = runProgram(command);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("kvx_log_demo: hello from the shared log"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("kvx_example:"), std::string::npos) << run.output;
}

}  // namespace
