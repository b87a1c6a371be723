// The 500/600 front-end model on the emulated instrument, driven by the family's back end:
// stages written through the connection's RF control and the sources switched by its
// calibration object, acquisitions through the IQ block exports, the raw ADC samples of
// each acquisition from the connection's IQ consumer. The level of the internal sources
// follows the model's gain table, the source switches pick the 10 MHz or the 112 MHz line,
// the status word reports overrange and scripted unlock bits, and a stuck stage ignores
// its writes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/chip_interfaces.hpp"
#include "common/rfcontrol_base.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "numa/FFT.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

using Model = kvx::emu::SignalModel500;

constexpr int kAdcSamples = 8192;
constexpr double kCW112 = 112e6;
constexpr double kCW10 = 10e6;

// Front-end stages as a test sets them.
struct Stages {
    bool preamp = false;
    bool atten20dB = false;
    double rfAtten = 20.0;
    double ifAtten = 17.0;
    double ifVga = 12.0;
};

// Nominal gain of the RF path in this state, summed from the model's table.
double rfPathGain(const Model::Gains& g, const Stages& s)
{
    return g.rfPath + (s.preamp ? g.preamp : 0.0) + (s.atten20dB ? g.atten20dB : 0.0) - s.rfAtten +
        Model::ifAttenGainDb(g, s.ifAtten) + Model::ifVgaGainDb(g, s.ifVga);
}

struct Acquisition {
    std::vector<float> adc;  // full scale 1.0
    std::uint32_t acqStatus = 0;
};

// Amplitude (full-scale units) of a sine of frequency hz in x: a Hann-windowed projection.
double projectedAmplitude(const std::vector<float>& x, double hz)
{
    const double w = 2.0 * std::numbers::pi * hz / 112e6;
    const std::complex<double> step = std::polar(1.0, -w);
    std::complex<double> turn(1.0, 0.0), acc;
    double weights = 0.0;
    const double n1 = static_cast<double>(x.size() - 1);
    for (std::size_t n = 0; n < x.size(); ++n, turn *= step) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / n1);
        acc += static_cast<double>(x[n]) * h * turn;
        weights += h;
    }
    return 2.0 * std::abs(acc) / weights;
}

// Power (dBm at the ADC) of the strongest line within +-span of hz: coarse steps, then
// fine ones about the best.
double lineDbm(const std::vector<float>& x, double hz, double span = 60e3)
{
    auto best = [&](double from, double to, double step, double& at) {
        double peak = -1.0;
        for (double f = from; f <= to + 1e-6; f += step) {
            const double a = projectedAmplitude(x, f);
            if (a > peak) {
                peak = a;
                at = f;
            }
        }
        return peak;
    };
    double at = hz;
    if (span > 0.0)
        best(hz - span, hz + span, 4e3, at);
    const double peak = span > 0.0 ? best(at - 4e3, at + 4e3, 250.0, at) : projectedAmplitude(x, hz);
    return 10.0 + 20.0 * std::log10(std::max(peak, 1e-12));
}

class SignalModel500Test : public Emulated500 {
protected:
    SignalModel500Test() { signalModel_ = true; }

    void SetUp() override
    {
        Emulated500::SetUp();
        // Transforms of each length are planned once, quickly.
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        connect();
        ASSERT_EQ(IQBLK_SetIQBandwidth(40e6), noError);
        ASSERT_EQ(IQBLK_SetIQRecordLength(kAdcSamples / 2), noError);
        tune(kCW112);
    }
    void tune(double hz)
    {
        ASSERT_EQ(CONFIG_SetCenterFreq(hz), noError);
        // Runs keep the stages the test writes.
        dataManager().SetCalibrationInProgress(true);
    }
    KVX_API::RFControlBase& rf() { return *dataManager().GetRFControl(); }

    void setStages(const Stages& s)
    {
        rf().SetPreampSelect(s.preamp);
        rf().SetPreampEnable(s.preamp);
        rf().Set20dBAttenSelect(s.atten20dB);
        rf().GetRFAttenuator()->SetAttenuation(s.rfAtten, 0);
        rf().GetIFAttenuator()->SetAttenuation(s.ifAtten);
        rf().GetIFGain()->SetGain(s.ifVga);
    }
    // The calibration object's normalisation-source switches: the normal path (0), the
    // 10 MHz (1) or the 112 MHz (2) CW source.
    void selectSource(int mode) { ASSERT_EQ(dataManager().GetCalibration()->SelectNormalizationSource(mode), noError); }
    Acquisition acquire(int samples = kAdcSamples)
    {
        Acquisition a;
        EXPECT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            EXPECT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        EXPECT_TRUE(ready);
        IQBLK_ACQINFO info {};
        EXPECT_EQ(IQBLK_GetIQAcqInfo(&info), noError);
        a.acqStatus = info.acqStatus;
        Numa::VecReal32 v;
        EXPECT_EQ(dataManager().GetIQConsumer()->GetADCData(v, samples, 1.0f / 32767.0f, nullptr), noError);
        a.adc.assign(v.begin(), v.end());
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(DEVICE_Stop(), noError);
        return a;
    }
};

