// The spectrum measurement: settings checks and table choice, planning and the swept IQ
// set-up, detection of a tone into traces and units, trace indices, and the measurement
// driven end to end by the measurement manager against a connection object that serves
// tone blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "consumers/measurement/MeasurementManager.hpp"
#include "consumers/measurement/SpectrumMeas.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/Window.hpp"
#include "tests/consumers/spectrum/spectrum_support.hpp"

namespace {

using namespace KVX_API;
using spectrum_test::makeTone;
using spectrum_test::toneDBm;
using spectrum_test::ToneDm;

// A measurement bound to a connection object, with the client's centre frequency settable.
struct Fixture {
    ToneDm dm;
    std::atomic<double> cf {1.5e9};
    SpectrumMeas meas;

    Fixture()
    {
        meas.Bind(&dm, [this] { return cf.load(); });
        meas.SetLimits(SpectrumLimitsRecord {});
    }
    SpectrumSettings settings(double span, double rbw = 300e3, int length = 801) const
    {
        SpectrumSettings s = meas.CurrentSettings();
        s.span = span;
        s.rbw = rbw;
        s.traceLength = length;
        return s;
    }
    // Runs every step of the plan with tone blocks from the connection object.
    void runSteps()
    {
        meas.Start();
        AcquisitionStep step;
        for (int guard = 0; guard < 100 && !meas.IsComplete(); ++guard) {
            meas.GetAcquisitionConfig(&step);
            Numa::VecCplx32 iq;
            IQHeader h {};
            if (step.stepCount == 1) {
                dm.SetCenterFreq(step.centreFrequency);
                dm.SetIQBandwidth(step.iqBandwidth);
            }
            dm.GetIQHeader(&h);
            dm.GetIQData(iq, static_cast<int>(step.recordLength));
            ASSERT_EQ(meas.Apply(h, iq), 0);
            dm.FinishedIQData();
            meas.NextStep();
        }
        ASSERT_TRUE(meas.IsComplete());
    }
    // Sets up a span of one step, starts a measurement and answers a tone block for the step.
    Numa::VecCplx32 startOneStep(double span)
    {
        EXPECT_EQ(meas.SetSettings(settings(span, 100e3)), 0);
        EXPECT_EQ(meas.Setup(), 0);
        meas.Start();
        AcquisitionStep step;
        meas.GetAcquisitionConfig(&step);
        EXPECT_EQ(step.stepCount, 1);
        Numa::VecCplx32 iq;
        makeTone(iq, 0.01, 1e6, step.filterValue2, step.recordLength);
        return iq;
    }
    std::vector<float> trace(int i)
    {
        std::vector<float> t(70000);
        int n = 0;
        EXPECT_EQ(meas.GetTrace(i, static_cast<int>(t.size()), t.data(), &n), 0);
        t.resize(static_cast<std::size_t>(n));
        return t;
    }
};

// ---- settings ----------------------------------------------------------------------

struct SettingsCase {
    const char* name;
    double cf, span, rbw;
    bool enableVBW;
    double vbw;
    int length;
    Status expected;
};

class SpectrumSettingsCheck : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SpectrumSettingsCheck, AnswersItsCodeAndKeepsOldSettingsOnFailure)
{
    const SettingsCase c = GetParam();
    Fixture f;
    f.cf = c.cf;
    SpectrumSettings s = f.settings(c.span, c.rbw, c.length);
    s.enableVBW = c.enableVBW;
    s.vbw = c.vbw;
    const SpectrumSettings before = f.meas.CurrentSettings();
    f.meas.Setup();  // clears the changed flag of the defaults
    EXPECT_EQ(f.meas.SetSettings(s), c.expected) << c.name;
    const SpectrumSettings after = f.meas.CurrentSettings();
    if (c.expected == 0) {
        EXPECT_EQ(after.span, c.span);
        EXPECT_EQ(after.traceLength, c.length);
        EXPECT_TRUE(f.meas.SettingsChanged());
    } else {
        EXPECT_EQ(after.span, before.span);
        EXPECT_EQ(after.traceLength, before.traceLength);
    }
}

