#include "consumers/measurement/MeasurementManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// The worker's step deadline, set while it measures a step.
thread_local const std::chrono::steady_clock::time_point* stepDeadline = nullptr;

// Sets the step deadline of this thread for its lifetime.
class StepDeadlineScope {
public:
    explicit StepDeadlineScope(const std::chrono::steady_clock::time_point& deadline) { stepDeadline = &deadline; }
    ~StepDeadlineScope() { stepDeadline = nullptr; }
    StepDeadlineScope(const StepDeadlineScope&) = delete;
    StepDeadlineScope& operator=(const StepDeadlineScope&) = delete;
};

// A step that never delivers ends the measurement instead of holding it for good: the
// limit plus four times the step's record time.
std::chrono::steady_clock::time_point stepDeadlineOf(const AcquisitionStep& step, std::chrono::milliseconds limit)
{
    const double recordSeconds = step.filterValue2 > 0.0 ? step.recordLength / step.filterValue2 : 0.0;
    return std::chrono::steady_clock::now() + limit +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(4.0 * recordSeconds));
}

}  // namespace

const std::chrono::steady_clock::time_point* MeasurementManager::StepDeadline() { return stepDeadline; }

MeasurementManager::MeasurementManager() = default;

MeasurementManager::~MeasurementManager() { JoinThread(); }

void MeasurementManager::SetMeasurement(std::unique_ptr<MeasurementBase> measurement)
{
    measurement_ = std::move(measurement);
}

double MeasurementManager::CachedCenterFreq()
{
    // Until a measurement holds the instrument the client's centre is the connection's,
    // which may have moved since the cache was filled (a replay's recording tunes it).
    if (double cf = 0.0; !settingsOverridden_.load() && connectionCentre(&cf)) {
        std::lock_guard lock(cacheMutex_);
        cachedCenterFreq_.Store(cf);
        return cf;
    }
    std::lock_guard lock(cacheMutex_);
    return cachedCenterFreq_.value;
}

void MeasurementManager::Initialize(DataManagerBase* dm, std::function<std::uint32_t()> recordLength,
                                    const HardwareLimits* limits)
{
    dataManager_ = dm;
    recordLengthReader_ = std::move(recordLength);
    settingsOverridden_ = false;
    exitRequested_ = false;
    stopRequested_ = true;
    {
        std::lock_guard lock(resultMutex_);
        started_ = requested_.load();
        idle_ = true;
        resultReady_ = false;
    }
    refreshCaches();

    // The spectrum measurement's limits from the hardware (this also sets its defaults).
    HardwareLimits hw = kDefaultHardwareLimits;
    if (limits != nullptr)
        hw = *limits;
    else if (dm != nullptr && dm->GetHW() != nullptr)
        dm->GetHW()->GetHardwareLimits(&hw);
    SpectrumLimitsRecord sl;
    sl.minFrequency = hw.MinCenterFreq;
    sl.maxFrequency = hw.MaxCenterFreq;
    sl.maxSpan = hw.MaxCenterFreq;
    sl.maxIQBandwidth = hw.MaxIQBandwidth;
    sl.minSpan = 1000.0;
    sl.halfSampleRate = hw.ADCSampleRate / 2;
    sl.maxTraceLength = 64001;
    sl.minTraceLength = 801;
    sl.maxRBW = 1e7;
    sl.minRBW = 10.0;
    sl.maxVBW = 1e7;
    sl.minVBW = 1.0;
    spectrum_.Bind(dm, [this] { return CachedCenterFreq(); });
    spectrum_.SetTuningFixed([this] {
        double cf = 0.0;
        return recordedCentre_ && recordedCentre_(&cf);
    });
    spectrum_.SetLimits(sl);
}

void MeasurementManager::JoinThread()
{
    exitRequested_ = true;
    {
        std::lock_guard lock(resultMutex_);
        wakeCondition_.notify_all();
    }
    std::lock_guard lock(workerStartMutex_);
    if (worker_.joinable())
        worker_.join();
}

void MeasurementManager::SetDefault()
{
    refreshCaches();
    spectrum_.SetDefault();
}

bool MeasurementManager::connectionCentre(double* cf)
{
    if (recordedCentre_ && recordedCentre_(cf))
        return true;
    return dataManager_ != nullptr && dataManager_->GetCenterFreq(cf) == noError;
}

void MeasurementManager::refreshCaches()
{
    if (dataManager_ == nullptr)
        return;
    double cf = 0.0;
    double bw = 0.0;
    const bool haveCf = connectionCentre(&cf);
    const bool haveBw = dataManager_->GetIQBandwidth(&bw) == noError;
    std::lock_guard lock(cacheMutex_);
    if (haveCf)
        cachedCenterFreq_.Store(cf);
    if (haveBw)
        cachedIQBandwidth_.Store(bw);
    if (recordLengthReader_) {
        const long n = static_cast<long>(recordLengthReader_());
        KVX_LOG(LOG_TRACE, "-cDataManager::GetIQRecordLength()=%ld", n);
        cachedRecordLength_.Store(n);
    }
}

