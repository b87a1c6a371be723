// Swept IQ in the connection object: accepting a list of centre frequencies, preparing
// the hardware for one step inside a FrameDescriptor transaction, starting the IQ swept
// controller and handing out its results one by one.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <mutex>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/channel_correction_base.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "consumers/swept/IQSweptController.hpp"
#include "consumers/swept/SweptConsumer.hpp"

namespace KVX_API {

namespace {
// Retry status bits after which a 500/600 step checks the LO lock (unlock reported).
constexpr std::uint16_t kLockCheckBits = 0x404;
// Pause after every 300-family step set-up.
constexpr std::uint32_t kFamily0StepPauseUs = 73;

// 0 when the channel correction can make a filter for each of the bandwidths (as a step's
// set-up asks it), else its answer for the first it cannot. Bandwidths without an IQ path
// are left to their steps.
Status correctable(ChannelCorrectionBase& correction, double digitalIF, double adcRate, const double* bandwidths,
                   std::uint32_t count)
{
    std::vector<double> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        const double bw = bandwidths[i];
        if (std::find(seen.begin(), seen.end(), bw) != seen.end())
            continue;
        seen.push_back(bw);
        double rate = 0.0;
        try {
            rate = SweptIQSource(digitalIF, bw, adcRate).source.GetSampFreq();
        } catch (const std::exception&) {
            continue;
        }
        correction.SetSampleRateAndBandwidth(rate, bw);
        std::unique_ptr<ChannelCorrectionFilterBase> filter;
        if (const Status st = correction.GetChannel(filter); st != 0)
            return st;
    }
    return 0;
}
}  // namespace

struct cDataManager::SweptIQState {
    explicit SweptIQState(cDataManager* dm) : controller(dm) {}

    IQSweptController controller;
    // A take of the next result and a new start of the sweep, one at a time: a result of
    // the sweep a start ends must not be taken while the start drops what is held.
    // Taken before the mutex below.
    std::mutex takeMutex;
    // Guards the fields below: configuration calls, result takes and readers come from
    // client threads; the controller's threads never touch them.
    mutable std::mutex mutex;
    std::uint32_t newConfigKind = 0;
    bool active = false;
    std::vector<double> frequencies;
    std::vector<double> secondValues;
    std::uint32_t recordLength = 0;
    std::uint32_t stepIndex = 0;
    bool firstTriggered = false;
    std::uint32_t resultCounter = 0;
    std::uint32_t continuous = 0;
    bool started = false;  // started since the configuration
    std::unique_ptr<IQResult> heldResult;
    bool resultPresent = false;
    // A reader took samples of the held result; FinishedIQData moves on to the next step.
    bool delivered = false;

    // The configuration taken out of force while an alignment runs.
    struct Parked {
        std::uint32_t newConfigKind = 0;
        std::vector<double> frequencies;
        std::vector<double> secondValues;
        std::uint32_t recordLength = 0;
        std::uint32_t stepIndex = 0;
        bool firstTriggered = false;
        std::uint32_t resultCounter = 0;
        std::uint32_t continuous = 0;
        bool started = false;
        std::unique_ptr<IQResult> heldResult;
        bool resultPresent = false;
        bool delivered = false;
    };
    std::unique_ptr<Parked> parked;

    // Centre frequency of the step the readers expect next; with the mutex held.
    double Expected() const { return frequencies.empty() ? 0.0 : frequencies[stepIndex % frequencies.size()]; }
};

void cDataManager::SweptIQStateDeleter::operator()(SweptIQState* state) const { delete state; }

void cDataManager::InitSwept()
{
    auto consumer = std::make_unique<SweptConsumer>(&context_);
    if (simulation_)
        consumer->SetFrameIdCheck(false);
    consumer->SetWithoutFrameSource(streaming_.sourceKind == StreamingParameters::kSimulation);
    consumers_[kSwept] = std::move(consumer);
    swept_.reset(new SweptIQState(this));
}

void cDataManager::ShutdownSwept()
{
    if (!swept_)
        return;
    // Joins the controller's threads; results still queued go with it.
    swept_->controller.StopAcquisitions();
    swept_->controller.DiscardResults();
    swept_.reset();
}

void cDataManager::RequestSweptIQStop()
{
    if (swept_)
        swept_->controller.RequestStop();
}

SweptConsumer* cDataManager::GetSweptConsumer() { return dynamic_cast<SweptConsumer*>(consumers_[kSwept].get()); }

// ---- configuration ---------------------------------------------------------------------

