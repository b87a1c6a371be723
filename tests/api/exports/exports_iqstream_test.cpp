// The IQ stream exports: without a connection, in simulation (the simulated tone through
// the shared feed) and through the emulated 300-family instrument streaming in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
        acc += std::complex<double>(iq[2 * k], iq[2 * k + 1]) *
            std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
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

std::string fileText(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of a .siq header line ("Key:value\r\n").
std::string siqField(const std::string& file, const std::string& key)
{
    const std::size_t at = file.find("\r\n" + key + ":");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + 3 + key.size();
    return file.substr(from, file.find("\r\n", from) - from);
}

// Waits (bounded) until the stream has stopped itself.
bool waitForStreamEnd()
{
    for (int i = 0; i < 2000; ++i) {
        bool enabled = true;
        if (IQSTREAM_GetEnable(&enabled) != noError || !enabled)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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
    IQSTREAM_CLIENTINFO info {};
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
    IQSTREAM_CLIENTINFO info {};
    uint64_t expected = 0;
    for (int read = 0; read < 3; ++read) {
        ASSERT_EQ(readBlock(iq, &info), 65536) << read;
        if (read > 0) {
            EXPECT_EQ(info.timestamp, expected) << "reads follow each other without a gap";
        }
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

// Files from the emulated tone in every data type: the samples times the header's DataScale
// are the volts a client read gets; the default length stops the stream by itself.
TEST_F(EmulatedStream, FilesOfEveryTypeHoldTheToneInVolts)
{
    ASSERT_EQ(IQSTREAM_SetInputBufferTimeLength(3.0), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(10e6), noError);
    double bw = 0, rate = 0;
    ASSERT_EQ(IQSTREAM_GetAcqParameters(&bw, &rate), noError);
    ASSERT_EQ(rate, 14e6);
    ASSERT_EQ(DEVICE_Run(), noError);

    // The client's volts.
    ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(65536), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    std::vector<float> iq(2 * 65536);
    ASSERT_EQ(readBlock(iq, nullptr), 65536);
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    double volts = 0.0;
    for (int k = 4096; k < 65536; ++k)
        volts += std::hypot(iq[2 * k], iq[2 * k + 1]);
    volts /= 65536 - 4096;
    ASSERT_GT(volts, 0.0);

    // A float .wiq is refused before anything is created.
    ASSERT_EQ(IQSTREAM_SetDiskFilenameBase((root_.path() / "wiq").c_str()), noError);
    EXPECT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_WIQ, IQSODT_SINGLE), errorIQStreamInvalidFileDataType);
    EXPECT_EQ(IQSTREAM_Start(), errorIQStreamInvalidFileDataType);
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "wiq.wiq"));

    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    const std::uint64_t limit = 140000;  // 10 ms at 14 MS/s
    for (const std::uint32_t type : {IQSODT_SINGLE, IQSODT_INT32, IQSODT_INT16, IQSODT_SINGLE_SCALE_INT32}) {
        SCOPED_TRACE(type);
        const std::filesystem::path base = root_.path() / ("tone" + std::to_string(type));
        ASSERT_EQ(IQSTREAM_SetDiskFilenameBase(base.c_str()), noError);
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ, type), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        ASSERT_TRUE(waitForStreamEnd());
        // The stop waits for the stream's own stop, which writes the final header.
        ASSERT_EQ(IQSTREAM_Stop(), noError);
        bool complete = false, writing = false;
        ASSERT_EQ(IQSTREAM_GetDiskFileWriteStatus(&complete, &writing), noError);
        EXPECT_TRUE(complete);
        IQSTREAM_File_Info info {};
        ASSERT_EQ(IQSTREAM_GetFileInfo(&info), noError);
        EXPECT_EQ(info.numberSamples, limit);
        EXPECT_NE(info.sample0Timestamp, 0u);
        EXPECT_EQ(std::filesystem::path(std::wstring(info.filenames[0])), base.string() + ".siq");

        const std::string file = fileText(base.string() + ".siq");
        const std::size_t bytes = type == IQSODT_INT16 ? 4 : 8;
        ASSERT_EQ(file.size(), 1024 + limit * bytes);
        EXPECT_EQ(siqField(file, "NumberSamples"), std::to_string(limit));
        const double scale = std::stod(siqField(file, "DataScale"));
        std::vector<float> v(2 * limit);
        for (std::size_t k = 0; k < 2 * limit; ++k) {
            const char* p = file.data() + 1024 + k * bytes / 2;
            if (type == IQSODT_INT16) {
                std::int16_t x;
                std::memcpy(&x, p, 2);
                v[k] = static_cast<float>(x * scale);
            } else if (type == IQSODT_INT32) {
                std::int32_t x;
                std::memcpy(&x, p, 4);
                v[k] = static_cast<float>(x * scale);
            } else {
                float x;
                std::memcpy(&x, p, 4);
                v[k] = static_cast<float>(x * scale);
            }
        }
        double mean = 0.0;
        for (std::size_t k = 0; k < limit; ++k)
            mean += std::hypot(v[2 * k], v[2 * k + 1]);
        mean /= static_cast<double>(limit);
        EXPECT_NEAR(mean, volts, 0.01 * volts);
        EXPECT_NEAR(toneFrequency(v.data(), static_cast<int>(limit), rate), 31.3e6 - 28e6, 100.0);
    }
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// In simulation: a triggered stream without a trigger writes the header alone; the
// write-status callback brackets FileOut; Midas files and the file length of 0.
std::atomic<int> gCallbackTrue {0}, gCallbackFalse {0};
void writeStatus(bool writing) { (writing ? gCallbackTrue : gCallbackFalse).fetch_add(1); }

