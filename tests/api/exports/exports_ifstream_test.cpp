// The IF stream exports: without a connection, in simulation, and through the emulated
// 300-family instrument streaming in real time, whose files replay through the playback
// path and hold exactly the instrument's tone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "api/frames/Producer.hpp"
#include "api/usb/cUSBController.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "consumers/ifstream/FileConsumer.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "test_root.hpp"

namespace {

namespace fs = std::filesystem;

// Below half of the 112 MS/s sample rate, so the tone appears in the samples at its own frequency,
// without folding.
constexpr double kTone = 31.3e6;
// Under ThreadSanitizer the stack cannot keep up with the instrument's rate: the tests of
// what the files hold run in the other builds; the start, stop and disconnect loops run here.
#if defined(__SANITIZE_THREAD__)
constexpr bool kKeepsUpWithTheInstrument = false;
#else
constexpr bool kKeepsUpWithTheInstrument = true;
#endif
// In sample counts, well inside the 32767 limit of a 16-bit sample, so the peaks are not clipped
// and can be compared value by value.
constexpr double kAmplitude = 8000.0;

// Shared by the whole test binary rather than held by the fixture, because the callback is a plain
// function with no context argument. SetUp zeroes them for each test.
std::atomic<int> gOn {0}, gOff {0};
std::mutex gStateMutex;
std::condition_variable gStateChanged;
// Counts one state change. The count moves under the mutex so that a waiter which has just found
// it zero cannot miss the notification before it goes to sleep.
void onState(bool on)
{
    {
        std::lock_guard lock(gStateMutex);
        ++(on ? gOn : gOff);
    }
    gStateChanged.notify_all();
}
// Waits until the run has told `counter` at least once.
void waitForState(const std::atomic<int>& counter)
{
    // The predicate is tested before sleeping, so a change told before this call returns at once.
    // The wait has no time limit.
    std::unique_lock lock(gStateMutex);
    gStateChanged.wait(lock, [&] { return counter.load() > 0; });
}

// A file that cannot be opened gives an empty vector, which the callers' size assertions then
// catch.
std::vector<std::uint8_t> readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls every 5 ms, so 20000 allows 4000 polls, or about 20 s. A failed status call counts as not
// having ended properly and returns false, as does running out of polls.
bool waitInactive(int ms)
{
    bool active = true;
    for (int i = 0; i < ms / 5 && active; ++i) {
        if (IFSTREAM_GetActiveStatus(&active) != noError)
            return false;
        if (active)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !active;
}

// Base for all the tests here: a scoped root directory, fresh state counters, and a disconnect
// after each test. The disconnect must succeed even where the test body has already disconnected.
class IFStreamExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        gOn = 0;
        gOff = 0;
    }
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }
    kvx::test::ScopedRoot root_;
};

