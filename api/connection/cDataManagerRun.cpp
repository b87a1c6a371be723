// Run control, trigger settings and the IQ block path of the connection object: run
// preparation (the signal path's pending step in one FrameDescriptor transaction, trigger
// set-up, sizing and arming the IQ block consumer), the IQ-wait gate and the readers of a
// finished IQ block.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/channel_correction_base.hpp"
#include "common/chw.hpp"
#include "common/scoped_transaction.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/AudioService.hpp"
#include "api/connection/GLWServices.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/correction/ExternalCorrection.hpp"
#include "common/definitions.hpp"
#include "api/frames/DataFrame.hpp"
#include "api/frames/Producer.hpp"
#include "api/frames/SimulatedFeed.hpp"
#include "consumers/iqstream/IQStreamConsumer.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "consumers/measurement/MeasurementManager.hpp"
#include "consumers/ifstream/FileConsumer.hpp"
#include "numa/DigitalSource.hpp"
#include "numa/NumaException.hpp"
#include "numa/UnitConversion.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {

constexpr double kSamplesPerFrame = static_cast<double>(kFrameSamples);

// The longest record of the maximum record time at an IQ sample rate: rounded to 10
// samples below 10,000, to 100 below 100,000, else to 1,000.
std::uint32_t maxRecordLength(double rate)
{
    const auto n = static_cast<std::int64_t>(std::ceil(rate * IQConsumer::GetMaxRecordTime()));
    const std::int64_t step = n < 10000 ? 10 : (n < 100000 ? 100 : 1000);
    const std::int64_t len = ((n + 1) / step) * step;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(len, 0, 0xFFFFFFFFll));
}

// The scaling of the IQ block's samples: 1 where the path has none that is usable.
double blockGain(double scaling) { return scaling > 0.0 && std::isfinite(scaling) ? scaling : 1.0; }

}  // namespace

// Holds the IQ-wait gate for one reader; refuses while another reader or a disconnect has it.
// The measurement worker's reads wait for a client's reader instead, until the end of the
// step's time: a client's getter on another thread must not cost a step.
class cDataManager::GateHold {
public:
    explicit GateHold(cDataManager& dm) : dm_(dm)
    {
        ++dm_.waitersInside_;
        if (dm_.disconnecting_.load())
            return;
        std::unique_lock lock(dm_.gateMutex_);
        if (const auto* deadline = MeasurementManager::StepDeadline(); deadline != nullptr) {
            // Clients are refused while the worker waits, so that a client polling in a loop
            // cannot keep the gate from it. In slices: the disconnecting flag is not set under
            // the gate mutex.
            dm_.gateWorkerWaiting_ = true;
            constexpr auto kSlice = std::chrono::milliseconds(10);
            while (dm_.gateHolder_ != 0 && !dm_.disconnecting_.load() && std::chrono::steady_clock::now() < *deadline)
                dm_.gateCv_.wait_until(lock, std::min(*deadline, std::chrono::steady_clock::now() + kSlice));
            dm_.gateWorkerWaiting_ = false;
        } else if (dm_.gateWorkerWaiting_) {
            return;
        }
        if (dm_.gateHolder_ != 0 || dm_.disconnecting_.load())
            return;
        dm_.gateHolder_ = -1;
        held_ = true;
    }
    ~GateHold()
    {
        // Under the gate mutex, so that teardown cannot see the count at zero and free the
        // condition variable before this notify is done.
        std::lock_guard lock(dm_.gateMutex_);
        if (held_)
            dm_.gateHolder_ = 0;
        --dm_.waitersInside_;
        dm_.gateCv_.notify_all();
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    bool Held() const { return held_; }

private:
    cDataManager& dm_;
    bool held_ = false;
};

IQConsumer* cDataManager::GetIQConsumer() { return dynamic_cast<IQConsumer*>(consumers_[kIQ].get()); }
MeasurementManager* cDataManager::GetMeasurementManager() { return measurementManager_.get(); }

Status cDataManager::GetRunState(std::uint32_t* running)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetRunState");
    if (running == nullptr)
        return errorParameter;
    *running = (usb_ != nullptr && usb_->GetRunState()) ? 1 : 0;
    return 0;
}

