// A program whose second case fails when it runs after the first in one process: run with
// KVX_TEST_EACH_ALONE=1 it must pass, since each case starts from the started program and
// a settings root of its own. KVX_PROBE_FAIL=abort or =assert makes the first case fail
// so, which must fail the whole program.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/settings.hpp"

namespace {

int gCasesRun = 0;

std::filesystem::path marker() { return kvx::platform::settingsRoot() / "left-by-a-case"; }

TEST(EachAloneProbe, LeavesStateBehind)
{
    ++gCasesRun;
    std::ofstream(marker()) << "x";
    const char* fail = std::getenv("KVX_PROBE_FAIL");
    if (fail != nullptr && std::strcmp(fail, "abort") == 0)
        std::abort();
    if (fail != nullptr && std::strcmp(fail, "assert") == 0)
        FAIL() << "asked to fail";
}

TEST(EachAloneProbe, FindsNoStateLeftBehind)
{
    EXPECT_EQ(gCasesRun, 0);
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

}  // namespace
