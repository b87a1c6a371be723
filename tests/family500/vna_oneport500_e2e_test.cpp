// The VNA port's one-port measurement on the emulated 500/600 instrument: the sequencer
// stamps the two windows of one record and switches its bridge between them, the
// standards measured through the factory commands reach the instrument's flash, and a
// later connection's instrument API corrects its own measurement with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/scratch_cells.hpp"
#include "common/vna_records.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "kvx_api.h"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;
using Cplx = std::complex<double>;

std::mutex gVnaMutex;
std::condition_variable gVnaCv;
std::vector<Cplx> gVnaPoints;

void onVnaPoints(std::uintptr_t, std::uint16_t, float, std::int32_t n, const double*, const double* re,
                 const double* im)
{
    {
        std::lock_guard<std::mutex> l(gVnaMutex);
        for (std::int32_t k = 0; k < n; ++k)
            gVnaPoints.emplace_back(re[k], im[k]);
    }
    gVnaCv.notify_all();
}

class VnaOnePort500E2E : public Emulated500 {
protected:
    void SetUp() override
    {
        Emulated500::SetUp();
        cCalibration500::ResetVnaState();
        std::lock_guard<std::mutex> l(gVnaMutex);
        gVnaPoints.clear();
    }
    void TearDown() override
    {
        VNA_RegisterMeasurementFrequencyCallback(nullptr);
        Emulated500::TearDown();
        cCalibration500::ResetVnaState();
    }
    cCalibration500& cal() { return dynamic_cast<cCalibration500&>(*dataManager().GetCalibration()); }
    // The tone the instrument delivers at f, where the measurement looks for it.
    double toneOf(double f)
    {
        EXPECT_EQ(cal().CAL_VNA_OnePort_SetFrequency(f), noError);
        const KVX_API::TgState& tg = *hw().GetTgState();
        return hw().GetCurrentFreqSettings()->DigitalIFFreq + tg.ActualFreq - tg.ReqFreq;
    }
    // Sets the instrument up at level 0 and makes the tone of f (and a neighbour whose
    // tone lands alike, answered) the instrument's signal.
    double prepare(double f)
    {
        EXPECT_EQ(cal().CAL_VNA_OnePort_SetupHardware(0), noError);
        const double tone = toneOf(f);
        double other = 0.0;
        for (int k = 1; k <= 40 && other == 0.0; ++k)
            if (toneOf(f + k * 1e6) == tone)
                other = f + k * 1e6;
        kvx::emu::TestSignal s;
        s.frequencyHz = tone;
        s.amplitude = 8000;
        emu().setSignal(s);
        emu().setPacedRegisterStream(true);
        return other;
    }
};

TEST_F(VnaOnePort500E2E, TheSequencerStampsAndSwitchesInsideOneRecord)
{
    connect();
    prepare(1e9);
    EXPECT_EQ(cal().CAL_VNA_OnePort_SetFrequency(1e9), noError);
    const KVX_API::TgState& tg = *hw().GetTgState();
    SCOPED_TRACE(::testing::Message() << "generator offset " << tg.ActualFreq - tg.ReqFreq);
    for (const Cplx ratio : {std::polar(0.5, 0.8), std::polar(0.93, -2.5), std::polar(0.05, 3.0)}) {
        SCOPED_TRACE(ratio);
        emu().setReflection(ratio);
        double re = 0.0, im = 0.0;
        ASSERT_EQ(cal().CAL_VNA_OnePort_MeasureReflection(&re, &im), noError);
        // 16-bit records of a tone of 8,000 counts.
        EXPECT_LT(std::abs(Cplx(re, im) - ratio), 2e-3);
    }
}

// The measurement holds its register transaction open across the run: the bridge's
// reference setting and the run's set-up still reach the instrument before the Run
// command, and the timed sequence (settle pause, stamps, the switch to the reflection
// path) follows it alone.
TEST_F(VnaOnePort500E2E, SetUpReachesTheInstrumentBeforeTheRunAndTheSequenceAfter)
{
    connect();
    prepare(1e9);
    EXPECT_EQ(cal().CAL_VNA_OnePort_SetFrequency(1e9), noError);
    const std::size_t from = emu().busLog().size();
    double re = 0.0, im = 0.0;
    ASSERT_EQ(cal().CAL_VNA_OnePort_MeasureReflection(&re, &im), noError);
    const RunOnBus run = runOnBus(from);
    ASSERT_TRUE(run.found);
    EXPECT_NE(run.descriptor, 0u);
    EXPECT_NE(run.descriptor, 0xFFFFu) << "the run's descriptor before its Run command";
    EXPECT_TRUE(std::none_of(run.during.begin(), run.during.end(), [](const kvx::emu::BusEvent& e) {
        return e.isWrite() && e.address == kvx::emu::kRegFrameDescriptor;
    }));
    const auto firstWrite = std::find_if(run.during.begin(), run.during.end(),
                                         [](const kvx::emu::BusEvent& e) { return e.isWrite(); });
    ASSERT_NE(firstWrite, run.during.end());
    EXPECT_EQ(firstWrite->address, KVX_API::scratch::address(KVX_API::scratch::kPause))
        << "the settle pause is the first write after the Run command";
}

TEST_F(VnaOnePort500E2E, AFailedRunLeavesLaterSettingsReachingTheInstrument)
{
    connect();
    prepare(1e9);
    emu().setCommandError(1, 1);  // the data stream does not start: every run fails
    ASSERT_NE(dataManager().Run(0), noError);
    double re = 0.0, im = 0.0;
    EXPECT_NE(cal().CAL_VNA_OnePort_MeasureReflection(&re, &im), noError);
    emu().clearCommandErrors();

    // A register transaction left open would hold these writes back.
    const std::size_t before = emu().writeLog().size();
    ASSERT_EQ(cal().CAL_VNA_OnePort_SetMeasurementConfiguration(2), noError);
    EXPECT_GT(emu().writeLog().size(), before);
    ASSERT_EQ(cal().CAL_VNA_OnePort_MeasureReflection(&re, &im), noError);
}

