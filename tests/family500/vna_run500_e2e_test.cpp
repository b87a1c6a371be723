// The VNA measurement and calibration as a program drives them through the C exports on the
// emulated 500/600 bench board with its tracking generator and bridge: a start after a stop
// (or after a calibration's set-up) sweeps with the measurement's own set-up, a calibration
// lacking a standard never corrects, and the library's heap holds steady over many sweeps.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes in use (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "kvx_api.h"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using Cplx = std::complex<double>;

// The 500/600 map's tracking-generator register; bit 0 switches the generator on.
constexpr std::uint32_t kTgRegister = 0x35;
// Records of 8,192 samples of a tone of 8,000 counts: a ratio holds to a few parts in 1e4.
constexpr double kResolution = 112e6 / 8192.0;
constexpr double kTolerance = 2e-3;
// An imperfect bridge: what the instrument reads for a reflection g.
const Cplx kEd(0.05, 0.02), kEs(0.1, -0.05), kEr(0.9, 0.1);
Cplx reads(Cplx g) { return kEd + kEr * g / (1.0 - kEs * g); }
const Cplx kDevice = std::polar(0.45, 2.2);

std::mutex gMutex;
std::condition_variable gCv;
std::vector<Cplx> gPoints;
int gSweeps = 0;
int gCalComplete = 0;
// The calibration status callback cancels the standard at this point (from 1; 0: never).
std::atomic<int> gCancelAtPoint {0};
int gCalPoints = 0;
bool gCancelled = false;

void onPoints(std::uintptr_t, std::uint16_t, float, std::int32_t n, const double*, const double* re, const double* im)
{
    std::lock_guard<std::mutex> l(gMutex);
    for (std::int32_t k = 0; k < n; ++k)
        gPoints.emplace_back(re[k], im[k]);
}
void onSweep(bool)
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        ++gSweeps;
    }
    gCv.notify_all();
}
void onCalStatus(std::uintptr_t, std::uint16_t, float)
{
    bool cancel = false;
    {
        std::lock_guard<std::mutex> l(gMutex);
        cancel = ++gCalPoints == gCancelAtPoint.load();
    }
    if (!cancel)
        return;
    // From the measurement's thread the cancel only asks it to end, before the next point.
    EXPECT_EQ(VNA_CancelCalibration(), noError);
    {
        std::lock_guard<std::mutex> l(gMutex);
        gCancelled = true;
    }
    gCv.notify_all();
}
void onCalComplete()
{
    {
        std::lock_guard<std::mutex> l(gMutex);
        ++gCalComplete;
    }
    gCv.notify_all();
}

