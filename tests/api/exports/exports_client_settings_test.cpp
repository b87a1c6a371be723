// Alignments and self tests run by a client give back the client's settings on the
// emulated instruments of both families with their front-end models: the settings read back,
// and the next block comes at the client's rate with the tone where and as loud as before.
// A stream running across an alignment keeps reporting its own parameters. After a spectrum
// trace or GLW the sample rate and the centre in the IF read are the next record's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "tests/family300/emulated300_fixture.hpp"
#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/iq_block_level.hpp"

namespace {

// What the client set and reads back.
struct Settings {
    double centre = 0.0, level = 0.0, bandwidth = 0.0, rate = 0.0, position = 0.0;
    uint32_t length = 0, mode = 0;
};

constexpr double kCentre = 1e9, kLevel = -10.0, kBandwidth = 10e6, kPosition = 25.0;
constexpr uint32_t kLength = 16384;

void applyClientSettings()
{
    ASSERT_EQ(CONFIG_SetCenterFreq(kCentre), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(kLevel), noError);
    ASSERT_EQ(IQBLK_SetIQBandwidth(kBandwidth), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    ASSERT_EQ(TRIG_SetTriggerMode(0), noError);
    ASSERT_EQ(TRIG_SetTriggerPositionPercent(kPosition), noError);
}

Settings readSettings()
{
    Settings s;
    EXPECT_EQ(CONFIG_GetCenterFreq(&s.centre), noError);
    EXPECT_EQ(CONFIG_GetReferenceLevel(&s.level), noError);
    EXPECT_EQ(IQBLK_GetIQBandwidth(&s.bandwidth), noError);
    EXPECT_EQ(IQBLK_GetIQSampleRate(&s.rate), noError);
    EXPECT_EQ(IQBLK_GetIQRecordLength(&s.length), noError);
    EXPECT_EQ(TRIG_GetTriggerPositionPercent(&s.position), noError);
    EXPECT_EQ(TRIG_GetTriggerMode(&s.mode), noError);
    return s;
}

// One block's tone: its level (dB of the mean power) and its frequency at the reported rate.
struct Tone {
    double db = 0.0, hz = 0.0;
};

// rate: the rate read before the record (0: read after it).
Tone takeBlock(double rate = 0.0)
{
    Tone t;
    const std::vector<float> iq = kvx::test::acquireBlock(static_cast<int>(kLength));
    const int got = static_cast<int>(iq.size() / 2);
    if (rate == 0.0) {
        EXPECT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
    }
    double power = 0.0;
    std::complex<double> turn;
    for (int k = 0; k < got; ++k) {
        const std::complex<double> x(iq[2 * k], iq[2 * k + 1]);
        power += std::norm(x);
        if (k > 0)
            turn += x * std::conj(std::complex<double>(iq[2 * k - 2], iq[2 * k - 1]));
    }
    t.db = 10.0 * std::log10(power / std::max(got, 1));
    t.hz = std::arg(turn) * rate / (2 * std::numbers::pi);
    return t;
}

struct Operation {
    const char* name;
    std::function<ReturnStatus()> run;
    bool withStream = false;  // a client stream runs across it
};

// Each operation after the client's settings: the settings read back as set, the front end
// (frontEnd: the model's state as text, or null) as the client's block left it, and the next
// block's tone as a block of the same settings read before any of them.
void judgeOperations(const std::vector<Operation>& operations, const std::function<std::string()>& frontEnd = {})
{
    applyClientSettings();
    const Settings before = readSettings();
    const Tone fresh = takeBlock();
    ASSERT_NEAR(std::fabs(fresh.hz), 1e6, 20e3) << "the tone 1 MHz from the centre";
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        applyClientSettings();
        double streamBandwidth = 0.0, streamRate = 0.0;
        if (op.withStream) {
            ASSERT_EQ(IQSTREAM_SetAcqBandwidth(kBandwidth), noError);
            ASSERT_EQ(IQSTREAM_SetOutputConfiguration(IQSOD_CLIENT, IQSODT_SINGLE), noError);
            ASSERT_EQ(IQSTREAM_Start(), noError);
            ASSERT_EQ(DEVICE_Run(), noError);
            ASSERT_EQ(IQSTREAM_GetAcqParameters(&streamBandwidth, &streamRate), noError);
        }
        const std::string frontEndBefore = frontEnd ? frontEnd() : std::string();
        op.run();
        if (frontEnd) {
            EXPECT_EQ(frontEnd(), frontEndBefore);
        }
        if (op.withStream) {
            double bandwidth = 0.0, rate = 0.0;
            ASSERT_EQ(IQSTREAM_GetAcqParameters(&bandwidth, &rate), noError);
            EXPECT_EQ(bandwidth, streamBandwidth) << "while it runs";
            EXPECT_EQ(rate, streamRate) << "while it runs";
            ASSERT_EQ(IQSTREAM_Stop(), noError);
            ASSERT_EQ(IQSTREAM_GetAcqParameters(&bandwidth, &rate), noError);
            EXPECT_EQ(bandwidth, streamBandwidth) << "for its next start";
            EXPECT_EQ(rate, streamRate) << "for its next start";
        }
        const Settings after = readSettings();
        EXPECT_EQ(after.centre, before.centre);
        EXPECT_EQ(after.level, before.level);
        EXPECT_EQ(after.bandwidth, before.bandwidth);
        EXPECT_EQ(after.rate, before.rate);
        EXPECT_EQ(after.length, before.length);
        EXPECT_EQ(after.position, before.position);
        EXPECT_EQ(after.mode, before.mode);
        const Tone next = takeBlock();
        // An alignment moves the level by what it measured: 0.1 dB on these models.
        EXPECT_NEAR(next.db, fresh.db, 0.25);
        EXPECT_NEAR(next.hz, fresh.hz, 5e3);
    }
}

ReturnStatus selfTest(uint32_t id)
{
    int32_t status = -1;
    return EST_RunTest(id, &status);
}

// A stepped spectrum trace over a span wider than one step, measured and disabled.
void spectrumTrace()
{
    ASSERT_EQ(SPECTRUM_SetDefault(), noError);
    Spectrum_Settings s {};
    ASSERT_EQ(SPECTRUM_GetSettings(&s), noError);
    s.span = 150e6;
    s.rbw = 100e3;
    s.traceLength = 801;
    ASSERT_EQ(SPECTRUM_SetSettings(s), noError);
    ASSERT_EQ(SPECTRUM_SetEnable(true), noError);
    ASSERT_EQ(SPECTRUM_AcquireTrace(), noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        ASSERT_EQ(SPECTRUM_WaitForTraceReady(100, &ready), noError);
    EXPECT_TRUE(ready);
    ASSERT_EQ(SPECTRUM_SetEnable(false), noError);
}

// One GLW frame of a run, then GLW disabled and the instrument stopped.
void glwFrame()
{
    ASSERT_EQ(GLW_SetParameters(20e6, 100e3, 801, 201, SPECTRUM_UNIT_DBM, 0.0, -100.0, true, 1.0, false), noError);
    ASSERT_EQ(GLW_Configure(true, false), noError);
    ASSERT_EQ(GLW_SetEnable(true), noError);
    ASSERT_EQ(DEVICE_Run(), noError);
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i)
        ASSERT_EQ(GLW_WaitForDataReady(100, &ready), noError);
    GLW_FrameBuffer fb {};
    EXPECT_EQ(GLW_GetFrameBuffer(&fb), noError);
    EXPECT_EQ(GLW_FinishFrameBuffer(), noError);
    ASSERT_EQ(GLW_SetEnable(false), noError);
    ASSERT_EQ(DEVICE_Stop(), noError);
}

// After a spectrum trace or GLW, at the bandwidth kept and at one set afterwards: the rate
// and the centre in the IF read before the next record are the ones it comes with, and its
// tone lies 1 MHz from the centre.
void judgeRatesAfterTracesAndGLW()
{
    const struct {
        const char* what;
        void (*measure)();
        double bandwidth;
    } rows[] = {
        {"trace", spectrumTrace, kBandwidth},
        {"trace, then 40 MHz", spectrumTrace, 40e6},
        {"GLW", glwFrame, kBandwidth},
        {"GLW, then 40 MHz", glwFrame, 40e6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        applyClientSettings();
        r.measure();
        if (r.bandwidth != kBandwidth) {
            ASSERT_EQ(IQBLK_SetIQBandwidth(r.bandwidth), noError);
        }
        double bandwidth = 0.0, rate = 0.0;
        ASSERT_EQ(IQBLK_GetIQBandwidth(&bandwidth), noError);
        ASSERT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
        EXPECT_EQ(bandwidth, r.bandwidth);
        EXPECT_EQ(rate, 1.4 * r.bandwidth);
        double atIF = 0.0, atIFOfRecord = 0.0;
        ASSERT_EQ(GetCenterFrequencyAtSampledIF(&atIF), noError);
        const Tone next = takeBlock(rate);
        EXPECT_NEAR(std::fabs(next.hz), 1e6, 5e3);
        ASSERT_EQ(GetCenterFrequencyAtSampledIF(&atIFOfRecord), noError);
        EXPECT_EQ(atIF, atIFOfRecord) << "the centre in the IF, read before the record";
    }
}

class ClientSettings300 : public kvx::family300test::Emulated300 {};

TEST_F(ClientSettings300, AlignmentAndSelfTestsGiveBackTheClientsSettings)
{
    KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
    connect();
    model_->setTone(-20.0, hw().GetDigitalIFFreq() + 1e6);
    judgeOperations(
        {
            {"alignment", [] { return ALIGN_RunAlignment(); }, true},
            {"ADC data test", [] { return selfTest(5); }},
            {"preamplifier test", [] { return selfTest(14); }},
            {"RF attenuator test", [] { return selfTest(15); }},
        },
        [this] {
            // The stages of the RF path at 1 GHz (the LF VGA is out of it).
            const kvx::emu::SignalModel300::State f = model_->state();
            char text[200];
            std::snprintf(text, sizeof text,
                          "20 dB %d, preamp %d, ME amp %d, noise %d, LF %d, RF atten %.2f, IF VGA %.2f", f.inputAtten,
                          f.preamp, f.meAmp, f.normSource, f.lfPath, f.rfAttenDb, f.ifVgaDb);
            return std::string(text);
        });
}

class ClientSettings500 : public kvx::family500test::Emulated500 {
protected:
    ClientSettings500() { signalModel_ = true; }
};

TEST_F(ClientSettings500, AlignmentAndSelfTestsGiveBackTheClientsSettings)
{
    connect();
    frontEnd().setTone(-20.0, hw().GetDigitalIFFreq() + 1e6);
    judgeOperations({
        {"alignment", [] { return ALIGN_RunAlignment(); }, true},
        {"preamplifier test", [] { return selfTest(14); }},
    });
}

TEST_F(ClientSettings300, TheRateAndToneOfTheNextRecordAfterATraceOrGLW)
{
    KVX_API::GLOGGER().setCurrentOptionMask(OPT_ALLOW_INVALID_CAL_DATA_BIT);
    connect();
    model_->setTone(-20.0, hw().GetDigitalIFFreq() + 1e6);
    judgeRatesAfterTracesAndGLW();
}

TEST_F(ClientSettings500, TheRateAndToneOfTheNextRecordAfterATraceOrGLW)
{
    connect();
    frontEnd().setTone(-20.0, hw().GetDigitalIFFreq() + 1e6);
    judgeRatesAfterTracesAndGLW();
}

}  // namespace
