// The IQ stream exports: without a connection, in simulation (the simulated tone through
// the shared feed) and through the emulated 300-family instrument streaming in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include <unistd.h>

#include "api/connection/cDataManager.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/StringConversions.hpp"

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
    // Waits for the disconnect to reach the stream; the bound only guards against a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (st == noError && std::chrono::steady_clock::now() < guard)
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

// Every file kind names the instrument as the device information does: 1 ms streamed to
// each in simulation, its header and the status file each stop writes hold DEVICE_GetInfo's
// six texts.
TEST_F(IQStreamExports, FileHeadersNameTheInstrumentAsTheDeviceInformation)
{
    ASSERT_EQ(SetSimMode(), noError);
    DeviceInfoRecord dev {};
    ASSERT_EQ(DEVICE_GetInfo(&dev), noError);
    const std::string hardware = std::string(dev.nomenclature) + "," + dev.serialNum + "," + dev.hwVersion;
    const std::string software = std::string(dev.apiVersion) + "," + dev.fwVersion + "," + dev.fpgaVersion;
    // The status file is written where the user keeps one; the switch may be off from an
    // earlier stop of this process that found none.
    const std::filesystem::path status = kvx::platform::engineeringDir() / "iqsstatus.txt";
    std::filesystem::create_directories(status.parent_path());
    std::ofstream(status).close();
    struct StatusSwitch {
        bool was = KVX_API::IQStreamConsumer::StatusFileSwitch().exchange(true);
        ~StatusSwitch() { KVX_API::IQStreamConsumer::StatusFileSwitch() = was; }
    } statusSwitch;
    const std::string deviceLine = "Device: Nom:" + std::string(dev.nomenclature) + "  SN:" + dev.serialNum +
        "  API:" + dev.apiVersion + "  FW:" + dev.fwVersion + "  FPGA:" + dev.fpgaVersion + "  HW:" + dev.hwVersion +
        "\n";
    struct Kind {
        int destination;
        std::vector<std::string> expected;
    };
    const std::vector<Kind> kinds {
        {IQSOD_FILE_SIQ, {"\r\nHardware:" + hardware + "\r\n", "\r\nSoftware/Firmware:" + software + "\r\n"}},
        {IQSOD_FILE_SIQ_SPLIT, {"\r\nHardware:" + hardware + "\r\n", "\r\nSoftware/Firmware:" + software + "\r\n"}},
        {IQSOD_FILE_WIQ,
         {"<ProductSpecific name=\"" + std::string(dev.nomenclature) + "\">",
          "<SerialNumber>" + std::string(dev.serialNum) + "</SerialNumber>",
          "<FirmwareVersion>" + software + "</FirmwareVersion>"}},
        {IQSOD_FILE_MIDAS, {hardware, software}},
        {IQSOD_FILE_MIDAS_DET, {hardware, software}},
    };
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(1e6), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileLength(1), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.destination);
        const auto base = root_.path() / ("id" + std::to_string(k.destination));
        ASSERT_EQ(IQSTREAM_SetDiskFilenameBase(base.c_str()), noError);
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(k.destination, IQSODT_INT16), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        ASSERT_TRUE(waitForStreamEnd());
        ASSERT_EQ(IQSTREAM_Stop(), noError);
        IQSTREAM_File_Info info {};
        ASSERT_EQ(IQSTREAM_GetDiskFileInfo(&info), noError);
        ASSERT_NE(info.filenames, nullptr);
        std::string text;
        for (int f = 0; f < 2; ++f)
            if (info.filenames[f] != nullptr && info.filenames[f][0] != L'\0')
                text += fileText(std::filesystem::path(std::wstring(info.filenames[f])));
        ASSERT_FALSE(text.empty());
        for (const std::string& e : k.expected)
            EXPECT_NE(text.find(e), std::string::npos) << e;
        const std::string statusText = fileText(status);
        EXPECT_NE(statusText.find(deviceLine), std::string::npos) << statusText;
        std::filesystem::resize_file(status, 0);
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