Status cDataManager::SweptIQSetConfig(bool enable, SweptIQConfig* config)
{
    if (!swept_)
        return errorNotConnected;
    SweptIQState& s = *swept_;
    if (!enable || config == nullptr) {
        KVX_LOG(LOG_VNA_DETAIL, "Auto step mode - shutting down");
        ResetSweptIQ();
        s.controller.ClearStepCache();
        std::lock_guard lock(s.mutex);
        s.heldResult.reset();
        s.stepIndex = 0;
        if (s.active) {
            s.frequencies.clear();
            s.secondValues.clear();
            s.active = false;
        }
        s.newConfigKind = 0;
        s.resultPresent = false;
        s.delivered = false;
        s.continuous = 0;
        s.started = false;
        KVX_LOG(LOG_VNA_DETAIL, "Auto step mode - shutting down, done.");
        return 0;
    }
    // Lists the record claims but does not hold: refused before anything changes.
    if (config->kind != 0 && config->pointCount > 0 &&
        (config->centerFrequencies == nullptr || config->secondValues == nullptr)) {
        KVX_LOG(LOG_ERROR, "DataManager::SweptIQSetConfig() : %u points without lists.", config->pointCount);
        return errorParameter;
    }
    // A step the instrument cannot tune, or whose bandwidth it cannot make, would be
    // delivered as another step's record: refused at once, the configuration in force stays.
    if (config->kind != 0) {
        for (std::uint32_t i = 0; i < config->pointCount; ++i) {
            const double cf = config->centerFrequencies[i], bw = config->secondValues[i];
            if (!CenterFreqWithinLimits(limits_, cf) || !IQBandwidthWithinLimits(limits_, bw)) {
                KVX_LOG(LOG_ERROR, "DataManager::SweptIQSetConfig() : step %u (%f MHz, %f MHz) out of range.", i,
                        cf / 1e6, bw / 1e6);
                return errorParameter;
            }
        }
    }
    // A step the channel correction cannot correct would be delivered uncorrected: such a
    // plan is refused at once, and the configuration in force stays.
    if (config->kind != 0 && config->pointCount > 0 && calibration_ != nullptr) {
        // A running sweep's step selects the active correction under the tuning lock.
        std::lock_guard tuning(tuningMutex_);
        if (ChannelCorrectionBase* correction = calibration_->GetActiveChannelCorrection()) {
            double adcRate = 0.0;
            GetADCSampleRate(&adcRate);
            // Every run and step sets its own rate and bandwidth, as this check does.
            const Status st =
                correctable(*correction, path_.DigitalIF(), adcRate, config->secondValues, config->pointCount);
            if (st != 0) {
                KVX_LOG(LOG_ERROR, "DataManager::SweptIQSetConfig() : a step cannot be corrected: %s",
                        GetErrorString(st));
                return st;
            }
        }
    }
    {
        std::lock_guard lock(s.mutex);
        if (!s.active)
            KVX_LOG(LOG_VNA_DETAIL, "Entering auto step mode");
        s.newConfigKind = config->kind;
        if (config->kind == 0) {
            KVX_LOG(LOG_VNA_DETAIL, "cDataManager::SweptIQSetConfig() : is old controller config.");
            s.recordLength = recordLength_;
            return 0;
        }
    }
    if (hw_ != nullptr)
        hw_->GetCurrentRefLevelSettings();
    KVX_LOG(LOG_SWEEP_TIME, "cDataManager::SweptIQSetConfig() sweep timing start");
    // A new list starts the sweep statistics over.
    if (GLOGGER().isSetCurrentLogMask(LOG_SWEEP_TIME))
        LogSweepTiming(0.0, true);
    const std::uint32_t continuous =
        (sweptIQMode_ == 1 || LogOption(OPT_AUTO_STEP_CONTINUOUS_MODE)) && triggerMode_ != 1 ? 1 : 0;

    ResetSweptIQ();
    bool resetCache = false;
    {
        std::lock_guard lock(s.mutex);
        resetCache = s.active && s.firstTriggered != (triggerMode_ == 1);
    }
    if (resetCache)
        s.controller.ClearStepCache();

    std::lock_guard lock(s.mutex);
    s.continuous = continuous;
    s.heldResult.reset();
    s.resultPresent = false;
    s.delivered = false;
    s.frequencies.assign(config->centerFrequencies, config->centerFrequencies + config->pointCount);
    s.secondValues.assign(config->secondValues, config->secondValues + config->pointCount);
    s.recordLength = recordLength_;
    s.stepIndex = 0;
    s.resultCounter = 0;
    s.started = false;
    if (triggerMode_ != 0)
        KVX_LOG(LOG_VNA_DETAIL,
                "DataManager::SweptIQSetConfig() Unknown trigger mode, can't determine if all acq or "
                "first acq is triggered (assuming first acq mode).");
    s.firstTriggered = triggerMode_ != 0;
    KVX_LOG(LOG_VNA_DETAIL, "cDataManager::SweptIQSetConfig() : is new controller config.");
    for (std::uint32_t i = 0; i < config->pointCount; ++i)
        KVX_LOG(LOG_VNA_DETAIL, "cDataManager::SweptIQSetConfig() Point %u. CF = %fMHz", i, s.frequencies[i] / 1e6);
    if (s.frequencies.empty()) {
        s.frequencies.clear();
        s.secondValues.clear();
        s.active = false;
        KVX_LOG(LOG_ERROR, "DataManager::SweptIQSetConfig() : No valid center frequencies.");
        return errorParameter;
    }
    s.active = true;
    return 0;
}

