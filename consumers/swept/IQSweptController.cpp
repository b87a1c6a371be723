/*
 * Acquires IQ records one step at a time over a list of centre frequencies and turns each step's
 * ADC samples into a complex result with status, trigger position and timestamps. The controller
 * prepares the hardware for a step, reuses cached settings when nothing changed, hands the step to
 * the consumer, then paces the hardware or waits for the trigger. The processor later mixes the
 * collected samples down, corrects or scales them and trims them to the requested length.
 * BeginAcquisitions has to size the step cache first, because a step whose index lies outside it
 * is refused. The cache is shared under its own mutex, which is not held while the hardware is
 * prepared.
 */
#include "consumers/swept/IQSweptController.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "common/channel_correction_filter.hpp"
#include "common/scratch_cells.hpp"
#include "numa/FIRFilter.hpp"
#include "numa/UnitConversion.hpp"

namespace KVX_API {

namespace {

constexpr std::uint32_t kSamplesPerFrame = static_cast<std::uint32_t>(kFrameSamples);
// Longest ADC record (4 frames) that an auto-stepped step takes without a skipped first frame.
constexpr std::uint32_t kLongRecord = 32712;
// Down-converters the processor keeps for the steps' distinct set-ups.
constexpr std::size_t kCachedSources = 8;

}  // namespace

// --- records --------------------------------------------------------------------------

IQMeasurementConfig::IQMeasurementConfig(const IQMeasurementConfig& o)
    : MeasurementConfigBase(o),
      signalFrequency(o.signalFrequency),
      digitalIFFrequency(o.digitalIFFrequency),
      bandwidth(o.bandwidth),
      referenceLevel(o.referenceLevel),
      recordLength(o.recordLength),
      decimation(o.decimation),
      triggerPositionPercent(o.triggerPositionPercent),
      rfAttenuation(o.rfAttenuation),
      preampEnabled(o.preampEnabled),
      channelFilter(o.channelFilter ? o.channelFilter->Clone() : nullptr),
      alignmentTime(o.alignmentTime),
      runSetting(o.runSetting),
      requiredDataLength(o.requiredDataLength),
      triggerOffset(o.triggerOffset)
{}

// The copy constructor clones the channel filter too, so the copy shares no filter with the
// original and either may be changed or destroyed first.
std::unique_ptr<MeasurementConfigBase> IQMeasurementConfig::Clone() const
{
    return std::make_unique<IQMeasurementConfig>(*this);
}

// Folds the channel status bits into the coarser result flags. Any of the three bits in 0x1C sets
// the same unlock flag, so 0x24 gives unlock plus missing frames. Bits outside 0x3F have no
// counterpart here and are dropped.
std::uint32_t IQAcquisitionStatusOf(std::uint16_t s)
{
    std::uint32_t out = 0;
    if (s & 0x1)
        out |= kIQResultAdcOverrange;
    if (s & 0x2)
        out |= kIQResultRefUnlock;
    if (s & 0x1C)
        out |= kIQResultUnlock;
    if (s & 0x20)
        out |= kIQResultMissingFrames;
    return out;
}

SweptIQSource::SweptIQSource(double digitalIF, double bandwidth, double adcSampleRate)
{
    source.SetSource(digitalIF, 2.0 * bandwidth, adcSampleRate);
    source.SetParameters(0.0, bandwidth);
    // ADC samples per output sample, rounded to a whole number: 112 MS/s in and 56 MS/s out would
    // give 2.
    decimation = std::round(adcSampleRate / source.GetSampFreq());
}

// --- processor ------------------------------------------------------------------------

IQSweptProcessor::IQSweptProcessor(DataManagerBase* dataManager) : SweptProcessorBase(dataManager) {}
IQSweptProcessor::~IQSweptProcessor() = default;

// Returns the down-converter for a set-up, building it only on a miss. The list is kept in order
// of last use, newest first. The reference points into that list, so it holds only until the next
// call, which may move or drop entries.
const SweptIQSource& IQSweptProcessor::SourceFor(double digitalIF, double bandwidth, double adcSampleRate)
{
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const CachedSource& c) {
        // Exact comparison of doubles is enough: a repeated step brings the same values, and a
        // tiny difference merely costs another build.
        return c.digitalIF == digitalIF && c.bandwidth == bandwidth && c.adcSampleRate == adcSampleRate;
    });
    if (it == sources_.end()) {
        // Built first: a set-up that throws leaves the cache as it was.
        CachedSource made {digitalIF, bandwidth, adcSampleRate, SweptIQSource(digitalIF, bandwidth, adcSampleRate)};
        // The last entry is the one unused for longest, so it makes room once eight set-ups are
        // held.
        if (sources_.size() >= kCachedSources)
            sources_.pop_back();
        sources_.insert(sources_.begin(), std::move(made));
    } else {
        // Moves the hit to the front and shifts the entries before it back by one: with A, B, C, D
        // held, a hit on C leaves C, A, B, D.
        std::rotate(sources_.begin(), it, it + 1);
    }
    return sources_.front().source;
}