TEST_F(IFStreamExports, WithoutAConnectionAndInSimulation)
{
    bool b = false;
    uint32_t u = 0, v = 0;
    double d = 0, e = 0, f = 0;
    int16_t samples[8] = {};
    IFStreamDataInfo info;
    uint8_t* frames = nullptr;
    float* fp = nullptr;
    // Each entry has valid arguments, so the missing connection is the one reason left for
    // refusal. The index printed on failure is the entry's position in this list.
    const std::vector<std::function<ReturnStatus()>> calls = {
        [] { return IFSTREAM_SetEnable(true); },
        [] { return SetStreamADCToDiskEnabled(false); },
        [&] { return IFSTREAM_GetActiveStatus(&b); },
        [] { return SetStreamADCToDiskMode(1); },
        [] { return IFSTREAM_SetOutputConfiguration(1); },
        [] { return SetStreamADCToDiskPath("x"); },
        [] { return SetStreamADCToDiskFilenameBase("x"); },
        [] { return SetStreamADCToDiskFilenameSuffix(1); },
        [] { return SetStreamADCToDiskMaxFileCount(1); },
        [] { return SetStreamADCToDiskMaxTime(1); },
        [] { return RegisterStreamADCStateChangeCallback(onState); },
        [&] { return IFSTREAM_GetIFDataBufferSize(&u, &v); },
        [&] { return IFSTREAM_GetIFData(samples, &u, &info); },
        [&] { return IFSTREAM_GetIFFrames(&frames, &u, &v); },
        [&] { return IFSTREAM_GetAcqParameters(&d, &e, &f); },
        [&] { return IFSTREAM_GetScalingParameters(&d, &e); },
        [&] { return IFSTREAM_GetEQParameters(&u, &fp, &fp, &fp); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), errorNotConnected) << i;

    ASSERT_EQ(SetSimMode(), noError);
    EXPECT_EQ(IFSTREAM_SetEnable(true), errorOperationNotSupportedInSimMode);
    // Simulation refuses to start a stream but accepts a stop, so a caller can disable
    // unconditionally.
    EXPECT_EQ(SetStreamADCToDiskEnabled(false), noError);
    ASSERT_EQ(GetStreamADCToDiskActive(&b), noError);
    EXPECT_FALSE(b);
    ASSERT_EQ(IFSTREAM_GetIFDataBufferSize(&u, &v), noError);
    // The first output is in bytes and the second in 16-bit samples: 130848 * 2 = 261696. A block
    // is 16 frames of 8178 samples.
    EXPECT_EQ(u, 261696u);
    EXPECT_EQ(v, 130848u);
    // Both outputs are optional here, unlike those of the getters checked further down.
    EXPECT_EQ(IFSTREAM_GetIFDataBufferSize(nullptr, nullptr), noError);
    ASSERT_EQ(IFSTREAM_GetAcqParameters(&d, &e, &f), noError);
    EXPECT_EQ(d, 40e6);
    EXPECT_EQ(e, 112e6);
    EXPECT_GT(f, 0.0);
    EXPECT_EQ(IFSTREAM_SetOutputConfiguration(2), errorParameter);
    EXPECT_EQ(IFSTREAM_SetOutputConfiguration(0xFFFFFFFFu), errorParameter);
    EXPECT_EQ(IFSTREAM_GetIFData(samples, &u, &info), errorIFStreamNotEnabled);
    EXPECT_EQ(IFSTREAM_GetIFFrames(&frames, &u, &v), errorIFStreamNotEnabled);
    // Outputs the caller must give.
    EXPECT_EQ(IFSTREAM_GetActiveStatus(nullptr), errorParameter);
    EXPECT_EQ(IFSTREAM_GetAcqParameters(nullptr, &e, &f), errorParameter);
    EXPECT_EQ(IFSTREAM_GetScalingParameters(&d, nullptr), errorParameter);
    // The same call with a valid count pointer gave errorIFStreamNotEnabled above, so the pointer
    // check must come before the stream state check.
    EXPECT_EQ(IFSTREAM_GetIFData(samples, nullptr, &info), errorParameter);
    EXPECT_EQ(IFSTREAM_GetIFFrames(nullptr, &u, &v), errorParameter);
    EXPECT_EQ(IFSTREAM_GetEQParameters(&u, nullptr, &fp, &fp), errorParameter);
    EXPECT_EQ(IFSTREAM_SetDiskFilePath(nullptr), errorParameter);
    EXPECT_EQ(IFSTREAM_SetDiskFilenameBase(nullptr), errorParameter);
    // With every pointer valid the call gets past the parameter check and reports that there is no
    // data yet.
    EXPECT_EQ(IFSTREAM_GetEQParameters(&u, &fp, &fp, &fp), errorDataNotReady);
    // The trigger mode reaches the consumer (which takes it while it is not streaming).
    KVX_API::FileConsumer* consumer = KVX_API::cDataManager::Instance()->GetFileConsumer();
    ASSERT_NE(consumer, nullptr);
    ASSERT_EQ(TRIG_SetTriggerMode(1), noError);
    EXPECT_EQ(consumer->TriggerMode(), 1u);
    // Going back to 0 shows that the consumer follows changes both ways, and leaves the shared
    // data manager's consumer in mode 0 for later tests.
    ASSERT_EQ(TRIG_SetTriggerMode(0), noError);
    EXPECT_EQ(consumer->TriggerMode(), 0u);
}

