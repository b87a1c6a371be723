// Swept VNA through the connection object over the emulated 500/600-family instrument: the
// instrument's reflection path answers a known ratio, which comes back point by point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <thread>

#include "api/connection/VnaControl.hpp"
#include "consumers/swept/SweptConsumer.hpp"
#include "numa/Vec.hpp"
#include "tests/api/connection/tg_backend.hpp"
#include "tests/support/hang_watch.hpp"

namespace {

using namespace KVX_API;

class SweptVna : public kvx::tgtest::TgFixture {
protected:
    void SetUp() override
    {
        ConnFixture::SetUp();
        kvx::tgtest::setScript({});
    }
};

TEST_F(SweptVna, KnownReflectionComesBackInOrderOverSeveralRounds)
{
    auto& dm = connectTg();
    // The instrument runs its register stream at its own pace (pauses hold what follows).
    inst().setPacedRegisterStream(true);
    const std::complex<double> ratio = std::polar(0.5, 0.8);
    inst().setReflection(ratio);
    const Numa::VecReal64 freqs {1.0e9, 2.0e9, 3.0e9};
    ASSERT_EQ(dm.SetVNAAcquisitionConfigs(freqs, 8192, 0, 0), noError);
    // The records are 16-bit ADC codes of a tone of 8,000 counts (a whole number of samples
    // a cycle, so their rounding does not average out): the ratio holds to one count in 8,000.
    constexpr double kTolerance = 1.0 / 8000.0;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < freqs.GetSize(); ++i) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " point " << i);
            std::uint16_t bits = 0xFFFF;
            double f = 0, tgf = 0;
            std::complex<double> v;
            Status st = errorFailed;
            // A point answers within 1,000 ms; a slow checking build may need another try.
            for (int attempt = 0; attempt < 30 && st == errorFailed; ++attempt)
                st = dm.GetVNAResult(&bits, &f, &tgf, &v);
            ASSERT_EQ(st, noError);
            EXPECT_EQ(f, freqs[i]);
            EXPECT_EQ(bits & 0x2F, 0);
            EXPECT_LT(std::abs(v - ratio), kTolerance) << v;
        }
    }
    std::uint32_t waiting = 99;
    EXPECT_EQ(dm.GetVNAResultCount(&waiting), noError);
    EXPECT_LE(waiting, 10u);
    // Reset ends the sweep; results are no longer handed out.
    EXPECT_EQ(dm.ResetVNAAcquisitions(), noError);
    std::uint16_t bits = 0;
    double f = 0, tgf = 0;
    std::complex<double> v;
    EXPECT_EQ(dm.GetVNAResult(&bits, &f, &tgf, &v), errorConsumerNotActive);
    // A new sweep, ended by the disconnect.
    ASSERT_EQ(dm.SetVNAAcquisitionConfigs(freqs, 8192, 0, 1), noError);
    EXPECT_EQ(dm.Disconnect(), noError);
}