// Fills in what is known of a step whose data is not complete: its frequencies, where the
// configuration is an IQ one, and the status of all its channels with the discontinuity bit added.
// No samples are set, and the return is always errorFailed so that the result is not taken for a
// good one.
Status IQSweptProcessor::DescribeIncomplete(const SweptAcquisitionData& data, IQResult& result)
{
    if (const auto* mc = dynamic_cast<const IQMeasurementConfig*>(data.measurementConfig.get())) {
        result.frequency = mc->CenterFrequency();
        result.signalFrequency = mc->signalFrequency;
        result.bandwidth = mc->bandwidth;
    }
    for (const SweptChannelData& ch : data.data)
        result.channelStatus |= ch.status;
    result.channelStatus |= kStatusDiscontinuity;
    result.frameStatus |= result.channelStatus;
    result.acquisitionStatus = IQAcquisitionStatusOf(result.channelStatus);
    return errorFailed;
}

// Turns one step's ADC record into an IQ result. The source cache and the work buffers are members
// used without a lock, so calls on one instance must not overlap. On a failing return the result
// may already carry frequencies and status, but its samples have not been set here.
Status IQSweptProcessor::ProcessResult(const IQControllerAcquisitionConfig& config,
                                       std::unique_ptr<SweptAcquisitionData>& data, IQResult& result)
{
    if (!data || !data->measurementConfig)
        return errorFailed;
    KVX_LOG(LOG_SWEPT_IQ, "IQSweptProcessor::ProcessResult beginning for result at %fMHz",
            data->measurementConfig->frequency / 1e6);
    const auto* mc = dynamic_cast<const IQMeasurementConfig*>(data->measurementConfig.get());
    if (mc == nullptr)
        return errorFailed;
    result.frequency = mc->CenterFrequency();
    result.signalFrequency = mc->signalFrequency;
    result.bandwidth = mc->bandwidth;

    const SweptChannelData* ch = nullptr;
    // The two lists run in parallel, and the search stops at the shorter one. Channel 0 is the one
    // that InitializeConsumer activates.
    for (std::size_t i = 0; i < data->channels.size() && i < data->data.size(); ++i)
        if (data->channels[i] == 0)
            ch = &data->data[i];
    if (ch == nullptr)
        return errorFailed;

    // Two passes over the record are costly, so they run only when this log mask is set. The mean
    // is removed first, which keeps a DC offset out of the figure; a variance of 0.05 across 50
    // ohms is 1 mW, logged as 0 dBm.
    if (GLOGGER().isSetCurrentLogMask(LOG_IQ_ADC_POWER) && ch->samples.GetSize() > 0) {
        double mean = 0;
        for (float v : ch->samples)
            mean += v;
        mean /= static_cast<double>(ch->samples.GetSize());
        double power = 0;
        for (float v : ch->samples)
            power += (v - mean) * (v - mean);
        power /= static_cast<double>(ch->samples.GetSize());
        GLOGGER().logMessage(LOG_IQ_ADC_POWER, "IQSweptProcessor::ProcessResult() ADC Power at %f MHz: %f dBm",
                             result.frequency / 1e6, Numa::UnitConversion::Watt2dBm(power / 50.0));
    }

    result.channelStatus = ch->status;
    result.startTimestamp = ch->startTimestamp;
    result.firstFrameId = ch->firstFrameId;
    // Added to the bits already in the frame status, whereas the channel status above is
    // overwritten.
    result.frameStatus |= ch->status;

    const SweptIQSource& src = SourceFor(mc->digitalIFFrequency, mc->bandwidth, mc->AdcSampleRate());
    Numa::VecCplx32 out;
    // Without a calibration (simulation, replay without one) the record is not corrected.
    if (mc->channelFilter && mc->channelFilter->IsEnabled()) {
        KVX_LOG(LOG_CHAN_CORR_TIME, "IQSweptProcessor::ProcessResult() Applying IF and Channel Filter for %f MHz...",
                result.frequency / 1e6);
        // Mixed into a member buffer first, since the channel filter reads that and writes its
        // output to a separate vector.
        src.source.Apply(mixed_, ch->samples, work_);
        KVX_LOG(LOG_CHAN_CORR_TIME, "IQSweptProcessor::ProcessResult() : Starting Apply.");
        if (const Status st = mc->channelFilter->Apply(out, mixed_, fir_); st != 0)
            return st;
        KVX_LOG(LOG_CHAN_CORR_TIME,
                "IQSweptProcessor::ProcessResult() Finished Applying IF and Channel Filter for %f MHz...",
                result.frequency / 1e6);
    } else {
        src.source.Apply(out, ch->samples, work_);
        // A filter that is not applied still carries the level the same record gets as
        // an IQ block (the path's level factor and the user's external gain); no extra
        // samples were acquired for it, so none are dropped.
        const auto* level = dynamic_cast<const ChannelCorrectionFilter*>(mc->channelFilter.get());
        if (level != nullptr && static_cast<double>(level->GetGain()) != 1.0)
            out *= Numa::Cplx32(level->GetGain(), 0.0f);
    }
    // A record length of 0 means no limit. A shorter output is left as it is, not padded.
    if (config.recordLength != 0 && out.GetSize() > config.recordLength)
        out.Resize(config.recordLength);

    result.iq = std::move(out);
    // Uses the size after trimming, so the trigger percentage refers to the samples actually
    // delivered. With 1000 samples, 25 percent and a decimation of 2, the trigger index is 250 and
    // the way back is 500 ADC samples.
    const double p = static_cast<double>(result.iq.GetSize()) * mc->triggerPositionPercent / 100.0;
    result.triggerIndex = static_cast<std::uint64_t>(std::llround(p));
    // Scaled from the unrounded position, so the fraction is not lost: 105 samples at 10 percent
    // give 10.5, which at a decimation of 4 is 42 ADC samples, not 44 from the rounded index.
    const auto back = static_cast<std::uint64_t>(std::llround(p * mc->decimation));
    if (ch->triggered) {
        result.triggerTimestamp = ch->triggerTimestamp;
        // The stamps are unsigned; a trigger closer to zero than the way back gives 0 instead of
        // wrapping round.
        result.sample0Timestamp = result.triggerTimestamp >= back ? result.triggerTimestamp - back : 0;
    } else {
        // A free-running record starts at its first sample, as an IQ block does; its
        // trigger position lies that far into it. Counted back from the first frame it
        // would reach into the step before.
        result.sample0Timestamp = ch->startTimestamp;
        result.triggerTimestamp = ch->startTimestamp + back;
    }
    // The header's indices count from its first sample, as the IQ block's do: that stamp
    // plus an index is the event's stamp (0 for none or an event before the first sample).
    const auto fromFirstSample = [&](const std::optional<std::uint32_t>& index) -> std::uint16_t {
        // The stored index counts from the frame's stamp, so the sum is the event's absolute stamp
        // before it is made relative to sample 0.
        return index ? HeaderIndexFromFirstSample(ch->frameTimestamp + *index, result.sample0Timestamp) : 0;
    };
    result.triggerIndexA = fromFirstSample(ch->triggerIndexA);
    result.triggerIndexB = fromFirstSample(ch->triggerIndexB);
    result.markerIndex = fromFirstSample(ch->markerIndex);
    result.acquisitionStatus = IQAcquisitionStatusOf(result.channelStatus);
    KVX_LOG(LOG_SWEPT_IQ, "IQSweptProcessor::ProcessResult ending for result at %fMHz", result.frequency / 1e6);
    return 0;
}