// --- run control ----------------------------------------------------------------------

Status cDataManager::Run(int prepareOnly) { return runImpl(prepareOnly, false); }

Status cDataManager::RunSweptIQPass() { return runImpl(0, true); }

Status cDataManager::runImpl(int prepareOnly, bool onePass)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::Run");
    // An instrument stepping by itself keeps its set-up between runs.
    if (!SweptIQAutoStepUnderWay()) {
        if (const Status st = PrepareForRun(); st != 0)
            return st;
    }
    if (prepareOnly != 0)
        return 0;
    if (const Status st = StartFrameTransfer(); st != 0 || !HasSweptIQConfig())
        return st;
    return StartSweptIQFromRun(onePass);
}

Status cDataManager::PrepareForRun()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::PrepareForRun");
    // Runs from two threads (a client and the spectrum worker) prepare one after the other.
    std::lock_guard tuning(tuningMutex_);
    bool lo1Tuned = false;
    bool glwPrepared = false;
    std::uint32_t running = 0;
    GetRunState(&running);
    // While frames flow the pending step is skipped, unless a gain or tuning setting changed
    // since the sample scaling and the channel correction were made: blocks would otherwise
    // keep the old scaling until the next stop.
    if (running == 0 || path_.Pending()) {
        RunTransaction([&] {
            path_.ApplyPendingTuning(&lo1Tuned);
            SetupBeforeRun();
            if (glw_->Configured()) {
                SetupGLwBeforeRun();
                glwPrepared = true;
            }
            return Status {0};
        });
    } else if (rf_ != nullptr && runTriggerChanged_.load()) {
        // The trigger settings are not held back with the rest: the record armed below is cut
        // by the instrument's trigger, which must judge with the level, edge and source in
        // force. A frame descriptor transaction, so that no frame the instrument judged with
        // the old settings reaches the record; only after a change, since it also costs the
        // other consumers the frames under way.
        RunTransaction([&] {
            WriteRunTriggerSetup(path_.Scaling());
            return Status {0};
        });
    }
    // A swept acquisition sizes its records step by step.
    if (!HasSweptIQConfig()) {
        if (const Status st = PrepareIQRecord(); st != 0)
            return st;
    }

    if (lo1Tuned) {
        if (const Status st = path_.ConfirmLo1Lock(); st != 0)
            return st;
    }
    if (glwPrepared)
        glw_->AfterRunPreparation();
    return 0;
}

void cDataManager::SetupBeforeRun()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetupBeforeRun");
    path_.TakeRecordedSetup();
    path_.SettleLevelAndScaling(!HasSweptIQConfig() || triggerMode_ != 0);
    const double scaling = path_.Scaling();

    CenterFreqSettings* settings = hw_ != nullptr ? hw_->GetCurrentFreqSettings() : nullptr;
    acquisitionDelay_ = hw_ != nullptr ? hw_->GetAcquisitionDelay(settings) : 0.0;
    WriteRunTriggerSetup(scaling);

    double alignment = 0.0;
    if (!simulation_ && hw_ != nullptr && !hw_->GetEnableVnaMode())
        alignment = hw_->GetIQAlignmentDelay(settings);
    if (Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr) {
        producer->SetPathDelay(std::fabs(alignment));
        producer->SetTimeStampOffset(std::llround(std::fabs(alignment) * limits_.ADCSampleRate));
    }

    if (calibration_ != nullptr) {
        bool filter = false;
        calibration_->PrepareChannelCorrection(&filter);
        channelCorrectionFilter_ = filter ? 1 : 0;
        if (ChannelCorrectionBase* cc = calibration_->GetActiveChannelCorrection())
            cc->SetExternalCorrection(externalCorrection_);
    }
}

