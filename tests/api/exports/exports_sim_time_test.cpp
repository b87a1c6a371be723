// Time on the simulated instrument: IQ blocks, swept records, spectrum traces, the IQ
// stream and the current time stamp are one clock, which the reference time turns into
// the wall clock's time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kvx_api.h"
#include "tests/support/test_root.hpp"

namespace {

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

double timeOf(std::uint64_t timestamp)
{
    std::int64_t s = 0;
    std::uint64_t ns = 0;
    EXPECT_EQ(REFTIME_GetTimeFromTimestamp(timestamp, &s, &ns), noError);
    return static_cast<double>(s) + static_cast<double>(ns) * 1e-9;
}

struct Stamp {
    std::string what;
    std::uint64_t timestamp;
    double before;  // wall clock before the acquisition began
    double after;  // and after its stamp was read
    std::uint64_t ticks = 0;  // the record's length in time-stamp ticks
};

// Runs one IQ block (a swept record with a swept configuration) and notes the stamps of
// its header and acquisition info.
void block(const std::string& what, double sampleRate, std::vector<Stamp>& stamps)
{
    const double before = wallNow();
    ASSERT_EQ(DEVICE_Run(), noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    IQBLK_HEADER h {};
    IQBLK_ACQINFO info {};
    ASSERT_EQ(GetIQHeader(&h), noError);
    ASSERT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
    std::vector<float> iq(2 * 1024);
    int n = 0;
    ASSERT_EQ(IQBLK_GetIQData(iq.data(), &n, 1024), noError);
    ASSERT_EQ(IQBLK_FinishedIQData(), noError);
    const auto ticks = static_cast<std::uint64_t>(1024 * 112e6 / sampleRate);
    stamps.push_back({what + " header", h.firstSampleTimestamp, before, wallNow(), 0});
    stamps.push_back({what + " acquisition info", info.sample0Timestamp, before, wallNow(), ticks});
}

double sampleRateAt(double bandwidth)
{
    double rate = 0;
    EXPECT_EQ(IQBLK_SetIQBandwidth(bandwidth), noError);
    EXPECT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
    return rate;
}

TEST(SimulatedTime, EveryStampIsOneClockThatTheReferenceTimeTurnsIntoTheWallClock)
{
    kvx::test::ScopedRoot root;
    ASSERT_EQ(SetSimMode(), noError);
    ASSERT_EQ(REFTIME_SetReferenceTime(0, 0, 0), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(1024), noError);
    std::vector<Stamp> stamps;

    ASSERT_NO_FATAL_FAILURE(block("IQ block", sampleRateAt(10e6), stamps));

    // Swept records of two bandwidths, one after the other.
    std::vector<double> freqs {1.0e9, 1.2e9}, bws {40e6, 1e6};
    const std::vector<double> rates {sampleRateAt(bws[0]), sampleRateAt(bws[1])};
    SweptIQConfigRecord r {1, 2, freqs.data(), bws.data()};
    ASSERT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r))), noError);
    for (std::size_t step = 0; step < 2; ++step)
        ASSERT_NO_FATAL_FAILURE(block("swept record " + std::to_string(step), rates[step], stamps));
    ASSERT_EQ(UseAutoStepping(false, 0), noError);

    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    double before = wallNow();
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(SPECTRUM_WaitForTraceReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    Spectrum_TraceInfo trace {};
    ASSERT_EQ(SPECTRUM_GetTraceInfo(&trace), noError);
    stamps.push_back({"spectrum trace", trace.timestamp, before, wallNow()});
    ASSERT_EQ(SPECTRUM_SetEnable(false), noError);

    ASSERT_EQ(IQSTREAM_SetAcqBandwidth(5e6), noError);
    ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
    before = wallNow();
    ASSERT_EQ(DEVICE_Run(), noError);
    ASSERT_EQ(IQSTREAM_Start(), noError);
    ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(IQSTREAM_WaitForIQDataReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    std::uint32_t size = 0;
    ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
    std::vector<float> iq(2 * static_cast<std::size_t>(size));
    std::int32_t n = 0;
    IQSTREAM_CLIENTINFO info {};
    ASSERT_EQ(IQSTREAM_GetIQData(iq.data(), &n, &info), noError);
    ASSERT_GT(n, 0);
    stamps.push_back({"IQ stream", info.timestamp, before, wallNow()});
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    ASSERT_EQ(DEVICE_Stop(), noError);

    before = wallNow();
    std::int64_t seconds = 0;
    std::uint64_t nanoseconds = 0, now = 0;
    ASSERT_EQ(REFTIME_GetCurrentTime(&seconds, &nanoseconds, &now), noError);
    stamps.push_back({"current time", now, before, wallNow()});

    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const Stamp& s = stamps[i];
        SCOPED_TRACE(s.what);
        const double t = timeOf(s.timestamp);
        std::printf("%-30s %+.3f s from the wall clock before it\n", s.what.c_str(), t - s.before);
        // The wall clock is read around each acquisition; a second either side is the
        // rounding of the reference instant and the samples made ahead of real time.
        EXPECT_GT(t, s.before - 1.0);
        EXPECT_LT(t, s.after + 1.0);
        if (i > 0) {
            EXPECT_GE(s.timestamp, stamps[i - 1].timestamp + stamps[i - 1].ticks) << "after " << stamps[i - 1].what;
        }
    }
    EXPECT_EQ(DEVICE_Disconnect(), noError);
}

}  // namespace