// --- controller -----------------------------------------------------------------------

IQSweptController::IQSweptController(DataManagerBase* dataManager) : SweptController(dataManager) {}

IQSweptController::~IQSweptController()
{
    // The threads call this instance's slots: they end before its members go.
    Shutdown();
}

// True once at least one slot holds a step. Slots made by BeginAcquisitions are empty until their
// step has been acquired, so the size of the cache alone says nothing.
bool IQSweptController::HasCachedSteps()
{
    std::lock_guard lock(cacheMutex_);
    return std::any_of(stepConfigCache_.begin(), stepConfigCache_.end(), [](const auto& c) { return c != nullptr; });
}

Status IQSweptController::DiscardResults()
{
    resultQueue_.Clear();
    return 0;
}

// Mode 0 triggers no step, mode 1 only the first, so that the rest run freely after it, and mode 2
// each step. Another value is logged and treated as untriggered.
bool IQSweptController::IsAcquisitionTriggerEnabled(std::uint32_t index, std::uint32_t triggerMode)
{
    switch (triggerMode) {
    case 0:
        return false;
    case 1:
        return index == 0;
    case 2:
        return true;
    default:
        KVX_LOG(LOG_ERROR, "IQSweptController::IsAcquisitionTriggerEnabled() Invalid triggerMode %u", triggerMode);
        return false;
    }
}

