// The 500/600 calibration measurements and gain-stage normalisations against the
// recording fakes: the CW line's power from scripted ADC records, the record length and
// averaging plan, the acquisition status word, the calibration state of the front end,
// the source headrooms, the IF step sweeps and RF gain points, and their reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/FFT.hpp"
#include "platform/clock.hpp"
#include "platform/notice.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"
#include "tests/fakes/null_usb.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using KVX500_API::cCalibration500;
using KVX_API::Status;
using kvx::fakes::formatArg;

// Sample rate of the synthesised records. 28 MHz is a quarter of it, so an RF-path tone has four
// samples a period, and a record of 8192 samples has bins of 112e6 / 8192 = 13.7 kHz.
constexpr double kAdcRate = 112e6;

// Peak amplitude (full-scale units) of a sine of p dBm at the ADC.
double amplitudeOf(double dBm) { return std::sqrt(0.1 * std::pow(10.0, dBm / 10.0)); }

// The tuning follows SetCenterFreq: below 25 MHz on the LF path.
class TuningDataManager : public kvx::fakes::FakeDataManager {
public:
    using FakeDataManager::SetCenterFreq;
    // Null leaves the tuning alone. The fixture points it at hw.freqSettings, the same struct
    // ToneIQ reads, so a retune made by the calibration itself moves the tone in the next record.
    KVX_API::CenterFreqSettings* tuning = nullptr;
    Status SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF) override
    {
        // The base call comes first so that the call is recorded and its scripted status returned.
        // The tuning below follows even when that status is a failure.
        const Status st = FakeDataManager::SetCenterFreq(cf, donotSwapIQ, digitalIF);
        if (tuning != nullptr) {
            tuning->CenterFreq = cf;
            // The comparison is strict: 25 MHz itself goes to the RF path. Tests that need another
            // pairing of path and frequency set it with tune().
            tuning->LFPath = cf < 25e6 ? 1 : 0;
        }
        return st;
    }
};

// ADC records holding one sine where the tuning puts the line: at the centre frequency
// on the LF path, at the 28 MHz digital IF on the RF path. Amplitudes are scripted per
// record, then `amplitude`.
class ToneIQ : public kvx::fakes::FakeIQConsumer {
public:
    // Keeps a reference, not a copy, so the settings must outlive this object and a change to them
    // takes effect at the next record.
    explicit ToneIQ(const KVX_API::CenterFreqSettings& t) : tuning(t) {}
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) override
    {
        // The base answers the status and fills the scripted outputs, such as the time stamp. Its
        // samples are then overwritten by the tone, which does not apply scale.
        const Status st = FakeIQConsumer::GetADCData(out, count, scale, firstTimestamp);
        double a = amplitude;
        if (!amplitudes.empty()) {
            a = amplitudes.front();
            amplitudes.pop_front();
        }
        // The LF path samples the line directly, so the tone follows the centre frequency. On the
        // RF path it stays at 28 MHz whatever the tuning.
        const double f = tuning.LFPath ? tuning.CenterFreq : 28e6;
        out.Resize(static_cast<std::size_t>(count));
        // The phase starts at zero in each record, so records of the same amplitude and tuning are
        // identical and averaging them must not move the level.
        for (int i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] =
                static_cast<float>(a * std::cos(2.0 * std::numbers::pi * f * static_cast<double>(i) / kAdcRate));
        // Counts records generated, the first one of a reading included. Tests reset it before a
        // reading to see how many records that reading took.
        ++records;
        return st;
    }
    const KVX_API::CenterFreqSettings& tuning;
    std::deque<double> amplitudes;
    // Full scale, which is +10 dBm on the scale of amplitudeOf: sqrt(0.1 * 10^(10/10)) = 1.0.
    double amplitude = 1.0;
    int records = 0;
};

// The peak-power reading scripted where a test needs exact levels; the normalisation
// sources recorded.
class ScriptedCal : public cCalibration500 {
public:
    using cCalibration500::cCalibration500;
    struct Reading {
        Status status;
        float dBm;
    };
    std::function<Reading(int call)> peak;  // empty: measured from the records
    // Index handed to the script, starting at 0. It advances only while a script is set, so a test
    // must reset it before a sweep if the index is to equal the position of the setting.
    int peakCalls = 0;
    std::vector<int> sources;

    Status CalGP_GetAdcPeakPower(float* dBm) override
    {
        if (!peak)
            return cCalibration500::CalGP_GetAdcPeakPower(dBm);
        // The level is written even with a failing status, so the code under test has to decide by
        // the status and not by the value.
        const Reading r = peak(peakCalls++);
        *dBm = r.dBm;
        return r.status;
    }
    Status SelectNormalizationSource(int mode) override
    {
        // Noted before the real selection runs, so the list shows the requested order even if a
        // selection fails.
        sources.push_back(mode);
        return cCalibration500::SelectNormalizationSource(mode);
    }
};

// Reads 38.5, unlike the 41.25 scripted for GetDeviceTemperature, so the 38.50 degC in the report
// texts shows that they take the RF sensor's temperature.
class FixedTemp : public KVX_API::iTempSense {
public:
    double GetTemperature() override { return 38.5; }
};