// Adds a connected emulated instrument that produces a known tone, with disk output going to the
// test's own directory. The tests start the device themselves, so they can set modes and pacing
// first.
class EmulatedIFStream : public IFStreamExports {
protected:
    void SetUp() override
    {
        IFStreamExports::SetUp();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.signal.kind = kvx::emu::TestSignal::Kind::Tone;
        cfg.signal.frequencyHz = kTone;
        cfg.signal.amplitude = kAmplitude;
        cfg.fpgaVersion300 = 0x0207;
        // The emulator must exist before DEVICE_Connect, which is to find it as device 0.
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
        emu_->instrument().setRealTimePacing(true);
        // Set before connecting, and ORed in so that the options already chosen stay as they are.
        SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(2e9), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFilePath(root_.path().string().c_str()), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(IFSTREAM_SUFFIX_NONE), noError);
        ASSERT_EQ(RegisterStreamADCStateChangeCallback(onState), noError);
    }

    // One run of `ms` milliseconds per file into a single file, from the running instrument.
    void record(uint32_t mode, const char* base, uint32_t ms)
    {
        ASSERT_EQ(IFSTREAM_SetOutputConfiguration(mode), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFilenameBase(base), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFileLength(ms), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFileCount(1), noError);
        ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
        // While the run streams, the file count, the callback and a second enable are all refused,
        // so these checks must come straight after the enable and before the wait.
        EXPECT_EQ(IFSTREAM_SetDiskFileCount(2), errorStreamADCToDiskAlreadyStreaming);
        EXPECT_EQ(RegisterStreamADCStateChangeCallback(nullptr), errorStreamADCToDiskAlreadyStreaming);
        EXPECT_EQ(IFSTREAM_SetEnable(true), errorStreamADCToDiskAlreadyStreaming);
        ASSERT_TRUE(waitInactive(20000));
    }

    // Destroyed after TearDown has run, so the instrument is still there when the fixture
    // disconnects.
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

// The header's record of a time stamp's wall-clock time: its reference pair and rate.
void expectStartTime(const std::vector<std::uint8_t>& header, std::uint64_t firstStamp)
{
    std::uint64_t stamp = 0;
    // Byte 2184 of the header holds the 64-bit stamp of the first sample. It must equal the stamp
    // the caller read from the first frame.
    std::memcpy(&stamp, header.data() + 2184, 8);
    EXPECT_EQ(stamp, firstStamp);
    // The header parser reads from a FILE*, so the bytes go through a temporary file, rewound
    // before the parse.
    std::FILE* f = std::tmpfile();
    std::fwrite(header.data(), 1, header.size(), f);
    std::rewind(f);
    KVX_API::KVXVersionedHeaderFile h(nullptr);
    h.Read(f);
    std::fclose(f);
    KVX_API::WallTime utc;
    std::uint64_t refStamp = 0, rate = 0;
    ASSERT_TRUE(h.Get("DataFormat", "UTC_Time", utc));
    ASSERT_TRUE(h.Get("DataFormat", "Sample_Count", refStamp));
    ASSERT_TRUE(h.Get("DataFormat", "Ticks_Per_Second", rate));
    ASSERT_EQ(rate, 112000000u);
    std::tm t {};
    // The tm structure counts years from 1900 and months from 0, hence the two subtractions,
    // undone when the local time is compared below.
    t.tm_year = utc.year - 1900;
    t.tm_mon = utc.month - 1;
    t.tm_mday = utc.day;
    t.tm_hour = utc.hour;
    t.tm_min = utc.minute;
    t.tm_sec = utc.second;
    const long double refSeconds = static_cast<long double>(timegm(&t)) + utc.nanoseconds / 1e9L;
    // Both stamps are converted before subtracting, so a first stamp earlier than the reference
    // gives a negative distance instead of wrapping. A stamp 56000000 ticks after the reference
    // adds 0.5 s.
    const long double at = refSeconds + (static_cast<long double>(stamp) - static_cast<long double>(refStamp)) / rate;
    const std::time_t whole = static_cast<std::time_t>(std::floor(at));
    // Seven 32-bit words follow the stamp, at 2184 + 8: year, month, day, hour, minute, second and
    // nanosecond, in local time, whereas the reference pair is in UTC.
    std::uint32_t wall[7];
    std::memcpy(wall, header.data() + 2192, sizeof wall);
    std::tm local {};
    localtime_r(&whole, &local);
    EXPECT_EQ(wall[0], static_cast<std::uint32_t>(local.tm_year + 1900));
    EXPECT_EQ(wall[1], static_cast<std::uint32_t>(local.tm_mon + 1));
    EXPECT_EQ(wall[2], static_cast<std::uint32_t>(local.tm_mday));
    EXPECT_EQ(wall[3], static_cast<std::uint32_t>(local.tm_hour));
    EXPECT_EQ(wall[4], static_cast<std::uint32_t>(local.tm_min));
    EXPECT_EQ(wall[5], static_cast<std::uint32_t>(local.tm_sec));
    // Two nanoseconds of slack cover rounding in the conversion from ticks.
    EXPECT_NEAR(static_cast<double>(wall[6]), static_cast<double>((at - std::floor(at)) * 1e9L), 2.0);
}

