// VNA measurement on a fake connection: the frequency list's clamp and grid alignment, the
// set-up's parameter errors, and a worker that waits for results which never come (or
// comes from a callback) ending in bounded time; point matching and batching with a
// scripted result queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/chw.hpp"
#include "common/hw_records.hpp"
#include "consumers/vna/VNACalibration.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/Log.hpp"

namespace {

using namespace KVX_API;

// The range that the fake data manager reports, and the grid of the fake hardware. The expected
// values in the tests are built from these.
constexpr double kMin = 1e7;
constexpr double kMax = 6e9;
constexpr double kGrid = 500.0;

// Hardware reduced to what a VNA set-up asks for: the frequency grid, the source levels, the bands
// and the frequency list. The getters for other settings return null or empty values.
class GridHW : public cHW {
public:
    using cHW::cHW;
    RFControlBase* GetRFControl() override { return nullptr; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return nullptr; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return nullptr; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return nullptr; }
    double GetVNAFreqResolution() override { return kGrid; }
    double RoundToVNAFreqGrid(double f) override { return std::round(f / kGrid) * kGrid; }
    Status GetVNASourceLevels(std::uint32_t id, VNASourceLevelInfo* info) override
    {
        // Ids 0 and 1 are accepted and share one description; any higher id is refused, which the
        // set-up test uses with id 2.
        if (id > 1)
            return errorParameter;
        *info = {-20.0, -10.0, 1, -10.0, 0};
        return 0;
    }
    void SetNarrowFilterSelect(bool) override {}
    // One band over the whole range.
    Status GetVNAFreqBandRange(Numa::MatReal64* bands, Numa::VecReal64*) override
    {
        *bands = Numa::MatReal64();
        return 0;
    }
    Status BuildVNAFreqList(std::uint32_t n, const double* f, Numa::VecReal64* list) override
    {
        // The list keeps its length and order, and each entry is moved to the nearest multiple of
        // the grid.
        list->Resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            (*list)[i] = RoundToVNAFreqGrid(f[i]);
        return 0;
    }
};

// One answer of GetVNAResult. The frequency and value are handed out even with an error status, so
// a caller that ignored the status would pick them up.
struct ScriptedResult {
    Status status;
    std::uint16_t bits;
    double freq;
    std::complex<double> value;
};

// The swept controller's side: results handed out from a script; with none left a read
// waits (up to 1,000 ms, as the controller does) until reset.
class VnaDM : public kvx::fakes::FakeDataManager {
public:
    // Calibration runs are expected to store this temperature, and the user calibration further
    // down is given the same one.
    double GetDeviceTemperature() override { return 30.0; }
    Status GetADCSampleRate(double* rate) override
    {
        *rate = 100e6;
        return 0;
    }
    Status GetVNAMinMaxFreq(double* lo, double* hi) override
    {
        *lo = kMin;
        *hi = kMax;
        return 0;
    }
    RFControlBase* GetRFControl() override { return nullptr; }
    Status SetVNAAcquisitionConfigs(const Numa::VecReal64&, std::uint32_t, std::uint16_t, std::uint32_t) override
    {
        // Clears the stop mark, so a reader may wait again. The queue is left alone, which lets a
        // test push its script before the run starts.
        std::lock_guard<std::mutex> l(m);
        stopped = false;
        return 0;
    }
    Status ResetVNAAcquisitions() override
    {
        {
            std::lock_guard<std::mutex> l(m);
            stopped = true;
        }
        // The notification is sent after the lock is released, so a woken reader does not at once
        // block on the mutex.
        cv.notify_all();
        return 0;
    }
    Status GetVNAResult(std::uint16_t* bits, double* f, double* tgf, std::complex<double>* v) override
    {
        std::unique_lock<std::mutex> l(m);
        // Counted before any waiting, under the lock, so a test that sees reads above 0 knows that
        // the worker has entered this call.
        ++reads;
        if (stopped)
            return errorConsumerNotActive;
        // The wait gives up the mutex, which is what lets push and ResetVNAAcquisitions get in. It
        // ends at once for a result or a stop, and after a second with errorFailed.
        if (!cv.wait_for(l, std::chrono::milliseconds(1000), [&] { return stopped || !queue.empty(); }))
            return errorFailed;
        // A stop wins over queued results: once reset, the script is not drained any further.
        if (stopped)
            return errorConsumerNotActive;
        const ScriptedResult r = queue.front();
        queue.pop_front();
        *bits = r.bits;
        *f = r.freq;
        *tgf = r.freq;
        *v = r.value;
        return r.status;
    }
    Status GetVNAResultCount(std::uint32_t* count) override
    {
        // Counts what is still unread, without the result that was just handed out.
        std::lock_guard<std::mutex> l(m);
        *count = static_cast<std::uint32_t>(queue.size());
        return 0;
    }
    void push(const std::vector<ScriptedResult>& rs)
    {
        {
            std::lock_guard<std::mutex> l(m);
            // The whole script goes in under one lock, so the worker cannot see a half-filled
            // queue and batch differently from run to run.
            queue.insert(queue.end(), rs.begin(), rs.end());
        }
        cv.notify_all();
    }