const double kNaN = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Table, SpectrumSettingsCheck,
    ::testing::Values(SettingsCase {"defaults", 1.5e9, 40e6, 300e3, false, 300e3, 801, 0},
                      SettingsCase {"smallest span", 1.5e9, 1000, 10, false, 0, 801, 0},
                      SettingsCase {"span below minimum", 1.5e9, 999, 10, false, 0, 801, 302},
                      SettingsCase {"span of the whole range", 3.1e9, 6.2e9, 1e6, false, 0, 801, 0},
                      SettingsCase {"span above maximum", 3.1e9, 6.3e9, 1e6, false, 0, 801, 302},
                      SettingsCase {"span NaN", 1.5e9, kNaN, 1e3, false, 0, 801, 302},
                      SettingsCase {"rbw below minimum", 1.5e9, 40e6, 9.9, false, 0, 801, 302},
                      SettingsCase {"rbw above 1e7", 1.5e9, 1e9, 1.1e7, false, 0, 801, 302},
                      SettingsCase {"rbw NaN", 1.5e9, 40e6, kNaN, false, 0, 801, 302},
                      SettingsCase {"vbw below minimum, enabled", 1.5e9, 40e6, 300e3, true, 0.5, 801, 302},
                      SettingsCase {"vbw below minimum, disabled", 1.5e9, 40e6, 300e3, false, 0.5, 801, 0},
                      SettingsCase {"vbw above maximum, enabled", 1.5e9, 40e6, 300e3, true, 2e7, 801, 302},
                      SettingsCase {"even trace length", 1.5e9, 40e6, 300e3, false, 0, 802, 1101},
                      SettingsCase {"trace length 799", 1.5e9, 40e6, 300e3, false, 0, 799, 1101},
                      SettingsCase {"trace length 64003", 1.5e9, 40e6, 300e3, false, 0, 64003, 1101},
                      SettingsCase {"trace length 64001", 1.5e9, 40e6, 300e3, false, 0, 64001, 0},
                      SettingsCase {"rbw above span", 1.5e9, 1e5, 2e5, false, 0, 801, 1103},
                      SettingsCase {"rbw just above 1e7", 1.5e9, 1e9, 1e7 + 1, false, 0, 801, 302},
                      SettingsCase {"start below 0 Hz", 1e6, 4e6, 1e3, false, 0, 801, 1104},
                      SettingsCase {"stop beyond the range", 6.2e9, 60e6, 1e3, false, 0, 801, 1104}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace_if(
            n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return n;
    });

TEST(SpectrumSettings, DefaultsAndTraceTypes)
{
    Fixture f;
    ASSERT_EQ(f.meas.SetTraceType(0, false, 3), 0);
    ASSERT_EQ(f.meas.SetSettings(f.settings(10e6, 1e3, 1001)), 0);
    f.meas.SetDefault();
    const SpectrumSettings s = f.meas.CurrentSettings();
    EXPECT_EQ(s.span, 40e6);
    EXPECT_EQ(s.rbw, 300e3);
    EXPECT_FALSE(s.enableVBW);
    EXPECT_EQ(s.vbw, 300e3);
    EXPECT_EQ(s.traceLength, 801);
    EXPECT_EQ(s.window, 0);
    EXPECT_EQ(s.verticalUnit, 0);
    const bool enabled[] = {true, false, false};
    for (int i = 0; i < 3; ++i) {
        bool on = !enabled[i];
        std::uint32_t det = 99;
        ASSERT_EQ(f.meas.GetTraceType(i, &on, &det), 0);
        EXPECT_EQ(on, enabled[i]) << i;
        EXPECT_EQ(det, static_cast<std::uint32_t>(i)) << i;
    }
    EXPECT_TRUE(f.meas.SettingsChanged());
}

