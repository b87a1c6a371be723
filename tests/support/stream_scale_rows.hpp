#pragma once
// The rows that show whether a stream keeps volts at the RF input when the gains change
// under it: a sequence of calls (a change while it streams, a restart without a run, a
// run while it streams) of a setting (reference level, centre frequency, a centre that
// moves the digitised band's IF) for one reader
// (client float32, client int16, a .siq file, IF stream files, a GLW trace), each judged
// by the level of the signal model's tone against the level a fresh run reads at the
// changed settings. One connection serves the three sequences of a reader and setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "kvx_api.h"

namespace kvx::test::streamscale {

enum class Reader { kFloat32, kInt16, kSiqFile, kIfFile, kGlwTrace };
// kCenterIntoLowPath: a centre change that moves the digitised band's IF.
enum class Setting { kReferenceLevel, kCenterFrequency, kCenterIntoLowPath };

inline const char* name(Reader r)
{
    switch (r) {
    case Reader::kFloat32: return "Float32";
    case Reader::kInt16: return "Int16";
    case Reader::kSiqFile: return "SiqFile";
    case Reader::kIfFile: return "IfFile";
    case Reader::kGlwTrace: return "GlwTrace";
    }
    return "";
}

// What a family gives the rows.
struct Rig {
    std::filesystem::path dir;  // files go here
    // Puts the model's tone 1 MHz above the centre of the digitised band of the tuning now set.
    std::function<void()> placeTone;
    double startFreq = 1e9, startLevel = -10.0;
    double changedFreq = 2.4e9, changedLevel = 0.0;
    static constexpr double kLowPathFreq = 10e6;
};

// Polls (bounded by count, not by time) until done answers true.
inline bool waitUntil(const std::function<bool()>& done, int rounds = 20000)
{
    for (int i = 0; i < rounds; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

inline double db(double meanSquare) { return 10.0 * std::log10(std::max(meanSquare, 1e-30)); }

inline std::string fileText(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One way of reading the tone's level from a running instrument.
class LevelReader {
public:
    virtual ~LevelReader() = default;
    // Starts the consumer and waits until its data flow.
    virtual void start() = 0;
    // After a change: what a user does to see only what follows it (the stream goes on).
    virtual void settle() = 0;
    // The levels of the data since start (each file's, or one read's), the consumer stopped.
    virtual std::vector<double> finish() = 0;
};

class ClientReader : public LevelReader {
public:
    explicit ClientReader(bool int16) : int16_(int16) {}
    void start() override
    {
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, int16_ ? IQSODT_INT16 : IQSODT_SINGLE), noError);
        ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(kSamples), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        read();
    }
    void settle() override { ASSERT_EQ(IQSTREAM_ClearAllBuffers(), noError); }
    std::vector<double> finish() override
    {
        const double level = read();
        EXPECT_EQ(IQSTREAM_Stop(), noError);
        return {level};
    }

private:
    static constexpr int kSamples = 8192;
    // One read's mean power in volts squared, by the read's own scale factor.
    double read()
    {
        // A read holds whole processing blocks: the size in force, not the one asked for.
        std::uint32_t size = 0;
        EXPECT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
        std::vector<float> f(2 * static_cast<std::size_t>(size));
        std::vector<std::int16_t> s(2 * static_cast<std::size_t>(size));
        int got = 0;
        IQSTREAM_CLIENTINFO info {};
        const bool read = waitUntil([&] {
            return IQSTREAM_GetIQData(int16_ ? static_cast<void*>(s.data()) : f.data(), &got, &info) == noError &&
                got > 0;
        });
        EXPECT_TRUE(read);
        if (!read)
            return 0.0;
        double p = 0.0;
        for (int k = 0; k < 2 * got; ++k) {
            const double v = int16_ ? s[k] * info.scaleFactor : f[k];
            p += v * v;
        }
        return db(p / got);
    }
    bool int16_;
};

class SiqReader : public LevelReader {
public:
    explicit SiqReader(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void start() override
    {
        base_ = dir_ / ("scale" + std::to_string(files_++));
        ASSERT_EQ(IQSTREAM_SetDiskFilenameBase(base_.c_str()), noError);
        ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
        ASSERT_EQ(IQSTREAM_SetDiskFileLength(0), noError);
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ, IQSODT_INT16), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        ASSERT_TRUE(waitUntil([] { return written() >= kTail; }));
    }
    // The samples after the change pass the tail the level is read from.
    void settle() override
    {
        const std::uint64_t from = written();
        ASSERT_TRUE(waitUntil([from] { return written() >= from + 4 * kTail; }));
    }
    std::vector<double> finish() override
    {
        EXPECT_EQ(IQSTREAM_Stop(), noError);
        const std::string file = fileText(base_.string() + ".siq");
        const std::size_t at = file.find("\r\nDataScale:");
        if (at == std::string::npos || file.size() < kHeader + kTail * 4) {
            ADD_FAILURE() << "no samples in " << base_;
            return {0.0};
        }
        const double scale = std::stod(file.substr(at + 12));
        const std::size_t samples = (file.size() - kHeader) / 4;
        double p = 0.0;
        for (std::size_t k = samples - kTail; k < samples; ++k) {
            std::int16_t iq[2];
            std::memcpy(iq, file.data() + kHeader + k * 4, sizeof iq);
            p += (double(iq[0]) * iq[0] + double(iq[1]) * iq[1]) * scale * scale;
        }
        return {db(p / kTail)};
    }

private:
    static constexpr std::size_t kHeader = 1024;
    static constexpr std::uint64_t kTail = 16384;
    static std::uint64_t written()
    {
        IQSTREAM_File_Info info {};
        return IQSTREAM_GetFileInfo(&info) == noError ? info.numberSamples : 0;
    }
    std::filesystem::path dir_, base_;
    int files_ = 0;
};

// IF stream files of one chunk each: every file's samples by its own header's scale.
class IfFileReader : public LevelReader {
public:
    explicit IfFileReader(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void start() override
    {
        base_ = "if" + std::to_string(runs_++);
        ASSERT_EQ(IFSTREAM_SetDiskFilePath(dir_.string().c_str()), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFilenameBase(base_.c_str()), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(IFSTREAM_SUFFIX_COUNTER_MIN), noError);
        ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_FILE_SPLIT), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFileLength(1), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFileCount(1000), noError);
        ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
        ASSERT_TRUE(waitUntil([this] { return headers().size() >= 2; }));
    }
    void settle() override
    {
        const std::size_t from = headers().size();
        ASSERT_TRUE(waitUntil([&] { return headers().size() >= from + 2; }));
    }
    std::vector<double> finish() override
    {
        EXPECT_EQ(IFSTREAM_SetEnable(false), noError);
        // Stopped, the export gives the scale of the newest file holding samples.
        double exported = 0.0, freq = 0.0;
        EXPECT_EQ(IFSTREAM_GetScalingParameters(&exported, &freq), noError);
        std::vector<double> levels;
        double lastPower = 0.0;
        for (const std::filesystem::path& h : headers()) {
            const std::string samples = fileText(std::filesystem::path(h).replace_extension(".q7a"));
            const std::size_t n = samples.size() / 2;
            if (n < 8178)
                continue;  // the file open at the stop may hold nothing yet
            double scale = 0.0;
            std::FILE* f = std::fopen(h.c_str(), "rb");
            if (f == nullptr)
                continue;
            KVX_API::KVXVersionedHeaderFile header(nullptr);
            header.Read(f);
            std::fclose(f);
            EXPECT_TRUE(header.Get("SignalPath", "Sample_Gain_Scaling_Factor", scale)) << h;
            double p = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                std::int16_t v;
                std::memcpy(&v, samples.data() + 2 * k, 2);
                p += double(v) * v;
            }
            // A real IF sample holds half the power of the complex baseband one.
            lastPower = 2.0 * p / static_cast<double>(n);
            levels.push_back(db(lastPower * scale * scale));
        }
        EXPECT_FALSE(levels.empty());
        levels.push_back(db(lastPower * exported * exported));
        return levels;
    }

private:
    std::vector<std::filesystem::path> headers() const
    {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".q7h" && e.path().filename().string().rfind(base_ + "-", 0) == 0)
                out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::filesystem::path dir_;
    std::string base_;
    int runs_ = 0;
};