// Counts one frame period more than the step needs, so 3 frames are given the time of 4. The
// result is cut to whole microseconds.
std::uint32_t IQSweptController::StepTimeUs(std::uint32_t frames)
{
    return static_cast<std::uint32_t>(static_cast<double>(frames + 1) * 1e6 / kAdcSampleRate * kSamplesPerFrame);
}

// Number of results that fit the time budget, held between 1 and 10. A budget of 1000 us gives 3
// for steps of 300 us, 1 for steps of 5000 us and 10 for steps of 50 us. A step time of 0 takes
// the upper limit and avoids the division.
std::uint64_t IQSweptController::QueueCapacityFor(double budgetUs, std::uint32_t stepUs)
{
    if (stepUs == 0)
        return 10;
    const double n = std::round(budgetUs / stepUs);
    return static_cast<std::uint64_t>(std::clamp(n, 1.0, 10.0));
}

Status IQSweptController::InitializeConsumer(const IQControllerAcquisitionConfig&, std::uint32_t&)
{
    SweptConsumer* consumer = ConsumerOf();
    if (consumer == nullptr)
        return errorDataNotReady;
    return consumer->SetActive({0});
}

Status IQSweptController::BeginAcquisitions(const IQControllerAcquisitionConfig& config)
{
    std::lock_guard lock(cacheMutex_);
    // One slot per centre frequency. Resizing keeps the entries already there, so a repeated run
    // can reuse its steps.
    stepConfigCache_.resize(config.centerFrequencies.size());
    return 0;
}

Status IQSweptController::ResetAcquisitionCache()
{
    std::lock_guard lock(cacheMutex_);
    // Removes the slots as well as their contents: further steps are refused until
    // BeginAcquisitions sizes the cache again.
    stepConfigCache_.clear();
    return 0;
}

// Fills a new step's configuration and takes over the measurement. Negative lengths become 0
// before the cast, which would otherwise turn them into huge unsigned counts.
void IQSweptController::InitAcquisitionConfig(SweptAcquisitionConfig& out,
                                              std::unique_ptr<MeasurementConfigBase> measurement, std::uint32_t index,
                                              const IQControllerAcquisitionConfig& config, std::int64_t adcRecordLength,
                                              std::int64_t preTriggerSamples, double sampleScale)
{
    out.acquisitionId = nextAcquisitionId_;
    out.measurementConfig = std::move(measurement);
    out.recordLength = static_cast<std::uint32_t>(std::max<std::int64_t>(0, adcRecordLength));
    out.preTriggerSamples = static_cast<std::uint32_t>(std::max<std::int64_t>(0, preTriggerSamples));
    out.startOffset = 0;
    out.channel = 0;
    out.sampleScale = sampleScale;
    out.triggered = IsAcquisitionTriggerEnabled(index, config.triggerMode);
}

