// The measurement manager: plain runs, measurement runs on the worker, the client's cached
// settings reported and restored, Stop waiting for the worker, and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_data_manager.hpp"
#include "consumers/measurement/MeasurementManager.hpp"

namespace {

using namespace KVX_API;
using namespace std::chrono_literals;

// A connection object with the settings the manager touches and a call log.
class Dm : public kvx::fakes::FakeDataManager {
public:
    Status SetCenterFreq(double v) override { return set("SetCenterFreq", cf, v); }
    // Shares cf with SetCenterFreq but logs its own name, so the expected call lists show which of
    // the two the manager used.
    Status SetCenterFreqInternal(double v) override { return set("SetCenterFreqInternal", cf, v); }
    Status GetCenterFreq(double* v) override { return get(cf, v); }
    Status SetIQBandwidth(double v) override { return set("SetIQBandwidth", bw, v); }
    Status GetIQBandwidth(double* v) override { return get(bw, v); }
    Status SetIQRecordLength(std::uint32_t v) override
    {
        std::lock_guard l(m);
        log.push_back("SetIQRecordLength " + std::to_string(v));
        len = v;
        return 0;
    }
    std::uint32_t recordLength()
    {
        std::lock_guard l(m);
        return len;
    }
    Status Run(int prepareOnly) override
    {
        std::lock_guard l(m);
        log.push_back("Run " + std::to_string(prepareOnly));
        return runStatus;
    }
    Status RunSweptIQPass() override
    {
        std::lock_guard l(m);
        log.push_back("RunSweptIQPass");
        return runStatus;
    }
    Status ResetSweptIQ() override
    {
        std::lock_guard l(m);
        log.push_back("ResetSweptIQ");
        return 0;
    }
    Status Stop() override
    {
        std::lock_guard l(m);
        log.push_back("Stop");
        return 0;
    }
    // Ignores the timeout. While hold is set, the caller stays here until release() or for 20 s at
    // most, and data is reported ready in either case.
    Status WaitForIQDataReady(int, bool* ready) override
    {
        std::unique_lock l(m);
        log.push_back("Wait");
        ++waits;
        // The same condition variable serves waitForWaits and the held worker, hence notify_all.
        // The wait below gives up the mutex, so the test thread can go on to call release().
        cv.notify_all();
        cv.wait_for(l, 20s, [&] { return !hold; });
        *ready = true;
        return 0;
    }
    Status GetIQHeader(IQHeader* h) override
    {
        *h = IQHeader {};
        h->centreFrequency = cf;
        return 0;
    }
    // Neither this nor GetIQHeader writes to the log, so a step shows up in the expected lists as
    // just Wait and Finished.
    Status GetIQData(Numa::VecCplx32& out, int length) override
    {
        out.Resize(static_cast<std::size_t>(length));
        return 0;
    }
    Status FinishedIQData() override
    {
        std::lock_guard l(m);
        log.push_back("Finished");
        return 0;
    }
    const char* GetErrorString(Status) override { return "error"; }

