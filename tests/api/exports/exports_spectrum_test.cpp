// The SPECTRUM_ exports: the connection check, null pointers and trace indices, settings
// and trace types through the C records, and traces of the emulated instrument's tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <sched.h>

#include "api/connection/cDataManager.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel500.hpp"
#include "kvx_api.h"
#include "kvx_options.h"
#include "tests/support/instruments.hpp"
#include "tests/support/test_root.hpp"

namespace {

// Waits for the trace under way, 100 ms at a time, until it is ready, a wait fails or the
// tries are spent; the last wait's status.
ReturnStatus waitForTrace(bool& ready, int tries = 600)
{
    ready = false;
    ReturnStatus st = noError;
    for (int i = 0; i < tries && !ready && st == noError; ++i)
        st = SPECTRUM_WaitForTraceReady(100, &ready);
    return st;
}

struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

class SpectrumExports : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    static Spectrum_Settings settingsOf(double span, double rbw, int32_t length)
    {
        Spectrum_Settings s;
        std::memset(&s, 0, sizeof s);
        EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = span;
        s.rbw = rbw;
        s.traceLength = length;
        return s;
    }

    // A trace of span through the exports; start frequency and point spacing out.
    static std::vector<float> acquireTrace(double span, double rbw, double* start, double* step)
    {
        EXPECT_EQ(SPECTRUM_SetEnable(true), noError);
        EXPECT_EQ(SPECTRUM_SetSettings(settingsOf(span, rbw, 801)), noError);
        Spectrum_Settings s;
        EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
        *start = s.actualStartFreq;
        *step = s.actualFreqStepSize;
        EXPECT_EQ(SPECTRUM_AcquireTrace(), noError);
        bool ready = false;
        const ReturnStatus st = waitForTrace(ready, 200);
        EXPECT_EQ(st, noError);
        EXPECT_TRUE(ready);
        std::vector<float> trace(801);
        uint32_t n = 0;
        EXPECT_EQ(SPECTRUM_GetTrace(0, 801, trace.data(), &n), noError);
        EXPECT_EQ(n, 801u);
        trace.resize(n);
        EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
        return trace;
    }

    kvx::test::ScopedRoot root_;
};