// The heap the process holds in use (the emulator's records forgotten first).
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class VnaRun500E2E : public Emulated500 {
protected:
    VnaRun500E2E() { boardRevision_ = 6; }  // the bench board
    void SetUp() override
    {
        Emulated500::SetUp();
        std::lock_guard<std::mutex> l(gMutex);
        gPoints.clear();
        gSweeps = gCalComplete = gCalPoints = 0;
        gCancelAtPoint = 0;
        gCancelled = false;
    }
    void TearDown() override
    {
        VNA_RegisterMeasurementFrequencyCallback(nullptr);
        VNA_RegisterMeasurementCompleteCallback(nullptr);
        VNA_RegisterCalibrationStatusCallback(nullptr);
        VNA_RegisterCalibrationCompleteCallback(nullptr);
        Emulated500::TearDown();
    }

    double toneOf(double f)
    {
        EXPECT_EQ(CONFIG_SetCenterFreq(f), noError);
        const KVX_API::TgState& tg = *hw().GetTgState();
        return hw().GetCurrentFreqSettings()->DigitalIFFreq + tg.ActualFreq - tg.ReqFreq;
    }
    // Connects and makes the instrument's one tone that of two points near 1 GHz whose
    // tones land alike; the list of the two.
    std::vector<double> connectWithTwoPoints()
    {
        connect();
        EXPECT_EQ(TRKGEN_SetEnable(true), noError);
        const double f = 1e9;
        const double tone = toneOf(f);
        double other = 0.0;
        for (int k = 1; k <= 40 && other == 0.0; ++k)
            if (toneOf(f + k * 1e6) == tone)
                other = f + k * 1e6;
        EXPECT_GT(other, 0.0) << "no neighbour whose tone lands alike";
        EXPECT_EQ(TRKGEN_SetEnable(false), noError);
        kvx::emu::TestSignal s;
        s.frequencyHz = tone;
        s.amplitude = 8000;
        emu().setSignal(s);
        emu().setPacedRegisterStream(true);
        EXPECT_EQ(VNA_RegisterMeasurementFrequencyCallback(&onPoints), noError);
        EXPECT_EQ(VNA_RegisterMeasurementCompleteCallback(&onSweep), noError);
        EXPECT_EQ(VNA_RegisterCalibrationStatusCallback(&onCalStatus), noError);
        EXPECT_EQ(VNA_RegisterCalibrationCompleteCallback(&onCalComplete), noError);
        return {f, other};
    }
    ReturnStatus initMeasurement(std::vector<double> list, VNACalibrationHandle user, ::VNADTFSettings& dtf)
    {
        ::VNAMeasRequest req {0, kResolution, static_cast<std::uint32_t>(list.size()), list.data(), 0, 0};
        dtf = {};
        dtf.velocityFactor = 0.66;
        return VNA_InitializeMeasurement(&dtf, &req, user);
    }
    // Starts and waits for `sweeps` whole sweeps (the sweeps go on).
    void startAndWaitForSweeps(int sweeps)
    {
        {
            std::lock_guard<std::mutex> l(gMutex);
            gSweeps = 0;
            gPoints.clear();
        }
        ASSERT_EQ(VNA_StartMeasureReflectionCoef(), noError);
        std::unique_lock<std::mutex> l(gMutex);
        ASSERT_TRUE(gCv.wait_for(l, std::chrono::seconds(120), [&] { return gSweeps >= sweeps; }));
    }
    void expectPointsOf(Cplx device)
    {
        std::lock_guard<std::mutex> l(gMutex);
        ASSERT_FALSE(gPoints.empty());
        for (const Cplx& p : gPoints)
            EXPECT_LT(std::abs(p - device), kTolerance) << p;
    }
    // Measures one standard with the bridge reading `reflection`; cancelled at point
    // `cancelAt` (from 1; 0 measures it to its end).
    void measureStandard(VNACalibrationHandle h, std::int32_t standard, Cplx reflection, int cancelAt)
    {
        emu().setReflection(reads(reflection));
        int before = 0;
        {
            std::lock_guard<std::mutex> l(gMutex);
            before = gCalComplete;
            gCalPoints = 0;
            gCancelled = false;
            gCancelAtPoint = cancelAt;
        }
        ASSERT_EQ(VNA_CalibrateStandard(h, standard), noError);
        std::unique_lock<std::mutex> l(gMutex);
        ASSERT_TRUE(gCv.wait_for(l, std::chrono::seconds(60),
                                 [&] { return cancelAt > 0 ? gCancelled : gCalComplete > before; }));
        l.unlock();
        // The program's own cancel ends the measurement's thread and restores the paths.
        if (cancelAt > 0) {
            EXPECT_EQ(VNA_CancelCalibration(), noError);
        }
    }
};

// Between two sweeps of one set-up: a stop; a stop and a calibration's set-up at the other
// source power level (its generator level left on); the same cancelled. The next start
// sweeps with the generator on at the measurement's level, in VNA mode, and reads the device.
TEST_F(VnaRun500E2E, AStartAfterAStopSweepsWithTheMeasurementsSetUp)
{
    const std::vector<double> list = connectWithTwoPoints();
    emu().setReflection(kDevice);
    ::VNADTFSettings dtf {};
    ASSERT_EQ(initMeasurement(list, nullptr, dtf), noError);
    static const char* const kBetween[] = {"a stop", "a calibration's set-up", "a cancelled calibration"};
    for (int between = 0; between < 3; ++between) {
        SCOPED_TRACE(::testing::Message() << "after " << kBetween[between]);
        startAndWaitForSweeps(1);
        ASSERT_EQ(VNA_StopMeasurement(), noError);
        bool on = true;
        ASSERT_EQ(TRKGEN_GetEnable(&on), noError);
        EXPECT_FALSE(on) << "a stop switches the generator off";
        if (between > 0) {
            VNACalibrationHandle h = nullptr;
            ASSERT_EQ(VNA_CreateCalibration(&h), noError);
            std::vector<double> calList = list;
            ::VNAMeasRequest req {1, kResolution, 2, calList.data(), 0, 1};
            ::VNACalKitData kit {};
            ASSERT_EQ(VNA_InitializeCalibration(h, &req, &kit, 1), noError);
            if (between == 2) {
                ASSERT_EQ(VNA_CancelCalibration(), noError);
            }
            ASSERT_EQ(VNA_DestroyCalibration(&h), noError);
        }

        startAndWaitForSweeps(2);
        // Read while it sweeps on.
        ASSERT_EQ(TRKGEN_GetEnable(&on), noError);
        EXPECT_TRUE(on);
        EXPECT_EQ(emu().reg(kTgRegister) & 1, 1) << "the instrument's generator";
        EXPECT_TRUE(GetEnableVnaMode());
        std::uint32_t bridge = 99;
        EXPECT_EQ(TRKGEN_GetBridgeSelect(&bridge), noError);
        double level = 0.0;
        EXPECT_EQ(TRKGEN_GetOutputLevel(&level), noError);
        EXPECT_EQ(level, -10.0) << "source power level 0";
        expectPointsOf(kDevice);
        ASSERT_EQ(VNA_StopMeasurement(), noError);
    }
}

