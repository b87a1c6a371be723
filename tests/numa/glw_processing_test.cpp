// Persistence processing on synthetic IF samples: levels, bitmap rows, trace types,
// spectrogram lines, gain flatness, frame-buffer hand-out and the RBW range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "numa/GLwProcessing.hpp"

namespace {

using Numa::GLwProcessing;

constexpr double kFs = 112e6;
constexpr double kIF = 28e6;
constexpr double kPi = 3.14159265358979323846;
constexpr std::int32_t kWidth = 801;
constexpr std::int32_t kHeight = 201;  // 0.5 dB per row over 0 .. -100 dBm
constexpr std::int32_t kSpectra = 64;  // spectra of a test block

// Full-scale amplitude of a sine reading dBm (volts = samples at gain scaling 1).
double amplitudeOf(double dBm) { return std::sqrt(2.0 * 50.0 * std::pow(10.0, (dBm - 30.0) / 10.0)); }

struct Settings {
    std::int32_t passSamples, fftLength, fftStep;
    double binSpacing, interval;
    float coverage;
    double rbw;
    std::int32_t width, height, spectra;
    bool spectrum, sogram;
};

Settings settingsOf(const GLwProcessing& p)
{
    Settings s {};
    p.GetSettings(s.passSamples, s.fftLength, s.fftStep, s.binSpacing, s.interval, s.coverage, s.rbw, s.width, s.height,
                  s.spectra, s.spectrum, s.sogram);
    return s;
}

class GLwProcessingTest : public ::testing::Test {
protected:
    void SetUp() override { Setup(); }

    void Setup(std::uint32_t unit = 0, double top = 0.0, double bottom = -100.0, bool infinite = true,
               double persistence = 1.0, bool triggeredOnly = false)
    {
        p.SetFcenter(kIF);
        p.SetParameters(kFs, 10e6, 100e3, kWidth, kHeight, unit, top, bottom, infinite, persistence, triggeredOnly);
        p.Configure(true, true);
        s = settingsOf(p);
    }

    // Samples of a tone at IF frequency f whose level follows levels[] in equal parts
    // of the block (the phase runs on).
    std::vector<float> tone(double f, const std::vector<double>& levels, std::size_t n = 0)
    {
        if (n == 0)
            n = static_cast<std::size_t>((kSpectra - 1) * s.fftStep + s.fftLength);
        std::vector<float> x(n);
        for (std::size_t k = 0; k < n; ++k) {
            const double a = amplitudeOf(levels[k * levels.size() / n]);
            x[k] = static_cast<float>(a * std::sin(2.0 * kPi * f * static_cast<double>(k) / kFs + 0.3));
        }
        return x;
    }

    void apply(const std::vector<float>& x, std::uint64_t ticks = 0, bool trigger = false, std::uint32_t status = 0)
    {
        p.Apply(x.data(), static_cast<std::int64_t>(x.size()), ticks, trigger, 0.0, status);
    }

    // The bin frequency nearest kIF + offset: a tone there shows no scalloping.
    double onBin(double offset) const { return std::round((kIF + offset) / s.binSpacing) * s.binSpacing; }

    // Column of an IF frequency.
    static std::size_t columnOf(double f)
    {
        return static_cast<std::size_t>(std::lround((f - (kIF - 5e6)) / (10e6 / (kWidth - 1))));
    }

    GLwProcessing::FrameBuffer frame()
    {
        GLwProcessing::FrameBuffer fb;
        EXPECT_TRUE(p.GetFrameBuffer(fb));
        return fb;
    }

