#pragma once
// What the IF stream leaves a user once it has stopped, through the C exports on an
// emulated instrument with its signal model. The endpoint is paused between feeds, so a
// change of settings falls where the row puts it whatever the host's speed.
// - The scale after the stop, for each read form (IFSTREAM_GetIFData, IFSTREAM_GetIFFrames,
//   framed and split files of 1 ms) with the reference level or the centre changed before
//   the last samples delivered, after them, or not at all: it is the scale of the last
//   samples delivered, and the model's tone in them, turned into volts by it, keeps the
//   level the first samples had by theirs.
// - A recording split by a change of centre and reference level, in each file form: every
//   piece's header describes its own samples (the sampled IF the exports gave for its
//   settings, its centre, level and scale).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/support/blue_file.hpp"
#include "tests/support/if_recording_rows.hpp"
#include "tests/support/stream_scale_rows.hpp"

namespace kvx::test::ifafterstop {

using ifrecording::change;
using ifrecording::startPaused;
using streamscale::db;
using streamscale::fileText;
using streamscale::Rig;
using streamscale::Setting;
using streamscale::waitUntil;

enum class Form { kIFData, kIFFrames, kFramedFile, kSplitFile };
enum class When { kBeforeLastSamples, kAfterLastSamples, kNone };

struct Row {
    When when;
    Setting setting;
};

inline std::string describe(const Row& r)
{
    if (r.when == When::kNone)
        return "no change";
    return std::string(r.setting == Setting::kReferenceLevel ? "reference level" : "centre") +
        (r.when == When::kBeforeLastSamples ? " changed before the last samples" : " changed after the last samples");
}

inline std::vector<Row> rowsOfAForm()
{
    return {{When::kBeforeLastSamples, Setting::kReferenceLevel},
            {When::kBeforeLastSamples, Setting::kCenterFrequency},
            {When::kAfterLastSamples, Setting::kReferenceLevel},
            {When::kAfterLastSamples, Setting::kCenterFrequency},
            {When::kNone, Setting::kReferenceLevel}};
}

inline auto forms() { return ::testing::Values(Form::kIFData, Form::kIFFrames, Form::kFramedFile, Form::kSplitFile); }

inline std::string formName(const ::testing::TestParamInfo<Form>& info)
{
    switch (info.param) {
    case Form::kIFData:
        return "IFData";
    case Form::kIFFrames:
        return "IFFrames";
    case Form::kFramedFile:
        return "FramedFile";
    case Form::kSplitFile:
        return "SplitFile";
    }
    return "";
}

// The endpoint hands out `frames` at a time, each time it has paused, until done (frames
// the intake drops, at a start or a change, are made up for).
inline bool feedUntil(kvx::emu::EmulatedInstrument& emu, std::uint64_t frames, const std::function<bool()>& done)
{
    return waitUntil([&] {
        if (done())
            return true;
        if (emu.framesPaused())
            emu.pauseAfterFrames(frames);
        return false;
    });
}

inline double exportedScale()
{
    double scale = 0.0, freq = 0.0;
    EXPECT_EQ(IFSTREAM_GetScalingParameters(&scale, &freq), noError);
    return scale;
}

// Samples of a real IF tone: their sum of squared counts.
struct Counts {
    double sumSquares = 0.0;
    std::size_t n = 0;
    void add(const std::uint8_t* bytes, std::size_t samples)
    {
        for (std::size_t k = 0; k < samples; ++k) {
            std::int16_t v;
            std::memcpy(&v, bytes + 2 * k, 2);
            sumSquares += double(v) * v;
        }
        n += samples;
    }
    // The tone's level by a scale (volts of one count), as the complex baseband holds it.
    double level(double scale) const { return n > 0 ? db(2.0 * sumSquares / double(n) * scale * scale) : -300.0; }
};

// One client read of either form; false when none came.
inline bool clientRead(bool frames, Counts& out)
{
    out = Counts {};
    if (frames) {
        std::uint8_t* data = nullptr;
        std::uint32_t bytes = 0, count = 0;
        if (IFSTREAM_GetIFFrames(&data, &bytes, &count) != noError || count == 0)
            return false;
        for (std::uint32_t i = 0; i < count; ++i)
            out.add(data + static_cast<std::size_t>(i) * 16384, 8178);
        return true;
    }
    static std::vector<std::int16_t> samples(130848);
    std::uint32_t n = 0;
    IFStreamDataInfo info {};
    if (IFSTREAM_GetIFData(samples.data(), &n, &info) != noError || n == 0)
        return false;
    out.add(reinterpret_cast<const std::uint8_t*>(samples.data()), n);
    return true;
}

// One row of a client form: reads, the row's change, the stop; judged by the scale after it.
inline void clientRow(const Rig& rig, kvx::emu::EmulatedInstrument& emu, bool frames, const Row& row)
{
    SCOPED_TRACE(describe(row));
    ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_CLIENT), noError);
    startPaused(rig, emu);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
    Counts first, last;
    ASSERT_TRUE(feedUntil(emu, 16, [&] { return clientRead(frames, first); }));
    const double firstScale = exportedScale();
    ASSERT_TRUE(feedUntil(emu, 16, [&] { return clientRead(frames, last); }));
    double lastScale = exportedScale();
    Counts next;
    if (row.when == When::kBeforeLastSamples) {
        change(rig, row.setting);
        emu.pauseAfterFrames(48);
        ASSERT_TRUE(waitUntil([&] { return emu.framesPaused(); }));
        // Every block there is: the last holds the new settings' frames.
        while (waitUntil([&] { return clientRead(frames, next); }, 3)) {
            last = next;
            lastScale = exportedScale();
        }
    } else if (row.when == When::kAfterLastSamples) {
        change(rig, row.setting);
        EXPECT_EQ(exportedScale(), lastScale) << "while streaming: the last read's";
    }
    ASSERT_EQ(IFSTREAM_SetEnable(false), noError);
    const double stopped = exportedScale();
    emu.releaseFrames();
    ASSERT_EQ(DEVICE_Stop(), noError);
    EXPECT_EQ(stopped, lastScale) << "after the stop: the last read's scale";
    EXPECT_EQ(exportedScale(), stopped) << "until the next start";
    EXPECT_NEAR(last.level(stopped), first.level(firstScale), 1.0)
        << "the last read's tone by the scale after the stop";
}

