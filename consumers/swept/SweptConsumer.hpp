#pragma once
// Frame consumer of swept acquisitions. A controller schedules one acquisition per step
// (the FrameDescriptor its frames will carry, the frame count, whether it waits for a
// trigger); the producer thread hands frames in; completed acquisitions are taken out
// grouped by acquisition id and channel. A step whose frames never come, or come
// incomplete, is asked back from the controller as a retry (at most six tries of one id).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "consumers/framework/CircularBuffer.hpp"
#include "consumers/framework/Consumer.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

// Parameters of one step's measurement; the controller derives its own.
struct MeasurementConfigBase {
    virtual ~MeasurementConfigBase() = default;
    // A deep copy; derived configs return their own type.
    virtual std::unique_ptr<MeasurementConfigBase> Clone() const
    {
        return std::make_unique<MeasurementConfigBase>(*this);
    }
    double frequency = 0;  // Hz
    double secondValue = 0;  // meaning given by the derived config
};

struct SweptAcquisitionConfig {
    virtual ~SweptAcquisitionConfig() = default;
    std::uint32_t acquisitionId = 0xFFFFFFFFu;
    std::unique_ptr<MeasurementConfigBase> measurementConfig;
    std::uint32_t startOffset = 0;
    std::uint32_t recordLength = 0;
    std::uint32_t preTriggerSamples = 0;
    double sampleScale = 0;
    std::uint16_t channel = 65535;
    bool triggered = false;
};

struct SweptRetryRequest {
    std::uint32_t acquisitionId = 0;
    std::uint16_t statusBits = 0;
};

struct SweptRetryCounter {
    std::uint32_t acquisitionId = 0;
    std::uint32_t count = 0;
    std::uint32_t maximum = 5;
};

struct SweptTrigger {
    bool triggerEnabled = false;
    bool pastStart = true;
    std::uint32_t startOffset = 0;
    std::uint32_t preTriggerSamples = 0;
    std::uint32_t sampleCount = 0;
    std::optional<std::uint32_t> triggerIndexA;
    std::optional<std::uint32_t> triggerIndexB;
    std::optional<std::uint32_t> markerIndex;
};

// Storage of the rings of finished steps, kept for the next steps of the same size: a step
// then costs what its frames cost, not a fresh mapping, its first-touch faults and its
// unmapping, and each ring still ends at its guard page. Rings of the two sizes given back
// last are kept (a triggered step holds one frame more than the others of its sweep), so
// no more are kept of a size than were in use at once. Safe from any thread.
class SweptRingPool {
public:
    // Storage of `bytes` bytes: a kept one when there is one, else new (empty when refused).
    kvx::platform::PageBuffer Take(std::size_t bytes);
    void Give(kvx::platform::PageBuffer storage);
    // Hands every kept ring back to the system.
    void Clear();
    std::size_t KeptCount();

private:
    std::mutex lock_;
    std::vector<kvx::platform::PageBuffer> kept_;  // oldest given first
};

class SweptAcquisition {
public:
    // The ring's storage comes from, and at the end goes back to, `pool` when one is given.
    SweptAcquisition(std::uint32_t frames, std::uint16_t frameDescriptor,
                     std::unique_ptr<SweptAcquisitionConfig> config, SweptRingPool* pool = nullptr);
    virtual ~SweptAcquisition();

    // False when the frame does not fit the planned count.
    bool AddFrame(const std::uint8_t* frame);
    bool IsComplete() const;
    void Restart();  // empty ring, bookkeeping from scratch
    std::uint16_t StatusOfHeldFrames() const;

    std::uint16_t frameDescriptor;
    std::unique_ptr<SweptAcquisitionConfig> config;
    SweptTrigger trigger;
    CircularBuffer<unsigned char> ring;

private:
    void Bookkeep(const DataFrameFooter& footer);

    SweptRingPool* pool_;
};

struct SweptChannelData {
    std::uint16_t status = 0;
    std::uint64_t startTimestamp = 0;
    std::uint32_t firstFrameId = 0;
    // The events the held frames carry, in ADC samples from frameTimestamp, the first held
    // frame's stamp: the trigger (status bit 7), the second trigger (bit 8), the marker (bit 6).
    std::uint64_t frameTimestamp = 0;
    std::optional<std::uint32_t> triggerIndexA;
    std::optional<std::uint32_t> triggerIndexB;
    std::optional<std::uint32_t> markerIndex;
    std::uint64_t triggerTimestamp = 0;
    bool triggered = false;  // the record was placed by a trigger
    Numa::VecReal32 samples;
};

struct SweptAcquisitionData {
    virtual ~SweptAcquisitionData() = default;
    std::vector<std::uint16_t> channels;
    std::unique_ptr<MeasurementConfigBase> measurementConfig;
    std::vector<SweptChannelData> data;
    bool complete = false;
};

