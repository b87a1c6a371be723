// One answer for each quantity, through the C exports, on the simulated instrument, both
// emulated families and a replay. One connection per instrument walks through the moments
// of a session (connect, a run, a single- and a multi-step trace, swept IQ on and off, a
// centre change while streaming, a stop, a reconnect); at each, every export answering the
// IQ bandwidth and sample rate, the centre and tuned centre, the first sample's stamp and
// the present time agrees with the others and with the data: the rate with the stamps of
// the stream's reads, the present time with the wall clock (simulated), the records around
// it (emulated) or the recording (replay).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "tests/support/recorded_frames.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/support/test_root.hpp"

namespace {

constexpr double kTicks = 112e6;  // time-stamp ticks per second
constexpr std::uint32_t kRecord = 4096;
// The recording: its centre, IF and the stamp of its first frame (its reference stamp).
constexpr double kRecordedCentre = 1.75e9;
constexpr double kRecordedIF = 28e6;
constexpr std::uint64_t kFirstStamp = 5'000'000'000ull;
constexpr std::uint32_t kRecordedFrames = 400;

enum class Kind { Simulated, Emulated, Replay };

struct Instrument {
    const char* name;
    Kind kind;
    int family;
    const char* model;
};

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

double timeOf(std::int64_t s, std::uint64_t ns) { return static_cast<double>(s) + static_cast<double>(ns) * 1e-9; }

// What the exports answer for the settings.
struct Settings {
    double blockBandwidth = 0, blockRate = 0, streamBandwidth = 0, streamRate = 0, centre = 0, tuned = 0;
};

Settings readSettings()
{
    Settings s;
    EXPECT_EQ(IQBLK_GetIQBandwidth(&s.blockBandwidth), noError);
    EXPECT_EQ(IQBLK_GetIQSampleRate(&s.blockRate), noError);
    EXPECT_EQ(IQSTREAM_GetAcqParameters(&s.streamBandwidth, &s.streamRate), noError);
    EXPECT_EQ(CONFIG_GetCenterFreq(&s.centre), noError);
    EXPECT_EQ(GetTunedCenterFreq(&s.tuned), noError);
    return s;
}

// One IQ record's stamps and settings as its exports state them.
struct Record {
    IQBLK_HEADER header {};
    IQBLK_ACQINFO info {};
    double rate = 0;
};

class OneAnswer : public ::testing::TestWithParam<Instrument> {
protected:
    void SetUp() override
    {
        if (GetParam().kind == Kind::Replay)
            recording_ = writeRecording();
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void TearDown() override
    {
        IQSTREAM_Stop();
        DEVICE_Disconnect();
    }

    Kind kind() const { return GetParam().kind; }

    void connect()
    {
        const Instrument& in = GetParam();
        switch (in.kind) {
        case Kind::Simulated:
            ASSERT_EQ(SetSimMode(), noError);
            break;
        case Kind::Emulated:
            if (!emu_) {
                kvx::emu::InstrumentConfig cfg;
                cfg.family = in.family;
                cfg.model = in.model;
                emu_ = std::make_unique<kvx::emu::ScopedEmulator>(cfg);
                SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
            }
            ASSERT_EQ(DEVICE_Connect(0), noError);
            break;
        case Kind::Replay:
            // Real-time replay, looping: its position follows the wall clock through the
            // recording.
            ASSERT_EQ(PLAYBACK_OpenDiskFile(recording_.c_str(), 0, 100, 0, true, true), noError);
            break;
        }
        ASSERT_EQ(IQBLK_SetIQRecordLength(kRecord), noError);
    }

    // A recording of a tone, its frames stamped from kFirstStamp on.
    std::wstring writeRecording()
    {
        const auto path = root_.path() / "one_answer.q7f";
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        kvx::test::describeRecording(h, {kRecordedCentre, 0.0, kRecordedIF, 4e-6});
        h.Set("DataFormat", "Sample_Count", kFirstStamp);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        h.Write(f);
        kvx::test::writeRecordedFrames(
            f, kRecordedFrames, [](double n) { return 8000.0 * std::cos(2 * std::numbers::pi * 30e6 / kTicks * n); },
            kFirstStamp);
        std::fclose(f);
        return path.wstring();
    }

    // The bandwidth and rate answers agree with each other (and with `bandwidth` when
    // given); the centre is `centre`, and the tuned centre is `tuned`.
    void judgeSettings(const std::string& moment, double bandwidth, double centre, double tuned)
    {
        SCOPED_TRACE(moment);
        const Settings s = readSettings();
        std::printf("%-28s block %.4g Hz / %.6g S/s, stream %.4g Hz / %.6g S/s, centre %.6g, tuned %.6g\n",
                    moment.c_str(), s.blockBandwidth, s.blockRate, s.streamBandwidth, s.streamRate, s.centre,
                    s.tuned);
        if (bandwidth > 0) {
            EXPECT_EQ(s.blockBandwidth, bandwidth);
        }
        EXPECT_EQ(s.streamBandwidth, s.blockBandwidth);
        EXPECT_EQ(s.streamRate, s.blockRate);
        EXPECT_EQ(s.centre, centre);
        // The synthesizers' steps: the tuned centre is the nearest they reach.
        EXPECT_NEAR(s.tuned, tuned, 1e3);
    }

    // One IQ block: its header and acquisition record state one first-sample instant, the
    // trigger lies as many ticks after it as its index says at the reported rate, and the
    // header's settings are the answers' of the moment.
    // rate: the record's sample rate when known (a swept step's), else the one answered
    // before the run.
    Record takeBlock(const std::string& moment, double rate = 0)
    {
        SCOPED_TRACE(moment + " IQ block");
        Record r;
        r.rate = rate;
        if (rate == 0) {
            EXPECT_EQ(IQBLK_GetIQSampleRate(&r.rate), noError);
        }
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        EXPECT_TRUE(ready);
        EXPECT_EQ(GetIQHeader(&r.header), noError);
        EXPECT_EQ(IQBLK_GetIQAcqInfo(&r.info), noError);
        std::vector<float> iq(2 * kRecord);
        int n = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &n, static_cast<int>(kRecord)), noError);
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        judgeRecord(r);
        lastStamp_ = std::max(lastStamp_, r.info.sample0Timestamp);
        return r;
    }