// A start whose file will not open answers 1302 and leaves nothing writing, also after the
// stop: a client waiting for the file's end is not left waiting.
TEST_F(IQStreamExports, AStartWhoseFileWillNotOpenLeavesNothingWriting)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(1e6), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ, IQSODT_INT16), noError);
    const std::filesystem::path aFile = root_.path() / "a-file";
    std::ofstream(aFile) << "not a folder";
    ASSERT_EQ(IQSTREAM_SetDiskFilenameBaseW((aFile / L"rec").wstring().c_str()), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    for (const int triggerMode : {0, 1}) {
        SCOPED_TRACE(triggerMode);
        ASSERT_EQ(TRIG_SetTriggerMode(triggerMode), noError);
        EXPECT_EQ(IQSTREAM_Start(), errorIQStreamFileOpenFailed);
        for (const bool stopped : {false, true}) {
            if (stopped) {
                EXPECT_EQ(IQSTREAM_Stop(), noError);
            }
            bool complete = false, writing = true, enabled = true;
            ASSERT_EQ(IQSTREAM_GetDiskFileWriteStatus(&complete, &writing), noError);
            EXPECT_FALSE(writing) << "stopped " << stopped;
            EXPECT_TRUE(complete) << "stopped " << stopped;
            ASSERT_EQ(IQSTREAM_GetEnable(&enabled), noError);
            EXPECT_FALSE(enabled);
        }
    }
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// A path of exactly n characters below root made of folders of eight `letter`s (made here)
// and a last name of the same letter.
std::wstring basePath(const std::filesystem::path& root, std::size_t n, wchar_t letter)
{
    std::wstring s = root.wstring();
    while (s.size() + 9 + 2 < n) {
        s += L'/' + std::wstring(8, letter);
        std::filesystem::create_directories(wstring2string(s));
    }
    return s + L'/' + std::wstring(n - s.size() - 1, letter);
}

// A base the names cannot hold (500 characters narrow, 1,000 wide) is refused whole, and the
// files stay where they were; one that fits is taken to the character, whatever its bytes.
TEST_F(IQStreamExports, ABaseTooLongIsRefusedAndTheFilesStayWhereTheyWere)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(1e6), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileLength(1), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_FILE_SIQ, IQSODT_INT16), noError);
    const std::string kept = (root_.path() / "kept").string();
    ASSERT_EQ(IQSTREAM_SetDiskFilenameBase(kept.c_str()), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    const struct {
        bool wide;
        std::size_t characters;
        wchar_t letter;
        ReturnStatus expected;
    } cases[] = {
        {false, 500, L'a', noError},        {false, 501, L'a', errorParameter},
        {false, 500, L'\u00e9', noError},   {false, 501, L'\u00e9', errorParameter},
        {true, 1000, L'b', noError},        {true, 1001, L'b', errorParameter},
        {true, 1000, L'\u00e9', noError},   {true, 1001, L'\u20ac', errorParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.characters) + (c.wide ? " wide" : " narrow") + " U+" +
                     std::to_string(static_cast<int>(c.letter)));
        const std::wstring base = basePath(root_.path() / (c.wide ? "w" : "n"), c.characters, c.letter);
        ASSERT_EQ(base.size(), c.characters);
        const std::string narrow = wstring2string(base);
        EXPECT_EQ(c.wide ? IQSTREAM_SetDiskFilenameBaseW(base.c_str()) : IQSTREAM_SetDiskFilenameBase(narrow.c_str()),
                  c.expected);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        ASSERT_TRUE(waitForStreamEnd());
        ASSERT_EQ(IQSTREAM_Stop(), noError);
        const std::string file = (c.expected == noError ? narrow : kept) + ".siq";
        EXPECT_TRUE(std::filesystem::exists(file));
        std::filesystem::remove(file);
        ASSERT_EQ(IQSTREAM_SetDiskFilenameBase(kept.c_str()), noError);
    }
    EXPECT_EQ(DEVICE_Stop(), noError);
}

// An undefined destination or data type answers 302; a .wiq file of floats 1301.
TEST_F(IQStreamExports, AnUndefinedDestinationOrDataTypeAnswers302)
{
    ASSERT_EQ(SetSimMode(), noError);
    const struct {
        uint32_t destination, type;
        ReturnStatus expected;
    } cases[] = {
        {IQSOD_FILE_SIQ, IQSODT_INT16, noError},
        {IQSOD_CLIENT, IQSODT_SINGLE_SCALE_INT32, noError},
        {IQSOD_FILE_WIQ, IQSODT_SINGLE, errorIQStreamInvalidFileDataType},
        {IQSOD_FILE_SIQ, 99, errorParameter},
        {IQSOD_FILE_SIQ_SPLIT, 4, errorParameter},
        {IQSOD_FILE_MIDAS, 0xFFFFFFFFu, errorParameter},
        {IQSOD_FILE_WIQ, 99, errorParameter},
        {IQSOD_CLIENT, 99, errorParameter},
        {5, IQSODT_INT32, errorParameter},
        {99, 99, errorParameter},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IQSTREAM_SetOutputConfiguration(c.destination, c.type), c.expected)
            << c.destination << " " << c.type;
}