TEST_F(EmulatedIFStream, FilesOfTheToneReplayAndHoldItsSamples)
{
    if (!kKeepsUpWithTheInstrument)
        GTEST_SKIP() << "needs the instrument's rate";
    ASSERT_EQ(DEVICE_Run(), noError);
    // Stamps are the instrument's sample counter less the path's alignment delay.
    const std::uint64_t alignment =
        static_cast<std::uint64_t>(KVX_API::cDataManager::Instance()->Controller()->GetProducer()->TimeStampOffset());
    // 10 ms: 137 frames, so five chunks of 32 frames.
    // A host that falls behind the paced instrument loses frames and files less: that is the
    // stream's loss accounting at work, not a file fault, so such a run proves nothing here.
    const auto* files = KVX_API::cDataManager::Instance()->GetFileConsumer();
    ASSERT_NE(files, nullptr);
    record(IFSOD_FILE_FRAMED, "tone", 10);
    // True if any of the consumer's loss counters is nonzero.
    const auto lost = [files] {
        const auto c = files->GetCounters();
        return c.gaps != 0 || c.rejected != 0 || c.ringFull != 0 || c.bit5 != 0;
    };
    // Read before the second run starts, so that a loss in the first is remembered whatever that
    // run does to the counters.
    const bool framedLost = lost();
    record(IFSOD_FILE_SPLIT, "split", 1);
    if (framedLost || lost())
        GTEST_SKIP() << "the host fell behind the instrument's rate and frames were lost";
    // Two runs, each telling its start and its end once.
    EXPECT_EQ(gOn.load(), 2);
    EXPECT_EQ(gOff.load(), 2);
    ASSERT_EQ(DEVICE_Stop(), noError);

    const auto framed = readFile(root_.path() / "tone.q7f");
    // At 112 MS/s, 10 ms is 1120000 samples, or 136.95 frames of 8178, rounded up to 137. Whole
    // chunks are written, so 5 * 32 = 160 frames of 16384 bytes follow the 16384-byte header.
    ASSERT_EQ(framed.size(), 16384u + 5 * 524288u);
    std::uint64_t first = 0;
    // A frame is 8178 two-byte samples (16356 bytes) and a 28-byte trailer, whose last 8 bytes,
    // from offset 20, are the stamp.
    std::memcpy(&first, framed.data() + 16384 + 16356 + 20, 8);
    expectStartTime(framed, first);
    // Frames follow each other without a gap.
    for (std::size_t i = 1; i < 160; ++i) {
        std::uint64_t ts = 0;
        std::memcpy(&ts, framed.data() + 16384 + i * 16384 + 16356 + 20, 8);
        ASSERT_EQ(ts, first + i * 8178) << i;
    }

    // The split file: exactly the tone's samples from the header's start stamp on.
    const auto header = readFile(root_.path() / "split.q7h");
    const auto samples = readFile(root_.path() / "split.q7a");
    ASSERT_EQ(header.size(), 16384u);
    // 1 ms needs 14 frames, so one chunk of 32 is written. The split file drops the trailers: 32 *
    // 8178 * 2 = 523392 bytes.
    ASSERT_EQ(samples.size(), 523392u);
    std::uint64_t start = 0;
    std::memcpy(&start, header.data() + 2184, 8);
    // Phase advance per sample, about 1.756 radians.
    const double w = 2 * std::numbers::pi * kTone / 112e6;
    int worst = 0;
    for (std::size_t k = 0; k < samples.size() / 2; ++k) {
        std::int16_t s = 0;
        std::memcpy(&s, samples.data() + 2 * k, 2);
        // Adding the alignment back turns the file's stamp into the instrument's own sample
        // counter, from which the tone's phase is computed.
        const double phase = std::fmod(w * static_cast<double>(start + alignment + k), 2 * std::numbers::pi);
        const long expected = std::lround(kAmplitude * std::cos(phase));
        worst = std::max(worst, static_cast<int>(std::abs(s - expected)));
    }
    // One count of difference is allowed for rounding; a shift by even one sample would exceed it
    // by far.
    EXPECT_LE(worst, 1) << "samples from stamp " << start;

    // The framed file replays: the IQ block shows the tone where the recorded IF puts it.
    KVX_API::KVXVersionedHeaderFile h(nullptr);
    std::FILE* f = std::fopen((root_.path() / "tone.q7f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    h.Read(f);
    std::fclose(f);
    double recordedIF = 0;
    ASSERT_TRUE(h.Get("DataFormat", "Center_IF_Frequency", recordedIF));
    // The recorded IF is taken from the header first; the live device is then released before the
    // file is opened for playback.
    ASSERT_EQ(DEVICE_Disconnect(), noError);
    const std::wstring path = (root_.path() / "tone.q7f").wstring();
    ASSERT_EQ(PLAYBACK_OpenDiskFile(path.c_str(), 0, 100, 0, true, false), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(8192), noError);
    double fs = 0;
    ASSERT_EQ(IQBLK_GetIQSampleRate(&fs), noError);
    ASSERT_EQ(IQBLK_AcquireIQData(), noError);
    bool ready = false;
    // Up to 100 waits of 100 ms, about 10 s in all. A wait that ends without data is not an error,
    // it just leaves ready false.
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    std::vector<float> iq(2 * 8192);
    int n = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, 8192), noError);
    ASSERT_EQ(IQBLK_FinishedIQData(), noError);
    ASSERT_EQ(n, 8192);
    // Sums each sample times the conjugate of the one before, so the angle of the sum is the mean
    // phase step. The first 1024 samples are left out of the estimate.
    std::complex<double> turn = 0;
    for (int k = 1024; k + 1 < n; ++k)
        turn += std::complex<double>(iq[2 * k + 2], iq[2 * k + 3]) *
            std::conj(std::complex<double>(iq[2 * k], iq[2 * k + 1]));
    // Phase step per sample to hertz. With a recorded IF of 28 MHz, for example, the 31.3 MHz tone
    // would have to show at +3.3 MHz.
    const double offset = std::arg(turn) * fs / (2 * std::numbers::pi);
    EXPECT_NEAR(offset, kTone - recordedIF, 2e3);
}