    static void judgeRecord(const Record& r)
    {
        EXPECT_EQ(r.header.firstSampleTimestamp, r.info.sample0Timestamp);
        ASSERT_GT(r.rate, 0.0);
        const double before = static_cast<double>(r.info.triggerSampleIndex) * kTicks / r.rate;
        EXPECT_NEAR(static_cast<double>(r.info.triggerTimestamp - r.info.sample0Timestamp), before, 1.0);
    }

    // A stream started with the settings in force: it runs at the rate and bandwidth it
    // answered before the start, and its reads' stamps step by its samples at that rate.
    void streamAndJudge(const std::string& moment)
    {
        SCOPED_TRACE(moment + " stream");
        double bandwidth = 0, rate = 0;
        ASSERT_EQ(IQSTREAM_GetAcqParameters(&bandwidth, &rate), noError);
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        double runningBandwidth = 0, runningRate = 0;
        ASSERT_EQ(IQSTREAM_GetAcqParameters(&runningBandwidth, &runningRate), noError);
        EXPECT_EQ(runningBandwidth, bandwidth);
        EXPECT_EQ(runningRate, rate);
        readStream(rate);
        ASSERT_EQ(IQSTREAM_Stop(), noError);
        ASSERT_EQ(DEVICE_Stop(), noError);
    }

