// The 300 family's calibration controller: its measurement primitives against a recording
// connection object and an IQ consumer that hands out synthetic records, and the
// reference-oscillator search against the emulator's oscillator model, through the
// family's own chips on the emulated SPI bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "api/usb/cUSBController.hpp"
#include "common/backend_factory.hpp"
#include "common/config_file_base.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "family300/hw/cHW300.hpp"
#include "numa/FFT.hpp"
#include "numa/UnitConversion.hpp"
#include "platform/clock.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace kvx::family300test {
namespace {

using namespace KVX300_API;
using KVX_API::Status;

// Sample rate in hertz of the synthetic records. Tones have to stay below half of it, 56 MHz, to
// appear at their own frequency; the 28 MHz digital IF is a quarter of it.
constexpr double kFs = 112e6;

// Peak amplitudes (full-scale units) and ADC frequencies of the tones of a record.
struct Tone {
    double amplitude;
    double hz;
};

// Every tone is a cosine starting at phase zero, so sample 0 is the sum of the amplitudes. An
// amplitude sum above 1 goes beyond full scale, as nothing is clipped here.
std::vector<float> tones(std::size_t n, const std::vector<Tone>& ts)
{
    std::vector<float> v(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (const Tone& t : ts)
            s += t.amplitude * std::cos(2.0 * std::numbers::pi * t.hz * static_cast<double>(i) / kFs);
        v[i] = static_cast<float>(s);
    }
    return v;
}

// A peak of a volts has a mean square of a * a / 2, taken over 50 ohm. A peak of 1 gives 0.01 W,
// or 10 dBm, and a peak of 0.1 gives -10 dBm.
double dBmOfPeak(double a) { return Numa::UnitConversion::Watt2dBm(a * a / 2.0 / 50.0); }

// An IQ consumer whose completed record is the test's samples (scaled as asked).
class RecordConsumer : public kvx::fakes::FakeIQConsumer {
public:
    // Values are fractions of full scale: 1.0 is handed out as 32767 times the caller's scale. A
    // request longer than this vector is filled up with zeros.
    std::vector<float> samples;
    std::function<void()> onRecord;  // called as each record is handed out
    KVX_API::Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* ts) override
    {
        // The base fake goes first, so the call is recorded and a scripted failure takes effect:
        // the caller's record then stays as it was and onRecord is not called. Tests that count
        // callbacks rely on this.
        const KVX_API::Status st = FakeIQConsumer::GetADCData(out, count, scale, ts);
        if (st != 0)
            return st;
        if (onRecord)
            onRecord();
        out.Resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] = static_cast<std::size_t>(i) < samples.size()
                ? samples[static_cast<std::size_t>(i)] * 32767.0f * scale
                : 0.0f;
        return 0;
    }
};

// An IQ consumer whose records are the emulator's front-end model's samples.
class ModelConsumer : public kvx::fakes::FakeIQConsumer {
public:
    std::shared_ptr<kvx::emu::SignalModel300> model;
    // Position in the model's sample stream. It carries over from one record to the next, so
    // successive records continue the signal instead of starting it again.
    std::uint64_t next = 0;
    KVX_API::Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* ts) override
    {
        const KVX_API::Status st = FakeIQConsumer::GetADCData(out, count, scale, ts);
        if (st != 0)
            return st;
        // The model delivers 16-bit ADC counts; the caller's scale turns them into the units it
        // asked for, just as for the canned samples above.
        std::vector<std::int16_t> raw(static_cast<std::size_t>(count));
        model->fill(raw.data(), raw.size(), next);
        next += raw.size();
        out.Resize(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i)
            out[i] = static_cast<float>(raw[i]) * scale;
        return 0;
    }
    KVX_API::Status GetPowerdBm(double* out, const Numa::VecReal32& v) override
    {
        // Mean square over 50 ohm, as the instrument's consumer computes it.
        double sq = 0.0;
        for (float x : v)
            sq += static_cast<double>(x) * x;
        *out = Numa::UnitConversion::Watt2dBm(sq / static_cast<double>(v.GetSize()) / 50.0);
        return 0;
    }
};

// The connection object: a recording fake whose external-reference switch reaches the
// instrument's reference select, as the real one's does.
class RefDataManager : public kvx::fakes::FakeDataManager {
public:
    // Not owned. While it is null the switch is only recorded; the fixture sets it once the RF
    // control exists.
    KVX_API::RFControlBase* rf = nullptr;
    KVX_API::Status SetExternalRefEnable(bool enable) override
    {
        const KVX_API::Status st = FakeDataManager::SetExternalRefEnable(enable);
        // Only a successful answer moves the reference select, so a scripted failure leaves the
        // emulated instrument on the reference it had.
        if (st == 0 && rf != nullptr)
            rf->SetExtRefSelect(enable);
        return st;
    }
};

// The controller under test runs on the family's real hardware, RF control and USB classes over
// the emulated bus; only the connection object and the IQ consumer are fakes. Expectations can
// therefore be checked on both ends: the calls recorded by dm_ and the front-end state seen by
// model_.
class Calibration300 : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        emu_->instrument().setReg(1, 7);
        emu_->instrument().setReg(22, 0x7);
        model_ = std::make_shared<kvx::emu::SignalModel300>();
        emu_->instrument().setSignalModel300(model_);
        ctl_ = std::make_unique<KVX_API::cUSBController>(nullptr, &params_);
        // The emulator, its registers and its signal model are set up before this point, so the
        // connection finds them in place. From here on each object is built from the ones above
        // it, which fixes the order.
        ASSERT_EQ(ctl_->Connect(0), 0);
        rf_ = std::make_unique<KVX_API::RFControl>(nullptr, ctl_.get());
        rf_->UseBackendExports(0, KVX300API_GetBackendExports());
        rf_->InitializeProduct(0);
        dm_.rf = rf_.get();
        context_ = std::make_unique<KVX300_API::FamilyContext300>(*rf_);
        hw_ = std::make_unique<cHW300>(*context_, dm_, *rf_);
        ASSERT_EQ(hw_->Initialize(), 0);
        cal_ = std::make_unique<cCalibration300>(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
        // Sets the ready flag, argument 1 of the wait, so that acquisitions complete by default.
        // Tests that clear the recorder still depend on this answer: clearing drops the calls, not
        // the outputs set here.
        dm_.recorder().output("WaitForIQDataReady", 1, true);
    }
    void TearDown() override
    {
        // The controller refers to the hardware, the RF control and the USB controller, so it goes
        // first; the emulator goes last because the others talk to it.
        cal_.reset();
        hw_.reset();
        rf_.reset();
        ctl_.reset();
        emu_.reset();
    }
    kvx::fakes::CallRecorder& dmCalls() { return dm_.recorder(); }

    // Declared first, so the test's root is in place before the other members are built and goes
    // away after them.
    kvx::test::ScopedRoot root_;
    RefDataManager dm_;
    RecordConsumer iq_;
    KVX_API::StreamingParameters params_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::shared_ptr<kvx::emu::SignalModel300> model_;
    std::unique_ptr<KVX_API::cUSBController> ctl_;
    std::unique_ptr<KVX_API::RFControl> rf_;
    std::unique_ptr<KVX300_API::FamilyContext300> context_;
    std::unique_ptr<cHW300> hw_;
    std::unique_ptr<cCalibration300> cal_;
};