TEST(SpectrumSettings, TraceIndicesOutsideZeroToTwoAreRefused)
{
    Fixture f;
    bool on = false;
    std::uint32_t det = 0;
    float buf[4];
    int n = -1;
    for (int bad : {-1, 3, 1000}) {
        EXPECT_EQ(f.meas.SetTraceType(bad, true, 0), 302) << bad;
        EXPECT_EQ(f.meas.GetTraceType(bad, &on, &det), 302) << bad;
        EXPECT_EQ(f.meas.GetTrace(bad, 4, buf, &n), 302) << bad;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(f.meas.GetTraceType(0, nullptr, &det), 302);
    EXPECT_EQ(f.meas.GetTraceType(0, &on, nullptr), 302);
    EXPECT_EQ(f.meas.GetTrace(0, 0, buf, &n), 302);
    EXPECT_EQ(f.meas.GetTrace(0, 4, nullptr, &n), 302);
    EXPECT_EQ(f.meas.GetTrace(0, 4, buf, nullptr), 302);
    EXPECT_EQ(f.meas.GetTraceInfo(nullptr), 302);
    EXPECT_EQ(f.meas.GetSettings(nullptr), 302);
    ASSERT_EQ(f.meas.GetTrace(2, 4, buf, &n), 0);
    EXPECT_EQ(n, 4);
}

// ---- selection tables ----------------------------------------------------------------

TEST(SpectrumSelection, TableIndexForSpan)
{
    Fixture f;
    const struct {
        double span;
        int k;
    } cases[] = {{40e6, 0}, {20.000001e6, 0}, {20e6, 1},    {10e6, 2},          {5e6, 3},
                 {4e6, 3},  {1e9, 0},         {1000.0, 15}, {40e6 / 32768, 15}, {40e6 / 16384, 14}};
    for (const auto& c : cases)
        EXPECT_EQ(f.meas.ChooseTableIndex(c.span), c.k) << c.span;
}

TEST(SpectrumSelection, WindowAndDetectorCodes)
{
    const int windows[][2] = {{0, 7}, {1, 6}, {2, 1}, {3, 0}, {4, 2}, {5, 3}, {6, 7}, {-1, 7}};
    for (const auto& w : windows)
        EXPECT_EQ(SpectrumMeas::WindowCode(w[0]), w[1]) << w[0];
    const unsigned detectors[][2] = {{0, 1}, {1, 2}, {2, 4}, {3, 5}, {4, 1}, {0xFFFFFFFF, 1}};
    for (const auto& d : detectors)
        EXPECT_EQ(SpectrumMeas::DetectorCode(d[0]), static_cast<int>(d[1])) << d[0];
}

TEST(SpectrumSelection, PlanUsesTheTableEntryOfTheSpan)
{
    Fixture f;
    const struct {
        double span;
        double acq, rate;
        int steps;
    } cases[] = {{20e6, 20e6, 28e6, 1}, {20.000001e6, 40e6, 56e6, 1}, {1e6, 1.25e6, 1.75e6, 1}, {100e6, 40e6, 56e6, 3}};
    for (const auto& c : cases) {
        ASSERT_EQ(f.meas.SetSettings(f.settings(c.span, 1e3)), 0);
        ASSERT_EQ(f.meas.Setup(), 0);
        const SpectrumStepPlan p = f.meas.Plan();
        EXPECT_EQ(p.acqBandwidth, c.acq) << c.span;
        EXPECT_EQ(p.sampleRate, c.rate) << c.span;
        EXPECT_EQ(p.stepCount, c.steps) << c.span;
        EXPECT_DOUBLE_EQ(p.startFrequency, 1.5e9 - c.span / 2);
        EXPECT_DOUBLE_EQ(p.frequencyStep, c.span / 800);
        EXPECT_LE(p.actualRBW, 1e3);
        ASSERT_EQ(p.stepStart.size(), static_cast<std::size_t>(c.steps));
        EXPECT_EQ(p.stepStart[0], 0);
    }
}

// Limits the planner cannot reach: the RBW search ends. (Reported settings use the same
// planning without preparing the FFTs, which at this size would be slow.)
TEST(SpectrumSelection, RBWSearchTerminates)
{
    Fixture f;
    SpectrumLimitsRecord l;
    l.maxRBW = 5.0;  // below what the largest FFT gives at 56 MHz
    l.minRBW = 1.0;
    f.meas.SetLimits(l);
    ASSERT_EQ(f.meas.SetSettings(f.settings(40e6, 5.0)), 0);
    SpectrumReportedSettings r;
    EXPECT_EQ(f.meas.GetSettings(&r), 0);
    EXPECT_GT(r.actualRBW, 5.0);
    EXPECT_LT(r.actualRBW, 100.0);
}

TEST(SpectrumSelection, GetSettingsReportsAPlanWithoutTouchingTheRunningOne)
{
    Fixture f;
    ASSERT_EQ(f.meas.Setup(), 0);
    const SpectrumStepPlan running = f.meas.Plan();
    ASSERT_EQ(f.meas.SetSettings(f.settings(10e6, 30e3, 1001)), 0);
    SpectrumReportedSettings r;
    ASSERT_EQ(f.meas.GetSettings(&r), 0);
    EXPECT_EQ(r.settings.span, 10e6);
    EXPECT_EQ(r.settings.traceLength, 1001);
    EXPECT_DOUBLE_EQ(r.actualStartFreq, 1.5e9 - 5e6);
    EXPECT_DOUBLE_EQ(r.actualStopFreq, 1.5e9 + 5e6);
    EXPECT_DOUBLE_EQ(r.actualFreqStepSize, 10e3);
    EXPECT_LE(r.actualRBW, 30e3);
    EXPECT_GT(r.actualNumIQSamples, 0u);
    EXPECT_EQ(f.meas.Plan().startFrequency, running.startFrequency);
    EXPECT_EQ(f.meas.Plan().stepCount, running.stepCount);
}

// ---- set-up of a multi-step plan --------------------------------------------------------

TEST(SpectrumSetup, SeveralStepsHandTheListToSweptIQ)
{
    Fixture f;
    ASSERT_EQ(f.meas.SetSettings(f.settings(100e6, 100e3)), 0);
    f.dm.clear();
    ASSERT_EQ(f.meas.Setup(), 0);
    const SpectrumStepPlan p = f.meas.Plan();
    ASSERT_EQ(p.stepCount, 3);
    const std::vector<std::string> expected = {
        "SetIQBandwidth 40000000", "SetIQRecordLength " + std::to_string(p.firstStepSamples), "SweptIQSetConfig on"};
    EXPECT_EQ(f.dm.calls(), expected);
    const std::vector<double> list = f.dm.list();
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i], p.steps[i].centreFrequency);
        EXPECT_EQ(f.dm.bandwidths()[i], 40e6);
    }
    EXPECT_LT(list[0], list[1]);
    EXPECT_FALSE(f.meas.SettingsChanged());

    // Unchanged settings: nothing to do. Back to one step: the list is dropped.
    f.dm.clear();
    EXPECT_EQ(f.meas.Setup(), 0);
    EXPECT_TRUE(f.dm.calls().empty());
    ASSERT_EQ(f.meas.SetSettings(f.settings(10e6, 100e3)), 0);
    EXPECT_EQ(f.meas.Setup(), 0);
    EXPECT_EQ(f.dm.calls(), std::vector<std::string> {"SweptIQSetConfig off"});
    EXPECT_TRUE(f.dm.list().empty());
}

