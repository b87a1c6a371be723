#pragma once
// IF stream recordings across a change of settings, through the C exports on an emulated
// instrument with its signal model: a recording of a file count (1, 3, unlimited), free
// running or triggered, gets a change of the reference level or the centre frequency
// while its first file is open. The emulator pauses its data endpoint so that the change
// lands after the first chunk of the first file, whatever the host's speed. Judged by the
// frames each recording file holds over all its pieces against the length asked, and by
// each piece's tone level through its own header's scale. The client IF read across the
// same change is judged read by read through the scale the export gives after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "tests/support/stream_scale_rows.hpp"

namespace kvx::test::ifrecording {

using streamscale::db;
using streamscale::fileText;
using streamscale::Rig;
using streamscale::Setting;
using streamscale::waitUntil;

constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;
constexpr std::uint32_t kFileLengthMs = 5;  // 69 frames: 3 chunks
constexpr std::uint64_t kSampleBytes = 16356;  // a frame's samples in a .q7a file
constexpr std::uint64_t kChunkFrames = 32;
// Frames the first file takes before the change: two chunks written (the first then
// wholly on disk whatever the file stream buffers), part of the next.
constexpr std::uint64_t kFramesBeforeChange = 80;
// Frames the endpoint hands out at a time after the change (the test feeds more while the
// run goes on, so a stalled run costs a bounded number of frames).
constexpr std::uint64_t kFramesPerFeed = 64;
constexpr int kMaxFeeds = 16;

// The frames one recording file holds: the length asked, in whole chunks.
inline std::uint64_t framesPerRecordingFile()
{
    const std::uint64_t frames = (std::uint64_t {kFileLengthMs} * 112000 + 8177) / 8178;
    return (frames + kChunkFrames - 1) / kChunkFrames * kChunkFrames;
}

// One data file with its header and the settings' scale it was written under.
struct Piece {
    std::filesystem::path data, header;
    std::uint64_t frames = 0;
    double scale = 0.0;
    double level = 0.0;  // the tone by the header's scale, dB
};

// A run's data files base-NNNNN<ext>, oldest first, each continuation (base-NNNNN_1<ext>,
// _2, ...) after the file it continues: keyed by the file's stem and the piece's number.
inline std::map<std::pair<std::string, int>, std::filesystem::path>
runFiles(const std::filesystem::path& dir, const std::string& base, const std::string& ext)
{
    std::map<std::pair<std::string, int>, std::filesystem::path> sorted;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ext || name.rfind(base + "-", 0) != 0)
            continue;
        std::string stem = e.path().stem().string();
        int piece = 0;
        if (const std::size_t u = stem.find('_'); u != std::string::npos) {
            piece = std::stoi(stem.substr(u + 1));
            stem.resize(u);
        }
        sorted[{stem, piece}] = e.path();
    }
    return sorted;
}

// Files base-NNNNN.q7a continue in base-NNNNN_1.q7a, _2, ... : one recording file each.
inline std::vector<std::vector<Piece>> recordingFiles(const std::filesystem::path& dir, const std::string& base)
{
    std::map<std::pair<std::string, int>, Piece> sorted;
    for (const auto& [key, data] : runFiles(dir, base, ".q7a")) {
        Piece p;
        p.data = data;
        p.header = std::filesystem::path(data).replace_extension(".q7h");
        p.frames = std::filesystem::file_size(data) / kSampleBytes;
        sorted[key] = p;
    }
    std::vector<std::vector<Piece>> out;
    std::string last;
    for (auto& [key, piece] : sorted) {
        if (out.empty() || key.first != last)
            out.emplace_back();
        last = key.first;
        out.back().push_back(piece);
    }
    return out;
}

inline std::uint64_t framesOf(const std::vector<Piece>& file)
{
    std::uint64_t n = 0;
    for (const Piece& p : file)
        n += p.frames;
    return n;
}

// The tone's level in a piece by its header's scale (as the stream-scale rows read it).
inline void measure(Piece& p)
{
    std::FILE* f = std::fopen(p.header.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "no header " << p.header;
        return;
    }
    KVX_API::KVXVersionedHeaderFile header(nullptr);
    header.Read(f);
    std::fclose(f);
    EXPECT_TRUE(header.Get("SignalPath", "Sample_Gain_Scaling_Factor", p.scale)) << p.header;
    const std::string samples = fileText(p.data);
    const std::size_t n = samples.size() / 2;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::int16_t v;
        std::memcpy(&v, samples.data() + 2 * k, 2);
        sum += double(v) * v;
    }
    p.level = n > 0 ? db(2.0 * sum / static_cast<double>(n) * p.scale * p.scale) : 0.0;
}