// The peak of the GLW's newest-spectrum trace in dBm.
class GlwReader : public LevelReader {
public:
    GlwReader()
    {
        EXPECT_EQ(GLW_SetParameters(10e6, 100e3, 201, 21, SPECTRUM_UNIT_DBM, 0.0, -100.0, false, 0.0, false), noError);
        EXPECT_EQ(GLW_SetSpectrumTraceType(0, GLW_TRACE_NORMAL), noError);
        EXPECT_EQ(GLW_Configure(true, false), noError);
    }
    void start() override { ASSERT_EQ(GLW_SetEnable(true), noError); }
    // Spectra of the frames from here on.
    void settle() override { ASSERT_EQ(GLW_Reset(), noError); }
    std::vector<double> finish() override
    {
        const double level = peak();
        EXPECT_EQ(GLW_SetEnable(false), noError);
        return {level};
    }

private:
    static double peak()
    {
        GLW_FrameBuffer fb {};
        bool ready = false;
        ReturnStatus st = noError;
        for (int i = 0; i < 300 && !ready && st == noError; ++i)
            st = GLW_WaitForDataReady(100, &ready);
        EXPECT_TRUE(ready);
        if (!ready || GLW_GetFrameBuffer(&fb) != noError || fb.traces == nullptr || fb.traces[0] == nullptr) {
            ADD_FAILURE() << "no GLW frame";
            return 0.0;
        }
        const float top = *std::max_element(fb.traces[0], fb.traces[0] + fb.traceLength);
        EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
        return top;
    }
};