    GLwProcessing p;
    Settings s {};
};

TEST_F(GLwProcessingTest, ToneShowsAtItsFrequencyAndLevelWithinTheScalloping)
{
    struct Case {
        double offset, dBm;
        std::uint32_t unit;
        double top, bottom;
    };
    const Case cases[] = {
        {0.0, -20.0, 0, 0.0, -100.0},    {1.2345e6, -35.0, 0, 0.0, -100.0},
        {-4.1e6, -10.0, 0, 0.0, -100.0}, {2.77e6, -20.0, 4, 60.0, -40.0},  // dBmV
        {-0.5e6, -20.0, 1, 1e-4, 0.0},  // W
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Setup(c.unit, c.top, c.bottom);
        const double f = kIF + c.offset;
        apply(tone(f, {c.dBm}));
        const auto fb = frame();
        ASSERT_NE(fb.traces[0], nullptr);
        const float* t = fb.traces[0];
        const auto peak = static_cast<std::size_t>(std::max_element(t, t + kWidth) - t);
        // Within half a bin of the tone (points are denser than bins here).
        const double halfBin = 0.5 * s.binSpacing / (10e6 / (kWidth - 1));
        EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(columnOf(f)), halfBin + 1.0);
        double expected = c.dBm;
        double got = t[peak];
        if (c.unit == 4)
            expected += 10.0 * std::log10(50.0) + 30.0;
        if (c.unit == 1)
            got = 10.0 * std::log10(got) + 30.0;
        EXPECT_LE(got, expected + 0.05);
        EXPECT_GE(got, expected - GLwProcessing::kWindowScallopingdB - 0.05);
        EXPECT_EQ(fb.verticalUnit, c.unit);
        p.FinishFrameBuffer();
    }
}

TEST_F(GLwProcessingTest, ToneSwitchingBetweenTwoLevelsFillsTwoRowsInProportion)
{
    // A tone on a bin: no scalloping. A quarter of the block at -20 dBm, the rest at -60.
    const double f = onBin(50 * s.binSpacing);
    const auto x = tone(f, {-20.0, -60.0, -60.0, -60.0});
    apply(x);
    const auto fb = frame();
    const std::size_t col = columnOf(f);
    auto hitsNear = [&](double dBm) {
        const int row = static_cast<int>(std::lround(-dBm * 2.0));
        double sum = 0.0;
        for (int r = row - 2; r <= row + 2; ++r)
            sum += fb.bitmap[static_cast<std::size_t>(r) * kWidth + col];
        return sum;
    };
    const double spectra = static_cast<double>(fb.fftCount);
    EXPECT_NEAR(hitsNear(-20.0) / spectra, 0.25, 2.0 / spectra);
    EXPECT_NEAR(hitsNear(-60.0) / spectra, 0.75, 2.0 / spectra);
    // Every spectrum puts one hit in every column.
    double column = 0.0;
    for (int r = 0; r < kHeight; ++r)
        column += fb.bitmap[static_cast<std::size_t>(r) * kWidth + col];
    EXPECT_DOUBLE_EQ(column, spectra);
}