    std::vector<std::string> calls()
    {
        std::lock_guard l(m);
        return log;
    }
    void clear()
    {
        std::lock_guard l(m);
        log.clear();
    }
    void release()
    {
        std::lock_guard l(m);
        hold = false;
        cv.notify_all();
    }
    // Counts waits since the object was made. clear() empties the log but leaves this count alone.
    bool waitForWaits(int n)
    {
        std::unique_lock l(m);
        return cv.wait_for(l, 20s, [&] { return waits >= n; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    double cf = 1.5e9, bw = 40e6;
    std::uint32_t len = 1024;
    Status runStatus = 0;
    bool hold = false;
    int waits = 0;

private:
    // The cast to long long drops the decimals, so 2e9 is logged as 2000000000. Reads through get
    // are not logged.
    template <class T> Status set(const char* name, T& field, T v)
    {
        std::lock_guard l(m);
        log.push_back(std::string(name) + " " + std::to_string(static_cast<long long>(v)));
        field = v;
        return 0;
    }
    template <class T> Status get(T& field, T* v)
    {
        std::lock_guard l(m);
        *v = field;
        return 0;
    }
};

// A measurement of `steps` acquisitions at fixed settings.
class Meas : public MeasurementBase {
public:
    int Setup() override { return setupStatus; }
    void Stop() override { ++stops; }
    // Resets the progress but not lengths or starts, so those two keep counting over repeated
    // measurements.
    void Start() override
    {
        step = 0;
        applied = 0;
        ++starts;
    }
    void NextStep() override { step = (step + 1) % steps; }
    AcquisitionStep* GetAcquisitionConfig(AcquisitionStep* out) override
    {
        out->centreFrequency = 2e9 + step * 1e6;
        out->iqBandwidth = 20e6;
        out->stepCount = steps;
        out->recordLength = 4096;
        return out;
    }
    int Apply(const IQHeader&, const Numa::VecCplx32& iq) override
    {
        lengths.push_back(static_cast<int>(iq.size()));
        ++applied;
        // applied is at least 1 here, so the default of 0 holds nothing. The worker then stays
        // inside Apply until release() sets holdAfter back to 0.
        if (applied == holdAfter) {
            std::unique_lock l(holdMutex);
            held = true;
            holdCv.notify_all();
            holdCv.wait_for(l, 20s, [&] { return holdAfter == 0; });
        }
        return 0;
    }
    // The worker stops once it has applied `n` steps of a measurement, until release.
    bool waitHeld()
    {
        std::unique_lock l(holdMutex);
        return holdCv.wait_for(l, 20s, [&] { return held; });
    }
    void release()
    {
        // The change is made under the mutex, so it cannot fall between the worker's check and its
        // wait, where the wake-up would be lost.
        std::lock_guard l(holdMutex);
        holdAfter = 0;
        holdCv.notify_all();
    }
    bool IsComplete() override { return applied >= steps; }

    int steps = 1;
    std::atomic<int> setupStatus {0};
    std::atomic<int> stops {0};
    int step = 0;
    int applied = 0;
    std::vector<int> lengths;
    std::atomic<int> starts {0};
    std::atomic<int> holdAfter {0};
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool held = false;  // under holdMutex
};

class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto m = std::make_unique<Meas>();
        // The manager takes over the measurement, and this pointer is kept to look into it. It is
        // valid as long as the manager keeps that object.
        meas_ = m.get();
        mgr_.SetMeasurement(std::move(m));
        mgr_.Initialize(&dm_, [this] { return dm_.recordLength(); });
    }
    // Declared before mgr_ and so destroyed after it. The worker still uses this object until the
    // manager's destructor has joined it.
    Dm dm_;
    MeasurementManager mgr_;
    Meas* meas_ = nullptr;
};

TEST_F(Manager, PlainRunIsARunOfTheConnectionObject)
{
    EXPECT_EQ(mgr_.Run(), 0);
    EXPECT_EQ(dm_.calls(), std::vector<std::string> {"Run 0"});
    bool ready = true;
    // Without the spectrum enabled there is no result to wait for, so the call gives a status of
    // its own and also clears ready.
    EXPECT_EQ(mgr_.SpectrumWaitForDataReady(0, &ready), 1102);
    EXPECT_FALSE(ready);
}

TEST_F(Manager, RestoresTheClientSettingsAfterAMeasurement)
{
    ASSERT_EQ(mgr_.SetCenterFreq(1e9), 0);
    ASSERT_EQ(mgr_.SetIQBandwidth(5e6), 0);
    ASSERT_EQ(mgr_.SetIQRecordLength(2048), 0);
    // Drops the log entries of the three setters, so the list below starts with the measurement's
    // own calls.
    dm_.clear();

    mgr_.SetSpectrumEnable(true);
    ASSERT_EQ(mgr_.Run(), 0);
    bool ready = false;
    ASSERT_EQ(mgr_.WaitForDataReady(20000, &ready), 0);
    EXPECT_TRUE(ready);
    ready = false;
    EXPECT_EQ(mgr_.WaitForDataReady(0, &ready), 0);  // the result stays
    EXPECT_TRUE(ready);
    // The hardware is stopped, tuned to the step's settings and then run. Finished gives the data
    // back after it has been read.
    const std::vector<std::string> measured = {
        "Stop",    "SetCenterFreq 2000000000", "SetIQBandwidth 20000000", "SetIQRecordLength 4096", "Run 0", "Wait",
        "Finished"};
    EXPECT_EQ(dm_.calls(), measured);
    EXPECT_EQ(meas_->lengths, std::vector<int> {4096});

    // The measurement has the hardware: the client's values are reported.
    EXPECT_TRUE(mgr_.SettingsOverridden());
    double cf = 0, bw = 0;
    long len = 0;
    mgr_.GetCenterFreq(&cf);
    mgr_.GetIQBandwidth(&bw);
    mgr_.GetIQRecordLength(&len);
    EXPECT_EQ(cf, 1e9);
    EXPECT_EQ(bw, 5e6);
    EXPECT_EQ(len, 2048);

    dm_.clear();
    mgr_.SetSpectrumEnable(false);
    // The client's settings are put back by this next plain run, ahead of its Run 0, not at the
    // moment the spectrum is switched off.
    ASSERT_EQ(mgr_.Run(), 0);
    const std::vector<std::string> restored = {"SetCenterFreq 1000000000", "SetIQBandwidth 5000000",
                                               "SetIQRecordLength 2048", "Run 0"};
    EXPECT_EQ(dm_.calls(), restored);
    EXPECT_FALSE(mgr_.SettingsOverridden());
    mgr_.GetCenterFreq(&cf);
    EXPECT_EQ(cf, 1e9);
}

TEST_F(Manager, StopWaitsUntilTheWorkerIsIdle)
{
    mgr_.SetSpectrumEnable(true);
    // Set before Run, so the worker cannot get past its first data wait before the test has seen
    // it there.
    dm_.hold = true;
    ASSERT_EQ(mgr_.Run(), 0);
    ASSERT_TRUE(dm_.waitForWaits(1));  // the worker is inside the data wait
    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        EXPECT_EQ(mgr_.Stop(), 0);
        stopped = true;
    });
    // Catches a Stop that has returned early, but passes as well if the thread has not got that
    // far. The order of the calls below is the firmer check.
    EXPECT_FALSE(stopped.load());
    dm_.release();
    stopper.join();
    EXPECT_TRUE(mgr_.Idle());
    const auto calls = dm_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Stop");  // after everything the worker did
    EXPECT_EQ(meas_->stops.load(), 1);
}