// Runs one step: prepare the hardware, build or reuse its configuration, pass it to the consumer,
// then pause for the step's time or wait for its trigger. An index without a cache slot or a
// bandwidth is refused before the RF transaction is opened.
Status IQSweptController::AcquireDataAtFrequencyImplementation(std::uint32_t index, double frequency, bool, bool last,
                                                               const IQControllerAcquisitionConfig& config,
                                                               std::uint16_t statusBits)
{
    DataManagerBase* dm = DataManager();
    SweptConsumer* consumer = ConsumerOf();
    {
        std::lock_guard lock(cacheMutex_);
        if (index >= stepConfigCache_.size())
            return errorParameter;
    }
    if (index >= config.bandwidths.size() || dm == nullptr || consumer == nullptr)
        return errorParameter;
    RFControlBase* rf = dm->GetRFControl();
    cHW* hw = dm->GetHW();
    if (rf != nullptr)
        rf->openTransaction();
    auto acq = std::make_unique<SweptAcquisitionConfig>();
    // Without a hardware object the step is handled as if lock checks were on.
    const bool lockCheck = hw == nullptr || hw->GetLockCheckEnable();
    // With lock checks each step closes its own transaction. Without them it stays open from step
    // to step, and the last step closes it.
    auto closeIfOwned = [&] {
        if (rf != nullptr && (last || lockCheck))
            rf->closeTransaction();
    };

    std::unique_ptr<MeasurementConfigBase> measurement;
    {
        std::lock_guard lock(cacheMutex_);
        // Reads and clears the flag in one go, so an invalidation arriving later is kept for the
        // next step. Only the contents go; the slots stay, and the index checked above remains
        // usable.
        if (cacheInvalid_.exchange(false))
            for (auto& c : stepConfigCache_)
                c.reset();
        const auto& cached = stepConfigCache_[index];
        // Works on a clone because the preparation below takes it by reference outside the cache
        // lock; the cached entry must not change with it.
        if (cached && cached->measurementConfig)
            measurement = cached->measurementConfig->Clone();
    }

    std::int64_t adcRecordLength = 0;
    std::int64_t preTrigger = 0;
    bool changed = false;
    Status st = dm->PrepareHwForSweptIQAcquisition(measurement, &adcRecordLength, &preTrigger, frequency,
                                                   config.bandwidths[index], config.recordLength, statusBits, &changed);
    if (st == 0 && !measurement)
        st = errorFailed;
    if (st != 0) {
        closeIfOwned();
        return st;
    }
    // Read before the cache lock: the factor comes from the tuning state, under the
    // connection's tuning lock.
    const double sampleScale = dm->GetSampleGainScalingFactor(true) / 32767.0;

    {
        std::lock_guard lock(cacheMutex_);
        auto& cached = stepConfigCache_[index];
        // An unchanged step takes its lengths, scale and trigger choice from the cache, but keeps
        // the measurement the preparation has just handed back.
        if (!changed && cached) {
            acq->acquisitionId = nextAcquisitionId_;
            acq->measurementConfig = std::move(measurement);
            acq->startOffset = cached->startOffset;
            acq->recordLength = cached->recordLength;
            acq->preTriggerSamples = cached->preTriggerSamples;
            acq->sampleScale = cached->sampleScale;
            acq->channel = cached->channel;
            acq->triggered = cached->triggered;
        } else {
            InitAcquisitionConfig(*acq, std::move(measurement), index, config, adcRecordLength, preTrigger, sampleScale);
            // The cache needs a copy of its own, since the consumer takes ownership of the step's
            // configuration further down.
            auto copy = std::make_unique<SweptAcquisitionConfig>();
            copy->acquisitionId = acq->acquisitionId;
            copy->measurementConfig = acq->measurementConfig->Clone();
            copy->startOffset = acq->startOffset;
            copy->recordLength = acq->recordLength;
            copy->preTriggerSamples = acq->preTriggerSamples;
            copy->sampleScale = acq->sampleScale;
            copy->channel = acq->channel;
            copy->triggered = acq->triggered;
            cached = std::move(copy);
        }
    }

    if (!lockCheck && acq->recordLength > kLongRecord) {
        // The first frame of a long auto-stepped step is skipped.
        acq->startOffset += kSamplesPerFrame;
        KVX_LOG(LOG_VNA_DETAIL, "IQSweptController::InitAcquisitionConfig() Adding initial offset of %d adc samples",
                static_cast<int>(kSamplesPerFrame));
    }
    // Rounds up to whole frames, in 64 bits so that the sum cannot overflow. With 8178 samples a
    // frame, a record of 40000 plus one skipped frame is 48178 samples, hence 6 frames.
    const auto frames = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(acq->recordLength) + acq->startOffset + kSamplesPerFrame - 1) / kSamplesPerFrame);
    // This and the values below are read now because the configuration is moved into the consumer,
    // after which neither it nor the step pointer may be used here.
    const bool triggered = acq->triggered;
    const auto* step = dynamic_cast<const IQMeasurementConfig*>(acq->measurementConfig.get());
    const double simulatedTone = (step != nullptr ? step->digitalIFFrequency : 0.0) + SimulatedTone::kOffsetHz;
    // Whole frames covered by the start offset and the pre-trigger part, plus two to spare. The
    // simulation lets these go by before it marks a trigger.
    const std::uint64_t history =
        (static_cast<std::uint64_t>(acq->startOffset) + acq->preTriggerSamples) / kSamplesPerFrame + 2;
    consumer->SetCurrentFrameInfo(frames, std::move(acq));
    // The simulated instrument has no frame source: the step's frames are made here.
    if (consumer->WithoutFrameSource()) {
        std::vector<std::uint8_t> frame(kFrameBytes);
        // A triggered step needs the history frames ahead of its record and two more behind it.
        const std::uint64_t count = frames + (triggered ? history + 2 : 0);
        // The step's samples follow one another on the instrument's clock.
        if (consumer->Context() != nullptr)
            simulatedTone_.Seek(consumer->Context()->simulatedClock.Take(count * kSamplesPerFrame));
        for (std::uint64_t f = 0; f < count && !Stopping(); ++f) {
            // Frames from the end of the history on carry the trigger bit, so the pre-trigger
            // samples are there before the first trigger is seen.
            const std::uint16_t status = triggered && f >= history ? kStatusTimeTrigger : 0;
            simulatedTone_.Fill(frame.data(), simulatedTone, SimulatedTone::kAmplitudeCounts, 0, status);
            consumer->CopyFrame(frame.data());
        }
    }

    if (!triggered) {
        const std::uint32_t t = StepTimeUs(frames);
        KVX_LOG(LOG_VNA_DETAIL, "freq %1.6fMHz   totalIntegerAcqTimeInUs %u", frequency / 1e6, t);
        // The result queue is resized only when the step time differs from that of the step
        // before.
        if (t != acquisitionTimeUs_) {
            acquisitionTimeUs_ = t;
            resultQueue_.SetCapacity(QueueCapacityFor(resultTimeBudgetUs_, t));
        }
        if (rf != nullptr) {
            if (!lockCheck) {
                // The scratch pad cell holds 16 bits, so larger frame counts are limited to 65535
                // instead of wrapping.
                rf->WriteScratchPadU16(scratch::kFramesPerStep,
                                       static_cast<std::uint16_t>(std::min<std::uint32_t>(frames, 65535)));
            } else if (last && t > 100) {
                // The final pause is 100 us shorter, ahead of the sync reset: 500 us becomes 400.
                // The condition t > 100 also keeps the unsigned difference from wrapping; shorter
                // steps pause for their full time and skip the reset.
                rf->PauseMicroseconds(t - 100);
                rf->ResetSyncScratchPad();
            } else {
                rf->PauseMicroseconds(t);
            }
        }
    } else {
        KVX_LOG(LOG_VNA_DETAIL, "IQSweptController::AcquireDataAtFrequencyImplementation() : Closing transaction.");
        // Closed before the wait, which blocks for a time that cannot be known in advance, unlike
        // the fixed pause of a free-running step.
        if (rf != nullptr)
            rf->closeTransaction();
        if (!consumer->WaitForTrigger()) {
            KVX_LOG(LOG_VNA_DETAIL,
                    "IQSweptController::AcquireDataAtFrequencyImplementation() : WaitForTrigger failed for freq %fMHz.",
                    frequency / 1e6);
            // A failed wait is reported only through the return value; the step still goes through
            // the common close below.
            st = errorDataNotReady;
        }
    }
    closeIfOwned();
    return st;
}

}  // namespace KVX_API
