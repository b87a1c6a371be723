// GLW spectrogram lines through the C exports: on the simulated instrument, both emulated
// families and a replay at either pace, with the line interval set before the run and
// changed while it runs, lines lie a whole number of intervals apart (exactly one on a
// replay at the client's pace, which loses nothing), no more lines than intervals come, and
// a tone burst shorter than the interval shows at its level in every line whose interval
// holds it; a replay opened with the defaults gives frame buffers, bitmap and lines of the
// recording's tone; a wait that no pass can end answers why; every turn of a looping replay
// shorter than the interval gives its lines; one line a pass keeps the frame rate.
//
// Durations: the live rows take 5 s of signal at the first interval and 2 s at the second;
// a replay row takes one turn of a 0.45 s recording per interval; a looping row six turns
// of 80 ms per interval; a frame-rate row 40 frames (rows are sized so the whole program
// stays within a few minutes of CPU in a checking build).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModelBase.hpp"
#include "kvx_api.h"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/test_root.hpp"

namespace {

constexpr double kRate = 112e6;
constexpr double kSpan = 10e6;
constexpr double kRbw = 100e3;
constexpr double kToneOffset = -2e6;  // the steady tone, from the span's centre
constexpr double kBurstOffset = 2.5e6;  // the burst
constexpr double kBurstSeconds = 0.02;
// The recording: a steady tone and the burst, equally strong, at a known IF.
constexpr double kFileIF = 28e6;
constexpr double kFileSeconds = 0.45;
constexpr double kFileBurstStart = 0.2;
constexpr double kCounts = 6000.0;
constexpr auto kPhaseWall = std::chrono::seconds(150);  // a phase's limit, never reached when sound

enum class Source { Simulated, Emulated300, Emulated500, ReplayRealTime, ReplayClientPaced };

const char* nameOf(Source s)
{
    switch (s) {
    case Source::Simulated:
        return "simulated";
    case Source::Emulated300:
        return "emulated 300";
    case Source::Emulated500:
        return "emulated 500";
    case Source::ReplayRealTime:
        return "replay in real time";
    default:
        return "replay at the client's pace";
    }
}

bool isReplay(Source s) { return s == Source::ReplayRealTime || s == Source::ReplayClientPaced; }

struct Line {
    double stamp;
    std::vector<int16_t> values;  // hundredths of a dBm
};

// The level (dBm) of a line near an offset from the centre: the largest of the points
// within two bins of it.
double levelAt(const Line& l, double offset, double spacing)
{
    const double at = (offset + kSpan / 2.0) / spacing;
    const auto lo = static_cast<std::ptrdiff_t>(std::max(0.0, std::floor(at) - 2.0));
    const auto hi = std::min(static_cast<std::ptrdiff_t>(l.values.size()) - 1, static_cast<std::ptrdiff_t>(at + 3.0));
    int16_t best = -32768;
    for (std::ptrdiff_t k = lo; k <= hi; ++k)
        best = std::max(best, l.values[static_cast<std::size_t>(k)]);
    return best / 100.0;
}

// Reads the lines of each frame buffer that are new since the one before.
bool readNewLines(std::vector<Line>& out, int32_t points)
{
    bool ready = false;
    const ReturnStatus st = GLW_WaitForDataReady(100, &ready);
    EXPECT_EQ(st, noError);
    if (st != noError || !ready)
        return st == noError;
    GLW_FrameBuffer fb {};
    EXPECT_EQ(GLW_GetFrameBuffer(&fb), noError);
    int32_t held = 0;
    EXPECT_EQ(GLW_GetSogramHiResLineCountLatest(&held), noError);
    EXPECT_EQ(static_cast<uint32_t>(held), fb.sogramLineCount);
    for (int32_t i = held - static_cast<int32_t>(fb.sogramNewLines); i < held; ++i) {
        Line l;
        l.values.assign(static_cast<std::size_t>(points), 0);
        int32_t count = 0;
        EXPECT_EQ(GLW_GetSogramHiResLine(l.values.data(), &count, i, &l.stamp, 0, points), noError);
        EXPECT_EQ(count, points);
        out.push_back(std::move(l));
    }
    EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
    return true;
}

class GLWLines : public ::testing::TestWithParam<Source> {
protected:
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    // The recording: seconds long, its stamps from firstStamp, the burst burstStart into it.
    std::wstring writeRecording(double seconds = kFileSeconds, double burstStart = kFileBurstStart,
                                double firstStamp = 0.0)
    {
        const auto path = root_.path() / "lines.q7f";
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        kvx::test::describeRecording(h, {1e9, 0.0, kFileIF, 4e-6});
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        h.Write(f);
        const double w1 = 2 * std::numbers::pi * (kFileIF + kToneOffset) / kRate;
        const double w2 = 2 * std::numbers::pi * (kFileIF + kBurstOffset) / kRate;
        const double b0 = burstStart * kRate, b1 = (burstStart + kBurstSeconds) * kRate;
        const auto frames = static_cast<uint32_t>(seconds * kRate / KVX_API::kFrameSamples);
        kvx::test::writeRecordedFrames(
            f, frames,
            [&](double n) {
                return kCounts * std::cos(w1 * n) + (n >= b0 && n < b1 ? kCounts * std::cos(w2 * n) : 0.0);
            },
            static_cast<uint64_t>(std::llround(firstStamp * kRate)));
        std::fclose(f);
        return path.wstring();
    }