// Runs the real calibration class on fakes. The data manager, the tone source and the RF control
// share one tuning through hw.freqSettings, and the scripted part is limited to the peak reading
// and the recording of source selections.
class CalMeasure500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR | KVX_API::LOG_EVENT | KVX_API::LOG_CAL_DETAIL);
        KVX_API::GLOGGER().resetLog();
        // The calibration constants hold process-wide state, and tests may share a process.
        // Without a reset here and in TearDown, constants enabled by one test would change
        // readings in another, for example the 14 dB IF attenuator offset.
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
        dm.UseFlashFolders(root_.path() / "flash");
        dm.tuning = &hw.freqSettings;
        dm.recorder().answer<double>("GetDeviceTemperature", 41.25);
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        dm.recorder().answer<const char*>("GetErrorString", "some error");
        // Sets output argument 1 of the wait, counted from 0, to ready. A test that scripts false
        // here gets errorDataNotReady.
        dm.recorder().output<bool>("WaitForIQDataReady", 1, true);
        // The calibration reaches the front-end parts through these getters, so they are scripted
        // before cal is built below.
        hw.recorder().answer<KVX_API::RFControlBase*>("GetRFControl", &rf);
        rf.recorder().answer<KVX_API::iAttenuator*>("GetRFAttenuator", &rfAtten);
        rf.recorder().answer<KVX_API::iAttenuator*>("GetRF1dBAttenuator", &rf1dB);
        rf.recorder().answer<KVX_API::iGain*>("GetIFGain", &ifVga);
        rf.recorder().answer<KVX_API::iAttenuator*>("GetIFAttenuator", &ifAtten);
        rf.recorder().answer<KVX_API::iTempSense*>("GetTempSensor", &temp);
        hw.freqSettings.CenterFreq = 1e9;
        // The hook captures this fixture. The previous hook is kept so that TearDown can put it
        // back before notices is destroyed.
        previousHook_ = kvx::platform::setUserNoticeHook(
            [this](std::string_view caption, std::string_view text) { notices.emplace_back(caption, text); });
        cal = std::make_unique<ScriptedCal>(context, dm, rf, hw, usb, iq);
    }
    void TearDown() override
    {
        // Goes first: the object is built on the fakes and the constants, so it must be gone
        // before the process-wide state is reset, and a notice raised while it is destroyed still
        // finds the hook in place.
        cal.reset();
        kvx::platform::setUserNoticeHook(previousHook_);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
    }

    // Writes the settings directly, without a recorded SetCenterFreq. Path and frequency are
    // independent here, which allows pairs such as 20 MHz on the RF path that SetCenterFreq would
    // not produce.
    void tune(bool lf, double cf)
    {
        hw.freqSettings.LFPath = lf ? 1 : 0;
        hw.freqSettings.CenterFreq = cf;
    }
    static int logCount(const std::string& needle) { return kvx::test::logCount(needle); }
    // First argument of the latest call, as text. Numeric expectations go through formatArg so
    // that both sides are written the same way.
    std::string lastArg(const char* name) { return rf.recorder().lastArgs(name).at(0); }
    // Level of the internal source at a gain point: by the tuned point and the
    // preamplifier (off 10 MHz -12.5, off 112 MHz -2.25, on 8.0 and 18.25 dBm).
    float pointLevel()
    {
        // The count is checked first because before the first SetPreampEnable there is no argument
        // to read; the preamplifier then counts as off.
        const bool preamp = rf.recorder().count("SetPreampEnable") > 0 && lastArg("SetPreampEnable") == "true";
        // 50 MHz merely separates the two gain points. With the preamplifier on, 10 MHz gives
        // -12.5 + 20.5 = 8.0 and 112 MHz gives -2.25 + 20.5 = 18.25.
        return (hw.freqSettings.CenterFreq > 50e6 ? -2.25f : -12.5f) + (preamp ? 20.5f : 0.0f);
    }
    KVX500_API::CalibrationConstants500& constants() { return cal->Constants(); }

    kvx::test::ScopedRoot root_;
    // Declaration order matters from here to cal: hw is built from dm, the attenuators and the
    // gain from rf's recorder, iq from hw.freqSettings and context from rf. Each must be declared
    // after what it refers to.
    TuningDataManager dm;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeHW hw {dm};
    // The parts write into rf's recorder under their own prefix, so one list shows the order of
    // writes across the switches, attenuators and gain.
    kvx::fakes::FakeAttenuator rfAtten {rf.recorder(), "RFAtten"};
    kvx::fakes::FakeAttenuator rf1dB {rf.recorder(), "RF1dB"};
    kvx::fakes::FakeGain ifVga {rf.recorder(), "IFVGA"};
    kvx::fakes::FakeAttenuator ifAtten {rf.recorder(), "IFAtten"};
    FixedTemp temp;
    kvx::fakes::NullUSB500 usb;
    ToneIQ iq {hw.freqSettings};
    KVX500_API::FamilyContext500 context {rf};
    std::unique_ptr<ScriptedCal> cal;
    std::vector<std::pair<std::string, std::string>> notices;

private:
    kvx::platform::NoticeHook previousHook_;
};

// ---- calibration measurements -----------------------------------------------------------------