struct Row {
    std::uint32_t count;
    bool triggered;
    Setting setting;
};

inline std::string describe(const Row& r)
{
    return "count " + (r.count == kUnlimited ? std::string("unlimited") : std::to_string(r.count)) +
        (r.triggered ? ", triggered" : ", free run") +
        (r.setting == Setting::kReferenceLevel ? ", reference-level change" : ", centre change");
}

// The change of the row while the stream runs (back to the start settings with `back`).
inline void change(const Rig& rig, Setting s, bool back = false)
{
    if (s == Setting::kReferenceLevel) {
        ASSERT_EQ(CONFIG_SetReferenceLevel(back ? rig.startLevel : rig.changedLevel), noError);
    } else {
        ASSERT_EQ(CONFIG_SetCenterFreq(back ? rig.startFreq : rig.changedFreq), noError);
        rig.placeTone();
    }
}

// Stops the stream at the start settings, the endpoint paused after its first frames.
inline void startPaused(const Rig& rig, kvx::emu::EmulatedInstrument& emu)
{
    ASSERT_EQ(DEVICE_Stop(), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(rig.startFreq), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(rig.startLevel), noError);
    emu.pauseAfterFrames(1);
    ASSERT_EQ(DEVICE_Run(), noError);
    rig.placeTone();
    ASSERT_TRUE(waitUntil([&] { return emu.framesPaused(); }));
}

// One recording of a row, from a stopped stream; `name` is the files' base name.
inline void record(const Rig& rig, kvx::emu::EmulatedInstrument& emu, const Row& row, const std::string& name)
{
    SCOPED_TRACE(describe(row));
    ASSERT_EQ(TRIG_SetTriggerMode(row.triggered ? 1 : 0), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFilePath(rig.dir.string().c_str()), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFilenameBase(name.c_str()), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(IFSTREAM_SUFFIX_COUNTER_MIN), noError);
    ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_FILE_SPLIT), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFileLength(kFileLengthMs), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFileCount(row.count), noError);
    startPaused(rig, emu);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
    if (row.triggered) {
        ASSERT_EQ(TRIG_ForceTrigger(), noError);
    }
    emu.pauseAfterFrames(kFramesBeforeChange);
    const std::uint64_t expected = framesPerRecordingFile();
    // The first chunk is on disk and the file is not full: the change falls inside it.
    ASSERT_TRUE(waitUntil([&] {
        const auto files = recordingFiles(rig.dir, name);
        return emu.framesPaused() && !files.empty() && framesOf(files.front()) >= kChunkFrames;
    }));
    ASSERT_LT(framesOf(recordingFiles(rig.dir, name).front()), expected);
    change(rig, row.setting);
    if (::testing::Test::HasFatalFailure())
        return;
    emu.pauseAfterFrames(kFramesPerFeed);

    // Feed frames while the run goes on; a triggered run gets a trigger for each file it
    // starts once the file before it is whole (never for a piece that continues one). A new
    // file's header is on disk a moment before the file takes frames, and a trigger forced
    // in between is one the file never sees: it is forced at each feed until the file fills.
    int feeds = 0;
    const std::size_t wanted = row.count == kUnlimited ? 3 : row.count;
    waitUntil([&] {
        bool active = false;
        EXPECT_EQ(IFSTREAM_GetActiveStatus(&active), noError);
        if (!active)
            return true;
        const auto files = recordingFiles(rig.dir, name);
        bool whole = true;
        for (std::size_t i = 0; i + 1 < files.size(); ++i)
            whole = whole && framesOf(files[i]) >= expected;
        if (row.count == kUnlimited && files.size() >= wanted && whole)
            return true;
        if (!emu.framesPaused())
            return false;
        if (feeds == kMaxFeeds)
            return true;
        if (row.triggered && files.size() > 1 && whole && framesOf(files.back()) == 0) {
            EXPECT_EQ(TRIG_ForceTrigger(), noError);
        }
        ++feeds;
        emu.pauseAfterFrames(kFramesPerFeed);
        return false;
    });
    ASSERT_EQ(IFSTREAM_SetEnable(false), noError);
    emu.releaseFrames();
    ASSERT_EQ(DEVICE_Stop(), noError);

    auto files = recordingFiles(rig.dir, name);
    ASSERT_FALSE(files.empty());
    // Every file the user asked for holds the length asked, over all its pieces (an
    // unlimited run's last file is the one the stop ended).
    const std::size_t judged = row.count == kUnlimited ? files.size() - 1 : files.size();
    if (row.count == kUnlimited)
        EXPECT_GE(files.size(), wanted);
    else
        EXPECT_EQ(files.size(), row.count) << "recording files";
    for (std::size_t i = 0; i < judged; ++i)
        EXPECT_EQ(framesOf(files[i]), expected) << "frames of recording file " << i;
    // The change split the first file: its second piece continues it under the new header.
    EXPECT_GE(files.front().size(), 2u) << "pieces of the first recording file";
    double reference = 0.0;
    bool first = true;
    for (auto& file : files) {
        for (Piece& p : file) {
            if (p.frames == 0)
                continue;
            measure(p);
            if (first)
                reference = p.level;
            first = false;
            EXPECT_NEAR(p.level, reference, 1.0) << p.data.filename() << ": the tone by its header's scale";
        }
    }
}