TEST_F(SpectrumExports, Answer101WithoutConnection)
{
    bool b = false;
    uint32_t u = 0;
    float f[4] = {};
    Spectrum_Settings s {};
    Spectrum_Limits l {};
    Spectrum_TraceInfo ti {};
    const Named calls[] = {
        {"SPECTRUM_SetEnable", [] { return SPECTRUM_SetEnable(true); }},
        {"SPECTRUM_GetEnable", [&] { return SPECTRUM_GetEnable(&b); }},
        {"SPECTRUM_SetDefault", [] { return SPECTRUM_SetDefault(); }},
        {"SPECTRUM_SetSettings", [&] { return SPECTRUM_SetSettings(s); }},
        {"SPECTRUM_GetSettings", [&] { return SPECTRUM_GetSettings(&s); }},
        {"SPECTRUM_SetTraceType", [] { return SPECTRUM_SetTraceType(0, true, 0); }},
        {"SPECTRUM_GetTraceType", [&] { return SPECTRUM_GetTraceType(0, &b, &u); }},
        {"SPECTRUM_GetLimits", [&] { return SPECTRUM_GetLimits(&l); }},
        {"SPECTRUM_AcquireTrace", [] { return SPECTRUM_AcquireTrace(); }},
        {"SPECTRUM_WaitForTraceReady", [&] { return SPECTRUM_WaitForTraceReady(0, &b); }},
        {"SPECTRUM_WaitForDataReady", [&] { return SPECTRUM_WaitForDataReady(0, &b); }},
        {"SPECTRUM_GetTrace", [&] { return SPECTRUM_GetTrace(0, 4, f, &u); }},
        {"SPECTRUM_GetTraceInfo", [&] { return SPECTRUM_GetTraceInfo(&ti); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
}

TEST_F(SpectrumExports, NullPointersAndTraceIndicesAnswer302)
{
    ASSERT_EQ(SetSimMode(), noError);
    bool b = false;
    uint32_t u = 0;
    float f[4] = {};
    const Named calls[] = {
        {"SPECTRUM_GetEnable", [] { return SPECTRUM_GetEnable(nullptr); }},
        {"SPECTRUM_GetSettings", [] { return SPECTRUM_GetSettings(nullptr); }},
        {"SPECTRUM_GetTraceType enable", [&] { return SPECTRUM_GetTraceType(0, nullptr, &u); }},
        {"SPECTRUM_GetTraceType detector", [&] { return SPECTRUM_GetTraceType(0, &b, nullptr); }},
        {"SPECTRUM_GetTraceType index 3", [&] { return SPECTRUM_GetTraceType(3, &b, &u); }},
        {"SPECTRUM_GetTraceType index -1", [&] { return SPECTRUM_GetTraceType(-1, &b, &u); }},
        {"SPECTRUM_SetTraceType index 3", [] { return SPECTRUM_SetTraceType(3, true, 0); }},
        {"SPECTRUM_SetTraceType index -1", [] { return SPECTRUM_SetTraceType(-1, true, 0); }},
        {"SPECTRUM_GetLimits", [] { return SPECTRUM_GetLimits(nullptr); }},
        {"SPECTRUM_WaitForTraceReady", [] { return SPECTRUM_WaitForTraceReady(0, nullptr); }},
        {"SPECTRUM_GetTrace data", [&] { return SPECTRUM_GetTrace(0, 4, nullptr, &u); }},
        {"SPECTRUM_GetTrace count", [&] { return SPECTRUM_GetTrace(0, 4, f, nullptr); }},
        {"SPECTRUM_GetTrace no room", [&] { return SPECTRUM_GetTrace(0, 0, f, &u); }},
        {"SPECTRUM_GetTrace index 3", [&] { return SPECTRUM_GetTrace(3, 4, f, &u); }},
        {"SPECTRUM_GetTrace index max", [&] { return SPECTRUM_GetTrace(0xFFFFFFFFu, 4, f, &u); }},
        {"SPECTRUM_GetTraceInfo", [] { return SPECTRUM_GetTraceInfo(nullptr); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
}

TEST_F(SpectrumExports, DefaultsLimitsAndTraceTypes)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(SPECTRUM_SetTraceType(0, false, 2), noError);
    ASSERT_EQ(SPECTRUM_SetTraceType(2, true, 3), noError);
    ASSERT_EQ(SPECTRUM_SetDefault(), noError);
    const struct {
        int32_t trace;
        bool enabled;
        uint32_t detector;
    } expected[] = {{0, true, 0}, {1, false, 1}, {2, false, 2}};
    for (const auto& e : expected) {
        bool on = !e.enabled;
        uint32_t det = 99;
        ASSERT_EQ(SPECTRUM_GetTraceType(e.trace, &on, &det), noError);
        EXPECT_EQ(on, e.enabled) << e.trace;
        EXPECT_EQ(det, e.detector) << e.trace;
    }

    Spectrum_Settings s;
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    EXPECT_EQ(s.span, 40e6);
    EXPECT_EQ(s.rbw, 300e3);
    EXPECT_FALSE(s.enableVBW);
    EXPECT_EQ(s.vbw, 300e3);
    EXPECT_EQ(s.traceLength, 801);
    EXPECT_EQ(s.window, SPECTRUM_WINDOW_TRIANGULAR);
    EXPECT_EQ(s.verticalUnit, SPECTRUM_UNIT_DBM);
    double cf = 0;
    ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
    EXPECT_DOUBLE_EQ(s.actualStartFreq, cf - 20e6);
    EXPECT_DOUBLE_EQ(s.actualStopFreq, cf + 20e6);
    EXPECT_DOUBLE_EQ(s.actualFreqStepSize, 50e3);
    EXPECT_GT(s.actualRBW, 0.0);
    EXPECT_LE(s.actualRBW, 300e3);
    EXPECT_GT(s.actualNumIQSamples, 0u);

    Spectrum_Limits l;
    ASSERT_EQ(SPECTRUM_GetLimits(&l), noError);
    double maxCf = 0;
    ASSERT_EQ(CONFIG_GetMaxCenterFreq(&maxCf), noError);
    EXPECT_EQ(l.maxSpan, maxCf);
    EXPECT_EQ(l.minSpan, 1000.0);
    EXPECT_EQ(l.maxRBW, 1e7);
    EXPECT_EQ(l.minRBW, 10.0);
    EXPECT_EQ(l.maxVBW, 1e7);
    EXPECT_EQ(l.minVBW, 1.0);
    EXPECT_EQ(l.maxTraceLength, 64001);
    EXPECT_EQ(l.minTraceLength, 801);
}

TEST_F(SpectrumExports, SettingsChecksThroughTheRecord)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    const struct {
        double span, rbw;
        int32_t length;
        ReturnStatus expected;
    } cases[] = {{10e6, 10e3, 1001, noError},
                 {999, 10, 801, errorParameter},
                 {10e6, 10e3, 802, errorParameterTraceLength},
                 {10e6, 10e3, 64003, errorParameterTraceLength},
                 {1e5, 2e5, 801, static_cast<ReturnStatus>(1103)},
                 {2.1e9, 1e6, 801, static_cast<ReturnStatus>(1104)}};
    for (const auto& c : cases)
        EXPECT_EQ(SPECTRUM_SetSettings(settingsOf(c.span, c.rbw, c.length)), c.expected) << c.span << " " << c.length;
    Spectrum_Settings s;
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    EXPECT_EQ(s.span, 10e6);
    EXPECT_EQ(s.traceLength, 1001);

    // The video-bandwidth flag is taken as the byte the client stored.
    Spectrum_Settings v = settingsOf(10e6, 10e3, 1001);
    v.vbw = 0.5;  // below the minimum: refused only while the flag is on
    const unsigned char two = 2;
    std::memcpy(reinterpret_cast<unsigned char*>(&v) + offsetof(Spectrum_Settings, enableVBW), &two, 1);
    EXPECT_EQ(SPECTRUM_SetSettings(v), errorParameter);
    v.enableVBW = false;
    EXPECT_EQ(SPECTRUM_SetSettings(v), noError);
}

// An unknown vertical unit would give a trace of zeros: 302, and the settings stay as they
// were. Unknown windows and detectors are kept and measure as the first of their codes.
TEST_F(SpectrumExports, AnUnknownUnitIsRefusedAndTheSettingsKept)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    Spectrum_Settings held = settingsOf(10e6, 10e3, 1001);
    held.verticalUnit = SPECTRUM_UNIT_VOLT;
    held.window = SPECTRUM_WINDOW_HANN;
    ASSERT_EQ(SPECTRUM_SetSettings(held), noError);
    const struct {
        int32_t unit, window;
        ReturnStatus expected;
    } cases[] = {
        {-3, SPECTRUM_WINDOW_FLATTOP, errorParameter},
        {-1, SPECTRUM_WINDOW_FLATTOP, errorParameter},
        {5, SPECTRUM_WINDOW_FLATTOP, errorParameter},
        {9, SPECTRUM_WINDOW_FLATTOP, errorParameter},
        {INT32_MIN, SPECTRUM_WINDOW_FLATTOP, errorParameter},
        {SPECTRUM_UNIT_DBMV, 9, noError},
        {SPECTRUM_UNIT_DBM, -1, noError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        Spectrum_Settings next = settingsOf(20e6, 20e3, 801);
        next.verticalUnit = c.unit;
        next.window = c.window;
        EXPECT_EQ(SPECTRUM_SetSettings(next), c.expected);
        Spectrum_Settings now;
        ASSERT_EQ(SPECTRUM_GetSettings(&now), noError);
        const Spectrum_Settings& want = c.expected == noError ? next : held;
        EXPECT_EQ(now.span, want.span);
        EXPECT_EQ(now.rbw, want.rbw);
        EXPECT_EQ(now.traceLength, want.traceLength);
        EXPECT_EQ(now.window, want.window);
        EXPECT_EQ(now.verticalUnit, want.verticalUnit);
        ASSERT_EQ(SPECTRUM_SetSettings(held), noError);
    }
}

TEST_F(SpectrumExports, WaitWhileDisabledAnswers1102)
{
    ASSERT_EQ(SetSimMode(), noError);
    bool on = true;
    ASSERT_EQ(SPECTRUM_GetEnable(&on), noError);
    EXPECT_FALSE(on);
    bool ready = true;
    EXPECT_EQ(SPECTRUM_WaitForTraceReady(100000, &ready), errorMeasurementNotEnabled);
    EXPECT_FALSE(ready);
    ready = true;
    EXPECT_EQ(SPECTRUM_WaitForDataReady(0, &ready), errorMeasurementNotEnabled);
    EXPECT_FALSE(ready);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    ASSERT_EQ(SPECTRUM_GetEnable(&on), noError);
    EXPECT_TRUE(on);
    ASSERT_EQ(SPECTRUM_SetEnable(false), noError);
}

// A trace of several steps in simulation: every step delivers a record of the simulated
// tone (about -20 dBm, 1 MHz above each step's centre), so the trace completes with it.
TEST_F(SpectrumExports, SteppedTraceCompletesInSimulation)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(2e9), noError);
    double start = 0, step = 0;
    const std::vector<float> trace = acquireTrace(120e6, 100e3, &start, &step);
    ASSERT_EQ(trace.size(), 801u);
    const float peak = *std::max_element(trace.begin(), trace.end());
    EXPECT_GT(peak, -25.0f);
    EXPECT_LT(peak, -17.0f);
}

// ---- traces of the emulated instrument's tone ----------------------------------------------

constexpr double kCentre = 2.0e9;
// Triangular window (client window 0): its scalloping loss in dB, as the window library states.
constexpr double kTriangularScalloping = 1.82;

// The tone as one IQ block at the measurement's own acquisition shows it: its offset from
// the centre (Hz) and its level (dBm of a complex tone of that peak amplitude into 50 ohm).
struct ToneSeen {
    double offset = 0.0;
    double dBm = 0.0;
};

class SpectrumOfTone : public SpectrumExports {
protected:
    void SetUp() override
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.signal.kind = kvx::emu::TestSignal::Kind::Tone;
        cfg.signal.frequencyHz = 31.3e6;
        cfg.signal.amplitude = 8000.0;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        // Swept steps follow each other in sample time, as the instrument runs its register
        // stream; without it the tuning of later steps would overtake earlier steps' frames.
        emu_->instrument().setPacedRegisterStream(true);
        // Frames at a slow sample clock that a checking build keeps up with: streamed as fast
        // as the host reads, every transfer queued before a step's tuning would hold frames
        // of the step before, all of which a slow host works through before the step's own.
        emu_->instrument().setRealTimePacing(true, 0.002);
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    }

    // One IQ block at 40 MHz: the tone's offset from the phase steps, its level from the
    // mean magnitude.
    static ToneSeen measureWithIQBlock()
    {
        ToneSeen t;
        EXPECT_EQ(IQBLK_SetIQBandwidth(40e6), noError);
        EXPECT_EQ(IQBLK_SetIQRecordLength(8192), noError);
        double fs = 0;
        EXPECT_EQ(IQBLK_GetIQSampleRate(&fs), noError);
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        EXPECT_TRUE(ready);
        std::vector<float> iq(2 * 8192);
        int n = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, 8192), noError);
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(n, 8192);
        std::complex<double> turn = 0;
        double mag = 0;
        // Skip the filters' settling at the start of the record.
        for (int k = 1024; k + 1 < n; ++k) {
            const std::complex<double> a(iq[2 * k], iq[2 * k + 1]);
            const std::complex<double> b(iq[2 * k + 2], iq[2 * k + 3]);
            turn += b * std::conj(a);
            mag += std::abs(a);
        }
        mag /= (n - 1025);
        t.offset = std::arg(turn) * fs / (2 * std::numbers::pi);
        t.dBm = 10.0 * std::log10(mag * mag / (2.0 * 50.0) / 1e-3);
        return t;
    }

    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// A span inside one acquisition, then a span of several steps through swept IQ (one