void cDataManager::WriteRunTriggerSetup(double scaling)
{
    if (rf_ == nullptr)
        return;
    // Cleared before the settings are read: a setter meanwhile marks them again.
    runTriggerChanged_ = false;
    if (!simulation_) {
        KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerSource()=%d", static_cast<int>(triggerSource_));
        std::uint32_t delay = 0;
        if (triggerSource_ == 0) {
            CenterFreqSettings* settings = hw_ != nullptr ? hw_->GetCurrentFreqSettings() : nullptr;
            const double triggerPathDelay = hw_ != nullptr ? hw_->GetTriggerPathDelay(settings) : 0.0;
            delay = static_cast<std::uint32_t>(std::lround(std::max(0.0, triggerPathDelay) * limits_.ADCSampleRate));
        } else if (triggerSource_ == 1) {
            const double level = ifPowerTriggerLevel_.load();
            const double upper = triggerTransition_ == 2 ? level + 2.0 : level;
            const double lower = triggerTransition_ == 2 ? level : level - 2.0;
            rf_->SetIFPowerTriggerLevelHigh(static_cast<std::uint32_t>(GetIFPowerTriggerCount(upper, scaling)));
            rf_->SetIFPowerTriggerLevelLow(static_cast<std::uint32_t>(GetIFPowerTriggerCount(lower, scaling)));
        }
        rf_->SetTriggerDelay(delay);
    }
    rf_->SetIFPowerComputation(!simulation_ && triggerSource_ == 1);
}

void cDataManager::SetupGLwBeforeRun()
{
    glw_->SetFcenter(path_.DigitalIF());
    glw_->SetupBeforeRun(path_.Scaling());
}

Status cDataManager::PrepareIQRecord()
{
    IQConsumer* iq = GetIQConsumer();
    if (iq == nullptr)
        return 0;
    ChannelCorrectionBase* cc = calibration_ != nullptr ? calibration_->GetActiveChannelCorrection() : nullptr;
    // One reading of each setting: a setter may change them meanwhile.
    const double bandwidth = iqBandwidth_.value;
    const std::uint32_t requestedLength = recordLength_;
    Numa::DigitalSource source;
    try {
        source.SetSource(path_.DigitalIF(), 2.0 * bandwidth, limits_.ADCSampleRate);
        source.SetParameters(0.0, bandwidth);
    } catch (const Numa::NumaException&) {
        KVX_LOG(LOG_ERROR, "-cDataManager::PrepareForRun - no IQ path for a bandwidth of %f Hz", bandwidth);
        return errorParameter;
    }
    iqSampleRate_ = source.GetSampFreq();
    const double decimation = std::round(limits_.ADCSampleRate / iqSampleRate_);
    // A longer record holds the maximum record time's samples; the stored length stays.
    const std::uint32_t recordLength = std::min(requestedLength, maxRecordLength(iqSampleRate_));

    std::int64_t pre = 0;
    std::int64_t post = 0;
    if (cc != nullptr) {
        cc->SetSampleRateAndBandwidth(iqSampleRate_, bandwidth);
        if (channelCorrectionFilter_) {
            pre = cc->GetFilterLength();
            post = cc->GetFilterDelay();
        }
    }
    const double triggerPercent = iq->TriggerPositionPercent();
    KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerPositionPercent()=%1.2f percent", triggerPercent);
    iq->SetRecordTriggerPosition(triggerPercent);

    const std::int64_t total = source.GetRequiredOrigDataLen(pre + static_cast<std::int64_t>(recordLength));
    const std::int64_t lead = source.GetRequiredOrigDataLen(pre);
    const auto triggerOffset = static_cast<std::int64_t>(static_cast<double>(total - lead) * 0.01 * triggerPercent);
    const std::int64_t offset = source.GetRequiredOrigDataLen(post) - source.GetPreChargeTime() + triggerOffset;
    iq->SetChannelCorrection(cc);
    if (IQStreamConsumer* stream = GetIQStreamConsumer())
        stream->SetCorrection(cc);
    runDigitalIF_ = path_.DigitalIF();
    runBandwidth_ = bandwidth;
    // IQ-over-block streaming takes the record when it can; no frame-based record then.
    if (iq->IQStreamStart(static_cast<int>(std::min<std::uint32_t>(recordLength, INT_MAX))))
        return 0;

    const auto frames = static_cast<std::int64_t>(std::ceil(static_cast<double>(total) / kSamplesPerFrame));
    // A record the largest ring cannot hold would never complete.
    if (frames + 2 > iq->FullRingBytes() / static_cast<std::int64_t>(kFrameBytes) || frames > INT_MAX - 2) {
        KVX_LOG(LOG_ERROR, "-cDataManager::PrepareForRun - record of %u samples exceeds the longest record",
                recordLength);
        return errorParameter;
    }
    iq->SetFramesRequired(static_cast<int>(frames));
    if (const Status st = iq->AllocateBuffer(total, std::max<std::int64_t>(0, offset)); st != 0)
        return st;
    iq->SetDecimation(decimation);
    iq->SetRecordLength(static_cast<std::int32_t>(std::min<std::uint32_t>(recordLength, INT_MAX)));
    runDigitalIF_ = path_.DigitalIF();
    runBandwidth_ = bandwidth;
    iq->Reset(false);
    return 0;
}