Status MeasurementManager::SetCenterFreq(double cf)
{
    if (dataManager_ == nullptr)
        return errorFailed;
    const Status s = dataManager_->SetCenterFreq(cf);
    double v = 0.0;
    if (dataManager_->GetCenterFreq(&v) == noError) {
        std::lock_guard lock(cacheMutex_);
        cachedCenterFreq_.Store(v);
    }
    return s;
}

Status MeasurementManager::SetCenterFreqInternal(double cf)
{
    if (dataManager_ == nullptr)
        return errorFailed;
    const Status s = dataManager_->SetCenterFreqInternal(cf);
    double v = 0.0;
    if (dataManager_->GetCenterFreq(&v) == noError) {
        std::lock_guard lock(cacheMutex_);
        cachedCenterFreq_.Store(v);
    }
    return s;
}

Status MeasurementManager::SetIQBandwidth(double bw)
{
    if (dataManager_ == nullptr)
        return errorFailed;
    // While a measurement has the hardware the client's value is this cache's: stored
    // first, so that the connection object hands it on (the IQ stream takes it).
    if (settingsOverridden_.load() && std::isfinite(bw) && bw > 0.0) {
        std::lock_guard lock(cacheMutex_);
        cachedIQBandwidth_.Store(bw);
    }
    const Status s = dataManager_->SetIQBandwidth(bw);
    double v = 0.0;
    if (dataManager_->GetIQBandwidth(&v) == noError) {
        std::lock_guard lock(cacheMutex_);
        cachedIQBandwidth_.Store(v);
    }
    return s;
}

Status MeasurementManager::SetIQRecordLength(int samples)
{
    if (dataManager_ == nullptr)
        return errorFailed;
    if (samples < 0)
        return errorParameter;
    const Status s = dataManager_->SetIQRecordLength(static_cast<std::uint32_t>(samples));
    std::lock_guard lock(cacheMutex_);
    if (recordLengthReader_)
        cachedRecordLength_.Store(static_cast<long>(recordLengthReader_()));
    else if (s == noError)
        cachedRecordLength_.Store(samples);
    return s;
}

Status MeasurementManager::GetCenterFreq(double* cf)
{
    if (cf == nullptr)
        return errorParameter;
    if (settingsOverridden_.load()) {
        std::lock_guard lock(cacheMutex_);
        *cf = cachedCenterFreq_.value;
        return noError;
    }
    return dataManager_ != nullptr ? dataManager_->GetCenterFreq(cf) : errorFailed;
}

Status MeasurementManager::GetIQBandwidth(double* bw)
{
    if (bw == nullptr)
        return errorParameter;
    if (settingsOverridden_.load()) {
        std::lock_guard lock(cacheMutex_);
        *bw = cachedIQBandwidth_.value;
        return noError;
    }
    return dataManager_ != nullptr ? dataManager_->GetIQBandwidth(bw) : errorFailed;
}

Status MeasurementManager::GetIQRecordLength(long* samples)
{
    if (samples == nullptr)
        return errorParameter;
    if (settingsOverridden_.load() || !recordLengthReader_) {
        std::lock_guard lock(cacheMutex_);
        *samples = cachedRecordLength_.value;
        return noError;
    }
    *samples = static_cast<long>(recordLengthReader_());
    return noError;
}

Status MeasurementManager::Run()
{
    {
        std::lock_guard lock(resultMutex_);
        lastError_ = 0;
        resultReady_ = false;
    }
    if (dataManager_ == nullptr)
        return errorFailed;
    if (double cf = 0.0; recordedCentre_ && recordedCentre_(&cf)) {
        std::lock_guard lock(cacheMutex_);
        cachedCenterFreq_.Store(cf);
    }
    if (!spectrumEnabled_.load()) {
        const Status status = RestoreClientSettings();
        stopRequested_ = false;
        return status == noError ? dataManager_->Run(0) : status;
    }

    stopRequested_ = false;
    // The client's settings are the connection's until a measurement takes it over.
    if (!settingsOverridden_.load())
        refreshCaches();
    settingsOverridden_ = true;
    const Status status = active()->Setup();
    if (status != noError)
        return status;
    {
        std::lock_guard lock(workerStartMutex_);
        if (!worker_.joinable())
            worker_ = std::thread([this] { processMeasurement(); });
    }
    // Whatever the worker is doing (a step, its last, or reporting a result), this acquire is
    // the one it measures for next; a result reported before it counts no more.
    {
        std::lock_guard lock(resultMutex_);
        requested_.store(requested_.load() + 1);
        resultReady_ = false;
        lastError_ = 0;
        wakeCondition_.notify_all();
    }
    return status;
}

