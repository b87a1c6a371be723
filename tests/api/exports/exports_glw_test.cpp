// The GLW_ exports: the settings reorder, the connection check and null outputs, the
// outputs an error leaves, the wait's time-out forms, the RBW cap, frame buffers of the
// emulated instrument's tone, the end of a wait at a device loss, and enable/disable/
// disconnect in loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "api/exports/GLWRecords.hpp"
#include "kvx_api.h"
#include "tests/support/test_root.hpp"

namespace {

// Pairs a label for the failure message with a call. std::function lets lambdas with and without
// captures share one array. Rows that capture test locals by reference must not outlive them, so
// such tables stay inside their test.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

// Twelve outputs of distinct values.
struct FakeSettings {
    // Apart from the two booleans, each output's value carries its own position, so a swapped pair
    // of fields shows up as the wrong number in the test below.
    void GetSettings(std::int32_t& o1, std::int32_t& o2, std::int32_t& o3, double& o4, double& o5, float& o6,
                     double& o7, std::int32_t& o8, std::int32_t& o9, std::int32_t& o10, bool& o11, bool& o12) const
    {
        o1 = 1;
        o2 = 2;
        o3 = 3;
        o4 = 4.0;
        o5 = 5.0;
        // 6.5 and 7.25 have exact binary forms, so the comparisons lose nothing to rounding, and
        // their fractions would expose a copy that passes through an integer.
        o6 = 6.5f;
        o7 = 7.25;
        o8 = 8;
        o9 = 9;
        o10 = 10;
        o11 = true;
        o12 = false;
    }
};

TEST(GLWRecords, SettingsTakeOutputs11And12Then8To10Then6And7)
{
    GLW_Settings s {};
    // The copy only needs an object with a GetSettings of this signature, so the order of the
    // outputs is tested without any device.
    KVX_API::exports::CopyGLWSettings(FakeSettings {}, &s);
    EXPECT_TRUE(s.enableSpectrum);
    EXPECT_FALSE(s.enableSpectrogram);
    EXPECT_EQ(s.bitmapWidth, 8);
    EXPECT_EQ(s.bitmapHeight, 9);
    EXPECT_EQ(s.spectraPerPass, 10);
    EXPECT_FLOAT_EQ(s.coverage, 6.5f);
    EXPECT_DOUBLE_EQ(s.actualRBW, 7.25);
}

// Tests of this fixture start without a connection and open their own.
class GLWExports : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the root and a derived fixture's
    // emulator still exist while the device disconnects. The disconnect must also succeed after
    // the instrument has been removed, as the last test leaves it.
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }

    // Waits for a frame buffer; false on a time-out or an error status.
    static bool waitFrame(GLW_FrameBuffer* fb, ReturnStatus* status = nullptr)
    {
        // Up to 300 waits of 100 ms give a frame about 30 seconds to arrive. The loop stops at the
        // first ready frame or the first status other than noError.
        bool ready = false;
        ReturnStatus st = noError;
        for (int i = 0; i < 300 && !ready && st == noError; ++i)
            st = GLW_WaitForDataReady(100, &ready);
        // This is the status of the last wait, not of GLW_GetFrameBuffer. A plain time-out
        // therefore gives noError here together with a false result.
        if (status != nullptr)
            *status = st;
        // On success the caller holds the frame buffer; where the test goes on to another frame,
        // it calls GLW_FinishFrameBuffer first.
        return ready && GLW_GetFrameBuffer(fb) == noError;
    }

    // As a base class member it is built before and destroyed after the emulator that GLWOfTone
    // adds.
    kvx::test::ScopedRoot root_;
};