// The native data files of a run (framed .q7f or split .q7a with .q7h), oldest first; a
// continuation (_1, _2) after the file it continues.
struct NativeFile {
    std::filesystem::path data, header;
    std::size_t frames = 0;
};

// Whole frames in a native data file.
inline std::size_t framesIn(const std::filesystem::path& data, bool framed)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(data, ec);
    if (ec)
        return 0;
    return framed ? (size > 16384 ? (size - 16384) / 16384 : 0) : size / 16356;
}

inline std::vector<NativeFile> nativeFiles(const std::filesystem::path& dir, const std::string& base, bool framed)
{
    std::vector<NativeFile> out;
    for (const auto& [key, data] : ifrecording::runFiles(dir, base, framed ? ".q7f" : ".q7a")) {
        NativeFile f;
        f.data = data;
        f.header = framed ? data : std::filesystem::path(data).replace_extension(".q7h");
        f.frames = framesIn(data, framed);
        out.push_back(f);
    }
    return out;
}

// The files and the frames each holds, for a failure's message.
inline std::string listing(const std::vector<NativeFile>& files)
{
    std::string out;
    for (const NativeFile& f : files)
        out += f.data.filename().string() + ":" + std::to_string(f.frames) + " ";
    return out;
}

inline std::size_t filesWithFrames(const std::vector<NativeFile>& files, std::size_t frames = 32)
{
    return static_cast<std::size_t>(
        std::count_if(files.begin(), files.end(), [frames](const NativeFile& f) { return f.frames >= frames; }));
}

inline void readNativeHeader(const std::filesystem::path& p, KVX_API::KVXVersionedHeaderFile& header)
{
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
        header.Read(f);
        std::fclose(f);
    } else {
        ADD_FAILURE() << "no header " << p;
    }
}

inline double nativeScale(const NativeFile& f)
{
    KVX_API::KVXVersionedHeaderFile header(nullptr);
    readNativeHeader(f.header, header);
    double scale = 0.0;
    EXPECT_TRUE(header.Get("SignalPath", "Sample_Gain_Scaling_Factor", scale)) << f.header;
    return scale;
}

inline Counts nativeCounts(const NativeFile& f, bool framed)
{
    const std::string bytes = fileText(f.data);
    Counts c;
    for (std::size_t i = 0; i < f.frames; ++i)
        c.add(reinterpret_cast<const std::uint8_t*>(bytes.data()) + (framed ? 16384 * (i + 1) : 16356 * i), 8178);
    return c;
}

inline void startFileRun(const Rig& rig, std::int32_t output, const std::string& base, std::uint32_t ms,
                         std::uint32_t count)
{
    ASSERT_EQ(IFSTREAM_SetDiskFilePath(rig.dir.string().c_str()), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFilenameBase(base.c_str()), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(IFSTREAM_SUFFIX_COUNTER_MIN), noError);
    ASSERT_EQ(IFSTREAM_SetOutputConfiguration(static_cast<std::uint32_t>(output)), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFileLength(ms), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFileCount(count), noError);
    ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
}