    // Guards the queue, the stop mark and the read counter, which the worker and the test thread
    // both use.
    std::mutex m;
    std::condition_variable cv;
    std::deque<ScriptedResult> queue;
    bool stopped = false;
    int reads = 0;
};

// Copies of what one frequency callback delivered.
struct Batch {
    std::uint16_t bits;
    float progress;
    std::vector<double> freqs, re, im;
};

// The callbacks are plain functions without access to the fixture, so what they record is kept in
// globals. They run on the worker, and the records are read and written under this mutex.
std::mutex gMutex;
std::condition_variable gCv;
std::vector<Batch> gBatches;
std::vector<std::vector<double>> gDistanceThird;
std::vector<std::vector<double>> gDistanceMag;
int gComplete = 0;
// When set, onFreq stops this measurement from inside the callback. It is set before the run
// starts and is not changed during it.
VNAMeas* gStopFromCallback = nullptr;

void onFreq(std::uintptr_t, std::uint16_t bits, float progress, std::int32_t n, const double* f, const double* re,
            const double* im)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        // The n values are copied, so the records do not depend on how long the arrays handed to
        // the callback stay valid.
        gBatches.push_back({bits, progress, std::vector<double>(f, f + n), std::vector<double>(re, re + n),
                            std::vector<double>(im, im + n)});
    }
    // Called after gMutex has been released. The call comes from the worker itself, which cannot
    // wait for its own end, so it must return noError without joining.
    if (gStopFromCallback != nullptr) {
        EXPECT_EQ(gStopFromCallback->StopMeasurement(), noError);
    }
}
void onDistance(std::uintptr_t, std::int32_t n, const double*, const double* mag, const double* third)
{
    // Keeps the magnitudes and the third trace; the distances themselves are not recorded.
    std::lock_guard<std::mutex> l(gMutex);
    gDistanceMag.emplace_back(mag, mag + n);
    gDistanceThird.emplace_back(third, third + n);
}
void onComplete(bool)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        ++gComplete;
    }
    // Wakes waitComplete, which checks the counter again under the mutex, so a completion that
    // came before the wait is not lost.
    gCv.notify_all();
}

class VnaMeasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The globals outlive the fixture, so what an earlier test recorded is removed before the
        // next worker can start.
        std::lock_guard<std::mutex> l(gMutex);
        gBatches.clear();
        gDistanceThird.clear();
        gDistanceMag.clear();
        gComplete = 0;
        gStopFromCallback = nullptr;
        meas.Bind(&dm, &hw);
    }
    // Ends the worker while the objects it works with are still alive, also when a failed ASSERT
    // left the test early.
    void TearDown() override { meas.StopMeasurement(); }

    std::vector<double> clamp(std::vector<double> f)
    {
        VNAMeasRequest r {0, 1e3, static_cast<std::uint32_t>(f.size()), f.data(), 0, 0};
        // The request points into the vector, so the list is changed in place and the request's
        // count is lowered when points go. Resizing to that count shows the list as a caller would
        // see it.
        meas.ClampFrequencyList(r);
        f.resize(r.count);
        return f;
    }
    // The same arrangement for the alignment, which also reports success.
    std::vector<double> align(std::vector<double> f)
    {
        VNAMeasRequest r {0, 1e3, static_cast<std::uint32_t>(f.size()), f.data(), 0, 0};
        EXPECT_TRUE(meas.AlignFrequencyList(r));
        f.resize(r.count);
        return f;
    }
    // A set-up with the usual values. The vector is passed by reference and cut to the final
    // count, so that tests compare against the frequencies that are really measured.
    Status init(std::vector<double>& f, std::uint32_t level = 0)
    {
        VNAMeasRequest r {level, 100e3, static_cast<std::uint32_t>(f.size()), f.data(), 0, 0};
        VNADTFSettings s {};
        s.velocityFactor = 0.66;
        const Status st = meas.InitMeas(s, r, nullptr);
        f.resize(r.count);
        return st;
    }
    bool waitComplete(int n)
    {
        std::unique_lock<std::mutex> l(gMutex);
        // Waits for at least n because the sweeps repeat and a later one may finish first. The
        // time limit turns a hang into a failed assertion.
        return gCv.wait_for(l, std::chrono::seconds(20), [&] { return gComplete >= n; });
    }

    // The order of these members matters: hw is built on dm, and destruction runs backwards, so
    // meas goes first, then hw, then dm.
    VnaDM dm;
    GridHW hw {dm};
    VNAMeas meas;
};