TEST_F(GLWExports, Answer101WithoutConnectionAnd302ForNullOutputs)
{
    // The lambdas below share these locals as outputs. Only the returned status is checked here;
    // what the outputs hold after an error is the subject of the next test.
    bool b = false;
    int32_t i = 0;
    uint64_t u = 0;
    double d = 0.0;
    int16_t line[4] = {};
    GLW_Settings s {};
    GLW_SogramSettings ss {};
    GLW_FrameBuffer fb {};
    // Outputs here are non-null, so the connection is what these calls fail on.
    const Named calls[] = {
        {"GLW_SetEnable", [] { return GLW_SetEnable(false); }},
        {"GLW_GetEnable", [&] { return GLW_GetEnable(&b); }},
        {"GLW_Reset", [] { return GLW_Reset(); }},
        {"GLW_SetParameters", [] { return GLW_SetParameters(1e6, 1e4, 101, 51, 0, 0, -100, false, 1, false); }},
        {"GLW_SetSpectrumTraceType", [] { return GLW_SetSpectrumTraceType(0, GLW_TRACE_NORMAL); }},
        {"GLW_Configure", [] { return GLW_Configure(true, false); }},
        {"GLW_GetSettings", [&] { return GLW_GetSettings(&s); }},
        {"GLW_FindRBWRange", [&] { return GLW_FindRBWRange(1e6, &d, &d); }},
        {"GLW_GetFrameInfo", [&] { return GLW_GetFrameInfo(&u, &u); }},
        {"GLW_SetSogramParameters", [] { return GLW_SetSogramParameters(0, 10, 0, 0); }},
        {"GLW_SetSogramTraceType", [] { return GLW_SetSogramTraceType(GLW_TRACE_MAX); }},
        {"GLW_GetSogramSettings", [&] { return GLW_GetSogramSettings(&ss); }},
        {"GLW_GetSogramHiResLineCountLatest", [&] { return GLW_GetSogramHiResLineCountLatest(&i); }},
        {"GLW_GetSogramHiResLineTriggered", [&] { return GLW_GetSogramHiResLineTriggered(&b, 0); }},
        {"GLW_GetSogramHiResLineTimestamp", [&] { return GLW_GetSogramHiResLineTimestamp(&d, 0); }},
        {"GLW_GetSogramHiResLine", [&] { return GLW_GetSogramHiResLine(line, &i, 0, &d, 0, 4); }},
        {"GLW_GetFrameBuffer", [&] { return GLW_GetFrameBuffer(&fb); }},
        {"GLW_FinishFrameBuffer", [] { return GLW_FinishFrameBuffer(); }},
        {"GLW_IsFrameBufferAvailable", [&] { return GLW_IsFrameBufferAvailable(&b); }},
        {"GLW_WaitForDataReady", [&] { return GLW_WaitForDataReady(0, &b); }},
    };
    // Must run before SetSimMode, which opens the connection that these rows need to be absent.
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;

    ASSERT_EQ(SetSimMode(), noError);
    // With a connection open, the same exports get as far as checking their arguments. The last
    // three rows pass no null: they try trace index 3, trace type 7, and GLW_TRACE_OFF for the
    // spectrogram, and expect the same status.
    const Named nulls[] = {
        {"GLW_GetEnable", [] { return GLW_GetEnable(nullptr); }},
        {"GLW_GetSettings", [] { return GLW_GetSettings(nullptr); }},
        {"GLW_FindRBWRange", [&] { return GLW_FindRBWRange(1e6, nullptr, &d); }},
        {"GLW_GetFrameInfo", [&] { return GLW_GetFrameInfo(&u, nullptr); }},
        {"GLW_GetSogramSettings", [] { return GLW_GetSogramSettings(nullptr); }},
        {"GLW_GetSogramHiResLineCountLatest", [] { return GLW_GetSogramHiResLineCountLatest(nullptr); }},
        {"GLW_GetSogramHiResLineTriggered", [] { return GLW_GetSogramHiResLineTriggered(nullptr, 0); }},
        {"GLW_GetSogramHiResLineTimestamp", [] { return GLW_GetSogramHiResLineTimestamp(nullptr, 0); }},
        {"GLW_GetSogramHiResLine", [&] { return GLW_GetSogramHiResLine(nullptr, &i, 0, &d, 0, 4); }},
        {"GLW_GetFrameBuffer", [] { return GLW_GetFrameBuffer(nullptr); }},
        {"GLW_IsFrameBufferAvailable", [] { return GLW_IsFrameBufferAvailable(nullptr); }},
        {"GLW_WaitForDataReady", [] { return GLW_WaitForDataReady(0, nullptr); }},
        {"GLW_SetSpectrumTraceType trace", [] { return GLW_SetSpectrumTraceType(3, GLW_TRACE_NORMAL); }},
        {"GLW_SetSpectrumTraceType type", [] { return GLW_SetSpectrumTraceType(0, 7); }},
        {"GLW_SetSogramTraceType", [] { return GLW_SetSogramTraceType(GLW_TRACE_OFF); }},
    };
    for (const Named& c : nulls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
    // No frame buffer has been made yet.
    EXPECT_EQ(GLW_GetFrameBuffer(&fb), errorDataNotReady);
}

// Every output of the GLW getters, set to values no call answers as none.
struct Outputs {
    // The start values differ from zero and false, so an export that returns an error without
    // writing its output is caught.
    bool b = true;
    int32_t i = 7;
    uint64_t u1 = 9, u2 = 9;
    double d1 = 1.5, d2 = 1.5;
    GLW_Settings s {};
    GLW_SogramSettings ss {};
    GLW_FrameBuffer fb {};
    int16_t line[4] = {1, 2, 3, 4};
    Outputs()
    {
        s = {true, true, 5, 5, 5, 0.5f, 5.0};
        ss = {5, 5, 5.0, 5.0};
        // Fills padding and pointer members too, so the structure can be compared bytewise. Its
        // pointers are meaningless after this and must not be followed.
        std::memset(&fb, 0x5a, sizeof fb);
    }
};

// The call works on an Outputs object handed to it, and the predicate then judges that same
// object. Rows thus need no captures and can be run repeatedly.
struct ErrorRow {
    const char* name;
    std::function<ReturnStatus(Outputs&)> call;
    std::function<bool(const Outputs&)> none;
};

bool settingsNone(const GLW_Settings& s)
{
    // Compares field by field, so padding bytes have no influence.
    return !s.enableSpectrum && !s.enableSpectrogram && s.bitmapWidth == 0 && s.bitmapHeight == 0 &&
        s.spectraPerPass == 0 && s.coverage == 0.0f && s.actualRBW == 0.0;
}

bool fbUntouched(const GLW_FrameBuffer& fb)
{
    // The fill byte must equal the one in the Outputs constructor. Unlike the other outputs, a
    // frame buffer is expected to keep its old contents on an error, not to be zeroed.
    GLW_FrameBuffer poisoned;
    std::memset(&poisoned, 0x5a, sizeof poisoned);
    return std::memcmp(&fb, &poisoned, sizeof fb) == 0;
}

// The getters, each with what its outputs hold after an error.
const std::vector<ErrorRow>& getters()
{
    // Built once and kept for the whole run, which works because the rows capture nothing. Exports
    // that exist under two spellings, such as GLW_GetEnable and GetGLWEnabled, each have a row.
    // For GLW_GetSogramHiResLine the count and time stamp become 0 while the caller's samples stay
    // as they were, hence the test for line[0] == 1.
    static const std::vector<ErrorRow> rows = {
        {"GLW_GetEnable", [](Outputs& o) { return GLW_GetEnable(&o.b); }, [](const Outputs& o) { return !o.b; }},
        {"GetGLWEnabled", [](Outputs& o) { return GetGLWEnabled(&o.b); }, [](const Outputs& o) { return !o.b; }},
        {"GLW_GetSettings", [](Outputs& o) { return GLW_GetSettings(&o.s); },
         [](const Outputs& o) { return settingsNone(o.s); }},
        {"GLW_FindRBWRange", [](Outputs& o) { return GLW_FindRBWRange(1e6, &o.d1, &o.d2); },
         [](const Outputs& o) { return o.d1 == 0.0 && o.d2 == 0.0; }},
        {"GLW_GetRBWRange", [](Outputs& o) { return GLW_GetRBWRange(1e6, &o.d1, &o.d2); },
         [](const Outputs& o) { return o.d1 == 0.0 && o.d2 == 0.0; }},
        {"GLW_GetFrameInfo", [](Outputs& o) { return GLW_GetFrameInfo(&o.u1, &o.u2); },
         [](const Outputs& o) { return o.u1 == 0 && o.u2 == 0; }},
        {"GLW_GetSogramSettings", [](Outputs& o) { return GLW_GetSogramSettings(&o.ss); },
         [](const Outputs& o) {
             return o.ss.linePoints == 0 && o.ss.lineCount == 0 && o.ss.pointSpacing == 0.0 &&
                 o.ss.lineInterval == 0.0;
         }},
        {"GLW_GetSogramHiResLineCountLatest", [](Outputs& o) { return GLW_GetSogramHiResLineCountLatest(&o.i); },
         [](const Outputs& o) { return o.i == 0; }},
        {"GLW_GetSogramHiResLineTriggered", [](Outputs& o) { return GLW_GetSogramHiResLineTriggered(&o.b, 0); },
         [](const Outputs& o) { return !o.b; }},
        {"GLW_GetSogramHiResLineTimestamp", [](Outputs& o) { return GLW_GetSogramHiResLineTimestamp(&o.d1, 0); },
         [](const Outputs& o) { return o.d1 == 0.0; }},
        {"GLW_GetSogramHiResLine", [](Outputs& o) { return GLW_GetSogramHiResLine(o.line, &o.i, 0, &o.d1, 0, 4); },
         [](const Outputs& o) { return o.i == 0 && o.d1 == 0.0 && o.line[0] == 1; }},
        {"GLW_GetFrameBuffer", [](Outputs& o) { return GLW_GetFrameBuffer(&o.fb); },
         [](const Outputs& o) { return fbUntouched(o.fb); }},
        {"GLW_IsFrameBufferAvailable", [](Outputs& o) { return GLW_IsFrameBufferAvailable(&o.b); },
         [](const Outputs& o) { return !o.b; }},
        {"GLW_WaitForDataReady", [](Outputs& o) { return GLW_WaitForDataReady(0, &o.b); },
         [](const Outputs& o) { return !o.b; }},
        {"WaitForGLWDataReady", [](Outputs& o) { return WaitForGLWDataReady(0, &o.b); },
         [](const Outputs& o) { return !o.b; }},
    };
    return rows;
}

TEST_F(GLWExports, AnErrorLeavesEveryOtherOutputAtItsNoneValue)
{
    // Used for two states that must look alike from outside: no connection so far, and a
    // connection that has ended.
    const auto expect101 = [](const char* when) {
        for (const ErrorRow& r : getters()) {
            // A new object for each row, so values cleared by one call cannot make the next row
            // pass.
            Outputs o;
            EXPECT_EQ(r.call(o), errorNotConnected) << when << ": " << r.name;
            EXPECT_TRUE(r.none(o)) << when << ": " << r.name;
        }
    };
    expect101("never connected");

    // A connection whose frame buffer was ready, then gone.
    ASSERT_EQ(SetSimMode(), noError);
    // Turns on both spectrum and spectrogram, so the later calls run after both kinds of output
    // were in use.
    ASSERT_EQ(GLW_Configure(true, true), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    GLW_FrameBuffer fb {};
    ASSERT_TRUE(waitFrame(&fb));
    // The frame buffer fetched by waitFrame has not been finished, and the disconnect must succeed
    // all the same. After it the getters must answer as if nothing had ever been measured, not
    // with values of the old frame.
    ASSERT_EQ(DEVICE_Disconnect(), noError);
    expect101("after a disconnect");

    // 302 for one null output leaves the others at none.
    ASSERT_EQ(SetSimMode(), noError);
    // Each row passes one null and checks only the outputs that remain. An export therefore has to
    // clear its valid outputs even when another pointer makes it fail.
    const ErrorRow nulls[] = {
        {"GLW_FindRBWRange min", [](Outputs& o) { return GLW_FindRBWRange(1e6, nullptr, &o.d2); },
         [](const Outputs& o) { return o.d2 == 0.0; }},
        {"GLW_FindRBWRange max", [](Outputs& o) { return GLW_FindRBWRange(1e6, &o.d1, nullptr); },
         [](const Outputs& o) { return o.d1 == 0.0; }},
        {"GLW_GetFrameInfo passes", [](Outputs& o) { return GLW_GetFrameInfo(&o.u1, nullptr); },
         [](const Outputs& o) { return o.u1 == 0; }},
        {"GLW_GetFrameInfo frames", [](Outputs& o) { return GLW_GetFrameInfo(nullptr, &o.u2); },
         [](const Outputs& o) { return o.u2 == 0; }},
        {"GLW_GetSogramHiResLine samples", [](Outputs& o) { return GLW_GetSogramHiResLine(nullptr, &o.i, 0, &o.d1, 0, 4); },
         [](const Outputs& o) { return o.i == 0 && o.d1 == 0.0; }},
        {"GLW_GetSogramHiResLine count", [](Outputs& o) { return GLW_GetSogramHiResLine(o.line, nullptr, 0, &o.d1, 0, 4); },
         [](const Outputs& o) { return o.d1 == 0.0 && o.line[0] == 1; }},
        {"GLW_GetSogramHiResLine time stamp",
         [](Outputs& o) { return GLW_GetSogramHiResLine(o.line, &o.i, 0, nullptr, 0, 4); },
         [](const Outputs& o) { return o.i == 0 && o.line[0] == 1; }},
    };
    for (const ErrorRow& r : nulls) {
        Outputs o;
        // The getters write through the non-null pointers even though the call is refused, so a
        // caller may read them without looking at the status first.
        EXPECT_EQ(r.call(o), errorParameter) << r.name;
        EXPECT_TRUE(r.none(o)) << r.name;
    }
}

TEST_F(GLWExports, WaitWithTimeOutZeroOrLessTestsOnceAndRBWRangeIsCapped)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(GLW_Configure(true, false), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    // DEVICE_Run is not called in this test, so no data can become ready. The negative value shows
    // that it is neither an error nor turned into a very long unsigned wait.
    for (int32_t t : {0, -5}) {
        // Starts as true so that the check below proves the export wrote false.
        bool ready = true;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(GLW_WaitForDataReady(t, &ready), noError);
        EXPECT_FALSE(ready);
        // Leaves room for a slow machine while still failing if the call really blocks.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    }
    ASSERT_EQ(GLW_SetEnable(false), noError);
    double lastMax = 0.0;
    // Doubling from 1 kHz gives 16 spans, the last being 1 kHz * 2^15 = 32.768 MHz; the next,
    // 65.536 MHz, is past the limit.
    for (double span = 1e3; span <= 40e6; span *= 2) {
        double lo = 0.0, hi = 0.0;
        ASSERT_EQ(GLW_GetRBWRange(span, &lo, &hi), noError);
        EXPECT_LE(hi, 5e6);
        EXPECT_LE(lo, hi);
        // The upper limit may stay level once it reaches the cap, but must not fall as the span
        // grows.
        EXPECT_GE(hi, lastMax);
        lastMax = hi;
    }
    // Shows the cap is reached and not just respected: at 32.768 MHz the upper limit is exactly 5
    // MHz.
    EXPECT_DOUBLE_EQ(lastMax, 5e6);
}

TEST_F(GLWExports, EnableDisableAndDisconnectInLoops)
{
    // Repeating the whole cycle shows that a disconnect during a run leaves nothing behind that
    // blocks the next connection.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(SetSimMode(), noError);
        ASSERT_EQ(GLW_Configure(true, true), noError);
        for (int i = 0; i < 10; ++i) {
            // Enables through one spelling and disables through the other, reading back crosswise
            // as well, so both must act on the same state.
            ASSERT_EQ(GLW_SetEnable(true), noError);
            bool on = false;
            EXPECT_EQ(GetGLWEnabled(&on), noError);
            EXPECT_TRUE(on);
            ASSERT_EQ(SetGLWEnabled(false), noError);
            EXPECT_EQ(GLW_GetEnable(&on), noError);
            EXPECT_FALSE(on);
        }
        // The inner loop ends disabled, so processing is enabled again to have it active at the
        // disconnect.
        ASSERT_EQ(GLW_SetEnable(true), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        // Disconnect with the worker running.
        ASSERT_EQ(DEVICE_Disconnect(), noError);
    }
    // After the last abrupt disconnect a new connection must still open; TearDown closes it.
    ASSERT_EQ(SetSimMode(), noError);
}

TEST_F(GLWExports, SimulatedInstrumentsToneInTheFrameBuffer)
{
    ASSERT_EQ(SetSimMode(), noError);
    const double span = 10e6;
    // 801 trace points over 10 MHz make 800 steps of 12.5 kHz.
    ASSERT_EQ(GLW_SetParameters(span, 100e3, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -100.0, true, 1.0, false), noError);
    ASSERT_EQ(GLW_SetSogramParameters(0.0, 50.0, 0.0, 0.0), noError);
    ASSERT_EQ(GLW_Configure(true, true), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    GLW_FrameBuffer fb {};
    ASSERT_TRUE(waitFrame(&fb));
    ASSERT_NE(fb.traces[0], nullptr);
    const float* t = fb.traces[0];
    // Point k lies at -5 MHz + k * 12.5 kHz from the centre, so a tone 1 MHz above it should peak
    // near point 480. The actual RBW serves as the tolerance, as the peak cannot be placed much
    // finer than that.
    const auto peak = std::max_element(t, t + 801) - t;
    GLW_Settings settings {};
    ASSERT_EQ(GLW_GetSettings(&settings), noError);
    // The simulated tone: 1 MHz above the centre at about -20 dBm.
    EXPECT_NEAR(-span / 2 + span / 800.0 * static_cast<double>(peak), 1e6, settings.actualRBW);
    EXPECT_NEAR(t[peak], -20.0, 1.2);

    // Spectrogram lines: never more than the caller's room; a count of 0 only asks.
    int32_t lines = 0;
    ASSERT_EQ(GLW_GetSogramHiResLineCountLatest(&lines), noError);
    // Line indices start at 0, so lines - 1 is the highest valid one and needs at least one line.
    ASSERT_GT(lines, 0);
    // One element more than the four requested; the fifth must keep its 5, which proves nothing is
    // written past the given room.
    int16_t room[5] = {1, 2, 3, 4, 5};
    int32_t count = 0;
    // A negative start value shows whether the time stamp was written.
    double ts = -1.0;
    ASSERT_EQ(GLW_GetSogramHiResLine(room, &count, lines - 1, &ts, 0, 4), noError);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(room[4], 5);
    EXPECT_GE(ts, 0.0);
    // A marker that the call with room for 0 samples must leave alone, although it gets a valid
    // pointer. That call reports the full line length in count, so a caller can size its array
    // first.
    room[0] = 77;
    ASSERT_EQ(GLW_GetSogramHiResLine(room, &count, lines - 1, &ts, 0, 0), noError);
    GLW_SogramSettings ss {};
    ASSERT_EQ(GLW_GetSogramSettings(&ss), noError);
    EXPECT_EQ(count, ss.linePoints);
    EXPECT_EQ(room[0], 77);
    EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
    EXPECT_EQ(GLW_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// Connects to an emulated instrument instead of using SetSimMode, so a test can choose the signal
// and take the instrument away during a run.
class GLWOfTone : public GLWExports {
protected:
    static constexpr double kCentre = 2.4e9;
    void SetUp() override
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.signal.kind = kvx::emu::TestSignal::Kind::Tone;
        // The test below computes the expected peak position from this same 31.3 MHz, so the two
        // must change together.
        cfg.signal.frequencyHz = 31.3e6;
        cfg.signal.amplitude = 8000.0;
        // The emulator has to exist before DEVICE_Connect, which is to find its instrument.
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        // Adds one bit to the current mask, leaving the other options as they are, and does so
        // before the connection is made.
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    }
    // Released after TearDown has disconnected, because members are destroyed only once TearDown
    // has returned.
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_F(GLWOfTone, FrameBufferShowsTheToneAndAWaitEndsWithTheDisconnectCode)
{
    const double span = 20e6;
    ASSERT_EQ(GLW_SetParameters(span, 100e3, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -120.0, true, 1.0, false), noError);
    ASSERT_EQ(GLW_Configure(true, true), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    GLW_FrameBuffer fb {};
    ASSERT_TRUE(waitFrame(&fb));
    ASSERT_TRUE(fb.spectrumValid);
    ASSERT_TRUE(fb.spectrogramValid);
    ASSERT_EQ(fb.traceLength, 801u);
    ASSERT_NE(fb.bitmap, nullptr);
    ASSERT_NE(fb.traces, nullptr);
    ASSERT_NE(fb.traces[0], nullptr);
    EXPECT_GT(fb.fftCount, 0u);
    EXPECT_GT(fb.timestamp, 0u);
    // Points into memory that the frame buffer refers to, so it is used only until this frame is
    // finished.
    const float* t = fb.traces[0];
    const auto peak = std::max_element(t, t + 801) - t;
    // The tone lies at 31.3 MHz in the digitised IF: so far from the span's centre.
    double centreIF = 0.0;
    ASSERT_EQ(GetCenterFrequencyAtSampledIF(&centreIF), noError);
    const double step = span / 800.0;
    // With steps of 25 kHz, point 0 is at -10 MHz and point 800 at +10 MHz. If the centre were at
    // an IF of 28 MHz, the tone would be 3.3 MHz above it, at point 532.
    const double peakOffset = -span / 2 + step * static_cast<double>(peak);
    GLW_Settings settings {};
    ASSERT_EQ(GLW_GetSettings(&settings), noError);
    EXPECT_NEAR(peakOffset, 31.3e6 - centreIF, settings.actualRBW);
    // A loose bound that only tells the tone from noise; the exact level is not tested here.
    EXPECT_GT(t[peak], -60.0);
    // Every column of the bitmap holds one hit per spectrum.
    double column = 0.0;
    // The bitmap is stored row by row, so one column is read in strides of bitmapWidth. The
    // trace's peak index serves as the column, which relies on trace and bitmap having the same
    // number of points across the span.
    for (uint32_t r = 0; r < fb.bitmapHeight; ++r)
        column += fb.bitmap[r * fb.bitmapWidth + static_cast<uint32_t>(peak)];
    // An exact comparison works because the column adds up whole hits. A spectrum that left the
    // column without a hit, or hit it twice, would change the sum.
    EXPECT_DOUBLE_EQ(column, static_cast<double>(fb.fftCountTotal));
    int32_t lines = 0;
    EXPECT_EQ(GLW_GetSogramHiResLineCountLatest(&lines), noError);
    // The count from the export and the one in the frame buffer describe the same spectrogram and
    // must agree.
    EXPECT_EQ(static_cast<uint32_t>(lines), fb.sogramLineCount);
    EXPECT_EQ(GLW_FinishFrameBuffer(), noError);

    // A second frame shows the tone at the same place.
    ASSERT_TRUE(waitFrame(&fb));
    // Reads the trace through fb again and not through t, which belongs to the finished first
    // frame.
    EXPECT_EQ(std::max_element(fb.traces[0], fb.traces[0] + 801) - fb.traces[0], peak);
    EXPECT_EQ(GLW_FinishFrameBuffer(), noError);

    // The instrument leaves: the wait answers the disconnect code.
    emu_->instrument().remove();
    ReturnStatus st = noError;
    bool ready = true;
    // Allows up to 100 waits of 100 ms, about 10 seconds, for the loss to be noticed. Frames
    // already under way may still become ready; they are finished so that the next wait can go on
    // to the error.
    for (int i = 0; i < 100 && st == noError; ++i) {
        st = GLW_WaitForDataReady(100, &ready);
        if (ready)
            GLW_FinishFrameBuffer();
    }
    // Any code from 3101 to 3106 is accepted, as the test does not fix which one reports the loss.
    EXPECT_GE(st, 3101);
    EXPECT_LE(st, 3106);
    // The wait that failed must have cleared the flag, whether it was true from the start or from
    // an earlier frame.
    EXPECT_FALSE(ready);
    // Disabling must still succeed with the instrument gone, before TearDown disconnects.
    EXPECT_EQ(GLW_SetEnable(false), noError);
}

}  // namespace
