#pragma once
// A swept measurement: an acquisition thread steps through a list of frequencies (again
// and again until stopped), prepares the hardware for each step and schedules the step's
// acquisition with the swept consumer; a processing thread takes completed acquisitions
// out, turns them into results and puts them into a bounded result queue. Lost or broken
// acquisitions come back as retries from the consumer.
//
// Both threads live from construction to destruction and are either idle (stopped) or
// running. StartAcquisitions and StopAcquisitions return once both threads have switched;
// one start or stop runs at a time. A stop from another thread first ends every wait of a
// start under way (which then answers 3014), so that the two never wait on each other.
//
// Config must offer StepFrequencies(), ResultSampleCount() and Clear(); Result a `status`
// field; Processor a constructor taking the DataManagerBase pointer, ProcessData(config,
// result) and ResetProcessor().
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "consumers/swept/SweptConsumer.hpp"
#include "toolbelt/Log.hpp"
#include "consumers/swept/UniquePtrCB.hpp"

namespace KVX_API {

struct SweptPendingAcquisition {
    double frequency = 0;  // Hz
    std::uint32_t index = 0;
    std::uint32_t acquisitionId = 0;
};

// Turns one completed acquisition into a result.
template <class Config, class Result> class SweptProcessorBase {
public:
    explicit SweptProcessorBase(DataManagerBase* dataManager) : dataManager_(dataManager) {}
    virtual ~SweptProcessorBase() = default;
    virtual Status ProcessResult(const Config& config, std::unique_ptr<SweptAcquisitionData>& data, Result& result) = 0;
    virtual Status ResetProcessor() = 0;
    // Names in the result the step an incomplete acquisition was for, so that the reader
    // sees which step lacks its data; the result's status (by default 3004, no step named).
    virtual Status DescribeIncomplete(const SweptAcquisitionData&, Result&) { return errorFailed; }

    // Waits for the next completed acquisition and processes it; the wait also ends when
    // cancelled() answers true (tested whenever the consumer's waiters are woken).
    Status ProcessData(const Config& config, Result& result, const std::function<bool()>& cancelled = {})
    {
        if constexpr (requires { result.frameStatus; })
            result.frameStatus = 0;
        SweptConsumer* consumer = dataManager_ != nullptr ? dataManager_->GetSweptConsumer() : nullptr;
        if (consumer == nullptr || consumer->GetStatus() != 0)
            return errorConsumerNotActive;
        std::unique_ptr<SweptAcquisitionData> data;
        if (!consumer->WaitForData(data, cancelled)) {
            KVX_LOG(LOG_VNA_DETAIL, "AcquisitionProcessorBase::ProcessData(): Consumer not active");
            return errorConsumerNotActive;
        }
        if (!data || !data->complete) {
            KVX_LOG(LOG_ERROR, "AcquisitionProcessorBase::ProcessData(): Invalid data");
            return data ? DescribeIncomplete(*data, result) : errorFailed;
        }
        try {
            return ProcessResult(config, data, result);
        } catch (const std::exception& e) {
            KVX_LOG(LOG_ERROR, "ERROR: %s,  File: %s,  Func: %s,  Line: %d", e.what(), __FILE__, __func__, __LINE__);
        } catch (...) {
            KVX_LOG(LOG_ERROR, "ERROR: %s,  File: %s,  Func: %s,  Line: %d", "unknown", __FILE__, __func__, __LINE__);
        }
        return errorFailed;
    }

protected:
    DataManagerBase* dataManager_;
};

template <class Processor, class Result, class Config> class SweptController {
public:
    explicit SweptController(DataManagerBase* dataManager) : dataManager_(dataManager), processor_(dataManager)
    {
        acquireDataThread_ = std::thread([this] { AcquireData(); });
        processDataThread_ = std::thread([this] { ProcessData(); });
    }
    SweptController(const SweptController&) = delete;
    SweptController& operator=(const SweptController&) = delete;

    virtual ~SweptController()
    {
        KVX_LOG(LOG_VNA_DETAIL, "SweptController Destructor beginning.");
        Shutdown();
    }

    // 302 without a swept consumer. A running sweep is stopped first. When the threads
    // cannot start (the consumer cannot be initialised) the failure is returned and the
    // controller stays stopped. onePass: the sweep ends after the list's last step (it then
    // acquires only the retries of its steps until stopped), instead of starting over.
    Status StartAcquisitions(const Config& config, std::uint32_t acquisitionsPerGroup = 1,
                             std::uint32_t initialIndex = 0, bool onePass = false)
    {
        SweptConsumer* consumer = dataManager_ != nullptr ? dataManager_->GetSweptConsumer() : nullptr;
        if (consumer == nullptr)
            return errorParameter;
        std::lock_guard control(controlMutex_);
        // Running, or stopped by a stop request whose threads may not be idle yet.
        if (!IsIdle())
            StopLocked();
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::StartAcquisitions() : Starting acquisitions");
        std::unique_lock lock(mutex_);
        consumer_ = consumer;
        acquisitionConfig_ = config;
        acquisitionsPerGroup_ = std::max<std::uint32_t>(1, acquisitionsPerGroup);
        initialAcquisitionIndex_.store(initialIndex);
        onePass_ = onePass;
        startStatus_ = 0;
        stopped_.store(false);
        WaitForThread(lock, false);
        if (!stopped_.load())
            return 0;
        // The acquisition thread gave up at its start, or a stop came meanwhile: leave
        // everything as after a stop.
        consumer_->Stop();
        WaitForThread(lock, true);
        CleanUpStoppedLocked();
        return startStatus_ != 0 ? startStatus_ : errorConsumerNotActive;
    }

    void StopAcquisitions()
    {
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::StopAcquisitions: Stopping acquisitions");
        // First end a start under way: it holds the control lock until it returns.
        RequestStop();
        std::lock_guard control(controlMutex_);
        StopLocked();
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::StopAcquisitions() : Acquisitions stopped.");
    }

    // Ends every wait of a start or sweep under way without waiting for the threads (a
    // disconnect calls it before it waits for the calls in progress); StopAcquisitions
    // then completes the stop.
    void RequestStop()
    {
        {
            std::lock_guard lock(mutex_);
            stopped_.store(true);
            // Under the lock, with the flag: a consumer stop that landed after the lock
            // could end the preparation of a later start, whose threads would then wait
            // for an active consumer that no stop request is left to end.
            if (consumer_ != nullptr) {
                // A paused consumer would hold the threads.
                consumer_->ResumeConsumer();
                consumer_->Stop();
            }
        }
        processStateChanged_.notify_all();
        acquireStateChanged_.notify_all();
        processWake_.notify_all();
        acquireWake_.notify_all();
        resultQueue_.WakeReaders();
    }

    // Takes the next result. One read with the time-out: an empty queue answers 0 with
    // out empty, so a reader never hangs on a sweep that delivers nothing. A stop ends the
    // wait at once (3014, as a read after the stop).
    Status GetResult(std::unique_ptr<Result>& out, std::uint32_t timeoutMs)
    {
        if (stopped_.load()) {
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::GetResult() : Consumer not active.");
            return errorConsumerNotActive;
        }
        if (out)
            return out->status;
        if (resultQueue_.Read(out, timeoutMs, [this] { return Stopping(); }) != 0) {
            if (Stopping()) {
                KVX_LOG(LOG_VNA_DETAIL, "SweptController::GetResult() : Stopped while waiting.");
                return errorConsumerNotActive;
            }
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::GetResult() : Timeout reading result queue.");
            return 0;
        }
        LogQueues();
        return out->status;
    }

    Status IsResultReady(bool* ready, std::uint32_t timeoutMs)
    {
        if (ready == nullptr)
            return errorParameter;
        *ready = false;
        if (stopped_.load()) {
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::IsResultReady() : Consumer not active.");
            return errorConsumerNotActive;
        }
        SweptConsumer* consumer = dataManager_ != nullptr ? dataManager_->GetSweptConsumer() : nullptr;
        if (consumer != nullptr && consumer->GetStatus() != 0)
            return consumer->GetStatus();
        *ready = resultQueue_.WaitNotEmpty(timeoutMs, [this] { return Stopping(); });
        return 0;
    }

    bool IsStopped() const { return stopped_.load(); }
    // Stopped with both threads idle. A stop request alone (a disconnect beginning) sets
    // the stopped flag while a thread may still be preparing a sweep.
    bool IsIdle()
    {
        std::lock_guard lock(mutex_);
        return stopped_.load() && processThreadStopped_.load() && acquireThreadStopped_.load() && !preparing_.load();
    }
    UniquePtrCB<Result>& ResultQueue() { return resultQueue_; }
    std::uint32_t NextAcquisitionId() const { return nextAcquisitionId_; }

protected:
    // Slots of an instance.
    virtual Status InitializeConsumer(const Config& config, std::uint32_t& initialIndex) = 0;
    virtual Status AcquireDataAtFrequencyImplementation(std::uint32_t index, double frequency, bool first, bool last,
                                                        const Config& config, std::uint16_t statusBits) = 0;
    virtual Status SetAcquisitionFrequency(double frequency, const Config& config) = 0;
    virtual Status BeginAcquisitions(const Config& config) = 0;
    virtual Status ResetAcquisitionCache() = 0;

    // Stops and joins both threads; an instance's destructor calls it before its own
    // members go, since the threads call the instance's slots.
    void Shutdown()
    {
        if (!acquireDataThread_.joinable() && !processDataThread_.joinable())
            return;
        if (!IsIdle())
            StopAcquisitions();
        {
            std::lock_guard lock(mutex_);
            exitRequested_.store(true);
        }
        processWake_.notify_all();
        acquireWake_.notify_all();
        if (consumer_ != nullptr)
            consumer_->WakeWaiters();
        if (processDataThread_.joinable())
            processDataThread_.join();
        if (acquireDataThread_.joinable())
            acquireDataThread_.join();
    }

    DataManagerBase* DataManager() const { return dataManager_; }
    SweptConsumer* ConsumerOf() const { return consumer_; }
    bool Stopping() const { return stopped_.load() || exitRequested_.load(); }

    std::uint32_t nextAcquisitionId_ = 0;
    std::atomic<std::uint32_t> initialAcquisitionIndex_ {0};
    UniquePtrCB<Result> resultQueue_;

private:
    RFControlBase* Rf() const { return dataManager_ != nullptr ? dataManager_->GetRFControl() : nullptr; }
    cHW* Hw() const { return dataManager_ != nullptr ? dataManager_->GetHW() : nullptr; }
    const char* StatusText(Status st) const { return dataManager_ != nullptr ? dataManager_->GetErrorString(st) : ""; }

    // With the control lock held: stops the threads, waits until both are idle and clears
    // what the sweep left.
    void StopLocked()
    {
        std::unique_lock lock(mutex_);
        // A paused consumer would hold the threads.
        if (consumer_ != nullptr)
            consumer_->ResumeConsumer();
        stopped_.store(true);
        if (consumer_ != nullptr)
            consumer_->Stop();
        // A reader waiting for a result ends now, not at its time-out.
        resultQueue_.WakeReaders();
        WaitForThread(lock, true);
        CleanUpStoppedLocked();
    }

    // Called with the mutex held; waits until both threads report the state.
    void WaitForThread(std::unique_lock<std::mutex>& lock, bool stop)
    {
        lock.unlock();
        processWake_.notify_all();
        acquireWake_.notify_all();
        lock.lock();
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::WaitForThread() : Waiting for threads to = %s",
                stop ? "stop" : "start");
        // A start also ends when the acquisition thread gave up (stopped again).
        processStateChanged_.wait(lock,
                                  [&] { return processThreadStopped_.load() == stop || (!stop && stopped_.load()); });
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::WaitForThread() : Process thread %s. AcuireDataThreadStopped = %s",
                processThreadStopped_.load() ? "stopped" : "started", acquireThreadStopped_.load() ? "true" : "false");
        // A stop also waits out a preparation under way: the clean-up empties what it fills.
        acquireStateChanged_.wait(lock, [&] {
            return (acquireThreadStopped_.load() == stop && (!stop || !preparing_.load())) ||
                (!stop && stopped_.load());
        });
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::WaitForThread() : Acquisition thread %s.",
                acquireThreadStopped_.load() ? "stopped" : "started");
    }

    // With the mutex held and both threads idle.
    void CleanUpStoppedLocked()
    {
        if (consumer_ != nullptr)
            consumer_->Reset();
        processor_.ResetProcessor();
        resultQueue_.Clear();
        pendingAcquisitions_.clear();
        acquisitionConfig_.Clear();
    }

    void LogQueues()
    {
        if (!GLOGGER().isSetCurrentLogMask(LOG_AUTOSTEP_Q))
            return;
        const int sch = consumer_ != nullptr ? static_cast<int>(consumer_->ScheduledCount()) : 0;
        const int done = consumer_ != nullptr ? static_cast<int>(consumer_->CompletedCount()) : 0;
        const int queued = static_cast<int>(resultQueue_.Size());
        const std::uint32_t samples = acquisitionConfig_.ResultSampleCount();
        if (samples != 0)
            GLOGGER().logMessage(LOG_AUTOSTEP_Q, "#IQ samples:%6u   [QUEUES] sch: %2d     if: %2d    iq: %2d", samples,
                                 sch, done, queued);
        else
            GLOGGER().logMessage(LOG_AUTOSTEP_Q, "                     [QUEUES] sch: %2d     if: %2d    iq: %2d", sch,
                                 done, queued);
    }

    // --- acquisition thread -------------------------------------------------------------

    void AcquireData()
    {
        while (!exitRequested_.load()) {
            {
                std::unique_lock lock(mutex_);
                if (stopped_.load() || exitRequested_.load()) {
                    acquireThreadStopped_.store(true);
                    KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() stopped : _acquireDataThread = %s.",
                            "idle");
                    acquireStateChanged_.notify_all();
                    KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() Stopping to wait.");
                    acquireWake_.wait(lock, [&] { return !stopped_.load() || exitRequested_.load(); });
                    continue;
                }
                preparing_.store(true);
            }
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() Not stopped.");
            std::uint32_t startIndex = 0;
            const Status prepared = PrepareAcquisitions(startIndex);
            if (prepared != 0 || Stopping()) {
                decltype(consumer_) consumer = nullptr;
                {
                    std::lock_guard lock(mutex_);
                    consumer = consumer_;  // a start sets it under the lock
                    if (prepared != 0 && !Stopping()) {
                        // Nothing can run: end the start instead of retrying without pause.
                        startStatus_ = prepared;
                        stopped_.store(true);
                        processStateChanged_.notify_all();
                    }
                    preparing_.store(false);
                    acquireStateChanged_.notify_all();
                }
                if (consumer != nullptr)
                    consumer->WakeWaiters();
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                acquireThreadStopped_.store(false);
                preparing_.store(false);
                KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() running : _acquireDataThread = %s.", "running");
                acquireStateChanged_.notify_all();
            }
            Sweep(startIndex);
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData : AcquireData cleaning up hardware state.");
            if (RFControlBase* rf = Rf())
                rf->closeTransaction();
            if (cHW* hw = Hw())
                hw->SetLockCheckEnable(savedLockCheckEnable_);
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData : AcquireData stopped.");
        }
    }

    Status PrepareAcquisitions(std::uint32_t& startIndex)
    {
        if (consumer_ == nullptr)
            return errorDataNotReady;
        std::uint32_t initial = initialAcquisitionIndex_.load();
        const Status st = InitializeConsumer(acquisitionConfig_, initial);
        if (st != 0) {
            KVX_LOG(LOG_ERROR, "SweptController::AcquireData : Consumer initialization failed : %s", StatusText(st));
            return st;
        }
        pendingAcquisitions_.clear();
        BeginAcquisitions(acquisitionConfig_);
        startIndex = initial < acquisitionConfig_.StepFrequencies().size() ? initial : 0;
        perStepAcquisition_ = true;
        if (cHW* hw = Hw())
            savedLockCheckEnable_ = hw->GetLockCheckEnable();
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() Waiting for active...");
        consumer_->WaitForActive([this] { return Stopping(); });
        return 0;
    }

    void Sweep(std::uint32_t index)
    {
        bool first = true;
        std::uint32_t groupCount = 0;
        const auto& frequencies = acquisitionConfig_.StepFrequencies();
        while (!Stopping() && consumer_->IsActive()) {
            if (frequencies.empty()) {
                // Nothing to step through: idle until stopped.
                std::unique_lock lock(mutex_);
                acquireWake_.wait(lock, [&] { return Stopping(); });
                break;
            }
            for (; index < frequencies.size(); ++index) {
                if (Stopping())
                    break;
                KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() index %u", index);
                if (const std::uint32_t initial = initialAcquisitionIndex_.load(); initial != 0) {
                    KVX_LOG(LOG_VNA_DETAIL,
                            "SweptController::AcquireData() changing initialAcquisitionIndex from %u to 0", initial);
                    initialAcquisitionIndex_.store(0);
                }
                DropFinishedAcquisitions();
                Status st = 0;
                if (auto request = consumer_->GetRetryAcquisitionID()) {
                    st = RetryAcquisitions(request, index);
                    groupCount = 0;
                    if (st != 0)
                        ReportError(st, index);
                    if (Stopping())
                        break;
                }
                // A pass's last step also ends its group: nothing follows to send it.
                const bool last = first || groupCount + 1 >= acquisitionsPerGroup_ ||
                    (onePass_ && index + 1 == frequencies.size());
                st = AcquireDataAtFrequency(index, frequencies[index], groupCount == 0, last, 0);
                groupCount = last ? 0 : groupCount + 1;
                if (first) {
                    RFControlBase* rf = Rf();
                    perStepAcquisition_ =
                        rf == nullptr || !rf->IsAutoStepSupported() || consumer_->GetFramesRequired() > 30;
                    if (perStepAcquisition_)
                        acquisitionsPerGroup_ = 1;
                    first = false;
                }
                if (st != 0)
                    ReportError(st, index);
            }
            index = 0;
            if (onePass_) {
                ServeRetries();
                break;
            }
        }
    }

    // After a single pass: repeats what the consumer asks to have repeated until stopped.
    void ServeRetries()
    {
        while (!Stopping() && consumer_->IsActive()) {
            auto request = consumer_->GetRetryAcquisitionID();
            if (!request) {
                consumer_->WaitForRetry([this] { return Stopping(); });
                continue;
            }
            std::uint32_t index = 0;
            if (const Status st = RetryAcquisitions(request, index); st != 0)
                ReportError(st, index);
        }
    }

    void ReportError(Status st, std::uint32_t index)
    {
        const auto& frequencies = acquisitionConfig_.StepFrequencies();
        const double f = index < frequencies.size() ? frequencies[index] : 0.0;
        KVX_LOG(LOG_ERROR, "SweptController::AcquireData Error at %fMHz freqIdx %u : %s", f / 1e6, index,
                StatusText(st));
    }

    // Forgets the records the consumer has confirmed finished (the record itself stays).
    void DropFinishedAcquisitions()
    {
        const std::int32_t id = consumer_->LastFinishedAcquisitionId();
        if (id < 0)
            return;
        auto it = std::find_if(
            pendingAcquisitions_.begin(), pendingAcquisitions_.end(),
            [&](const SweptPendingAcquisition& p) { return p.acquisitionId == static_cast<std::uint32_t>(id); });
        if (it != pendingAcquisitions_.end())
            pendingAcquisitions_.erase(pendingAcquisitions_.begin(), it);
    }

    Status AcquireDataAtFrequency(std::uint32_t index, double frequency, bool first, bool last,
                                  std::uint16_t statusBits)
    {
        Status st = SetAcquisitionFrequency(frequency, acquisitionConfig_);
        if (Stopping() || st != 0) {
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() : leaving AcquireDataAtFrequency()");
            return st;
        }
        cHW* hw = Hw();
        if (first) {
            const bool ready = consumer_->WaitUntilProcessingReady();
            if (Stopping()) {
                KVX_LOG(LOG_VNA_DETAIL,
                        "SweptController::AcquireData() : Stop detected, exiting AcquireDataAtFrequency early.");
                return 0;
            }
            if (!ready) {
                KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireData() : Timeout, leaving AcquireDataAtFrequency()");
                return errorTimeout;
            }
            // The setting to come back to was saved once for the run: a group begun while
            // the check is off (a retry inside a group) would save that off for good.
            if (hw != nullptr)
                hw->SetLockCheckEnable(last ? true : perStepAcquisition_);
        }
        pendingAcquisitions_.push_back({frequency, index, nextAcquisitionId_});
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::AcquireDataAtFrequency() Acquiring data at index %u %fMHz", index,
                frequency / 1e6);
        st = AcquireDataAtFrequencyImplementation(index, frequency, first, last, acquisitionConfig_, statusBits);
        ++nextAcquisitionId_;
        if (last && hw != nullptr)
            hw->SetLockCheckEnable(savedLockCheckEnable_);
        return st;
    }

    // Repeats the steps from the failed one on; index ends after the last repeated step.
    Status RetryAcquisitions(std::optional<SweptRetryRequest> request, std::uint32_t& index)
    {
        if (!request)
            return errorFailed;
        const auto& frequencies = acquisitionConfig_.StepFrequencies();
        Status result = 0;
        while (request && !Stopping()) {
            auto found = std::find_if(
                pendingAcquisitions_.begin(), pendingAcquisitions_.end(),
                [&](const SweptPendingAcquisition& p) { return p.acquisitionId == request->acquisitionId; });
            if (found == pendingAcquisitions_.end()) {
                // Already finished or forgotten: nothing to repeat.
                consumer_->ClearRetryRequest();
                request = consumer_->GetRetryAcquisitionID();
                result = 0;
                continue;
            }
            nextAcquisitionId_ = request->acquisitionId;
            std::deque<SweptPendingAcquisition> records(found, pendingAcquisitions_.end());
            pendingAcquisitions_.clear();
            if (!consumer_->WaitUntilProcessingReady() && !Stopping()) {
                KVX_LOG(LOG_VNA_DETAIL,
                        "SweptController::RetryAcquisitions : timeout waiting for consumer to be ready");
                result = errorTimeout;
            }
            if (RFControlBase* rf = Rf())
                rf->closeTransaction();
            std::uint16_t bits = request->statusBits;
            KVX_LOG(LOG_RETRY, "SweptController::Retrying acquisition at frequency %1.6f MHz with status bits %d",
                    records.front().frequency / 1e6, bits);
            if (bits == 0 && GLOGGER().isSetCurrentOptionMask(DUMP_LOG_ON_RETRY_STATUS_0)) {
                KVX_LOG(LOG_ERROR, "LOG DUMP - Retry acq at freq %1.6f MHz, status bits %d",
                        records.front().frequency / 1e6, bits);
                GLOGGER().dumpLogToTimestampFile();
            }
            request.reset();
            int count = 0;
            for (const SweptPendingAcquisition& r : records) {
                KVX_LOG(LOG_RETRY,
                        "SweptController::RetryAcquisitions() Retrying acquisition at frequency %1.6f MHz (count %d)",
                        r.frequency / 1e6, count);
                const Status st = AcquireDataAtFrequency(r.index, r.frequency, true, true, bits);
                result = st;
                request = consumer_->GetRetryAcquisitionID();
                if (st != 0 || request || Stopping())
                    break;
                index = r.index + 1;
                ++count;
                bits = 0;
            }
            if (!frequencies.empty())
                index %= static_cast<std::uint32_t>(frequencies.size());
        }
        return result;
    }

    // --- processing thread --------------------------------------------------------------

    void ProcessData()
    {
        while (!exitRequested_.load()) {
            SweptConsumer* consumer = nullptr;
            {
                std::unique_lock lock(mutex_);
                if (stopped_.load() || exitRequested_.load()) {
                    processThreadStopped_.store(true);
                    KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() stopped : _processDataThread = %s.",
                            "idle");
                    processStateChanged_.notify_all();
                    processWake_.wait(lock, [&] { return !stopped_.load() || exitRequested_.load(); });
                    continue;
                }
                consumer = consumer_;
                // Out of the idle wait counts as running: a stop waits until the thread is
                // idle again, whatever it waits on meanwhile.
                processThreadStopped_.store(false);
                KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() running : _processDataThread = %s.", "running");
                processStateChanged_.notify_all();
            }
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() WaitForActive.");
            consumer->WaitForActive([this] { return Stopping(); });
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() WaitForActive complete");
            while (!Stopping()) {
                auto result = std::make_unique<Result>();
                // The consumer may have been set up again by a preparation that a stop
                // overtook: the wait for data ends on the stop as well.
                result->status = processor_.ProcessData(acquisitionConfig_, *result, [this] { return Stopping(); });
                KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() _acquisitionProcessor.ProcessData returned %d",
                        result->status);
                for (int attempt = 1; result && !Stopping(); ++attempt) {
                    KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() Writing result for %f MHz",
                            ResultMHz(*result));
                    if (resultQueue_.Write(std::move(result), 1) == 0) {
                        LogQueues();
                        break;
                    }
                    KVX_LOG(LOG_VNA_DETAIL,
                            "SweptController::ProcessData() : Timeout writing to result queue, (attempt number %d) "
                            "trying again...",
                            attempt);
                }
                // An inactive consumer answers at once: wait until it is set up again.
                if (!Stopping() && !consumer->IsActive())
                    consumer->WaitForActive([this] { return Stopping(); });
            }
            KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData() : Stopping processing.");
        }
        KVX_LOG(LOG_VNA_DETAIL, "SweptController::ProcessData: Exiting thread");
    }

    static double ResultMHz(const Result& r)
    {
        if constexpr (requires { r.frequency; })
            return r.frequency / 1e6;
        else
            return 0.0;
    }

    DataManagerBase* dataManager_;
    std::thread acquireDataThread_;
    std::thread processDataThread_;
    std::atomic<bool> stopped_ {true};
    std::atomic<bool> exitRequested_ {false};
    std::atomic<bool> processThreadStopped_ {true};
    std::atomic<bool> acquireThreadStopped_ {true};
    // The acquisition thread left its idle wait and is preparing a sweep.
    std::atomic<bool> preparing_ {false};
    std::condition_variable processWake_;
    std::condition_variable acquireWake_;
    std::condition_variable processStateChanged_;
    std::condition_variable acquireStateChanged_;
    bool perStepAcquisition_ = true;
    bool onePass_ = false;  // set by a start while the threads are idle
    // The hardware's lock check as the run found it; each group and the run end restore it.
    bool savedLockCheckEnable_ = true;
    SweptConsumer* consumer_ = nullptr;
    Processor processor_;
    Config acquisitionConfig_;
    std::uint32_t acquisitionsPerGroup_ = 1;
    std::mutex mutex_;
    // Held by a whole start or stop (never by the threads): one at a time.
    std::mutex controlMutex_;
    std::deque<SweptPendingAcquisition> pendingAcquisitions_;
    Status startStatus_ = 0;
};

}  // namespace KVX_API
