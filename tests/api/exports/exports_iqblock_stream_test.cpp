// IQ-over-block streaming through the exports: records gathered from the IQ stream in
// simulation and from the paced emulated 300-family instrument, the first read dropped,
// the frame-based fallback for triggered records, a read size raised in the middle of a
// gather, enable, run and disable loops, and file streams started beside streamed records
// on another thread (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "test_root.hpp"

namespace {

double toneFrequency(const std::vector<float>& iq, int n, double rate)
{
    std::complex<double> acc = 0.0;
    for (int k = 1; k < n; ++k)
        acc += std::complex<double>(iq[2 * k], iq[2 * k + 1]) *
            std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
    return std::arg(acc) * rate / (2.0 * std::numbers::pi);
}

class BlockStream : public ::testing::Test {
protected:
    void TearDown() override
    {
        IQBLK_IQStreamEnable(false);
        EXPECT_EQ(DEVICE_Disconnect(), noError);
    }
    // One record of `length` samples; its samples (count checked against `length`).
    std::vector<float> record(int length)
    {
        startRecord(length);
        return takeRecord(length);
    }
    // The run that gathers a record: the stream's settings are taken here.
    void startRecord(int length)
    {
        EXPECT_EQ(IQBLK_SetIQRecordLength(static_cast<uint32_t>(length)), noError);
        EXPECT_EQ(DEVICE_Run(), noError);
    }
    std::vector<float> takeRecord(int length)
    {
        bool ready = false;
        for (int i = 0; !ready && stillComing(length, i); ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        EXPECT_TRUE(ready);
        std::vector<float> iq(2 * static_cast<std::size_t>(length) + 200);
        int n = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, length + 100), noError);
        EXPECT_EQ(n, length);
        iq.resize(2 * static_cast<std::size_t>(std::max(n, 0)));
        return iq;
    }
    // Whether a record still unfinished after `waits` waits of 100 ms may yet come.
    virtual bool stillComing(int /*length*/, int waits) { return waits < 100; }
    uint32_t frameCounter()
    {
        IQBLK_HEADER h {};
        EXPECT_EQ(GetIQHeader(&h), noError);
        return h.firstFrameCounter;
    }
    double streamRate()
    {
        double bw = 0, rate = 0;
        EXPECT_EQ(IQSTREAM_GetAcqParameters(&bw, &rate), noError);
        return rate;
    }
    kvx::test::ScopedRoot root_;
};

TEST_F(BlockStream, SimulatedRecordsFromTheStreamAndTriggeredFallback)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(5e6), noError);
    ASSERT_EQ(IQBLK_IQStreamEnable(true), noError);
    const double rate = streamRate();
    ASSERT_EQ(rate, 7e6);
    // Not a multiple of the stream's largest read.
    const int length = 100003;
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<float> iq = record(length);
        ASSERT_EQ(iq.size(), 2u * length);
        EXPECT_EQ(frameCounter(), 666u);
        // The simulated tone sits 1 MHz above the centre.
        EXPECT_NEAR(toneFrequency(iq, length, rate), 1e6, 100.0) << pass;
        EXPECT_GT(std::abs(std::complex<float>(iq[2 * (length - 1)], iq[2 * length - 1])), 0.0f);
        ASSERT_EQ(DEVICE_Stop(), noError);
    }
    bool streaming = true;
    ASSERT_EQ(IQSTREAM_GetEnable(&streaming), noError);
    EXPECT_FALSE(streaming);

    // A triggered record comes from the frames.
    ASSERT_EQ(TRIG_SetTriggerMode(1), noError);
    record(1000);
    EXPECT_NE(frameCounter(), 666u);
    ASSERT_EQ(DEVICE_Stop(), noError);
}

TEST_F(BlockStream, EnableRunDisableLoops)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(1e6), noError);
    for (int loop = 0; loop < 3; ++loop) {
        ASSERT_EQ(IQBLK_IQStreamEnable(true), noError);
        record(5000);
        EXPECT_EQ(frameCounter(), 666u);
        ASSERT_EQ(IQBLK_IQStreamEnable(false), noError);
        // Stopped in the middle of a gather, then the frames again.
        ASSERT_EQ(IQBLK_IQStreamEnable(true), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(200000), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        ASSERT_EQ(DEVICE_Stop(), noError);
        ASSERT_EQ(IQBLK_IQStreamEnable(false), noError);
        record(1000);
        EXPECT_NE(frameCounter(), 666u);
        ASSERT_EQ(DEVICE_Stop(), noError);
    }
}

