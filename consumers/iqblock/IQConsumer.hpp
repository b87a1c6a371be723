#pragma once
// The IQ block consumer: collects the frames of one record in a byte ring (free running,
// or around a trigger with a settable pre-trigger share) and on request extracts the
// record's ADC samples, converts them to complex IQ and reports time stamps, trigger
// position and acquisition status. The back-ends see it as IQConsumerInterface.
//
// A completed record stays in the ring until the next reset: extraction reads it without
// consuming it, so repeated reads of one record return that same record.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "consumers/framework/CircularBuffer.hpp"
#include "consumers/framework/Consumer.hpp"
#include "api/frames/SimulatedTone.hpp"
#include "common/iq_consumer_interface.hpp"
#include "numa/DigitalSource.hpp"
#include "numa/IQOut.hpp"

namespace KVX_API {

// Values of the last record that IQBLK_GetIQAcqInfo reports (32 bytes).
struct IQAcquisitionInfo {
    std::uint64_t sample0Timestamp = 0;  // ADC sample periods
    std::uint64_t triggerSampleIndex = 0;  // in the IQ record
    std::uint64_t triggerTimestamp = 0;
    std::uint32_t acqStatus = 0;
};
static_assert(sizeof(IQAcquisitionInfo) == 32);
using IQRecordTiming = IQAcquisitionInfo;

// acqStatus bits.
inline constexpr std::uint32_t kAcqStatusAdcOverrange = 1u << 0;
inline constexpr std::uint32_t kAcqStatusRefUnlock = 1u << 1;
inline constexpr std::uint32_t kAcqStatusUnlock = 1u << 2;
inline constexpr std::uint32_t kAcqStatusDiscontinuity = 1u << 3;

class IQStreamConsumer;

class IQConsumer : public Consumer, public IQConsumerInterface {
public:
    // Process-wide longest record time in seconds (1 to 9; 2.25 by default); 302 outside.
    static Status SetMaxRecordTime(double seconds);
    static double GetMaxRecordTime();
    // Ring bytes a record of the given time may need.
    static std::int64_t FullRingCapacity(double seconds);

    explicit IQConsumer(ConsumerContext* context);
    // With the full ring size given (tests and small builds).
    IQConsumer(ConsumerContext* context, std::int64_t fullRingCapacity);
    ~IQConsumer() override;

    // IConsumer
    int GetFramesRequired() override;
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool force) override;
    bool IsActive() override;

    // IQConsumerInterface
    Status GetAcqInfo(IQHeader* out) override;
    Status GetPowerdBm(double* out, const Numa::VecReal32& samples) override;
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) override;
    // One check for both views of the consumer.
    void SetFrameIdCheck(bool on) override { Consumer::SetFrameIdCheck(on); }
    std::uint64_t SamplesOffered() const override { return samplesOffered_.load(); }

    // Sizes the ring for a record of adcSamples ADC samples; 301 when the ring could not
    // be had (the consumer then holds no ring until a later call succeeds).
    Status AllocateBuffer(std::int64_t adcSamples, std::int64_t preTriggerSamples);
    // At most requestedLength IQ samples of the completed record into out, converted piece
    // by piece straight from the ring; *written says how many. 303 while no record is
    // complete, before anything is sized or written; then 302 for requestedLength < 1, no
    // destination or settings the converter refuses. A vector destination is sized to what
    // the record gives, never to the request.
    Status GetIQData(Numa::IQOut out, int requestedLength, std::size_t* written, double digitalIFFreq,
                     double iqBandwidth, double adcSampleRate, double gainScale);
    // The same into a vector that keeps what was written.
    Status GetIQData(Numa::VecCplx32& out, int requestedLength, double digitalIFFreq, double iqBandwidth,
                     double adcSampleRate, double gainScale);
    // length ADC samples from the record start, each times gainScale / 32767.
    Status GetIFSamples(float* out, int startIndex, int length, double gainScale);
    // Time stamps, trigger position and status bits of the last record.
    IQRecordTiming ComputeAcqInfo();
    // Waits up to timeoutMs for a completed record; true when one is there.
    bool WaitRecordComplete(int timeoutMs);
    // Simulation, where no frame source exists: starts completing the pending record from
    // generated frames of a tone (frequency in the ADC stream, peak in ADC counts) over a
    // little noise, on a worker of its own; WaitRecordComplete sees it end. False when no
    // record is pending or the consumer has no ring.
    bool SimulateRecord(double toneHz, double amplitude);
    // Ends and joins a simulation under way (the record then stays incomplete).
    void StopSimulation();

    // --- IQ-over-block streaming: records gathered from the IQ stream's client reads ---
    // The stream, its start through the connection object, and the connection check (the
    // stream is called only while it passes). Set once, before any enable.
    void SetStreamSource(IQStreamConsumer* stream, std::function<Status()> startStream,
                         std::function<bool()> connected);
    // Starts (on) or stops and joins (off) the gathering worker; 0.
    Status IQStreamEnable(bool on);
    bool IQStreamEnabled() const { return streamEnabled_.load(); }
    // True when the stream takes a record of len samples (len < 1 ends a running one).
    bool IQStreamStart(int len);
    void IQStreamStop();

    void SetActive(bool on) { active_ = on; }
    void SetTriggered(bool on) { triggered_ = on; }
    bool Triggered() const { return triggered_.load(); }
    void SetTriggerPositionPercent(double percent);
    double TriggerPositionPercent() const { return triggerPositionPercent_.load(); }
    // The pre-trigger share the run being prepared cuts its record with; the record's
    // timing keeps it whatever the position is set to later.
    void SetRecordTriggerPosition(double percent) { recordPositionPercent_ = percent; }
    void SetChannelCorrection(ChannelCorrectionBase* correction);
    void SetRecordLength(std::int32_t samples) { recordLength_ = samples; }
    std::int32_t RecordLength() const { return recordLength_.load(); }
    void SetDecimation(double d) { decimation_ = d; }
    void SetConfigFile(ConfigFileBase* file) { configFile_ = file; }
    std::int64_t AdcSampleCount() const { return adcSampleCount_.load(); }
    std::int64_t RingCapacity();
    std::int64_t FullRingBytes() const { return fullRingCapacity_; }