TEST_F(GLwProcessingTest, TraceTypesBehaveAsDocumented)
{
    const double f = onBin(60 * s.binSpacing);
    const std::size_t col = columnOf(f);
    // Three passes; each holds its first level for a quarter, the second for the rest.
    const std::vector<std::vector<double>> passes = {
        {-30.0, -40.0, -40.0, -40.0}, {-10.0, -50.0, -50.0, -50.0}, {-25.0, -35.0, -35.0, -35.0}};
    auto mean = [](double a, double b) {
        return 10.0 * std::log10(0.25 * std::pow(10.0, a / 10.0) + 0.75 * std::pow(10.0, b / 10.0));
    };
    struct Case {
        std::uint32_t type;
        double expected;
    };
    const Case cases[] = {
        {GLwProcessing::kTraceNormal, -35.0},  {GLwProcessing::kTraceMax, -25.0},
        {GLwProcessing::kTraceMin, -35.0},     {GLwProcessing::kTraceAverage, mean(-25.0, -35.0)},
        {GLwProcessing::kTraceMaxHold, -10.0}, {GLwProcessing::kTraceMinHold, -50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        p.SetSpectrumTraceType(1, c.type);
        for (const auto& levels : passes)
            apply(tone(f, levels));
        const auto fb = frame();
        ASSERT_NE(fb.traces[1], nullptr);
        EXPECT_NEAR(fb.traces[1][col], c.expected, 0.3);
        p.FinishFrameBuffer();
    }
    p.SetSpectrumTraceType(1, GLwProcessing::kTraceOff);
    apply(tone(f, {-20.0}));
    EXPECT_EQ(frame().traces[1], nullptr);
}

TEST_F(GLwProcessingTest, SpectrogramLinesAdvancePerPassWithTimeStampsAndTriggerFlags)
{
    p.SetSogramParameters(0.0, 4.0, 0.0, 0.0);
    const double f = kIF + 1e6;
    const std::uint64_t ticks[] = {1000, 1000 + 11200000, 1000 + 22400000, 1000 + 33600000, 1000 + 44800000};
    const bool trig[] = {false, true, false, true, false};
    const auto x = tone(f, {-30.0});
    apply(x, ticks[0], trig[0]);
    EXPECT_EQ(frame().sogramLineCount, 1u);
    EXPECT_EQ(p.GetSogramHiResLineCountWithLatestFrame(), 1);
    p.FinishFrameBuffer();
    for (int i = 1; i < 5; ++i)
        apply(x, ticks[i], trig[i]);
    const auto fb = frame();
    // Four lines held: passes 1 to 4, oldest first.
    ASSERT_EQ(p.GetSogramHiResLineCountWithLatestFrame(), 4);
    EXPECT_EQ(fb.sogramNewLines, 4u);  // since the buffer handed out before
    EXPECT_EQ(fb.sogramLinesTotal, 5u);
    EXPECT_EQ(fb.sogramFirstTimestamp, ticks[1]);
    EXPECT_EQ(fb.sogramLastTimestamp, ticks[4]);
    EXPECT_EQ(fb.sogramTriggeredLines, 2u);
    std::int32_t points = 0, kept = 0;
    double spacing = 0.0, interval = 0.0, first = 0.0;
    std::uint32_t type = 0;
    bool on = false;
    p.GetSogramSettings(points, kept, spacing, interval, first, type, on);
    EXPECT_TRUE(on);
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(static_cast<std::uint32_t>(points), fb.sogramLinePoints);
    for (int line = 0; line < 4; ++line) {
        SCOPED_TRACE(line);
        EXPECT_DOUBLE_EQ(p.GetSogramHiResLineTimestamp(line), static_cast<double>(ticks[line + 1]) / 112e6);
        EXPECT_EQ(p.GetSogramHiResLineTriggered(line), trig[line + 1]);
        Numa::VecInt16 values;
        double ts = 0.0;
        p.GetSogramHiResLine(values, line, ts, 0, 0);
        ASSERT_EQ(values.GetSize(), static_cast<std::size_t>(points));
        const auto peak = std::max_element(values.GetPtr(), values.GetPtr() + points) - values.GetPtr();
        EXPECT_NEAR(first + static_cast<double>(peak) * spacing, 1e6, spacing);
        EXPECT_NEAR(values[static_cast<std::size_t>(peak)] / 100.0, -30.0, 0.9);
    }
    // Part of a line; lines outside the frame read empty.
    Numa::VecInt16 part;
    double ts = 0.0;
    p.GetSogramHiResLine(part, 0, ts, 10, 5);
    EXPECT_EQ(part.GetSize(), 5u);
    p.GetSogramHiResLine(part, 4, ts, 0, 0);
    EXPECT_EQ(part.GetSize(), 0u);
    EXPECT_EQ(p.GetSogramHiResLineTimestamp(-1), 0.0);

    // Lines of a set interval: groups of spectra, stamped at their interval's start on the
    // stamp clock.
    p.SetSogramParameters(4.0 * s.fftStep / kFs, 100.0, 0.0, 0.0);
    p.FinishFrameBuffer();
    apply(x, 40 * static_cast<std::uint64_t>(s.fftStep), true);
    frame();
    const int perPass = kSpectra / 4;
    ASSERT_EQ(p.GetSogramHiResLineCountWithLatestFrame(), perPass);
    for (int line = 0; line < perPass; ++line)
        EXPECT_NEAR(p.GetSogramHiResLineTimestamp(line), (40.0 + 4.0 * line) * s.fftStep / 112e6, 1e-12);
}

// Lines of an interval longer than a block: the spectra of three contiguous blocks go into
// one line stamped at the interval's start; a tone in the middle block only shows at its
// level in a peak line and at a third of its power in an average line; blocks coming
// further apart than the interval give one line each, on the interval grid.
TEST_F(GLwProcessingTest, LinesCombineEveryBlockStampedWithinTheirInterval)
{
    const double f = onBin(1.5e6);
    const auto quiet = tone(f, {-300.0});
    const auto loud = tone(f, {-30.0});
    const auto blockTicks = static_cast<std::uint64_t>(quiet.size());  // ticks are samples here
    const double interval = 3.0 * static_cast<double>(blockTicks) / kFs;
    for (const std::uint32_t type : {GLwProcessing::kTraceMax, GLwProcessing::kTraceAverage}) {
        SCOPED_TRACE(type);
        p.SetSogramTraceType(type);
        p.SetSogramParameters(interval, 100.0, 0.0, 0.0);
        const std::uint64_t t0 = 30 * blockTicks;  // on the interval grid
        for (int round = 0; round < 2; ++round) {
            apply(quiet, t0 + (3 * round) * blockTicks);
            apply(loud, t0 + (3 * round + 1) * blockTicks, round == 0);
            apply(quiet, t0 + (3 * round + 2) * blockTicks);
        }
        const auto fb = frame();
        p.FinishFrameBuffer();
        ASSERT_EQ(fb.sogramLinesTotal, 2u);
        std::int32_t points = 0, kept = 0;
        double spacing = 0.0, setInterval = 0.0, first = 0.0;
        std::uint32_t t = 0;
        bool on = false;
        p.GetSogramSettings(points, kept, spacing, setInterval, first, t, on);
        EXPECT_DOUBLE_EQ(setInterval, interval);
        const auto bin = static_cast<std::size_t>(std::lround((f - kIF - first) / spacing));
        const double expected = type == GLwProcessing::kTraceMax ? -30.0 : -30.0 - 10.0 * std::log10(3.0);
        for (int line = 0; line < 2; ++line) {
            Numa::VecInt16 v;
            double ts = 0.0;
            p.GetSogramHiResLine(v, line, ts, 0, 0);
            ASSERT_EQ(v.GetSize(), static_cast<std::size_t>(points));
            EXPECT_NEAR(ts * kFs, static_cast<double>(t0 + 3 * line * blockTicks), 1.0);
            EXPECT_NEAR(v[bin] / 100.0, expected, 0.3);
            EXPECT_EQ(p.GetSogramHiResLineTriggered(line), line == 0);
        }
    }

    // Blocks of half an interval, five intervals apart and a quarter into one: a line
    // each, stamped at its interval's start.
    p.SetSogramTraceType(GLwProcessing::kTraceMax);
    p.SetSogramParameters(interval * 2.0 / 3.0, 100.0, 0.0, 0.0);
    const double step = 2.0 * static_cast<double>(blockTicks);
    for (int i = 0; i < 4; ++i)
        apply(loud, static_cast<std::uint64_t>(std::llround((10.25 + 5.0 * i) * step)));
    frame();
    ASSERT_EQ(p.GetSogramHiResLineCountWithLatestFrame(), 3);  // the fourth waits for its interval's end
    for (int line = 0; line < 3; ++line)
        EXPECT_NEAR(p.GetSogramHiResLineTimestamp(line) * kFs, (10.0 + 5.0 * line) * step, 1.0);
}

// One line a pass holds the spectra the bitmap and traces take: a tone only in the samples
// past the pass's spectraPerPass spectra is not in it. Lines of an interval take every
// spectrum, the tone's too.
TEST_F(GLwProcessingTest, ALineAPassHoldsThePassesOwnSpectra)
{
    const double f = onBin(1.5e6);
    // The first half quiet up to the end of the pass's spectra, then the tone.
    const auto x = tone(f, {-300.0, -30.0}, 2 * static_cast<std::size_t>(s.passSamples));
    p.SetSogramTraceType(GLwProcessing::kTraceMax);
    std::int32_t points = 0, kept = 0;
    double spacing = 0.0, interval = 0.0, first = 0.0;
    std::uint32_t type = 0;
    bool on = false;
    for (const double lineInterval : {0.0, 1.0}) {
        SCOPED_TRACE(lineInterval);
        p.SetSogramParameters(lineInterval, 10.0, 0.0, 0.0);
        p.GetSogramSettings(points, kept, spacing, interval, first, type, on);
        apply(x, 0);
        apply(x, static_cast<std::uint64_t>(2.0 * kFs));  // ends an interval's line
        frame();
        ASSERT_GE(p.GetSogramHiResLineCountWithLatestFrame(), 1);
        Numa::VecInt16 v;
        double ts = 0.0;
        p.GetSogramHiResLine(v, 0, ts, 0, 0);
        ASSERT_EQ(v.GetSize(), static_cast<std::size_t>(points));
        EXPECT_EQ(ts, 0.0);
        const auto bin = static_cast<std::size_t>(std::lround((f - kIF - first) / spacing));
        if (lineInterval == 0.0)
            EXPECT_LT(v[bin] / 100.0, -150.0);
        else
            EXPECT_NEAR(v[bin] / 100.0, -30.0, 0.3);
        p.FinishFrameBuffer();
    }
}

// A replay's turn steps the stamps back into the open line's interval: the line ends there,
// so a recording shorter than the interval gives a line a turn, each stamped at the
// interval's start and holding only its turn's spectra.
TEST_F(GLwProcessingTest, ATurnOfTheStampsEndsTheOpenLine)
{
    const double f = onBin(1.5e6);
    const auto loud = tone(f, {-30.0});
    const auto quiet = tone(f, {-300.0});
    p.SetSogramTraceType(GLwProcessing::kTraceMax);
    p.SetSogramParameters(0.3, 10.0, 0.0, 0.0);
    const auto t0 = static_cast<std::uint64_t>(0.16 * kFs);  // well inside interval 0
    // Three turns of a recording of two blocks; the first turn loud.
    for (int turn = 0; turn < 3; ++turn) {
        apply(turn == 0 ? loud : quiet, t0);
        apply(quiet, t0 + quiet.size());
    }
    const auto fb = frame();
    ASSERT_EQ(fb.sogramLinesTotal, 2u);  // the third turn's line is still open
    std::int32_t points = 0, kept = 0;
    double spacing = 0.0, interval = 0.0, first = 0.0;
    std::uint32_t type = 0;
    bool on = false;
    p.GetSogramSettings(points, kept, spacing, interval, first, type, on);
    const auto bin = static_cast<std::size_t>(std::lround((f - kIF - first) / spacing));
    for (int line = 0; line < 2; ++line) {
        SCOPED_TRACE(line);
        Numa::VecInt16 v;
        double ts = 0.0;
        p.GetSogramHiResLine(v, line, ts, 0, 0);
        ASSERT_EQ(v.GetSize(), static_cast<std::size_t>(points));
        EXPECT_EQ(ts, 0.0);
        if (line == 0)
            EXPECT_NEAR(v[bin] / 100.0, -30.0, 0.3);
        else
            EXPECT_LT(v[bin] / 100.0, -150.0);
    }
}

// The flatness vector is a power ratio per trace point (10 log10 of it in dB); the gain
// scaling is volts per sample (20 log10). A spectrogram line bin takes the flatness of its
// place on the trace grid, so line and trace agree.
TEST_F(GLwProcessingTest, GainScalingAndFlatnessPowerRatioScaleTracePointsAndLines)
{
    const double f = onBin(-70 * s.binSpacing);
    const std::size_t col = columnOf(f);
    std::int32_t points = 0, kept = 0;
    double spacing = 0.0, interval = 0.0, first = 0.0;
    std::uint32_t type = 0;
    bool on = false;
    p.GetSogramSettings(points, kept, spacing, interval, first, type, on);
    const auto bin = static_cast<std::int32_t>(std::lround((f - kIF - first) / spacing));
    const auto binAway = static_cast<std::int32_t>(std::lround((f + 50 * 10e6 / (kWidth - 1) - kIF - first) / spacing));
    ASSERT_TRUE(on);
    ASSERT_GE(bin, 0);
    ASSERT_LT(binAway, points);
    auto lineAt = [&](std::int32_t b) {
        Numa::VecInt16 v;
        double ts = 0.0;
        p.GetSogramHiResLine(v, p.GetSogramHiResLineCountWithLatestFrame() - 1, ts, b, 1);
        EXPECT_EQ(v.GetSize(), 1u);
        return v.GetSize() == 1 ? v[0] / 100.0 : 0.0;
    };
    const auto x = tone(f, {-40.0});
    apply(x);
    const auto fb0 = frame();
    const float plain = fb0.traces[0][col];
    const float plainAway = fb0.traces[0][col + 50];
    const double linePlain = lineAt(bin), linePlainAway = lineAt(binAway);
    p.FinishFrameBuffer();

    struct Case {
        double gain;
        std::vector<double> flat;
        double deltadB;
    };
    std::vector<double> three(kWidth, 1.0);
    for (std::size_t i = col - 3; i <= col + 3; ++i)
        three[i] = 3.0;
    const Case cases[] = {
        {2.0, std::vector<double>(kWidth, 1.0), 20.0 * std::log10(2.0)},
        {1.0, three, 10.0 * std::log10(3.0)},
        {0.5, three, 10.0 * std::log10(3.0) + 20.0 * std::log10(0.5)},
        {1.0, std::vector<double>(10, 3.0), 0.0},  // not the trace's length: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deltadB);
        Numa::VecReal64 v(c.flat.size());
        std::copy(c.flat.begin(), c.flat.end(), v.GetPtr());
        p.UpdateSignalPathGainFlatness(c.gain, v);
        apply(x);
        const auto fb = frame();
        EXPECT_NEAR(fb.traces[0][col] - plain, c.deltadB, 0.01);
        EXPECT_NEAR(lineAt(bin) - linePlain, c.deltadB, 0.02);  // hundredths of a dB
        // Points outside the corrected run keep the plain gain scaling.
        EXPECT_NEAR(fb.traces[0][col + 50] - plainAway, 20.0 * std::log10(c.gain), 0.01);
        EXPECT_NEAR(lineAt(binAway) - linePlainAway, 20.0 * std::log10(c.gain), 0.02);
        p.FinishFrameBuffer();
    }
}

TEST_F(GLwProcessingTest, FrameBufferStaysUnchangedWhileHeld)
{
    EXPECT_FALSE(p.IsFrameBufferAvailable());
    GLwProcessing::FrameBuffer none;
    EXPECT_FALSE(p.GetFrameBuffer(none));
    const auto x = tone(kIF, {-20.0});
    apply(x, 100, false, 0x4);
    EXPECT_TRUE(p.IsFrameBufferAvailable());
    const auto fb = frame();
    EXPECT_FALSE(p.IsFrameBufferAvailable());
    EXPECT_EQ(fb.frameNumber, 1u);
    EXPECT_EQ(fb.passCount, 1u);
    EXPECT_EQ(fb.timestamp, 100u);
    EXPECT_EQ(fb.status, 0x4u);
    EXPECT_EQ(fb.bitmapWidth, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(fb.bitmapHeight, static_cast<std::uint32_t>(kHeight));
    const std::vector<float> copy(fb.bitmap, fb.bitmap + kWidth * kHeight);
    const float traceValue = fb.traces[0][400];

    // Passes while held are folded into the next buffer.
    apply(tone(kIF, {-5.0}), 200, true, 0x1);
    apply(tone(kIF, {-5.0}), 300, false, 0x2);
    EXPECT_FALSE(p.IsFrameBufferAvailable());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), fb.bitmap));
    EXPECT_EQ(fb.traces[0][400], traceValue);
    p.FinishFrameBuffer();
    apply(x, 400, false, 0x8);
    const auto next = frame();
    EXPECT_EQ(next.frameNumber, 2u);
    EXPECT_EQ(next.passCount, 3u);
    EXPECT_TRUE(next.triggered);
    EXPECT_EQ(next.status, 0x1u | 0x2u | 0x8u);
    EXPECT_EQ(next.fftCountTotal, 4u * kSpectra);
    std::uint64_t frames = 0, passes = 0;
    p.GetFrameInfo(frames, passes);
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(passes, 4u);

    p.ResetGLw();
    p.GetFrameInfo(frames, passes);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(passes, 0u);
    EXPECT_FALSE(p.IsFrameBufferAvailable());
}

