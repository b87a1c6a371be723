#pragma once
// The producer: a thread of its own that takes blocks of frames from a frame source (the
// instrument's data endpoint or a replayed file) and hands every frame, in place, to the
// registered consumers. On the way it stamps time triggers into the footers, applies the
// time-stamp offset, keeps the latest event time stamps, collects the GNSS message bytes,
// counts frame statistics, and holds the process-wide disconnect state that tells every
// consumer the instrument is gone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/frames/FrameStatistics.hpp"
#include "api/frames/GnssMessageRing.hpp"
#include "api/frames/IConsumer.hpp"
#include "api/frames/IFrameSource.hpp"
#include "api/frames/Throttle.hpp"
#include "api/frames/StreamingParameters.hpp"

namespace kvx::usb {
class Device;
class Endpoint;
}  // namespace kvx::usb

namespace KVX_API {

class ProducerHost;

class Producer {
public:
    // A FileProducer for a replay that is not paced in real time, else a Producer. The
    // connection object becomes the host here or later through SetHost.
    static std::unique_ptr<Producer> Create(const StreamingParameters* params, ProducerHost* host = nullptr);

    explicit Producer(const StreamingParameters* params, ProducerHost* host = nullptr);
    virtual ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Data endpoint of the next run; a new endpoint ends a thread of the old one.
    void InitializeBuffer(kvx::usb::Endpoint* endpoint);
    void Start();
    void Stop();
    bool IsRunning() const { return running_.load(); }
    // Ends and joins the thread. From the producer's own thread: std::system_error.
    void Disconnect();
    // The first half of Disconnect: the thread is told to end, not joined. Called before the
    // data endpoint is aborted, so the thread takes the aborted transfers for our own.
    void BeginDisconnect();
    void SetIQRecordActive(bool active) { iqRecordActive_ = active; }
    bool IQRecordActive() const { return iqRecordActive_.load(); }
    void Reset();

    void RegisterConsumer(IConsumer* consumer);
    // The device whose data endpoint the USB source reads, and the connection object.
    void SetDevice(kvx::usb::Device* device) { device_ = device; }
    void SetHost(ProducerHost* host) { host_ = host; }
    ProducerHost* Host() const { return host_; }

    // Process-wide disconnect state (3101 removal, 3103/3104/3106 transfer failures).
    // In file replay a non-zero code is ignored.
    void SetDisconnected(bool disconnected, std::int32_t code);
    static bool IsDisconnected();
    static std::int32_t DisconnectCode();

    // Event slots: 0 bit-0 event, 2 trigger (bit 6), 3 time or forced trigger (bit 7),
    // 4 last frame; reading clears slots 0 to 3.
    bool GetEventStatus(std::uint32_t id, std::uint64_t* timeStamp);
    // The stamp of the last frame handed on since construction, kept across stops (a
    // replay's position); false before the first.
    bool LastFrameStamp(std::uint64_t* timeStamp) const;
    // Arms the time trigger at (seconds, nanoseconds), repeating every `repeat` ns when not 0.
    bool SetTriggerTime(std::int64_t seconds, std::uint64_t nanoseconds, std::uint64_t repeat);
    void SetForceTrigger(bool on) { forceTrigger_ = on; }
    bool ForceTrigger() const { return forceTrigger_.load(); }
    void SetTimeTriggerArmed(bool on) { timeTriggerArmed_ = on; }
    void SetTimeTriggerSourceSelected(bool on) { timeTriggerSourceSelected_ = on; }
    // Time-stamp offset in samples (from the signal-path delay); the thread sees whole values.
    void SetTimeStampOffset(std::int64_t samples);
    std::int64_t TimeStampOffset() const;
    void SetPathDelay(double seconds) { pathDelay_ = seconds; }
    double PathDelay() const { return pathDelay_.load(); }
    void SetDataTransferEventCallback(DataTransferEventCallback callback) { callback_ = callback; }

    // Waiting GNSS message bytes (at most 4,000), NUL-terminated; valid until the next call.
    const char* ReadGnssMessages(std::uint32_t* count) { return gnss_.ReadOut(count); }
    FrameStatistics& Statistics() { return *stats_; }

    kvx::usb::Endpoint* Endpoint() const { return endpoint_; }
    const StreamingParameters* Parameters() const { return &params_; }
    bool ThreadRunning() const { return threadActive_.load(); }
    // Wait time-out of one USB transfer and its slices (tests shorten them).
    void SetUsbWaitTimeout(unsigned totalMs, unsigned sliceMs)
    {
        usbWaitTimeoutMs_ = totalMs;
        usbWaitSliceMs_ = sliceMs;
    }

    // Footer work on one block before it is dispatched (also used directly by tests).
    void MarkTimeTrigger(IFrame* block);
    void ProcessFooters(IFrame* block);

protected:
    virtual void ThreadMain(const StreamingParameters* params);
    virtual void Dispatch(IFrame* block, IFrameSource* source, IThrottle* throttle, std::uint32_t* delivered);
    // Sleeps until a state change or the time-out.
    void Idle(std::chrono::milliseconds timeout);
    void GiveConsumersStatus(std::int32_t code);
    IConsumer* IqConsumer() const { return consumers_.empty() ? nullptr : consumers_.front(); }
    void NoteLocalFailure(std::int32_t code);

    StreamingParameters params_;
    ProducerHost* host_ = nullptr;
    kvx::usb::Device* device_ = nullptr;
    kvx::usb::Endpoint* endpoint_ = nullptr;
    std::vector<IConsumer*> consumers_;

    std::atomic<bool> running_ {false};
    std::atomic<bool> connected_ {false};
    std::atomic<bool> iqRecordActive_ {false};
    std::atomic<bool> threadActive_ {false};
    std::thread thread_;
    std::thread::id threadId_;
    std::mutex stateMutex_;  // with wake_: state changes wake an idle thread
    std::condition_variable wake_;

    // Time trigger, guarded by triggerMutex_ (flags are read without it).
    std::atomic<bool> forceTrigger_ {false};
    std::atomic<bool> timeTriggerArmed_ {false};
    std::atomic<bool> timeTriggerSourceSelected_ {false};
    std::mutex triggerMutex_;
    std::int64_t triggerSeconds_ = 0;
    std::uint64_t triggerNanoseconds_ = 0;
    std::uint64_t repeatNanoseconds_ = 0;
    std::uint64_t targetTimeStamp_ = 0;
    std::uint64_t repeatTicks_ = 0;

    std::atomic<std::uint64_t> events_[5];
    std::atomic<std::uint64_t> lastFrameStamp_ {0};
    std::atomic<bool> anyFrame_ {false};
    std::atomic<double> pathDelay_ {0.0};
    std::atomic<std::int64_t> offsets_[2];
    std::atomic<std::uint32_t> offsetIndex_ {0};
    std::int32_t carriedTriggerIndex_ = -1;
    std::atomic<DataTransferEventCallback> callback_ {nullptr};

    std::unique_ptr<FrameStatistics> stats_;
    bool logFrameIds_ = false;
    std::uint64_t previousTimeStamp_ = 0;
    GnssMessageRing gnss_;
    unsigned usbWaitTimeoutMs_ = 0;  // 0: the source's default
    unsigned usbWaitSliceMs_ = 0;
};

// Replay that is not paced in real time: in passes of whole records with skipped frames
// between them, or at the pace of the client.
class FileProducer : public Producer {
public:
    using Producer::Producer;
    ~FileProducer() override;

protected:
    void Dispatch(IFrame* block, IFrameSource* source, IThrottle* throttle, std::uint32_t* delivered) override;
};

}  // namespace KVX_API
