// Frame statistics: the text and data read-outs, and what the level writes at stop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "api/frames/FrameStatistics.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;
using namespace std::chrono;

// Arguments pass through C varargs, so each must match its format specifier exactly; that is why
// callers cast to unsigned long long for %llu. Text beyond 511 characters would be cut off.
std::string fmt(const char* f, auto... args)
{
    char b[512];
    std::snprintf(b, sizeof b, f, args...);
    return b;
}

// The steady clock as fractional seconds, the unit in which the read-out prints its Clock line.
double clockSeconds(const kvx::platform::Clock& c)
{
    return duration<double>(c.steadyNow().time_since_epoch()).count();
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The read-out prints calendar time, so the zone is pinned; otherwise the expected
        // 05:06:07 would shift with the host's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        // 2026-03-04 05:06:07 UTC
        clock_.setSystemTime(system_clock::time_point(std::chrono::seconds(1772600767)));
    }
    // The level is static and outlives each FrameStatistics, so it goes back to 0 here;
    // LevelOffKeepsNothing relies on that, since it sets no level itself.
    void TearDown() override { FrameStatistics::SetLevel(0); }

    // Stamps derive from the id, so a jump in ids is also a jump in stamps: id 15 gets 1000 + 15 x
    // 8178 = 123670. The clock moves after each update, so the first frame is taken at the current
    // time and the nth n - 1 ms later.
    void feed(FrameStatistics& st, std::initializer_list<std::uint32_t> ids)
    {
        std::uint32_t k = 0;
        for (std::uint32_t id : ids) {
            DataFrameFooter f {};
            f.frameId = id;
            f.timeStamp = 1000 + static_cast<std::uint64_t>(id) * kFrameSamples;
            st.Update(k++ % 16, f);
            clock_.advance(milliseconds(1));
        }
    }
    // A file that can't be opened reads as an empty string, so a comparison with the expected text
    // fails.
    static std::string slurp(const std::filesystem::path& p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    kvx::test::ScopedRoot root_;
    kvx::platform::ManualClock clock_;
    // Declared after clock_, which it refers to, so it is destroyed first.
    kvx::platform::ScopedClock scoped_ {clock_};
};

TEST_F(Stats, TextAndDataGolden)
{
    FrameStatistics::SetLevel(1);
    FrameStatistics st;
    const double c0 = clockSeconds(clock_);
    // Frame 15 arrives where 13 is expected: one error, with three frames counted before it. The
    // first id, 10, is no error, as nothing came before it.
    feed(st, {10, 11, 12, 15, 16});
    clock_.advance(milliseconds(2495));  // 2.5 s after the reset
    const std::uint64_t ts15 = 1000 + 15ull * 8178, ts16 = ts15 + 8178;
    std::string expect = "FrameStats:\n"
                         "  Time: 2026/03/04  05:06:07 -> 05:06:09  => 2 sec\n";
    expect += fmt("  Clock: %.3f -> %.3f  = %.3f sec\n", c0, c0 + 2.5, 2.5);
    expect += fmt("  FrameCountCurrent:5   TS-Current:%llu\n", static_cast<unsigned long long>(ts16));
    // Nfrm and Telp run from the frame that showed the error to the latest one: 15 to 16 is one
    // frame of 8178 samples, printed as 73 microseconds.
    expect += fmt("  FrameCountAtLastError:3  TSAtLastError:%llu  Nfrm:1 Telp:0.000073\n",
                  static_cast<unsigned long long>(ts15));
    expect += "  FrameIDErrorCount:1  FrameIDValue(Act/Exp):15/13\n"
              "  FrameCountAtPrevGet:0   FrameErrorCountAtPrevGet:0\n"
              "  FramesSincePrevGet:5    FrameErrorSincePrevGet:1\n";
    EXPECT_EQ(st.GetString(), expect);

    FrameStatsData d {};
    st.GetData(&d);
    // The header gives the lengths of the arrays that follow: 7 counts, 2 time stamps and 4 times.
    EXPECT_EQ((std::vector<std::uint32_t>(d.header, d.header + 3)), (std::vector<std::uint32_t> {7, 2, 4}));
    // Entries 2 and 3 are the previous values, still 0 although GetString ran before: only GetData
    // moves them on.
    EXPECT_EQ((std::vector<std::uint32_t>(d.counts, d.counts + 7)),
              (std::vector<std::uint32_t> {5, 1, 0, 0, 3, 15, 13}));
    EXPECT_EQ(d.timeStamps[0], ts16);
    EXPECT_EQ(d.timeStamps[1], ts15);
    EXPECT_EQ(d.times[0], 1772600767u);
    EXPECT_EQ(d.times[1], 1772600769u);
    // The last two times count steady milliseconds, so they keep the half second that the whole
    // seconds in times[0] and times[1] drop.
    EXPECT_EQ(d.times[3] - d.times[2], 2500u);
    // The read-out moves the "previous" values on.
    const std::string after = st.GetString();
    EXPECT_NE(after.find("FrameCountAtPrevGet:5   FrameErrorCountAtPrevGet:1\n"), std::string::npos);
    EXPECT_NE(after.find("FramesSincePrevGet:0    FrameErrorSincePrevGet:0\n"), std::string::npos);
    // Without errors Nfrm and Telp are 0.
    st.Reset();
    feed(st, {1, 2, 3});
    EXPECT_NE(st.GetString().find("Nfrm:0 Telp:0.000000\n"), std::string::npos);
}

