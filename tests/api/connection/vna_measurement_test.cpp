// VNA measurement through the exports over the emulated 500/600-family instrument, whose
// reflection path answers a known ratio: sweeps come back through the callbacks, stop and
// disconnect end the worker, and instruments without the VNA answer with codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "consumers/vna/VNAMeas.hpp"
#include "kvx_api.h"
#include "tests/api/connection/tg_backend.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;

// The callbacks are plain functions without captures, so what they collect sits at file scope.
// gMutex guards the points, the frequencies and both counters, which the test thread reads while
// sweeps may still be arriving.
std::mutex gMutex;
std::condition_variable gCv;
std::vector<std::complex<double>> gPoints;
std::vector<double> gFreqs;
int gComplete = 0;
int gDistance = 0;
bool gStopInCallback = false;
// Starts at a value other than noError, so the check fails unless a callback really made the stop
// call.
Status gStopStatus = -1;

void onFreq(std::uintptr_t, std::uint16_t, float, std::int32_t n, const double* f, const double* re, const double* im)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        // Both vectors grow together under one lock, so gFreqs[k] and gPoints[k] always describe
        // the same point.
        for (std::int32_t k = 0; k < n; ++k) {
            gFreqs.push_back(f[k]);
            gPoints.emplace_back(re[k], im[k]);
        }
    }
    // The stop is called with gMutex already released, so the test thread can take the mutex while
    // the call is under way.
    if (gStopInCallback)
        gStopStatus = VNA_StopMeasurement();
    gCv.notify_all();
}
void onDistance(std::uintptr_t, std::int32_t, const double*, const double*, const double*)
{
    std::lock_guard<std::mutex> l(gMutex);
    ++gDistance;
}
void onComplete(bool)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        ++gComplete;
    }
    gCv.notify_all();
}

class VnaMeasurement : public kvx::tgtest::TgFixture {
protected:
    void SetUp() override
    {
        // The call names ConnFixture, so a SetUp of TgFixture's own would not run; the empty
        // script is set here instead.
        ConnFixture::SetUp();
        kvx::tgtest::setScript({});
        // The globals outlive a test: points or counts left by an earlier one would satisfy the
        // next test's wait at once.
        std::lock_guard<std::mutex> l(gMutex);
        gPoints.clear();
        gFreqs.clear();
        gComplete = gDistance = 0;
        gStopInCallback = false;
        gStopStatus = -1;
    }
    void TearDown() override
    {
        // Cleared before the base tear-down, because without a connection object these calls
        // answer errorNotConnected and change nothing.
        VNA_RegisterMeasurementFrequencyCallback(nullptr);
        VNA_RegisterMeasurementDistanceCallback(nullptr);
        VNA_RegisterMeasurementCompleteCallback(nullptr);
        ConnFixture::TearDown();
    }
};

TEST(VnaMeasurementNoConnection, ArgumentsFirstThenTheConnection)
{
    kvx::test::ScopedRoot root;
    cDataManager::SetInstance(nullptr);
    ::VNADTFSettings dtf {};
    double f[2] = {1e9, 2e9};
    ::VNAMeasRequest req {0, 1e5, 2, f, 0, 0};
    EXPECT_EQ(VNA_InitializeMeasurement(nullptr, &req, nullptr), errorParameter);
    EXPECT_EQ(VNA_InitializeMeasurement(&dtf, nullptr, nullptr), errorParameter);
    // One field is wrong at a time and is put right before the next, so each errorParameter has a
    // single cause.
    req.count = 0;
    EXPECT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), errorParameter);
    req.count = 2;
    req.freqs = nullptr;
    EXPECT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), errorParameter);
    req.freqs = f;
    // The same request with every argument valid gets past the argument checks and only now
    // reports the absent connection.
    EXPECT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), errorNotConnected);
    EXPECT_EQ(VNA_StartMeasureReflectionCoef(), errorNotConnected);
    EXPECT_EQ(VNA_StopMeasurement(), errorNotConnected);
    EXPECT_EQ(VNA_RegisterMeasurementFrequencyCallback(nullptr), errorNotConnected);
}

