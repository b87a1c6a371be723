/*
 * Gives log tests a fixed environment in which whole lines can be compared as text. The
 * constructor sets the zone and the clock before SetUp creates the logger, so even its first line
 * has a known stamp. Tests then move time with advanceUs and read results through lastLine.
 */
#pragma once
// A fresh settings root, a manual clock at 2026-03-05 07:08:09.123456 UTC and a
// logger on a new block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "tests/toolbelt/log/log_test_util.hpp"
#include "platform/clock.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

class LogTest : public ::testing::Test {
protected:
    LogTest() : clockGuard_(clock_)
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        using namespace std::chrono;
        clock_.setSystemTime(sys_days {year {2026} / March / 5} + hours {7} + minutes {8} + seconds {9} +
                             microseconds {123456});
    }
    void SetUp() override { log_ = std::make_unique<KVX_API::GlobalLogger>(); }
    void TearDown() override { log_.reset(); }

    void advanceUs(long long us) { clock_.advance(std::chrono::microseconds(us)); }
    std::string lastLine() { return logtest::lastLine(*log_); }

    // Declared first, so the private root exists before the logger attaches and outlives it.
    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock clockGuard_;
    std::unique_ptr<KVX_API::GlobalLogger> log_;
};
