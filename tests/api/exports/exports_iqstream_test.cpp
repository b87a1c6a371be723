// The IQ stream exports: without a connection, in simulation (the simulated tone through
// the shared feed) and through the emulated 300-family instrument streaming in real time.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/support/test_root.hpp"

namespace {

// The tone's frequency from the mean phase step of complex float pairs.
double toneFrequency(const float* iq, int n, double rate)
{
    std::complex<double> acc = 0.0;
    for (int k = 1; k < n; ++k)
        acc += std::complex<double>(iq[2 * k], iq[2 * k + 1]) * std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
    return std::arg(acc) * rate / (2.0 * std::numbers::pi);
}

// Waits (bounded) for a read's worth of samples and reads it.
int readBlock(std::vector<float>& iq, IQSTREAM_CLIENTINFO* info)
{
    bool ready = false;
    for (int i = 0; i < 400 && !ready; ++i)
        EXPECT_EQ(IQSTREAM_WaitForIQDataReady(50, &ready), noError);
    EXPECT_TRUE(ready);
    int32_t n = 0;
    EXPECT_EQ(IQSTREAM_GetIQData(iq.data(), &n, info), noError);
    return n;
}

class IQStreamExports : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        IQSTREAM_SetInputBufferTimeLength(-1);
        IQSTREAM_SetOutputBufferTimeLength(-1);
    }
    kvx::test::ScopedRoot root_;
};

TEST_F(IQStreamExports, WithoutAConnection)
{
    double d = 0;
    bool b = false;
    uint32_t u = 0;
    int32_t n = 0;
    float f[8] = {};
    const std::vector<std::function<ReturnStatus()>> calls = {
        [] { return IQSTREAM_Start(); },
        [] { return IQSTREAM_Stop(); },
        [&] { return IQSTREAM_GetEnable(&b); },
        [&] { return IQSTREAM_GetEnabled(&b); },
        [&] { return IQSTREAM_GetMaxAcqBandwidth(&d); },
        [] { return IQSTREAM_SetAcqBandwidth(1e6); },
        [&] { return IQSTREAM_GetAcqParameters(&d, &d); },
        [] { return IQSTREAM_SetOutputConfiguration(0, 0); },
        [] { return IQSTREAM_SetIQDataBufferSize(1000); },
        [&] { return IQSTREAM_GetIQDataBufferSize(&u); },
        [&] { return IQSTREAM_WaitForIQDataReady(0, &b); },
        [&] { return IQSTREAM_GetIQData(f, &n, nullptr); },
        [] { return IQSTREAM_ClearAllBuffers(); },
        [&] { return IQSTREAM_GetProcessingReady(&b); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), errorNotConnected) << i;
    // The buffer times need no connection.
    EXPECT_EQ(IQSTREAM_SetOutputBufferTimeLength(-1), noError);
    EXPECT_EQ(IQSTREAM_GetOutputBufferTimeLength(&d), noError);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(IQSTREAM_SetOutputBufferTimeLength(20), errorParameter);
    EXPECT_EQ(IQSTREAM_GetOutputBufferTimeLength(&d), noError);
    EXPECT_EQ(d, 10.0);
    EXPECT_EQ(IQSTREAM_SetInputBufferTimeLength(0.01), errorParameter);
    EXPECT_EQ(IQSTREAM_GetInputBufferTimeLength(&d), noError);
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(IQSTREAM_GetInputBufferTimeLength(nullptr), errorParameter);
}