inline std::unique_ptr<LevelReader> makeReader(Reader r, const std::filesystem::path& dir)
{
    switch (r) {
    case Reader::kFloat32: return std::make_unique<ClientReader>(false);
    case Reader::kInt16: return std::make_unique<ClientReader>(true);
    case Reader::kSiqFile: return std::make_unique<SiqReader>(dir);
    case Reader::kIfFile: return std::make_unique<IfFileReader>(dir);
    case Reader::kGlwTrace: return std::make_unique<GlwReader>();
    }
    return nullptr;
}

// Every reader with every setting, as the parameters of a family's table.
inline auto rows()
{
    return ::testing::Combine(::testing::Values(Reader::kFloat32, Reader::kInt16, Reader::kSiqFile, Reader::kIfFile,
                                                Reader::kGlwTrace),
                              ::testing::Values(Setting::kReferenceLevel, Setting::kCenterFrequency));
}

// A centre change into a path digitised at another IF, for a family that has one.
inline auto lowPathRows()
{
    return ::testing::Combine(::testing::Values(Reader::kFloat32, Reader::kSiqFile),
                              ::testing::Values(Setting::kCenterIntoLowPath));
}

inline std::string rowName(const ::testing::TestParamInfo<std::tuple<Reader, Setting>>& info)
{
    const Setting s = std::get<1>(info.param);
    return std::string(name(std::get<0>(info.param))) +
        (s == Setting::kReferenceLevel ? "_ReferenceLevel"
                                       : (s == Setting::kCenterFrequency ? "_CenterFrequency" : "_CenterIntoLowPath"));
}

// The three sequences of one reader and setting, on the connected instrument.
inline void runRows(const Rig& rig, Reader kind, Setting setting)
{
    const std::unique_ptr<LevelReader> reader = makeReader(kind, rig.dir);
    auto apply = [&](bool changed) {
        if (setting == Setting::kReferenceLevel) {
            ASSERT_EQ(CONFIG_SetReferenceLevel(changed ? rig.changedLevel : rig.startLevel), noError);
        } else {
            ASSERT_EQ(CONFIG_SetCenterFreq(changed ? rig.changedFreq : rig.startFreq), noError);
            rig.placeTone();
        }
    };
    // The start settings with a run of their own.
    auto fresh = [&](bool changed) {
        ASSERT_EQ(DEVICE_Stop(), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(rig.startFreq), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(rig.startLevel), noError);
        apply(changed);
        ASSERT_EQ(DEVICE_Run(), noError);
        rig.placeTone();
    };
    auto expectLevels = [&](const std::vector<double>& levels, double expected, const char* sequence) {
        for (double level : levels)
            EXPECT_NEAR(level, expected, 1.0) << sequence << ": the tone at the changed settings";
    };

    // What a run made for the changed settings reads: the level every row must read.
    fresh(true);
    reader->start();
    const std::vector<double> reference = reader->finish();
    ASSERT_FALSE(reference.empty());
    const double expected = reference.back();

    fresh(false);
    reader->start();
    apply(true);
    reader->settle();
    expectLevels(reader->finish(), expected, "a change while streaming");

    fresh(false);
    reader->start();
    reader->finish();
    apply(true);
    reader->start();
    expectLevels(reader->finish(), expected, "a restart without a run");

    fresh(false);
    reader->start();
    apply(true);
    ASSERT_EQ(DEVICE_Run(), noError);
    reader->settle();
    expectLevels(reader->finish(), expected, "a run while streaming");
    ASSERT_EQ(DEVICE_Stop(), noError);
}

// One row set of a family's table on its connected instrument (a 5 MHz stream).
inline void runRows(const std::filesystem::path& dir, std::function<void()> placeTone,
                    const std::tuple<Reader, Setting>& row)
{
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(5e6), noError);
    Rig rig;
    rig.dir = dir;
    rig.placeTone = std::move(placeTone);
    if (std::get<1>(row) == Setting::kCenterIntoLowPath)
        rig.changedFreq = Rig::kLowPathFreq;
    runRows(rig, std::get<0>(row), std::get<1>(row));
}

}  // namespace kvx::test::streamscale