TEST_F(VnaMeasurement, SweepsOfTheKnownReflectionComeBackThroughTheCallbacks)
{
    connectTg();
    inst().setPacedRegisterStream(true);
    // About 0.348 + 0.359i: both parts are non-zero and differ, so a swapped pair or a flipped
    // sign would miss the tolerance by far.
    const std::complex<double> ratio = std::polar(0.5, 0.8);
    inst().setReflection(ratio);
    EXPECT_EQ(VNA_StartMeasureReflectionCoef(), errorFailed);  // not set up yet

    double freqs[4] = {1.0e9, 1.5e9, 2.0e9, 2.5e9};
    ::VNAMeasRequest req {0, 100e6 / 8192.0, 4, freqs, 0, 0};
    ::VNADTFSettings dtf {};
    dtf.velocityFactor = 0.66;
    ASSERT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), noError);
    EXPECT_EQ(req.count, 4u);
    EXPECT_EQ(dtf.calStatus, 0u);
    // The set-up writes the range back from the request: dtf was zeroed, and now holds the first
    // and last of the four frequencies.
    EXPECT_EQ(dtf.fStart, 1.0e9);
    EXPECT_EQ(dtf.fStop, 2.5e9);
    EXPECT_GT(dtf.distanceStop, 0.0);
    ASSERT_EQ(VNA_RegisterMeasurementFrequencyCallback(&onFreq), noError);
    ASSERT_EQ(VNA_RegisterMeasurementDistanceCallback(&onDistance), noError);
    ASSERT_EQ(VNA_RegisterMeasurementCompleteCallback(&onComplete), noError);
    ASSERT_EQ(VNA_StartMeasureReflectionCoef(), noError);
    {
        std::unique_lock<std::mutex> l(gMutex);
        // Two completed sweeps of four points each give the eight points required below; the wait
        // releases gMutex, so the callbacks can get in.
        ASSERT_TRUE(gCv.wait_for(l, std::chrono::seconds(60), [] { return gComplete >= 2; }));
    }
    // Called outside the lock: a callback still in progress needs gMutex to finish.
    EXPECT_EQ(VNA_StopMeasurement(), noError);
    std::lock_guard<std::mutex> l(gMutex);
    // At least, not exactly: further sweeps may arrive between the end of the wait and the stop.
    ASSERT_GE(gPoints.size(), 8u);
    EXPECT_EQ(gDistance, gComplete);
    // 16-bit records of a tone of 8,000 counts: the ratio holds to about one count in 8,000.
    for (std::size_t k = 0; k < gPoints.size(); ++k) {
        // Sweeps follow one another in the record, so the index wraps: point 5 is the second of
        // the second sweep, 1.5e9.
        EXPECT_EQ(gFreqs[k], freqs[k % 4]) << k;
        EXPECT_LT(std::abs(gPoints[k] - ratio), 1.0 / 8000.0) << k;
    }
}

TEST_F(VnaMeasurement, StopFromACallbackAndDisconnectEndTheWorker)
{
    auto& dm = connectTg();
    inst().setPacedRegisterStream(true);
    inst().setReflection({0.25, 0.0});
    double freqs[2] = {1.0e9, 2.0e9};
    ::VNAMeasRequest req {1, 100e6 / 8192.0, 2, freqs, 0, 0};
    ::VNADTFSettings dtf {};
    dtf.velocityFactor = 0.66;
    ASSERT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), noError);
    // Set before the start, so that the first frequency callback already makes the stop call.
    gStopInCallback = true;
    ASSERT_EQ(VNA_RegisterMeasurementFrequencyCallback(&onFreq), noError);
    ASSERT_EQ(VNA_StartMeasureReflectionCoef(), noError);
    {
        std::unique_lock<std::mutex> l(gMutex);
        ASSERT_TRUE(gCv.wait_for(l, std::chrono::seconds(60), [] { return !gPoints.empty(); }));
    }
    // A second stop, now from the test thread, must also succeed, and after it the worker has
    // ended.
    EXPECT_EQ(VNA_StopMeasurement(), noError);
    EXPECT_EQ(gStopStatus, noError);
    EXPECT_FALSE(dm.GetVNAMeas()->WorkerRunning());

    // A worker waiting for results when the connection goes.
    gStopInCallback = false;
    // Starts again without a new set-up: the earlier one outlasts a stop. With gStopInCallback
    // off, only the disconnect is left to end this worker.
    ASSERT_EQ(VNA_StartMeasureReflectionCoef(), noError);
    EXPECT_TRUE(dm.GetVNAMeas()->WorkerRunning());
    dm.Disconnect();
    EXPECT_FALSE(dm.GetVNAMeas()->WorkerRunning());
}

TEST_F(VnaMeasurement, InstrumentsWithoutTheVnaAnswer9901)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    auto& dm300 = make(cfg, false);
    inst().setReg(1, 5);
    inst().setReg(2, 0x0100);
    inst().setReg(22, 0x7);
    ASSERT_EQ(dm300.Connect(0, true), 0);
    double freqs[2] = {1.0e9, 2.0e9};
    ::VNAMeasRequest req {0, 1e5, 2, freqs, 0, 0};
    ::VNADTFSettings dtf {};
    // The connection exists here, so the answer is errorNotSupported rather than
    // errorNotConnected; registering a callback is still accepted.
    EXPECT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), errorNotSupported);
    EXPECT_EQ(VNA_StartMeasureReflectionCoef(), errorNotSupported);
    EXPECT_EQ(VNA_StopMeasurement(), errorNotSupported);
    EXPECT_EQ(VNA_RegisterMeasurementCompleteCallback(&onComplete), noError);
}

}  // namespace
