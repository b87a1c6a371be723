// The IQ block consumer beside the IQ stream: a record gathered from the stream's client
// reads when the largest read has grown past the room the record buffer has left (the test
// feeds the stream's frames), and the engineering dump of a record's ADC power.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/config_file_base.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "iq_test_util.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "platform/settings.hpp"
#include "test_root.hpp"

namespace {

using namespace KVX_API;
using namespace std::chrono_literals;

std::vector<std::uint8_t> toneFrame(std::uint64_t n)
{
    std::vector<std::uint8_t> f(kFrameBytes, 0);
    auto* x = reinterpret_cast<std::int16_t*>(f.data());
    const std::uint64_t t0 = n * kFrameSamples;
    for (std::size_t i = 0; i < kFrameSamples; ++i)
        x[i] = static_cast<std::int16_t>(
            std::lround(4000.0 * std::cos(2 * M_PI * 29e6 / 112e6 * static_cast<double>(t0 + i))));
    DataFrameFooter* ft = FooterOf(f.data());
    ft->timeStamp = t0;
    ft->frameId = static_cast<std::uint32_t>(n + 1);
    return f;
}

TEST(StreamRecord, LargestReadGrownPastTheRoomLeftStaysInTheRecord)
{
    ConsumerContext ctx;
    IQStreamConsumer::SetInputBufferTime(0.2);
    IQStreamConsumer::SetOutputBufferTime(0.1);
    IQStreamConsumer::StatusFileSwitch() = false;
    IQStreamConsumer stream(&ctx);
    stream.SetFrameIdCheck(false);
    stream.SetThreadSleepMs(0);
    IQConsumer iq(&ctx, 64 * static_cast<std::int64_t>(kFrameBytes));
    constexpr std::int32_t kLargest = 8 * 65536;
    // The stream's start also raises the largest read: the record buffer was already sized
    // for the smaller one (as when a setting changes during a gather).
    iq.SetStreamSource(
        &stream,
        [&] {
            stream.SetClientOutputLength(0.0);
            stream.SetIQDataBufferSize(kLargest, kLargest);
            return stream.Configure();
        },
        [] { return true; });
    ASSERT_EQ(iq.IQStreamEnable(true), 0);
    const int length = 300007;  // a buffer of 5 x 65,536 samples
    ASSERT_TRUE(iq.IQStreamStart(length));
    ASSERT_EQ(stream.ClientMaxSamples(), kLargest);

    // The dropped first read, then one that completes the record.
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (std::uint64_t n = 0; !iq.IsBufferFull() && std::chrono::steady_clock::now() < end;) {
        if (stream.IsBufferFull() || stream.GetFramesRequired() <= 0) {
            std::this_thread::sleep_for(100us);
            continue;
        }
        stream.CopyFrame(toneFrame(n++).data());
    }
    ASSERT_TRUE(iq.WaitRecordComplete(1000));
    Numa::VecCplx32 out;
    ASSERT_EQ(iq.GetIQData(out, length + 10, 0, 0, 112e6, 1.0), 0);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(length));
    EXPECT_GT(std::abs(out[length - 1]), 0.0f);
    IQHeader h {};
    ASSERT_EQ(iq.GetAcqInfo(&h), 0);
    EXPECT_EQ(h.firstFrameCounter, 666u);
    // The record starts with the second read: the first, of the size planned at the start
    // (65,536 samples, 2 x 65,536 ADC samples), is dropped.
    EXPECT_EQ(h.firstSampleTimestamp, 2ull * 65536 - static_cast<std::uint64_t>(std::llround(stream.TotalDelay())));
    EXPECT_FALSE(stream.Running());
    ASSERT_EQ(iq.IQStreamEnable(false), 0);
    IQStreamConsumer::SetInputBufferTime(-1);
    IQStreamConsumer::SetOutputBufferTime(-1);
}

class Overrides : public ConfigFileBase {
public:
    explicit Overrides(bool on) { record_.CalcADCPower = on; }
    void GetOverrides(HwConfigOverrides& out) override { out = record_; }
    bool Update() override { return false; }
    void Reset(bool) override {}

private:
    HwConfigOverrides record_;
};

TEST(AdcPowerDump, WrittenWhileTheOverrideIsOn)
{
    kvx::test::ScopedRoot root;
    const std::filesystem::path dump = kvx::platform::engineeringDir() / "adcDataPower.txt";
    for (const bool on : {false, true}) {
        ConsumerContext ctx;
        ctx.allocateBuffersAtConstruction = true;
        ctx.frameDescriptor = kvx::test::kDescriptor;
        IQConsumer iq(&ctx, 64 * static_cast<std::int64_t>(kFrameBytes));
        Overrides overrides(on);
        iq.SetConfigFile(&overrides);
        const std::int64_t count = 2 * static_cast<std::int64_t>(kFrameSamples);
        iq.SetFramesRequired(2);
        ASSERT_EQ(iq.AllocateBuffer(count, 0), 0);
        iq.SetRecordLength(1000);
        iq.Reset(false);
        for (std::uint32_t k = 0; k < 2; ++k)
            iq.CopyFrame(kvx::test::rampFrame(k).data());
        ASSERT_TRUE(iq.IsBufferFull());
        Numa::VecCplx32 out;
        const double gain = 2.0;
        ASSERT_EQ(iq.GetIQData(out, 1000, 28e6, 5e6, 112e6, gain), 0);
        ASSERT_EQ(std::filesystem::exists(dump), on);
        if (!on)
            continue;
        // The ramp of the two frames: 0 up to 16,355.
        const float scale = static_cast<float>(gain * 3.051850947599719e-5);
        Numa::VecReal32 adc(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            adc[static_cast<std::size_t>(i)] = kvx::test::rampAt(static_cast<std::uint64_t>(i)) * scale;
        double power = 0.0;
        ASSERT_EQ(iq.GetPowerdBm(&power, adc), 0);
        std::ifstream in(dump);
        std::string line1, line2, line3, rest;
        std::getline(in, line1);
        std::getline(in, line2);
        std::getline(in, line3);
        EXPECT_FALSE(std::getline(in, rest));
        EXPECT_NEAR(std::stod(line1), power, 1e-6);
        char expected[128];
        std::snprintf(expected, sizeof expected, "MaxAmpl: %le %d", static_cast<double>(16355 * scale), 16355);
        EXPECT_EQ(line2, expected);
        std::snprintf(expected, sizeof expected, "MinAmpl: %le %d", 0.0, 0);
        EXPECT_EQ(line3, expected);
    }
    // A link in its place is not followed.
    const std::filesystem::path target = root.path() / "elsewhere.txt";
    std::ofstream(target) << "keep";
    std::filesystem::remove(dump);
    std::filesystem::create_symlink(target, dump);
    ConsumerContext ctx;
    ctx.allocateBuffersAtConstruction = true;
    ctx.frameDescriptor = kvx::test::kDescriptor;
    IQConsumer iq(&ctx, 64 * static_cast<std::int64_t>(kFrameBytes));
    Overrides overrides(true);
    iq.SetConfigFile(&overrides);
    iq.SetFramesRequired(1);
    ASSERT_EQ(iq.AllocateBuffer(1000, 0), 0);
    iq.Reset(false);
    iq.CopyFrame(kvx::test::rampFrame(0).data());
    Numa::VecCplx32 out;
    ASSERT_EQ(iq.GetIQData(out, 10, 28e6, 5e6, 112e6, 1.0), 0);
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep");
}

}  // namespace