// Every row of a file count on one connection.
inline void recordRows(const Rig& rig, kvx::emu::EmulatedInstrument& emu, std::uint32_t count)
{
    // The frames the instrument drops at a change make every later file roll over on time
    // as well as on size: the clock moves only by the library's own waits, so that the
    // host's speed (and the test's pauses) never end a file.
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock scoped(clock);
    int n = 0;
    for (bool triggered : {false, true}) {
        for (Setting s : {Setting::kReferenceLevel, Setting::kCenterFrequency}) {
            record(rig, emu, Row {count, triggered, s}, "rec" + std::to_string(n++));
            if (::testing::Test::HasFatalFailure()) {
                IFSTREAM_SetEnable(false);
                emu.releaseFrames();
                DEVICE_Stop();
            }
        }
    }
    ASSERT_EQ(TRIG_SetTriggerMode(0), noError);
}

inline auto counts() { return ::testing::Values(1u, 3u, kUnlimited); }

inline std::string countName(const ::testing::TestParamInfo<std::uint32_t>& info)
{
    return info.param == kUnlimited ? "Unlimited" : "Count" + std::to_string(info.param);
}

// Client reads across a change and back: each read's samples by the scale the export gives
// after it read the tone's level, whether the scale is asked before or after the settings
// change; the first read sets the level every read must hold.
inline void clientReadsAcross(const Rig& rig, kvx::emu::EmulatedInstrument& emu, Setting setting)
{
    ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_CLIENT), noError);
    startPaused(rig, emu);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
    std::uint32_t blockSamples = 0;
    ASSERT_EQ(IFSTREAM_GetIFDataBufferSize(nullptr, &blockSamples), noError);
    std::vector<std::int16_t> samples(blockSamples);
    struct Read {
        std::uint32_t samples;
        double sum;  // of the squared counts
        double scale, level;
    };
    auto scaleNow = [] {
        double scale = 0.0, freq = 0.0;
        EXPECT_EQ(IFSTREAM_GetScalingParameters(&scale, &freq), noError);
        return scale;
    };
    auto judge = [](Read& r, double scale) {
        r.scale = scale;
        r.level = db(2.0 * r.sum / r.samples * scale * scale);
    };
    auto read = [&](Read& r) {
        IFStreamDataInfo info {};
        r.samples = 0;
        if (IFSTREAM_GetIFData(samples.data(), &r.samples, &info) != noError || r.samples == 0)
            return false;
        r.sum = 0.0;
        for (std::uint32_t k = 0; k < r.samples; ++k)
            r.sum += double(samples[k]) * samples[k];
        return true;
    };
    // The endpoint hands out `frames`; then every block they make is read, its scale asked
    // at once (the first `sure` reads patiently, the rest until the reads time out).
    std::vector<Read> reads;
    auto feedAndRead = [&](std::uint64_t frames, std::size_t sure) {
        emu.pauseAfterFrames(frames);
        for (std::size_t i = 0; i < 40; ++i) {
            Read r {};
            if (!waitUntil([&] { return read(r); }, i < sure ? 200 : 2))
                break;
            judge(r, scaleNow());
            reads.push_back(r);
        }
    };
    feedAndRead(40, 2);
    ASSERT_GE(reads.size(), 2u);
    // The last read's scale, asked only once the settings have changed.
    Read last = reads.back();
    reads.pop_back();
    change(rig, setting);
    judge(last, scaleNow());
    reads.push_back(last);
    const std::size_t beforeChange = reads.size();
    feedAndRead(96, 3);
    const std::size_t beforeBack = reads.size();
    change(rig, setting, true);
    feedAndRead(96, 3);
    ASSERT_EQ(IFSTREAM_SetEnable(false), noError);
    emu.releaseFrames();
    ASSERT_EQ(DEVICE_Stop(), noError);
    ASSERT_GE(beforeBack, beforeChange + 3);
    ASSERT_GE(reads.size(), beforeBack + 3);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_NEAR(reads[i].level, reads.front().level, 1.0)
            << "read " << i << " (" << reads[i].samples << " samples) by the scale the export gave after it";
        EXPECT_EQ(reads[i].samples % 8178, 0u);
    }
    if (setting == Setting::kReferenceLevel) {
        EXPECT_GT(std::abs(db(reads[beforeBack - 1].scale * reads[beforeBack - 1].scale) -
                           db(reads.front().scale * reads.front().scale)),
                  3.0)
            << "the reads after the change give the new settings' scale";
    }
}

