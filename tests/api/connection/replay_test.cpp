// Replay open: the header's identity, setup and timing reach the object; damaged or
// foreign files are refused with their codes and never crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <vector>

#include "common/calibration_base.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "tests/api/connection/test_backend.hpp"

namespace {

using namespace KVX_API;

// Each test writes a header file into the test root and opens it as a replay; open() leaves the
// object in dm_ for the checks that follow.
class Replay : public kvx::conntest::ConnFixture {
protected:
    // Writes a complete header that is valid as it stands. The fill callback runs after the
    // defaults, so a test states just the items it wants to differ.
    std::filesystem::path writeHeader(const char* name, const std::function<void(KVXVersionedHeaderFile&)>& fill)
    {
        const auto path = root_.path() / name;
        KVXVersionedHeaderFile h(nullptr);
        h.Set<std::string>("FileID", "File_ID", KVXVersionedHeaderFile::kFileId);
        h.Set("InstrumentSetup", "Reference_Level", -30.0);
        h.Set("InstrumentSetup", "RF_Center_Frequency", 2.4e9);
        // Set takes its item type from the value, so the u and ull suffixes belong to the test
        // data and should not be dropped.
        h.Set("InstrumentSetup", "Trigger_Mode", 1u);
        h.Set("DataFormat", "Center_IF_Frequency", 28e6);
        h.Set("DataFormat", "Wall_Time", WallTime {2023, 3, 4, 5, 6, 7, 250});
        h.Set("DataFormat", "Sample_Count", 123456789ull);
        h.Set("DataFormat", "Ticks_Per_Second", 112000000ull);
        h.Set("DataFormat", "RefTime_Source", 2u);
        fill(h);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        std::fclose(f);
        return path;
    }
    // Replaces the object of the previous call, so one test can open several files in turn.
    Status open(const std::filesystem::path& path)
    {
        StreamingParameters p;
        p.replayFile = path.wstring();
        dm_ = std::make_unique<cDataManager>(&p);
        // Has to come before OpenReplay, because opening a replay builds the back-end objects and
        // needs the recording exports by then.
        dm_->UseBackendExports(0, &kvx::conntest::recordingExports(0));
        // Must follow the assignment to dm_: that destroys the former object, whose destructor
        // empties the process-wide reference.
        cDataManager::SetInstance(dm_.get());
        return dm_->OpenReplay();
    }
};

TEST_F(Replay, HeaderValuesReachTheObject)
{
    ASSERT_EQ(open(writeHeader("good.q7f", [](auto&) {})), 0);
    // An opened replay passes the connection check without a Connect call.
    EXPECT_EQ(cDataManager::CheckConnection(), 0);
    double cf = 0, ref = 0;
    dm_->GetCenterFreq(&cf);
    dm_->GetReferenceLevel(&ref);
    EXPECT_EQ(cf, 2.4e9);
    EXPECT_EQ(ref, -30.0);
    EXPECT_EQ(dm_->TriggerMode(), 1u);
    EXPECT_EQ(dm_->DigitalIFOfReplay(), 28e6);
    std::int64_t s = 0;
    std::uint64_t ns = 0, ts = 0;
    dm_->RefTime().GetReferenceTime(&s, &ns, &ts);
    // The last field of Wall_Time arrives unchanged as the nanoseconds, and Sample_Count becomes
    // the time stamp that belongs to that time.
    EXPECT_EQ(ns, 250u);
    EXPECT_EQ(ts, 123456789u);
    std::uint32_t source = 0;
    dm_->GetReferenceTimeSource(&source);
    EXPECT_EQ(source, 2u);
    ASSERT_NE(dm_->ReplayHeader(), nullptr);
    EXPECT_NE(dm_->GetHW(), nullptr) << "replay builds the 300-family back-end objects";
}

// Two codes separate the causes: 1206 when the file is not there, 1205 when it exists but its
// content is no acceptable header.
TEST_F(Replay, DamagedAndForeignFilesAreRefused)
{
    EXPECT_EQ(open(root_.path() / "missing.q7f"), 1206);
    // The keyword template is needed because h is an auto parameter, so its type is dependent and
    // the angle bracket would otherwise parse as less-than.
    EXPECT_EQ(
        open(writeHeader("foreign.q7f", [](auto& h) { h.template Set<std::string>("FileID", "File_ID", "Other"); })),
        1205);

    const auto truncated = root_.path() / "truncated.q7f";
    std::ofstream(truncated) << "Corvane";
    EXPECT_EQ(open(truncated), 1205);

    const auto garbage = root_.path() / "garbage.q7f";
    {
        std::ofstream g(garbage, std::ios::binary);
        // 16384 bytes are more than the 12288 that a whole header takes, so this file is refused
        // for its content and not for its length.
        for (int i = 0; i < 16384; ++i)
            g.put(static_cast<char>(i * 37));
    }
    EXPECT_EQ(open(garbage), 1205);
}

// Without a whole header the missing items would replay as the writer's defaults.
TEST_F(Replay, AHeaderCutShortIsRefused)
{
    const auto full = writeHeader("full.q7f", [](auto&) {});
    // One good file is read whole and then written back as prefixes, so length is the sole
    // difference from a header that opens.
    std::vector<char> bytes(std::filesystem::file_size(full));
    std::ifstream(full, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // 518: the identity but not all of File_Format; 2200: part of the data format; 12287:
    // one byte short of the clusters.
    for (std::size_t keep : {std::size_t {518}, std::size_t {600}, std::size_t {2200}, std::size_t {12287}}) {
        const auto cut = root_.path() / ("cut" + std::to_string(keep) + ".q7f");
        // The temporary stream closes at the end of this statement, which flushes the file before
        // open() reads it.
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(keep));
        EXPECT_EQ(open(cut), 1205) << keep << " bytes";
    }
}

// Impossible stored dates fall back to the current time instead of overflowing.
TEST_F(Replay, AnImpossibleWallTimeFallsBackToNow)
{
    clock_.setSystemTime(
        std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year {2025} / 6 / 7)) +
        std::chrono::hours(8));
    // Opens a replay with the given Wall_Time and returns the reference seconds the object took
    // from it. The same file is rewritten on each call.
    auto secondsOf = [&](const WallTime& w) {
        const auto path = writeHeader("wall.q7f", [&](auto& h) { h.Set("DataFormat", "Wall_Time", w); });
        EXPECT_EQ(open(path), 0);
        std::int64_t s = 0;
        std::uint64_t ns = 0, ts = 0;
        dm_->RefTime().GetReferenceTime(&s, &ns, &ts);
        return s;
    };
    // The baseline takes the same way through file and conversion as the other dates, so the
    // comparison does not depend on how a wall time is turned into seconds.
    const std::int64_t now = secondsOf(WallTime::Now());
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // Each entry breaks a single field: year at both 32-bit extremes, month far below and just
    // above its range, day 0, hour 24, a huge minute and second -1.
    const WallTime impossible[] = {
        {kMin, 1, 1, 0, 0, 0, 0}, {kMax, 1, 1, 0, 0, 0, 0},  {2020, kMin, 1, 0, 0, 0, 0}, {2020, 13, 1, 0, 0, 0, 0},
        {2020, 1, 0, 0, 0, 0, 0}, {2020, 1, 1, 24, 0, 0, 0}, {2020, 1, 1, 0, kMax, 0, 0}, {2020, 1, 1, 0, 0, -1, 0},
    };
    // Opening moves the manual clock on a little; a day is far from any of the dates.
    for (const auto& w : impossible) {
        const std::int64_t s = secondsOf(w);
        EXPECT_TRUE(s >= now && s < now + 86400)
            << s - now << " for " << w.year << "-" << w.month << "-" << w.day << " " << w.hour << ":" << w.minute;
    }
    // The counter-check: a possible date must be used as stored, so falling back to the current
    // time for every date would fail here.
    EXPECT_LT(secondsOf(WallTime {2020, 1, 1, 0, 0, 0, 0}), now - 86400);
}

// Both values come straight from the file. The count would ask for over four billion entries and
// is cut to 501; the rate of 0 is dropped and the default of 112,000,000 stays.
TEST_F(Replay, HostileTableCountAndRateAreContained)
{
    const auto path = writeHeader("hostile.q7f", [](auto& h) {
        h.Set("Channel_Correction", "Number_Table_Entries", 0xFFFFFFFFu);
        h.Set("Channel_Correction", "Channel_Correction_Type", 1u);
        h.Set("DataFormat", "Ticks_Per_Second", 0ull);
    });
    ASSERT_EQ(open(path), 0);
    std::uint64_t rate = 0;
    dm_->GetTimestampRate(&rate);
    EXPECT_EQ(rate, 112000000u) << "a rate of 0 is refused";
    ASSERT_NE(dm_->GetCalibration(), nullptr);
    const auto* stored = dm_->GetCalibration()->GetStoredCorrectionTable();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->frequencies.size(), 501u) << "clamped to the table size";
    std::int64_t s = 0;
    std::uint64_t ns = 0;
    dm_->RefTime().GetTimeFromTimestamp(1, &s, &ns);  // divides by the rate: must not trap
}

}  // namespace
