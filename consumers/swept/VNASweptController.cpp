/*
 * Measures the complex ratio of two receiver channels point by point over a sweep. For each point
 * the controller works out where the tone should appear, sizes the record and its pause, and
 * requests one record from channel 0 and one from channel 1, each carrying a measurement config.
 * The processor uses that config to interpret the records: it checks their status, applies the
 * window, estimates the tone's phasor in both and divides channel 1 by channel 0. The controller
 * also keeps the generator's last state between points, first read in InitializeConsumer, so that
 * a path change gets a longer settling time.
 */
#include "consumers/swept/VNASweptController.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/frames/DataFrame.hpp"
#include "numa/CWPhasorEstimator.hpp"
#include "numa/Window.hpp"
#include "numa/MathUtils.hpp"

namespace KVX_API {

namespace {

constexpr double kSampleRate = kAdcSampleRate;
constexpr std::uint32_t kSamplesPerFrame = static_cast<std::uint32_t>(kFrameSamples);
// Settling in front of each record: 20 us of samples, skipped.
constexpr double kSettleUs = 20.0;
// Must equal kSettleUs times the sample rate, which holds at 112 MHz: 20 us * 112 = 2240.
// PlanPoint adds the settling from kSettleUs but subtracts this count, so changing just one of
// them shifts the record length.
constexpr std::uint32_t kSettleSamples = 2240;
// Extra settling after the generator changed its path.
constexpr std::uint32_t kPathChangeSettleUs = 10000;
constexpr double kSampleScale = 1.0 / 32767.0;

// Footer status bits of a record that turn its point into an error.
constexpr std::uint16_t kOverrange = 0x1;
// Covers bits 1 to 3; one of them set is enough.
constexpr std::uint16_t kUnlockBits = 0xE;
constexpr std::uint16_t kMissingFrames = 0x20;
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// The window kinds of the acquisition configuration in the DSP layer's numbering.
int windowKind(std::uint32_t type)
{
    switch (type) {
    case 1:
        return Numa::WINDOW_BLACKMAN_HARRIS;
    case 2:
        return Numa::WINDOW_HAMMING;
    case 3:
        return Numa::WINDOW_HANN;
    default:
        return -1;
    }
}

// The order sets the priority when several bits are set: 0x21 reports the overrange, not the
// missing frames. Bits outside the three masks, such as 0x10, do not fail the point.
Status recordStatus(std::uint16_t status)
{
    if (status & kOverrange)
        return errorADCOverrange;
    if (status & kUnlockBits)
        return errorOscUnlock;
    if (status & kMissingFrames)
        return errorDataNotReady;
    return 0;
}

// Entry i of channels names the owner of entry i of data. The search stops at the shorter list and
// gives the first match, or null when the key is absent.
const SweptChannelData* channelData(const SweptAcquisitionData& data, std::uint16_t key)
{
    for (std::size_t i = 0; i < data.channels.size() && i < data.data.size(); ++i)
        if (data.channels[i] == key)
            return &data.data[i];
    return nullptr;
}

}  // namespace

template <class V> Status AcquisitionWindow<V>::Update(std::size_t length, std::uint32_t newType)
{
    // Coefficients are rebuilt only when length or type changes, so points of equal length share
    // one window.
    if (length == coefficients.GetSize() && newType == type)
        return 0;
    if (newType == 0) {
        coefficients.Release();
        type = 0;
        return 0;
    }
    // Both checks come before any member is touched, so a failed call keeps the old coefficients
    // and type together.
    const int kind = windowKind(newType);
    if (kind < 0 || length == 0)
        return errorParameter;
    const std::unique_ptr<Numa::Window> w = Numa::WindowFactory::Make(kind, length);
    w->GetCoefficients(coefficients);
    type = newType;
    return 0;
}

// The member template is defined in this source file, so other units can link only to the
// instances made here. Another vector type needs its own line.
template struct AcquisitionWindow<Numa::VecReal32>;

// --- processor ------------------------------------------------------------------------

VNASweptProcessor::VNASweptProcessor(DataManagerBase* dataManager) : SweptProcessorBase(dataManager) {}

Status VNASweptProcessor::ResetProcessor()
{
    window_.coefficients.Release();
    window_.type = 0;
    return 0;
}

// Fills the result for a point whose records did not all arrive. The frequencies still identify
// the point if the config is a VNA one, status bits are added to those already in result, and the
// value becomes NaN so it cannot pass for a measurement.
Status VNASweptProcessor::DescribeIncomplete(const SweptAcquisitionData& data, VNAResult& result)
{
    if (const auto* mc = dynamic_cast<const VNAMeasurementConfig*>(data.measurementConfig.get())) {
        result.frequency = mc->frequency;
        result.tgFrequency = mc->tgFrequency;
    }
    for (const SweptChannelData& ch : data.data)
        result.frameStatus |= ch.status;
    result.frameStatus |= kMissingFrames;
    result.value = {kNoValue, kNoValue};
    return errorDataNotReady;
}

Status VNASweptProcessor::ProcessResult(const VNAControllerAcquisitionConfig& config,
                                        std::unique_ptr<SweptAcquisitionData>& data, VNAResult& result)
{
    if (!data || !data->measurementConfig)
        return errorFailed;
    const auto* mc = dynamic_cast<const VNAMeasurementConfig*>(data->measurementConfig.get());
    if (mc == nullptr)
        return errorFailed;
    result.frequency = mc->frequency;
    result.tgFrequency = mc->tgFrequency;

    SweptChannelData* channels[2] = {const_cast<SweptChannelData*>(channelData(*data, 0)),
                                     const_cast<SweptChannelData*>(channelData(*data, 1))};
    // Channel 0 is checked first, and a failure returns at once: frameStatus then lacks channel
    // 1's bits and result.value stays as the caller passed it.
    for (SweptChannelData* ch : channels) {
        if (ch == nullptr)
            return errorFailed;
        result.frameStatus |= ch->status;
        if (const Status st = recordStatus(ch->status); st != 0)
            return st;
    }
    SweptChannelData& ref = *channels[0];
    SweptChannelData& refl = *channels[1];
    const std::size_t n = std::min(ref.samples.GetSize(), refl.samples.GetSize());
    if (n == 0)
        return errorFailed;
    // An unknown window type leaves the window in force.
    window_.Update(n, config.windowType);
    // The length test is needed because a window kept after a failed update may have been built
    // for another record length. Mul changes the samples in place, so processing the same data
    // twice would apply the window twice.
    if (window_.type != 0)
        for (SweptChannelData* ch : channels)
            if (ch->samples.GetSize() == window_.coefficients.GetSize())
                ch->samples.Mul(window_.coefficients);

    const Numa::CWPhasorEstimator estimator(n, mc->toneFrequency, mc->SampleRate());
    const std::complex<double> pRef = estimator.EstimatePhasor(ref.samples);
    const std::complex<double> pRefl = estimator.EstimatePhasor(refl.samples);
    // A gain common to both phasors, such as that of a window applied to both records, cancels
    // here.
    const std::complex<double> ratio = pRefl / pRef;
    // The tone turned on between the two records' starts.
    const double d = ref.startTimestamp > refl.startTimestamp
        ? static_cast<double>(ref.startTimestamp - refl.startTimestamp)
        : static_cast<double>(refl.startTimestamp - ref.startTimestamp);
    // Only the fraction of a cycle affects the phase, so whole turns are dropped before the angle
    // is formed: 2.25 cycles leave 0.25, and -0.25 becomes 0.75.
    const double cycles = d * mc->toneFrequency / mc->SampleRate();
    result.value = ratio * std::polar(1.0, -Numa::kTwoPi * (cycles - std::floor(cycles)));
    return 0;
}

// --- controller -----------------------------------------------------------------------

VNASweptController::VNASweptController(DataManagerBase* dataManager) : SweptController(dataManager) {}

VNASweptController::~VNASweptController()
{
    // The threads call this instance's slots: they end before its members go.
    Shutdown();
}

VNASweptController::PointPlan VNASweptController::PlanPoint(std::uint32_t samples)
{
    PointPlan p;
    // Settling and record are added in microseconds, then rounded to the nearest sample. At 112
    // MHz, 10000 samples give a total of 12240, and taking off the 2240 settling samples returns
    // 10000.
    const double total =
        std::trunc((static_cast<double>(samples) * 1e6 / kSampleRate + kSettleUs) * 1e-6 * kSampleRate + 0.5);
    p.total = static_cast<std::uint32_t>(total);
    p.samples = p.total - kSettleSamples;
    // Rounds up, so a total one sample over a whole number of frames takes one more frame.
    p.frames = (p.total + kSamplesPerFrame - 1) / kSamplesPerFrame;
    // The pause lasts one frame longer than the record's frames, in whole microseconds. It is
    // capped at 65535 because pauseUs has 16 bits and a larger value would not fit.
    const double pause = std::trunc(static_cast<double>(p.frames + 1) * kSamplesPerFrame * 1e6 / kSampleRate);
    p.pauseUs = static_cast<std::uint16_t>(std::min(pause, 65535.0));
    return p;
}

// Gives a record lasting one period of the step, to the nearest sample: at 112 MHz a 30 kHz step
// gives 3733. stepHz must be above zero, which the caller checks.
std::uint32_t VNASweptController::SamplesForStep(double stepHz)
{
    return static_cast<std::uint32_t>(std::trunc(kSampleRate / stepHz + 0.5));
}

std::uint16_t VNASweptController::SettleFor(std::uint16_t settleUs, bool changed)
{
    // Added in 32 bits and then capped, since the sum can exceed 16 bits: 60000 + 10000 gives
    // 65535 instead of wrapping to 4464.
    const std::uint32_t settle = settleUs + (changed ? kPathChangeSettleUs : 0);
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(settle, 65535));
}