    // Three reads: consecutive stamps are as many ticks apart as the samples take at `rate`.
    void readStream(double rate)
    {
        std::uint32_t size = 0;
        ASSERT_EQ(IQSTREAM_GetIQDataBufferSize(&size), noError);
        std::vector<float> iq(2 * static_cast<std::size_t>(size));
        std::uint64_t previous = 0;
        std::int32_t previousCount = 0;
        bool previousContinuous = true;
        for (int reads = 0, tries = 0; reads < 3 && tries < 500; ++tries) {
            bool ready = false;
            ASSERT_EQ(IQSTREAM_WaitForIQDataReady(100, &ready), noError);
            if (!ready)
                continue;
            std::int32_t n = 0;
            IQSTREAM_CLIENTINFO info {};
            ASSERT_EQ(IQSTREAM_GetIQData(iq.data(), &n, &info), noError);
            if (n <= 0)
                continue;
            // A retune or a replay's loop breaks the count, and the read says so.
            const bool continuous =
                (info.acqStatus & (IQSTRM_STATUS_XFER_DISCONTINUITY | IQSTRM_STATUS_IBUFFOVFLOW |
                                   IQSTRM_STATUS_OBUFFOVFLOW | IQSTRM_STATUS_DISCONTINUITY_START |
                                   IQSTRM_STATUS_DISCONTINUITY_WITHIN)) == 0;
            // A break within the previous read or at this one's start is said by one of them.
            if (reads > 0 && continuous && previousContinuous) {
                const double ticks = static_cast<double>(info.timestamp - previous);
                EXPECT_NEAR(ticks, previousCount * kTicks / rate, 2.0) << "read " << reads;
            }
            previous = info.timestamp;
            previousCount = n;
            previousContinuous = continuous;
            lastStamp_ = std::max(lastStamp_, info.timestamp);
            ++reads;
        }
        EXPECT_GT(previousCount, 0) << "no samples";
    }

    // The present time: on the simulated instrument the wall clock's; on an emulated one not
    // before the last record (a stopped instrument's latch); in replay a stamp of the
    // recording, in the recording's time.
    void judgePresent(const std::string& moment)
    {
        SCOPED_TRACE(moment + " present time");
        const double before = wallNow();
        std::int64_t s = 0;
        std::uint64_t ns = 0, stamp = 0;
        ASSERT_EQ(REFTIME_GetCurrentTime(&s, &ns, &stamp), noError);
        const double after = wallNow();
        std::int64_t s2 = 0;
        std::uint64_t ns2 = 0;
        ASSERT_EQ(REFTIME_GetTimeFromTimestamp(stamp, &s2, &ns2), noError);
        EXPECT_EQ(s, s2);
        EXPECT_EQ(ns, ns2);
        const double t = timeOf(s, ns);
        std::printf("%-28s present stamp %llu, %+.3f s from the wall clock\n", moment.c_str(),
                    static_cast<unsigned long long>(stamp), t - before);
        switch (kind()) {
        case Kind::Simulated:
            // Samples made ahead of real time move the count ahead; a loaded machine only
            // delays the reads around it.
            EXPECT_GT(t, before - 1.0);
            EXPECT_LT(t, after + 2.0);
            EXPECT_GE(stamp, lastStamp_);
            break;
        case Kind::Emulated:
            EXPECT_GE(stamp, lastStamp_);
            EXPECT_GT(stamp, 0u);
            break;
        case Kind::Replay: {
            const std::uint64_t end = kFirstStamp + std::uint64_t {kRecordedFrames} * KVX_API::kFrameSamples;
            EXPECT_GE(stamp, kFirstStamp);
            EXPECT_LT(stamp, end);
            std::int64_t refS = 0;
            std::uint64_t refNs = 0, refStamp = 0;
            ASSERT_EQ(REFTIME_GetReferenceTime(&refS, &refNs, &refStamp), noError);
            EXPECT_EQ(refStamp, kFirstStamp);
            const double since = static_cast<double>(stamp - kFirstStamp) / kTicks;
            EXPECT_NEAR(t - timeOf(refS, refNs), since, 1e-6);
            break;
        }
        }
        presentStamp_ = stamp;
    }

    // After a stop the next record is not stamped before the present time read while
    // stopped (less the signal path's delay, which the records' stamps take off).
    void judgeNextAfterPresent(const Record& next)
    {
        if (kind() == Kind::Replay)
            return;
        EXPECT_GE(next.info.sample0Timestamp + 2000, presentStamp_);
    }