Status cDataManager::EndClientSweptIQ()
{
    // The sweep may have prepared any step ahead: the client is left with the list's last
    // step, whichever was tuned last.
    double lastCentre = 0.0, lastBandwidth = 0.0;
    bool restore = false;
    if (swept_) {
        std::lock_guard lock(swept_->mutex);
        if (swept_->active && !swept_->frequencies.empty() &&
            swept_->secondValues.size() == swept_->frequencies.size()) {
            lastCentre = swept_->frequencies.back();
            lastBandwidth = swept_->secondValues.back();
            restore = true;
        }
    }
    Status st = SweptIQSetConfig(false, nullptr);
    if (st == 0 && restore) {
        // Each is put back on its own; the first that cannot be is the answer, and a setting
        // refused stays as it was.
        const Status centre = SetCenterFreq(lastCentre);
        const Status bandwidth = SetIQBandwidth(lastBandwidth);
        st = centre != 0 ? centre : bandwidth;
    }
    // The audio's channel is the client's centre again.
    SetAudioTuning();
    return st;
}

Status cDataManager::SetSweptIQMode(std::uint32_t mode)
{
    sweptIQMode_ = mode;
    return 0;
}

Status cDataManager::GetSweptIQMode(std::uint32_t* mode)
{
    if (mode == nullptr)
        return errorParameter;
    *mode = sweptIQMode_;
    return 0;
}

// ---- one step --------------------------------------------------------------------------