// connection for both: connecting dominates the time). The instrument's tone sits at a
// fixed offset from the tuned centre, so a stepped trace shows it once in every step.
TEST_F(SpectrumOfTone, PeakAtTheTonesFrequencyAndLevel)
{
    const ToneSeen tone = measureWithIQBlock();
    ASSERT_GT(std::abs(tone.offset), 1e6) << "the tone lies off the centre";
    const double rbw = 100e3;
    double start = 0, step = 0;
    {
        SCOPED_TRACE("one step");
        const std::vector<float> t = acquireTrace(20e6 + 2 * std::abs(tone.offset), rbw, &start, &step);
        ASSERT_FALSE(t.empty());
        const auto peak = std::max_element(t.begin(), t.end());
        const double peakFreq = start + step * static_cast<double>(peak - t.begin());
        EXPECT_LE(std::abs(peakFreq - (kCentre + tone.offset)), std::max(rbw, step));
        EXPECT_LE(*peak, tone.dBm + 0.5);
        EXPECT_GE(*peak, tone.dBm - kTriangularScalloping - 0.5);
        Spectrum_TraceInfo info {};
        ASSERT_EQ(SPECTRUM_GetTraceInfo(&info), noError);
        EXPECT_GT(info.timestamp, 0u);
    }
    {
        SCOPED_TRACE("three steps");
        const double span = 120e6;  // three steps of 40 MHz
        const std::vector<float> t = acquireTrace(span, rbw, &start, &step);
        ASSERT_EQ(t.size(), 801u);
        const std::size_t per = t.size() / 3;
        for (std::size_t s = 0; s < 3; ++s) {
            const auto first = t.begin() + static_cast<std::ptrdiff_t>(s * per);
            const auto last = s == 2 ? t.end() : first + static_cast<std::ptrdiff_t>(per);
            const auto peak = std::max_element(first, last);
            const double peakFreq = start + step * static_cast<double>(peak - t.begin());
            // The step's centre: the middle of its share of the span.
            const double stepCentre = start + span / 6 + static_cast<double>(s) * span / 3;
            EXPECT_LE(std::abs(peakFreq - (stepCentre + tone.offset)), std::max(rbw, 3 * step)) << "step " << s;
            EXPECT_LE(*peak, tone.dBm + 0.5) << "step " << s;
            EXPECT_GE(*peak, tone.dBm - kTriangularScalloping - 0.5) << "step " << s;
        }
    }
    // The client's centre frequency is reported while the measurement had the hardware, and
    // a plain IQ block afterwards is back at it.
    double cf = 0;
    ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
    EXPECT_EQ(cf, kCentre);
    const ToneSeen again = measureWithIQBlock();
    EXPECT_NEAR(again.offset, tone.offset, 1e3);
    EXPECT_NEAR(again.dBm, tone.dBm, 0.5);
}

}  // namespace