TEST_F(VnaMeasTest, ClampKeepsTheRangeAndTwoPointsOfALongerList)
{
    // When a longer list keeps a single point, that point gets a partner so that a span remains:
    // 3e9 is paired with the top of the range, while a point already at the top is paired with the
    // bottom.
    struct Case {
        std::vector<double> in, out;
    } cases[] = {
        {{1e9, 2e9, 3e9}, {1e9, 2e9, 3e9}}, {{1e6, 5e6, 1e9, 2e9}, {1e9, 2e9}},  // leading points below the range go
        {{1e9, 2e9, 7e9, 8e9}, {1e9, 2e9}},  // points above it are cut
        {{1e6, 2e6, 3e6}, {kMin, kMax}},  // wholly below: the range itself
        {{1e6, 3e9, 7e9}, {3e9, kMax}},  // a single survivor with room above
        {{1e6, kMax, 7e9}, {kMin, kMax}},  // a single survivor at the top
    };
    for (const Case& c : cases)
        EXPECT_EQ(clamp(c.in), c.out) << c.in.front();
}

TEST_F(VnaMeasTest, AlignmentPutsTheListOnTheGrid)
{
    // Equal endpoints become two points a grid step apart; the end with more room moves.
    EXPECT_EQ(align({1e9, 1e9}), (std::vector<double> {1e9, 1e9 + kGrid}));
    // Nothing lies above kMax, so here the start moves down by one grid step instead of the end
    // moving up.
    EXPECT_EQ(align({kMax, kMax}), (std::vector<double> {kMax - kGrid, kMax}));
    // Off-grid ends widen outwards to the grid; inner points are rounded to it.
    EXPECT_EQ(align({1e9 + 120.0, 1e9 + 10100.0, 1e9 + 20001.0}),
              (std::vector<double> {1e9, 1e9 + 10500.0, 1e9 + 20500.0}));
    // Points closer than the grid collapse; one point stays as it is.
    EXPECT_EQ(align({1e9, 1e9 + 100.0, 1e9 + 200.0, 1e9 + 300.0}), (std::vector<double> {1e9, 1e9 + kGrid}));
    // A single point is not even rounded: 7 Hz off the grid stays 7 Hz off.
    EXPECT_EQ(align({1e9 + 7.0}), (std::vector<double> {1e9 + 7.0}));
}

TEST_F(VnaMeasTest, SetUpRefusesWhatItCannotMeasure)
{
    std::vector<double> empty;
    VNAMeasRequest r {0, 100e3, 0, nullptr, 0, 0};
    VNADTFSettings s {};
    EXPECT_EQ(meas.InitMeas(s, r, nullptr), errorParameter);
    std::vector<double> below {1e6, 1e9};
    // InitMeas refuses a list that leaves the range on either side; cutting it to fit is the
    // separate job of ClampFrequencyList.
    EXPECT_EQ(init(below), errorParameter);
    std::vector<double> above {1e9, 7e9};
    EXPECT_EQ(init(above), errorParameter);
    std::vector<double> level {1e9, 2e9};
    EXPECT_EQ(init(level, 2), errorParameter);
    // Not set up yet: nothing to run.
    EXPECT_EQ(meas.RunMeasurement(), errorFailed);
    std::vector<double> good {1e9, 2e9};
    EXPECT_EQ(init(good), noError);
    // 1000 samples are the fake's sample rate of 100e6 divided by the 100e3 in the request.
    EXPECT_EQ(meas.RecordLength(), 1000u);
    EXPECT_EQ(meas.HwConfig().sourceLevel, -10.0);
    // Unbound (no VNA): 9901.
    VNAMeas unbound;
    EXPECT_EQ(unbound.RunMeasurement(), errorNotSupported);
    EXPECT_EQ(unbound.StopMeasurement(), errorNotSupported);
    // The request is empty as well, yet the missing hardware is what gets reported: that check
    // comes before those on the parameters.
    EXPECT_EQ(unbound.InitMeas(s, r, nullptr), errorNotSupported);
}