Status cDataManager::PrepareHwForSweptIQAcquisition(std::unique_ptr<MeasurementConfigBase>& config,
                                                    std::int64_t* adcRecordLength, std::int64_t* preTriggerSamples,
                                                    double centerFreq, double iqBandwidth, std::int64_t iqRecordLength,
                                                    std::uint16_t retryStatusBits, bool* changed)
{
    if (adcRecordLength == nullptr || preTriggerSamples == nullptr || changed == nullptr)
        return errorParameter;
    // Only what the setters take: the step's record is labelled with these values.
    if (!CenterFreqWithinLimits(limits_, centerFreq) || !IQBandwidthWithinLimits(limits_, iqBandwidth) ||
        iqRecordLength < 0)
        return errorParameter;
    const std::uint32_t family = rf_ != nullptr && hw_ != nullptr ? rf_->GetProductFamily() : 0;
    Status status = 0;

    // The step tunes the instrument: the tuning lock before the transaction, as every tuning.
    std::lock_guard tuning(tuningMutex_);
    const Status transactionStatus = RunTransaction([&]() -> Status {
        // 1. Bandwidth: a processing setting, in effect at once.
        //    The step's bandwidth is the connection's, for IQ blocks and the stream alike.
        if (iqBandwidth != iqBandwidth_.value || !iqBandwidth_.IsValid()) {
            iqBandwidth_.value = iqBandwidth;
            iqBandwidth_.SetValid();
            PlanIQStreamAtClientBandwidth();
        }
        // 2-4. Tuning, LO1 lock (always on the 300 family; on the 500/600 family only after
        //      a retry that reported an unlock) and the gains of a new tuning.
        const bool checkLock = family == 0 || (retryStatusBits & kLockCheckBits) != 0;
        if (const Status st = path_.TuneSweptStep(centerFreq, checkLock, family != 0); st != 0)
            return status = st;
        SetupBeforeRun();
        // 5. Tracking generator: its frequency is the step's signal frequency.
        double signalFrequency = centerFreq;
        if (hw_ != nullptr && hw_->GetTgEnable()) {
            if (const Status st = GetTgFreq(&signalFrequency); st != 0)
                return status = st;
        }
        // 6. Values the step's set-up depends on.
        const IQConsumer* iq = GetIQConsumer();
        const double triggerPercent = iq != nullptr ? iq->TriggerPositionPercent() : triggerPositionPercent_;
        KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerPositionPercent()=%1.2f percent", triggerPercent);
        double attenuation = 0.0;
        if (hw_ != nullptr)
            attenuation = hw_->GetRFAttenuator();
        bool preamp = false;
        GetPreampEnable(&preamp);
        double adcRate = 0.0;
        GetADCSampleRate(&adcRate);

        // 7. Changed when any of them differs from the step's last set-up.
        const auto* last = dynamic_cast<const IQMeasurementConfig*>(config.get());
        bool isChanged = last == nullptr || last->runSetting != triggerMode_ || last->recordLength != iqRecordLength ||
            last->triggerPositionPercent != triggerPercent || last->CenterFrequency() != centerFreq ||
            last->bandwidth != iqBandwidth || last->referenceLevel != path_.ReferenceLevel() ||
            last->rfAttenuation != attenuation || last->preampEnabled != preamp ||
            last->signalFrequency != signalFrequency;
        if (LogOption(OPT_FORCE_MSMT_CONFIG_CHANGE))
            isChanged = true;
        *changed = isChanged;

        if (isChanged) {
            // 8. A new set-up: digital source, channel filter and the lengths they need.
            // Simulation and replay without hardware: the IF an IQ block of the same tuning has.
            const double digitalIF = path_.DigitalIF();
            auto step = std::make_unique<IQMeasurementConfig>();
            try {
                SweptIQSource source(digitalIF, iqBandwidth, adcRate);
                iqSampleRate_ = source.source.GetSampFreq();
                ChannelCorrectionBase* correction =
                    calibration_ != nullptr ? calibration_->GetActiveChannelCorrection() : nullptr;
                std::uint32_t filterLength = 0;
                std::uint32_t filterDelay = 0;
                if (correction != nullptr) {
                    correction->SetSampleRateAndBandwidth(source.source.GetSampFreq(), iqBandwidth);
                    KVX_LOG(LOG_CHAN_CORR_TIME,
                            "DataManager::PrepareHwForSweptIQAcquisition() Computing Channel Filter freq=%1.6f MHz...",
                            centerFreq / 1e6);
                    // Never an uncorrected step as if corrected.
                    if (const Status st = correction->GetChannel(step->channelFilter); st != 0)
                        return status = st;
                    KVX_LOG(LOG_CHAN_CORR_TIME,
                            "DataManager::PrepareHwForSweptIQAcquisition() Finished Computing Channel Filter...");
                    // The filter needs its own length of extra input only when it is applied.
                    if (step->channelFilter && step->channelFilter->IsEnabled()) {
                        filterLength = step->channelFilter->GetFilterLength();
                        filterDelay = step->channelFilter->GetFilterDelay();
                    }
                }
                const std::int64_t required = source.source.GetRequiredOrigDataLen(filterLength + iqRecordLength);
                const std::int64_t lead = source.source.GetRequiredOrigDataLen(filterLength);
                step->triggerOffset =
                    static_cast<std::int64_t>(static_cast<double>(source.source.GetRequiredOrigDataLen(filterDelay) -
                                                                  source.source.GetPreChargeTime()) +
                                              static_cast<double>(required - lead) * 0.01 * triggerPercent);
                step->requiredDataLength = required;
                step->decimation = source.decimation;
            } catch (const std::exception& e) {
                KVX_LOG(LOG_ERROR, "ERROR: %s,  File: %s,  Func: %s,  Line: %d", e.what(), __FILE__, __func__,
                        __LINE__);
                return status = errorParameter;
            }
            step->frequency = centerFreq;
            step->secondValue = adcRate;
            step->signalFrequency = signalFrequency;
            step->digitalIFFrequency = digitalIF;
            step->bandwidth = iqBandwidth;
            step->referenceLevel = path_.ReferenceLevel();
            step->recordLength = iqRecordLength;
            step->triggerPositionPercent = triggerPercent;
            step->rfAttenuation = attenuation;
            step->preampEnabled = preamp;
            step->alignmentTime = lastAlignmentTime_;
            step->runSetting = triggerMode_;
            config = std::move(step);
        }
        const auto* now = static_cast<const IQMeasurementConfig*>(config.get());
        *adcRecordLength = now->requiredDataLength;
        *preTriggerSamples = std::max<std::int64_t>(0, now->triggerOffset);
        // 9. The 300 family needs a short pause after each step's set-up.
        if (family == 0 && rf_ != nullptr && hw_ != nullptr)
            rf_->PauseMicroseconds(kFamily0StepPauseUs);
        return status = 0;
    });
    return status != 0 ? status : transactionStatus;
}