bool VNASweptController::TgStateChanged(bool lastFlag, std::uint32_t lastSetting, bool flag, std::uint32_t setting)
{
    // While the flag stays set, a different setting does not count as a change. With the flag
    // clear both times, the setting decides.
    if (lastFlag && flag)
        return false;
    return lastFlag != flag || lastSetting != setting;
}

Status VNASweptController::InitializeConsumer(const VNAControllerAcquisitionConfig&, std::uint32_t&)
{
    SweptConsumer* consumer = ConsumerOf();
    if (consumer == nullptr)
        return errorDataNotReady;
    // Takes the generator's present state as the baseline, so the first point gets the extra
    // settling only if the state differs from this one.
    if (cHW* hw = DataManager()->GetHW()) {
        if (const TgState* tg = hw->GetTgState()) {
            lastTgFlag_ = tg->MixedWithLO1 != 0;
            lastTgSetting_ = tg->HighBand;
        }
    }
    // ProcessResult fails a point unless both of these channels are present.
    return consumer->SetActive({0, 1});
}

Status VNASweptController::SetAcquisitionFrequency(double frequency, const VNAControllerAcquisitionConfig&)
{
    return DataManager()->SetCenterFreq(frequency);
}

Status VNASweptController::BeginAcquisitions(const VNAControllerAcquisitionConfig&)
{
    DataManager()->Run(0);
    return 0;
}