Status cDataManager::StartFrameTransfer()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::StartFrameTransfer");
    if (usb_ == nullptr)
        return errorTransfer;
    // A caller's open transaction holds the run's set-up: it reaches the instrument before
    // the data do, and the transaction stays open for the caller.
    if (rf_ != nullptr)
        rf_->flushTransaction();
    // The run's tuning is the client's again: the audio's channel with it.
    SetAudioTuning();
    if (!usb_->GetRunState() && !usb_->Run()) {
        KVX_LOG(LOG_ERROR, "ERROR: cDataManager::StartFrameTransfer _usb->Run() failed");
        return errorTransfer;
    }
    // No frame source in simulation: the streaming consumers listen to the simulated feed,
    // the IQ consumer makes its record itself.
    if (simulatedFeed_)
        simulatedFeed_->Start(path_.DigitalIF() + SimulatedTone::kOffsetHz);
    if (streaming_.sourceKind == StreamingParameters::kSimulation && !HasSweptIQConfig()) {
        if (IQConsumer* iq = GetIQConsumer())
            iq->SimulateRecord(runDigitalIF_ + SimulatedTone::kOffsetHz, SimulatedTone::kAmplitudeCounts);
    }
    return 0;
}

Status cDataManager::Stop()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::Stop");
    if (SweptIQAutoStepUnderWay()) {
        StopSweptIQAutoStepQueue();
        return 0;
    }
    ResetSweptIQ();
    bool ok = true;
    if (simulatedFeed_)
        simulatedFeed_->Stop();
    if (IQConsumer* iq = GetIQConsumer())
        iq->StopSimulation();
    if (usb_ != nullptr && usb_->GetRunState())
        ok = usb_->Stop();
    if (context_.deliveryMode.load() == ConsumerContext::kReplayClientPaced) {
        if (IQConsumer* iq = GetIQConsumer())
            iq->SetActive(false);
    }
    if (IQConsumer* iq = GetIQConsumer())
        iq->IQStreamStop();
    if (!ok) {
        KVX_LOG(LOG_ERROR, "ERROR: cDataManager::Stop _usb->Stop() failed");
        return errorTransfer;
    }
    return 0;
}

// --- LO1 lock, sample rate, record length ---------------------------------------------

Status cDataManager::GetIQSampleRate(double* rate)
{
    if (rate == nullptr)
        return errorParameter;
    // A measurement's bandwidth stays set until the client's next run puts the client's
    // back: the rate is that run's, of the bandwidth the client reads.
    const bool measuring = measurementManager_ != nullptr && measurementManager_->SettingsOverridden();
    const double bandwidth = ClientIQBandwidth();
    try {
        Numa::DigitalSource source;
        source.SetSource(path_.DigitalIF(), 2.0 * bandwidth, limits_.ADCSampleRate);
        source.SetParameters(0.0, bandwidth);
        *rate = source.GetSampFreq();
    } catch (const Numa::NumaException&) {
        return errorParameter;
    }
    if (!measuring)
        iqSampleRate_ = *rate;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetIQSampleRate()=%1.1f", *rate);
    return 0;
}