// ---- running ---------------------------------------------------------------------------

Status cDataManager::SweptIQStartAcquisitions(const std::vector<double>& frequencies, std::uint64_t index)
{
    return startSweptIQ(frequencies, index, false);
}

Status cDataManager::startSweptIQ(const std::vector<double>& frequencies, std::uint64_t index, bool onePass)
{
    if (!swept_)
        return errorNotConnected;
    SweptIQState& s = *swept_;
    IQControllerAcquisitionConfig config;
    std::lock_guard take(s.takeMutex);
    bool untilListEnd = false;
    {
        std::lock_guard lock(s.mutex);
        // A continuous sweep runs on between runs, whatever this run asks.
        untilListEnd = onePass && s.continuous == 0;
        // A continuous sweep already running goes on; a paused one resumes.
        if (s.continuous != 0 && s.newConfigKind == 0 && s.started && !s.controller.IsStopped()) {
            if (SweptConsumer* consumer = GetSweptConsumer())
                consumer->ResumeConsumer();
            return 0;
        }
        KVX_LOG(LOG_VNA_DETAIL, "cDataManager::SweptIQStartAcquisitions() Preparing to start acquisiitions.");
        s.heldResult.reset();
        s.resultPresent = false;
        if (s.active) {
            config.centerFrequencies = s.frequencies;
            config.bandwidths = s.secondValues;
        } else {
            // Without a configuration the caller's list runs at the current bandwidth.
            config.centerFrequencies = frequencies;
            config.bandwidths.assign(frequencies.size(), iqBandwidth_.value);
        }
        config.recordLength = s.active ? s.recordLength : recordLength_.load();
        config.triggerMode = s.firstTriggered ? 1 : 0;
    }
    if (config.centerFrequencies.empty())
        return errorParameter;
    const std::uint32_t perGroup = InstrumentStepsItself() ? 12 : 1;
    const auto initial = static_cast<std::uint32_t>(index % config.centerFrequencies.size());
    const Status st = s.controller.StartAcquisitions(config, perGroup, initial, untilListEnd);
    std::lock_guard lock(s.mutex);
    s.newConfigKind = 0;
    s.started = st == 0;
    if (st == 0)
        s.stepIndex = initial;
    return st;
}

Status cDataManager::GetSweptIQResultCount(std::uint32_t* count)
{
    if (count == nullptr)
        return errorParameter;
    *count = swept_ ? static_cast<std::uint32_t>(swept_->controller.ResultQueue().Size()) : 0;
    return 0;
}

Status cDataManager::ResetSweptIQ()
{
    if (swept_)
        swept_->controller.StopAcquisitions();
    path_.InvalidateCenterFreq();
    return 0;
}

Status cDataManager::RewindSweptIQ()
{
    if (!swept_)
        return errorNotConnected;
    SweptIQState& s = *swept_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stepIndex == 0)
            return 0;
    }
    // The sweep goes on from the step the readers expect: it must start over with them.
    ResetSweptIQ();
    std::lock_guard lock(s.mutex);
    s.heldResult.reset();
    s.resultPresent = false;
    s.delivered = false;
    s.stepIndex = 0;
    return 0;
}

Status cDataManager::TakeSweptIQResult(std::uint32_t argument)
{
    if (!swept_)
        return errorNotConnected;
    SweptIQState& s = *swept_;
    std::lock_guard take(s.takeMutex);
    {
        std::lock_guard lock(s.mutex);
        s.heldResult.reset();
        s.resultPresent = false;
    }
    std::unique_ptr<IQResult> result;
    const Status st = s.controller.GetResult(result, argument);
    if (st == 0 && !result)
        return errorFailed;
    std::lock_guard lock(s.mutex);
    s.heldResult = std::move(result);
    s.resultPresent = s.heldResult != nullptr;
    return st;
}

// ---- readers ---------------------------------------------------------------------------