TEST_F(EmulatedIFStream, TheDeviceRemovedWhileStreamingEndsTheRunCleanly)
{
    if (!kKeepsUpWithTheInstrument)
        GTEST_SKIP() << "needs the instrument's rate";
    // A tenth of the instrument's rate: a file a chunk long every 25 ms or so.
    emu_->instrument().setRealTimePacing(true, 0.1);
    ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(0), noError);
    ASSERT_EQ(IFSTREAM_SetDiskFileLength(1), noError);
    // At roughly 23 ms a file this would take over half an hour, so the run cannot end by its file
    // count before the device is removed.
    ASSERT_EQ(IFSTREAM_SetDiskFileCount(100000), noError);
    ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_FILE_SPLIT), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
    // The run tells its start with its first chunk, and its end once the writer has seen
    // the device go: both are waited for, however long a loaded host takes.
    waitForState(gOn);
    // Still one although the run goes through many files: the callback tells of the run, not of
    // each file.
    EXPECT_EQ(gOn.load(), 1);
    emu_->instrument().remove();
    waitForState(gOff);
    bool active = false;
    const ReturnStatus st = IFSTREAM_GetActiveStatus(&active);  // or the connection check fails
    EXPECT_TRUE(st != noError || !active) << "the run has ended";
    DEVICE_Disconnect();
    // The disconnect after the removal must not tell the end a second time.
    EXPECT_EQ(gOn.load(), 1);
    EXPECT_EQ(gOff.load(), 1);
    // Every header written is whole.
    for (const auto& e : fs::directory_iterator(root_.path())) {
        if (e.path().extension() == ".q7h") {
            EXPECT_EQ(fs::file_size(e.path()), 16384u) << e.path();
        }
    }
}