TEST_F(VnaOnePort500E2E, FactoryStandardsCorrectTheInstrumentApiAfterAReconnect)
{
    connect();
    const double f1 = 1e9;
    const double f2 = prepare(f1);
    ASSERT_GT(f2, 0.0) << "no neighbour whose tone lands alike";
    ASSERT_EQ(cal().CAL_VNA_OnePort_Command(0, f1, f2, f2 - f1, 0), noError);
    std::uint32_t n = 0;
    ASSERT_EQ(cal().CAL_VNA_OnePort_GetNumFreqs(true, &n), noError);
    ASSERT_EQ(n, 2u);
    // An ideal kit: the standards are exactly +1, -1 and 0 at every frequency.
    KVX500_API::VNAOnePortCalibInfo info {};
    auto& constant = *cal().Constants().GetVNAOnePort();
    constant.GetCalibInfo(&info);
    std::fill(std::begin(info.calKit), std::end(info.calKit), 0.0);
    info.calKit[1] = info.calKit[8] = 50.0;
    constant.SetCalibInfo(&info);

    // An imperfect bridge: measured = Ed + Er G / (1 - Es G).
    const Cplx ed(0.05, 0.02), es(0.1, -0.05), er(0.9, 0.1);
    auto raw = [&](Cplx g) { return ed + er * g / (1.0 - es * g); };
    const Cplx standards[] = {1.0, -1.0, 0.0};
    for (int s = 0; s < 3; ++s) {
        emu().setReflection(raw(standards[s]));
        ASSERT_EQ(cal().CAL_VNA_OnePort_Command(100 * (s + 1), 0, 0, 0, 0), noError) << s;
    }
    std::uint8_t measured[2] = {0, 9};
    ASSERT_EQ(cal().IsVnaFactoryCalValid(&measured[0], 0), noError);
    ASSERT_EQ(cal().IsVnaFactoryCalValid(&measured[1], 1), noError);
    EXPECT_EQ(measured[0], 1);
    EXPECT_EQ(measured[1], 0);
    ASSERT_EQ(cal().CAL_VNA_OnePort_Command(1000, 0, 0, 0, 0), noError);

    reconnect();
    Numa::VecReal64 freqs;
    Numa::MatReal64 re, im, temp;
    ASSERT_EQ(cal().GetVnaFactoryCalData(0, freqs, re, im, temp), noError);
    ASSERT_EQ(freqs.GetSize(), 2u);
    EXPECT_EQ(freqs[0], f1);
    for (std::size_t s = 0; s < 3; ++s)
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_LT(std::abs(Cplx(re(s, k), im(s, k)) - raw(standards[s])), 2e-3) << s << "/" << k;
    std::uint8_t valid = 0;
    ASSERT_EQ(cal().IsVnaFactoryCalValid(&valid, 0), noError);
    EXPECT_EQ(valid, 1);
    // Level 1 was never measured: the stored table says so.
    valid = 9;
    ASSERT_EQ(cal().IsVnaFactoryCalValid(&valid, 1), noError);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(cal().GetVnaFactoryCalData(1, freqs, re, im, temp), errorCalConfigInvalid);
    KVX_API::VnaFactoryCalInfo hwInfo {};
    ASSERT_EQ(cal().GetVnaFactoryCalInfo(&hwInfo, 0), noError);
    EXPECT_EQ(hwInfo.recordLength, 112000u);
    KVX_API::VNACalKitData kit {};
    ASSERT_EQ(cal().GetVnaCalKitInfo(&kit), noError);
    EXPECT_EQ(kit.openOffsetZ0, 50.0);
    EXPECT_EQ(kit.openC0, 0.0);
    bool exists = false;
    ASSERT_EQ(VNA_FactoryCalibration_Exists(0, &exists), noError);
    EXPECT_TRUE(exists);
    ASSERT_EQ(VNA_FactoryCalibration_Exists(1, &exists), noError);
    EXPECT_FALSE(exists);

    // The instrument API's own measurement on the factory calibration.
    prepare(f1);
    const Cplx dut = std::polar(0.4, 0.7);
    emu().setReflection(raw(dut));
    double list[2] = {f1, f2};
    ::VNAMeasRequest req {0, 112e6 / 112000.0, 2, list, 0, 0};
    ::VNADTFSettings dtf {};
    dtf.velocityFactor = 0.66;
    ASSERT_EQ(VNA_InitializeMeasurement(&dtf, &req, nullptr), noError);
    EXPECT_EQ(dtf.calStatus, 1u) << "factory";
    ASSERT_EQ(VNA_RegisterMeasurementFrequencyCallback(&onVnaPoints), noError);
    ASSERT_EQ(VNA_StartMeasureReflectionCoef(), noError);
    {
        std::unique_lock<std::mutex> l(gVnaMutex);
        ASSERT_TRUE(gVnaCv.wait_for(l, std::chrono::seconds(120), [] { return gVnaPoints.size() >= 2; }));
    }
    EXPECT_EQ(VNA_StopMeasurement(), noError);
    std::lock_guard<std::mutex> l(gVnaMutex);
    for (const Cplx& p : gVnaPoints)
        EXPECT_LT(std::abs(p - dut), 5e-3) << p;
}

}  // namespace
}  // namespace kvx::family500test