// One client thread starts and stops file streams while another takes IQ blocks through
// the stream: both start the one stream object, and the file start reads the connection's
// identity while the block start holds the run preparation. Every call returns with a
// listed status; ThreadSanitizer checks the lock order of both paths.
TEST_F(BlockStream, FileStreamStartsBesideStreamedBlocksOnAnotherThreadAllReturn)
{
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(1e6), noError);
    ASSERT_EQ(IQBLK_IQStreamEnable(true), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameBaseW((root_.path() / L"beside").wstring().c_str()), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFilenameSuffix(IQSSDFN_SUFFIX_NONE), noError);
    ASSERT_EQ(IQSTREAM_SetDiskFileLength(1), noError);
    constexpr int kRounds = 40;
    std::atomic<bool> filesDone {false};
    const std::set<ReturnStatus> listed = {noError, errorIQStreamInvalidFileDataType, errorDataNotReady,
                                           errorIQStreamNotEnabled};
    auto files = std::async(std::launch::async, [&] {
        std::set<ReturnStatus> seen;
        for (int i = 0; i < kRounds; ++i) {
            seen.insert(IQSTREAM_SetOutputConfiguration(i % 2 == 0 ? IQSOD_FILE_SIQ : IQSOD_FILE_MIDAS, IQSODT_INT16));
            seen.insert(IQSTREAM_Start());
            bool complete = false;
            seen.insert(IQSTREAM_GetDiskFileWriteStatus(&complete, nullptr));
            seen.insert(IQSTREAM_Stop());
        }
        filesDone = true;
        return seen;
    });
    auto blocks = std::async(std::launch::async, [&] {
        std::set<ReturnStatus> seen;
        std::vector<float> iq(2 * 2000);
        for (int i = 0; i < kRounds || !filesDone.load(); ++i) {
            seen.insert(IQBLK_SetIQRecordLength(i % 2 == 0 ? 1000 : 2000));
            seen.insert(DEVICE_Run());
            bool ready = false;
            seen.insert(IQBLK_WaitForIQDataReady(50, &ready));
            int n = 0;
            if (ready)
                seen.insert(IQBLK_GetIQData(iq.data(), &n, 2000));
            seen.insert(DEVICE_Stop());
        }
        return seen;
    });
    // A deadlock never ends: the bound only turns it into a failure with a message (the
    // threads cannot be joined then).
    const auto bound = std::chrono::minutes(5);
    if (files.wait_for(bound) != std::future_status::ready || blocks.wait_for(bound) != std::future_status::ready) {
        std::fputs("a client thread hangs: file stream start beside streamed IQ blocks\n", stderr);
        std::abort();
    }
    for (const ReturnStatus st : files.get())
        EXPECT_TRUE(listed.count(st)) << "file thread: " << st;
    for (const ReturnStatus st : blocks.get())
        EXPECT_TRUE(listed.count(st)) << "block thread: " << st;
    ASSERT_EQ(IQBLK_IQStreamEnable(false), noError);
    ASSERT_EQ(IQSTREAM_Stop(), noError);
}

// The paced emulated 300-family instrument: its tone through the stream into records.
class EmulatedBlockStream : public BlockStream {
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
        ASSERT_EQ(IQSTREAM_SetInputBufferTimeLength(3.0), noError);
    }
    void TearDown() override
    {
        BlockStream::TearDown();
        IQSTREAM_SetInputBufferTimeLength(-1);
    }
    // The record is waited for in the instrument's sample time, not the host's: a host slow
    // to work through the stream still gets it, while the frames keep coming and until far
    // more of them than the record needs (its samples and the largest reads the stream may
    // drop or plan, at the lowest stream rate, with every queued transfer before them) have
    // come without it. A stream that stops ends the wait.
    bool stillComing(int length, int waits) override
    {
        const std::uint64_t frames = emu_->instrument().framesDelivered();
        if (waits == 0) {
            runStart_ = frames;
            lastSeen_ = frames;
            idleWaits_ = 0;
        }
        idleWaits_ = frames == lastSeen_ ? idleWaits_ + 1 : 0;
        lastSeen_ = frames;
        constexpr std::uint64_t kLargestRead = 8 * 65536;
        constexpr std::uint64_t kDecimation = 8;  // the 14 MS/s stream of a 10 MHz band
        constexpr std::uint64_t kQueuedFrames = 1024;
        const std::uint64_t needed =
            (2 * kLargestRead + static_cast<std::uint64_t>(length)) * kDecimation / kvx::emu::kFrameSamples + 1;
        return idleWaits_ < 100 && frames - runStart_ < 4 * needed + kQueuedFrames;
    }
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::uint64_t runStart_ = 0;
    std::uint64_t lastSeen_ = 0;
    int idleWaits_ = 0;
};

TEST_F(EmulatedBlockStream, RecordsHoldTheToneAndSurviveAReadSizeChange)
{
    ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
    ASSERT_EQ(IQBLK_IQStreamEnable(true), noError);
    const double rate = streamRate();
    ASSERT_EQ(rate, 14e6);
    const int length = 70001;
    const std::vector<float> iq = record(length);
    ASSERT_EQ(iq.size(), 2u * length);
    EXPECT_EQ(frameCounter(), 666u);
    EXPECT_NEAR(toneFrequency(iq, length, rate), 31.3e6 - 28e6, 100.0);
    ASSERT_EQ(DEVICE_Stop(), noError);

    // The bandwidth and the read size change while a record is gathered (the largest read
    // may outgrow the record buffer's room). AddressSanitizer watches the gather. The
    // changes begin once the run has started the gather at the 10 MHz band.
    startRecord(300007);
    std::atomic<bool> done {false};
    std::thread changer([&] {
        for (int k = 0; !done.load(); ++k) {
            if (k % 3 == 2)
                IQSTREAM_SetAcqBandwidth(k % 2 == 0 ? 1e6 : 10e6);
            else
                IQSTREAM_SetIQDataBufferSize(k % 2 == 0 ? 65536 : 8 * 65536);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const std::vector<float> again = takeRecord(300007);
    done = true;
    changer.join();
    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(10e6), noError);
    EXPECT_EQ(again.size(), 2u * 300007);
    EXPECT_NEAR(toneFrequency(again, 300007, rate), 31.3e6 - 28e6, 100.0);
    ASSERT_EQ(DEVICE_Stop(), noError);
}

}  // namespace