bool cDataManager::ParkSweptIQ()
{
    if (!swept_)
        return false;
    SweptIQState& s = *swept_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.active || s.parked)
            return false;
        auto p = std::make_unique<SweptIQState::Parked>();
        p->newConfigKind = s.newConfigKind;
        p->frequencies = std::move(s.frequencies);
        p->secondValues = std::move(s.secondValues);
        p->recordLength = s.recordLength;
        p->stepIndex = s.stepIndex;
        p->firstTriggered = s.firstTriggered;
        p->resultCounter = s.resultCounter;
        p->continuous = s.continuous;
        p->started = s.started;
        p->heldResult = std::move(s.heldResult);
        p->resultPresent = s.resultPresent;
        p->delivered = s.delivered;
        s.frequencies.clear();
        s.secondValues.clear();
        s.active = false;
        s.resultPresent = false;
        s.delivered = false;
        s.started = false;
        s.parked = std::move(p);
    }
    ResetSweptIQ();
    return true;
}

void cDataManager::RestoreSweptIQ()
{
    if (!swept_)
        return;
    SweptIQState& s = *swept_;
    std::lock_guard lock(s.mutex);
    if (!s.parked)
        return;
    SweptIQState::Parked& p = *s.parked;
    s.newConfigKind = p.newConfigKind;
    s.frequencies = std::move(p.frequencies);
    s.secondValues = std::move(p.secondValues);
    s.recordLength = p.recordLength;
    s.stepIndex = p.stepIndex;
    s.firstTriggered = p.firstTriggered;
    s.resultCounter = p.resultCounter;
    s.continuous = p.continuous;
    s.started = p.started;
    s.heldResult = std::move(p.heldResult);
    s.resultPresent = p.resultPresent;
    s.delivered = p.delivered;
    s.active = true;
    s.parked.reset();
}

bool cDataManager::HasSweptIQConfig() const
{
    if (!swept_)
        return false;
    std::lock_guard lock(swept_->mutex);
    return swept_->active;
}

double cDataManager::SweptIQExpectedFrequency() const
{
    if (!swept_)
        return 0.0;
    std::lock_guard lock(swept_->mutex);
    return swept_->Expected();
}

const IQResult* cDataManager::SweptIQHeldResult() const
{
    if (!swept_)
        return nullptr;
    std::lock_guard lock(swept_->mutex);
    return swept_->heldResult.get();
}

Status cDataManager::SweptIQWaitForResult(std::uint32_t timeoutMs, bool* ready)
{
    if (ready == nullptr)
        return errorParameter;
    *ready = false;
    if (!swept_)
        return errorNotConnected;
    if (SweptConsumer* consumer = GetSweptConsumer(); consumer != nullptr && consumer->GetStatus() != 0)
        return consumer->GetStatus();
    return swept_->controller.IsResultReady(ready, timeoutMs);
}

void cDataManager::SweptIQFinishedResult()
{
    if (!swept_)
        return;
    std::lock_guard lock(swept_->mutex);
    swept_->heldResult.reset();
    swept_->resultPresent = false;
    if (!swept_->frequencies.empty())
        swept_->stepIndex = (swept_->stepIndex + 1) % static_cast<std::uint32_t>(swept_->frequencies.size());
    ++swept_->resultCounter;
}

bool cDataManager::SweptIQContinuousRunning() const
{
    if (!swept_)
        return false;
    std::lock_guard lock(swept_->mutex);
    return swept_->continuous != 0 && swept_->started && !swept_->controller.IsStopped();
}

void cDataManager::PauseSweptIQ()
{
    if (!SweptIQContinuousRunning())
        return;
    if (SweptConsumer* consumer = GetSweptConsumer())
        consumer->PauseConsumer();
}

void cDataManager::InvalidateSweptIQSteps()
{
    if (swept_ && swept_->controller.HasCachedSteps())
        swept_->controller.InvalidateCache();
}

// ---- run control and the IQ block readers ----------------------------------------------

bool cDataManager::InstrumentStepsItself() { return rf_ != nullptr && hw_ != nullptr && rf_->IsAutoStepSupported(); }

bool cDataManager::SweptIQAutoStepUnderWay()
{
    if (!swept_ || !InstrumentStepsItself())
        return false;
    std::lock_guard lock(swept_->mutex);
    return swept_->active && swept_->started;
}

void cDataManager::StopSweptIQAutoStepQueue()
{
    if (!swept_)
        return;
    if (SweptIQContinuousRunning())
        PauseSweptIQ();
    else if (!swept_->controller.IsIdle())
        swept_->controller.StopAcquisitions();
}