// A failed swept set-up is the answer of Setup; later calls are not made and the settings
// stay changed, so the next run tries again.
TEST(SpectrumSetup, FirstFailingSweptCallIsReturnedAndSettingsStayChanged)
{
    const struct {
        const char* call;
        Status status;
        std::size_t callsMade;
    } cases[] = {{"SetIQBandwidth", 302, 1}, {"SetIQRecordLength", 301, 2}, {"SweptIQSetConfig", 302, 3}};
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_EQ(f.meas.SetSettings(f.settings(100e6, 100e3)), 0);
        f.dm.failNext(c.call, c.status);
        f.dm.clear();
        EXPECT_EQ(f.meas.Setup(), c.status) << c.call;
        EXPECT_EQ(f.dm.calls().size(), c.callsMade) << c.call;
        EXPECT_TRUE(f.meas.SettingsChanged()) << c.call;
        EXPECT_EQ(f.meas.Setup(), 0) << c.call;
        EXPECT_EQ(f.dm.list().size(), 3u) << c.call;
        EXPECT_FALSE(f.meas.SettingsChanged()) << c.call;
    }
}

TEST(SpectrumSetup, OutOfRangeCentreFrequencyRefusesTheRun)
{
    Fixture f;
    ASSERT_EQ(f.meas.Setup(), 0);
    f.cf = 1e6;  // the client retuned: 40 MHz around 1 MHz starts below 0 Hz
    EXPECT_EQ(f.meas.Setup(), 1104);
    EXPECT_TRUE(f.meas.SettingsChanged());
    EXPECT_EQ(f.meas.Plan().centreFrequency, 1.5e9);
    f.cf = 2e9;
    EXPECT_EQ(f.meas.Setup(), 0);
    EXPECT_EQ(f.meas.Plan().centreFrequency, 2e9);
}

TEST(SpectrumSetup, StopDropsTheSweptListAndTheNextRunHandsItOverAgain)
{
    Fixture f;
    ASSERT_EQ(f.meas.SetSettings(f.settings(100e6, 100e3)), 0);
    ASSERT_EQ(f.meas.Setup(), 0);
    f.meas.Stop();
    EXPECT_TRUE(f.dm.list().empty());
    EXPECT_EQ(f.meas.Setup(), 0);
    EXPECT_EQ(f.dm.list().size(), 3u);
}

// ---- traces ---------------------------------------------------------------------------

// Peak of a trace: index and value.
std::pair<std::size_t, float> peakOf(const std::vector<float>& t)
{
    const auto it = std::max_element(t.begin(), t.end());
    return {static_cast<std::size_t>(it - t.begin()), *it};
}

struct ToneCase {
    double span;
    int window;
    int steps;
};

class SpectrumTone : public ::testing::TestWithParam<ToneCase> {};

// The tone shows at its frequency and level, within the window's scalloping loss.
TEST_P(SpectrumTone, PeakAtToneFrequencyAndLevel)
{
    const ToneCase c = GetParam();
    Fixture f;
    f.dm.toneFreq = 1.5e9 + 0.3 * c.span / 2 + 1234.5;
    SpectrumSettings s = f.settings(c.span, c.span / 400);
    s.window = c.window;
    ASSERT_EQ(f.meas.SetSettings(s), 0);
    ASSERT_EQ(f.meas.Setup(), 0);
    const SpectrumStepPlan p = f.meas.Plan();
    ASSERT_EQ(p.stepCount, c.steps);
    f.runSteps();
    const std::vector<float> t = f.trace(0);
    ASSERT_EQ(t.size(), 801u);
    const auto [i, level] = peakOf(t);
    const double peakFreq = p.startFrequency + static_cast<double>(i) * p.frequencyStep;
    const double binSpacing = p.actualRBW;  // bins are closer than the RBW
    EXPECT_LE(std::abs(peakFreq - f.dm.toneFreq), std::max(binSpacing, p.frequencyStep));
    const double scalloping = Numa::Window(SpectrumMeas::WindowCode(c.window), 1024, 0.0, true).ScallopingLossdB();
    EXPECT_LE(level, toneDBm(f.dm.toneAmp) + 0.1);
    EXPECT_GE(level, toneDBm(f.dm.toneAmp) - scalloping - 0.1);
    // Far from the tone the trace is far below it.
    EXPECT_LT(t[i > 400 ? 20 : 780], level - 40);
}

