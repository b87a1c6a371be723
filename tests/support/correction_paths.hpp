#pragma once
// One tone read through every output path that carries a level (IQ block, IQ stream, a
// swept IQ step, spectrum traces of one and of several steps, the GLW trace, bitmap and
// spectrogram line), and the table that judges them against each other: each column is a
// correction (external gain set before the first run or between runs, an external table,
// both, both cleared, a channel response that is not flat), each path must shift by what
// the IQ block shifts, and the IQ block by the correction's amount. A family gives the
// connection (with a usable channel correction, flat or not) and the tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kvx_api.h"

namespace kvx::test::correctionpaths {

enum Path : std::size_t {
    kIQBlock,
    kIQStream,
    kSweptStep,
    kSpectrumOneStep,
    kSpectrumSteps,
    kGlwTrace,
    kGlwBitmap,
    kSogramLine,
    kPathCount
};

inline const char* pathName(std::size_t p)
{
    static const char* const names[kPathCount] = {"IQ block",         "IQ stream",          "swept IQ step",
                                                  "spectrum, 1 step", "spectrum, 3 steps",  "GLW trace",
                                                  "GLW bitmap",       "spectrogram line"};
    return p < kPathCount ? names[p] : "";
}

using Levels = std::array<double, kPathCount>;

constexpr double kBandwidth = 10e6;
constexpr int kLength = 8192;
constexpr double kRbw = 100e3;
constexpr double kGlwSpan = 10e6;
constexpr int kGlwPoints = 201;
constexpr int kGlwRows = 1001;  // 0.05 dB a row over the 50 dB round the tone

inline double toDb(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

// Power (dB) of the strongest tone of interleaved IQ: its frequency from the phase steps,
// its level from the record's component there.
inline double toneDb(const std::vector<float>& iq)
{
    const std::size_t n = iq.size() / 2;
    if (n < 2)
        return -300.0;
    std::complex<double> turn = 0.0;
    for (std::size_t k = 1; k < n; ++k)
        turn += std::complex<double>(iq[2 * k], iq[2 * k + 1]) * std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
    const double w = std::arg(turn);
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += std::complex<double>(iq[2 * k], iq[2 * k + 1]) * std::polar(1.0, -w * static_cast<double>(k));
    return toDb(std::norm(sum / static_cast<double>(n)));
}

// Offset (Hz) of the strongest tone of interleaved IQ at a sample rate.
inline double toneOffset(const std::vector<float>& iq, double rate)
{
    std::complex<double> turn = 0.0;
    for (std::size_t k = 1; k < iq.size() / 2; ++k)
        turn += std::complex<double>(iq[2 * k], iq[2 * k + 1]) * std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
    return std::arg(turn) * rate / (2.0 * std::numbers::pi);
}

inline std::vector<float> readBlock()
{
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i)
        EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    std::vector<float> iq(2 * static_cast<std::size_t>(kLength));
    int got = 0;
    EXPECT_EQ(IQBLK_GetIQData(iq.data(), &got, kLength), noError);
    EXPECT_EQ(IQBLK_FinishedIQData(), noError);
    EXPECT_EQ(got, kLength);
    iq.resize(2 * static_cast<std::size_t>(std::clamp(got, 0, kLength)));
    return iq;
}

// Reads the paths of one connection. The tone must stay where the first IQ block found it.
class PathReader {
public:
    // centre: the tuning every path uses; steps: whether the instrument can retune (not in
    // replay), for the swept step and the spectrum of several steps.
    PathReader(double centre, bool steps) : centre_(centre), steps_(steps) {}

    // Settings every path keeps on this connection; the GLW is configured (which may retune
    // the digitised band) before the family places its tone.
    void configure()
    {
        EXPECT_EQ(CONFIG_SetCenterFreq(centre_), noError);
        blockSettings();
        configureGlw(0.0, -150.0);
    }