TEST_F(CalMeasure500, AFullScaleLineReadsTenDBmOnEitherPath)
{
    // The three rows put the tone in different places of the spectrum; the same full-scale
    // amplitude must read 10 dBm in each.
    const struct {
        const char* what;
        bool lf;
        double cf;
    } cases[] = {
        {"RF path, line at the 28 MHz IF", false, 1e9},
        {"LF path, 10 MHz", true, 10e6},
        {"LF path, 1 MHz", true, 1e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tune(c.lf, c.cf);
        iq.records = 0;
        float p = 0.0f;
        EXPECT_EQ(cal->CalGP_GetAdcPeakPower(&p), noError);
        EXPECT_NEAR(p, 10.0, 0.05);
        EXPECT_EQ(iq.records, 1);
        float n = 0.0f;
        EXPECT_EQ(cal->CalGP_GetNormalizedAdcPeakPower(&n), noError);
        // The expectation is built from the constants' own normalisation, so the test holds
        // whatever value the default constants give.
        EXPECT_NEAR(n, p + constants().GetPathGainNormalization(), 0.01);
    }
    EXPECT_EQ(cal->CalGP_GetAdcPeakPower(nullptr), errorParameter);
    EXPECT_EQ(cal->CalGP_GetNormalizedAdcPeakPower(nullptr), errorParameter);
}

TEST_F(CalMeasure500, SampleCountIsAPowerOfTwoAndTheIQRecordHalfOfIt)
{
    // Row order matters: a rejected request must leave the earlier count, so the row asking for 1
    // still sees 8192 and the row asking for 0x80000000 still sees 2. Accepted requests round up,
    // 8000 to 8192 and 32000 to 32768. Two is accepted because its half is still a whole IQ
    // sample.
    const struct {
        std::uint32_t asked;
        Status status;
        std::uint32_t samples;
        const char* iqLength;  // null: not set
    } cases[] = {
        {8000, noError, 8192, "4096"},
        {1, errorParameter, 8192, nullptr},
        {2, noError, 2, "1"},
        {0x80000000u, errorParameter, 2, nullptr},
        {32000, noError, 32768, "16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // Clearing for each row makes the zero count below mean that this rejected request did not
        // touch the IQ record length.
        dm.recorder().clear();
        EXPECT_EQ(cal->CalGP_SetAdcSampleCount(c.asked), c.status);
        EXPECT_EQ(cal->GetAdcSampleCount(), c.samples);
        if (c.iqLength != nullptr) {
            EXPECT_EQ(dm.recorder().lastArgs("SetIQRecordLength").at(0), c.iqLength);
        } else {
            EXPECT_EQ(dm.recorder().count("SetIQRecordLength"), 0u);
        }
    }
    EXPECT_EQ(cal->CalGP_SetPathSelectMode(0), errorParameter);
    EXPECT_EQ(cal->CalGP_SetPathSelectMode(4), errorParameter);
    EXPECT_EQ(cal->CalGP_SetPathSelectMode(3), noError);
    EXPECT_EQ(hw.recorder().lastArgs("SetPathSelectMode").at(0), "3");
}

TEST_F(CalMeasure500, WeakLinesAreAveragedOverMoreRecords)
{
    // The number of records doubles for each further 10 dB the first reading lies below -10 dBm:
    // -9.9 takes 1, -15 takes 2, -25 takes 4, up to 32 at -55.
    const struct {
        double firstdBm;
        int records;
    } cases[] = {{-5.0, 1}, {-9.9, 1}, {-15.0, 2}, {-25.0, 4}, {-35.0, 8}, {-45.0, 16}, {-55.0, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstdBm);
        // For -55 dBm this is sqrt(0.1 * 10^-5.5), about 0.00056 of full scale.
        iq.amplitude = amplitudeOf(c.firstdBm);
        iq.records = 0;
        float p = 0.0f;
        EXPECT_EQ(cal->CalGP_GetAdcPeakPower(&p), noError);
        EXPECT_EQ(iq.records, c.records);
        // Identical records must average to the level of a single one, so the tolerance does not
        // grow with the number of records.
        EXPECT_NEAR(p, c.firstdBm, 0.05);
    }
}

TEST_F(CalMeasure500, StatusWordGivesOverrangeAndUnlockWithNoticesOnlyOnRequest)
{
    // Bit 0 is the overrange; bits 1 and 2 are unlocks; bit 11 is an unlock only with LO type 1.
    // An unlock is logged without any option, whereas an overrange is logged only with its pause
    // option. The pause options also raise the notice. 0x0005 carries bits 0 and 2, and the
    // overrange is the one reported.
    const struct {
        const char* what;
        std::uint16_t word;
        std::int32_t loType;
        std::uint64_t options;
        Status status;
        int logLines;
        const char* notice;  // null: none
    } cases[] = {
        {"clean record", 0x0000, 0, 0, noError, 0, nullptr},
        {"overrange, quiet", 0x0001, 0, 0, errorADCOverrange, 0, nullptr},
        {"overrange paused", 0x0001, 0, KVX_API::OPT_PAUSE_ADC_OVERRANGE, errorADCOverrange, 1,
         "ADC Overrange detected."},
        {"overrange wins over unlock", 0x0005, 0, 0, errorADCOverrange, 0, nullptr},
        {"LO unlock", 0x0004, 0, 0, errorOscUnlock, 1, nullptr},
        {"LO unlock paused", 0x0002, 0, KVX_API::OPT_PAUSE_OSC_UNLOCK, errorOscUnlock, 1,
         "Oscillator Unlock detected."},
        {"bit 11, LO type 1", 0x0800, 1, 0, errorOscUnlock, 1, nullptr},
        {"bit 11, other LO", 0x0800, 0, 0, noError, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVX_API::GLOGGER().resetLog();
        KVX_API::GLOGGER().setCurrentOptionMask(c.options);
        notices.clear();
        iq.header.statusWord = c.word;
        hw.capabilities.LOType = c.loType;
        // The list of Stop and Run calls below must hold those of this one acquisition only.
        dm.recorder().clear();
        Numa::VecReal32 record;
        EXPECT_EQ(cal->CalGP_AcquireADcData(record), c.status);
        // The status word decides the returned code but does not withhold the samples: the record
        // has its full length on an overrange or unlock too.
        EXPECT_EQ(record.GetSize(), cal->GetAdcSampleCount());
        EXPECT_EQ(logCount("CalGP_AcquireADcData(pts="), c.logLines);
        // An assertion, because notices[0] is read next.
        ASSERT_EQ(notices.size(), c.notice != nullptr ? 1u : 0u);
        if (c.notice != nullptr) {
            EXPECT_EQ(notices[0].first, "Error");
            EXPECT_EQ(notices[0].second, c.notice);
        }
        // Stopped before the run (no frame of earlier settings reaches the record), and never
        // left running.
        std::vector<std::string> runs;
        for (const std::string& n : dm.recorder().names())
            if (n == "Stop" || n == "Run")
                runs.push_back(n);
        EXPECT_EQ(runs, (std::vector<std::string> {"Stop", "Run", "Stop"}));

        // The time-stamped form decides alike, silently, and hands the stamp out.
        KVX_API::GLOGGER().resetLog();
        notices.clear();
        // Argument 3, counted from 0, is firstTimestamp in GetADCData; the base call inside ToneIQ
        // fills it.
        iq.recorder().output<std::uint64_t>("GetADCData", 3, 0x1234'5678'9ABCull);
        std::uint64_t stamp = 0;
        EXPECT_EQ(cal->CalGP_AcquireADcDataTimestamped(record, &stamp), c.status);
        EXPECT_EQ(stamp, 0x1234'5678'9ABCull);
        // This needle is shorter than the one above so that it would also match lines carrying the
        // time-stamped method's longer name.
        EXPECT_EQ(logCount("CalGP_AcquireADcData"), 0);
        EXPECT_TRUE(notices.empty());
    }
}

TEST_F(CalMeasure500, NotReadyAndRunFailuresStopTheInstrumentAndAnswerTheirCode)
{
    // Stays in force until it is scripted again, unlike answerOnce, so it is set back to ready
    // before the run failure is tried.
    dm.recorder().output<bool>("WaitForIQDataReady", 1, false);
    Numa::VecReal32 record;
    EXPECT_EQ(cal->CalGP_AcquireADcData(record), errorDataNotReady);
    dm.recorder().output<bool>("WaitForIQDataReady", 1, true);
    dm.recorder().answerOnce<Status>("Run", errorRegisterIO);
    EXPECT_EQ(cal->CalGP_AcquireADcData(record), errorRegisterIO);
    // Two acquisitions with two stops each, one before the run and one after it. The second stop
    // is made even when the data never became ready or Run itself failed.
    EXPECT_EQ(dm.recorder().count("Stop"), 4u);
}

TEST_F(CalMeasure500, BelowTwentyFiveMHzOnTheRFPathTheIFAttenuatorOffsetIsAdded)
{
    // Without valid IF attenuator constants the 31 dB setting counts 14 dB below 17 dB.
    const struct {
        // The offset is 31 - 17 = 14 dB and belongs to the RF path at 25 MHz and below; the row at
        // exactly 25 MHz fixes that edge as included. The LF path at 20 MHz gets none, so the path
        // matters as well as the frequency.
        bool lf;
        double cf;
        double offset;
    } cases[] = {{false, 20e6, 14.0}, {false, 25e6, 14.0}, {false, 30e6, 0.0}, {true, 20e6, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cf);
        tune(c.lf, c.cf);
        float p = 0.0f;
        EXPECT_EQ(cal->CalGP_GetAdcPeakPower(&p), noError);
        // With the offset, a full-scale line reads 10 + 14 = 24 dBm.
        EXPECT_NEAR(p, 10.0 + c.offset, 0.05);
    }
}

TEST_F(CalMeasure500, LFWindowsNarrowerThanABinOrOutsideTheSpectrumGiveDefinedValues)
{
    // At 8192 samples a bin is 13.7 kHz: the 4 kHz window below 400 kHz holds no whole
    // bin, and below 2 kHz it starts before 0 Hz.
    const struct {
        // Half the sample rate is 56 MHz, so the window at 55.99 MHz touches the end of the
        // spectrum and the one at 80 MHz lies beyond it. Those rows, and the ones near 0 Hz, ask
        // only for a finite value.
        double cf;
        bool nearTen;
    } cases[] = {{100e3, true}, {390e3, true}, {1e3, false}, {0.0, false}, {55.99e6, false}, {80e6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cf);
        tune(true, c.cf);
        float p = 0.0f;
        EXPECT_EQ(cal->CalGP_GetAdcPeakPower(&p), noError);
        // Guards against an empty window: the logarithm of zero power would be minus infinity and
        // a mean over no bins NaN.
        EXPECT_TRUE(std::isfinite(p));
        if (c.nearTen) {
            EXPECT_NEAR(p, 10.0, 0.1);
        }
    }
    // A failed first acquisition leaves no samples: the failure stands, the value is the
    // no-reading level, and no further acquisition is made.
    const struct {
        // The RF row shows that the attenuator offset is added to the no-reading level too: -999 +
        // 14 = -985.
        bool lf;
        double cf;
        float value;
    } failed[] = {{true, 1e3, -999.0f}, {false, 20e6, -985.0f}};
    for (const auto& c : failed) {
        SCOPED_TRACE(c.cf);
        tune(c.lf, c.cf);
        dm.recorder().clear();
        // Only the first run fails. A second attempt would succeed and hide the failure, which the
        // count of one run below rules out.
        dm.recorder().answerOnce<Status>("Run", errorRegisterIO);
        float p = 0.0f;
        EXPECT_EQ(cal->CalGP_GetAdcPeakPower(&p), errorRegisterIO);
        EXPECT_FLOAT_EQ(p, c.value);
        EXPECT_EQ(dm.recorder().count("Run"), 1u);
    }
}

TEST_F(CalMeasure500, PowerAndRangeOfOneRecord)
{
    iq.amplitude = 0.5;
    // Deliberately at odds with the tone: amplitude 0.5 would be about 4 dBm. Reading -3.25 shows
    // that this power comes from the IQ consumer and is not computed from the samples.
    iq.powerdBm = -3.25;
    float p = 0.0f;
    std::int32_t hi = 0, lo = 0;
    EXPECT_EQ(cal->CalGP_GetAdcPowerAndRange(&p, &hi, &lo), noError);
    EXPECT_FLOAT_EQ(p, -3.25f);
    // Half of a 16-bit full scale, 0.5 * 32767 = 16383.5; the tolerance of one count covers the
    // rounding.
    EXPECT_NEAR(hi, 16383, 1);
    EXPECT_NEAR(lo, -16383, 1);
    // The power reading goes through the same status check as the peak reading, so an overrange
    // fails it too.
    iq.header.statusWord = 0x0001;
    EXPECT_EQ(cal->CalGP_GetAdcPower(&p), errorADCOverrange);
    EXPECT_EQ(cal->CalGP_GetAdcPowerAndRange(nullptr, &hi, &lo), errorParameter);
}

TEST_F(CalMeasure500, AlignmentValuesShareTheProcessTable)
{
    EXPECT_EQ(cal->SetAlignmentValue(112e6, -21.5f), noError);
    float v = 0.0f;
    EXPECT_EQ(cal->GetAlignmentValue(112e6, &v), noError);
    EXPECT_FLOAT_EQ(v, -21.5f);
    EXPECT_EQ(cal->GetAlignmentValue(112e6, nullptr), errorParameter);
    // Ten entries in all, one of them 112 MHz's.
    Status st = noError;
    int stored = 0;
    // The keys 1 to 10 MHz are all new beside 112 MHz. With one of ten places taken, at most nine
    // fit and the tenth must fail.
    for (int i = 1; i <= 10 && st == noError; ++i)
        if ((st = cal->SetAlignmentValue(1e6 * i, 1.0f)) == noError)
            ++stored;
    EXPECT_EQ(st, errorFailed) << "table full";
    // An upper bound instead of exactly nine, which leaves room for entries the table may already
    // hold.
    EXPECT_LE(stored, 9);
    // A full table refuses the new frequency and does not evict an old one.
    EXPECT_EQ(cal->GetAlignmentValue(112e6, &v), noError);
    EXPECT_FLOAT_EQ(v, -21.5f);
}

TEST_F(CalMeasure500, SetupWritesTheFrontEndInOrderWithTheIFOverrides)
{
    tune(false, 1e9);
    rf.recorder().clear();
    EXPECT_EQ(cal->SetupHwForCalibration(40e6, 8000, true, true, false, true, 10.0, 5.0, 6.0, false), noError);
    std::vector<std::string> writes;
    // Keeps the writes: switches start with "Set" and the attenuators and gain carry ".Set" after
    // their prefix. Getter calls are dropped, so extra lookups do not break the expected order.
    for (const std::string& n : rf.recorder().names())
        if (n.rfind("Set", 0) == 0 || n.find(".Set") != std::string::npos)
            writes.push_back(n);
    EXPECT_EQ(writes, (std::vector<std::string> {"SetMFC10dBEnable", "Set20dBAttenSelect", "SetPreampSelect",
                                                 "SetPreampEnable", "SetMFC20dBThruPreampPath", "SetMEAmpSelect",
                                                 "SetMEAmpEnable", "RFAtten.SetAttenuation", "RF1dB.SetAttenuation",
                                                 "IFVGA.SetGain", "IFAtten.SetAttenuation"}));
    EXPECT_EQ(lastArg("SetMFC20dBThruPreampPath"), "2");
    EXPECT_EQ(lastArg("RF1dB.SetAttenuation"), formatArg(10.0));
    // The 8000 asked for passes through the same rounding as CalGP_SetAdcSampleCount.
    EXPECT_EQ(cal->GetAdcSampleCount(), 8192u);
    EXPECT_EQ(dm.recorder().lastArgs("SetTriggerMode").at(0), "0");
    EXPECT_EQ(dm.recorder().lastArgs("SetTriggerPositionPercent").at(0), formatArg(50.0));

    // Each row asks for a gain of 5 and an attenuation of 6. On the RF path both are used; at 20
    // MHz the attenuation alone becomes 31; on the LF path, tuned or forced, the pair becomes
    // -11.5 and 31. SetMEAmpSelect turns true only through the forcing argument, not through an LF
    // tuning.
    const struct {
        const char* what;
        bool lf;
        double cf;
        bool forceLF;
        double vga;
        double atten;
        const char* meSelect;
    } cases[] = {
        {"RF path", false, 1e9, false, 5.0, 6.0, "false"},
        {"RF path at 20 MHz", false, 20e6, false, 5.0, 31.0, "false"},
        {"LF path", true, 10e6, false, -11.5, 31.0, "false"},
        {"forced LF", false, 1e9, true, -11.5, 31.0, "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tune(c.lf, c.cf);
        EXPECT_EQ(cal->SetupHwForCalibration(40e6, 8000, false, false, true, false, 0.0, 5.0, 6.0, c.forceLF), noError);
        EXPECT_EQ(lastArg("IFVGA.SetGain"), formatArg(c.vga));
        EXPECT_EQ(lastArg("IFAtten.SetAttenuation"), formatArg(c.atten));
        EXPECT_EQ(lastArg("SetMEAmpSelect"), c.meSelect);
        EXPECT_EQ(lastArg("SetMFC20dBThruPreampPath"), "0") << "preamplifier on";
    }
    // A bandwidth that is refused ends the setup with its code before the IF gain is written.
    dm.recorder().answerOnce<Status>("SetIQBandwidth", errorParameter);
    rf.recorder().clear();
    EXPECT_EQ(cal->SetupHwForCalibration(-1.0, 8000, false, false, false, false, 0, 0, 0, false), errorParameter);
    EXPECT_EQ(rf.recorder().count("IFVGA.SetGain"), 0u);
}

TEST_F(CalMeasure500, CWHeadroomAtTenMHzRunsOnTheLFPathWhateverItAskedFor)
{
    double h = 0.0;
    // The measurement tunes through the data manager, which sets the LF path for 10 MHz. The tone
    // then sits at 10 MHz and the LF overrides checked below apply.
    EXPECT_EQ(cal->MeasureCWHeadroom(10e6, 40e6, 8000, 1, 20.0, &h), noError);
    EXPECT_EQ(dm.recorder().lastArgs("SetCenterFreq").at(0), formatArg(10e6));
    EXPECT_EQ(lastArg("IFVGA.SetGain"), formatArg(-11.5));
    EXPECT_EQ(lastArg("IFAtten.SetAttenuation"), formatArg(31.0));
    EXPECT_EQ(lastArg("SetMEAmpSelect"), "true");
    // Full scale 10 dBm, less the reading of 10 dBm, less the 20 dB passed in: -20 dB.
    EXPECT_NEAR(h, 10.0 - 10.0 - 20.0, 0.05);
}

TEST_F(CalMeasure500, HeadroomAboveFiftyDecibelsIsAnErrorAndAFailedReadingStoresNothing)
{
    // headroom = 10 dBm - reading - 20 dB.
    const struct {
        // A reading of -60 gives 10 + 60 - 20 = 50, which still passes; -60.01 gives 50.01 and the
        // error. A headroom over the limit is stored all the same, while a failed reading leaves
        // the old value. When both readings fail, the RF path's code is returned.
        const char* what;
        ScriptedCal::Reading rf;
        ScriptedCal::Reading lf;
        Status status;
        double rfStored;  // NaN: unchanged
        double lfStored;
    } cases[] = {
        {"both at the limit", {noError, -60.0f}, {noError, -60.0f}, noError, 50.0, 50.0},
        {"RF just above", {noError, -60.01f}, {noError, -40.0f}, error112MHzAlignmentSignalLevelTooLow, 50.01, 30.0},
        {"LF just above", {noError, -40.0f}, {noError, -60.01f}, error10MHzAlignmentSignalLevelTooLow, 30.0, 50.01},
        {"RF reading fails", {errorADCOverrange, -1.0f}, {noError, -45.0f}, errorADCOverrange, NAN, 35.0},
        {"both fail", {errorDataNotReady, 0.0f}, {errorOscUnlock, 0.0f}, errorDataNotReady, NAN, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two distinct markers, so that an unchanged value or a mix-up of the paths can be told
        // from a measured one.
        constants().SetRFPathHeadroom(7.0);
        constants().SetLFPathHeadroom(8.0);
        // The RF path is measured first, so call 0 is its reading and the next call is the LF one.
        cal->peak = [&](int call) { return call == 0 ? c.rf : c.lf; };
        cal->peakCalls = 0;
        cal->sources.clear();
        dm.recorder().clear();
        EXPECT_EQ(cal->MeasureADCHeadroom(), c.status);
        EXPECT_NEAR(constants().GetPathHeadroom(false), std::isnan(c.rfStored) ? 7.0 : c.rfStored, 1e-3);
        EXPECT_NEAR(constants().GetPathHeadroom(true), std::isnan(c.lfStored) ? 8.0 : c.lfStored, 1e-3);
        // RF source, LF source, then none. The LF measurement and the return to the normal signal
        // path follow even when the RF reading has failed.
        EXPECT_EQ(cal->sources, (std::vector<int> {2, 1, 0}));
        EXPECT_EQ(dm.recorder().lastArgs("SetCalibrationInProgress").at(0), "false");
    }
}

// ---- IF gain-stage and RF gain normalisations ----------------------------------------------------

TEST_F(CalMeasure500, IFSweepsTakeTheirRFAttenuationFromTheRFPathHeadroom)
{
    cal->peak = [](int) { return ScriptedCal::Reading {noError, -10.0f}; };
    // With 4 dB of headroom the VGA sweep gets 8 dB and the attenuator sweep 17 dB. The other rows
    // hold the ends of the attenuator's range: large headroom stops at 0 and a strongly negative
    // one at 31.
    const struct {
        double headroom;
        double vgaSweep;
        double attenSweep;
    } cases[] = {{4.0, 8.0, 17.0}, {25.0, 0.0, 0.0}, {-30.0, 31.0, 31.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headroom);
        constants().SetRFPathHeadroom(c.headroom);
        Numa::VecReal32 v;
        rf.recorder().clear();
        EXPECT_EQ(cal->MeasureIFVgaSteps(v), noError);
        EXPECT_EQ(lastArg("RFAtten.SetAttenuation"), formatArg(c.vgaSweep));
        // One write for each setting from -11 to 20, so no setting is skipped or written twice.
        EXPECT_EQ(rf.recorder().count("IFVGA.SetGain"), 32u);
        EXPECT_EQ(lastArg("IFVGA.SetGain"), formatArg(20.0));
        EXPECT_EQ(lastArg("IFAtten.SetAttenuation"), formatArg(17.0)) << "held during the VGA sweep";
        // The counts and last arguments of the VGA sweep must not leak into the checks of the
        // attenuator sweep.
        rf.recorder().clear();
        EXPECT_EQ(cal->MeasureIFAttenSteps(v), noError);
        EXPECT_EQ(lastArg("RFAtten.SetAttenuation"), formatArg(c.attenSweep));
        EXPECT_EQ(lastArg("IFAtten.SetAttenuation"), formatArg(31.0));
        EXPECT_EQ(lastArg("IFVGA.SetGain"), formatArg(12.0)) << "held during the attenuator sweep";
    }
    EXPECT_EQ(dm.recorder().lastArgs("SetCenterFreq").at(0), formatArg(112e6));
}

TEST_F(CalMeasure500, AFailedSettingIsMarkedTheSweepGoesOnAndNothingIsHandedOver)
{
    const struct {
        const char* what;
        bool vga;
        float offset;
    } cases[] = {{"IF VGA", true, 7.0f}, {"IF attenuator", false, 14.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the whole normalisation on readings that rise 0.5 dB a call, with call 5 failing on
        // request.
        const auto step = [&](bool fail) {
            cal->peakCalls = 0;
            // Captures fail by value: the script stays in cal->peak after step has returned and
            // its parameter is gone.
            cal->peak = [fail](int call) {
                return fail && call == 5 ? ScriptedCal::Reading {errorADCOverrange, 0.0f}
                                         : ScriptedCal::Reading {noError, -20.0f + 0.5f * static_cast<float>(call)};
            };
            return c.vga ? cal->CalRFSPIFVgaNorm_Normalize() : cal->CalRFSPIFAttenNorm_Normalize();
        };
        // The casts give both branches of the conditional the same type, so one IsEnabled check
        // serves both constants.
        auto& constant = c.vga ? static_cast<KVX500_API::CalibConstantBase&>(*constants().GetRFPathIFVGA())
                               : static_cast<KVX500_API::CalibConstantBase&>(*constants().GetRFPathIFAtten());
        EXPECT_EQ(step(true), errorADCOverrange);
        EXPECT_EQ(cal->peakCalls, 32) << "every setting measured";
        // A sweep with one failed setting must not enable the constant, although the other 31
        // readings were good.
        EXPECT_FALSE(constant.IsEnabled());

        // The values themselves: the failed one at -999 less the offset.
        Numa::VecReal32 v;
        cal->peakCalls = 0;
        cal->peak = [](int call) {
            return call == 5 ? ScriptedCal::Reading {errorADCOverrange, 0.0f} : ScriptedCal::Reading {noError, -20.0f};
        };
        EXPECT_EQ(c.vga ? cal->MeasureIFVgaSteps(v) : cal->MeasureIFAttenSteps(v), errorADCOverrange);
        ASSERT_EQ(v.GetSize(), 32u);
        // For the VGA -999 - 7 = -1006, for the attenuator -999 - 14 = -1013. The neighbour at
        // index 6 shows that the sweep recovers at once.
        EXPECT_FLOAT_EQ(v[5], -999.0f - c.offset);
        EXPECT_FLOAT_EQ(v[6], -20.0f - c.offset);

        EXPECT_EQ(step(false), noError);
        EXPECT_TRUE(constant.IsEnabled());
        std::int32_t n = 0;
        // GetNormData hands out an array that the caller owns, hence the delete[] at the end of
        // the loop.
        float* levels = nullptr;
        ASSERT_EQ(c.vga ? constants().GetRFPathIFVGA()->GetNormData(&n, &levels)
                        : constants().GetRFPathIFAtten()->GetNormData(&n, &levels),
                  noError);
        ASSERT_EQ(n, 32);
        // The last reading is -20 + 15.5 = -4.5, which leaves -11.5 after the VGA's offset and
        // -18.5 after the attenuator's.
        EXPECT_FLOAT_EQ(levels[31], -20.0f + 0.5f * 31 - c.offset);
        delete[] levels;
    }
}

TEST_F(CalMeasure500, GainPointsUseTheirSourcesAndAFailedRowIsKept)
{
    // The match has a tolerance below 1 Hz: 0.7 Hz off still finds its source, 1 Hz off does not.
    // NaN gets 0, no source.
    const struct {
        double freq;
        int source;
    } sources[] = {{10e6, 1}, {112e6, 2}, {50e6, 0}, {10e6 + 0.7, 1}, {112e6 - 1.0, 0}, {NAN, 0}};
    for (const auto& s : sources)
        EXPECT_EQ(cCalibration500::NormalizationSourceFor(s.freq), s.source) << s.freq;

    auto& gain = *constants().GetRFPathGainNorm();
    // Selects the row by the preamplifier state, which stays set afterwards, and copies it. The
    // pointer from GetNormRow is not freed here, and the copy lets the rows be compared before and
    // after the measurement.
    const auto row = [&](bool preamp) {
        (void)gain.SetPreampState(preamp);
        std::int32_t n = 0;
        const float* v = nullptr;
        EXPECT_EQ(gain.GetNormRow(&n, &v), noError);
        return std::vector<float>(v, v + n);
    };
    const std::vector<float> offBefore = row(false);
    // The first reading (preamplifier off, 10 MHz) fails.
    cal->peak = [this](int call) {
        return call == 0 ? ScriptedCal::Reading {errorOscUnlock, 0.0f} : ScriptedCal::Reading {noError, pointLevel()};
    };
    EXPECT_EQ(cal->CalRFSPGainNorm500_Normalize(), errorOscUnlock);
    // Both points and the return to no source, once with the preamplifier off and once with it on;
    // the failure in the first row does not stop the second.
    EXPECT_EQ(cal->sources, (std::vector<int> {1, 2, 0, 1, 2, 0}));
    // The row is kept whole: its 112 MHz reading succeeded but is not stored without the 10 MHz
    // one.
    EXPECT_EQ(row(false), offBefore);
    const std::vector<float> on = row(true);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_NEAR(on[0], 8.0, 1e-4);
    EXPECT_NEAR(on[1], 18.25, 1e-4);
    // Preamplifier on: the 20 dB attenuator goes in with it.
    EXPECT_EQ(lastArg("SetPreampEnable"), "true");
    EXPECT_EQ(lastArg("Set20dBAttenSelect"), "true");
}

// ---- reports -------------------------------------------------------------------------------------

class CalReports500 : public CalMeasure500 {
protected:
    void SetUp() override
    {
        CalMeasure500::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock_.setSystemTime(std::chrono::system_clock::from_time_t(1797336000));  // Tue Dec 15 12:00:00 2026
        // The non-linearity notice depends on the board revision: it is given at 3 and not at 2.
        hw.capabilities.BoardRevision = 3;
    }
    static fs::path report(const char* name) { return kvx::platform::nightjarDir() / name; }
    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Readings of the attenuator sweep: 20 dB apart between the 0 and 17 dB settings.
    void nonLinearAttenuator()
    {
        // The index has to start at 0, since the script picks the 0 and 17 dB settings by their
        // position in the sweep. The 17 dB one reads -20 - 1 = -21, so the two differ by 21 dB,
        // over the 18.2 dB limit.
        cal->peakCalls = 0;
        cal->peak = [](int call) {
            return ScriptedCal::Reading {noError, call == 0 ? 0.0f : -20.0f - static_cast<float>(call == 17)};
        };
    }
    // Has no effect until a test points hw.HwConfigFile at it.
    kvx::fakes::FakeConfigFile configFile {hw.recorder()};

private:
    kvx::platform::ManualClock clock_;
    // Declared after clock_, so it is destroyed before the clock it refers to.
    kvx::platform::ScopedClock scoped_ {clock_};
};

TEST_F(CalReports500, ReportsAreWrittenOnlyOnRequestAndTheNonLinearityNoticeWithThem)
{
    // Either switch is enough on its own: the override flag or the debug files option.
    const struct {
        const char* what;
        std::uint64_t options;
        bool dump;
        bool written;
    } cases[] = {
        {"neither", 0, false, false},
        {"override flag alone", 0, true, true},
        {"debug files option", KVX_API::OPT_DEBUG_FILES, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reports left by the previous row would make the existence check pass without a new one.
        fs::remove(report("nj_ifAttenNorm.txt"));
        fs::remove(report("nj_gainNorm.txt"));
        fs::remove(report("nj_ifVgaNorm.txt"));
        notices.clear();
        KVX_API::GLOGGER().setCurrentOptionMask(c.options);
        configFile.overrides.DumpGainNorm = c.dump;
        hw.HwConfigFile = &configFile;
        nonLinearAttenuator();
        // The non-linearity is a warning: the step still succeeds and hands its values over.
        EXPECT_EQ(cal->CalRFSPIFAttenNorm_Normalize(), noError);
        // Flat readings for the other two steps, so the single notice expected below can come only
        // from the attenuator sweep.
        cal->peak = [](int) { return ScriptedCal::Reading {noError, -20.0f}; };
        EXPECT_EQ(cal->CalRFSPIFVgaNorm_Normalize(), noError);
        EXPECT_EQ(cal->CalRFSPGainNorm500_Normalize(), noError);
        for (const char* name : {"nj_ifAttenNorm.txt", "nj_ifVgaNorm.txt", "nj_gainNorm.txt"})
            EXPECT_EQ(fs::exists(report(name)), c.written) << name;
        ASSERT_EQ(notices.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(notices[0].first, "Error");
            EXPECT_EQ(notices[0].second, "IF Attenuation non-linearity issue detected.\n\n"
                                         "See file c:\\temp\\_nightjar\\nj_ifAttenNorm.txt\n"
                                         "Observe IF Atten settings 0dB and 17dB.\n"
                                         "Unexpected difference - greater than 18.2");
        }
    }
    // Older boards are not warned.
    notices.clear();
    // The last row left the debug files option on, so the report is still requested and the board
    // revision alone keeps the notice away.
    hw.capabilities.BoardRevision = 2;
    nonLinearAttenuator();
    EXPECT_EQ(cal->CalRFSPIFAttenNorm_Normalize(), noError);
    EXPECT_TRUE(notices.empty());
}

TEST_F(CalReports500, ReportTextsAreFixed)
{
    configFile.overrides.DumpGainNorm = true;
    hw.HwConfigFile = &configFile;
    cal->peak = [this](int) { return ScriptedCal::Reading {noError, pointLevel()}; };
    EXPECT_EQ(cal->CalRFSPGainNorm500_Normalize(), noError);
    // Compares the whole file, so column widths and line ends count too. The time comes from the
    // manual clock and the levels from pointLevel.
    EXPECT_EQ(read(report("nj_gainNorm.txt")), "Tue Dec 15 12:00:00 2026\n"
                                               "B0C0500\n"
                                               " FREQ(MHz)    PA OFF (dB)     PA ON (dB)    degC\n"
                                               "   10          -12.500          8.000       38.50\n"
                                               "  112           -2.250         18.250       38.50\n");

    // VGA: readings rise 1 dB a step, as the nominal gains do, so nothing changed from before.
    cal->peakCalls = 0;
    // Reading i is -30 + i, less the 7 dB offset: setting -11 gives -37 and setting 20 gives 1 - 7
    // = -6. Setting 12, at index 23, gives -14, so the two lie at -23 and +8 relative to it.
    cal->peak = [](int call) { return ScriptedCal::Reading {noError, -30.0f + static_cast<float>(call)}; };
    EXPECT_EQ(cal->CalRFSPIFVgaNorm_Normalize(), noError);
    const std::string vga = read(report("nj_ifVgaNorm.txt"));
    EXPECT_EQ(vga.substr(0, vga.find("VGA: ")), "Tue Dec 15 12:00:00 2026\nB0C0500\n38.50 degC\n");
    const std::string first = "VGA: -11:   Relative to 12 setting: -23.000 dB    Delta prior:   0.000 dB    Raw power "
                              "reading:  -37.000 dB\n";
    const std::string last = "VGA:  20:   Relative to 12 setting:   8.000 dB    Delta prior:   0.000 dB    Raw power "
                             "reading:   -6.000 dB\n";
    EXPECT_NE(vga.find(first), std::string::npos) << vga;
    EXPECT_EQ(vga.size() - vga.rfind(last), last.size()) << vga;

    // A failed attenuator sweep names its error.
    cal->peakCalls = 0;
    // A failed sweep is reported as well, with the data manager's error text under the header.
    // Good settings read -25 - 14 = -39.
    cal->peak = [](int call) {
        return call == 3 ? ScriptedCal::Reading {errorDataNotReady, 0.0f} : ScriptedCal::Reading {noError, -25.0f};
    };
    EXPECT_EQ(cal->CalRFSPIFAttenNorm_Normalize(), errorDataNotReady);
    const std::string atten = read(report("nj_ifAttenNorm.txt"));
    EXPECT_NE(atten.find("38.50 degC\nERROR! some error\nIF Atten:  0:   Relative to 17 setting:   0.000 dB    Delta "
                         "prior: -17.000 dB    Raw power reading:  -39.000 dB\n"),
              std::string::npos)
        << atten;
    // The failed setting stands at -999 - 14 = -1013, which is -974 relative to the -39 of the 17
    // dB setting.
    EXPECT_NE(atten.find("IF Atten:  3:   Relative to 17 setting:-974.000 dB"), std::string::npos) << atten;
}

TEST_F(CalReports500, AReportAboveThreeMillionBytesStartsAfreshAndALinkIsNotFollowed)
{
    configFile.overrides.DumpGainNorm = true;
    hw.HwConfigFile = &configFile;
    cal->peak = [](int) { return ScriptedCal::Reading {noError, -20.0f}; };
    const fs::path path = report("nj_gainNorm.txt");
    EXPECT_EQ(cal->CalRFSPGainNorm500_Normalize(), noError);
    // With clock and readings fixed, each report has the same length, so sizes alone tell
    // appending from starting afresh.
    const auto oneReport = static_cast<std::uintmax_t>(fs::file_size(path));
    // Exactly 3000000 bytes is still appended to; one byte more and the file holds just the new
    // report.
    const struct {
        std::uintmax_t before;
        std::uintmax_t after;
    } cases[] = {{3000000, 3000000 + oneReport}, {3000001, oneReport}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // Grows the file to the wanted size without writing millions of bytes of real reports; the
        // content does not matter here.
        fs::resize_file(path, c.before);
        EXPECT_EQ(cal->CalRFSPGainNorm500_Normalize(), noError);
        EXPECT_EQ(fs::file_size(path), c.after);
    }

    fs::remove(path);
    const fs::path target = root_.path() / "elsewhere.txt";
    std::ofstream(target) << "keep";
    // The link stands where the report would be written. The report must neither reach the target
    // through it nor replace the link.
    fs::create_symlink(target, path);
    EXPECT_EQ(cal->CalRFSPGainNorm500_Normalize(), noError) << "an unwritable report is not the step's failure";
    EXPECT_EQ(read(target), "keep");
    EXPECT_TRUE(fs::is_symlink(path));
}

}  // namespace
}  // namespace kvx::family500test