private:
    // CopyFrame; the simulation's own frames come from no producer's block.
    void takeFrame(const std::uint8_t* frame, bool fromProducer);
    void finishRecord(std::int64_t frames);
    IQRecordTiming computeAcqInfoLocked();
    // The record's trigger and first-sample stamps, without its status.
    IQRecordTiming timingLocked() const;
    IQHeader headerLocked() const;
    // Copies count samples of the record, times scale, into out; false without a record.
    bool extractLocked(float* out, std::int64_t count, float scale, std::uint64_t* firstTimestamp);
    // Under mutex_ with a ring: up to count samples from sample first of the record; how many.
    std::int64_t copyRangeLocked(float* out, std::int64_t first, std::int64_t count, float scale);
    // Under convertMutex_: the record's count ADC samples down-converted into out (at most
    // capacity outputs); false without a record.
    bool convertLocked(const Numa::IQOut& out, std::size_t capacity, std::int64_t count, float scale);
    bool pacedWait();
    // Under simulationThreadMutex_.
    void stopSimulationLocked();
    void streamWorker();
    // Under streamMutex_: ends a running stream acquisition.
    void stopStreamLocked();
    // One client read of the stream into the record; false when it delivered nothing.
    bool gatherOnce();
    void dumpAdcPower(const Numa::VecReal32& adc, float scale);

    std::atomic<bool> active_ {true};
    std::atomic<std::uint64_t> samplesOffered_ {0};
    // The record was read by the client (guarded by mutex_): in replay passes the next
    // run must wait for the next record instead of reading this one again.
    bool handedOut_ = false;
    // In replay passes, the client read a record and has not run since (guarded by
    // mutex_): its header and timing are what the client asks for, even when the producer
    // has filled the next record meanwhile.
    bool fetched_ = false;
    std::atomic<bool> capturing_ {false};
    // The producer's block count when the record was armed: frames of that block and
    // earlier are not the record's.
    std::atomic<std::uint64_t> armedAtBlock_ {0};
    std::atomic<bool> triggered_ {false};
    std::atomic<double> triggerPositionPercent_ {50.0};
    std::atomic<double> recordPositionPercent_ {50.0};
    std::unique_ptr<CircularBuffer<unsigned char>> ring_;  // guarded by mutex_
    std::int64_t fullRingCapacity_ = 0;
    Numa::DigitalSource digitalSource_;  // guarded by convertMutex_
    Numa::DigitalSource::Workspace workspace_;  // guarded by convertMutex_
    std::mutex convertMutex_;
    std::atomic<ChannelCorrectionBase*> channelCorrection_ {nullptr};
    std::atomic<std::int32_t> recordLength_ {0};
    std::atomic<double> decimation_ {1.0};
    std::atomic<std::int64_t> adcSampleCount_ {0};
    std::atomic<std::int64_t> preTriggerSamples_ {0};
    // Record state, guarded by mutex_.
    bool preTriggerFilled_ = false;
    std::int64_t triggerFrameIndex_ = -1;
    std::int64_t startOffset_ = 0;
    std::uint16_t statusWord_ = 0;
    std::uint64_t firstFrameTimestamp_ = 0;
    std::uint32_t firstFrameCounter_ = 0;
    std::int64_t triggerIndex_ = -1;
    std::int64_t event8Index_ = -1;
    std::int64_t event6Index_ = -1;
    IQHeader recordInfo_ {};
    SimulatedTone simulatedTone_;  // the simulation worker's
    std::mutex simulationThreadMutex_;  // starts and stops, one at a time
    std::thread simulationThread_;
    std::atomic<bool> simulationRun_ {false};
    IQRecordTiming timing_ {};
    ConfigFileBase* configFile_ = nullptr;

    // IQ-over-block streaming. streamMutex_ is taken before mutex_.
    IQStreamConsumer* stream_ = nullptr;
    std::function<Status()> startStream_;
    std::function<bool()> connected_;
    std::atomic<bool> streamEnabled_ {false};
    std::atomic<bool> streamRunning_ {false};
    // The current record is the stream's (a triggered one keeps the frames even while
    // streaming is enabled).
    std::atomic<bool> streamRecord_ {false};
    std::mutex streamMutex_;
    double streamBandwidth_ = 0.0, streamSampleRate_ = 0.0;  // under streamMutex_
    std::vector<Numa::Cplx32> streamBuffer_;  // under streamMutex_
    std::vector<Numa::Cplx32> streamScratch_;  // under streamMutex_
    std::int64_t streamGathered_ = 0;  // under streamMutex_
    std::int32_t streamBlockCount_ = -1;  // under streamMutex_
    std::int64_t streamFirstRead_ = 0;  // under streamMutex_
    std::mutex streamThreadMutex_;  // enable and disable, one at a time
    std::thread streamThread_;
    std::atomic<bool> streamThreadRun_ {false};
};

}  // namespace KVX_API