    // Connects to the row's source; the burst's place (seconds of the stream's stamps) is
    // set for a replay here and for an emulated instrument by scheduleBurst.
    void connect(Source s)
    {
        if (s == Source::Simulated) {
            ASSERT_EQ(SetSimMode(), noError);
            return;
        }
        if (isReplay(s)) {
            const std::wstring file = writeRecording();
            ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, s == Source::ReplayRealTime), noError);
            bursts_.push_back(kFileBurstStart);
            return;
        }
        kvx::emu::InstrumentConfig cfg;
        cfg.family = s == Source::Emulated300 ? 0 : 1;
        cfg.model = s == Source::Emulated300 ? "KVX306" : "KVX503A";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        model_ = emu_->instrument().useFamilySignalModel();
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(2.4e9), noError);
    }

    // The emulated instrument bursts in the middle of an interval of the line grid that
    // its sample clock has not reached yet.
    void scheduleBurst(double gridStamp, double interval)
    {
        const double now = static_cast<double>(emu_->instrument().samplesMade()) / kRate;
        const double k = std::max(1.0, std::ceil((now + 0.1 - gridStamp) / interval));
        const double start = gridStamp + k * interval + interval / 2.0 - kBurstSeconds / 2.0;
        model_->setToneBurst(kInputDbm, centreIF_ + kBurstOffset, static_cast<uint64_t>(start * kRate),
                             static_cast<uint64_t>(kBurstSeconds * kRate));
        bursts_.push_back(start);
    }

    // Collects lines at `interval` until `window` seconds of stamps have come in one run of
    // rising stamps (a replay's turn ends a run), checking the spacing as they come.
    void phase(Source s, double interval, double window, int32_t points, double spacing)
    {
        SCOPED_TRACE(testing::Message() << "interval " << interval);
        GLW_SogramSettings ss {};
        ASSERT_EQ(GLW_GetSogramSettings(&ss), noError);
        ASSERT_DOUBLE_EQ(ss.lineInterval, interval);
        std::vector<Line> lines;
        std::size_t runStart = 0, checked = 0;
        bool done = false;
        burstAsked_ = false;
        const auto deadline = std::chrono::steady_clock::now() + kPhaseWall;
        while (!done) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << lines.size() << " lines";
            ASSERT_TRUE(readNewLines(lines, points));
            for (; checked < lines.size() && !done; ++checked) {
                const Line& l = lines[checked];
                // The burst comes once the front end is settled: the tone reads the same in
                // two lines running.
                if (emu_ && !burstAsked_ && checked > 0 &&
                    std::abs(levelAt(l, kToneOffset, spacing) - levelAt(lines[checked - 1], kToneOffset, spacing)) <
                        0.5) {
                    scheduleBurst(l.stamp, interval);
                    burstAsked_ = true;
                }
                // Every line is stamped at the start of its interval on the stamp clock.
                EXPECT_NEAR(l.stamp, std::round(l.stamp / interval) * interval, 1.5 / kRate) << "line " << checked;
                // A replay started over: its stamps go back, or to the same interval where a
                // real-time turn lost every other one.
                if (checked > runStart && (l.stamp < lines[checked - 1].stamp ||
                                           (isReplay(s) && l.stamp == lines[checked - 1].stamp))) {
                    runStart = checked;
                    continue;
                }
                if (checked == runStart)
                    continue;
                // Lines lie on the interval grid: a whole number of intervals apart.
                const double apart = (l.stamp - lines[checked - 1].stamp) / interval;
                EXPECT_GE(std::lround(apart), 1) << "line " << checked << " at " << l.stamp;
                EXPECT_NEAR(apart * interval, std::lround(apart) * interval, 2.0 / kRate) << "line " << checked;
                if (s == Source::ReplayClientPaced) {
                    EXPECT_EQ(std::lround(apart), 1) << "a paced replay loses nothing; line " << checked;
                }
                const double runFrom = lines[runStart].stamp;
                if (l.stamp + interval - runFrom < window - 1e-9)
                    continue;
                // A window judged holds two lines at least: on a lossy source one whose samples
                // were mostly lost shows no spacing, and the window starts again here.
                const auto windowLines = std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(runStart),
                                                       lines.begin() + static_cast<std::ptrdiff_t>(checked) + 1,
                                                       [&](const Line& r) { return r.stamp < runFrom + window; });
                if (windowLines < 2) {
                    runStart = checked;
                    continue;
                }
                if (emu_ ? burstAsked_ && burstShown(lines, interval, spacing)
                         : bursts_.empty() || burstShown(lines, interval, spacing))
                    done = true;
            }
        }
        // No more lines than intervals over the window.
        const double from = lines[runStart].stamp;
        const auto inWindow = std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(runStart),
                                            lines.begin() + static_cast<std::ptrdiff_t>(checked),
                                            [&](const Line& l) { return l.stamp >= from && l.stamp < from + window; });
        std::printf("%s, interval %.2f s: %zu lines in all, %td over %.2f s of signal\n", nameOf(s), interval,
                    lines.size(), inWindow, window);
        EXPECT_LE(static_cast<double>(inWindow), window / interval + 1e-6);
        EXPECT_GE(inWindow, 2);
        if (s == Source::ReplayClientPaced) {
            EXPECT_GE(static_cast<double>(inWindow), window / interval - 1.0);
        }
        checkBursts(lines, interval, spacing, s == Source::ReplayClientPaced);
    }

    // Seconds of one spectrum's samples.
    static double transform()
    {
        GLW_Settings gs {};
        EXPECT_EQ(GLW_GetSettings(&gs), noError);
        return 2.004 / gs.actualRBW;
    }

    // Whether the line's interval holds one whole transform of a burst, or lies clear of
    // every burst.
    bool holdsBurst(const Line& l, double interval, double t) const
    {
        for (const double b : bursts_)
            if (std::max(l.stamp, b) + t <= std::min(l.stamp + interval, b + kBurstSeconds))
                return true;
        return false;
    }
    bool clearOfBursts(const Line& l, double interval, double t) const
    {
        for (const double b : bursts_)
            if (!(b + kBurstSeconds <= l.stamp - t || b >= l.stamp + interval + t))
                return false;
        return true;
    }

    // Whether a line holding a burst shows it. Where samples are lost (a live source or a
    // real-time replay the host cannot keep up with) a burst may fall in the loss: an
    // emulated instrument then bursts again in an interval to come.
    bool burstShown(const std::vector<Line>& lines, double interval, double spacing)
    {
        const double t = transform();
        for (const Line& l : lines)
            if (holdsBurst(l, interval, t) && levelAt(l, kBurstOffset, spacing) > levelAt(l, kToneOffset, spacing) - 10.0)
                return true;
        if (emu_ && !bursts_.empty() && lines.back().stamp > bursts_.back() + interval)
            scheduleBurst(lines.back().stamp, interval);
        return false;
    }

    // A line whose interval holds one whole transform of a burst shows it at the steady
    // tone's level (a peak line; on a lossless replay every such line, elsewhere those
    // whose samples came); a line whose interval lies clear of every burst shows nothing
    // there.
    void checkBursts(const std::vector<Line>& lines, double interval, double spacing, bool lossless)
    {
        if (bursts_.empty())
            return;
        const double t = transform();
        int shown = 0;
        for (const Line& l : lines) {
            const double tone = levelAt(l, kToneOffset, spacing);
            const double burst = levelAt(l, kBurstOffset, spacing);
            if (holdsBurst(l, interval, t)) {
                if (!lossless && burst < tone - 30.0)
                    continue;
                ++shown;
                EXPECT_NEAR(burst, tone, 1.8) << "line at " << l.stamp;
            } else if (clearOfBursts(l, interval, t)) {
                EXPECT_LT(burst, tone - 30.0) << "line at " << l.stamp;
            }
        }
        EXPECT_GE(shown, 1);
    }

    // Lines of a looping replay of a recording shorter than the interval, stamped from
    // `from` to `to` (s), its burst in interval 0: every turn ends the open line, so each
    // gives a line for each interval it touches, stamped at the interval's start, in order.
    // A turn is judged once the next has begun; lines before the second turn seen are left
    // out (a turn begun before the interval was set, or cut short by a stop). Where frames
    // are lost (real time) a turn may miss an interval and a line its burst.
    void loopPhase(Source s, double interval, double from, double to, int32_t points, double spacing)
    {
        SCOPED_TRACE(testing::Message() << "interval " << interval);
        std::vector<double> grid;  // the starts of the intervals a turn touches
        for (double k = std::floor(from / interval); k * interval < to; ++k)
            grid.push_back(k * interval);
        const bool lossless = s == Source::ReplayClientPaced;
        std::vector<Line> lines;
        std::vector<std::size_t> turnStarts;
        std::size_t checked = 0;
        const auto deadline = std::chrono::steady_clock::now() + kPhaseWall;
        while (turnStarts.size() < 6) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << lines.size() << " lines, " << turnStarts.size()
                                                                  << " turns";
            ASSERT_TRUE(readNewLines(lines, points));
            for (; checked < lines.size(); ++checked) {
                const Line& l = lines[checked];
                EXPECT_NEAR(l.stamp, std::round(l.stamp / interval) * interval, 1.5 / kRate) << "line " << checked;
                EXPECT_TRUE(std::any_of(grid.begin(), grid.end(), [&](double g) { return std::abs(g - l.stamp) < 1e-6; }))
                    << "line " << checked << " at " << l.stamp;
                if (checked > 0 && l.stamp <= lines[checked - 1].stamp)
                    turnStarts.push_back(checked);
            }
        }
        // Whole turns: from one turn's start to the next.
        for (std::size_t t = 1; t + 1 < turnStarts.size(); ++t) {
            SCOPED_TRACE(testing::Message() << "turn " << t);
            const std::size_t first = turnStarts[t], end = turnStarts[t + 1];
            EXPECT_GE(end - first, 1u);
            EXPECT_LE(end - first, grid.size());
            if (lossless) {
                ASSERT_EQ(end - first, grid.size());
                for (std::size_t i = first; i < end; ++i)
                    EXPECT_NEAR(lines[i].stamp, grid[i - first], 1e-6);
            }
            for (std::size_t i = first; i < end; ++i) {
                const Line& l = lines[i];
                const double tone = levelAt(l, kToneOffset, spacing);
                const double burst = levelAt(l, kBurstOffset, spacing);
                EXPECT_GT(tone, -40.0) << "line at " << l.stamp;
                if (l.stamp > 0.0) {
                    EXPECT_LT(burst, tone - 30.0) << "line at " << l.stamp;  // clear of the burst
                } else if (lossless || burst > tone - 30.0) {
                    EXPECT_NEAR(burst, tone, 1.8) << "line at " << l.stamp;
                }
            }
        }
        std::printf("%s, interval %.2f s: %zu lines, %zu turns begun\n", nameOf(s), interval, lines.size(),
                    turnStarts.size());
    }

    static constexpr double kInputDbm = -20.0;
    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModelBase> model_;
    double centreIF_ = 0.0;
    std::vector<double> bursts_;  // burst starts, seconds of stamps
    bool burstAsked_ = false;  // the phase's emulated burst has been scheduled
};