TEST_F(IQStreamExports, SimulatedToneThroughTheSharedFeed)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(50e6), errorIQStreamBandwidthOutOfRange);
    double bw = 0, rate = 0;
    ASSERT_EQ(IQSTREAM_GetAcqParameters(&bw, &rate), noError);
    EXPECT_EQ(bw, 40e6);
    EXPECT_EQ(IQSTREAM_SetAcqBandwidth(1000), noError);
    ASSERT_EQ(IQSTREAM_GetAcqParameters(&bw, &rate), noError);
    EXPECT_EQ(rate, 13671.875);
    EXPECT_EQ(IQSTREAM_SetAcqBandwidth(5e6), noError);
    ASSERT_EQ(IQSTREAM_GetAcqParameters(&bw, &rate), noError);
    EXPECT_EQ(rate, 7e6);
    ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(65536), noError);
    uint32_t size = 0;
    ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
    EXPECT_EQ(size, 65536u);
    ASSERT_EQ(IQSTREAM_SetInputBufferTimeLength(2.0), noError);

    bool ready = true;
    EXPECT_EQ(IQSTREAM_WaitForIQDataReady(10, &ready), errorIQStreamNotEnabled);
    EXPECT_FALSE(ready);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    bool enabled = false;
    ASSERT_EQ(IQSTREAM_GetEnabled(&enabled), noError);
    EXPECT_TRUE(enabled);
    std::vector<float> iq(2 * size);
    IQSTREAM_CLIENTINFO info{};
    ASSERT_EQ(readBlock(iq, &info), 65536);
    // The simulated instrument's tone sits 1 MHz above the centre.
    EXPECT_NEAR(toneFrequency(iq.data() + 2048, 60000, rate), 1e6, 100.0);
    EXPECT_EQ(info.scaleFactor, 1.0);
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    ASSERT_EQ(IQSTREAM_GetEnable(&enabled), noError);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(IQSTREAM_WaitForIQDataReady(10, &ready), errorIQStreamNotEnabled);
    uint64_t address = 0;
    ASSERT_EQ(IQSTREAM_GetAcqInfo(1, &address), noError);
    ASSERT_NE(address, 0u);
    const auto* stats = reinterpret_cast<const IQSTREAM_ACQINFO*>(address);
    EXPECT_GT(stats->outWriteTries, 0);
    ASSERT_EQ(IQSTREAM_GetAcqInfo(0, &address), noError);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// The emulated instrument streams at its own rate; the input ring is long enough that a
// slow build never overruns it within the few reads taken.
class EmulatedStream : public IQStreamExports {
protected:
    void SetUp() override
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.signal.kind = kvx::emu::TestSignal::Kind::Tone;
        cfg.signal.frequencyHz = 31.3e6;
        cfg.signal.amplitude = 8000.0;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        emu_->instrument().setRealTimePacing(true);
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(2e9), noError);
    }
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_F(EmulatedStream, ReadsWithContiguousTimeStampsThenTheDisconnectCode)
{
    ASSERT_EQ(IQSTREAM_SetInputBufferTimeLength(3.0), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(10e6), noError);
    double bw = 0, rate = 0;
    ASSERT_EQ(IQSTREAM_GetAcqParameters(&bw, &rate), noError);
    ASSERT_EQ(rate, 14e6);
    ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(65536), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    std::vector<float> iq(2 * 65536);
    IQSTREAM_CLIENTINFO info{};
    uint64_t expected = 0;
    for (int read = 0; read < 3; ++read) {
        ASSERT_EQ(readBlock(iq, &info), 65536) << read;
        if (read > 0)
            EXPECT_EQ(info.timestamp, expected) << "reads follow each other without a gap";
        expected = info.timestamp + 65536ull * 8;
        EXPECT_EQ(info.acqStatus, 0u) << read;
    }
    // The emulated tone sits 3.3 MHz above the IF the instrument mixes from.
    EXPECT_NEAR(toneFrequency(iq.data(), 65536, rate), 31.3e6 - 28e6, 100.0);

    emu_->instrument().remove();
    bool ready = true;
    ReturnStatus st = noError;
    for (int i = 0; i < 200 && st == noError; ++i)
        st = IQSTREAM_WaitForIQDataReady(20, &ready);
    EXPECT_EQ(st, errorDisconnectedDeviceRemoved);
    IQSTREAM_Stop();
}

}  // namespace