    // The first reading of a connection: the tone's offset and the GLW's rows round it.
    void locate()
    {
        blockSettings();
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        const std::vector<float> iq = readBlock();
        EXPECT_EQ(DEVICE_Stop(), noError);
        double rate = 0.0;
        EXPECT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
        offset_ = toneOffset(iq, rate);
        const double level = glw().trace;
        configureGlw(std::round(level) + 20.0, std::round(level) - 30.0);
    }

    double offset() const { return offset_; }

    // The GLW is read first and run once more last: the other paths retune (for their
    // steps), and a change made between two readings must reach the GLW with nothing else
    // in between to rebuild its correction.
    Levels readAll()
    {
        Levels l {};
        l.fill(std::nan(""));
        const GlwLevels g = glw();
        l[kIQBlock] = iqBlock();
        l[kIQStream] = iqStream();
        l[kSpectrumOneStep] = spectrum(20e6, 1);
        if (steps_) {
            l[kSweptStep] = sweptStep();
            l[kSpectrumSteps] = spectrum(120e6, 3);  // three steps of 40 MHz, the middle one at the centre
        }
        glw();
        l[kGlwTrace] = g.trace;
        l[kGlwBitmap] = g.bitmap;
        l[kSogramLine] = g.line;
        return l;
    }

private:
    struct GlwLevels {
        double trace = std::nan(""), bitmap = std::nan(""), line = std::nan("");
    };

    void configureGlw(double top, double bottom)
    {
        top_ = top;
        bottom_ = bottom;
        EXPECT_EQ(GLW_SetParameters(kGlwSpan, kRbw, kGlwPoints, kGlwRows, SPECTRUM_UNIT_DBM, top, bottom, false, 0.0,
                                    false),
                  noError);
        EXPECT_EQ(GLW_SetSpectrumTraceType(0, GLW_TRACE_NORMAL), noError);
        EXPECT_EQ(GLW_SetSogramParameters(0.0, 10.0, 0.0, 0.0), noError);
        EXPECT_EQ(GLW_Configure(true, true), noError);
    }

    // A trace's steps leave their own record length behind.
    static void blockSettings()
    {
        EXPECT_EQ(IQBLK_SetIQBandwidth(kBandwidth), noError);
        EXPECT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    }

    double iqBlock()
    {
        blockSettings();
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        const double db = toneDb(readBlock());
        EXPECT_EQ(DEVICE_Stop(), noError);
        return db;
    }

