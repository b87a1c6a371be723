// How long a program waits, through the C exports, for the calls that end or replace a VNA
// sweep or a standard's measurement under way, on the emulated 500/600 bench board with its
// tracking generator: the time is that of the call alone (manual time, ms), taken once the
// sweep has delivered points and goes on.
// Arg: 0 VNA_StopMeasurement, 1 VNA_InitializeMeasurement, 2 VNA_InitializeCalibration (both
// over a running sweep), 3 VNA_CancelCalibration of a standard under way.
// BM_VnaContinuousSweeps: whole sweeps of the same 51 points that continuous sweeping
// completes, as sweeps in 30 s; args: the emulated stream paced at real time
// (kvx_emulator_set_pace(1)) or not, and the number of cores the row runs on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_count.hpp"
#include "emulator/kvx_emulator.h"
#include "kvx_api.h"
#include "test_root.hpp"

namespace {

constexpr double kResolution = 112e6 / 8192.0;

std::atomic<int> gPoints {0};
std::atomic<int> gSweeps {0};

void onPoints(uintptr_t, uint16_t, float, int32_t n, const double*, const double*, const double*) { gPoints += n; }
void onCalStatus(uintptr_t, uint16_t, float) { ++gPoints; }
void onSweep(bool) { ++gSweeps; }

class Session {
public:
    Session()
    {
        kvx_emulator_install(1, "B0C0500", "KVX518A", 1);
        kvx_emulator_set_tracking_generator(1);
        kvx_emulator_set_vna_reflection(0.5, 0.2, 28e6);
        int count = 0;
        int ids[DEVSRCH_MAX_NUM_DEVICES];
        char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
        char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
        ok_ = DEVICE_Search(&count, ids, serial, type) == 0 && count == 1 && DEVICE_Connect(ids[0]) == 0 &&
            VNA_RegisterMeasurementFrequencyCallback(&onPoints) == 0 &&
            VNA_RegisterCalibrationStatusCallback(&onCalStatus) == 0 && VNA_CreateCalibration(&cal_) == 0;
    }
    ~Session()
    {
        VNA_StopMeasurement();
        VNA_DestroyCalibration(&cal_);
        VNA_RegisterMeasurementFrequencyCallback(nullptr);
        VNA_RegisterCalibrationStatusCallback(nullptr);
        DEVICE_Disconnect();
        kvx_emulator_uninstall();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool Ok() const { return ok_; }
    VNACalibrationHandle Calibration() const { return cal_; }

private:
    bool ok_ = false;
    VNACalibrationHandle cal_ = nullptr;
};

// 51 points from 1.0 to 1.2 GHz at source power level 0.
std::vector<double> list()
{
    std::vector<double> f(51);
    for (std::size_t i = 0; i < f.size(); ++i)
        f[i] = 1.0e9 + 4e6 * static_cast<double>(i);
    return f;
}

ReturnStatus initMeasurement()
{
    std::vector<double> f = list();
    VNAMeasRequest req {0, kResolution, static_cast<uint32_t>(f.size()), f.data(), 0, 0};
    VNADTFSettings dtf {};
    dtf.velocityFactor = 0.66;
    return VNA_InitializeMeasurement(&dtf, &req, nullptr);
}

ReturnStatus initCalibration(VNACalibrationHandle h)
{
    std::vector<double> f = list();
    VNAMeasRequest req {0, kResolution, static_cast<uint32_t>(f.size()), f.data(), 0, 1};
    VNACalKitData kit {};
    return VNA_InitializeCalibration(h, &req, &kit, 3);
}

// Until the sweep or standard under way has delivered a few points.
bool waitForPoints()
{
    gPoints = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gPoints.load() < 3)
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void BM_VnaEndOfASweep(benchmark::State& state)
{
    const kvx::test::ScopedRoot root;
    Session session;
    const long kind = state.range(0);
    static const char* const kLabels[] = {"stop", "measurement set-up over a sweep", "calibration set-up over a sweep",
                                          "cancel of a standard"};
    state.SetLabel(kLabels[kind]);
    if (!session.Ok() || initMeasurement() != 0 || initCalibration(session.Calibration()) != 0) {
        state.SkipWithError("no VNA");
        return;
    }
    double worst = 0.0;
    for (auto _ : state) {
        const ReturnStatus started = kind == 3
            ? VNA_CalibrateStandard(session.Calibration(), 0)
            : (initMeasurement() == noError ? VNA_StartMeasureReflectionCoef() : errorFailed);
        if (started != noError || !waitForPoints()) {
            state.SkipWithError("no points");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        ReturnStatus st = noError;
        switch (kind) {
        case 0:
            st = VNA_StopMeasurement();
            break;
        case 1:
            st = initMeasurement();
            break;
        case 2:
            st = initCalibration(session.Calibration());
            break;
        default:
            st = VNA_CancelCalibration();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        worst = std::max(worst, s);
        if (st != noError) {
            state.SkipWithError("call failed");
            return;
        }
    }
    state.counters["worst_ms"] = 1e3 * worst;
}

BENCHMARK(BM_VnaEndOfASweep)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_VnaContinuousSweeps(benchmark::State& state)
{
    const bool paced = state.range(0) != 0;
    state.SetLabel(paced ? "paced" : "as installed");
    const kvx::bench::ScopedCores cores(state, state.range(1));
    if (!cores.Ok())
        return;
    const kvx::test::ScopedRoot root;
    Session session;
    if (!session.Ok() || VNA_RegisterMeasurementCompleteCallback(&onSweep) != 0 ||
        (paced && kvx_emulator_set_pace(1.0) != 0) || initMeasurement() != 0) {
        state.SkipWithError("no VNA");
        return;
    }
    double seconds = 0.0;
    int sweeps = 0;
    for (auto _ : state) {
        if (VNA_StartMeasureReflectionCoef() != 0 || !waitForPoints()) {
            state.SkipWithError("no points");
            return;
        }
        // From the end of a sweep, so that the window holds whole sweeps only.
        const int first = gSweeps.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gSweeps.load() == first && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int from = gSweeps.load();
        if (from == first) {
            state.SkipWithError("no sweep");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const int to = gSweeps.load();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        VNA_StopMeasurement();
        state.SetIterationTime(s);
        seconds += s;
        sweeps += to - from;
    }
    VNA_RegisterMeasurementCompleteCallback(nullptr);
    state.counters["sweeps_in_30s"] = 30.0 * sweeps / seconds;
}

BENCHMARK(BM_VnaContinuousSweeps)
    ->ArgNames({"paced", "cores"})
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