// ---- traces of several steps on every instrument, as a new user meets them ----------------

namespace {

using kvx::test::Instrument;

// A step takes at most the widest IQ bandwidth; wider spans are cut into equal sub-bands.
constexpr double kStepBandwidth = 40e6;
// The flat-top window reads a tone at its level wherever it falls between bins.
constexpr double kFlatTopTolerance = 0.5;
// Points at the floor a trace is cleared to hold no measurement.
constexpr float kFloor = -290.0f;

struct Trace {
    std::vector<float> points;
    double start = 0;
    double step = 0;
    Spectrum_TraceInfo info {};
    ReturnStatus status = noError;
};

Trace acquire(double cf, double span, double rbw, int32_t length)
{
    Trace t;
    // The centre first when the span grows, the span first when it shrinks: the span
    // must fit around the centre at every moment.
    Spectrum_Settings s;
    std::memset(&s, 0, sizeof s);
    s.span = span;
    s.rbw = rbw;
    s.vbw = rbw;
    s.traceLength = length;
    s.window = SPECTRUM_WINDOW_FLATTOP;
    s.verticalUnit = SPECTRUM_UNIT_DBM;
    if (SPECTRUM_SetSettings(s) != noError) {
        EXPECT_EQ(CONFIG_SetCenterFreq(cf), noError);
        EXPECT_EQ(SPECTRUM_SetSettings(s), noError);
    } else {
        EXPECT_EQ(CONFIG_SetCenterFreq(cf), noError);
    }
    EXPECT_EQ(SPECTRUM_GetSettings(&s), noError);
    t.start = s.actualStartFreq;
    t.step = s.actualFreqStepSize;
    EXPECT_EQ(SPECTRUM_AcquireTrace(), noError);
    bool ready = false;
    t.status = waitForTrace(ready);
    EXPECT_EQ(t.status, noError);
    EXPECT_TRUE(ready);
    t.points.assign(static_cast<std::size_t>(length), 0.0f);
    uint32_t n = 0;
    EXPECT_EQ(SPECTRUM_GetTrace(0, static_cast<uint32_t>(length), t.points.data(), &n), noError);
    t.points.resize(n);
    EXPECT_EQ(SPECTRUM_GetTraceInfo(&t.info), noError);
    return t;
}

// The level of the tone's peak in a trace of one step.
float peakOf(const Trace& t) { return *std::max_element(t.points.begin(), t.points.end()); }

// Runs of points above the threshold: each a peak, its level the run's largest point.
std::vector<float> peaksAbove(const Trace& t, float threshold)
{
    std::vector<float> peaks;
    bool inside = false;
    for (float p : t.points) {
        if (p > threshold) {
            if (!inside)
                peaks.push_back(p);
            peaks.back() = std::max(peaks.back(), p);
        }
        inside = p > threshold;
    }
    return peaks;
}

class SteppedTraces : public ::testing::TestWithParam<Instrument> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kvx::test::connectTo(GetParam(), emu_));
        ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    }
    void TearDown() override
    {
        EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// Every step of a trace is measured from its own tuning: no point is left at the floor,
// the instrument's tone shows once in every step and at the level a single step reads.
// Single- and multi-step traces in turn carry the instrument's time of their first
// sample, later for every trace.
TEST_P(SteppedTraces, EveryStepMeasuredOnceAndStampsInOrder)
{
    Spectrum_Limits limits;
    ASSERT_EQ(SPECTRUM_GetLimits(&limits), noError);
    // The widest span's first step lies below the RF path, where the emulated instrument's
    // ADC tone is no input signal the calibration levels: its level is not judged.
    const struct {
        double cf, span, rbw;
        int32_t length;
        std::size_t firstLevelled;
    } spans[] = {
        {1e9, 100e6, 100e3, 801, 0},
        {1.5e9, 1e9, 300e3, 8001, 0},
        {limits.maxSpan / 2 + 1e6, limits.maxSpan, 1e6, 801, 1},
    };
    std::vector<uint64_t> stamps;
    const Trace single = acquire(1e9, 40e6, 100e3, 801);
    stamps.push_back(single.info.timestamp);
    const float level = peakOf(single);
    for (const auto& c : spans) {
        SCOPED_TRACE(c.span);
        const Trace t = acquire(c.cf, c.span, c.rbw, c.length);
        stamps.push_back(t.info.timestamp);
        const auto floor = std::count_if(t.points.begin(), t.points.end(), [](float p) { return !(p > kFloor); });
        EXPECT_EQ(floor, 0);
        const std::vector<float> peaks = peaksAbove(t, level - 20.0f);
        EXPECT_EQ(peaks.size(), static_cast<std::size_t>(std::ceil(c.span / kStepBandwidth)));
        for (std::size_t i = c.firstLevelled; i < peaks.size(); ++i)
            EXPECT_NEAR(peaks[i], level, kFlatTopTolerance) << "peak " << i << " of " << peaks.size();
        stamps.push_back(acquire(1e9, 40e6, 100e3, 801).info.timestamp);
    }
    EXPECT_GT(stamps.front(), 0u);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]) << "trace " << i;
}

std::size_t peakIndex(const std::vector<float>& points)
{
    return static_cast<std::size_t>(std::max_element(points.begin(), points.end()) - points.begin());
}

std::size_t countNaN(const std::vector<float>& points)
{
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [](float p) { return std::isnan(p); }));
}