Status cDataManager::StartSweptIQFromRun(bool onePass)
{
    if (!swept_)
        return errorNotConnected;
    std::vector<double> frequencies;
    std::uint32_t index = 0;
    {
        std::lock_guard lock(swept_->mutex);
        frequencies = swept_->frequencies;
        index = swept_->stepIndex;
    }
    KVX_LOG(LOG_VNA_DETAIL, "cDataManager::Run() Preparing to start acquisitions.");
    // The sweep goes on from the step the readers expect next.
    return startSweptIQ(frequencies, index, onePass);
}

Status cDataManager::SweptIQWaitForData(int timeoutMs, bool* ready)
{
    KVX_LOG(LOG_VNA_DETAIL, "DataManager::WaitForIQDataReady() : waiting for result for %fMHz",
            SweptIQExpectedFrequency() / 1e6);
    if (SweptConsumer* consumer = GetSweptConsumer(); consumer != nullptr && consumer->GetStatus() != 0) {
        const Status st = consumer->GetStatus();
        KVX_LOG(LOG_VNA_DETAIL,
                "DataManager::WaitForIQDataReady() : Consumer error code is set, returning error code %s which may "
                "trigger a disconnect.",
                GetErrorString(st));
        return st;
    }
    // A reader on another thread may have taken the expected step's result already.
    {
        std::lock_guard lock(swept_->mutex);
        if (swept_->heldResult && swept_->heldResult->frequency == swept_->Expected()) {
            *ready = true;
            return 0;
        }
    }
    // In slices, so that a disconnect ends the wait promptly.
    constexpr int kSliceMs = 10;
    int left = std::max(timeoutMs, 0);
    bool isReady = false;
    Status st = 0;
    do {
        const int slice = std::min(kSliceMs, left);
        st = SweptIQWaitForResult(static_cast<std::uint32_t>(slice), &isReady);
        left -= slice;
    } while (st == 0 && !isReady && left > 0 && !disconnecting_.load());
    if (st != 0) {
        // A consumer error set meanwhile is the disconnect code the caller must see.
        if (SweptConsumer* consumer = GetSweptConsumer(); consumer != nullptr && consumer->GetStatus() == st)
            return st;
        KVX_LOG(LOG_VNA_DETAIL, "DataManager::WaitForIQDataReady() : Error : %s", GetErrorString(st));
        isReady = false;
    } else if (isReady) {
        KVX_LOG(LOG_VNA_DETAIL, "DataManager::WaitForIQDataReady() : data ready");
    } else {
        KVX_LOG(LOG_VNA_DETAIL, "DataManager::WaitForIQDataReady() : Timeout...");
    }
    *ready = isReady;
    return 0;
}

Status cDataManager::SweptIQFetchResult(const char* reader, bool* present)
{
    *present = false;
    Status st = 0;
    {
        std::lock_guard lock(swept_->mutex);
        *present = swept_->heldResult != nullptr;
    }
    if (*present)
        return 0;
    st = TakeSweptIQResult(0);
    {
        std::lock_guard lock(swept_->mutex);
        *present = swept_->heldResult != nullptr;
    }
    if (st == 0 || st == errorADCOverrange)
        return st;
    KVX_LOG(LOG_ERROR, "DataManager::%s() : IQ Data contains errors. %s", reader, GetErrorString(st));
    // A result that arrived with an error status is still handed out; only no result at
    // all is a failure of the read.
    return *present ? 0 : st;
}

Status cDataManager::SweptIQReadHeader(IQHeader* header)
{
    bool present = false;
    const Status st = SweptIQFetchResult("GetIQHeader", &present);
    std::lock_guard lock(swept_->mutex);
    const double expected = swept_->Expected();
    *header = IQHeader {};
    header->centreFrequency = expected;
    // Until a result of the expected step is found, its frames are missing.
    header->statusWord = kStatusDiscontinuity;
    const IQResult* r = swept_->heldResult.get();
    if (r == nullptr) {
        KVX_LOG(LOG_ERROR, "DataManager::GetIQData() : Attempting to get empty IQ data.");
        return st;
    }
    if (r->frequency != expected) {
        KVX_LOG(LOG_VNA_DETAIL,
                "DataManager::GetIQHeader() : returning invalid result, expected %fMHz, received %fMHz.",
                expected / 1e6, r->frequency / 1e6);
        return st;
    }
    KVX_LOG(LOG_VNA_DETAIL, "DataManager::GetIQHeader() : returning header for %fMHz.", r->frequency / 1e6);
    header->centreFrequency = r->frequency;
    header->iqBandwidth = r->bandwidth;
    header->statusWord = r->channelStatus;
    header->firstSampleTimestamp = r->sample0Timestamp;
    header->firstFrameCounter = r->firstFrameId;
    header->triggerIndex16 = r->triggerIndexA;
    header->event8Index16 = r->triggerIndexB;
    header->event6Index16 = r->markerIndex;
    return st;
}