TEST_F(Stats, LevelOffKeepsNothing)
{
    FrameStatistics st;
    feed(st, {1, 5});
    EXPECT_EQ(st.FrameCount(), 0u);
    EXPECT_EQ(st.GetString(), "");
    FrameStatsData d;
    // Filled with nonzero values to tell what GetData writes at level 0: it clears the header, and
    // the counts keep their 42.
    d.header[0] = d.header[1] = d.header[2] = 9;
    d.counts[0] = 42;
    st.GetData(&d);
    EXPECT_EQ(d.header[0] + d.header[1] + d.header[2], 0u);
    EXPECT_EQ(d.counts[0], 42u);
}

TEST_F(Stats, LevelSelectsWhatStopWrites)
{
    struct Case {
        std::int32_t level;
        bool printed, file, capture;
    };
    const auto dir = kvx::platform::engineeringDir();
    // The levels act as bits: 2 prints, 4 writes framestat.txt and 8 writes framecap.txt. Level 1
    // alone writes nothing at stop, and 7 = 1 + 2 + 4 prints and writes the statistics file.
    for (const Case c : {Case {1, false, false, false}, Case {3, true, false, false}, Case {5, false, true, false},
                         Case {7, true, true, false}, Case {8, false, false, true}, Case {15, true, true, true}}) {
        SCOPED_TRACE(c.level);
        // Files of the preceding case must go, or the existence checks below would see them.
        std::filesystem::remove(dir / "framestat.txt");
        std::filesystem::remove(dir / "framecap.txt");
        FrameStatistics::SetLevel(c.level);
        FrameStatistics st;
        EXPECT_EQ(st.CaptureOn(), c.capture);
        feed(st, {1, 2});
        ::testing::internal::CaptureStdout();
        st.WriteAtStop();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("FrameStats:\n", 0) == 0, c.printed);
        EXPECT_EQ(std::filesystem::exists(dir / "framestat.txt"), c.file);
        if (c.file) {
            EXPECT_EQ(slurp(dir / "framestat.txt").rfind("FrameStats:\n  Time: 2026/03/04", 0), 0u);
        }
        EXPECT_EQ(std::filesystem::exists(dir / "framecap.txt"), c.capture);
        EXPECT_FALSE(st.CaptureOn());  // off until the next reset
    }
}

TEST_F(Stats, CaptureFileGolden)
{
    FrameStatistics::SetLevel(8);
    FrameStatistics st;
    // Read before feeding, since the first frame is stamped with the clock as it stands now.
    const double c0 = clockSeconds(clock_);
    feed(st, {1, 2, 4});
    st.WriteAtStop();
    const double t0 = c0 * 1000, t1 = t0 + 1, t2 = t0 + 2;
    std::string expect;
    // The first frame has no predecessor: both differences are 0 and it is marked as a break.
    // Frame 4 after 2 is marked too, with a stamp difference of 2 x 8178 = 16356.
    expect += fmt("%6d/%2d: { t=%.3f td=%6.3f }  | %016llx (%10lld)  |  %10u (%d)  %s\n", 0, 0, t0, 0.0, 1000ull + 8178,
                  0ll, 1u, 0, "-- BREAK --");
    expect += fmt("%6d/%2d: { t=%.3f td=%6.3f }  | %016llx (%10lld)  |  %10u (%d)  %s\n", 1, 1, t1, t1 - t0,
                  1000ull + 2 * 8178, 8178ll, 2u, 1, "");
    expect += fmt("%6d/%2d: { t=%.3f td=%6.3f }  | %016llx (%10lld)  |  %10u (%d)  %s\n", 2, 2, t2, t2 - t1,
                  1000ull + 4 * 8178, 16356ll, 4u, 2, "-- BREAK --");
    EXPECT_EQ(slurp(kvx::platform::engineeringDir() / "framecap.txt"), expect);
}

}  // namespace