struct Intervals {
    double before;  // set before the run, with its window (s of signal)
    double whileRunning;
};

Intervals intervalsOf(Source s)
{
    switch (s) {
    case Source::Simulated:
        return {0.2, 1.0};
    case Source::Emulated300:
        return {0.05, 0.2};
    case Source::Emulated500:
        return {1.0, 0.05};
    case Source::ReplayRealTime:
        return {0.05, 0.2};
    default:
        return {0.2, 0.05};
    }
}

// A replay opened with the defaults (at the client's pace, no skip) as the user did:
// frame buffers come, the bitmap and the trace hold the recording's steady tone at its
// frequency, and so do the lines.
TEST_F(GLWLines, ReplayWithTheDefaultsGivesFramesBitmapAndLinesOfItsTone)
{
    const std::wstring file = writeRecording();
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, false), noError);
    ASSERT_EQ(GLW_SetParameters(kSpan, 30e3, 801, 161, SPECTRUM_UNIT_DBM, 0.0, -120.0, false, 1.0, false), noError);
    ASSERT_EQ(GLW_SetSogramParameters(0.2, 300, 0, 0), noError);
    ASSERT_EQ(GLW_Configure(true, true), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    GLW_SogramSettings ss {};
    ASSERT_EQ(GLW_GetSogramSettings(&ss), noError);
    std::vector<Line> lines;
    GLW_FrameBuffer fb {};
    // The frames come as GLW takes them: an IQ record nobody fetches held them back for
    // half a minute.
    for (int waits = 0; lines.empty(); ++waits) {
        ASSERT_LT(waits, 200) << "no frame with a line in 20 s";
        bool ready = false;
        ASSERT_EQ(GLW_WaitForDataReady(100, &ready), noError);
        if (!ready)
            continue;
        ASSERT_EQ(GLW_GetFrameBuffer(&fb), noError);
        int32_t held = 0;
        ASSERT_EQ(GLW_GetSogramHiResLineCountLatest(&held), noError);
        if (held > 0) {
            Line l;
            l.values.assign(static_cast<std::size_t>(ss.linePoints), 0);
            int32_t count = 0;
            ASSERT_EQ(GLW_GetSogramHiResLine(l.values.data(), &count, held - 1, &l.stamp, 0, ss.linePoints), noError);
            lines.push_back(std::move(l));
            break;  // the buffer stays held for the checks below
        }
        ASSERT_EQ(GLW_FinishFrameBuffer(), noError);
    }
    ASSERT_TRUE(fb.spectrumValid);
    ASSERT_NE(fb.bitmap, nullptr);
    ASSERT_NE(fb.traces[0], nullptr);
    uint64_t frames = 0, passes = 0;
    ASSERT_EQ(GLW_GetFrameInfo(&frames, &passes), noError);
    EXPECT_GT(frames, 0u);
    EXPECT_GT(passes, 0u);
    // The trace's peak and the bitmap's column: the steady tone, 2 MHz below the centre.
    const float* t = fb.traces[0];
    const auto peak = std::max_element(t, t + fb.traceLength) - t;
    const double step = kSpan / (fb.traceLength - 1);
    GLW_Settings gs {};
    ASSERT_EQ(GLW_GetSettings(&gs), noError);
    EXPECT_NEAR(-kSpan / 2 + step * static_cast<double>(peak), kToneOffset, gs.actualRBW);
    // Counts x 4e-6 V as a sine: its power.
    const double expected = 10.0 * std::log10(std::pow(kCounts * 4e-6, 2) / 100.0 / 1e-3);
    EXPECT_NEAR(t[peak], expected, 1.0);
    // Every spectrum puts one hit in the peak's column, in the row of its level.
    double column = 0.0, atLevel = 0.0;
    const auto row = static_cast<uint32_t>(std::lround((0.0 - t[peak]) / 120.0 * (fb.bitmapHeight - 1)));
    for (uint32_t r = 0; r < fb.bitmapHeight; ++r) {
        const float hits = fb.bitmap[r * fb.bitmapWidth + static_cast<uint32_t>(peak)];
        column += hits;
        if (r + 1 >= row && r <= row + 1)
            atLevel += hits;
    }
    EXPECT_GT(column, 0.0);
    EXPECT_GT(atLevel, 0.5 * column);
    // The line: its largest point at the tone, at the trace's level.
    const Line& l = lines.front();
    const auto top = std::max_element(l.values.begin(), l.values.end()) - l.values.begin();
    EXPECT_NEAR(-kSpan / 2 + ss.pointSpacing * static_cast<double>(top), kToneOffset, 2.0 * ss.pointSpacing);
    EXPECT_NEAR(levelAt(l, kToneOffset, ss.pointSpacing), t[peak], 1.0);
    EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
    EXPECT_EQ(GLW_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// A wait no pass can end says why at once: GLW not enabled, then nothing configured; once
// both are set the wait is an ordinary one.
TEST_F(GLWLines, AWaitNoPassCanEndAnswersWhy)
{
    ASSERT_EQ(SetSimMode(), noError);
    bool ready = true;
    EXPECT_EQ(GLW_WaitForDataReady(60000, &ready), errorConsumerNotActive);
    EXPECT_FALSE(ready);
    ASSERT_EQ(GLW_Configure(false, false), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ready = true;
    EXPECT_EQ(GLW_WaitForDataReady(60000, &ready), errorMeasurementNotEnabled);
    EXPECT_FALSE(ready);
    ASSERT_EQ(GLW_Configure(false, true), noError);
    for (int i = 0; i < 300 && !ready; ++i)
        ASSERT_EQ(GLW_WaitForDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    EXPECT_EQ(GLW_SetEnable(false), noError);
    ready = true;
    // A frame buffer already made is still there to take.
    EXPECT_EQ(GLW_WaitForDataReady(0, &ready), noError);
    EXPECT_TRUE(ready);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

TEST_P(GLWLines, LinesLieOnTheIntervalAndHoldAShortBurst)
{
    const Source s = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(s));
    const Intervals iv = intervalsOf(s);
    const double windowBefore = isReplay(s) ? 0.4 : 5.0;
    const double windowWhile = isReplay(s) ? 0.4 : 2.0;
    ASSERT_EQ(GLW_SetParameters(kSpan, kRbw, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -120.0, false, 1.0, false), noError);
    ASSERT_EQ(GLW_SetSogramParameters(iv.before, 300, 0, 0), noError);
    ASSERT_EQ(GLW_SetSogramTraceType(GLW_TRACE_MAX), noError);
    ASSERT_EQ(GLW_Configure(true, true), noError);
    if (model_) {
        ASSERT_EQ(GetCenterFrequencyAtSampledIF(&centreIF_), noError);
        model_->setTone(kInputDbm, centreIF_ + kToneOffset);
    }
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    GLW_SogramSettings ss {};
    ASSERT_EQ(GLW_GetSogramSettings(&ss), noError);
    ASSERT_GT(ss.linePoints, 0);
    ASSERT_NO_FATAL_FAILURE(phase(s, iv.before, windowBefore, ss.linePoints, ss.pointSpacing));

    ASSERT_EQ(GLW_SetSogramParameters(iv.whileRunning, 300, 0, 0), noError);
    ASSERT_NO_FATAL_FAILURE(phase(s, iv.whileRunning, windowWhile, ss.linePoints, ss.pointSpacing));
    EXPECT_EQ(GLW_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// A looping replay of an 80 ms recording stamped 0.16 to 0.24 s, so it spans the start of a
// 200 ms interval and lies within one of 300 ms, with the interval set before the run, changed
// while running, and after a stop and a new run: every turn gives its line (two at 200 ms), each
// stamped at its interval's start and holding that turn's samples.
class GLWLoopLines : public GLWLines {};

TEST_P(GLWLoopLines, EveryTurnOfARecordingShorterThanTheIntervalGivesItsLines)
{
    const Source s = GetParam();
    constexpr double kSeconds = 0.08, kFirstStamp = 0.16;
    const std::wstring file = writeRecording(kSeconds, 0.0, kFirstStamp);
    ASSERT_EQ(PLAYBACK_OpenDiskFile(file.c_str(), 0, 100, 0, true, s == Source::ReplayRealTime), noError);
    const auto frames = static_cast<uint32_t>(kSeconds * kRate / KVX_API::kFrameSamples);
    const double from = kFirstStamp, to = kFirstStamp + frames * KVX_API::kFrameSamples / kRate;
    // Real time from 200 ms lines to 300 ms ones, the client's pace the other way.
    const double before = s == Source::ReplayRealTime ? 0.2 : 0.3;
    const double after = s == Source::ReplayRealTime ? 0.3 : 0.2;
    ASSERT_EQ(GLW_SetParameters(kSpan, kRbw, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -120.0, false, 1.0, false), noError);
    ASSERT_EQ(GLW_SetSogramParameters(before, 300, 0, 0), noError);
    ASSERT_EQ(GLW_SetSogramTraceType(GLW_TRACE_MAX), noError);
    ASSERT_EQ(GLW_Configure(true, true), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    GLW_SogramSettings ss {};
    ASSERT_EQ(GLW_GetSogramSettings(&ss), noError);
    ASSERT_GT(ss.linePoints, 0);
    ASSERT_NO_FATAL_FAILURE(loopPhase(s, before, from, to, ss.linePoints, ss.pointSpacing));
    ASSERT_EQ(GLW_SetSogramParameters(after, 300, 0, 0), noError);
    ASSERT_NO_FATAL_FAILURE(loopPhase(s, after, from, to, ss.linePoints, ss.pointSpacing));
    ASSERT_EQ(DEVICE_Stop(), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_NO_FATAL_FAILURE(loopPhase(s, after, from, to, ss.linePoints, ss.pointSpacing));
    EXPECT_EQ(GLW_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// One line a pass is made of the spectra the pass makes anyway: with the spectrogram on at
// interval 0 the bitmap and traces come as often as with it off (within 10 %), at 40 MHz /
// 300 kHz, while the host keeps up. A frame's time is the step of the stamps from the frame
// before, the signal's own clock, whatever pace the source keeps; the median of each
// setting's steps leaves out the odd step across samples lost while the host fell behind.
// The two settings alternate in one run, so the machine's load weighs on both alike. A host
// too slow for the spectrum alone (passes further apart than the shortest pass interval,
// 50 ms) can show nothing of the spectrogram's cost: the comparison is left out there.
class GLWFrameRate : public GLWLines {};

TEST_P(GLWFrameRate, TheSpectrogramAtOneLineAPassKeepsTheFrameRate)
{
    const Source s = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(s));
    ASSERT_EQ(GLW_SetParameters(40e6, 300e3, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -120.0, false, 1.0, false), noError);
    ASSERT_EQ(GLW_SetSogramParameters(0.0, 300, 0, 0), noError);
    ASSERT_EQ(GLW_Configure(true, false), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    // Steps (s) between frames that follow on, of one pass each, from the third frame after
    // the settings took hold (the first come of samples held meanwhile).
    constexpr uint64_t kSkip = 2;
    constexpr std::size_t kSteps = 10;
    auto measure = [](std::vector<double>& steps) {
        const std::size_t want = steps.size() + kSteps;
        GLW_FrameBuffer before {};
        const auto deadline = std::chrono::steady_clock::now() + kPhaseWall;
        while (steps.size() < want) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frames stopped";
            bool ready = false;
            ASSERT_EQ(GLW_WaitForDataReady(100, &ready), noError);
            if (!ready)
                continue;
            GLW_FrameBuffer fb {};
            ASSERT_EQ(GLW_GetFrameBuffer(&fb), noError);
            ASSERT_EQ(GLW_FinishFrameBuffer(), noError);
            if (fb.frameNumber <= kSkip)
                continue;
            if (before.frameNumber != 0 && fb.frameNumber == before.frameNumber + 1 && fb.passCount == 1 &&
                fb.timestamp > before.timestamp)
                steps.push_back(static_cast<double>(fb.timestamp - before.timestamp) / kRate);
            before = fb;
        }
    };
    std::vector<double> steps[2];
    for (int round = 0; round < 2; ++round) {
        for (const bool sogram : {false, true}) {
            ASSERT_EQ(GLW_Configure(true, sogram), noError);
            ASSERT_NO_FATAL_FAILURE(measure(steps[sogram]));
        }
    }
    double rate[2];
    for (int i = 0; i < 2; ++i) {
        auto mid = steps[i].begin() + static_cast<std::ptrdiff_t>(steps[i].size() / 2);
        std::nth_element(steps[i].begin(), mid, steps[i].end());
        rate[i] = 1.0 / *mid;
    }
    std::printf("%s: %.2f frames a second of signal with the spectrogram off, %.2f with it on\n", nameOf(s), rate[0],
                rate[1]);
    EXPECT_EQ(GLW_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
    constexpr double kShortestPassInterval = 0.05;
    if (rate[0] < 0.95 / kShortestPassInterval)
        GTEST_SKIP() << "the host did not keep up with the spectrum alone";
    EXPECT_NEAR(rate[1] / rate[0], 1.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Sources, GLWFrameRate, ::testing::Values(Source::Simulated, Source::Emulated500),
                         [](const ::testing::TestParamInfo<Source>& i) {
                             std::string n = nameOf(i.param);
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(Replays, GLWLoopLines, ::testing::Values(Source::ReplayRealTime, Source::ReplayClientPaced),
                         [](const ::testing::TestParamInfo<Source>& i) {
                             std::string n = nameOf(i.param);
                             std::replace(n.begin(), n.end(), ' ', '_');
                             n.erase(std::remove(n.begin(), n.end(), '\''), n.end());
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(Sources, GLWLines,
                         ::testing::Values(Source::Simulated, Source::Emulated300, Source::Emulated500,
                                           Source::ReplayRealTime, Source::ReplayClientPaced),
                         [](const ::testing::TestParamInfo<Source>& i) {
                             std::string n = nameOf(i.param);
                             std::replace(n.begin(), n.end(), ' ', '_');
                             n.erase(std::remove(n.begin(), n.end(), '\''), n.end());
                             return n;
                         });

}  // namespace