    double iqStream()
    {
        EXPECT_EQ(IQSTREAM_SetAcqBandwidth(kBandwidth), noError);
        EXPECT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
        EXPECT_EQ(IQSTREAM_SetIQDataBufferSize(kLength), noError);
        EXPECT_EQ(IQSTREAM_Start(), noError);
        EXPECT_EQ(DEVICE_Run(), noError);
        std::uint32_t size = 0;
        EXPECT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
        std::vector<float> iq(2 * static_cast<std::size_t>(size));
        double db = std::nan("");
        // The second read: the first may hold the stream's start.
        for (int reads = 0, i = 0; reads < 2 && i < 20000; ++i) {
            int got = 0;
            IQSTREAM_CLIENTINFO info {};
            const ReturnStatus st = IQSTREAM_GetIQData(iq.data(), &got, &info);
            EXPECT_EQ(st, noError);
            if (st != noError)
                break;
            if (got > 0 && ++reads == 2)
                db = toneDb(std::vector<float>(iq.begin(), iq.begin() + 2 * got));
            else if (got == 0) {
                bool ready = false;
                IQSTREAM_WaitForIQDataReady(10, &ready);
            }
        }
        EXPECT_FALSE(std::isnan(db)) << "no IQ stream data";
        EXPECT_EQ(IQSTREAM_Stop(), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
        return db;
    }

    double sweptStep()
    {
        blockSettings();
        double freqs[1] = {centre_}, bws[1] = {kBandwidth};
        SweptIQConfigRecord record {1, 1, freqs, bws};
        EXPECT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&record))),
                  noError);
        EXPECT_EQ(DEVICE_Run(), noError);
        const double db = toneDb(readBlock());
        EXPECT_EQ(DEVICE_Stop(), noError);
        EXPECT_EQ(UseAutoStepping(false, 0), noError);
        return db;
    }

    // The trace's highest point within a few points of the tone.
    double spectrum(double span, int steps)
    {
        EXPECT_EQ(SPECTRUM_SetEnable(true), noError);
        Spectrum_Settings s {};
        EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = span;
        s.rbw = kRbw;
        s.traceLength = 801;
        s.window = SPECTRUM_WINDOW_FLATTOP;
        s.verticalUnit = SPECTRUM_UNIT_DBM;
        EXPECT_EQ(SPECTRUM_SetSettings(s), noError);
        EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
        EXPECT_EQ(SPECTRUM_AcquireTrace(), noError);
        bool ready = false;
        ReturnStatus st = noError;
        for (int i = 0; i < 300 && !ready && st == noError; ++i)
            st = SPECTRUM_WaitForTraceReady(100, &ready);
        EXPECT_EQ(st, noError);
        EXPECT_TRUE(ready) << steps << " step(s)";
        std::vector<float> t(801, -300.0f);
        std::uint32_t got = 0;
        EXPECT_EQ(SPECTRUM_GetTrace(0, 801, t.data(), &got), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
        EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
        if (got != 801 || s.actualFreqStepSize <= 0.0)
            return std::nan("");
        const double at = (centre_ + offset_ - s.actualStartFreq) / s.actualFreqStepSize;
        const auto reach = static_cast<std::ptrdiff_t>(std::ceil(2.0 * kRbw / s.actualFreqStepSize)) + 1;
        const auto mid = static_cast<std::ptrdiff_t>(std::lround(at));
        const auto lo = std::clamp<std::ptrdiff_t>(mid - reach, 0, 800);
        const auto hi = std::clamp<std::ptrdiff_t>(mid + reach, 0, 800);
        return *std::max_element(t.begin() + lo, t.begin() + hi + 1);
    }

    // The second frame of a run: the trace's peak, the level of the row its column's hits
    // centre on, and the newest spectrogram line's peak.
    GlwLevels glw()
    {
        GlwLevels out;
        EXPECT_EQ(GLW_SetEnable(true), noError);
        EXPECT_EQ(DEVICE_Run(), noError);
        GLW_FrameBuffer fb {};
        for (int frame = 0; frame < 2; ++frame) {
            bool ready = false;
            ReturnStatus st = noError;
            for (int i = 0; i < 300 && !ready && st == noError; ++i)
                st = GLW_WaitForDataReady(100, &ready);
            EXPECT_EQ(st, noError);
            EXPECT_TRUE(ready);
            if (!ready || GLW_GetFrameBuffer(&fb) != noError) {
                ADD_FAILURE() << "no GLW frame";
                break;
            }
            if (frame == 0) {
                EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
            }
        }
        if (fb.traces != nullptr && fb.traces[0] != nullptr && fb.bitmap != nullptr) {
            const float* t = fb.traces[0];
            const auto peak = static_cast<std::uint32_t>(std::max_element(t, t + fb.traceLength) - t);
            out.trace = t[peak];
            double hits = 0.0, rows = 0.0;
            for (std::uint32_t r = 0; r < fb.bitmapHeight; ++r) {
                const double h = fb.bitmap[r * fb.bitmapWidth + peak];
                hits += h;
                rows += h * r;
            }
            if (hits > 0.0)
                out.bitmap = top_ - rows / hits * (top_ - bottom_) / (fb.bitmapHeight - 1);
            std::int32_t lines = 0;
            EXPECT_EQ(GLW_GetSogramHiResLineCountLatest(&lines), noError);
            std::vector<std::int16_t> line(65536);
            std::int32_t count = 0;
            double ts = 0.0;
            if (lines > 0 && GLW_GetSogramHiResLine(line.data(), &count, lines - 1, &ts, 0,
                                                    static_cast<std::int32_t>(line.size())) == noError &&
                count > 0)
                out.line = *std::max_element(line.begin(), line.begin() + count) / 100.0;
        }
        EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
        EXPECT_EQ(GLW_SetEnable(false), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
        return out;
    }

    double centre_;
    bool steps_;
    double offset_ = 0.0;
    double top_ = 0.0, bottom_ = -150.0;
};

// A flat external table of `db` over the whole tuning range (count 0: cleared).
inline ReturnStatus setTable(double db, bool clear = false)
{
    static const double f[2] = {0.0, 50e9};
    const double m[2] = {db, db};
    ExternalCorrectionTable t {static_cast<std::uint8_t>(clear ? 0 : 1), clear ? 0 : 2, f, m};
    ExternalCorrectionTable off {0, 0, f, m};
    return SetExternalCorrectionTables(&t, &off, &off);
}

// One column: what it did, the shift the IQ block must show, the levels read.
struct Column {
    std::string name;
    double expected = 0.0;
    Levels levels {};
};

// Judges every column against the baseline: the IQ block shifts by the expected amount,
// every other path as the IQ block does. Prints the table of shifts.
inline void judge(const Levels& base, const std::vector<Column>& columns, double tolerance = 0.15)
{
    std::printf("%-20s", "shift (dB)");
    for (const Column& c : columns)
        std::printf(" %12.12s", c.name.c_str());
    std::printf("\n");
    for (std::size_t p = 0; p < kPathCount; ++p) {
        if (std::isnan(base[p]))
            continue;
        std::printf("%-20s", pathName(p));
        for (const Column& c : columns)
            std::printf(" %12.2f", c.levels[p] - base[p]);
        std::printf("\n");
    }
    for (const Column& c : columns) {
        const double block = c.levels[kIQBlock] - base[kIQBlock];
        EXPECT_NEAR(block, c.expected, tolerance) << "IQ block, " << c.name;
        for (std::size_t p = 0; p < kPathCount; ++p) {
            if (p == kIQBlock || std::isnan(base[p]))
                continue;
            EXPECT_NEAR(c.levels[p] - base[p], block, tolerance) << pathName(p) << ", " << c.name;
        }
    }
}

// What a family gives the table.
struct Rig {
    // A new connection whose channel correction is usable: its response flat, or not.
    std::function<void(bool flat)> connect;
    // Puts the tone a little above the centre of the digitised band now tuned.
    std::function<void()> placeTone;
    double centre = 1e9;
    // The IQ block's shift (dB) when the response is not flat, at the tone's offset (Hz).
    std::function<double(double offset)> notFlatShift;
};

// The rows and columns on one family: one connection for the corrections between runs,
// a new one for the gain set before the first run and one for the response not flat.
inline void runTable(const Rig& rig)
{
    PathReader reader(rig.centre, true);
    // gainFirst: the external gain is set before the connection's first run.
    auto start = [&](bool flat, double gainFirst) {
        rig.connect(flat);
        ASSERT_EQ(SetExternalGainIndB(gainFirst), noError);
        reader.configure();
        rig.placeTone();
        reader.locate();
    };
    std::vector<Column> columns;
    ASSERT_NO_FATAL_FAILURE(start(true, 0.0));
    const Levels base = reader.readAll();

    ASSERT_EQ(SetExternalGainIndB(10.0), noError);
    columns.push_back({"gain between", -10.0, reader.readAll()});
    ASSERT_EQ(setTable(6.0), noError);
    columns.push_back({"gain + table", -4.0, reader.readAll()});
    ASSERT_EQ(SetExternalGainIndB(0.0), noError);
    columns.push_back({"table", 6.0, reader.readAll()});
    ASSERT_EQ(setTable(0.0, true), noError);
    columns.push_back({"cleared", 0.0, reader.readAll()});

    ASSERT_NO_FATAL_FAILURE(start(true, 10.0));
    columns.push_back({"gain first", -10.0, reader.readAll()});

    ASSERT_NO_FATAL_FAILURE(start(false, 0.0));
    const double offset = reader.offset();
    columns.push_back({"not flat", rig.notFlatShift(offset), reader.readAll()});
    std::printf("tone %+.3f MHz from the centre\n", offset / 1e6);
    judge(base, columns);
}

}  // namespace kvx::test::correctionpaths
