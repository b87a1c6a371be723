// Where the centre lies in the digitised band is one answer: GetCenterFrequencyAtSampledIF
// and IFSTREAM_GetAcqParameters agree with each other and with the header of the IF stream
// started next, before and after a run, after a centre change and after a stepped trace
// (whose last step leaves the instrument tuned elsewhere until the next run), on the
// simulated instrument, both emulated families and a replay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "kvx_api.h"
#include "tests/support/blue_file.hpp"
#include "tests/support/instruments.hpp"
#include "tests/support/recorded_frames.hpp"
#include "tests/support/stream_scale_rows.hpp"
#include "tests/support/test_root.hpp"

namespace {

constexpr double kCentre = 1e9;
constexpr double kRecordedIF = 27.25e6;  // a replay's, not the nominal 28 MHz

// The sampled IF both exports give; they must agree.
double sampledIF(const char* when)
{
    double atIF = 0.0, bandwidth = 0.0, rate = 0.0, acqIF = 0.0;
    EXPECT_EQ(GetCenterFrequencyAtSampledIF(&atIF), noError) << when;
    EXPECT_EQ(IFSTREAM_GetAcqParameters(&bandwidth, &rate, &acqIF), noError) << when;
    EXPECT_EQ(atIF, acqIF) << when << ": GetCenterFrequencyAtSampledIF against IFSTREAM_GetAcqParameters";
    return atIF;
}

// A trace of `span`: of 300 MHz, several steps, the last tuned well away from the centre.
void trace(double span)
{
    Spectrum_Settings s {};
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = span;
    s.rbw = 300e3;
    s.traceLength = 801;
    ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i)
        ASSERT_EQ(SPECTRUM_WaitForTraceReady(100, &ready), noError);
    ASSERT_TRUE(ready);
    ASSERT_EQ(SPECTRUM_SetEnable(false), noError);
}

// The IF an IF stream started now records for its samples: one Midas file of one chunk.
double ifOfTheNextStream(const std::filesystem::path& dir, int n)
{
    const std::string base = "next" + std::to_string(n);
    EXPECT_EQ(DEVICE_Run(), noError);
    EXPECT_EQ(IFSTREAM_SetDiskFilePath(dir.string().c_str()), noError);
    EXPECT_EQ(IFSTREAM_SetDiskFilenameBase(base.c_str()), noError);
    EXPECT_EQ(IFSTREAM_SetDiskFilenameSuffix(IFSTREAM_SUFFIX_NONE), noError);
    EXPECT_EQ(IFSTREAM_SetOutputConfiguration(IFSOD_FILE_MIDAS), noError);
    EXPECT_EQ(IFSTREAM_SetDiskFileLength(1), noError);
    EXPECT_EQ(IFSTREAM_SetDiskFileCount(1), noError);
    EXPECT_EQ(IFSTREAM_SetEnable(true), noError);
    bool active = true;
    for (int i = 0; i < 20000 && active; ++i) {
        EXPECT_EQ(IFSTREAM_GetActiveStatus(&active), noError);
        if (active)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(active) << "a one-file run ends by itself";
    EXPECT_EQ(IFSTREAM_SetEnable(false), noError);
    EXPECT_EQ(DEVICE_Stop(), noError);
    const std::string text = kvx::test::streamscale::fileText(dir / (base + ".cdif"));
    const kvx::test::Blue b = kvx::test::readBlue(std::vector<std::uint8_t>(text.begin(), text.end()));
    const double digitalIF = kvx::test::blueDouble(b, "KVX_RF_FREQ_AT_IF");
    return digitalIF;
}

// The sequence on the connected instrument. expected: the one value every answer must
// give (0: whatever the tuning gives, judged by the next IF stream's header instead).
void judgeTheSequence(double expected, const std::filesystem::path& streamDir, double traceSpan = 300e6)
{
    const bool streams = expected == 0.0;
    int streamsRun = 0;
    auto judge = [&](const char* when, double answer) {
        if (!streams) {
            EXPECT_EQ(answer, expected) << when;
            return;
        }
        EXPECT_EQ(ifOfTheNextStream(streamDir, streamsRun++), answer) << when << ": the next IF stream's header";
        EXPECT_EQ(sampledIF("after that stream"), answer) << when;
    };
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    const double beforeRun = sampledIF("before a run");
    judge("before a run", beforeRun);
    ASSERT_EQ(DEVICE_Run(), noError);
    const double running = sampledIF("while running");
    ASSERT_EQ(DEVICE_Stop(), noError);
    EXPECT_EQ(sampledIF("after a run"), running);
    EXPECT_EQ(running, beforeRun);
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre + 200e3), noError);
    const double moved = sampledIF("after a centre change");
    judge("after a centre change", moved);
    trace(traceSpan);
    const double afterTrace = sampledIF("after a stepped trace");
    EXPECT_EQ(afterTrace, moved) << "the client's tuning, which the next run makes again";
    judge("after a stepped trace", afterTrace);
}

class SampledIF : public ::testing::TestWithParam<kvx::test::Instrument> {
protected:
    void TearDown() override { EXPECT_EQ(DEVICE_Disconnect(), noError); }
    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_P(SampledIF, IsOneAnswerTheNextStreamCarries)
{
    ASSERT_NO_FATAL_FAILURE(kvx::test::connectTo(GetParam(), emu_));
    // The simulated instrument digitises at the instruments' second IF; it streams no IF.
    judgeTheSequence(GetParam().family < 0 ? 28e6 : 0.0, root_.path());
}

INSTANTIATE_TEST_SUITE_P(Instruments, SampledIF, kvx::test::everyInstrument(), kvx::test::instrumentName);

TEST(SampledIFOfAReplay, IsTheRecordedIF)
{
    kvx::test::ScopedRoot root;
    const std::filesystem::path path = root.path() / "recorded.q7f";
    {
        KVX_API::KVXVersionedHeaderFile h(nullptr);
        kvx::test::describeRecording(h, {kCentre, 0.0, kRecordedIF, 1e-5});
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        h.Write(f);
        kvx::test::writeRecordedFrames(f, 200, nullptr);
        std::fclose(f);
    }
    ASSERT_EQ(PLAYBACK_OpenDiskFile(path.wstring().c_str(), 0, 100, 0, true, false), noError);
    // A recording holds one tuning's band: the trace takes it in one step.
    judgeTheSequence(kRecordedIF, root.path(), 20e6);
    // A span that needs a retuning is refused, and nothing moves the IF.
    Spectrum_Settings s {};
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = 300e6;
    ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    EXPECT_EQ(SPECTRUM_AcquireTrace(), errorOperationNotSupportedInSimMode);
    ASSERT_EQ(SPECTRUM_SetEnable(false), noError);
    EXPECT_EQ(sampledIF("after a refused stepped trace"), kRecordedIF);
    EXPECT_EQ(DEVICE_Disconnect(), noError);
}

}  // namespace