Status cDataManager::GetMaxIQRecordLength(std::uint32_t* length)
{
    if (length == nullptr)
        return errorParameter;
    *length = 0;
    double rate = 0.0;
    if (const Status st = GetIQSampleRate(&rate); st != 0)
        return st;
    *length = maxRecordLength(rate);
    return 0;
}

// --- trigger settings -----------------------------------------------------------------

Status cDataManager::SetTriggerMode(std::uint32_t mode)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetTriggerMode(%d)", static_cast<int>(mode));
    // The IF stream takes the mode only while it is not streaming; a mode refused then is
    // taken by the next call, whether or not the mode changes.
    if (FileConsumer* file = GetFileConsumer())
        file->SetTriggerMode(mode);
    if (mode == triggerMode_)
        return 0;
    const bool triggered = mode == 1;
    if (IQConsumer* iq = GetIQConsumer())
        iq->SetTriggered(triggered);
    if (IQStreamConsumer* stream = GetIQStreamConsumer())
        stream->SetTriggeredMode(triggered);
    if (Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr)
        producer->SetTimeTriggerArmed(triggered);
    if (rf_ != nullptr) {
        ScopedTransaction burst(*rf_);
        rf_->SetTriggerMode(triggered ? 1 : 0);
    }
    triggerMode_ = mode;
    return 0;
}

Status cDataManager::SetTriggerPositionPercent(double percent)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetTriggerPositionPercent(%1.2f)", percent);
    if (percent >= 0.0 && percent <= 100.0) {
        if (IQConsumer* iq = GetIQConsumer())
            iq->SetTriggerPositionPercent(percent);
    } else {
        KVX_LOG(LOG_SWEEP_TIME,
                "-cDataManager::SetTriggerPositionPercent(%1.2f) must be between 0 and 100%%, ignoring.", percent);
    }
    return 0;
}

double cDataManager::TriggerPositionPercent() const
{
    const auto* iq = dynamic_cast<const IQConsumer*>(consumers_[kIQ].get());
    return iq != nullptr ? iq->TriggerPositionPercent() : 50.0;
}

Status cDataManager::GetTriggerPositionPercent(double* percent)
{
    if (percent == nullptr)
        return errorParameter;
    IQConsumer* iq = GetIQConsumer();
    *percent = iq != nullptr ? iq->TriggerPositionPercent() : 50.0;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerPositionPercent()=%1.2f percent", *percent);
    return 0;
}

Status cDataManager::SetTriggerTransition(std::uint32_t transition)
{
    if (transition == triggerTransition_)
        return 0;
    KVX_LOG(LOG_TRACE, "-cDataManager::SetTriggerTransition(%d)", static_cast<int>(transition));
    if (rf_ != nullptr) {
        ScopedTransaction burst(*rf_);
        rf_->SetTriggerTransition(transition);
    }
    triggerTransition_ = transition;
    runTriggerChanged_ = true;
    return 0;
}

Status cDataManager::SetTriggerSource(std::uint32_t source)
{
    if (source == triggerSource_)
        return 0;
    KVX_LOG(LOG_TRACE, "-cDataManager::SetTriggerSource(%d)", static_cast<int>(source));
    if (Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr)
        producer->SetTimeTriggerSourceSelected(source == 2);
    if (rf_ != nullptr) {
        ScopedTransaction burst(*rf_);
        if (source != 2) {
            rf_->SetTriggerSource(source);
            rf_->SetTriggerTransition(triggerTransition_);
        } else {
            rf_->SetTriggerTransition(0);
        }
    }
    triggerSource_ = source;
    runTriggerChanged_ = true;
    return 0;
}

Status cDataManager::SetIFPowerTriggerLevel(double dBm)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetIFPowerTriggerLevel(%1.2f)", dBm);
    ifPowerTriggerLevel_ = dBm;
    runTriggerChanged_ = true;
    return 0;
}