TEST_F(VnaMeasTest, StopEndsAWorkerThatWaitsForAResultThatNeverComes)
{
    std::vector<double> f {1e9, 2e9, 3e9};
    ASSERT_EQ(init(f), noError);
    meas.SetMeasurementFrequencyCallback(&onFreq);
    ASSERT_EQ(meas.RunMeasurement(), noError);
    // Waits until the worker has called GetVNAResult, so that the stop below meets a reader and
    // not a thread that is still starting.
    while (true) {
        std::lock_guard<std::mutex> l(dm.m);
        if (dm.reads > 0)
            break;
        std::this_thread::yield();
    }
    EXPECT_EQ(meas.StopMeasurement(), noError);
    EXPECT_FALSE(meas.WorkerRunning());
    // A new run starts over the old one (which it stops and joins first).
    ASSERT_EQ(meas.RunMeasurement(), noError);
    ASSERT_EQ(meas.RunMeasurement(), noError);
    // The second way to end a run, by joining, must also wake a waiting worker, since no result
    // will do it.
    meas.JoinMeasurementThread();
    EXPECT_FALSE(meas.WorkerRunning());
    std::lock_guard<std::mutex> l(gMutex);
    // No result was delivered, so no batch may have been sent, not even an empty one on the way
    // out.
    EXPECT_TRUE(gBatches.empty());
    EXPECT_EQ(gComplete, 0);
}

TEST_F(VnaMeasTest, SweepMatchesPointsBatchesThemAndReportsAFailedSweep)
{
    // Eight points on the 100 kHz grid from 1 GHz.
    std::vector<double> f;
    for (int i = 0; i < 8; ++i)
        f.push_back(1e9 + i * 1e5);
    ASSERT_EQ(init(f), noError);
    // The points are 200 grid steps apart, so the alignment drops none and the indices of f can
    // serve as point numbers.
    ASSERT_EQ(f.size(), 8u);
    meas.SetMeasurementFrequencyCallback(&onFreq);
    meas.SetMeasurementDistanceCallback(&onDistance);
    meas.SetMeasurementCompleteCallback(&onComplete);
    // Sweep 1: point 2's result is missing (the result for point 3 comes instead).
    std::vector<ScriptedResult> sweep;
    // Seven results for eight points: when f[3] arrives in place of f[2], the worker has to notice
    // the gap by frequency, since the status is good.
    for (int i = 0; i < 8; ++i)
        if (i != 2)
            sweep.push_back({0, 0, f[i], {0.5, 0.25}});
    // Sweep 2: every point.
    for (int i = 0; i < 8; ++i)
        sweep.push_back({0, 0, f[i], {0.5, 0.25}});
    dm.push(sweep);
    ASSERT_EQ(meas.RunMeasurement(), noError);
    // After the second sweep the script is used up and the third sweep waits for results until it
    // is stopped.
    ASSERT_TRUE(waitComplete(2));
    meas.StopMeasurement();

    // Taken only after StopMeasurement has returned. The callbacks lock the same mutex, so holding
    // it while the worker is being joined could block both threads.
    std::lock_guard<std::mutex> l(gMutex);
    // The missing point 2 of sweep 1 goes out as NaN in its slot, never the later point's
    // value; the last batch ends at 100 %.
    std::vector<double> sent, re;
    for (const Batch& b : gBatches) {
        sent.insert(sent.end(), b.freqs.begin(), b.freqs.end());
        re.insert(re.end(), b.re.begin(), b.re.end());
    }
    // Two sweeps of eight: the missing point still takes up its place in the output.
    ASSERT_EQ(sent.size(), 16u);
    // Batches wait for five points while more results queue, and go point by point once at
    // most five remain: sweep 1 sends 0..3 (the gap sends with point 3), then 4, 5, 6, 7;
    // sweep 2 sends 0..2, then 3..7 singly.
    std::vector<std::size_t> sizes;
    for (const Batch& b : gBatches)
        sizes.push_back(b.freqs.size());
    // In the second sweep five points are left after point 2, so 0 to 2 go out together and the
    // other five singly. In the first, point 2 has nothing to send by itself, so the group closes
    // with point 3.
    EXPECT_EQ(sizes, (std::vector<std::size_t> {4, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1}));
    EXPECT_EQ(gBatches.back().progress, 100.0f);
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(sent[k], f[k % 8]) << k;
        if (k == 2)
            EXPECT_TRUE(std::isnan(re[k]));
        else
            EXPECT_EQ(re[k], 0.5) << k;
    }
    // A failed sweep's trace is NaN and carries the magnitudes twice; a good one, zeros.
    ASSERT_GE(gDistanceMag.size(), 2u);
    // One missing point spoils the whole distance trace of its sweep, here the first entry, and
    // the next sweep is not affected.
    EXPECT_TRUE(std::isnan(gDistanceMag[0][0]));
    EXPECT_TRUE(std::isnan(gDistanceThird[0][0]));
    EXPECT_FALSE(std::isnan(gDistanceMag[1][0]));
    EXPECT_EQ(gDistanceThird[1][0], 0.0);
}