// One row of a file form: files of 1 ms (a chunk each), the row's change, the stop.
inline void fileRow(const Rig& rig, kvx::emu::EmulatedInstrument& emu, bool framed, const Row& row,
                    const std::string& base)
{
    SCOPED_TRACE(describe(row));
    startPaused(rig, emu);
    if (::testing::Test::HasFatalFailure())
        return;
    startFileRun(rig, framed ? IFSOD_FILE_FRAMED : IFSOD_FILE_SPLIT, base, 1, 1000);
    if (::testing::Test::HasFatalFailure())
        return;
    auto whole = [&] { return filesWithFrames(nativeFiles(rig.dir, base, framed)); };
    ASSERT_TRUE(feedUntil(emu, 32, [&] { return emu.framesPaused() && whole() >= 1; }));
    if (row.when == When::kBeforeLastSamples) {
        const std::size_t before = whole();
        change(rig, row.setting);
        ASSERT_TRUE(feedUntil(emu, 32, [&] { return whole() >= before + 2; }))
            << before << " whole before the change; now " << listing(nativeFiles(rig.dir, base, framed));
    } else if (row.when == When::kAfterLastSamples) {
        change(rig, row.setting);
    }
    ASSERT_EQ(IFSTREAM_SetEnable(false), noError);
    const double stopped = exportedScale();
    emu.releaseFrames();
    ASSERT_EQ(DEVICE_Stop(), noError);

    std::vector<NativeFile> files = nativeFiles(rig.dir, base, framed);
    files.erase(std::remove_if(files.begin(), files.end(), [](const NativeFile& f) { return f.frames == 0; }),
                files.end());
    ASSERT_FALSE(files.empty());
    const NativeFile& newest = files.back();
    EXPECT_EQ(stopped, nativeScale(newest))
        << "after the stop: the scale of the newest file holding frames, " << newest.data.filename();
    EXPECT_NEAR(nativeCounts(newest, framed).level(stopped),
                nativeCounts(files.front(), framed).level(nativeScale(files.front())), 1.0)
        << "the newest file's tone by the scale after the stop";
}

// Every row of a form on one connection.
inline void runForm(const Rig& rig, kvx::emu::EmulatedInstrument& emu, Form form)
{
    int n = 0;
    for (const Row& row : rowsOfAForm()) {
        if (form == Form::kIFData || form == Form::kIFFrames)
            clientRow(rig, emu, form == Form::kIFFrames, row);
        else
            fileRow(rig, emu, form == Form::kFramedFile, row, "stop" + std::to_string(n++));
        if (::testing::Test::HasFatalFailure()) {
            IFSTREAM_SetEnable(false);
            emu.releaseFrames();
            DEVICE_Stop();
            return;
        }
    }
}

// ---- the pieces of a split recording -------------------------------------------------

inline auto fileForms()
{
    return ::testing::Values(IFSOD_FILE_FRAMED, IFSOD_FILE_SPLIT, IFSOD_FILE_MIDAS, IFSOD_FILE_MIDAS_DET);
}

inline std::string fileFormName(const ::testing::TestParamInfo<int>& info)
{
    switch (info.param) {
    case IFSOD_FILE_FRAMED:
        return "Framed";
    case IFSOD_FILE_SPLIT:
        return "Split";
    case IFSOD_FILE_MIDAS:
        return "Midas";
    case IFSOD_FILE_MIDAS_DET:
        return "MidasSplit";
    }
    return "";
}

// What a piece's header should say of its samples.
struct Expected {
    double centre, level, digitalIF;
};

inline double sampledIF()
{
    double atIF = 0.0, bandwidth = 0.0, rate = 0.0, acqIF = 0.0;
    EXPECT_EQ(GetCenterFrequencyAtSampledIF(&atIF), noError);
    EXPECT_EQ(IFSTREAM_GetAcqParameters(&bandwidth, &rate, &acqIF), noError);
    EXPECT_EQ(atIF, acqIF) << "one sampled IF";
    return atIF;
}

// A piece: its header's items and the tone's level by its header's scale.
struct Piece {
    std::string name;
    double centre = 0, level = 0, digitalIF = 0, scale = 0, tone = 0;
    double outputIF = 0;  // Midas only: its second statement of the IF
    std::size_t samples = 0;
};