// An Int16 .siq file whose gains fall after its start: the file keeps its starting scale,
// so a tone above the starting reference level clips; the clipped blocks are marked as the
// ADC's overrange is, in the stream's sticky status and the file's header. The tone stays
// below the new reference level, so the ADC itself never overranges.
inline void siqClipIsMarked(const Rig& rig, const std::function<void(double dbm)>& toneAt)
{
    ASSERT_EQ(DEVICE_Stop(), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(rig.startFreq), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(-30.0), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    toneAt(-40.0);
    const std::filesystem::path base = rig.dir / "clip";
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(5e6), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameBase(base.c_str()), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileLength(0), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ, IQSODT_INT16), noError);
    auto written = [] {
        IQSTREAM_File_Info info {};
        return IQSTREAM_GetFileInfo(&info) == noError ? info.numberSamples : 0;
    };
    auto status = [] {
        IQSTREAM_File_Info info {};
        EXPECT_EQ(IQSTREAM_GetDiskFileInfo(&info), noError);
        return info.acqStatus;
    };
    ASSERT_EQ(IQSTREAM_Start(), noError);
    ASSERT_TRUE(waitUntil([&] { return written() >= 65536; }));
    EXPECT_EQ(status() & (IQSTRM_STATUS_OVERRANGE << IQSTRM_STATUS_STICKY_SHIFT), 0u) << "before the change";
    ASSERT_EQ(CONFIG_SetReferenceLevel(0.0), noError);
    toneAt(-10.0);
    const std::uint64_t from = written();
    ASSERT_TRUE(waitUntil([&] { return written() >= from + 4 * 65536; }));
    EXPECT_NE(status() & (IQSTRM_STATUS_OVERRANGE << IQSTRM_STATUS_STICKY_SHIFT), 0u) << "after the gains fell";
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    ASSERT_EQ(DEVICE_Stop(), noError);
    const std::string file = fileText(base.string() + ".siq");
    const std::size_t at = file.find("\r\nAcqStatus:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long recorded = std::stoul(file.substr(at + 12, 10), nullptr, 16);
    EXPECT_NE(recorded & (IQSTRM_STATUS_OVERRANGE << IQSTRM_STATUS_STICKY_SHIFT), 0u) << "the file's AcqStatus";
    // The samples did reach the type's limit: the mark is the clipping's.
    std::size_t full = 0;
    for (std::size_t k = 1024; k + 2 <= file.size(); k += 2) {
        std::int16_t v;
        std::memcpy(&v, file.data() + k, 2);
        full += v == 32767 || v == -32768;
    }
    EXPECT_GT(full, 0u);
}

// A family's fixture with the rows above: the family gives its connected instrument
// (Base: connect(), emu(), root_) and places its signal model's tone.
template <class Base> class Rows : public Base, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    // The model's tone at dbm, 1 MHz above the centre of the digitised band now tuned.
    virtual void toneAt(double dbm) = 0;
    Rig rig()
    {
        Rig r;
        r.dir = this->root_.path();
        r.placeTone = [this] { toneAt(-20.0); };
        return r;
    }
    void recordEachRowOfTheCount()
    {
        this->connect();
        recordRows(rig(), this->emu(), this->GetParam());
    }
    // The client IF read across a change of either setting, on one connection.
    void readAcrossEitherChange()
    {
        this->connect();
        for (Setting s : {Setting::kReferenceLevel, Setting::kCenterFrequency}) {
            SCOPED_TRACE(s == Setting::kReferenceLevel ? "reference-level change" : "centre change");
            clientReadsAcross(rig(), this->emu(), s);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    void clipOfAnInt16Siq()
    {
        this->connect();
        siqClipIsMarked(rig(), [this](double dbm) { toneAt(dbm); });
    }
};

}  // namespace kvx::test::ifrecording