Status MeasurementManager::RestoreClientSettings()
{
    if (dataManager_ == nullptr)
        return errorFailed;
    if (spectrumEnabled_.load() || !settingsOverridden_.load())
        return noError;
    // A stepped spectrum left its swept IQ list with the connection object: plain runs
    // would take their blocks from that list.
    Status status = spectrum_.Release();
    double cf, bw;
    long len;
    {
        std::lock_guard lock(cacheMutex_);
        cf = cachedCenterFreq_.value;
        bw = cachedIQBandwidth_.value;
        len = cachedRecordLength_.value;
    }
    // The client's values are the connection's again before they are set, so that every
    // reader of the bandwidth on the way takes the client's.
    settingsOverridden_ = false;
    const Status s1 = dataManager_->SetCenterFreq(cf);
    if (status == noError)
        status = s1;
    const Status s2 = dataManager_->SetIQBandwidth(bw);
    if (status == noError)
        status = s2;
    const Status s3 = dataManager_->SetIQRecordLength(static_cast<std::uint32_t>(len));
    if (status == noError)
        status = s3;
    return status;
}

Status MeasurementManager::Stop()
{
    stopRequested_ = true;
    if (settingsOverridden_.load()) {
        for (;;) {
            {
                std::lock_guard lock(resultMutex_);
                if (idle_.load() && requested_.load() == started_)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (spectrumEnabled_.load())
        active()->Stop();
    return dataManager_ != nullptr ? dataManager_->Stop() : errorFailed;
}

Status MeasurementManager::WaitForDataReady(int timeoutMs, bool* ready)
{
    std::unique_lock lock(resultMutex_);
    if (!resultReady_ && lastError_ == 0 && timeoutMs > 0)
        resultChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return resultReady_ || lastError_ != 0; });
    if (ready != nullptr)
        *ready = resultReady_;
    return lastError_;
}

Status MeasurementManager::SpectrumWaitForDataReady(int timeoutMs, bool* ready)
{
    if (!spectrumEnabled_.load()) {
        if (ready != nullptr)
            *ready = false;
        return errorMeasurementNotEnabled;
    }
    return WaitForDataReady(timeoutMs, ready);
}

std::uint64_t MeasurementManager::takeRequest()
{
    std::lock_guard lock(resultMutex_);
    started_ = requested_.load();
    return started_;
}

void MeasurementManager::processMeasurement()
{
    std::unique_lock lock(resultMutex_);
    while (!exitRequested_.load()) {
        idle_ = true;
        while (!exitRequested_.load() && requested_.load() == started_)
            wakeCondition_.wait_for(lock, std::chrono::milliseconds(100));
        if (exitRequested_.load())
            break;
        started_ = requested_.load();
        idle_ = false;
        if (!spectrumEnabled_.load())
            continue;
        lock.unlock();

        bool done = false;
        Status status;
        try {
            status = runMeasurement(done);
        } catch (...) {
            GLOGGER().logMessage(LOG_ERROR, "ERROR: %s,  File: %s,  Func: %s,  Line: %d", "", __FILE__,
                                 "KVX_API::MeasurementManager::processMeasurement", __LINE__);
            status = errorFailed;
            done = false;
        }
        if (status == noError)
            KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - Complete");
        else {
            const char* text = dataManager_->GetErrorString(status);
            GLOGGER().logMessage(LOG_ERROR | LOG_MEAS_MNGR, "ERROR MeasurementManager - %s (%d)", text ? text : "",
                                 status);
        }
        lock.lock();
        // An acquire since this measurement began wants a measurement of its own: the loop
        // starts it, and this result is not reported. Reported before the worker is idle.
        if (requested_.load() == started_) {
            resultReady_ = done;
            lastError_ = status;
            resultChanged_.notify_all();
        }
    }
    idle_ = true;
}

Status MeasurementManager::runMeasurement(bool& done)
{
    DataManagerBase& dm = *dataManager_;
    MeasurementBase& meas = *active();
    Status status = noError;
    // Read before Start: a plan rebuilt or an acquire in between then shows up as a change
    // below.
    std::uint64_t generation = meas.PlanGeneration();
    std::uint64_t served = takeRequest();
    meas.Start();
    AcquisitionStep step;
    meas.GetAcquisitionConfig(&step);
    bool multiStep = step.stepCount > 1;
    // The sweep's results are read in the order of its list: a measurement begins with the
    // list's first step, whichever step a trace ended or was cut short at before.
    if (multiStep)
        dm.RewindSweptIQ();
    // The steps of a multi-step measurement come from one sweep through its list, started
    // with its first step: prepared ahead, and stepped by the instrument where it can. Without
    // the continuous swept mode the sweep ends with the list (each measurement's steps are
    // taken after its start); with it, it runs on between measurements.
    std::uint32_t sweptMode = 0;
    dm.GetSweptIQMode(&sweptMode);
    bool sweeping = false;
    // A run meanwhile rebuilt the plan and replaced the sweep (calls on the old one then
    // fail), or asked for a measurement of its own: not this measurement's failure; the loop
    // starts over with the new plan.
    const auto replaced = [&] { return meas.PlanGeneration() != generation || requested_.load() != served; };
    Numa::VecCplx32 iq;
    std::chrono::steady_clock::time_point deadline;
    const StepDeadlineScope deadlineScope(deadline);
    while (!done && !stopRequested_.load() && status == noError) {
        // A run while this measurement was under way: start over, with the plan it set up.
        if (replaced()) {
            generation = meas.PlanGeneration();
            served = takeRequest();
            meas.Start();
            meas.GetAcquisitionConfig(&step);
            multiStep = step.stepCount > 1;
            if (multiStep)
                dm.RewindSweptIQ();
            sweeping = false;
        }
        meas.GetAcquisitionConfig(&step);
        deadline = stepDeadlineOf(step, stepTimeLimit_.load());
        if (!multiStep) {
            double cf = 0.0;
            double bw = 0.0;
            dm.GetCenterFreq(&cf);
            dm.GetIQBandwidth(&bw);
            const bool lengthDiffers = !recordLengthReader_ || recordLengthReader_() != step.recordLength;
            if (cf != step.centreFrequency || bw != step.iqBandwidth || lengthDiffers) {
                status = dm.Stop();
                if (status == noError)
                    status = dm.SetCenterFreq(step.centreFrequency);
                if (status == noError)
                    status = dm.SetIQBandwidth(step.iqBandwidth);
                if (status == noError)
                    status = dm.SetIQRecordLength(step.recordLength);
                if (status != noError)
                    break;
            }
        }
        if (!sweeping) {
            KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - Start acquisition");
            status = multiStep && sweptMode == 0 ? dm.RunSweptIQPass() : dm.Run(0);
            sweeping = multiStep && status == noError;
            if (status != noError && replaced()) {
                status = noError;
                continue;
            }
        }
        bool ready = false;
        // A rebuilt plan ends the wait too.
        while (status == noError && !ready && !stopRequested_.load() && !exitRequested_.load() && !replaced()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                GLOGGER().logMessage(LOG_ERROR | LOG_MEAS_MNGR, "MeasurementManager - step at %f MHz not delivered",
                                     step.centreFrequency / 1e6);
                status = errorTimeout;
                break;
            }
            status = dm.WaitForIQDataReady(static_cast<int>(std::min<std::int64_t>(left.count(), 1000)), &ready);
            KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - wait data ready --> stop=%d exit=%d err=%d ready=%d",
                    stopRequested_.load() ? 1 : 0, exitRequested_.load() ? 1 : 0, status, ready ? 1 : 0);
        }
        if ((status != noError || !ready) && replaced()) {
            status = noError;
            continue;
        }
        if (status != noError || !ready || stopRequested_.load() || exitRequested_.load())
            break;
        KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - Acq data available");
        IQHeader header {};
        status = dm.GetIQHeader(&header);
        if (status == noError)
            status = dm.GetIQData(iq, static_cast<int>(step.recordLength));
        KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - Got IQ data len=%d", static_cast<int>(iq.size()));
        if (status == noError)
            status = meas.Apply(header, iq);
        KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - Apply finished");
        const Status finished = dm.FinishedIQData();
        if (status == noError)
            status = finished;
        if (status != noError && replaced()) {
            status = noError;
            continue;
        }
        if (status != noError)
            break;
        // Also after the last step: a run meanwhile wants a trace of its own.
        if (replaced())
            continue;
        done = meas.IsComplete();
        if (!done) {
            meas.NextStep();
            KVX_LOG(LOG_MEAS_MNGR, "MeasurementManager - Set for next acquisiton");
        }
    }
    if (status != noError && !done)
        meas.EndedBy(status);
    // A run that never delivered is stopped: the next measurement starts one afresh.
    if (status == errorTimeout)
        dm.Stop();
    // The sweep has nothing more to acquire for this measurement: end it before the result
    // is reported, so that it no longer drives the instrument while the client goes on with
    // other settings.
    if (multiStep && sweptMode == 0)
        dm.ResetSweptIQ();
    return status;
}

}  // namespace KVX_API