// Open, short and load, one of them cancelled: at its first measurement (never measured to
// its end, the calibration cannot correct: 302) or at a later one (the earlier complete
// measurement stays and corrects).
TEST_F(VnaRun500E2E, AStandardNeverMeasuredToItsEndLeavesTheCalibrationIncomplete)
{
    const std::vector<double> list = connectWithTwoPoints();
    const Cplx standards[3] = {1.0, -1.0, 0.0};
    for (std::int32_t cancelled = 0; cancelled < 3; ++cancelled) {
        for (const bool later : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "standard " << cancelled << (later ? " re-measured" : " first"));
            VNACalibrationHandle h = nullptr;
            ASSERT_EQ(VNA_CreateCalibration(&h), noError);
            std::vector<double> calList = list;
            ::VNAMeasRequest req {0, kResolution, 2, calList.data(), 0, 1};
            ::VNACalKitData kit {};  // ideal standards
            ASSERT_EQ(VNA_InitializeCalibration(h, &req, &kit, 3), noError);
            for (std::int32_t s = 0; s < 3; ++s) {
                if (s == cancelled && !later) {
                    measureStandard(h, s, standards[s], 1);
                    continue;
                }
                measureStandard(h, s, standards[s], 0);
                if (s == cancelled)  // what a cut-short second measurement read must not count
                    measureStandard(h, s, 0.3, 1);
            }
            ::VNADTFSettings dtf {};
            if (!later) {
                EXPECT_EQ(initMeasurement(list, h, dtf), errorParameter);
            } else {
                ASSERT_EQ(initMeasurement(list, h, dtf), noError);
                EXPECT_EQ(dtf.calStatus, 2u);
                emu().setReflection(reads(kDevice));
                startAndWaitForSweeps(1);
                ASSERT_EQ(VNA_StopMeasurement(), noError);
                expectPointsOf(kDevice);
            }
            ASSERT_EQ(VNA_DestroyCalibration(&h), noError);
        }
    }
}

// Hundreds of sweeps leave the library's heap as it was. It is looked at with the sweeps
// stopped (nothing in flight) and the instrument's own records of what it received
// forgotten.
TEST_F(VnaRun500E2E, TheHeapHoldsSteadyOverHundredsOfSweeps)
{
    const std::vector<double> list = connectWithTwoPoints();
    emu().setReflection(kDevice);
    // Points are counted, not kept: the program's own store would grow.
    ASSERT_EQ(VNA_RegisterMeasurementFrequencyCallback([](std::uintptr_t, std::uint16_t, float, std::int32_t,
                                                          const double*, const double*, const double*) {}),
              noError);
    ::VNADTFSettings dtf {};
    ASSERT_EQ(initMeasurement(list, nullptr, dtf), noError);
    startAndWaitForSweeps(20);
    ASSERT_EQ(VNA_StopMeasurement(), noError);
    emu().clearRecords();
    const std::size_t before = heapInUse();
    startAndWaitForSweeps(300);
    ASSERT_EQ(VNA_StopMeasurement(), noError);
    emu().clearRecords();
    const std::size_t after = heapInUse();
    // A few kB come and go with the buffers a sweep keeps for the next; a leak of a hundred
    // bytes a sweep would show.
    EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), 32.0 * 1024)
        << before << " -> " << after << " bytes";
}

}  // namespace
}  // namespace kvx::family500test
