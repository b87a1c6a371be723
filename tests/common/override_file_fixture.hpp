#pragma once
// Shared fixture of the watched override files' tests: an isolated root, the file under
// test, a writer that sets the file's modification time, and a count of log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"

namespace kvx::test {

template <class File> class OverrideFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().resetLog();
    }

    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }

    // Writes the file with a given modification time (seconds).
    void write(const std::string& text, std::time_t mtime)
    {
        const std::filesystem::path p = file.FilePath();
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    ScopedRoot root;
    File file;
};

}  // namespace kvx::test
