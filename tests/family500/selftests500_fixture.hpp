#pragma once
// The self tests of the 500/600 family run one at a time through the C exports on the
// emulated instrument, each with a fresh report folder; the texts the report and
// EST_QueryStatus carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kvx_api.h"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {

inline std::string selfTestFileText(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SelfTests500 : public Emulated500 {
protected:
    // Runs one test with a fresh report; answers the export's code.
    ReturnStatus run(std::uint32_t id)
    {
        report_ = root_.path() / "reports";
        std::filesystem::remove_all(report_);
        std::filesystem::create_directories(report_);
        EXPECT_EQ(EST_StartNewTestSet(report_.c_str()), noError);
        status_ = -1;
        return EST_RunTest(id, &status_);
    }
    std::string text(std::uint32_t id)
    {
        char buf[EST_STATUS_TEXT_CAPACITY] = {};
        std::int32_t st = -1;
        EXPECT_EQ(EST_QueryStatus(id, &st, buf), noError);
        EXPECT_EQ(st, status_);
        return buf;
    }
    std::string reportText()
    {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(report_))
            all += selfTestFileText(e.path());
        return all;
    }
    void setLimit(std::uint32_t id, std::uint32_t index, double v)
    {
        ASSERT_EQ(EST_SetTestLimit(id, index, v), noError);
    }

    std::filesystem::path report_;
    std::int32_t status_ = -1;
};

}  // namespace kvx::family500test
