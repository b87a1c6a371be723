// Replay open: the header's identity, setup and timing reach the object; damaged or
// foreign files are refused with their codes and never crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "calibration_base.hpp"
#include "datafile/KVXVersionedHeaderFile.hpp"
#include "test_backend.hpp"

namespace {

using namespace KVX_API;

class Replay : public kvx::conntest::ConnFixture {
protected:
    std::filesystem::path writeHeader(const char* name, const std::function<void(KVXVersionedHeaderFile&)>& fill)
    {
        const auto path = root_.path() / name;
        KVXVersionedHeaderFile h(nullptr);
        h.Set<std::string>("FileID", "File_ID", KVXVersionedHeaderFile::kFileId);
        h.Set("InstrumentSetup", "Reference_Level", -30.0);
        h.Set("InstrumentSetup", "RF_Center_Frequency", 2.4e9);
        h.Set("InstrumentSetup", "Trigger_Mode", 1u);
        h.Set("DataFormat", "Center_IF_Frequency", 28e6);
        h.Set("DataFormat", "Wall_Time", WallTime{2023, 3, 4, 5, 6, 7, 250});
        h.Set("DataFormat", "Sample_Count", 123456789ull);
        h.Set("DataFormat", "Ticks_Per_Second", 112000000ull);
        h.Set("DataFormat", "RefTime_Source", 2u);
        fill(h);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        std::fclose(f);
        return path;
    }
    Status open(const std::filesystem::path& path)
    {
        StreamingParameters p;
        p.replayFile = path.wstring();
        dm_ = std::make_unique<cDataManager>(&p);
        dm_->UseBackendExports(0, &kvx::conntest::recordingExports(0));
        cDataManager::SetInstance(dm_.get());
        return dm_->OpenReplay();
    }
};

TEST_F(Replay, HeaderValuesReachTheObject)
{
    ASSERT_EQ(open(writeHeader("good.q7f", [](auto&) {})), 0);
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
    EXPECT_EQ(ns, 250u);
    EXPECT_EQ(ts, 123456789u);
    std::uint32_t source = 0;
    dm_->GetReferenceTimeSource(&source);
    EXPECT_EQ(source, 2u);
    ASSERT_NE(dm_->ReplayHeader(), nullptr);
    EXPECT_NE(dm_->GetHW(), nullptr) << "replay builds the 300-family back-end objects";
}

TEST_F(Replay, DamagedAndForeignFilesAreRefused)
{
    EXPECT_EQ(open(root_.path() / "missing.q7f"), 1206);
    EXPECT_EQ(open(writeHeader("foreign.q7f", [](auto& h) { h.template Set<std::string>("FileID", "File_ID", "Other"); })), 1205);

    const auto truncated = root_.path() / "truncated.q7f";
    std::ofstream(truncated) << "Corvane";
    EXPECT_EQ(open(truncated), 1205);

    const auto garbage = root_.path() / "garbage.q7f";
    {
        std::ofstream g(garbage, std::ios::binary);
        for (int i = 0; i < 16384; ++i)
            g.put(static_cast<char>(i * 37));
    }
    EXPECT_EQ(open(garbage), 1205);
}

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