    void trace(const std::string& moment, double span, ReturnStatus expected)
    {
        SCOPED_TRACE(moment);
        ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
        Spectrum_Settings s {};
        ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
        s.span = span;
        s.rbw = span / 100;
        ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
        const auto start = std::chrono::steady_clock::now();
        const ReturnStatus st = SPECTRUM_AcquireTrace();
        EXPECT_EQ(st, expected);
        if (st == noError) {
            bool ready = false;
            ReturnStatus w = noError;
            for (int i = 0; i < 300 && !ready && w == noError; ++i)
                w = SPECTRUM_WaitForTraceReady(100, &ready);
            EXPECT_EQ(w, noError);
            EXPECT_TRUE(ready);
            Spectrum_TraceInfo info {};
            EXPECT_EQ(SPECTRUM_GetTraceInfo(&info), noError);
            lastStamp_ = std::max(lastStamp_, info.timestamp);
        }
        std::printf("%-28s trace of %.0f MHz: %d after %.3f s\n", moment.c_str(), span / 1e6, st,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(SPECTRUM_SetEnable(false), noError);
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::wstring recording_;
    std::uint64_t lastStamp_ = 0;
    std::uint64_t presentStamp_ = 0;
};

TEST_P(OneAnswer, EveryExportAnswersOneValueThroughASession)
{
    const bool replay = kind() == Kind::Replay;
    // Until a run takes the recording's centre a replay reads back the client's setting;
    // the tuned centre is the recording's from the open on.
    double tuned = 0;
    ASSERT_EQ(GetTunedCenterFreq(&tuned), noError);
    double centre = 0;
    ASSERT_EQ(CONFIG_GetCenterFreq(&centre), noError);
    judgeSettings("after connect", 0, centre, replay ? kRecordedCentre : centre);
    judgePresent("after connect");

    // The client's settings, and a run.
    ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
    const double runCentre = replay ? kRecordedCentre : 1e9;
    const Record run = takeBlock("a run");
    EXPECT_EQ(run.header.iqBandwidth, 20e6);
    EXPECT_EQ(run.header.centerFrequency, runCentre);
    judgeSettings("after a run", 20e6, runCentre, runCentre);
    ASSERT_NO_FATAL_FAILURE(streamAndJudge("after a run"));

    // A trace's own bandwidth is not the client's: the stream answers and runs at 20 MHz.
    ASSERT_NO_FATAL_FAILURE(trace("a single-step trace", 10e6, noError));
    judgeSettings("after a single-step trace", 20e6, runCentre, runCentre);
    ASSERT_NO_FATAL_FAILURE(streamAndJudge("after a single-step trace"));
    judgeSettings("after its stream", 20e6, runCentre, runCentre);

    // A replay cannot retune: a span of several steps is refused at once.
    ASSERT_NO_FATAL_FAILURE(
        trace("a multi-step trace", 300e6, replay ? ReturnStatus(errorOperationNotSupportedInSimMode) : noError));
    judgeSettings("after a multi-step trace", 20e6, runCentre, runCentre);
    ASSERT_NO_FATAL_FAILURE(streamAndJudge("after a multi-step trace"));
    judgeSettings("after its stream", 20e6, runCentre, runCentre);
    takeBlock("after a multi-step trace");

    if (!replay) {
        // Swept IQ: each step's record at its own bandwidth; afterwards the last step's
        // centre and bandwidth are the client's, for blocks and stream alike.
        std::vector<double> freqs {1.0e9, 1.1e9}, bws {20e6, 5e6}, rates;
        for (double bw : bws) {
            ASSERT_EQ(IQBLK_SetIQBandwidth(bw), noError);
            rates.push_back(0);
            ASSERT_EQ(IQBLK_GetIQSampleRate(&rates.back()), noError);
        }
        ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
        SweptIQConfigRecord config {1, 2, freqs.data(), bws.data()};
        ASSERT_EQ(UseAutoStepping(true, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&config))),
                  noError);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t step = 0; step < freqs.size(); ++step) {
                const std::string moment = "swept step " + std::to_string(step);
                const Record r = takeBlock(moment, rates[step]);
                EXPECT_EQ(r.header.centerFrequency, freqs[step]) << moment;
                EXPECT_EQ(r.header.iqBandwidth, bws[step]) << moment;
            }
        }
        ASSERT_EQ(UseAutoStepping(false, 0), noError);
        judgeSettings("after swept IQ", 5e6, 1.1e9, 1.1e9);
        ASSERT_NO_FATAL_FAILURE(streamAndJudge("after swept IQ"));
        const Record after = takeBlock("after swept IQ");
        EXPECT_EQ(after.header.iqBandwidth, 5e6);
        EXPECT_EQ(after.header.centerFrequency, 1.1e9);
        ASSERT_EQ(IQBLK_SetIQBandwidth(20e6), noError);
        ASSERT_EQ(CONFIG_SetCenterFreq(1e9), noError);
    }

    // A centre change while the stream runs: the stream keeps what it started with, the
    // settings answer the new centre (a replay's until its next run).
    {
        SCOPED_TRACE("centre change while streaming");
        ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
        double bandwidth = 0, rate = 0;
        ASSERT_EQ(IQSTREAM_GetAcqParameters(&bandwidth, &rate), noError);
        ASSERT_EQ(IQSTREAM_Start(), noError);
        ASSERT_EQ(DEVICE_Run(), noError);
        ASSERT_NO_FATAL_FAILURE(readStream(rate));
        ASSERT_EQ(CONFIG_SetCenterFreq(1.2e9), noError);
        ASSERT_NO_FATAL_FAILURE(readStream(rate));
        double running = 0, runningRate = 0;
        ASSERT_EQ(IQSTREAM_GetAcqParameters(&running, &runningRate), noError);
        EXPECT_EQ(running, bandwidth);
        EXPECT_EQ(runningRate, rate);
        double cf = 0, tunedNow = 0;
        ASSERT_EQ(CONFIG_GetCenterFreq(&cf), noError);
        ASSERT_EQ(GetTunedCenterFreq(&tunedNow), noError);
        EXPECT_EQ(cf, 1.2e9);
        EXPECT_NEAR(tunedNow, replay ? kRecordedCentre : 1.2e9, 1e3);
        judgePresent("while streaming");
    }

    // A stop: the present time stands between the last record and the next.
    ASSERT_EQ(IQSTREAM_Stop(), noError);
    ASSERT_EQ(DEVICE_Stop(), noError);
    const double stopCentre = replay ? kRecordedCentre : 1.2e9;
    judgeSettings("after a stop", 20e6, replay ? 1.2e9 : 1.2e9, stopCentre);
    judgePresent("after a stop");
    const Record next = takeBlock("after a stop");
    judgeNextAfterPresent(next);
    EXPECT_EQ(next.header.centerFrequency, stopCentre);
    judgeSettings("after the next run", 20e6, stopCentre, stopCentre);

    // A reconnect: the connection's presets (a replay: the recording's centre once it
    // runs), one answer each.
    ASSERT_EQ(DEVICE_Disconnect(), noError);
    lastStamp_ = 0;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(CONFIG_GetCenterFreq(&centre), noError);
    judgeSettings("after a reconnect", 0, centre, replay ? kRecordedCentre : centre);
    judgePresent("after a reconnect");
    const Record again = takeBlock("after a reconnect");
    ASSERT_EQ(CONFIG_GetCenterFreq(&centre), noError);
    EXPECT_EQ(again.header.centerFrequency, centre);
    judgeSettings("after a reconnect's run", 0, centre, centre);
    ASSERT_NO_FATAL_FAILURE(streamAndJudge("after a reconnect"));
}

INSTANTIATE_TEST_SUITE_P(Instruments, OneAnswer,
                         ::testing::Values(Instrument {"Simulated", Kind::Simulated, -1, ""},
                                           Instrument {"Emulated300", Kind::Emulated, 0, "KVX306"},
                                           Instrument {"Emulated500", Kind::Emulated, 1, "KVX503A"},
                                           Instrument {"Replay", Kind::Replay, -1, ""}),
                         [](const ::testing::TestParamInfo<Instrument>& i) { return std::string(i.param.name); });

}  // namespace