Status VNASweptController::AcquireDataAtFrequencyImplementation(std::uint32_t, double frequency, bool, bool,
                                                                const VNAControllerAcquisitionConfig& config,
                                                                std::uint16_t)
{
    DataManagerBase* dm = DataManager();
    cHW* hw = dm->GetHW();
    if (hw == nullptr)
        return errorNotSupported;
    const CenterFreqSettings* tuning = hw->GetCurrentFreqSettings();
    const double digitalIF = tuning != nullptr ? tuning->DigitalIFFreq : 0.0;
    double tgFrequency = 0.0;
    hw->GetTgFreq(&tgFrequency);
    const TgState* tg = hw->GetTgState();
    const double offset = tg != nullptr ? tg->ActualFreq - tg->ReqFreq : 0.0;
    // The tone is expected at the digital IF, shifted by the generator's deviation from its
    // requested frequency: 5 Hz too high moves it up by 5 Hz.
    const double toneFrequency = digitalIF + offset;

    std::uint32_t samples = config.samplesPerPoint;
    double step = 0.0;
    // A usable step replaces the configured sample count; otherwise samplesPerPoint stands.
    // Testing step > 0.0 also keeps SamplesForStep from dividing by zero.
    if (tg != nullptr && hw->AdjustVNAFreqStep(tg->offsetIBS, &step) && step > 0.0) {
        samples = SamplesForStep(step);
        KVX_LOG(LOG_VNA, "IBS: ReqFreq = %.6f MHz, offsetIBS = %.2f Hz, Nsamples = %d (Default: %d)", frequency / 1e6,
                tg->offsetIBS, static_cast<int>(samples), static_cast<int>(config.samplesPerPoint));
    }
    const PointPlan plan = PlanPoint(samples);

    std::vector<std::unique_ptr<SweptAcquisitionConfig>> configs;
    for (std::uint16_t channel : {std::uint16_t {0}, std::uint16_t {1}}) {
        auto acq = std::make_unique<SweptAcquisitionConfig>();
        // Both channels' records carry the same id, which is not advanced here.
        acq->acquisitionId = nextAcquisitionId_;
        auto mc = std::make_unique<VNAMeasurementConfig>();
        mc->frequency = frequency;
        mc->secondValue = kSampleRate;
        mc->toneFrequency = toneFrequency;
        mc->tgFrequency = tgFrequency;
        acq->measurementConfig = std::move(mc);
        // startOffset skips the settling samples and recordLength excludes them; together they
        // make up plan.total, from which the frame count was taken.
        acq->startOffset = kSettleSamples;
        acq->recordLength = plan.samples;
        acq->preTriggerSamples = 0;
        acq->sampleScale = kSampleScale;
        acq->channel = channel;
        acq->triggered = false;
        configs.push_back(std::move(acq));
    }

    const bool flag = tg != nullptr && tg->MixedWithLO1 != 0;
    const std::uint32_t setting = tg != nullptr ? tg->HighBand : 0;
    const std::uint16_t settle =
        SettleFor(config.settleTimeUs, TgStateChanged(lastTgFlag_, lastTgSetting_, flag, setting));
    // Stored after the comparison above; storing earlier would make every point look unchanged and
    // lose the extra settling.
    lastTgFlag_ = flag;
    lastTgSetting_ = setting;
    return dm->AcquireVNAData(configs, settle, plan.pauseUs, plan.frames);
}

}  // namespace KVX_API