TEST_F(VnaMeasTest, StopFromACallbackOnlyAsksTheWorkerToEnd)
{
    std::vector<double> f {1e9, 1.5e9};
    ASSERT_EQ(init(f), noError);
    // Set before the run starts, so the very first callback asks for the stop.
    gStopFromCallback = &meas;
    meas.SetMeasurementFrequencyCallback(&onFreq);
    meas.SetMeasurementCompleteCallback(&onComplete);
    // With so few points left each would be sent by itself, so the two results would give two
    // batches if the first callback did not stop the run.
    dm.push({{0, 0, f[0], {0.1, 0}}, {0, 0, f[1], {0.1, 0}}});
    ASSERT_EQ(meas.RunMeasurement(), noError);
    // A stopped run may not report completion, so the test polls for the first batch, for about
    // two seconds at least, instead of waiting for gComplete.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> l(gMutex);
            if (!gBatches.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The run was already asked to end, but only a call from another thread can join it, after
    // which no worker is left.
    EXPECT_EQ(meas.StopMeasurement(), noError);
    EXPECT_FALSE(meas.WorkerRunning());
    std::lock_guard<std::mutex> l(gMutex);
    // The second result was in the queue all the time, so one batch means that the request took
    // effect before the next point was sent.
    EXPECT_EQ(gBatches.size(), 1u);
}

// ---- Calibration runs ----

struct CalProgress {
    // The point bits and the percentage of one status callback.
    std::uint16_t bits;
    float progress;
};
// Kept apart from the records of the sweeps, but guarded by the same gMutex.
std::vector<CalProgress> gCalProgress;
int gCalComplete = 0;

void onCalStatus(std::uintptr_t, std::uint16_t bits, float progress)
{
    std::lock_guard<std::mutex> l(gMutex);
    gCalProgress.push_back({bits, progress});
}
void onCalComplete()
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        ++gCalComplete;
    }
    // Shares gCv with onComplete. Each waiter tests its own counter, so a wake-up meant for the
    // other does no harm.
    gCv.notify_all();
}

// Adds a registered calibration and the calibration callbacks to the measurement fixture. A test
// calls initCal, pushes results, calls CalibrateStandard and then looks at the stored record.
class VnaCalRunTest : public VnaMeasTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it binds the measurement. It has released gMutex
        // again by the time it returns, so the lock below cannot block on itself.
        VnaMeasTest::SetUp();
        {
            std::lock_guard<std::mutex> l(gMutex);
            gCalProgress.clear();
            gCalComplete = 0;
        }
        meas.SetCalibrationStatusCallback(&onCalStatus);
        meas.SetCalibrationCompleteCallback(&onCalComplete);
        cal = CreateVNACalibration();
    }
    void TearDown() override
    {
        // The worker is stopped before its calibration is destroyed. A test that has destroyed it
        // already leaves cal null, which the second call accepts.
        VnaMeasTest::TearDown();
        DestroyVNACalibration(&cal);
    }
    // The argument is the number of standards, not an index: initCal(2) allows standards 0 and 1.
    Status initCal(std::int32_t standards)
    {
        VNAMeasRequest r {0, 100e3, static_cast<std::uint32_t>(freqs.size()), freqs.data(), 0, 1};
        VNACalKitData kit {};
        return meas.InitializeCalibration(cal, standards, r, &kit);
    }
    bool waitCalComplete(int n)
    {
        std::unique_lock<std::mutex> l(gMutex);
        return gCv.wait_for(l, std::chrono::seconds(20), [&] { return gCalComplete >= n; });
    }
    // The read counter is not set back between runs, so this tells something only about the first
    // run of a test.
    void waitForAReader()
    {
        while (true) {
            {
                std::lock_guard<std::mutex> l(dm.m);
                if (dm.reads > 0)
                    return;
            }
            std::this_thread::yield();
        }
    }

    std::vector<double> freqs {1e9, 1.5e9, 2e9};
    VNACalibration* cal = nullptr;
};