// ---- the settings, flags and maintenance exports, a row each ----------------------------------

// The worker pause the stream object holds (no export reads it back).
std::int32_t workerPause()
{
    KVX_API::cDataManager* d = KVX_API::cDataManager::Instance();
    return d != nullptr && d->GetIQStreamConsumer() != nullptr ? d->GetIQStreamConsumer()->ThreadSleepMs() : -99;
}

// Reads one block of the running stream; its status word.
uint32_t readStatus(std::vector<float>& iq)
{
    IQSTREAM_CLIENTINFO info {};
    EXPECT_GT(readBlock(iq, &info), 0);
    return info.acqStatus;
}

// Waits (bounded) until no block is waiting; false when one stays.
bool waitForNoData()
{
    for (int i = 0; i < 2000; ++i) {
        bool ready = true;
        if (IQSTREAM_WaitForIQDataReady(0, &ready) != noError || !ready)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(IQStreamExports, SettingsFlagsAndMaintenanceExportsActAsTheirRowsSay)
{
    constexpr uint32_t kOutputFill = IQSTRM_STATUS_OBUFF75PCT;
    constexpr uint32_t kStickyOutputFill = IQSTRM_STATUS_OBUFF75PCT << IQSTRM_STATUS_STICKY_SHIFT;
    constexpr uint32_t kBlock = 4096;
    uint32_t block = kBlock;
    std::vector<float> iq(2 * kBlock);
    double rate = 0.0;
    auto start = [&] {
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
        ASSERT_EQ(IQSTREAM_SetIQDataBufferSize(kBlock), noError);
        // Rounded to the processing block.
        ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&block), noError);
        iq.resize(2 * block);
        ASSERT_EQ(IQSTREAM_GetAcqParameters(nullptr, &rate), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
    };
    struct Row {
        const char* name;
        // Without a connection: the status answered (void exports: none, and no effect).
        std::function<ReturnStatus()> unconnected;
        // In simulation, connected and not streaming.
        std::function<void()> connected;
    };
    bool b = false;
    double d = 0.0;
    uint32_t u = 0;
    float* taps = nullptr;
    float sample[2] = {1.0f, 0.0f};
    const std::vector<Row> rows = {
        {"IQSTREAM_GetMinAcqBandwidth", [&] { return IQSTREAM_GetMinAcqBandwidth(&d); },
         [&] {
             double low = 0.0, high = 0.0, bw = 0.0;
             ASSERT_EQ(IQSTREAM_GetMinAcqBandwidth(&low), noError);
             ASSERT_EQ(IQSTREAM_GetMaxAcqBandwidth(&high), noError);
             EXPECT_GT(low, 0.0);
             EXPECT_LT(low, high);
             EXPECT_EQ(IQSTREAM_GetMinAcqBandwidth(nullptr), errorParameter);
             // Below the minimum: the minimum.
             EXPECT_EQ(IQSTREAM_SetAcqBandwidth(low / 2), noError);
             ASSERT_EQ(IQSTREAM_GetAcqParameters(&bw, nullptr), noError);
             EXPECT_EQ(bw, low);
             EXPECT_EQ(IQSTREAM_SetAcqBandwidth(1e6), noError);
         }},
        {"IQSTREAM_SetEnableProcessing / GetEnableProcessing", [&] { return IQSTREAM_SetEnableProcessing(true); },
         [&] {
             bool on = false;
             ASSERT_EQ(IQSTREAM_GetEnableProcessing(&on), noError);
             EXPECT_TRUE(on) << "on by default";
             ASSERT_EQ(IQSTREAM_SetEnableProcessing(false), noError);
             ASSERT_EQ(IQSTREAM_GetEnableProcessing(&on), noError);
             EXPECT_FALSE(on);
             ASSERT_EQ(IQSTREAM_SetEnableProcessing(true), noError);
             ASSERT_EQ(IQSTREAM_GetEnableProcessing(&on), noError);
             EXPECT_TRUE(on);
             EXPECT_EQ(IQSTREAM_GetEnableProcessing(nullptr), errorParameter);
         }},
        {"IQSTREAM_GetEnableProcessing", [&] { return IQSTREAM_GetEnableProcessing(&b); }, [] {}},
        {"IQSTREAM_SetEnableEQ / GetEQCoefficients", [&] { return IQSTREAM_SetEnableEQ(true); },
         [&] {
             uint32_t n = 7, again = 9;
             float* first = sample;
             ASSERT_EQ(IQSTREAM_GetEQCoefficients(&n, &first), noError);
             EXPECT_EQ(first == nullptr, n == 0) << "NULL and 0 together";
             std::vector<float> held(first, first + 2 * n);
             ASSERT_EQ(IQSTREAM_GetEQCoefficients(&again, &taps), noError);
             EXPECT_EQ(again, n);
             EXPECT_EQ(std::vector<float>(taps, taps + 2 * again), held);
             // Switched on, the stream's equaliser: the caller's samples stay as they are.
             ASSERT_EQ(IQSTREAM_SetEnableEQ(true), noError);
             float z[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             double delay = -1.0;
             ASSERT_EQ(IQSTREAM_ApplyEQ_ExternalData(4, z, true, &delay), noError);
             EXPECT_EQ(delay, 0.0);
             EXPECT_EQ(std::vector<float>(z, z + 8), std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8}));
             ASSERT_EQ(IQSTREAM_SetEnableEQ(false), noError);
         }},
        {"IQSTREAM_GetEQCoefficients", [&] { return IQSTREAM_GetEQCoefficients(&u, &taps); }, [] {}},
        {"IQSTREAM_ApplyEQ_ExternalData", [&] { return IQSTREAM_ApplyEQ_ExternalData(1, sample, true, &d); },
         [&] {
             // Switched off: the caller's samples pass the equaliser's taps (an impulse gives
             // them back in order); none: unchanged.
             uint32_t n = 0;
             ASSERT_EQ(IQSTREAM_GetEQCoefficients(&n, &taps), noError);
             const std::vector<float> coefficients(taps, taps + 2 * n);
             const uint32_t count = std::max<uint32_t>(n, 1) + 8;
             std::vector<float> z(2 * count, 0.0f);
             z[0] = 1.0f;
             double delay = -1.0;
             ASSERT_EQ(IQSTREAM_ApplyEQ_ExternalData(count, z.data(), true, &delay), noError);
             EXPECT_GE(delay, 0.0);
             if (n == 0) {
                 EXPECT_EQ(z[0], 1.0f);
                 EXPECT_EQ(std::count(z.begin(), z.end(), 0.0f), static_cast<std::ptrdiff_t>(z.size() - 1));
             } else {
                 for (uint32_t k = 0; k < 2 * n; ++k)
                     EXPECT_NEAR(z[k], coefficients[k], 1e-6) << k;
             }
             EXPECT_EQ(IQSTREAM_ApplyEQ_ExternalData(0, nullptr, false, &delay), noError) << "nothing to filter";
         }},
        {"IQSTREAM_SetClientOutputLength", [] { return IQSTREAM_SetClientOutputLength(10); },
         [&] {
             // A positive length: the next start stops itself after it, the one after runs on.
             ASSERT_EQ(IQSTREAM_SetClientOutputLength(20), noError);
             start();
             EXPECT_TRUE(waitForStreamEnd());
             start();
             const auto blocks = static_cast<int>(0.04 * rate / block) + 2;
             for (int i = 0; i < blocks; ++i)
                 readStatus(iq);
             ASSERT_EQ(IQSTREAM_GetEnable(&b), noError);
             EXPECT_TRUE(b) << "past twice the length";
             ASSERT_EQ(IQSTREAM_Stop(), noError);
             // A negative length holds for every start.
             ASSERT_EQ(IQSTREAM_SetClientOutputLength(-20), noError);
             for (int i = 0; i < 2; ++i) {
                 start();
                 EXPECT_TRUE(waitForStreamEnd()) << i;
             }
             ASSERT_EQ(IQSTREAM_SetClientOutputLength(0), noError);
         }},
        {"IQSTREAM_SetClientOutputSamples", [] { return IQSTREAM_SetClientOutputSamples(1000); },
         [&] {
             ASSERT_EQ(IQSTREAM_SetClientOutputSamples(3 * block), noError);
             start();
             EXPECT_TRUE(waitForStreamEnd());
             ASSERT_EQ(IQSTREAM_SetClientOutputSamples(0), noError);
             start();
             for (int i = 0; i < 6; ++i)
                 readStatus(iq);
             ASSERT_EQ(IQSTREAM_GetEnable(&b), noError);
             EXPECT_TRUE(b) << "0: no limit";
             ASSERT_EQ(IQSTREAM_Stop(), noError);
         }},
        {"IQSTREAM_SetEnableOutput / GetEnableOutput, ClearOutputBuffer, ClearAcqStatus",
         [] { return IQSTREAM_SetEnableOutput(true); },
         [&] {
             // An output ring of 0.1 s left unread fills past three quarters (however slowly
             // the host runs the stream: a stream that never fills ends at the test's time-out).
             ASSERT_EQ(IQSTREAM_SetOutputBufferTimeLength(0.1), noError);
             start();
             uint32_t status = 0;
             while ((status & kOutputFill) == 0) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 uint64_t address = 0;
                 ASSERT_EQ(IQSTREAM_GetAcqInfo(1, &address), noError);
                 if (reinterpret_cast<const IQSTREAM_ACQINFO*>(address)->outFifoMax > 80.0)
                     while ((status & kOutputFill) == 0)
                         status = readStatus(iq);
             }
             ASSERT_TRUE(status & kOutputFill);
             // Output off: nothing more is stored; the clear empties what is there.
             ASSERT_EQ(IQSTREAM_SetEnableOutput(false), noError);
             ASSERT_EQ(IQSTREAM_GetEnableOutput(&b), noError);
             EXPECT_FALSE(b);
             ASSERT_EQ(IQSTREAM_ClearOutputBuffer(), noError);
             EXPECT_TRUE(waitForNoData());
             ASSERT_EQ(IQSTREAM_SetEnableOutput(true), noError);
             ASSERT_EQ(IQSTREAM_GetEnableOutput(&b), noError);
             EXPECT_TRUE(b);
             // A fresh block: the fill is low now, but the sticky half still holds it.
             status = readStatus(iq);
             EXPECT_EQ(status & kOutputFill, 0u);
             EXPECT_EQ(status & kStickyOutputFill, kStickyOutputFill);
             IQSTREAM_ClearAcqStatus();
             status = readStatus(iq);
             EXPECT_EQ(status & kStickyOutputFill, 0u);
             EXPECT_EQ(IQSTREAM_GetEnableOutput(nullptr), errorParameter);
             ASSERT_EQ(IQSTREAM_Stop(), noError);
             ASSERT_EQ(IQSTREAM_SetOutputBufferTimeLength(-1), noError);
         }},
        {"IQSTREAM_GetEnableOutput", [&] { return IQSTREAM_GetEnableOutput(&b); }, [] {}},
        {"IQSTREAM_ClearOutputBuffer", [] { return IQSTREAM_ClearOutputBuffer(); }, [] {}},
        {"IQSTREAM_ClearAcqStatus",
         [] {
             IQSTREAM_ClearAcqStatus();
             return noError;
         },
         [] {}},
        {"IQSTREAM_SetThreadSleepControl",
         [] {
             IQSTREAM_SetThreadSleepControl(3);
             return noError;
         },
         [&] {
             // Each pause, the stream still delivers.
             start();
             for (const uint32_t v : {3u, 0u, 0xFFFFFFFFu}) {
                 IQSTREAM_SetThreadSleepControl(v);
                 EXPECT_EQ(workerPause(), static_cast<std::int32_t>(v)) << v;
                 readStatus(iq);
             }
             ASSERT_EQ(IQSTREAM_Stop(), noError);
         }},
        {"IQSTREAM_SetThreadSleepEnable",
         [] {
             IQSTREAM_SetThreadSleepEnable(true);
             return noError;
         },
         [&] {
             IQSTREAM_SetThreadSleepEnable(true);
             EXPECT_EQ(workerPause(), 1);
             IQSTREAM_SetThreadSleepEnable(false);
             EXPECT_EQ(workerPause(), -1);
         }},
    };

    // Without a connection: the statuses answer 101; the void exports do nothing.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const bool isVoid = std::string(r.name).rfind("IQSTREAM_ClearAcqStatus", 0) == 0 ||
            std::string(r.name).rfind("IQSTREAM_SetThreadSleep", 0) == 0;
        EXPECT_EQ(r.unconnected(), isVoid ? noError : errorNotConnected);
    }

    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(1e6), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.connected();
        bool running = true;
        ASSERT_EQ(IQSTREAM_GetEnable(&running), noError);
        ASSERT_FALSE(running) << "each row stops its stream";
    }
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