// ---- record length and acquisition ---------------------------------------------------------------

TEST_F(Calibration300, RecordLengthRoundsUpToAPowerOfTwoAndAsksForHalfInIQSamples)
{
    // Samples are rounded up to a power of two and half of that is requested as IQ samples: 5000
    // becomes 8192, asking for 4096. Counts below 2 are refused. The last value, 2^31, survives
    // the unsigned cast but does not fit a signed 32-bit length. A null iq means that no length
    // may be requested at all.
    struct Case {
        std::int64_t samples;
        Status status;
        std::int32_t length;
        const char* iq;
    } const cases[] = {
        {3, 0, 4, "2"},
        {2, 0, 2, "1"},
        {8192, 0, 8192, "4096"},
        {5000, 0, 8192, "4096"},
        {1, 302, 8192, nullptr},
        {0, 302, 8192, nullptr},
        {0x80000000LL, 302, 8192, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        dmCalls().clear();
        // A fresh controller for each case, so a refused count shows the default length of 8192
        // and not one left by an earlier case. The new object is built before the old one is
        // destroyed.
        cal_ = std::make_unique<cCalibration300>(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
        EXPECT_EQ(cal_->CalGP_SetAdcSampleCount(static_cast<std::uint32_t>(c.samples)), c.status);
        EXPECT_EQ(cal_->GetCalRecordLength(), c.length);
        if (c.iq != nullptr) {
            EXPECT_EQ(dmCalls().lastArgs("SetIQRecordLength"), std::vector<std::string>({c.iq}));
        } else {
            EXPECT_EQ(dmCalls().count("SetIQRecordLength"), 0u);
        }
    }
    EXPECT_EQ(cal_->SetCalPathSelect(0), 302);
    EXPECT_EQ(cal_->SetCalPathSelect(4), 302);
    EXPECT_EQ(cal_->CalGP_SetPathSelectMode(2), 0);
    EXPECT_EQ(hw_->GetPathSelectMode(), 2u);
}

TEST_F(Calibration300, AcquisitionStopsTheInstrumentOnEveryPath)
{
    // The run and wait codes are arbitrary answers that must come back unchanged; 303 is the
    // controller's own status for a wait that succeeds without the record being ready.
    struct Case {
        const char* name;
        Status run, wait;
        bool ready;
        Status expected;
    } const cases[] = {
        {"run fails", 3001, 0, true, 3001},
        {"wait fails", 0, 3002, true, 3002},
        {"not ready in time", 0, 0, false, 303},
        {"record ready", 0, 0, true, 0},
    };
    iq_.samples = tones(8192, {{0.5, 28e6}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dmCalls().clear();
        iq_.recorder().clear();
        dmCalls().answerOnce("Run", c.run);
        // With a failed run the wait is never reached, so no answer is queued that nobody would
        // take.
        if (c.run == 0)
            dmCalls().answerOnce("WaitForIQDataReady", c.wait);
        dmCalls().output("WaitForIQDataReady", 1, c.ready);
        Numa::VecReal32 rec;
        EXPECT_EQ(cal_->AcquireCalRecord(rec), c.expected);
        // Stopped before the run (no frame of earlier settings reaches the record) and after it.
        std::vector<std::string> runs;
        for (const std::string& n : dmCalls().names())
            if (n == "Stop" || n == "Run")
                runs.push_back(n);
        EXPECT_EQ(runs, (std::vector<std::string> {"Stop", "Run", "Stop"}));
        EXPECT_EQ(dmCalls().lastArgs("Run"), std::vector<std::string>({"0"}));
        if (c.run == 0) {
            EXPECT_EQ(dmCalls().lastArgs("WaitForIQDataReady")[0], "1000");
        }
        // The record is fetched only after a ready wait; the other three paths must not touch the
        // consumer.
        EXPECT_EQ(iq_.recorder().count("GetADCData"), c.expected == 0 ? 1u : 0u);
        if (c.expected == 0) {
            ASSERT_EQ(rec.GetSize(), 8192u);
            // The peak returns as 0.5, so the scale the controller passes undoes the 32767 the
            // consumer multiplies by.
            EXPECT_NEAR(*std::max_element(rec.begin(), rec.end()), 0.5f, 1e-3f);
        }
    }
}

TEST_F(Calibration300, IFPowerWindowFollowsTheTuning)
{
    // A weak tone at the 28 MHz digital IF, a strong one at 10 MHz, a stronger one at 52 MHz.
    iq_.samples = tones(8192, {{0.1, 28e6}, {0.3, 10e6}, {0.6, 52e6}});
    // The three amplitudes differ so that the reported power tells which window was used. On the
    // LF path nine tenths of 56 MHz is 50.4 MHz, which shuts out the strongest tone at 52 MHz and
    // leaves the one at 10 MHz on top.
    struct Case {
        double cf;
        double expected;  // peak of the tone the window picks
    } const cases[] = {
        {30e6, 0.1},  // RF path at 30 MHz: the narrow window about the digital IF
        {30e6 + 1.0, 0.6},  // just above: the whole RF band
        {10e6, 0.3},  // LF path: the lower nine tenths of the band
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cf);
        ASSERT_EQ(hw_->SetCenterFreq(c.cf, false, -1.0), 0);
        ASSERT_EQ(hw_->GetCurrentFreqSettings()->LFPath != 0, c.cf < 22e6);
        float dBm = 0.0f;
        ASSERT_EQ(cal_->MeasureIFPower(&dBm), 0);
        // The expected levels are -10 dBm for a peak of 0.1, about -0.5 dBm for 0.3 and about 5.6
        // dBm for 0.6, far enough apart for the 0.05 dB tolerance.
        EXPECT_NEAR(dBm, dBmOfPeak(c.expected), 0.05);
        float slot = 0.0f;
        ASSERT_EQ(cal_->CalGP_GetAdcPeakPower(&slot), 0);
        // The second call measures again, but on the same samples and tuning, so the results can
        // be compared exactly.
        EXPECT_EQ(slot, dBm);
    }
    EXPECT_EQ(cal_->MeasureIFPower(nullptr), 302);
}

TEST_F(Calibration300, ADCPowerAndRangeInADCCounts)
{
    iq_.samples = tones(8192, {{1.0, 7e6}});
    // At 7 MHz a cycle takes 16 samples, so the tone itself reaches +1 at sample 0 and -1 at
    // sample 8. The value planted at 200 lies half way between two counts and inside the range, so
    // it must not move either extreme.
    iq_.samples[100] = -1.0f;
    iq_.samples[200] = 12000.5f / 32767.0f;
    // The power is whatever the consumer answers, here a value unrelated to the samples, which
    // shows that the controller takes it over and does not compute its own.
    iq_.powerdBm = -3.25;
    float dBm = 0.0f;
    std::int32_t largest = 0, smallest = 0;
    ASSERT_EQ(cal_->MeasureADCPowerAndRange(&dBm, &largest, &smallest), 0);
    EXPECT_EQ(dBm, -3.25f);
    EXPECT_EQ(largest, 32767);
    EXPECT_EQ(smallest, -32767);
    EXPECT_EQ(iq_.recorder().count("GetPowerdBm"), 1u);
    ASSERT_EQ(cal_->CalGP_GetAdcPower(&dBm), 0);
    EXPECT_EQ(cal_->MeasureADCPowerAndRange(nullptr, &largest, nullptr), 302);
    dmCalls().answerOnce("Run", Status(3001));
    // The range pointers may be null: the failed run's status comes back, not the 302 that a
    // missing power pointer gets.
    EXPECT_EQ(cal_->CalGP_GetAdcPowerAndRange(&dBm, nullptr, nullptr), 3001);
}

TEST_F(Calibration300, PolicyAnswers)
{
    bool warm = true;
    EXPECT_EQ(cal_->GetCalWarmup(&warm), 0);
    EXPECT_FALSE(warm) << "written, not left as the caller's memory";
    EXPECT_EQ(cal_->GetCalWarmup(nullptr), 302);
    EXPECT_EQ(cal_->SetCalWarmup(true), 0);
    // These outputs start at zero, which is none of the expected answers, so one that is left
    // unwritten fails its check.
    std::int32_t first = 0, other = 0;
    EXPECT_EQ(cal_->GetMinutesForFirstAlignment(&first), 0);
    EXPECT_EQ(cal_->GetMinutesForOtherAlignment(&other), 0);
    EXPECT_EQ(first, 30);
    EXPECT_EQ(other, 60);
    double rise = 0.0, fall = 0.0;
    EXPECT_EQ(cal_->GetAlignmentTempRiseLimit(&rise), 0);
    EXPECT_EQ(cal_->GetAlignmentTempFallLimit(&fall), 0);
    EXPECT_EQ(rise, 3.0);
    EXPECT_EQ(fall, 3.0);
    EXPECT_EQ(cal_->CAL_LO1VCO_DeriveTuningTable(), 9901);
}

// ---- calibration setup through the family's chips -----------------------------------------------

TEST_F(Calibration300, SetupReachesTheFrontEndInOneTransaction)
{
    // The three flags are input attenuator, preamplifier and mid amplifier stage as checked below,
    // followed by RF attenuation, IF VGA gain and LF VGA gain in dB. The 3000 samples round up to
    // a record of 4096.
    ASSERT_EQ(cal_->SetupHwForCalibration(40e6, 3000, true, false, true, 12.5, 17.0, 6.0), 0);
    const auto s = model_->state();
    EXPECT_TRUE(s.inputAtten);
    EXPECT_FALSE(s.preamp);
    EXPECT_TRUE(s.meAmp);
    EXPECT_DOUBLE_EQ(s.rfAttenDb, 12.5);
    EXPECT_DOUBLE_EQ(s.ifVgaDb, 17.0);
    // The LF gain is compared within 0.5 dB, whereas the RF attenuator and the IF VGA have to hold
    // the requested values exactly.
    EXPECT_NEAR(s.lfVgaDb, 6.0, 0.5);
    EXPECT_EQ(cal_->GetCalRecordLength(), 4096);
    EXPECT_EQ(dmCalls().lastArgs("SetIQBandwidth")[0], kvx::fakes::formatArg(40e6));
    EXPECT_EQ(dmCalls().lastArgs("SetTriggerMode"), std::vector<std::string>({"0"}));
    EXPECT_EQ(dmCalls().lastArgs("SetTriggerPositionPercent")[0], kvx::fakes::formatArg(50.0));

    // Both refusals, a failed bandwidth request and a record of one sample, ask for the input
    // attenuator to be off. It stays on from the first setup, so the checks and the connection
    // calls must come before the front end is programmed.
    dmCalls().answerOnce("SetIQBandwidth", Status(3003));
    EXPECT_EQ(cal_->SetupHwForCalibration(40e6, 3000, false, false, false, 0.0, 0.0, 0.0), 3003);
    EXPECT_EQ(cal_->SetupHwForCalibration(40e6, 1, false, false, false, 0.0, 0.0, 0.0), 302);
    EXPECT_TRUE(model_->state().inputAtten) << "a refused setup leaves the front end alone";
}

// ---- measurements of the front-end model through the family's chips -----------------------------

TEST_F(Calibration300, MeasuresTheModelsToneAtTheADC)
{
    // This consumer lives on the test's stack while cal_ belongs to the fixture, so the controller
    // has to be released before the test body ends.
    ModelConsumer iq;
    iq.model = model_;
    cal_ = std::make_unique<cCalibration300>(*context_, dm_, *rf_, *hw_, *ctl_, iq);
    model_->setNoise(-75.0, 7);
    struct Case {
        double cf;
        double toneHz;  // in the ADC stream
    } const cases[] = {
        {1e9, 28e6},  // the whole RF band
        {30e6, 28.2e6},  // the narrow window about the digital IF
        {10e6, 5e6},  // the LF path, directly sampled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cf);
        ASSERT_EQ(hw_->SetCenterFreq(c.cf, false, -1.0), 0);
        ASSERT_EQ(hw_->SetReferenceLevel(-10.0), 0);
        EXPECT_EQ(model_->state().lfPath, c.cf < 22e6);
        model_->setTone(-22.0, c.toneHz);
        // The model works out this level from the gains now in force, so it is read only after the
        // tuning, the reference level and the tone are set. The check that follows keeps the tone
        // far above the -75 set for the noise.
        const double expected = model_->toneAdcDbm();
        EXPECT_GT(expected, -30.0);
        float dBm = 0.0f;
        ASSERT_EQ(cal_->MeasureIFPower(&dBm), noError);
        EXPECT_NEAR(dBm, expected, 0.1);
        float power = 0.0f;
        std::int32_t largest = 0, smallest = 0;
        ASSERT_EQ(cal_->MeasureADCPowerAndRange(&power, &largest, &smallest), noError);
        // This is the mean square over the whole record, noise included, while the measurement
        // above looks for a peak in the spectrum; both have to agree with the model.
        EXPECT_NEAR(power, expected, 0.2);
        // A full-scale sine is 10 dBm in these units, so the level relative to 10 dBm gives the
        // peak in counts: -10 dBm is 20 dB down, a factor of 0.1, or about 3277 counts.
        const double peak = 32767.0 * std::pow(10.0, (expected - 10.0) / 20.0);
        EXPECT_NEAR(largest, peak, 0.03 * peak);
        EXPECT_NEAR(smallest, -peak, 0.03 * peak);
    }

    // A calibration point's gains, as the model sees them, and a dead stage.
    ASSERT_EQ(hw_->SetCenterFreq(1e9, false, -1.0), 0);
    // Input attenuator off, preamplifier and the other amplifier on, 4 dB of RF attenuation and 12
    // dB of IF gain. The sum below adds the model's stage gains to the -50 dBm tone and subtracts
    // the attenuation.
    ASSERT_EQ(cal_->SetupHwForCalibration(40e6, 8192, false, true, true, 4.0, 12.0, 0.0), noError);
    model_->setTone(-50.0, 28e6);
    const auto s = model_->state();
    const kvx::emu::SignalModel300::Gains g;
    double expected = -50.0 + g.frontEnd + g.preamp + g.meAmp - 4.0 + g.ifPath + 12.0;
    // The model's first IF path 0 has its own gain offset, which counts only when the tuning does
    // not use the high first IF.
    if (!s.firstIFHigh)
        expected += g.firstIFPath0Offset;
    float dBm = 0.0f;
    ASSERT_EQ(cal_->MeasureIFPower(&dBm), noError);
    EXPECT_NEAR(dBm, expected, 0.1);
    // Taking 30 dB out of one stage has to lower the reading by the same 30 dB, which shows that
    // the signal really passes through that stage.
    model_->setFault(kvx::emu::SignalModel300::Stage::Preamp, -30.0);
    ASSERT_EQ(cal_->MeasureIFPower(&dBm), noError);
    EXPECT_NEAR(dBm, expected - 30.0, 0.1);
    // Releases the controller while the local consumer it refers to still exists; TearDown would
    // come too late.
    cal_.reset();
}

// ---- reference oscillator --------------------------------------------------------------------------

class RefOsc300 : public Calibration300 {
protected:
    // Runs the search on a manual clock; the codes the DAC received come back.
    Status tune(std::int32_t start, std::int32_t* dac)
    {
        kvx::platform::ManualClock clock;
        kvx::platform::ScopedClock use(clock);
        // The model keeps every code written since it was created, so only those after this mark
        // belong to the present search.
        const std::size_t before = model_->refDacCodes().size();
        const Status st = cal_->TuneRefOscToExternal(start, dac);
        const auto all = model_->refDacCodes();
        codes_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        return st;
    }
    void setExternal(double code)
    {
        // The code at which the oscillator agrees with the external reference. It may be
        // fractional or lie outside the DAC range, which is how tests place the target between
        // codes or out of reach.
        kvx::emu::SignalModel300::RefOsc r;
        r.externalCode = code;
        model_->setRefOsc(r);
    }
    std::vector<std::uint16_t> codes_;
};

TEST_F(RefOsc300, ConvergesOnTheExternalReferenceAndLeavesItOff)
{
    // The same target is approached from below and from above, and a third one lies near the
    // bottom of the range. With 600.4 the nearest code is 600, and one code either way is
    // accepted.
    for (const auto& [external, start] : {std::pair {600.4, 500}, std::pair {600.4, 700}, std::pair {12.7, 40}}) {
        SCOPED_TRACE(start);
        setExternal(external);
        std::int32_t dac = -1;
        ASSERT_EQ(tune(start, &dac), 0) << ::testing::PrintToString(codes_);
        EXPECT_NEAR(dac, std::round(external), 1.0);
        ASSERT_FALSE(codes_.empty());
        EXPECT_EQ(codes_.back(), dac) << "the result is what the DAC holds";
        EXPECT_FALSE(model_->state().externalReference);
        EXPECT_EQ(dmCalls().lastArgs("SetExternalRefEnable"), std::vector<std::string>({"false"}));
    }
}

TEST_F(RefOsc300, AStartWithinToleranceIsConfirmedAndItsNeighboursTried)
{
    setExternal(600.0);
    std::int32_t dac = -1;
    ASSERT_EQ(tune(600, &dac), 0);
    EXPECT_EQ(dac, 600);
    // Start, first pass, the confirming pass, the two neighbours, the result.
    EXPECT_EQ(codes_, (std::vector<std::uint16_t> {600, 600, 600, 599, 601, 600}));

    // A neighbour that is strictly better wins, below as above.
    ASSERT_EQ(tune(601, &dac), 0);
    EXPECT_EQ(dac, 600);
    EXPECT_EQ(codes_, (std::vector<std::uint16_t> {601, 601, 601, 600, 602, 600}));
    ASSERT_EQ(tune(599, &dac), 0);
    EXPECT_EQ(dac, 600);
    // The upper neighbour wins here and is also the last one tried, yet the result is written once
    // more: the final write takes place even if the DAC already holds that code.
    EXPECT_EQ(codes_, (std::vector<std::uint16_t> {599, 599, 599, 598, 600, 600}));
}

TEST_F(RefOsc300, NoCodeOutsideTheDACRangeReachesTheWire)
{
    // At the top of the range the upper neighbour does not exist: it must not wrap to 0.
    setExternal(1023.0);
    std::int32_t dac = -1;
    ASSERT_EQ(tune(1010, &dac), 0);
    EXPECT_EQ(dac, 1023);
    // The search climbs from 1010, so a neighbour of 1024 wrapped to 10 bits would show up as a
    // code far below 1000.
    EXPECT_GE(*std::min_element(codes_.begin(), codes_.end()), 1000);
    setExternal(0.0);
    ASSERT_EQ(tune(5, &dac), 0);
    EXPECT_EQ(dac, 0);
    // The mirror case: going one below 0 and wrapping would give a large code, while a correct
    // search never leaves 0 to 5.
    EXPECT_LE(*std::max_element(codes_.begin(), codes_.end()), 5);

    // A reference out of reach: the search runs off the range and answers 3004 with the
    // last code it tried; a stored code beyond the range starts at the limit.
    setExternal(1500.0);
    // The stored 2000 is brought down to 1023 before it is written, and the target at 1500 then
    // pulls further up, where no code exists.
    ASSERT_EQ(tune(2000, &dac), 3004);
    EXPECT_EQ(dac, 1023);
    EXPECT_LE(*std::max_element(codes_.begin(), codes_.end()), 1023);
    EXPECT_EQ(codes_.back(), 1023);
    setExternal(-300.0);
    ASSERT_EQ(tune(20, &dac), 3004);
    EXPECT_EQ(dac, 0);
}

TEST_F(RefOsc300, AFailedSwitchToTheExternalReferenceIsReported)
{
    // Only the first switch fails. The later call that turns the external reference off is
    // answered normally and must still be made.
    dmCalls().answerOnce("SetExternalRefEnable", Status(3010));
    std::int32_t dac = -1;
    EXPECT_EQ(tune(500, &dac), 3010);
    // On failure the caller's value is left alone and no code is written to the DAC.
    EXPECT_EQ(dac, -1);
    EXPECT_EQ(dmCalls().lastArgs("SetExternalRefEnable"), std::vector<std::string>({"false"}));
    EXPECT_TRUE(codes_.empty());
    EXPECT_EQ(cal_->TuneRefOscToExternal(500, nullptr), 302);
}

TEST_F(RefOsc300, CalibrationStartsFromTheStoredCode)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    setExternal(600.4);
    auto& constants = *static_cast<CalibrationConstants300*>(cal_->GetCalibrationConstants());
    // The case without a stored code has to come first: SetDACValue changes the shared constants
    // and nothing in the loop takes the value back.
    struct Case {
        const char* name;
        std::int32_t stored;  // -1: nothing stored, the default code
        std::uint16_t start;
    } const cases[] = {{"default code", -1, 512}, {"stored code", 640, 640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored >= 0) {
            ASSERT_EQ(constants.RefOsc().SetDACValue(c.stored), 0);
        }
        const std::size_t before = model_->refDacCodes().size();
        std::int32_t dac = -1;
        ASSERT_EQ(cal_->CalRefOsc300(&dac), 0);
        const auto codes = model_->refDacCodes();
        ASSERT_GT(codes.size(), before);
        // The first code written after the mark is the starting point of the search. Both cases
        // then end near 600, so only this line tells the two starts apart.
        EXPECT_EQ(codes[before], c.start);
        EXPECT_NEAR(dac, 600, 1);
    }
    EXPECT_EQ(cal_->CalRefOsc300(nullptr), 302);
}

// ---- channel-correction selection and preparation --------------------------------------------------

// An override file whose record the test writes.
class OverrideFile : public KVX_API::ConfigFileBase {
public:
    // Copied out whole on each request, so a test can rewrite it between preparations without
    // replacing the file object.
    KVX_API::HwConfigOverrides record;
    void GetOverrides(KVX_API::HwConfigOverrides& out) override { out = record; }
    bool Update() override { return false; }
    void Reset(bool) override {}
};

TEST_F(Calibration300, PreparationSelectsByTuningAndAppliesTheOverrides)
{
    EXPECT_EQ(cCalibration300::Current(), cal_.get());
    EXPECT_EQ(cal_->GetActiveChannelCorrection(), nullptr) << "nothing selected before the first preparation";
    // Centre frequencies of both first IFs.
    double firstIFHigh = 0.0, firstIFLow = 0.0;
    // Steps through the bands in 50 MHz steps until a frequency has been seen for each first IF.
    // Zero means not found yet; each variable keeps the latest hit of its kind, and the two checks
    // after the loop stop the test if one is missing.
    for (double cf = 50e6; cf < 6.2e9 && (firstIFHigh == 0.0 || firstIFLow == 0.0); cf += 50e6) {
        ASSERT_EQ(hw_->SetCenterFreq(cf, false, -1.0), 0);
        (hw_->GetCurrentFreqSettings()->FirstIFPath == 1 ? firstIFHigh : firstIFLow) = cf;
    }
    ASSERT_NE(firstIFHigh, 0.0);
    ASSERT_NE(firstIFLow, 0.0);
    const auto played = [&] {
        auto& t = *cal_->GetStoredCorrectionTable();
        t.frequencies = {27e6, 28e6, 29e6};
        t.magnitudes = {1.0f, 2.0f, 3.0f};
        t.phases = {0.0f, 0.0f, 0.0f};
        t.pathFlag = 0;
    };
    played();
    OverrideFile file;
    // The hardware object keeps a plain pointer to this local file, so it has to be cleared again
    // at the end of the test.
    hw_->HwConfigFile = &file;

    struct Case {
        const char* name;
        // Each row picks its correction through the tuning and the LF gain: the first IF decides
        // between 0 and 1 on the RF path, the gain mode between 2 and 3 on the LF path. The stored
        // correction overrides that choice and is ready even with the main corrections disabled.
        double cf;
        double lfGain;  // LF VGA request (the LF gain chip's high-gain mode above 17 dB)
        bool stored;
        bool enabled;
        int ifcrAlign, chanCorrCalib;  // override items: -1 absent, else their value
        int expected;  // 0..3 a main correction, 4 the stored one
        bool ready, ifNorm;
    } const cases[] = {
        {"RF, first IF high", firstIFHigh, 0.0, false, true, -1, -1, 0, true, true},
        {"RF, first IF low", firstIFLow, 0.0, false, true, -1, -1, 1, true, true},
        {"LF, high gain", 10e6, 30.0, false, true, -1, -1, 2, true, true},
        {"LF, normal gain", 10e6, 0.0, false, true, -1, -1, 3, true, true},
        {"disabled correction", firstIFHigh, 0.0, false, false, -1, -1, 0, false, true},
        {"use stored table", firstIFHigh, 0.0, true, false, -1, -1, 4, true, true},
        {"APPLYIFCRALIGN 0", firstIFHigh, 0.0, false, true, 0, -1, 0, true, false},
        {"APPLYIFCRALIGN 1", firstIFHigh, 0.0, false, true, 1, -1, 0, true, true},
        {"APPLYCHANCORRCALIB 0", firstIFLow, 0.0, false, true, -1, 0, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(hw_->SetCenterFreq(c.cf, false, -1.0), 0);
        rf_->GetLFGain()->SetGain(c.lfGain);
        // Preparation changes these flags itself, as the last case shows when its override turns
        // the correction off, so every case sets all of them anew.
        for (int i = 0; i < cCalibration300::kCorrectionCount; ++i) {
            cal_->GetCorrection(i).SetCorrectionEnabled(c.enabled);
            cal_->GetCorrection(i).SetIFNormEnable(true);
        }
        cal_->SetUseStoredCorrection(c.stored);
        file.record = {};
        file.record.ApplyIFCRAlignSet = c.ifcrAlign >= 0;
        file.record.ApplyIFCRAlign = c.ifcrAlign == 1;
        file.record.ApplyChanCorrCalibSet = c.chanCorrCalib >= 0;
        file.record.ApplyChanCorrCalib = c.chanCorrCalib == 1;
        // Starts as the opposite of the expected answer, so a preparation that does not write the
        // flag fails.
        bool ready = !c.ready;
        cal_->PrepareChannelCorrection(&ready);
        EXPECT_EQ(ready, c.ready);
        ChannelCorrection* expected = c.expected == 4 ? &cal_->GetStoredCorrection() : &cal_->GetCorrection(c.expected);
        EXPECT_EQ(cal_->GetActiveChannelCorrection(), expected);
        const auto state = expected->GetState();
        // A correction that is disabled and not replaced by the stored one is selected but not
        // ready; its tuning offset is not checked.
        if (c.enabled || c.stored) {
            EXPECT_EQ(expected->IsCorrectionEnabled(), c.ready);
            EXPECT_EQ(state.tuningOffset,
                      hw_->GetCurrentFreqSettings()->CenterFreq - hw_->GetCurrentFreqSettings()->TunedCenterFreq);
        }
        EXPECT_EQ(state.playbackActive, c.stored);
        // The middle point is 2 dB at 28 MHz, which gives a factor of 10^0.1, about 1.259.
        if (c.stored) {
            // The stored table's middle point sets the level factor (2 dB below 0).
            EXPECT_NEAR(state.playbackLevelFactor, std::pow(10.0, 2.0 / 20.0), 1e-6);
        }
        EXPECT_EQ(cal_->LastPrepareStatus(), 0);
    }
    // Cleared before the local override file goes out of scope, since TearDown still uses the
    // hardware object.
    hw_->HwConfigFile = nullptr;
}

// ---- corrections fed from the constants ------------------------------------------------------------

class StoredConstants300 : public Calibration300 {
protected:
    CalibrationConstants300& constants()
    {
        return *static_cast<CalibrationConstants300*>(cal_->GetCalibrationConstants());
    }
    // The channel response a correction reports at a tuning (dB; empty without data).
    static std::vector<float> reported(ChannelCorrection& c, double tunedCF, std::int32_t side)
    {
        // The tuning, the LO side and a zero offset are fixed first, so that two corrections can
        // be compared by their data alone. The calls change the correction passed in.
        c.SetTunedCenterFreq(tunedCF);
        c.SetLO1HighSide(side);
        c.SetTuningOffset(0.0);
        Numa::VecReal32 f, m, p;
        EXPECT_EQ(c.GetChannelResponse(f, m, p), 0);
        return std::vector<float>(m.begin(), m.end());
    }
    static double spreadOf(const std::vector<float>& v)
    {
        // For an empty vector both iterators are the end, and the test below returns 0 without
        // reading through them.
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return v.empty() ? 0.0 : static_cast<double>(*hi - *lo);
    }
    // Gain points every 50 MHz, as block 5 holds them.
    static std::vector<double> gainFreqs()
    {
        std::vector<double> f;
        for (double x = 10e6; x < 6.3e9; x += 50e6)
            f.push_back(x);
        return f;
    }
    // Row 0 flat, row 1 rising 0.1 dB a point: which correction got which row shows.
    void storeAll()
    {
        // This changes only the emulator's store. A controller sees the blocks once it loads them,
        // which is why the tests build a new one afterwards.
        auto& emu = emu_->instrument();
        emu.setBlock(2, block2().b);
        emu.setBlock(5, block5(1, rfRows(*hw_), gainFreqs(), hw_->GetGainModel()).b);
        // Row 1 climbs by 0.1 dB over 501 points, 50 dB from end to end, while row 0 stays at
        // zero; swapped rows cannot be mistaken for each other. Points are 100 kHz apart, from 25
        // MHz below the centre to 25 MHz above it.
        const auto byRow = [](std::int32_t r, std::int32_t k) { return r == 0 ? 0.0 : 0.1 * k; };
        emu.setBlock(6, responseBlock(2, 501, 1e9, 1e9 - 25e6, 100e3, 1, byRow).b);
        emu.setBlock(8, responseBlock(2, 501, 2.16e9, 2.16e9 - 25e6, 100e3, 1, byRow).b);
    }
    // Whether an IF normalisation holds a reference: only then does an update make it ready.
    static bool hasReference(IFNormCorrection& n)
    {
        // The grid matches the one written for block 8, 501 points from 2.135 to 2.185 GHz. The
        // probe performs a real update on n, so use it only once the state of n no longer matters.
        Numa::VecReal64 f(501), r(501, 0.0);
        for (std::size_t k = 0; k < 501; ++k)
            f[k] = 2.16e9 - 25e6 + 100e3 * static_cast<double>(k);
        (void)n.Update(f, r, 25.0);
        return n.IsReady();
    }
};

TEST_F(StoredConstants300, CorrectionsAndNormalisationsFollowWhatIsStored)
{
    // Nothing stored: every correction empty and off, no reference rows.
    cal_->InitializeAfterConnect();
    for (int i = 0; i < cCalibration300::kCorrectionCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(cal_->GetCorrection(i).IsCorrectionEnabled());
        EXPECT_FALSE(cal_->GetCorrection(i).GetState().dataPresent);
    }
    EXPECT_FALSE(hasReference(cal_->GetIFNormalization(0)));

    // Block 6 arrives later: loading it reads it; the corrections take it when rebuilt.
    emu_->instrument().setBlock(
        6, responseBlock(2, 501, 1e9, 1e9 - 25e6, 100e3, 1, [](std::int32_t, std::int32_t) { return 0.0; }).b);
    EXPECT_EQ(cal_->LoadIFChanRespCal(), 0);
    EXPECT_TRUE(constants().IFChanResp().IsLoaded());
    // Loading fills the constants only; the corrections keep their old, empty state until they are
    // rebuilt. After that the two IF corrections have data and the LF one still has none, since
    // its block is not stored.
    EXPECT_FALSE(cal_->GetCorrection(0).GetState().dataPresent);
    EXPECT_EQ(cal_->BuildCorrectionsFromConstants(), 0);
    EXPECT_TRUE(cal_->GetCorrection(0).IsCorrectionEnabled());
    EXPECT_TRUE(cal_->GetCorrection(1).GetState().dataPresent);
    EXPECT_FALSE(cal_->GetCorrection(2).GetState().dataPresent);

    // Everything stored and a new controller: its corrections take their rows.
    storeAll();
    // A new controller starts with empty constants, so the corrections checked below can hold
    // nothing left over from the earlier steps.
    cal_ = std::make_unique<cCalibration300>(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
    cal_->InitializeAfterConnect();
    for (int i = 0; i < cCalibration300::kCorrectionCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(cal_->GetCorrection(i).IsCorrectionEnabled());
        const auto st = cal_->GetCorrection(i).GetState();
        EXPECT_TRUE(st.dataPresent);
        EXPECT_EQ(st.mode, i < 2 ? ChannelCorrection::kModeIF : ChannelCorrection::kModeLF);
    }
    // Correction 0 (first IF high) has row 1, correction 1 row 0.
    EXPECT_GT(spreadOf(reported(cal_->GetCorrection(0), 1e9, 1)), 10.0);
    EXPECT_LT(spreadOf(reported(cal_->GetCorrection(1), 1e9, 1)), 0.01);
    // Correction 2 (LF high-gain mode) has LF row 1, correction 3 row 0: each reports what
    // a correction given that row does.
    const Numa::VecReal64 lfFreqs {1e5, 1e6, 10e6};
    // These frequencies and rows have to match what the fixture's block 2 holds, because the
    // comparison is between corrections built from them by hand and those the controller built
    // from the block.
    const Numa::VecReal64 lfRows[2] = {{-10.1, -10.2, -10.3}, {-4.1, -4.2, -4.3}};
    for (const auto& [index, row] : {std::pair {2, 1}, std::pair {3, 0}}) {
        SCOPED_TRACE(index);
        ChannelCorrection given;
        ASSERT_EQ(given.SetResponseData(ChannelCorrection::kModeLF, lfFreqs, lfRows[row], 0.0, 0.0, 1), 0);
        const auto expected = reported(given, 1e6, 1), got = reported(cal_->GetCorrection(index), 1e6, 1);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], expected[k], 1e-4) << k;
    }
    EXPECT_TRUE(hasReference(cal_->GetIFNormalization(0)));
    EXPECT_TRUE(hasReference(cal_->GetIFNormalization(1)));
}

TEST_F(StoredConstants300, PreparationPassesThePathIndexAndTheBandsGainPoints)
{
    constexpr double kCf = 1e9;
    ASSERT_EQ(hw_->SetCenterFreq(kCf, false, -1.0), 0);
    // Without RF path gain constants the gain-slope points are left alone.
    cal_->InitializeAfterConnect();
    // With nothing stored the correction is off, so it is switched on by hand to let the
    // preparation go through it. The last gain point then still has its initial -1.
    cal_->GetCorrection(0).SetCorrectionEnabled(true);
    bool ready = false;
    cal_->PrepareChannelCorrection(&ready);
    EXPECT_EQ(cal_->GetCorrection(0).GetState().gainPointLast, -1);

    storeAll();
    cal_ = std::make_unique<cCalibration300>(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
    cal_->InitializeAfterConnect();
    // A reference to the hardware object's own settings: writing the fields changes what the
    // controller reads without programming the chips.
    KVX_API::RefLevelSettings& gains = *hw_->GetCurrentRefLevelSettings();
    struct Case {
        std::uint8_t inputAtten, preamp, meAmp;
        // Index 0 is the input attenuator alone, 1 no stage at all, 2 the MEAmp alone and 3 both
        // amplifiers. The two remaining rows, the preamplifier alone and all three together, share
        // index 4.
        int path;
    } const cases[] = {{1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 2}, {0, 1, 1, 3}, {0, 1, 0, 4}, {1, 1, 1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        gains.InputAttenEnable = c.inputAtten;
        gains.PreampEnable = c.preamp;
        gains.MEAmpEnable = c.meAmp;
        EXPECT_EQ(cal_->GetGainStateForTraceCorrection(), c.path);
        cal_->PrepareChannelCorrection(&ready);
        ASSERT_TRUE(ready);
        EXPECT_EQ(cal_->GetCorrection(0).GetState().pathIndex, c.path);
    }
    // The fit's points are the gain points inside the band of the centre frequency.
    double low = 0.0, high = 0.0;
    ASSERT_TRUE(constants().RFPathGain().GetBandEdges(kCf, &low, &high));
    ASSERT_LT(low, kCf);
    const auto f = gainFreqs();
    const auto st = cal_->GetCorrection(0).GetState();
    ASSERT_GE(st.gainPointFirst, 0);
    ASSERT_LT(st.gainPointLast, static_cast<std::int32_t>(f.size()));
    ASSERT_LT(st.gainPointFirst, st.gainPointLast);
    // The band includes its lower edge and excludes its upper one. Besides checking the first and
    // last chosen points, the test looks at their neighbours outside the range, so a fit that left
    // out a point of the band would fail too.
    EXPECT_GE(f[static_cast<std::size_t>(st.gainPointFirst)], low);
    EXPECT_LT(f[static_cast<std::size_t>(st.gainPointFirst - 1)], low);
    EXPECT_LT(f[static_cast<std::size_t>(st.gainPointLast)], high);
    EXPECT_GE(f[static_cast<std::size_t>(st.gainPointLast + 1)], high);
}

TEST_F(Calibration300, ExternalGainAndOptionsReachEveryMainCorrection)
{
    cal_->SetExternalGain(6.0);
    EXPECT_EQ(cal_->GetExternalGain(), 6.0);
    cal_->SetChannelCorrectionOption(true);
    cal_->InvalidateChannelCorrections();
    EXPECT_FALSE(cal_->GetUseStoredCorrection());
    cal_->SetUseStoredCorrection(true);
    EXPECT_TRUE(cal_->GetUseStoredCorrection());
    // A second controller takes the process-wide place; the first one's end leaves it.
    auto second = std::make_unique<cCalibration300>(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
    // Construction alone takes the place over, without a call to release the first controller.
    EXPECT_EQ(cCalibration300::Current(), second.get());
    cal_.reset();
    EXPECT_EQ(cCalibration300::Current(), second.get());
    second.reset();
    EXPECT_EQ(cCalibration300::Current(), nullptr);
}

// ---- alignment -----------------------------------------------------------------------------------------

// The alignment on a short record, so that a test measures in milliseconds.
class ShortAlignment : public cCalibration300 {
public:
    using cCalibration300::cCalibration300;
    // Eight blocks of 1121 samples are 8968, which rounds up to a record of 16384, the number of
    // samples the test below provides.
    int blocks = 8;

protected:
    AlignmentPlan alignmentPlan() const override
    {
        // Everything but the block count comes from the real plan, so the frequencies and the bin
        // range stay those of the controller.
        AlignmentPlan p = cCalibration300::alignmentPlan();
        p.setup.blockCount = blocks;
        return p;
    }
};

TEST_F(Calibration300, AlignmentRestoresTheFrontEndOnEveryPath)
{
    // The fixture's controller is released first, leaving the local one as the only controller on
    // this hardware.
    cal_.reset();
    ShortAlignment cal(*context_, dm_, *rf_, *hw_, *ctl_, iq_);
    iq_.samples = tones(16384, {{0.1, 10e6}});
    // These answers stand for the user's settings at the start of the alignment; the last reset
    // checked below has to bring back exactly 1.5 GHz and -20.
    dmCalls().output("GetCenterFreq", 0, 1.5e9);
    dmCalls().output("GetReferenceLevel", 0, -20.0);
    dmCalls().output("GetADCSampleRate", 0, kFs);
    struct Case {
        const char* name;
        std::vector<Status> runs;  // answers of the acquisitions in turn
        Status expected;
        std::size_t measured;
    } const cases[] = {
        {"both measured", {0, 0}, 0, 2},
        {"second measurement fails", {0, 3001}, 3001, 2},
        {"first measurement fails", {3002}, 3002, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dmCalls().clear();
        for (const Status r : c.runs)
            dmCalls().answerOnce("Run", r);
        std::vector<bool> sourceOn;
        // Notes the state of the source at the moment a record is handed out. A failed acquisition
        // hands out none, so the expected length is one less than the number of runs when a case
        // fails.
        iq_.onRecord = [&] { sourceOn.push_back(model_->state().normSource); };
        EXPECT_EQ(cal.RunAlignment(), c.expected);
        EXPECT_EQ(dmCalls().count("Run"), c.measured);
        // Two stops for each run, one before and one after, because every measurement goes through
        // the acquisition tested above.
        EXPECT_EQ(dmCalls().count("Stop"), 2 * c.measured);
        // Normalisation source on for the measurements, off afterwards.
        EXPECT_EQ(sourceOn, std::vector<bool>(c.expected == 0 ? 2 : c.measured - 1, true));
        EXPECT_FALSE(model_->state().normSource);
        // Centre frequency and reference level restored through the cached values.
        const auto calls = dmCalls().calls();
        std::vector<std::vector<std::string>> resets;
        for (const auto& call : calls)
            if (call.name == "ResetCachedValues")
                resets.push_back(call.args);
        using kvx::fakes::formatArg;
        // All three cases expect the same sequence, including those that fail: the steps around
        // the measurements do not depend on their result, and the user's centre frequency comes
        // last.
        EXPECT_EQ(resets,
                  (std::vector<std::vector<std::string>> {{formatArg(10e6), formatArg(-20.0)},
                                                          {formatArg(112e6), formatArg(-20.0)},
                                                          {formatArg(1.5e9), formatArg(-20.0)}}));
        // The measurements ran at the normalisation frequencies.
        std::vector<std::string> tuned;
        for (const auto& call : calls)
            if (call.name == "SetCenterFreqInternal")
                tuned.push_back(call.args[0]);
        // If the first measurement fails, the second frequency is never tuned; the first is 2.16
        // GHz in each case.
        EXPECT_EQ(tuned.size(), c.measured);
        EXPECT_EQ(tuned[0], formatArg(2.16e9));
        EXPECT_EQ(dmCalls().lastArgs("SetCalibrationInProgress"), std::vector<std::string>({"false"}));
    }
    // The callback refers to sourceOn, which ended with the loop, so it is removed before the next
    // run hands out records.
    iq_.onRecord = nullptr;
    EXPECT_EQ(cal.RunAlignment300(), 0);
}

TEST_F(Calibration300, AlignmentFollowsBlock8sPlan)
{
    auto& norm = static_cast<CalibrationConstants300*>(cal_->GetCalibrationConstants())->IFChanRespNorm();
    // A shorter record and a narrower bandwidth; the split band plan's frequencies.
    IFChanRespNormCalibInfo plan = norm.CalibInfo();
    plan.sampleRate = 20e6;
    // Field 5 is the block count. A plan changed this way has to reach the measurement, as the
    // bandwidth and record length checks below confirm.
    plan.values[5] = 4;
    ASSERT_EQ(norm.SetCalibInfo(plan), 0);
    norm.SetSplitBandPlan(true);
    iq_.samples = tones(8192, {{0.1, 10e6}});
    dmCalls().output("GetADCSampleRate", 0, kFs);
    EXPECT_EQ(cal_->RunAlignment(), 0);
    std::vector<std::string> tuned;
    for (const auto& call : dmCalls().calls())
        if (call.name == "SetCenterFreqInternal")
            tuned.push_back(call.args[0]);
    using kvx::fakes::formatArg;
    EXPECT_EQ(tuned, (std::vector<std::string> {formatArg(1.88e9), formatArg(4.2e9)}));
    EXPECT_EQ(dmCalls().lastArgs("SetIQBandwidth"), std::vector<std::string>({formatArg(20e6)}));
    // 4 times 1121 is 4484, rounded up to 8192 ADC samples, of which half are requested as IQ
    // samples.
    EXPECT_EQ(dmCalls().lastArgs("SetIQRecordLength"), std::vector<std::string>({formatArg(4096u)}))
        << "4 blocks of 1121 samples in a record of 8192";

    // Plans the measurement cannot run are refused, the plan in force kept.
    struct Case {
        const char* name;
        int field;  // -1 the bandwidth, else values[field]
        // Held as a double because the bandwidth is one; the other fields are cast to integers.
        // The limits in numbers: a transform of 1121 points has its last usable bin at 560, the
        // plan keeps 501 bins so 502 points are too many, and a million blocks of 1121 samples
        // exceed 2^30, or 1073741824.
        double value;
    } const bad[] = {{"no bandwidth", -1, 0.0}, {"empty blocks", 0, 0},         {"no transform", 1, 1},
                     {"bins reversed", 2, 600}, {"bins past the half", 3, 561}, {"more points than bins", 4, 502},
                     {"no blocks", 5, 0},       {"record past 2^30", 5, 1e6}};
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        // Each bad plan starts from the one in force and differs in a single field, so a refusal
        // can only come from that field.
        IFChanRespNormCalibInfo p = norm.CalibInfo();
        if (c.field < 0)
            p.sampleRate = c.value;
        else
            p.values[c.field] = static_cast<std::int32_t>(c.value);
        EXPECT_EQ(norm.SetCalibInfo(p), 302);
        EXPECT_EQ(norm.CalibInfo().values[5], 4);
        EXPECT_EQ(norm.CalibInfo().bandFreqA, 1.88e9);
    }
}

TEST_F(Calibration300, ResponseRowsKeepTheTuningOffsetAsTunedMinusCentre)
{
    // A centre off the synthesizers' grid: the tuned centre differs from it.
    ASSERT_EQ(hw_->SetCenterFreq(1234567891.0, false, -1.0), 0);
    // Copied before the measurement, so the expected values do not follow later changes to the
    // hardware object's settings.
    const KVX_API::CenterFreqSettings t = *hw_->GetCurrentFreqSettings();
    iq_.samples = tones(4096, {{0.1, 10e6}});
    dmCalls().output("GetADCSampleRate", 0, kFs);
    cCalibration300::IFResponseSetup setup;
    setup.blockCount = 2;
    cCalibration300::IFResponse r;
    ASSERT_EQ(cal_->MeasureIFResponse(1e9, setup, &r), 0);
    // The sign is the reverse of the one preparation gives a correction, which is centre minus
    // tuned. The offset comes from the hardware's tuning, not from the 1 GHz passed to the
    // measurement.
    EXPECT_EQ(r.tuningOffset, t.TunedCenterFreq - t.CenterFreq);
    EXPECT_EQ(r.lo1HighSide, t.LO1HighSide);
}

// ---- IF response processing ------------------------------------------------------------------------

TEST(IFResponse300, BlockSpectraAverageTheKeptBinsFromZeroHertz)
{
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    cCalibration300::IFResponseSetup s;
    s.blockCount = 40;
    // One tone on bin 100 of the 1121-point transform, amplitude 0.5.
    const double hz = 100.0 * kFs / 1121.0;
    // The tone, about 9.991 MHz, completes exactly 100 cycles in each block of 1121 samples. All
    // 40 blocks therefore start at the same phase and the tone falls on one bin.
    const auto v = tones(static_cast<std::size_t>(s.blockLength * s.blockCount), {{0.5, hz}});
    Numa::VecReal32 r(v.size());
    std::copy(v.begin(), v.end(), r.begin());
    std::vector<double> dB;
    cCalibration300::AverageBlockSpectra(r, s, dB);
    ASSERT_EQ(dB.size(), 501u);
    const auto peak = std::max_element(dB.begin(), dB.end()) - dB.begin();
    // The result starts at the first kept bin, so index 0 stands for that bin and not for zero
    // hertz.
    EXPECT_EQ(peak, 100 - s.firstBin);
    // A cosine of amplitude 0.5 splits evenly between positive and negative frequency, leaving
    // 0.25 in this bin, about -12.04 dB.
    EXPECT_NEAR(dB[static_cast<std::size_t>(peak)], Numa::UnitConversion::VoltageRatio2dB(0.25), 0.01);
    // 41 blocks need 45961 samples and the record holds 44840, so the call has to throw instead of
    // reading past the end.
    s.blockCount = 41;
    EXPECT_THROW(cCalibration300::AverageBlockSpectra(r, s, dB), std::invalid_argument);
}

}  // namespace
}  // namespace kvx::family300test