// A trace is measured with the plan of its SPECTRUM_AcquireTrace: a trace length changed
// meanwhile applies from the next trace on. Each trace comes whole, with its own count, and
// its tone where the grid of its own length places it.
TEST_P(SteppedTraces, ALengthChangedDuringATraceAppliesFromTheNextTrace)
{
    constexpr double kCf = 1e9;
    constexpr double kSpan = 40e6;
    const Trace reference = acquire(kCf, kSpan, 100e3, 801);
    ASSERT_EQ(reference.points.size(), 801u);
    const std::size_t tone = peakIndex(reference.points);
    std::vector<float> sorted = reference.points;
    std::nth_element(sorted.begin(), sorted.begin() + 400, sorted.end());
    ASSERT_GT(reference.points[tone], sorted[400] + 30.0f) << "a tone stands out of the noise";
    Spectrum_Settings shorter;
    ASSERT_EQ(SPECTRUM_GetSettings(&shorter), noError);
    Spectrum_Settings longer = shorter;
    longer.traceLength = 1001;
    std::vector<float> points(1001);
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(SPECTRUM_SetSettings(shorter), noError);
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        ASSERT_EQ(SPECTRUM_SetSettings(longer), noError);
        bool ready = false;
        const ReturnStatus st = waitForTrace(ready);
        ASSERT_EQ(st, noError);
        ASSERT_TRUE(ready);
        uint32_t n = 0;
        ASSERT_EQ(SPECTRUM_GetTrace(0, 1001, points.data(), &n), noError);
        const std::vector<float> trace(points.begin(), points.begin() + n);
        EXPECT_EQ(n, 801u);
        EXPECT_EQ(countNaN(trace), 0u);
        EXPECT_NEAR(static_cast<double>(peakIndex(trace)), static_cast<double>(tone), 1.0);
    }
    // The longer length is the next trace's.
    const Trace next = acquire(kCf, kSpan, 100e3, 1001);
    EXPECT_EQ(next.points.size(), 1001u);
    EXPECT_EQ(countNaN(next.points), 0u);
}

// A client polling the IQ readers and getters on another thread while traces of one and
// of several steps are measured costs none of them: the worker's reads wait for the
// client's, the client's are refused meanwhile (303).
TEST_P(SteppedTraces, AClientReadingTheIQHeaderMeanwhileCostsNoTrace)
{
    kvx::test::PollingClient client;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const Trace t = acquire(1e9, i % 2 == 0 ? 100e6 : 20e6, 100e3, 801);
        EXPECT_EQ(t.points.size(), 801u);
        EXPECT_EQ(countNaN(t.points), 0u);
        EXPECT_EQ(t.info.acqDataStatus & 0x20, 0);
    }
    EXPECT_GT(client.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Instruments, SteppedTraces, kvx::test::everyInstrument(), kvx::test::instrumentName);

// Traces with the instrument streaming between them, every thread of the library on one
// processor: a trace's record completes, the client and the worker go on with the next
// trace while the producer still holds the rest of the block the record came from.
class TracesOnOneProcessor : public SteppedTraces {
protected:
    void SetUp() override
    {
        // Threads started from here on inherit the set: the producer, the worker and the
        // emulator's take turns with the client.
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        SteppedTraces::SetUp();
    }
    void TearDown() override
    {
        SteppedTraces::TearDown();
        EXPECT_EQ(sched_setaffinity(0, sizeof saved_, &saved_), 0);
    }

    cpu_set_t saved_ {};
};

// A trace is measured from what comes after its SPECTRUM_AcquireTrace: no trace of one step
// or of several is stamped before the present time read just before its acquire.
TEST_P(TracesOnOneProcessor, NoTraceIsStampedBeforeItsAcquire)
{
    for (const double span : {10e6, 100e6}) {
        SCOPED_TRACE(span);
        const Trace first = acquire(1e9, span, 100e3, 801);
        ASSERT_EQ(first.status, noError);
        for (int i = 0; i < 24; ++i) {
            int64_t seconds = 0;
            uint64_t nanoseconds = 0, present = 0;
            ASSERT_EQ(REFTIME_GetCurrentTime(&seconds, &nanoseconds, &present), noError);
            ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
            bool ready = false;
            ASSERT_EQ(waitForTrace(ready), noError);
            ASSERT_TRUE(ready);
            Spectrum_TraceInfo info {};
            ASSERT_EQ(SPECTRUM_GetTraceInfo(&info), noError);
            EXPECT_GE(info.timestamp, present) << "trace " << i << ", "
                                               << static_cast<int64_t>(present - info.timestamp) << " ticks before";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Instruments, TracesOnOneProcessor, kvx::test::everyInstrument(),
                         kvx::test::instrumentName);

// An emulated instrument whose runs deliver nothing: a step out of its time ends the trace
// with 3001 (ready false, bit 5 in the status), of one step and of several; once the
// instrument delivers again the next trace is whole.
TEST(SpectrumStepTimeLimit, ASweepThatNeverDeliversEndsTheTraceWith3001)
{
    kvx::test::ScopedRoot root;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu;
    ASSERT_NO_FATAL_FAILURE(kvx::test::connectTo({"Emulated300", 0, "KVX306"}, emu));
    KVX_API::cDataManager::Instance()->GetMeasurementManager()->SetStepTimeLimit(std::chrono::milliseconds(200));
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    emu->instrument().stallRuns(1000);
    for (const double span : {20e6, 100e6}) {
        SCOPED_TRACE(span);
        Spectrum_Settings s;
        ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = span;
        s.rbw = 100e3;
        ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        bool ready = true;
        ReturnStatus st = noError;
        for (int i = 0; i < 100 && st == noError; ++i)
            st = SPECTRUM_WaitForTraceReady(100, &ready);
        EXPECT_EQ(st, errorTimeout);
        EXPECT_FALSE(ready);
        Spectrum_TraceInfo info;
        ASSERT_EQ(SPECTRUM_GetTraceInfo(&info), noError);
        EXPECT_EQ(info.acqDataStatus & 0x20, 0x20);
    }
    emu->instrument().stallRuns(0);
    const Trace t = acquire(1e9, 100e6, 100e3, 801);
    EXPECT_EQ(countNaN(t.points), 0u);
    EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Disconnect(), noError);
}

// A noiseless tone on the emulated 500/600 instrument: away from it the single-precision
// transform leaves only rounding, which can cancel to exactly zero in a bin. Every point
// reads at least that rounding, never zero power; the negative-peak detector shows a zero
// bin anywhere in a point's cell. The rounding lies about 170 dB below the tone's peak.
TEST(SpectrumOfANoiselessTone, NoPointReadsZeroPower)
{
    kvx::test::ScopedRoot root;
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 1;
    cfg.model = "KVX503A";
    const auto emu = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
    const auto model = std::make_shared<kvx::emu::SignalModel500>();
    emu->instrument().setSignalModel500(model);
    emu->instrument().setRealTimePacing(true, 0.1);
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    ASSERT_EQ(DEVICE_Connect(0), noError);
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    ASSERT_EQ(SPECTRUM_SetTraceType(0, true, SPECTRUM_DETECTOR_NEGATIVE_PEAK), noError);
    Spectrum_Settings s;
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = 2.5e6;
    s.rbw = 25e3;
    s.window = SPECTRUM_WINDOW_HANN;
    ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    // Tones (offset from the centre) at which the transform cancels to exactly zero in a few
    // bins of every trace.
    for (const double offset : {-750e3, 875e3}) {
        model->setTone(-20.0, kvx::emu::SignalModel500::kDigitalIFHz + offset);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "tone at " << offset << " round " << round);
            ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
            bool ready = false;
            const ReturnStatus st = waitForTrace(ready);
            ASSERT_TRUE(ready) << st;
            std::vector<float> t(801);
            uint32_t n = 0;
            ASSERT_EQ(SPECTRUM_GetTrace(0, 801, t.data(), &n), noError);
            ASSERT_EQ(n, 801u);
            const float peak = *std::max_element(t.begin(), t.end());
            ASSERT_GT(peak, -30.0f) << "the tone lies in the span";
            const auto lowest = std::min_element(t.begin(), t.end());
            EXPECT_GT(*lowest, peak - 200.0f) << "point " << lowest - t.begin();
        }
    }
    EXPECT_EQ(SPECTRUM_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Disconnect(), noError);
}