TEST_F(SignalModel500Test, SourceLevelFollowsTheGainTableAcrossStageSettings)
{
    const Model::Gains g = frontEnd().gains();
    const double source = frontEnd().sources().cw112MHzDbm;
    selectSource(2);
    const Stages cases[] = {
        {},
        {.preamp = true},
        {.atten20dB = true, .rfAtten = 0.0},
        {.rfAtten = 7.25},
        {.rfAtten = 31.75, .ifAtten = 0.0, .ifVga = 20.0},
        {.ifAtten = 0.0},
        {.ifAtten = 31.5, .ifVga = 20.0},
        {.ifAtten = 5.5, .ifVga = -11.5},
        {.ifVga = 3.0},
    };
    for (const Stages& s : cases) {
        SCOPED_TRACE(testing::Message() << "preamp " << s.preamp << " 20dB " << s.atten20dB << " rf " << s.rfAtten
                                        << " ifAtten " << s.ifAtten << " vga " << s.ifVga);
        setStages(s);
        const double expected = source + rfPathGain(g, s);
        EXPECT_NEAR(frontEnd().sourceAdcDbm(), expected, 1e-9);
        const Acquisition a = acquire();
        EXPECT_NEAR(lineDbm(a.adc, Model::kDigitalIFHz), expected, 0.05);
        EXPECT_EQ(a.acqStatus, 0u);
    }
}