inline std::vector<Piece> readPieces(const std::filesystem::path& dir, const std::string& base, int output)
{
    std::vector<Piece> out;
    for (const char* suffix : {"", "_1", "_2"}) {
        const std::filesystem::path stem = dir / (base + "-00000" + suffix);
        Piece p;
        p.name = stem.filename().string();
        Counts c;
        if (output == IFSOD_FILE_FRAMED || output == IFSOD_FILE_SPLIT) {
            const bool framed = output == IFSOD_FILE_FRAMED;
            NativeFile f;
            f.data = stem.string() + (framed ? ".q7f" : ".q7a");
            f.header = framed ? f.data : std::filesystem::path(stem.string() + ".q7h");
            if (!std::filesystem::exists(f.data))
                break;
            f.frames = framesIn(f.data, framed);
            KVX_API::KVXVersionedHeaderFile h(nullptr);
            readNativeHeader(f.header, h);
            h.Get("InstrumentSetup", "RF_Center_Frequency", p.centre);
            h.Get("InstrumentSetup", "Reference_Level", p.level);
            h.Get("DataFormat", "Center_IF_Frequency", p.digitalIF);
            h.Get("SignalPath", "Sample_Gain_Scaling_Factor", p.scale);
            p.outputIF = p.digitalIF;
            c = nativeCounts(f, framed);
        } else {
            const std::filesystem::path header = stem.string() + ".cdif";
            if (!std::filesystem::exists(header))
                break;
            const std::string text = fileText(header);
            const Blue b = readBlue(std::vector<std::uint8_t>(text.begin(), text.end()));
            p.centre = blueDouble(b, "KVX_RF_FREQ");
            p.level = blueDouble(b, "KVX_REF_LEVEL");
            p.digitalIF = blueDouble(b, "KVX_RF_FREQ_AT_IF");
            p.outputIF = blueDouble(b, "OUTPUT_IF");
            p.scale = blueDouble(b, "KVX_DATA_SCALE");
            const std::string data = output == IFSOD_FILE_MIDAS ? text : fileText(stem.string() + ".det");
            const auto start = static_cast<std::size_t>(b.dataStart);
            const std::size_t samples =
                std::min(static_cast<std::size_t>(b.dataSize), data.size() > start ? data.size() - start : 0) / 2;
            c.add(reinterpret_cast<const std::uint8_t*>(data.data()) + start, samples);
        }
        p.samples = c.n;
        p.tone = c.level(p.scale);
        out.push_back(p);
    }
    return out;
}

// One recording file of 5 ms with the centre moved by 200 kHz and the level raised 10 dB
// after its first chunk: two pieces, each judged against the settings of its frames.
inline void splitRecording(const Rig& rig, kvx::emu::EmulatedInstrument& emu, int output)
{
    startPaused(rig, emu);
    if (::testing::Test::HasFatalFailure())
        return;
    const Expected first {rig.startFreq, rig.startLevel, sampledIF()};
    const std::string base = "pieces";
    startFileRun(rig, output, base, 5, 1);
    if (::testing::Test::HasFatalFailure())
        return;
    // The first chunk is taken (most of its bytes reach the file; the stream may buffer the
    // rest) before the settings change.
    const std::filesystem::path firstData = rig.dir /
        (base + "-00000" +
         (output == IFSOD_FILE_FRAMED      ? ".q7f"
              : output == IFSOD_FILE_SPLIT ? ".q7a"
              : output == IFSOD_FILE_MIDAS ? ".cdif"
                                           : ".det"));
    ASSERT_TRUE(feedUntil(emu, 8,
                          [&] {
                              std::error_code ec;
                              return emu.framesPaused() && std::filesystem::file_size(firstData, ec) >= 31u * 16356u &&
                                  !ec;
                          }))
        << "paused " << emu.framesPaused() << ", " << firstData.filename() << " of " <<
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(firstData, ec);
        }()
        << " bytes";
    ASSERT_EQ(CONFIG_SetCenterFreq(rig.startFreq + 200e3), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(rig.startLevel + 10.0), noError);
    rig.placeTone();
    const Expected second {rig.startFreq + 200e3, rig.startLevel + 10.0, sampledIF()};
    // Fed until the recording file is whole and the run ends by itself.
    feedUntil(emu, 64, [] {
        bool active = false;
        EXPECT_EQ(IFSTREAM_GetActiveStatus(&active), noError);
        return !active;
    });
    ASSERT_EQ(IFSTREAM_SetEnable(false), noError);
    emu.releaseFrames();
    ASSERT_EQ(DEVICE_Stop(), noError);

    const std::vector<Piece> pieces = readPieces(rig.dir, base, output);
    ASSERT_EQ(pieces.size(), 2u) << "the change splits the file once";
    const Expected* expected[] = {&first, &second};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        const Expected& e = *expected[i];
        SCOPED_TRACE(p.name);
        EXPECT_GT(p.samples, 0u);
        EXPECT_EQ(p.centre, e.centre);
        EXPECT_EQ(p.level, e.level);
        EXPECT_EQ(p.digitalIF, e.digitalIF) << "the sampled IF the exports gave for these settings";
        EXPECT_EQ(p.outputIF, e.digitalIF);
        EXPECT_NEAR(p.tone, pieces.front().tone, 1.0) << "the tone by the piece's own scale";
    }
}

}  // namespace kvx::test::ifafterstop