// ---- the sweep of a wide trace ------------------------------------------------------------

// The spectrum measurement the worker drives, unchanged, with the time stamp of each step's
// first sample as the measurement got it.
class WatchedSpectrum : public KVX_API::MeasurementBase {
public:
    explicit WatchedSpectrum(KVX_API::SpectrumMeas& spectrum) : spectrum_(spectrum) {}
    int Setup() override { return spectrum_.Setup(); }
    void Stop() override { spectrum_.Stop(); }
    void Start() override
    {
        {
            std::lock_guard lock(m_);
            stamps_.clear();
            misplaced_ = 0;
            ++starts_;
        }
        spectrum_.Start();
    }
    void NextStep() override { spectrum_.NextStep(); }
    KVX_API::AcquisitionStep* GetAcquisitionConfig(KVX_API::AcquisitionStep* out) override
    {
        return spectrum_.GetAcquisitionConfig(out);
    }
    int Apply(const KVX_API::IQHeader& header, const Numa::VecCplx32& iq) override
    {
        KVX_API::AcquisitionStep step;
        spectrum_.GetAcquisitionConfig(&step);
        const int st = spectrum_.Apply(header, iq);
        std::unique_lock lock(m_);
        stamps_.push_back(header.firstSampleTimestamp);
        // A sweep's result is named by the step it was taken at.
        if (step.stepCount > 1 && header.centreFrequency != step.centreFrequency)
            ++misplaced_;
        measured_.notify_all();
        if (stamps_.size() == holdAfter_) {
            held_ = true;
            measured_.notify_all();
            measured_.wait(lock, [&] { return holdAfter_ == 0; });
        }
        return st;
    }
    bool IsComplete() override { return spectrum_.IsComplete(); }
    std::uint64_t PlanGeneration() override { return spectrum_.PlanGeneration(); }

    std::vector<std::uint64_t> Stamps()
    {
        std::lock_guard lock(m_);
        return stamps_;
    }
    // Steps of a sweep applied with another step's result, in the measurement begun last.
    std::size_t Misplaced()
    {
        std::lock_guard lock(m_);
        return misplaced_;
    }
    // Measurements begun so far.
    std::uint64_t Starts()
    {
        std::lock_guard lock(m_);
        return starts_;
    }
    // Until a measurement begun after the first `starts` has measured n steps; gives up after
    // 30 s only so that a regression fails instead of hanging.
    bool WaitForSteps(std::uint64_t starts, std::size_t n)
    {
        std::unique_lock lock(m_);
        return measured_.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return starts_ > starts && stamps_.size() >= n; });
    }
    // The worker stops in the next measurement to apply its step `step` (from 0), having
    // applied it, until Release.
    void HoldAfterStep(std::size_t step)
    {
        std::lock_guard lock(m_);
        holdAfter_ = step + 1;
        held_ = false;
    }
    // Until the worker stops there (30 s as above).
    bool WaitHeld()
    {
        std::unique_lock lock(m_);
        return measured_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
    }
    void Release()
    {
        std::lock_guard lock(m_);
        holdAfter_ = 0;
        measured_.notify_all();
    }

private:
    KVX_API::SpectrumMeas& spectrum_;
    std::mutex m_;
    std::condition_variable measured_;
    std::vector<std::uint64_t> stamps_;
    std::uint64_t starts_ = 0;
    std::size_t holdAfter_ = 0;  // steps applied when the worker stops; 0: never
    bool held_ = false;
    std::size_t misplaced_ = 0;
};

// The measurement of the connection now made, watched; null without one.
WatchedSpectrum* watchSpectrum()
{
    KVX_API::MeasurementManager* m = KVX_API::cDataManager::Instance()->GetMeasurementManager();
    if (m == nullptr)
        return nullptr;
    auto watched = std::make_unique<WatchedSpectrum>(m->Spectrum());
    WatchedSpectrum* w = watched.get();
    m->SetMeasurement(std::move(watched));
    return w;
}

// Traces of the widest span at the widest RBW on an emulated instrument.
class WideTraces : public SteppedTraces {
protected:
    void SetUp() override
    {
        SteppedTraces::SetUp();
        if (!HasFatalFailure())
            watch();
    }

    // The measurement of the connection now made, watched; the widest span and RBW.
    void watch()
    {
        watched_ = watchSpectrum();
        ASSERT_NE(watched_, nullptr);
        Spectrum_Limits limits;
        ASSERT_EQ(SPECTRUM_GetLimits(&limits), noError);
        steps_ = static_cast<std::size_t>(std::ceil(limits.maxSpan / kStepBandwidth));
        // The centre first: the span must fit around it.
        ASSERT_EQ(CONFIG_SetCenterFreq(limits.maxSpan / 2 + 1e6), noError);
        setTrace(limits.maxSpan, limits.maxRBW, 801);
    }
    void setTrace(double span, double rbw, int32_t length)
    {
        Spectrum_Settings s;
        ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = span;
        s.rbw = rbw;
        s.traceLength = length;
        ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    }

    // The instrument's time, in the stamps' samples.
    std::uint64_t now() { return emu_->instrument().samplesMade(); }