TEST_F(SignalModel500Test, SourceSwitchesPutThe10Or112MHzLineOnThePath)
{
    const Model::Gains g = frontEnd().gains();
    const Model::Sources src = frontEnd().sources();
    const Stages s;
    frontEnd().setTone(-40.0, 20e6);
    struct Case {
        double cf;
        int mode;
        Model::Source source;
        bool lfPath;
        double lineHz;  // in the ADC stream, 0: none
        double expected;
    } const cases[] = {
        {kCW10, 1, Model::Source::CW10MHz, true, kCW10, src.cw10MHzDbm + g.lfPath - s.rfAtten},
        {kCW112, 2, Model::Source::CW112MHz, false, Model::kDigitalIFHz, src.cw112MHzDbm + rfPathGain(g, s)},
        {kCW112, 0, Model::Source::None, false, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        tune(c.cf);
        setStages(s);
        selectSource(c.mode);
        EXPECT_EQ(frontEnd().state().source, c.source);
        EXPECT_EQ(frontEnd().state().lfPath, c.lfPath);
        const Acquisition a = acquire();
        if (c.lineHz != 0.0) {
            EXPECT_NEAR(lineDbm(a.adc, c.lineHz), c.expected, 0.05);
        }
        // Neither source line where it does not belong, nor the input tone while a source
        // is in; on the normal path the input tone is back.
        for (double other : {kCW10, Model::kDigitalIFHz}) {
            if (other != c.lineHz) {
                EXPECT_LT(lineDbm(a.adc, other), -90.0) << other;
            }
        }
        const double toneDbm = lineDbm(a.adc, 20e6, 0.0);
        if (c.mode == 0) {
            EXPECT_NEAR(toneDbm, -40.0 + rfPathGain(g, s), 0.05);
        } else {
            EXPECT_LT(toneDbm, -90.0);
        }
    }
}

TEST_F(SignalModel500Test, StatusWordCarriesOverrangeAboveFullScaleAndScriptedUnlockBits)
{
    selectSource(0);
    const Stages s {.rfAtten = 0.0, .ifAtten = 0.0, .ifVga = 0.0};
    setStages(s);
    const double gain = rfPathGain(frontEnd().gains(), s);
    struct Case {
        double adcDbm;  // of the input tone
        std::uint16_t unlock;
        std::uint32_t acqStatus;
    } const cases[] = {
        {9.5, 0, 0},
        {10.5, 0, IQBLK_STATUS_INPUT_OVERRANGE},
        {0.0, 0x0002, IQBLK_STATUS_FREQREF_UNLOCKED},
        {0.0, 0x0004, IQBLK_STATUS_ACQ_SYS_ERROR},
        {10.5, 0x0008, IQBLK_STATUS_INPUT_OVERRANGE | IQBLK_STATUS_ACQ_SYS_ERROR},
        {0.0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.adcDbm << " dBm, unlock 0x" << std::hex << c.unlock);
        frontEnd().setTone(c.adcDbm - gain, Model::kDigitalIFHz);
        frontEnd().setUnlockBits(c.unlock);
        EXPECT_EQ(acquire().acqStatus, c.acqStatus);
    }
}

TEST_F(SignalModel500Test, StuckStageIgnoresItsWrites)
{
    const Model::Gains g = frontEnd().gains();
    selectSource(2);
    const Stages before;
    struct Case {
        Model::Stage stage;
        Stages after;
    } const cases[] = {
        {Model::Stage::IFVGA, {.ifVga = 2.0}},
        {Model::Stage::RFAtten, {.rfAtten = 30.0}},
        {Model::Stage::IFAtten, {.ifAtten = 3.5}},
        {Model::Stage::Preamp, {.preamp = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        setStages(before);
        const double level = lineDbm(acquire().adc, Model::kDigitalIFHz);
        frontEnd().setStuck(c.stage);
        setStages(c.after);
        EXPECT_NEAR(lineDbm(acquire().adc, Model::kDigitalIFHz), level, 0.05) << "the stuck stage kept its setting";
        frontEnd().clearFaults();
        const double freed = level + rfPathGain(g, c.after) - rfPathGain(g, before);
        EXPECT_NEAR(lineDbm(acquire().adc, Model::kDigitalIFHz), freed, 0.05) << "freed, it follows the writes";
    }
}

}  // namespace
}  // namespace kvx::family500test

namespace kvx::family500test {
namespace {

// Complex amplitude of the cosine at hz in the first n samples of x.
std::complex<double> projectedPhasor(const std::vector<float>& x, std::size_t n, double hz)
{
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * hz / 112e6);
    std::complex<double> turn(1.0, 0.0), acc;
    for (std::size_t k = 0; k < n; ++k, turn *= step)
        acc += static_cast<double>(x[k]) * turn;
    return 2.0 * acc / static_cast<double>(n);
}

TEST_F(SignalModel500Test, PRBSModesPutTheSequencesCombThroughTheIFResponse)
{
    // Periods of both sequences fit the record: a projection over whole periods sees one
    // line alone.
    constexpr int kSamples = 65536;
    ASSERT_EQ(IQBLK_SetIQRecordLength(kSamples / 2), noError);
    const double planFreq[2] = {43e6, 23e6};
    frontEnd().setIFResponse({1.0, 0.35, -0.12, 0.05, 0.02});
    struct Case {
        int mode;
        Model::Source source;
        bool toInput;
        double faultDb;  // of the PRBS source
    } const cases[] = {
        {3, Model::Source::PRBS, false, 0.0},
        {4, Model::Source::PRBS, true, 0.0},
        {5, Model::Source::PRBSHiRes, false, 0.0},
        {3, Model::Source::PRBS, false, 6.0},
        {3, Model::Source::PRBS, false, -std::numeric_limits<double>::infinity()},
    };
    const Stages s {.rfAtten = 10.0, .ifAtten = 24.0, .ifVga = 12.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", fault " << c.faultDb << " dB");
        const bool hiRes = c.source == Model::Source::PRBSHiRes;
        frontEnd().clearFaults();
        if (c.faultDb != 0.0)
            frontEnd().setFault(Model::Stage::PRBSSource, c.faultDb);
        tune(planFreq[hiRes ? 1 : 0]);
        setStages(s);
        selectSource(c.mode);
        const Model::State st = frontEnd().state();
        EXPECT_EQ(st.source, c.source);
        EXPECT_EQ(st.prbsToInput, c.toInput);
        const Acquisition a = acquire(kSamples);
        const std::size_t chips = hiRes ? Model::kPRBSHiResChips : Model::kPRBSChips;
        const double clock = hiRes ? Model::kPRBSHiResClockHz : Model::kPRBSClockHz;
        const std::size_t period = hiRes ? 2 * chips : chips;
        ASSERT_GE(a.adc.size(), period);
        const double spacing = clock / static_cast<double>(chips);
        const long centre = std::lround(std::ceil(planFreq[hiRes ? 1 : 0] / spacing));
        for (long i : {-200L, -7L, 0L, 3L, 150L}) {
            const long n = centre + i;
            const std::complex<double> line = frontEnd().prbsLine(n);
            const double adcHz = Model::kDigitalIFHz + static_cast<double>(n) * spacing - st.centerFreqHz;
            // Over every whole period of the record: the other lines vanish exactly, the
            // mirror images of the real signal's lines nearly.
            const double measured = std::abs(projectedPhasor(a.adc, a.adc.size() / period * period, adcHz));
            if (std::isinf(c.faultDb)) {
                EXPECT_EQ(std::abs(line), 0.0);
                EXPECT_LT(measured, 1e-4) << "line " << n;
                continue;
            }
            // Every line of an m-sequence is equally strong before the chip shape, the path
            // gains and the IF response.
            const double x = static_cast<double>(n) / static_cast<double>(chips);
            const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            std::complex<double> h;
            const double taps[] = {1.0, 0.35, -0.12, 0.05, 0.02};
            for (std::size_t k = 0; k < std::size(taps); ++k)
                h += taps[k] * std::polar(1.0, -2.0 * std::numbers::pi * adcHz * static_cast<double>(k) / 112e6);
            const double chipAmplitude = std::pow(10.0, (Model::Sources {}.prbsDbm + c.faultDb - 10.0) / 20.0) /
                std::sqrt(2.0);
            const double expected = 2.0 * chipAmplitude * std::sqrt(static_cast<double>(chips) + 1.0) /
                static_cast<double>(chips) * sinc * std::abs(h) * std::pow(10.0, rfPathGain(frontEnd().gains(), s) / 20.0);
            EXPECT_NEAR(std::abs(line) / expected, 1.0, 1e-6) << "line " << n;
            EXPECT_NEAR(20.0 * std::log10(measured / std::abs(line)), 0.0, 0.05) << "line " << n;
        }
    }
}

}  // namespace
}  // namespace kvx::family500test