TEST_F(VnaCalRunTest, StandardsAreCheckedAgainstTheRun)
{
    EXPECT_EQ(meas.CalibrateStandard(0), errorFailed) << "no calibration started";
    ASSERT_EQ(initCal(2), noError);
    // With two standards the valid indices are 0 and 1, so 2 is the first one too many.
    for (std::int32_t s : {-1, 2, 3})
        EXPECT_EQ(meas.CalibrateStandard(s), errorParameter) << s;
    VNAMeasRequest r {0, 100e3, 3, freqs.data(), 0, 1};
    VNACalKitData kit {};
    // An address that is certainly not in the registry. Treating it as a calibration would
    // overwrite the kit, so it must be refused by lookup alone.
    VNACalibration* stranger = reinterpret_cast<VNACalibration*>(&kit);
    EXPECT_EQ(meas.InitializeCalibration(stranger, 1, r, &kit), errorParameter) << "not a registered calibration";
    // Three standards are the most that a calibration takes.
    EXPECT_EQ(meas.InitializeCalibration(cal, 4, r, &kit), errorParameter);
    EXPECT_EQ(meas.InitializeCalibration(cal, 1, r, nullptr), errorParameter);
    // The first frequency lies below kMin, and a calibration refuses it just as a measurement
    // does.
    double outside[2] = {1e6, 1e9};
    VNAMeasRequest o {0, 100e3, 2, outside, 0, 1};
    EXPECT_EQ(meas.InitializeCalibration(cal, 1, o, &kit), errorParameter);
    VNAMeas unbound;
    EXPECT_EQ(unbound.InitializeCalibration(cal, 1, r, &kit), errorNotSupported);
    EXPECT_EQ(unbound.CalibrateStandard(0), errorNotSupported);
    EXPECT_FALSE(unbound.FactoryCalibrationExists(0));
}

TEST_F(VnaCalRunTest, AStandardIsStoredWithItsFailedAndMismatchedPointsFlagged)
{
    ASSERT_EQ(initCal(3), noError);
    EXPECT_EQ(cal->calType, 1u);
    EXPECT_EQ(cal->numCustomFreqs, 3u);
    // The ids are assigned by InitializeCalibration and follow the row numbers.
    EXPECT_EQ(cal->record.standardIds, (std::vector<std::uint32_t> {0, 1, 2}));
    // The short: its first point fails (nothing before it to repeat), the second answers
    // for another frequency (taken, flagged), the third is good.
    dm.push({{errorDataNotReady, 0, freqs[0], {9, 9}},
             {0, 0, freqs[1] + 500.0, {-0.5, 0.1}},
             {0, 0, freqs[2], {-0.75, 0.2}}});
    // Standard 1 fills row 1 of the matrices, with one column for each frequency.
    ASSERT_EQ(meas.CalibrateStandard(1), noError);
    ASSERT_TRUE(waitCalComplete(1));
    meas.StopMeasurement();
    const VNACalRecord& r = cal->record;
    ASSERT_EQ(r.measuredRe.GetRows(), 3u);
    ASSERT_EQ(r.measuredRe.GetCols(), 3u);
    // The failed result carried the value (9, 9), which must not be stored.
    EXPECT_TRUE(std::isnan(r.measuredRe(1, 0)));
    EXPECT_TRUE(std::isnan(r.measuredIm(1, 0)));
    // Its answer was one grid step of 500 Hz away from the requested frequency: the value is kept
    // and the doubt is expressed only through the bits.
    EXPECT_EQ(r.measuredRe(1, 1), -0.5);
    EXPECT_EQ(r.measuredRe(1, 2), -0.75);
    EXPECT_EQ(r.measuredIm(1, 2), 0.2);
    EXPECT_TRUE(std::isnan(r.measuredRe(0, 0))) << "the open is not measured yet";
    EXPECT_EQ(r.temperature, 30.0);
    EXPECT_EQ(r.freqs.GetSize(), 3u);
    std::lock_guard<std::mutex> l(gMutex);
    ASSERT_EQ(gCalProgress.size(), 3u);
    EXPECT_EQ(gCalProgress[0].bits, kVnaPointFailed);
    // Progress counts points, failed ones included: one of three gives 33.3 and the last gives
    // 100.
    EXPECT_FLOAT_EQ(gCalProgress[0].progress, 100.0f / 3.0f);
    EXPECT_EQ(gCalProgress[2].bits, kVnaPointFailed) << "the bits accumulate";
    EXPECT_EQ(gCalProgress[2].progress, 100.0f);
    // The flags mark whole standards, so one with a failed point still counts as measured.
    EXPECT_TRUE(meas.CalRunData().measuredFlags[1]);
    EXPECT_FALSE(meas.CalRunData().measuredFlags[0]);
}