    // Waits for the trace under way; every point measured and every step taken after
    // acquired (the instrument's time at its SPECTRUM_AcquireTrace), in order.
    void expectComplete(std::uint64_t acquired, uint32_t length)
    {
        bool ready = false;
        const ReturnStatus st = waitForTrace(ready, 300);
        ASSERT_EQ(st, noError);
        ASSERT_TRUE(ready);
        std::vector<float> points(length + 1);
        uint32_t n = 0;
        ASSERT_EQ(SPECTRUM_GetTrace(0, length + 1, points.data(), &n), noError);
        EXPECT_EQ(n, length);
        EXPECT_EQ(std::count_if(points.begin(), points.begin() + n, [](float p) { return !(p > kFloor); }), 0);
        const std::vector<std::uint64_t> stamps = watched_->Stamps();
        ASSERT_EQ(stamps.size(), steps_);
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            EXPECT_GE(stamps[i], acquired) << "step " << i << ", acquired at " << acquired;
            if (i > 0) {
                EXPECT_GT(stamps[i], stamps[i - 1]) << "step " << i;
            }
        }
    }

    // Starts a trace and returns once it has measured its first steps.
    void startTrace()
    {
        const std::uint64_t starts = watched_->Starts();
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        ASSERT_TRUE(watched_->WaitForSteps(starts, 2));
    }

    WatchedSpectrum* watched_ = nullptr;
    std::size_t steps_ = 0;
};