TEST_F(GLwProcessingTest, PersistenceDecaysOlderHitsAndTriggeredOnlySkipsUntriggeredPasses)
{
    Setup(0, 0.0, -100.0, false, 0.1);
    const auto x = tone(kIF, {-20.0});
    apply(x, 0);
    apply(x, 11200000);  // 0.1 s later: the first pass's hits weigh 1/e
    auto fb = frame();
    const std::size_t col = columnOf(kIF + 2e6);
    double column = 0.0;
    for (int r = 0; r < kHeight; ++r)
        column += fb.bitmap[static_cast<std::size_t>(r) * kWidth + col];
    EXPECT_NEAR(column, kSpectra * (1.0 + std::exp(-1.0)), 1e-3 * kSpectra);
    p.FinishFrameBuffer();

    Setup(0, 0.0, -100.0, true, 1.0, true);
    apply(x, 0, false);
    EXPECT_FALSE(p.IsFrameBufferAvailable());
    apply(x, 100, true);
    fb = frame();
    EXPECT_EQ(fb.fftCountTotal, static_cast<std::uint64_t>(kSpectra));
    std::uint64_t frames = 0, passes = 0;
    p.GetFrameInfo(frames, passes);
    EXPECT_EQ(passes, 2u);
}

TEST_F(GLwProcessingTest, SettingsFollowTheParametersAndAreClamped)
{
    EXPECT_EQ(s.passSamples, (s.spectra - 1) * s.fftStep + s.fftLength);
    EXPECT_EQ(s.fftStep * 2, s.fftLength);
    EXPECT_LE(s.rbw, 100e3);
    EXPECT_NEAR(s.binSpacing, kFs / s.fftLength, 1e-9);
    EXPECT_GE(s.interval, GLwProcessing::kMinInterval);
    EXPECT_DOUBLE_EQ(s.interval, p.GetDynamicFFtInterval());
    EXPECT_GT(s.coverage, 0.0f);
    EXPECT_LE(s.coverage, 1.0f);
    EXPECT_TRUE(s.spectrum);
    EXPECT_TRUE(s.sogram);

    p.SetParameters(kFs, 1e9, -5.0, 0, 1 << 30, 99, NAN, INFINITY, false, NAN, false);
    const Settings c = settingsOf(p);
    EXPECT_EQ(c.width, 2);
    EXPECT_EQ(c.height, 10001);
    double lo = 0.0, hi = 0.0;
    GLwProcessing::FindRBWRange(kFs, GLwProcessing::kMaxSpan, lo, hi);
    EXPECT_NEAR(c.rbw, lo, lo * 0.1);
    std::int32_t count = 0;
    double first = 0.0, last = 0.0, step = 0.0;
    p.GetFreqSettings(count, first, last, step);
    EXPECT_EQ(count, 2);
    EXPECT_DOUBLE_EQ(last - first, GLwProcessing::kMaxSpan);
    // Still processes.
    p.Configure(true, false);
    std::vector<float> noise(static_cast<std::size_t>(c.passSamples), 0.01f);
    apply(noise);
    EXPECT_TRUE(p.IsFrameBufferAvailable());
}

TEST(GLwRBWRange, IsMonotoneInSpan)
{
    double lastMin = 0.0, lastMax = 0.0;
    for (double span = 100.0; span <= 60e6; span *= 1.3) {
        double lo = 0.0, hi = 0.0;
        GLwProcessing::FindRBWRange(kFs, span, lo, hi);
        EXPECT_GT(lo, 0.0);
        EXPECT_LE(lo, hi);
        EXPECT_GE(lo, lastMin);
        EXPECT_GE(hi, lastMax);
        lastMin = lo;
        lastMax = hi;
    }
}

}  // namespace