INSTANTIATE_TEST_SUITE_P(Spans, SpectrumTone,
                         ::testing::Values(ToneCase {40e6, 0, 1}, ToneCase {10e6, 2, 1}, ToneCase {1e6, 4, 1},
                                           ToneCase {100e6, 2, 3}, ToneCase {400e6, 5, 10}),
                         [](const auto& info) {
                             return "span" + std::to_string(static_cast<long long>(info.param.span / 1e3)) +
                                 "kHz_window" + std::to_string(info.param.window);
                         });

TEST(SpectrumTrace, UnitsConvertTheDBmTrace)
{
    Fixture f;
    ASSERT_EQ(f.meas.Setup(), 0);
    f.runSteps();
    const std::vector<float> dbm = f.trace(0);
    using UC = Numa::UnitConversion;
    const struct {
        int unit;
        double (*convert)(double);
    } units[] = {{1, [](double d) { return UC::dBm2Watt(d); }},
                 {2, [](double d) { return UC::dBm2Volt(d); }},
                 {3, [](double d) { return UC::dBm2MicroAmp(d) / 1e6; }},
                 {4, [](double d) { return UC::dBm2dBmV(d); }}};
    for (const auto& u : units) {
        SpectrumSettings s = f.meas.CurrentSettings();
        s.verticalUnit = u.unit;
        ASSERT_EQ(f.meas.SetSettings(s), 0);
        ASSERT_EQ(f.meas.Setup(), 0);
        f.runSteps();
        const std::vector<float> t = f.trace(0);
        ASSERT_EQ(t.size(), dbm.size());
        for (std::size_t k = 0; k < t.size(); k += 50)
            EXPECT_NEAR(t[k], u.convert(dbm[k]), std::abs(u.convert(dbm[k])) * 1e-3 + 1e-3) << u.unit << " " << k;
    }
}

TEST(SpectrumTrace, DetectorsOrderedAndDisabledTracesUntouched)
{
    Fixture f;
    ASSERT_EQ(f.meas.SetTraceType(0, true, 0), 0);  // peak
    ASSERT_EQ(f.meas.SetTraceType(1, true, 3), 0);  // negative peak
    ASSERT_EQ(f.meas.SetTraceType(2, false, 1), 0);
    ASSERT_EQ(f.meas.SetSettings(f.settings(40e6, 10e3)), 0);  // several bins per point
    ASSERT_EQ(f.meas.Setup(), 0);
    f.runSteps();
    const std::vector<float> peak = f.trace(0);
    const std::vector<float> neg = f.trace(1);
    const std::vector<float> off = f.trace(2);
    for (std::size_t k = 0; k < peak.size(); ++k)
        ASSERT_GE(peak[k], neg[k]) << k;
    EXPECT_TRUE(std::all_of(off.begin(), off.end(), [](float v) { return v == 0.0f; }));
}

TEST(SpectrumTrace, InfoCarriesFirstTimestampAndAllStatusWords)
{
    Fixture f;
    ASSERT_EQ(f.meas.SetSettings(f.settings(100e6, 100e3)), 0);
    ASSERT_EQ(f.meas.Setup(), 0);
    f.runSteps();
    SpectrumTraceInfo info;
    ASSERT_EQ(f.meas.GetTraceInfo(&info), 0);
    EXPECT_EQ(info.timestamp, 1000u);  // the fake stamps block n with 1000 + n
    EXPECT_EQ(info.acqDataStatus, 0x7);  // block n sets status bit n
}

// A run that rebuilds the plan while a measurement is under way: blocks of the old plan
// are not written into traces sized for the new one.
TEST(SpectrumTrace, PlanRebuiltDuringAMeasurementIsNotMixedIn)
{
    Fixture f;
    ASSERT_EQ(f.meas.Setup(), 0);
    f.meas.Start();
    const std::uint64_t g = f.meas.PlanGeneration();
    AcquisitionStep step;
    f.meas.GetAcquisitionConfig(&step);
    Numa::VecCplx32 iq;
    makeTone(iq, 0.01, 1e6, 56e6, step.recordLength);
    ASSERT_EQ(f.meas.SetSettings(f.settings(100e6, 100e3, 20001)), 0);
    ASSERT_EQ(f.meas.Setup(), 0);
    EXPECT_NE(f.meas.PlanGeneration(), g);
    IQHeader h {};
    EXPECT_EQ(f.meas.Apply(h, iq), 0);
    EXPECT_FALSE(f.meas.IsComplete());
    f.runSteps();
    EXPECT_EQ(f.trace(0).size(), 20001u);
}