// The simulated instrument's time, moved by the test: it runs a fixed lead ahead of the
// signal the client has read, so however the host schedules the feed, the workers and the
// reader, the feed never falls behind and no ring can fill. Any loss is then the stream's
// own. Pauses take a short real time without moving it.
class LeadClock : public kvx::platform::Clock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override { return start_ + std::chrono::nanoseconds(at_.load()); }
    void sleepFor(std::chrono::nanoseconds) const override { std::this_thread::sleep_for(std::chrono::microseconds(100)); }
    void advance(double seconds) { at_ += static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> at_ {0};
};

// Resident bytes of this process.
double residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The stream under the lead clock, which outlives the connection (TearDown ends it).
class LeadStream : public IQStreamExports {
protected:
    LeadClock clock_;
    kvx::platform::ScopedClock scoped_ {clock_};
};

// A client that reads as fast as the stream delivers gets every sample from the first on:
// each read's time stamp follows the last one's samples, no read carries a loss bit, sticky
// or not. The stream's rings are resident once the start returns, and stay all its memory.
TEST_F(LeadStream, SimulatedStreamIsContinuousFromItsFirstSample)
{
    constexpr double kLead = 0.04;  // s: below the feed's skip-ahead lag, far below the rings
    constexpr double kSeconds = 2.0;
    for (const double bandwidth : {1e6, 10e6}) {
        SCOPED_TRACE(bandwidth);
        ASSERT_EQ(SetSimMode(), noError);
        ASSERT_EQ(IQSTREAM_SetAcqBandwidth(bandwidth), noError);
        double rate = 0, inputTime = 0, outputTime = 0;
        ASSERT_EQ(IQSTREAM_GetAcqParameters(nullptr, &rate), noError);
        ASSERT_EQ(IQSTREAM_GetInputBufferTimeLength(&inputTime), noError);
        ASSERT_EQ(IQSTREAM_GetOutputBufferTimeLength(&outputTime), noError);
        const auto decimation = static_cast<uint64_t>(std::llround(112e6 / rate));
        uint32_t size = 0;
        ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
        std::vector<float> iq(2 * std::size_t {size}, 1.0f);
        {
            ASSERT_EQ(DEVICE_Run(), noError);
            const double before = residentBytes();
            ASSERT_EQ(IQSTREAM_Start(), noError);
            const double started = residentBytes();
            // Time runs once the stream takes frames: the feed hands over none before.
            bool ready = false;
            for (int i = 0; i < 4000 && !ready; ++i) {
                ASSERT_EQ(IQSTREAM_GetProcessingReady(&ready), noError);
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(ready);
            clock_.advance(kLead);
            uint64_t next = 0, samples = 0;
            int reads = 0;
            while (samples < kSeconds * rate) {
                IQSTREAM_CLIENTINFO info {};
                const int n = readBlock(iq, &info);
                ASSERT_GT(n, 0) << "read " << reads;
                if (reads > 0) {
                    ASSERT_EQ(info.timestamp, next) << "read " << reads << " does not follow the last";
                }
                ASSERT_EQ(info.acqStatus, 0u) << "read " << reads;
                next = info.timestamp + static_cast<uint64_t>(n) * decimation;
                samples += static_cast<uint64_t>(n);
                ++reads;
                clock_.advance(static_cast<double>(n) / rate);
            }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // (A sanitizer's shadow of the rings is resident beside them.)
            const double rings = inputTime * 112e6 * 2 + outputTime * rate * 8;
            EXPECT_GT(started - before, 0.9 * rings) << "the rings' pages are paid at the start";
            EXPECT_LT(residentBytes() - started, 0.1 * rings) << "the running stream holds no more than its rings";
#else
            (void)before;
            (void)started;
#endif
            ASSERT_EQ(IQSTREAM_Stop(), noError);
            EXPECT_EQ(DEVICE_Stop(), noError);
            EXPECT_EQ(DEVICE_Disconnect(), noError);
        }
    }
}

}  // namespace