Status cDataManager::SetTriggerTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t repeat)
{
    if (seconds == 0 && ConnectionCheckPasses()) {
        std::int64_t now = 0;
        std::uint64_t ns = 0;
        InstrumentTimeNow(&now, &ns);
        seconds = now;
        nanoseconds = 0;
    }
    triggerTimeSeconds_ = seconds;
    triggerTimeNanoseconds_ = nanoseconds;
    triggerTimeRepeat_ = repeat;
    KVX_LOG(LOG_TRACE, "-cDataManager::SetTriggerTime(%lld,%llu,%llu)", static_cast<long long>(seconds),
            static_cast<unsigned long long>(nanoseconds), static_cast<unsigned long long>(repeat));
    Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr;
    if (producer == nullptr || !producer->SetTriggerTime(seconds, nanoseconds, repeat))
        return errorParameter;
    return 0;
}

Status cDataManager::GetTriggerTime(std::int64_t* seconds, std::uint64_t* nanoseconds, std::uint64_t* repeat)
{
    if (seconds != nullptr)
        *seconds = triggerTimeSeconds_;
    if (nanoseconds != nullptr)
        *nanoseconds = triggerTimeNanoseconds_;
    if (repeat != nullptr)
        *repeat = triggerTimeRepeat_;
    KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerTime()=%lld,%llu,%llu)", static_cast<long long>(triggerTimeSeconds_),
            static_cast<unsigned long long>(triggerTimeNanoseconds_),
            static_cast<unsigned long long>(triggerTimeRepeat_));
    return 0;
}

Status cDataManager::ForceTrigger()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::ForceTrigger");
    if (Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr)
        producer->SetForceTrigger(true);
    return 0;
}

std::int64_t cDataManager::GetIFPowerTriggerCount(double levelDbm, double gainScaling)
{
    const double v = Numa::UnitConversion::dBm2Volt(levelDbm) / gainScaling * 8192.0;
    const double p = v * v * 0.228237044531852;
    const cDefinitions* defs = rf_ != nullptr ? rf_->GetDefinitions() : nullptr;
    const double limit =
        defs != nullptr ? static_cast<double>(static_cast<std::int32_t>(defs->MaxIFPowerTriggerLevel)) : 0.0;
    // NaN (a zero gain with no signal) counts as no threshold.
    if (!(p >= 0.0))
        return 0;
    return static_cast<std::int64_t>(std::min(p, limit));
}

Status cDataManager::GetEventStatus(std::uint32_t id, bool* occurred, std::uint64_t* timeStamp)
{
    if (occurred != nullptr)
        *occurred = false;
    if (timeStamp != nullptr)
        *timeStamp = 0;
    static constexpr std::uint32_t kSlots[4] = {0, 3, 2, 1};
    if (id > 3 || occurred == nullptr || timeStamp == nullptr)
        return errorParameter;
    Producer* producer = usb_ != nullptr ? usb_->GetProducer() : nullptr;
    if (producer != nullptr)
        *occurred = producer->GetEventStatus(kSlots[id], timeStamp);
    return 0;
}

// --- the IQ block readers -------------------------------------------------------------

Status cDataManager::WaitForIQDataReady(int timeoutMs, bool* ready)
{
    GateHold gate(*this);
    if (!gate.Held())
        return errorDataNotReady;
    if (ready != nullptr)
        *ready = false;
    IQConsumer* iq = GetIQConsumer();
    if (simulation_ && iq != nullptr)
        iq->SetActive(true);
    if (HasSweptIQConfig()) {
        bool dummy = false;
        const Status st = SweptIQWaitForData(timeoutMs, ready != nullptr ? ready : &dummy);
        return disconnecting_.load() ? errorDataNotReady : st;
    }
    if (iq == nullptr)
        return errorDataNotReady;
    KVX_LOG(LOG_TRACE, "-cDataManager::WaitForIQDataReady");

    // Waits in slices on the record's completion (woken at once by it or by a consumer
    // error), so that a disconnect ends the wait promptly.
    constexpr int kSliceMs = 10;
    int left = timeoutMs < 0 ? 0 : timeoutMs;
    bool full = iq->IsBufferFull();
    Status status = iq->GetStatus();
    while (!full && status == 0 && !disconnecting_.load() && left > 0) {
        const int slice = std::min(kSliceMs, left);
        full = iq->WaitRecordComplete(slice);
        status = iq->GetStatus();
        left -= slice;
    }
    if (disconnecting_.load())
        return errorDataNotReady;
    if (status != 0) {
        KVX_LOG(LOG_ERROR, "-cDataManager::WaitForIQDataReady  statusError: %d", status);
        KVX_LOG(LOG_ERROR, "-cDataManager::WaitForIQDataReady() : Consumer error (%d): %s", status,
                GetErrorString(status));
    }
    if (full)
        KVX_LOG(LOG_TRACE, "-cDataManager::WaitForIQDataReady: data is ready");
    else
        KVX_LOG(LOG_TRACE, "-cDataManager::WaitForIQDataReady  returned DATA NOT READY, timeout was %d msec",
                timeoutMs);
    if (ready != nullptr)
        *ready = full;
    return status;
}