TEST(SpectrumTrace, ShortBlockIsAFailureNotACrash)
{
    Fixture f;
    ASSERT_EQ(f.meas.Setup(), 0);
    f.meas.Start();
    Numa::VecCplx32 iq(10);
    IQHeader h {};
    EXPECT_EQ(f.meas.Apply(h, iq), 3004);
    EXPECT_FALSE(f.meas.IsComplete());
}

// Client threads read and change settings and traces while the worker applies steps.
TEST(SpectrumConcurrency, SettingsAndTracesWhileStepsApply)
{
    Fixture f;
    ASSERT_EQ(f.meas.Setup(), 0);
    std::atomic<bool> stop {false};
    std::thread client([&] {
        float buf[801];
        int n = 0;
        SpectrumReportedSettings r;
        for (int i = 0; !stop.load(); ++i) {
            f.meas.GetTrace(i % 3, 801, buf, &n);
            f.meas.GetSettings(&r);
            f.meas.SetSettings(f.settings(i % 2 ? 10e6 : 40e6, 100e3));
            f.meas.Setup();
            f.meas.SetTraceType(1, i % 2 == 0, 1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        f.meas.Start();
        AcquisitionStep step;
        f.meas.GetAcquisitionConfig(&step);
        Numa::VecCplx32 iq;
        makeTone(iq, 0.01, 1e6, 56e6, step.recordLength);
        IQHeader h {};
        const Status st = f.meas.Apply(h, iq);
        EXPECT_TRUE(st == 0 || st == 3004) << st;  // 3004: the block was too short for a new plan
    }
    stop = true;
    client.join();
}

// Holds the first long piece of work of the measurement (its hook: a step's transform or a
// plan's build) until released; later ones pass. The wait is bounded only so that work that
// blocks the measurement's callers ends the test as a failure rather than a hang.
class WorkHold {
public:
    void hold()
    {
        std::unique_lock lock(m_);
        if (entered_)
            return;
        entered_ = true;
        changed_.notify_all();
        releasedInTime_ = changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    void waitEntered()
    {
        std::unique_lock lock(m_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release()
    {
        std::lock_guard lock(m_);
        released_ = true;
        changed_.notify_all();
    }
    // After the work: whether it was held until release() rather than given up on.
    bool releasedInTime()
    {
        std::lock_guard lock(m_);
        return releasedInTime_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    bool releasedInTime_ = false;
};

// While a step's transform is held, the client's calls return: settings, trace types,
// traces, the reported settings and, with rebuild, a set-up that rebuilds the plan. The held
// step then completes the trace it was started with (new settings are the next trace's), or,
// when the plan was rebuilt meanwhile, writes nothing and the next trace uses the new plan.
class SpectrumTransformHeld : public ::testing::TestWithParam<bool> {};

TEST_P(SpectrumTransformHeld, ClientCallsReturnMeanwhile)
{
    const bool rebuild = GetParam();
    Fixture f;
    const Numa::VecCplx32 iq = f.startOneStep(10e6);
    WorkHold held;
    f.meas.SetLongWorkHook([&] { held.hold(); });
    Status applied = -1;
    std::thread worker([&] {
        IQHeader h {};
        applied = f.meas.Apply(h, iq);
    });
    held.waitEntered();
    EXPECT_EQ(f.meas.SetSettings(f.settings(10e6, 30e3, 1001)), 0);
    EXPECT_EQ(f.meas.SetTraceType(1, true, 1), 0);
    std::vector<float> buf(1001);
    int n = 0;
    EXPECT_EQ(f.meas.GetTrace(0, 1001, buf.data(), &n), 0);
    SpectrumReportedSettings reported;
    EXPECT_EQ(f.meas.GetSettings(&reported), 0);
    if (rebuild) {
        EXPECT_EQ(f.meas.Setup(), 0);
    }
    held.release();
    worker.join();
    f.meas.SetLongWorkHook({});
    EXPECT_TRUE(held.releasedInTime()) << "a client call waited for the transform";
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(f.meas.IsComplete(), !rebuild);
    if (!rebuild) {
        const std::vector<float> t = f.trace(0);
        ASSERT_EQ(t.size(), 801u);
        EXPECT_GT(*std::max_element(t.begin(), t.end()), toneDBm(0.01) - 3);  // the held block is in it
        ASSERT_EQ(f.meas.Setup(), 0);
    }
    f.runSteps();
    EXPECT_EQ(f.trace(0).size(), 1001u);
    EXPECT_EQ(f.trace(1).size(), 1001u);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, SpectrumTransformHeld, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PlanRebuilt" : "SettingsOnly"; });

// While a set-up builds its plan, the client's calls return and the worker's step of the
// running plan applies. Settings changed meanwhile stay marked changed: the plan built is
// the one the set-up started from, and the next set-up builds for the new settings.
TEST(SpectrumSetupHeld, ClientCallsAndStepsGoOnMeanwhile)
{
    Fixture f;
    const Numa::VecCplx32 iq = f.startOneStep(10e6);
    ASSERT_EQ(f.meas.SetSettings(f.settings(20e6, 100e3)), 0);
    WorkHold held;
    f.meas.SetLongWorkHook([&] { held.hold(); });
    Status setUp = -1;
    std::thread client([&] { setUp = f.meas.Setup(); });
    held.waitEntered();
    IQHeader h {};
    EXPECT_EQ(f.meas.Apply(h, iq), 0);
    EXPECT_TRUE(f.meas.IsComplete());
    EXPECT_EQ(f.meas.SetSettings(f.settings(20e6, 100e3, 1001)), 0);
    EXPECT_EQ(f.meas.SetTraceType(1, true, 1), 0);
    EXPECT_EQ(f.trace(0).size(), 801u);
    SpectrumReportedSettings reported;
    EXPECT_EQ(f.meas.GetSettings(&reported), 0);
    EXPECT_EQ(reported.settings.traceLength, 1001);
    held.release();
    client.join();
    f.meas.SetLongWorkHook({});
    EXPECT_TRUE(held.releasedInTime()) << "a call waited for the plan's build";
    EXPECT_EQ(setUp, 0);
    EXPECT_DOUBLE_EQ(f.meas.Plan().frequencyStep, 20e6 / 800);
    EXPECT_TRUE(f.meas.SettingsChanged());
    ASSERT_EQ(f.meas.Setup(), 0);
    EXPECT_DOUBLE_EQ(f.meas.Plan().frequencyStep, 20e6 / 1000);
    EXPECT_FALSE(f.meas.SettingsChanged());
}

// ---- driven by the measurement manager ----------------------------------------------------

class ManagedSpectrum : public ::testing::TestWithParam<double> {};

TEST_P(ManagedSpectrum, TraceThroughTheManagerShowsTheTone)
{
    const double span = GetParam();
    ToneDm dm;
    dm.toneFreq = 1.5e9 - 0.2 * span / 2;
    MeasurementManager mgr;
    mgr.Initialize(&dm, [&] { return dm.recordLength(); });
    SpectrumMeas& sp = mgr.Spectrum();
    SpectrumSettings s = sp.CurrentSettings();
    s.span = span;
    s.rbw = span / 400;
    ASSERT_EQ(sp.SetSettings(s), 0);

    bool ready = true;
    EXPECT_EQ(mgr.SpectrumWaitForDataReady(0, &ready), 1102);
    EXPECT_FALSE(ready);
    mgr.SetSpectrumEnable(true);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(mgr.Run(), 0);
        ready = false;
        Status st = 0;
        for (int i = 0; i < 200 && !ready && st == 0; ++i)
            st = mgr.SpectrumWaitForDataReady(100, &ready);
        ASSERT_EQ(st, 0);
        ASSERT_TRUE(ready);
        std::vector<float> t(801);
        int n = 0;
        ASSERT_EQ(sp.GetTrace(0, 801, t.data(), &n), 0);
        ASSERT_EQ(n, 801);
        const SpectrumStepPlan p = sp.Plan();
        const auto [i, level] = peakOf(t);
        const double peakFreq = p.startFrequency + static_cast<double>(i) * p.frequencyStep;
        EXPECT_LE(std::abs(peakFreq - dm.toneFreq), std::max(p.actualRBW, p.frequencyStep));
        EXPECT_NEAR(level, toneDBm(dm.toneAmp), 2.0);
        // The client's centre frequency is reported while the measurement has the hardware.
        double cf = 0;
        ASSERT_EQ(mgr.GetCenterFreq(&cf), 0);
        EXPECT_EQ(cf, 1.5e9);
    }
    EXPECT_EQ(mgr.Stop(), 0);
    mgr.JoinThread();
}

INSTANTIATE_TEST_SUITE_P(Spans, ManagedSpectrum, ::testing::Values(20e6, 120e6), [](const auto& info) {
    return "span" + std::to_string(static_cast<long long>(info.param / 1e6)) + "MHz";
});

// A step of a sweep whose frames did not arrive is no measurement: the wait answers 303,
// the status carries the missing-frames bit, and the points of that step and of the steps
// after it read NaN, never a level; the steps before it keep theirs.
TEST(ManagedSpectrumMissingStep, StepWithoutItsFramesEndsTheTraceWithAnError)
{
    class GapDm : public ToneDm {
    public:
        Status GetIQHeader(IQHeader* h) override
        {
            const Status st = ToneDm::GetIQHeader(h);
            if (++headers == 2)
                h->statusWord |= 0x20;
            return st;
        }
        int headers = 0;
    };
    GapDm dm;
    MeasurementManager mgr;
    mgr.Initialize(&dm, [&] { return dm.recordLength(); });
    SpectrumMeas& sp = mgr.Spectrum();
    SpectrumSettings s = sp.CurrentSettings();
    s.span = 120e6;  // three steps
    s.rbw = 300e3;
    ASSERT_EQ(sp.SetSettings(s), 0);
    mgr.SetSpectrumEnable(true);
    ASSERT_EQ(mgr.Run(), 0);
    bool ready = true;
    Status st = 0;
    for (int i = 0; i < 200 && st == 0; ++i)
        st = mgr.SpectrumWaitForDataReady(100, &ready);
    EXPECT_EQ(st, 303);
    EXPECT_FALSE(ready);
    SpectrumTraceInfo info;
    ASSERT_EQ(sp.GetTraceInfo(&info), 0);
    EXPECT_NE(info.acqDataStatus & 0x20, 0);
    std::vector<float> t(801);
    int n = 0;
    ASSERT_EQ(sp.GetTrace(0, 801, t.data(), &n), 0);
    const SpectrumStepPlan p = sp.Plan();
    ASSERT_EQ(p.stepCount, 3);
    const auto second = static_cast<std::size_t>(p.stepStart[1]);
    EXPECT_TRUE(std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(second),
                            [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::all_of(t.begin() + static_cast<std::ptrdiff_t>(second), t.end(),
                            [](float v) { return std::isnan(v); }));
    EXPECT_EQ(mgr.Stop(), 0);
    mgr.JoinThread();
}

// A run with new settings while the worker is inside a measurement: that measurement starts
// over with the new plan and its trace has the new length.
TEST(ManagedSpectrumRestart, RunDuringAMeasurementStartsItOverWithTheNewPlan)
{
    class HeldDm : public ToneDm {
    public:
        Status WaitForIQDataReady(int t, bool* ready) override
        {
            std::unique_lock l(gate);
            ++waits;
            cv.notify_all();
            cv.wait(l, [&] { return !hold; });
            return ToneDm::WaitForIQDataReady(t, ready);
        }
        std::mutex gate;
        std::condition_variable cv;
        bool hold = true;
        int waits = 0;
    };
    HeldDm dm;
    MeasurementManager mgr;
    mgr.Initialize(&dm, [&] { return dm.recordLength(); });
    mgr.SetSpectrumEnable(true);
    ASSERT_EQ(mgr.Run(), 0);
    {
        std::unique_lock l(dm.gate);
        ASSERT_TRUE(dm.cv.wait_for(l, std::chrono::seconds(20), [&] { return dm.waits > 0; }));
    }
    SpectrumSettings s = mgr.Spectrum().CurrentSettings();
    s.traceLength = 1601;
    ASSERT_EQ(mgr.Spectrum().SetSettings(s), 0);
    ASSERT_EQ(mgr.Run(), 0);  // the worker is busy: no new start, the plan is rebuilt
    {
        std::lock_guard l(dm.gate);
        dm.hold = false;
        dm.cv.notify_all();
    }
    bool ready = false;
    Status st = 0;
    for (int i = 0; i < 200 && !ready && st == 0; ++i)
        st = mgr.SpectrumWaitForDataReady(100, &ready);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(ready);
    std::vector<float> t(2000);
    int n = 0;
    ASSERT_EQ(mgr.Spectrum().GetTrace(0, 2000, t.data(), &n), 0);
    EXPECT_EQ(n, 1601);
    mgr.JoinThread();
}

// A plain run after a stepped spectrum: the swept list is dropped before the client's
// settings come back, so the block is not one of the list's.
TEST(ManagedSpectrumRestart, PlainRunAfterSeveralStepsDropsTheSweptList)
{
    ToneDm dm;
    MeasurementManager mgr;
    mgr.Initialize(&dm, [&] { return dm.recordLength(); });
    SpectrumSettings s = mgr.Spectrum().CurrentSettings();
    s.span = 120e6;
    ASSERT_EQ(mgr.Spectrum().SetSettings(s), 0);
    mgr.SetSpectrumEnable(true);
    ASSERT_EQ(mgr.Run(), 0);
    bool ready = false;
    Status st = 0;
    for (int i = 0; i < 200 && !ready && st == 0; ++i)
        st = mgr.SpectrumWaitForDataReady(100, &ready);
    ASSERT_TRUE(ready);
    ASSERT_EQ(dm.list().size(), 3u);

    mgr.SetSpectrumEnable(false);
    dm.clear();
    ASSERT_EQ(mgr.Run(), 0);
    EXPECT_TRUE(dm.list().empty());
    const std::vector<std::string> calls = dm.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "SweptIQSetConfig off");
    EXPECT_EQ(calls[1], "SetCenterFreq 1500000000");
    EXPECT_EQ(calls.back(), "Run");
    // Enabled again: the list is handed over again.
    mgr.SetSpectrumEnable(true);
    ASSERT_EQ(mgr.Run(), 0);
    EXPECT_EQ(dm.list().size(), 3u);
    mgr.JoinThread();
}

}  // namespace
