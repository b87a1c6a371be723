// The SPECTRUM_ exports: the connection check, null pointers and trace indices, settings
// and trace types through the C records, and traces of the emulated instrument's tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "test_root.hpp"

namespace {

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
    kvx::test::ScopedRoot root_;
};

TEST_F(SpectrumExports, Answer101WithoutConnection)
{
    bool b = false;
    uint32_t u = 0;
    float f[4] = {};
    Spectrum_Settings s{};
    Spectrum_Limits l{};
    Spectrum_TraceInfo ti{};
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

}  // namespace