// One sweep through the list takes every step: started once, ended with the measurement.
TEST_F(Manager, MultiStepMeasurementRunsEveryStepWithoutRetuning)
{
    meas_->steps = 3;
    mgr_.SetSpectrumEnable(true);
    ASSERT_EQ(mgr_.Run(), 0);
    bool ready = false;
    ASSERT_EQ(mgr_.WaitForDataReady(20000, &ready), 0);
    EXPECT_TRUE(ready);
    // One pass is started for the three steps, with a Wait and a Finished for each and no setter
    // in between. The reset comes after the last step.
    const std::vector<std::string> three = {"RunSweptIQPass", "Wait", "Finished", "Wait",        "Finished",
                                            "Wait",           "Finished", "ResetSweptIQ"};
    EXPECT_EQ(dm_.calls(), three);
}

TEST_F(Manager, FailuresEndTheMeasurementWithTheirStatus)
{
    mgr_.SetSpectrumEnable(true);
    // Setup fails within Run itself, so the status comes back at once and the connection object
    // sees no call.
    meas_->setupStatus = 1105;
    EXPECT_EQ(mgr_.Run(), 1105);  // refused: nothing runs
    EXPECT_TRUE(dm_.calls().empty());

    meas_->setupStatus = 0;
    // This failure happens on the worker, after Run has already returned 0, so its status arrives
    // through WaitForDataReady.
    dm_.runStatus = 3101;
    ASSERT_EQ(mgr_.Run(), 0);
    bool ready = true;
    EXPECT_EQ(mgr_.WaitForDataReady(20000, &ready), 3101);
    EXPECT_FALSE(ready);
}

// A run while the worker applies the last step of a measurement (the measurement complete, its
// result not yet reported) is answered by a measurement of its own, every step of it: the one
// under way is never reported for it.
TEST_F(Manager, ARunWhileTheLastStepIsAppliedIsAnsweredByAMeasurementOfItsOwn)
{
    meas_->steps = 3;
    // The third Apply completes the measurement and then holds the worker, before the result can
    // be reported.
    meas_->holdAfter = 3;
    mgr_.SetSpectrumEnable(true);
    ASSERT_EQ(mgr_.Run(), 0);
    ASSERT_TRUE(meas_->waitHeld());
    ASSERT_EQ(mgr_.Run(), 0);
    bool ready = true;
    // A timeout of 0 just asks for the state. Ready must be false, as the completed measurement
    // belongs to the earlier run.
    EXPECT_EQ(mgr_.WaitForDataReady(0, &ready), 0);
    EXPECT_FALSE(ready);
    meas_->release();
    ASSERT_EQ(mgr_.WaitForDataReady(20000, &ready), 0);
    EXPECT_TRUE(ready);
    EXPECT_EQ(meas_->starts.load(), 2);
    // Stop returns once the worker is idle, which makes it sound to read applied, a plain int that
    // the worker writes. It is 3 and not 6 because Start resets it.
    EXPECT_EQ(mgr_.Stop(), 0);
    EXPECT_EQ(meas_->applied, 3);
}

TEST_F(Manager, RepeatedRunsAndTeardownWithTheWorkerRunning)
{
    mgr_.SetSpectrumEnable(true);
    // Waiting for the result in each round makes the next Run start from a finished measurement,
    // unlike the test above, where it arrives in the middle of one.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(mgr_.Run(), 0);
        bool ready = false;
        ASSERT_EQ(mgr_.WaitForDataReady(20000, &ready), 0);
        EXPECT_TRUE(ready);
    }
    EXPECT_EQ(mgr_.Stop(), 0);
    ASSERT_EQ(mgr_.Run(), 0);  // the destructor joins the worker mid-measurement
}

}  // namespace