// Each trace's sweep starts with its SPECTRUM_AcquireTrace: no step of a trace was taken
// before it, however long the instrument streamed since the trace before. A stop, a change
// of settings with a new acquisition, and a disconnect, each while a trace is measured,
// return and leave the next trace whole.
TEST_P(WideTraces, EveryStepFollowsTheAcquireAndAStopSettingsOrDisconnectLeaveTheNextTraceWhole)
{
    std::uint64_t acquired = now();
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    expectComplete(acquired, 801);
    {
        SCOPED_TRACE("after a trace");
        // A sweep running on from the trace before would meanwhile take this trace's first
        // steps: let the instrument stream for as long as a few of them take.
        const std::uint64_t since = now();
        for (int i = 0; i < 1000 && now() < since + 64 * 8178; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        acquired = now();
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        expectComplete(acquired, 801);
    }
    {
        SCOPED_TRACE("stop");
        startTrace();
        EXPECT_EQ(DEVICE_Stop(), noError);
        bool ready = false;
        EXPECT_EQ(SPECTRUM_WaitForTraceReady(0, &ready), noError);
        acquired = now();
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        expectComplete(acquired, 801);
    }
    {
        SCOPED_TRACE("settings");
        startTrace();
        Spectrum_Limits limits;
        ASSERT_EQ(SPECTRUM_GetLimits(&limits), noError);
        setTrace(limits.maxSpan, limits.maxRBW, 1601);
        acquired = now();
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        expectComplete(acquired, 1601);
    }
    SCOPED_TRACE("disconnect");
    startTrace();
    EXPECT_EQ(DEVICE_Disconnect(), noError);
    EXPECT_EQ(SPECTRUM_AcquireTrace(), errorNotConnected);
    ASSERT_EQ(DEVICE_Connect(0), noError);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    watch();
    acquired = now();
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    expectComplete(acquired, 801);
}

INSTANTIATE_TEST_SUITE_P(Instruments, WideTraces,
                         ::testing::Values(Instrument {"Emulated300", 0, "KVX306"},
                                           Instrument {"Emulated500", 1, "KVX503A"}),
                         [](const ::testing::TestParamInfo<Instrument>& i) { return std::string(i.param.name); });

// ---- an acquire at any phase of a trace ---------------------------------------------------

// Traces of 200 MHz at 300 kHz (five steps) with trace 0 on the peak detector, trace 1 on the
// negative peak and trace 2 on the peak again, on each instrument; the worker can be held
// after any step of a trace.
class AcquireDuringATrace : public SteppedTraces {
protected:
    static constexpr double kSpan = 200e6;
    static constexpr int32_t kLength = 801;
    enum class Phase { FirstStep, MiddleStep, LastStep, AfterItsEnd };
    static const char* nameOf(Phase p)
    {
        static const char* const kNames[] = {"first step", "middle step", "last step", "after its end"};
        return kNames[static_cast<int>(p)];
    }
    static std::size_t stepsOf(double span) { return static_cast<std::size_t>(std::ceil(span / kStepBandwidth)); }
    // The step of a trace of `steps` the phase holds the worker after.
    static std::size_t stepOf(Phase p, std::size_t steps)
    {
        return p == Phase::FirstStep ? 0 : (p == Phase::MiddleStep ? steps / 2 : steps - 1);
    }

    void SetUp() override
    {
        SteppedTraces::SetUp();
        if (HasFatalFailure())
            return;
        watched_ = watchSpectrum();
        ASSERT_NE(watched_, nullptr);
        ASSERT_EQ(CONFIG_SetCenterFreq(1.5e9), noError);
    }
    void TearDown() override
    {
        // A case that failed while the worker was held lets it go.
        if (watched_ != nullptr)
            watched_->Release();
        SteppedTraces::TearDown();
    }
    static void set(double span, int32_t length, uint32_t detector0)
    {
        Spectrum_Settings s;
        ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = span;
        s.rbw = 300e3;
        s.traceLength = length;
        s.window = SPECTRUM_WINDOW_FLATTOP;
        s.verticalUnit = SPECTRUM_UNIT_DBM;
        ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
        ASSERT_EQ(SPECTRUM_SetTraceType(0, true, detector0), noError);
        ASSERT_EQ(SPECTRUM_SetTraceType(1, true, SPECTRUM_DETECTOR_NEGATIVE_PEAK), noError);
        ASSERT_EQ(SPECTRUM_SetTraceType(2, true, SPECTRUM_DETECTOR_PEAK), noError);
    }
    // Starts a trace and returns with the worker held after the phase's step, or, after its
    // end, with the trace reported.
    void startHeldAt(Phase phase)
    {
        if (phase != Phase::AfterItsEnd)
            watched_->HoldAfterStep(stepOf(phase, stepsOf(kSpan)));
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        if (phase == Phase::AfterItsEnd) {
            bool ready = false;
            const ReturnStatus st = waitForTrace(ready);
            ASSERT_EQ(st, noError);
            ASSERT_TRUE(ready);
        } else {
            ASSERT_TRUE(watched_->WaitHeld());
        }
    }
    // The trace reported next: ready and 0, each of its three traces whole, none NaN or at the
    // floor.
    std::array<std::vector<float>, 3> wholeTrace(std::size_t length)
    {
        std::array<std::vector<float>, 3> traces;
        bool ready = false;
        const ReturnStatus st = waitForTrace(ready);
        EXPECT_EQ(st, noError);
        EXPECT_TRUE(ready);
        for (uint32_t k = 0; k < 3; ++k) {
            traces[k].assign(2 * length, 0.0f);
            uint32_t n = 0;
            EXPECT_EQ(SPECTRUM_GetTrace(k, static_cast<uint32_t>(traces[k].size()), traces[k].data(), &n), noError);
            traces[k].resize(n);
            EXPECT_EQ(n, length) << "trace " << k;
            EXPECT_EQ(std::count_if(traces[k].begin(), traces[k].end(), [](float p) { return !(p > kFloor); }), 0)
                << "trace " << k;
        }
        return traces;
    }

    WatchedSpectrum* watched_ = nullptr;
};

std::size_t countDiffering(const std::vector<float>& a, const std::vector<float>& b)
{
    std::size_t n = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += !(a[i] == b[i]);
    return n;
}

// An acquire after a change of the length, the span or a detector, or with the settings
// unchanged, landing at any phase of a running trace (on its first, middle or last step, or
// after its end), is answered with the trace of the new settings, whole: its length, its
// steps each measured once from its own tuning, its detectors. With the sweep ending with
// each trace and running on between traces alike.
TEST_P(AcquireDuringATrace, AnAcquireAfterAChangeGivesTheNewSettingsTraceWhole)
{
    const struct {
        const char* name;
        double span;
        int32_t length;
        uint32_t detector0;
        bool setAgain;
    } changes[] = {
        {"length", kSpan, 1001, SPECTRUM_DETECTOR_PEAK, true},
        {"span", 120e6, kLength, SPECTRUM_DETECTOR_PEAK, true},
        {"detector", kSpan, kLength, SPECTRUM_DETECTOR_NEGATIVE_PEAK, true},
        {"nothing", kSpan, kLength, SPECTRUM_DETECTOR_PEAK, false},
    };
    for (const uint32_t mode : {0u, 1u}) {
        for (const auto& change : changes) {
            for (const Phase phase : {Phase::FirstStep, Phase::MiddleStep, Phase::LastStep, Phase::AfterItsEnd}) {
                SCOPED_TRACE(testing::Message() << change.name << " changed, acquired at the " << nameOf(phase)
                                                << ", swept mode " << mode);
                ASSERT_EQ(SetSweptIQMode(mode), noError);
                ASSERT_NO_FATAL_FAILURE(set(kSpan, kLength, SPECTRUM_DETECTOR_PEAK));
                ASSERT_NO_FATAL_FAILURE(startHeldAt(phase));
                if (change.setAgain) {
                    ASSERT_NO_FATAL_FAILURE(set(change.span, change.length, change.detector0));
                }
                ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
                watched_->Release();
                const auto traces = wholeTrace(static_cast<std::size_t>(change.length));
                EXPECT_EQ(watched_->Stamps().size(), stepsOf(change.span));
                EXPECT_EQ(watched_->Misplaced(), 0u);
                if (change.detector0 == SPECTRUM_DETECTOR_NEGATIVE_PEAK) {
                    EXPECT_EQ(countDiffering(traces[0], traces[1]), 0u);
                } else {
                    EXPECT_EQ(countDiffering(traces[0], traces[2]), 0u);
                    const float top = *std::max_element(traces[0].begin(), traces[0].end());
                    Trace t;
                    t.points = traces[0];
                    EXPECT_EQ(peaksAbove(t, top - 20.0f).size(), stepsOf(change.span));
                }
            }
        }
    }
}

// Trace types changed while a trace is measured, without an acquire, apply from the next
// trace: the trace under way stays one detector's in each of its traces, and a trace
// disabled meanwhile is still measured whole.
TEST_P(AcquireDuringATrace, ATraceTypeChangedDuringATraceAppliesFromTheNextTrace)
{
    for (const Phase phase : {Phase::FirstStep, Phase::MiddleStep}) {
        SCOPED_TRACE(nameOf(phase));
        ASSERT_NO_FATAL_FAILURE(set(kSpan, kLength, SPECTRUM_DETECTOR_PEAK));
        ASSERT_NO_FATAL_FAILURE(startHeldAt(phase));
        ASSERT_EQ(SPECTRUM_SetTraceType(0, true, SPECTRUM_DETECTOR_NEGATIVE_PEAK), noError);
        ASSERT_EQ(SPECTRUM_SetTraceType(1, false, SPECTRUM_DETECTOR_NEGATIVE_PEAK), noError);
        watched_->Release();
        const auto during = wholeTrace(kLength);
        EXPECT_EQ(countDiffering(during[0], during[2]), 0u) << "trace 0 is the peak detector's throughout";
        EXPECT_EQ(watched_->Stamps().size(), stepsOf(kSpan));
        // The next trace has the new types.
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        bool ready = false;
        const ReturnStatus st = waitForTrace(ready);
        ASSERT_TRUE(ready) << st;
        std::vector<float> t0(kLength), t1(kLength), t2(kLength);
        uint32_t n = 0;
        ASSERT_EQ(SPECTRUM_GetTrace(0, kLength, t0.data(), &n), noError);
        ASSERT_EQ(SPECTRUM_GetTrace(1, kLength, t1.data(), &n), noError);
        ASSERT_EQ(SPECTRUM_GetTrace(2, kLength, t2.data(), &n), noError);
        EXPECT_EQ(std::count(t1.begin(), t1.end(), 0.0f), kLength) << "trace 1 is disabled";
        std::size_t below = 0;
        for (int32_t i = 0; i < kLength; ++i) {
            EXPECT_LE(t0[i], t2[i]) << "point " << i;
            below += t0[i] < t2[i];
        }
        EXPECT_GT(below, 0u) << "trace 0 is the negative peak's";
    }
}

INSTANTIATE_TEST_SUITE_P(Instruments, AcquireDuringATrace, kvx::test::everyInstrument(), kvx::test::instrumentName);

}  // namespace