TEST_F(IQStreamExports, SimulatedFilesTriggerWaitAndCallback)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(1e6), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameBaseW((root_.path() / L"trig").wstring().c_str()), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileWriteStatusCallback(&writeStatus), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ, IQSODT_INT16), noError);
    ASSERT_EQ(TRIG_SetTriggerMode(1), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool complete = true, writing = true;
    ASSERT_EQ(IQSTREAM_GetDiskFileWriteStatus(&complete, &writing), noError);
    EXPECT_FALSE(complete);
    EXPECT_FALSE(writing);
    EXPECT_EQ(gCallbackTrue.load(), 1);
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    EXPECT_EQ(gCallbackFalse.load(), 1);
    ASSERT_EQ(IQSTREAM_GetDiskFileWriteStatus(&complete, &writing), noError);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(writing);
    const std::string file = fileText(root_.path() / "trig.siq");
    EXPECT_EQ(file.size(), 1024u);
    EXPECT_EQ(siqField(file, "NumberSamples"), "0");

    // Free running into a detached Midas pair, no length limit: until the stop.
    ASSERT_EQ(TRIG_SetTriggerMode(0), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileLength(0), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileWriteStatusCallback(nullptr), noError);
    IQSTREAM_SetFileWriteFirstBlockSkip(false);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_MIDAS_DET, IQSODT_INT32), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    IQSTREAM_File_Info info {};
    for (int i = 0; i < 4000 && info.numberSamples < 20000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(IQSTREAM_GetDiskFileInfo(&info), noError);
    }
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    ASSERT_EQ(IQSTREAM_GetDiskFileInfo(&info), noError);
    EXPECT_GE(info.numberSamples, 20000u);
    EXPECT_EQ(std::filesystem::file_size(root_.path() / "trig.det"), info.numberSamples * 8);
    EXPECT_EQ(std::filesystem::path(std::wstring(info.filenames[1])), root_.path() / "trig.cdif");
    EXPECT_EQ(gCallbackTrue.load(), 1);
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// With another consumer on (the spectrum, GLW, audio), whose runs and traces set the IQ
// bandwidth up again, every read is exactly the size the client set and was told, and the
// guard after the client's buffer stays untouched.
struct OtherConsumer {
    const char* name;
    std::function<void()> on;  // before the run
    std::function<void()> running;  // once the instrument runs
    std::function<void()> between;  // between reads, while streaming
    std::function<void()> off;
};

TEST_F(IQStreamExports, ReadsKeepTheClientsSizeWithAnotherConsumerOn)
{
    auto trace = [] {
        ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
        bool ready = false;
        ReturnStatus st = noError;
        for (int i = 0; i < 200 && !ready && st == noError; ++i)
            st = SPECTRUM_WaitForTraceReady(100, &ready);
        EXPECT_EQ(st, noError);
        EXPECT_TRUE(ready);
    };
    const std::vector<OtherConsumer> cases = {
        {"spectrum", [] { ASSERT_EQ(SPECTRUM_SetEnable(true), noError); }, [] {}, trace,
         [] { EXPECT_EQ(SPECTRUM_SetEnable(false), noError); }},
        {"GLW",
         [] {
             ASSERT_EQ(GLW_SetParameters(10e6, 100e3, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -100.0, true, 1.0, false),
                       noError);
             ASSERT_EQ(GLW_Configure(true, true), noError);
             ASSERT_EQ(GLW_SetEnable(true), noError);
         },
         [] {}, [] {}, [] { EXPECT_EQ(GLW_SetEnable(false), noError); }},
        {"audio", [] {}, [] { ASSERT_EQ(AUDIO_Start(), noError); }, [] {},
         [] { EXPECT_EQ(AUDIO_Stop(), noError); }},
    };
    constexpr uint32_t kSize = 65536;
    constexpr std::size_t kGuard = 2 * 2 * kSize;  // floats; the old overrun was one size
    constexpr float kMark = -12345.0f;
    for (const OtherConsumer& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetSimMode(), noError);
        ASSERT_EQ(IQSTREAM_SetAcqBandwidth(40e6), noError);
        ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(kSize), noError);
        uint32_t told = 0;
        ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&told), noError);
        ASSERT_EQ(told, kSize);
        c.on();
        ASSERT_EQ(DEVICE_Run(), noError);
        c.running();
        ASSERT_EQ(IQSTREAM_Start(), noError);
        std::vector<float> iq(2 * std::size_t {told} + kGuard, kMark);
        for (int read = 0; read < 3; ++read) {
            uint32_t now = 0;
            ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&now), noError);
            EXPECT_EQ(now, told) << read;
            EXPECT_EQ(readBlock(iq, nullptr), static_cast<int>(told)) << read;
            EXPECT_TRUE(std::all_of(iq.begin() + 2 * told, iq.end(), [&](float v) { return v == kMark; }))
                << "the guard after the buffer was written at read " << read;
            c.between();
        }
        ASSERT_EQ(IQSTREAM_Stop(), noError);
        c.off();
        EXPECT_EQ(DEVICE_Stop(), noError);
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }
}

}  // namespace