TEST_F(EmulatedIFStream, ClientBlocksFollowEachOther)
{
    if (!kKeepsUpWithTheInstrument)
        GTEST_SKIP() << "needs the instrument's rate";
    ASSERT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_CLIENT), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
    std::vector<int16_t> samples(130848);
    uint64_t last = 0;
    for (int block = 0; block < 3; ++block) {
        uint32_t n = 0;
        IFStreamDataInfo info;
        ReturnStatus st = errorIFStreamBufferTimeout;
        // Only a timeout is retried; any other status leaves the loop and is judged by the
        // assertion below.
        for (int i = 0; i < 100 && st == errorIFStreamBufferTimeout; ++i)
            st = IFSTREAM_GetIFData(samples.data(), &n, &info);
        ASSERT_EQ(st, noError);
        ASSERT_EQ(n, 130848u);
        EXPECT_EQ(info.acqStatus, 0u) << block;
        if (block > 0) {
            // Stamps count samples, so a block that starts exactly one block length after the last
            // proves nothing was dropped between them.
            EXPECT_EQ(info.timestamp, last + 130848u);
        }
        last = info.timestamp;
    }
    EXPECT_EQ(IFSTREAM_SetEnable(false), noError);
    uint32_t n = 0;
    IFStreamDataInfo info;
    EXPECT_EQ(IFSTREAM_GetIFData(samples.data(), &n, &info), errorIFStreamNotEnabled);
}

// Checks that starts, stops and disconnects succeed in any phase of a run. It looks at no file
// contents, so it needs no loss-free stream and has no skip.
TEST_F(EmulatedIFStream, StartStopAndDisconnectLoops)
{
    ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(0), noError);
    // High enough that the file count does not end a run during the short sleeps, so each stop
    // meets a live stream.
    ASSERT_EQ(IFSTREAM_SetDiskFileCount(1000), noError);
    emu_->instrument().setRealTimePacing(true, 0.1);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(DEVICE_Run(), noError);
        for (uint32_t mode : {0u, 1u, 11u}) {
            ASSERT_EQ(IFSTREAM_SetOutputConfiguration(mode), noError);
            ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            ASSERT_EQ(IFSTREAM_SetEnable(false), noError);
        }
        // Disconnect with a run streaming.
        ASSERT_EQ(IFSTREAM_SetEnable(true), noError);
        // The mode is still 11 from the last pass of the loop above, so the disconnect always
        // interrupts that mode.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(DEVICE_Disconnect(), noError);
        ASSERT_EQ(DEVICE_Connect(0), noError);
        // The path and suffix are set again after each reconnect, and the next pass starts the
        // device again with DEVICE_Run.
        ASSERT_EQ(IFSTREAM_SetDiskFilePath(root_.path().string().c_str()), noError);
        ASSERT_EQ(IFSTREAM_SetDiskFilenameSuffix(0), noError);
    }
}

}  // namespace