Status cDataManager::GetIQHeader(IQHeader* header)
{
    GateHold gate(*this);
    if (!gate.Held())
        return errorDataNotReady;
    if (header == nullptr)
        return errorParameter;
    if (HasSweptIQConfig())
        return SweptIQReadHeader(header);
    KVX_LOG(LOG_TRACE, "-cDataManager::GetIQHeader");
    IQConsumer* iq = GetIQConsumer();
    if (iq == nullptr)
        return errorDataNotReady;
    const Status st = iq->GetAcqInfo(header);
    if (st != 0)
        return st;
    header->centreFrequency = path_.CenterFreq();
    header->iqBandwidth = iqBandwidth_.value;
    return 0;
}

Status cDataManager::GetIQAcqInfo(IQAcquisitionInfo* info)
{
    GateHold gate(*this);
    if (!gate.Held())
        return errorDataNotReady;
    if (info == nullptr)
        return errorParameter;
    if (HasSweptIQConfig())
        return SweptIQReadAcqInfo(info);
    KVX_LOG(LOG_TRACE, "-cDataManager::GetIQAcqInfo");
    IQConsumer* iq = GetIQConsumer();
    if (iq == nullptr)
        return errorDataNotReady;
    *info = iq->ComputeAcqInfo();
    return 0;
}

Status cDataManager::GetIQData(Numa::VecCplx32& out, int length)
{
    int got = 0;
    const Status st = GetIQData(Numa::IQOut(out), length, &got);
    out.Resize(static_cast<std::size_t>(got));
    return st;
}

Status cDataManager::GetIQData(Numa::IQOut out, int length, int* got)
{
    *got = 0;
    GateHold gate(*this);
    if (!gate.Held())
        return errorDataNotReady;
    if (HasSweptIQConfig())
        return length < 1 ? errorParameter : SweptIQReadData(out, length, got);
    KVX_LOG(LOG_TRACE, "-cDataManager::GetIQData(len=%d)", length);
    IQConsumer* iq = GetIQConsumer();
    if (iq == nullptr)
        return errorDataNotReady;
    std::size_t written = 0;
    // The IF and bandwidth the record was prepared for, not settings changed since.
    const Status st = iq->GetIQData(out, length, &written, runDigitalIF_, runBandwidth_, limits_.ADCSampleRate,
                                    blockGain(path_.Scaling()));
    *got = static_cast<int>(written);
    return st;
}

Status cDataManager::FinishedIQData()
{
    KVX_LOG(LOG_VNA_DETAIL, "cDataManager::FinishedIQData()");
    if (HasSweptIQConfig())
        SweptIQFinishedData();
    return 0;
}

Status cDataManager::GetIFSamples(float* out, int start, int length)
{
    KVX_LOG(LOG_TRACE, "-DataManager::GetIFSamples(startIndex=%d, len=%d)", start, length);
    IQConsumer* iq = GetIQConsumer();
    if (iq == nullptr)
        return errorDataNotReady;
    const double scaling = path_.Scaling();
    const double gain = simulation_ ? 1.0 : (scaling > 0.0 ? scaling : 1.0);
    return iq->GetIFSamples(out, start, length, gain);
}

}  // namespace KVX_API