TEST_F(VnaCalRunTest, CancelAndDisconnectEndAStandardWhoseResultsNeverCome)
{
    ASSERT_EQ(initCal(3), noError);
    // One point arrives, then nothing more.
    dm.push({{0, 0, freqs[0], {0.9, 0}}});
    // The worker takes the single result and then waits for the second point, or is still on its
    // way there when the stop comes.
    ASSERT_EQ(meas.CalibrateStandard(0), noError);
    waitForAReader();
    EXPECT_EQ(meas.StopMeasurement(), noError);
    EXPECT_FALSE(meas.WorkerRunning());
    // A standard cut short is not stored and no completion is reported.
    EXPECT_FALSE(meas.CalRunData().measuredFlags[0]);
    // The first point was available with the value 0.9, yet the record shows NaN: values are
    // collected in the run and reach the calibration when the standard is complete.
    EXPECT_TRUE(std::isnan(cal->record.measuredRe(0, 0))) << "no value for a standard never measured";
    {
        // The lock ends with this block, before the next run starts a worker whose callbacks need
        // it.
        std::lock_guard<std::mutex> l(gMutex);
        EXPECT_EQ(gCalComplete, 0);
    }
    // The next standard may start again; the connection going ends it too.
    ASSERT_EQ(meas.CalibrateStandard(1), noError);
    meas.JoinMeasurementThread();
    EXPECT_FALSE(meas.WorkerRunning());
}

TEST_F(VnaCalRunTest, ACalibrationDestroyedDuringItsRunReceivesNothing)
{
    ASSERT_EQ(initCal(1), noError);
    ASSERT_EQ(meas.CalibrateStandard(0), noError);
    waitForAReader();
    // The queue is still empty here, so the worker cannot have finished. When it does, it must
    // look the calibration up again instead of using the pointer it started with, which no longer
    // refers to a live object.
    DestroyVNACalibration(&cal);
    EXPECT_EQ(cal, nullptr);
    dm.push({{0, 0, freqs[0], {0.9, 0}}, {0, 0, freqs[1], {0.9, 0}}, {0, 0, freqs[2], {0.9, 0}}});
    // The run ends normally; its result has nowhere to go.
    ASSERT_TRUE(waitCalComplete(1));
    meas.StopMeasurement();
    // The run keeps its own data, so the standard counts as measured even though nobody received
    // it.
    EXPECT_TRUE(meas.CalRunData().measuredFlags[0]);
    EXPECT_EQ(VNACalibrationCount(), 0u);
}

TEST_F(VnaCalRunTest, AStandardIsPlottedWhenTheOptionAsks)
{
    kvx::test::ScopedRoot root;
    GLOGGER().setCurrentOptionMask(OPT_VNA_MATLAB);
    ASSERT_EQ(initCal(1), noError);
    dm.push({{0, 0, freqs[0], {0.9, 0}}, {0, 0, freqs[1], {0.9, 0}}, {0, 0, freqs[2], {0.9, 0}}});
    ASSERT_EQ(meas.CalibrateStandard(0), noError);
    ASSERT_TRUE(waitCalComplete(1));
    meas.StopMeasurement();
    // The option mask is global; left set, it would make later tests write plots too.
    GLOGGER().setCurrentOptionMask(0);
    // Read after StopMeasurement has returned, when the worker can no longer be writing to it.
    std::ifstream f(kvx::platform::engineeringDir() / "MLAccess_commands.m");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("title('CAL, RC Response: Magnitude');"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("title('CAL, RC Response: Phase');"), std::string::npos);
}