// Starts and resets of the VNA sweep from two threads all return: a start with 0 or, when a
// reset overtook it, 3014.
TEST_F(SweptVna, StartsAndResetsFromTwoThreadsAllReturn)
{
    auto& dm = connectTg();
    inst().setPacedRegisterStream(true);
    const Numa::VecReal64 freqs {1.0e9, 2.0e9, 3.0e9};
    constexpr int kRounds = 200;
    kvx::test::HangWatch watch("VNA sweep starts and resets from two threads");
    std::atomic<int> unexpected {0};
    std::thread starter([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Status st = dm.SetVNAAcquisitionConfigs(freqs, 8192, 0, 0);
            if (st != noError && st != errorConsumerNotActive)
                ++unexpected;
            watch.Tick();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(dm.ResetVNAAcquisitions(), noError);
        watch.Tick();
    }
    starter.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(dm.ResetVNAAcquisitions(), noError);
    EXPECT_EQ(dm.Disconnect(), noError);
}

// A disconnect as the export makes it: the waits are woken first, which requests the
// sweep's stop; the disconnect still waits for the sweep's threads before the objects they
// use go (a stop request alone leaves them running).
TEST_F(SweptVna, DisconnectAfterItsStopRequestWaitsForTheSweep)
{
    auto& dm = connectTg();
    inst().setPacedRegisterStream(true);
    const Numa::VecReal64 freqs {1.0e9, 2.0e9, 3.0e9};
    ASSERT_EQ(dm.SetVNAAcquisitionConfigs(freqs, 8192, 0, 0), noError);
    // Once a point has come, the sweep's thread is stepping through the connection object.
    std::uint16_t bits = 0;
    double f = 0, tgf = 0;
    std::complex<double> v;
    Status st = errorFailed;
    for (int attempt = 0; attempt < 30 && st == errorFailed; ++attempt)
        st = dm.GetVNAResult(&bits, &f, &tgf, &v);
    ASSERT_EQ(st, noError);
    dm.WakeWaitsForDisconnect();
    EXPECT_EQ(dm.Disconnect(), noError);
}

TEST_F(SweptVna, OnePointTunedAndAcquiredByHand)
{
    auto& dm = connectTg();
    EXPECT_EQ(dm.TuneVNAPoint(1.5e9, 2), noError);
    EXPECT_EQ(count("TuneVNA 1500000000 2"), 1);
    std::vector<std::unique_ptr<SweptAcquisitionConfig>> none;
    EXPECT_EQ(dm.AcquireVNAData(none, 0, 100, 2), errorParameter);
    // Two records scheduled with the swept consumer: nothing completes while it is not
    // active, so the wait ends with its time-out.
    auto* consumer = dm.GetSweptConsumer();
    ASSERT_NE(consumer, nullptr);
    bool ready = true;
    EXPECT_EQ(dm.WaitForVNADataReady(20, &ready), noError);
    EXPECT_FALSE(ready);
    EXPECT_EQ(dm.WaitForVNADataReady(20, nullptr), errorParameter);
    double res = 0;
    EXPECT_EQ(dm.GetVNAFreqResolution(&res), noError);
    EXPECT_EQ(res, 500.0);
}

TEST_F(SweptVna, SimulationHasNoGenerator)
{
    auto& dm = connectTg();
    dm.Disconnect();
    KVX_API::cDataManager sim(nullptr);
    const Numa::VecReal64 freqs {1.0e9};
    EXPECT_EQ(sim.SetVNAAcquisitionConfigs(freqs, 8192, 0, 0), errorNotSupported);
    EXPECT_EQ(sim.TuneVNAPoint(1e9, 0), errorNotSupported);
    EXPECT_EQ(sim.TgSweepRun(), errorParameter);
    EXPECT_EQ(sim.SetTgSweepParams(1e9, 2e9, 3, 0), noError);
    EXPECT_EQ(sim.TgSweepRun(), errorNotSupported);
    EXPECT_EQ(sim.SetTgEnable(true), errorNotSupported);
}

// After Shutdown (the connection object going) the VNA operations answer without the
// released controller.
TEST(VnaControlLifetime, OperationsAfterShutdownLeaveTheReleasedController)
{
    cHW* hw = nullptr;
    RFControl* rf = nullptr;
    const HardwareLimits limits {};
    VnaControl vna(nullptr, hw, rf, limits, {});
    vna.Shutdown();
    EXPECT_EQ(vna.ResetAcquisitions(), noError);
    std::uint32_t count = 7;
    EXPECT_EQ(vna.GetResultCount(&count), noError);
    EXPECT_EQ(count, 0u);
    std::uint16_t bits = 0;
    double f = 0.0, tg = 0.0;
    std::complex<double> value;
    EXPECT_EQ(vna.GetResult(&bits, &f, &tg, &value), errorNotConnected);
    vna.RequestStop();
    vna.Stop();
}

}  // namespace