Status cDataManager::SweptIQReadAcqInfo(IQAcquisitionInfo* info)
{
    bool present = false;
    Status st = SweptIQFetchResult("GetIQAcqInfo", &present);
    if (!present) {
        KVX_LOG(LOG_ERROR, "DataManager::GetIQAcqInfo() : Attempting to get empty IQ data. %s", GetErrorString(st));
        st = 0;
    }
    *info = IQAcquisitionInfo {};
    std::lock_guard lock(swept_->mutex);
    const double expected = swept_->Expected();
    const IQResult* r = swept_->heldResult.get();
    if (r == nullptr) {
        // The record itself says that there was nothing to read.
        info->acqStatus = static_cast<std::uint32_t>(errorDataNotReady);
        return st;
    }
    if (r->frequency == expected) {
        info->sample0Timestamp = r->sample0Timestamp;
        info->triggerSampleIndex = r->triggerIndex;
        info->triggerTimestamp = r->triggerTimestamp;
        info->acqStatus = r->acquisitionStatus;
    } else {
        info->acqStatus = kIQResultMissingFrames;  // another step's result: none of this one's frames
    }
    return st;
}

Status cDataManager::SweptIQReadData(Numa::IQOut& out, int length, int* got)
{
    bool present = false;
    const Status st = SweptIQFetchResult("GetIQData", &present);
    std::lock_guard lock(swept_->mutex);
    const double expected = swept_->Expected();
    const IQResult* r = swept_->heldResult.get();
    if (r == nullptr) {
        KVX_LOG(LOG_ERROR, "DataManager::GetIQData() : Attempting to get empty IQ data.");
        return st;
    }
    swept_->delivered = true;
    // At most the record's own samples, as a plain read gives: nothing is written past them.
    const std::size_t n = std::min(static_cast<std::size_t>(length), r->iq.GetSize());
    try {
        out.Reserve(n);
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    }
    *got = static_cast<int>(n);
    if (r->frequency == expected) {
        KVX_LOG(LOG_VNA_DETAIL, "DataManager::GetIQData() : returning result for %fMHz.", r->frequency / 1e6);
        out.Put(0, r->iq.GetPtr(), n);
        return st;
    }
    KVX_LOG(
        LOG_ERROR,
        "DataManager::GetIQData() : result Freq of %f MHz does not match expected Freq of %f MHz. Sending NAN result",
        r->frequency / 1e6, expected / 1e6);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    out.Fill(0, std::complex<float>(nan, nan), n);
    return st;
}

void cDataManager::SweptIQFinishedData()
{
    double released = 0.0;
    bool feedTiming = false;
    {
        std::lock_guard lock(swept_->mutex);
        SweptIQState& s = *swept_;
        if (!s.delivered) {
            KVX_LOG(LOG_VNA_DETAIL, "cDataManager::FinishedIQData() : No received result.");
            return;
        }
        s.delivered = false;
        const double expected = s.Expected();
        // A result of another step stays held: it is the one a later step of the list expects.
        if (s.heldResult && s.heldResult->frequency == expected) {
            KVX_LOG(LOG_VNA_DETAIL | LOG_AUTOSTEP_FINISHED_IQ,
                    "DataManager::FinishedIQData() : releasing result at %1.6f MHz", expected / 1e6);
            released = expected;
            feedTiming = true;
            s.heldResult.reset();
            s.resultPresent = false;
        }
        if (!s.frequencies.empty())
            s.stepIndex = (s.stepIndex + 1) % static_cast<std::uint32_t>(s.frequencies.size());
        ++s.resultCounter;
        KVX_LOG(LOG_VNA_DETAIL, "DataManager::FinishedIQData() : updating sweptIQResultIndex to %d",
                static_cast<int>(s.stepIndex));
    }
    if (feedTiming && GLOGGER().isSetCurrentLogMask(LOG_SWEEP_TIME))
        LogSweepTiming(released, false);
}

}  // namespace KVX_API