TEST_F(VnaMeasTest, AUserCalibrationCorrectsEveryPointAndIsPlottedWhenAsked)
{
    kvx::test::ScopedRoot root;
    // What a port with these error terms reads for a reflection g.
    const std::complex<double> ed {0.05, 0.02}, es {0.1, -0.05}, er = std::polar(0.8, 0.3);
    // The usual model of a one-port error: directivity ed, source match es and reflection tracking
    // er. A reflection of 0 reads as ed alone, 0.05 + 0.02i.
    auto reads = [&](std::complex<double> g) { return ed + er * g / (1.0 - es * g); };
    const std::complex<double> dut = std::polar(0.4, -1.1);
    std::vector<double> f {1e9, 1.5e9, 2e9};
    VNACalibration* cal = CreateVNACalibration();
    // Set to the level that the request below uses; a new calibration starts with 3.
    cal->srcPowerLevelId = 0;
    cal->record.freqs = Numa::VecReal64(f.size());
    cal->record.measuredRe.Resize(3, f.size());
    cal->record.measuredIm.Resize(3, f.size());
    for (std::size_t k = 0; k < f.size(); ++k) {
        // The calibration has exactly the frequencies of the measurement, so no interpolation is
        // needed and calInterpolated is expected to be 0.
        cal->record.freqs[k] = f[k];
        // An ideal open, short and load reflect 1, -1 and 0. The rows are in the order of the
        // standard ids set below.
        const std::complex<double> rows[3] = {reads(1.0), reads(-1.0), reads(0.0)};
        for (std::size_t r = 0; r < 3; ++r) {
            cal->record.measuredRe(r, k) = rows[r].real();
            cal->record.measuredIm(r, k) = rows[r].imag();
        }
    }
    cal->record.standardIds = {0, 1, 2};
    // Equal to the temperature of the fake device, so the calibration is not reported as out of
    // temperature.
    cal->record.temperature = 30.0;
    cal->record.temperatureValid = true;

    GLOGGER().setCurrentOptionMask(OPT_PLOT_VNA_RESULTS | OPT_VNA_MATLAB);
    VNAMeasRequest r {0, 100e3, 3, f.data(), 0, 0};
    VNADTFSettings s {};
    s.velocityFactor = 0.66;
    ASSERT_EQ(meas.InitMeas(s, r, cal), noError);
    EXPECT_EQ(s.calStatus, 2u);
    EXPECT_EQ(s.calInterpolated, 0);
    EXPECT_EQ(s.calOutOfTemperature, 0);
    meas.SetMeasurementFrequencyCallback(&onFreq);
    meas.SetMeasurementCompleteCallback(&onComplete);
    std::vector<ScriptedResult> sweep;
    // The device is fed in as the port with its errors would see it, so the correction has to undo
    // all three terms to get back to dut.
    for (double fk : f)
        sweep.push_back({0, 0, fk, reads(dut)});
    dm.push(sweep);
    ASSERT_EQ(meas.RunMeasurement(), noError);
    ASSERT_TRUE(waitComplete(1));
    meas.StopMeasurement();
    GLOGGER().setCurrentOptionMask(0);
    // Destroyed only after the run has ended, so the correction could use it for every point.
    DestroyVNACalibration(&cal);
    {
        std::lock_guard<std::mutex> l(gMutex);
        std::size_t points = 0;
        // Compared across the batches as one list, because how the points are grouped does not
        // matter here. The correction is exact apart from rounding, hence the limit of 1e-12.
        for (const Batch& b : gBatches)
            for (std::size_t k = 0; k < b.re.size(); ++k, ++points)
                EXPECT_LT(std::abs(std::complex<double>(b.re[k], b.im[k]) - dut), 1e-12) << points;
        EXPECT_EQ(points, 3u);
    }
    std::ifstream file(kvx::platform::engineeringDir() / "MLAccess_commands.m");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("title('User CAL, RC Response: Magnitude');"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("title('User CAL, RC Response: Phase');"), std::string::npos);
    // The magnitude and phase plots of the measurement have figure numbers of their own.
    EXPECT_NE(text.str().find("figure(4)"), std::string::npos);
    EXPECT_NE(text.str().find("figure(5)"), std::string::npos);
}

}  // namespace