class SweptConsumer : public Consumer {
public:
    explicit SweptConsumer(ConsumerContext* context);
    ~SweptConsumer() override;

    bool ValidateFrameHeader(const std::uint8_t* frame) override;
    void SetFramesRequired(int frames) override;
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool force) override;
    bool IsActive() override { return active_.load(); }

    // Schedules one acquisition whose frames carry the context's current FrameDescriptor.
    void SetCurrentFrameInfo(std::uint32_t frames, std::unique_ptr<SweptAcquisitionConfig> config);
    void SetRetryAcquisitionID(std::uint32_t acquisitionId);
    std::optional<SweptRetryRequest> GetRetryAcquisitionID();
    // The controller found nothing left to retry for the pending request.
    void ClearRetryRequest();
    bool GetData(std::unique_ptr<SweptAcquisitionData>& out);
    // Waits for the next complete acquisition group or until the consumer stops; also ends
    // (false) when cancelled() answers true, evaluated under the consumer's lock as in
    // WaitForActive.
    bool WaitForData(std::unique_ptr<SweptAcquisitionData>& out, const std::function<bool()>& cancelled = {});
    bool ProcessingReady();
    bool WaitUntilProcessingReady();
    // Waits until active; also ends (false) on Stop or Reset after the call began.
    bool WaitForActive();
    // Waits until active or until cancelled() answers true; cancelled() is evaluated under
    // the consumer's lock, so a canceller that sets its flag and then calls Stop or
    // WakeWaiters is never missed.
    bool WaitForActive(const std::function<bool()>& cancelled);
    // Wakes every waiter so that it re-tests its condition.
    void WakeWaiters();
    // Waits up to timeoutMs until every scheduled acquisition has completed (at least one
    // did and none waits or is in progress); false on the time-out, a consumer status or
    // when cancelled() answers true (tested at least every 10 ms).
    bool WaitAllCompleted(std::uint32_t timeoutMs, const std::function<bool()>& cancelled);
    bool WaitForTrigger();
    // Waits until a retry is pending, the consumer is inactive or cancelled() answers true
    // (evaluated under the lock, so a WakeWaiters is never missed); whether a retry is pending.
    bool WaitForRetry(const std::function<bool()>& cancelled);
    int SetActive(const std::vector<std::uint16_t>& channels);
    bool Stop();
    int Reset();
    void PauseConsumer();
    void ResumeConsumer();

    // No frame source feeds this consumer (the simulated instrument): whoever schedules an
    // acquisition also makes its frames.
    void SetWithoutFrameSource(bool on) { withoutFrameSource_.store(on); }
    bool WithoutFrameSource() const { return withoutFrameSource_.load(); }

    std::int32_t LastFinishedAcquisitionId() const { return lastFinishedAcquisitionId_.load(); }
    std::size_t ScheduledCount();
    std::size_t CompletedCount();

    // Serial order of 16-bit FrameDescriptors: whether d comes after f.
    static bool DescriptorAfter(std::uint16_t f, std::uint16_t d);
    // Fills one channel's data from a complete acquisition; false when the ring lacks samples.
    static bool GetSweptSampleData(SweptAcquisition& acq, SweptChannelData& out, double scale);

private:
    void MoveToCompleted(std::unique_ptr<SweptAcquisition> acq);
    void DropScheduleLocked();

    std::size_t maxScheduledQueue_ = 10;
    std::size_t maxResultQueue_ = 10;
    std::atomic<bool> active_ {false};
    std::atomic<bool> withoutFrameSource_ {false};
    bool triggerFound_ = false;
    std::atomic<bool> pauseRequested_ {false};
    std::atomic<bool> paused_ {false};
    // Before the acquisitions, which give their rings back to it when they go.
    SweptRingPool ringPool_;
    std::deque<std::unique_ptr<SweptAcquisition>> frameDescriptorList_;
    std::deque<std::unique_ptr<SweptAcquisition>> dataList_;
    std::vector<std::uint16_t> channels_;
    std::unique_ptr<SweptAcquisition> current_;
    std::optional<SweptRetryRequest> retryRequest_;
    std::atomic<std::int32_t> lastFinishedAcquisitionId_ {-1};
    std::optional<std::uint32_t> lastCompletedAcquisitionId_;
    std::recursive_mutex lock_;
    std::condition_variable_any dataChanged_;
    std::condition_variable_any activated_;
    std::condition_variable_any triggerChanged_;
    std::condition_variable_any pauseChanged_;
    std::optional<SweptRetryCounter> retryCounter_;
    int storedFrames_ = 0;
    std::uint64_t stopCount_ = 0;  // Stop and Reset calls, for WaitForActive
    bool logFrameIds_ = false;
};

}  // namespace KVX_API
