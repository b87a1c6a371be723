// GLW frames of the simulated instrument against the wall clock, one case per resolution
// bandwidth at 40 MHz span. A program of its own, outside the thread checker: its slowing of
// every thread is no host a real-time stream is judged on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "kvx_api.h"
#include "numa/FFT.hpp"
#include "tests/support/test_root.hpp"

namespace {

// GLW frames of the simulated instrument keep the wall clock at every transform length.
// Stamps are judged in two ways a loaded host cannot break:
// - ahead: no frame's samples are stamped later than the wall clock since the run allows
//   (a sample stamped s after the first frame's cannot exist before s has passed), to 1 %;
// - late: a frame is no later against the wall clock than the best frame of a warm-up at
//   another length, beyond what its pass explains (the pass interval the processing asks,
//   which grows with its processing time, and the samples it left waiting) and a second
//   of scheduling. The warm-up's best frame may itself be late, which only makes the
//   judgement milder.
// The row's settings come while GLW runs at a length planned at once, so the row's own
// transform length is the only new plan.
class GLWSimulatedClock : public ::testing::TestWithParam<double> {
protected:
    using Clock = std::chrono::steady_clock;
    static constexpr double kRate = 112e6;
    static constexpr double kSpan = 40e6;
    static constexpr double kWindow = 5.0;  // s judged after the row's settings
    static constexpr double kHostAllowance = 1.0;  // s a loaded host may hold a frame back

    // Plans measured as a user's process makes them (test programs plan by estimate), none
    // still being measured for a case before.
    void SetUp() override
    {
        while (Numa::FFT::MeasuringInBackground())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Measure);
    }
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    }

    kvx::test::ScopedRoot root_;

    void setRBW(double rbw)
    {
        ASSERT_EQ(GLW_SetParameters(kSpan, rbw, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -100.0, false, 1.0, false),
                  noError);
    }
    double since(Clock::time_point t) const { return std::chrono::duration<double>(Clock::now() - t).count(); }
    // The pass interval the processing asks now (s), from the settings it reports.
    static double passInterval()
    {
        GLW_Settings st {};
        if (GLW_GetSettings(&st) != noError || st.actualRBW <= 0.0 || st.coverage <= 0.0f)
            return 0.0;
        const double n = std::round(2.004 * kRate / st.actualRBW);
        const double passSamples = (st.spectraPerPass - 1) * std::floor(n / 2) + n;
        return passSamples / (static_cast<double>(st.coverage) * kRate);
    }
};

TEST_P(GLWSimulatedClock, FrameStampsKeepTheWallClock)
{
    ASSERT_EQ(SetSimMode(), noError);
    setRBW(5e3);  // a transform longer than any measured plan
    ASSERT_EQ(GLW_Configure(true, false), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    const auto run = Clock::now();
    ASSERT_EQ(DEVICE_Run(), noError);

    bool haveFirst = false;
    std::uint64_t first = 0;  // the first frame's stamp
    std::uint64_t lastNumber = 0;
    int warmFrames = 0;
    double bestOffset = 1e9;  // the warm-up's least (wall - stamp), s
    double changedAt = -1.0;  // when the row's settings were set (s since the run)
    bool fresh = false;  // frames of the row's settings have come
    int rowFrames = 0;
    double interval = 0.0;  // the longest pass interval asked since the change
    double lastStamp = 0.0, lastBacklog = 0.0;
    for (;;) {
        const double now = since(run);
        if (changedAt < 0.0 && warmFrames >= 4 && now >= 1.0) {
            setRBW(GetParam());
            changedAt = since(run);
        }
        if (changedAt >= 0.0 && now >= changedAt + kWindow)
            break;
        ASSERT_LT(now, 60.0) << "warm-up frames: " << warmFrames;
        if (changedAt >= 0.0)
            interval = std::max(interval, passInterval());
        bool ready = false;
        ASSERT_EQ(GLW_WaitForDataReady(100, &ready), noError);
        GLW_FrameBuffer fb {};
        if (!ready || GLW_GetFrameBuffer(&fb) != noError)
            continue;
        const double wall = since(run);
        if (!haveFirst) {
            first = fb.timestamp;
            haveFirst = true;
        }
        const double stamp = static_cast<double>(static_cast<std::int64_t>(fb.timestamp - first)) / kRate;
        EXPECT_LE(stamp, wall * 1.01) << "a frame stamped ahead of the wall clock at " << wall << " s";
        const double offset = wall - stamp;
        if (changedAt < 0.0) {
            bestOffset = std::min(bestOffset, offset);
            ++warmFrames;
        } else {
            // The settings start the frame count over: a number no higher than the last is the row's.
            fresh = fresh || fb.frameNumber <= lastNumber;
            if (fresh) {
                ++rowFrames;
                lastStamp = stamp;
                lastBacklog = fb.backlogMicroseconds * 1e-6;
                EXPECT_LE(offset - bestOffset, kHostAllowance + interval + lastBacklog)
                    << "frame " << fb.frameNumber << " at " << wall - changedAt << " s of the row";
            }
        }
        lastNumber = fb.frameNumber;
        GLW_FinishFrameBuffer();
    }
    // At the window's end the newest frame is at most one more pass old.
    ASSERT_GE(rowFrames, 2);
    EXPECT_LE(since(run) - lastStamp - bestOffset, kHostAllowance + 2.0 * interval + lastBacklog);
    EXPECT_EQ(GLW_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

INSTANTIATE_TEST_SUITE_P(RBW, GLWSimulatedClock, ::testing::Values(4e3, 6e3, 8e3, 10e3, 300e3),
                         [](const ::testing::TestParamInfo<double>& i) {
                             return std::to_string(static_cast<int>(i.param / 1e3)) + "kHz";
                         });

}  // namespace
