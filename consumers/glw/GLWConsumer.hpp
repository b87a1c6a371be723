#pragma once
// The GLW consumer: keeps the ADC samples and footers of incoming frames in two rings and
// runs a worker that hands the persistence processing one block of samples per pass,
// with the block's time stamp, trigger flag, backlog and status.
//
// Pass arithmetic: a pass stands for n = 112e6 * interval samples (the interval is the
// processing's, bounded by half of what the ring can hold, so that frames arriving while
// the worker takes a pass never overflow the ring). Of these the processing gets its
// passSamples (at most n and at most the pass buffer) and the rest are dropped; with
// spectrogram lines of a set interval it gets all n, so that lines cover every sample. The
// time stamp is the footer time stamp of the frame the pass starts in plus the pass's
// offset into that frame; status is the OR of the status words of the frames that begin
// inside the pass (a frame beginning exactly at the pass's end belongs to the next pass),
// and the trigger flag is its bit 7. When too few samples are held the worker sleeps on
// the ring until the producer adds a frame.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "consumers/framework/CircularBuffer.hpp"
#include "consumers/framework/Consumer.hpp"
#include "kvx_status.h"

namespace Numa {
class GLwProcessing;
}

namespace KVX_API {

// What the worker needs of the processing (the persistence processing in the library,
// a recording stand-in in tests).
class GLwPassProcessing {
public:
    virtual ~GLwPassProcessing() = default;
    // Samples one pass takes; the pass interval (s) used in simulation.
    virtual void PassSettings(std::int32_t& passSamples, double& simulatedInterval) = 0;
    // The pass interval (s) used with an instrument or a replayed file.
    virtual double DynamicInterval() = 0;
    virtual void Apply(const float* samples, std::int64_t count, std::uint64_t timestamp, bool trigger,
                       double backlogSeconds, std::uint32_t status) = 0;
};

class GLWConsumer : public Consumer {
public:
    static constexpr std::int64_t kSampleRingCapacity = 2000 * static_cast<std::int64_t>(kFrameSamples) + 1;
    static constexpr std::int64_t kFooterRingCapacity = 2001;
    static constexpr std::int64_t kPassBufferSamples = 16356000;
    static constexpr std::uint16_t kTriggerBit = 0x80;

    GLWConsumer(ConsumerContext* context, bool simulated);
    // Ring capacities given (tests).
    GLWConsumer(ConsumerContext* context, bool simulated, std::int64_t sampleCapacity, std::int64_t footerCapacity);
    ~GLWConsumer() override;

    // Starts the worker feeding p (not owned); nothing when running. 0, errorBufferAllocFailed
    // when the rings cannot be had, errorFailed when the worker cannot be started (the
    // consumer stays stopped).
    int Start(Numa::GLwProcessing* p);
    int Start(GLwPassProcessing* p);
    // Ends the worker when running; true when it was running.
    bool Stop();
    // The library instance handed to the last Start (null before).
    Numa::GLwProcessing* Processing() const { return library_.load(); }

    // IConsumer
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool force) override;
    bool IsActive() override { return running_.load(); }

    // The sample scaling the processing turns samples into volts with. Samples of frames
    // made at other gains are brought to it, each by its descriptor's scaling (0: none
    // given, samples go as they are).
    void SetProcessingScaling(double scaling) { processingScaling_.store(scaling); }

    // Position of the next pass in the frame whose footer is held (tests).
    std::uint64_t SampleOffset() const { return sampleOffset_.load(); }
    std::int64_t SamplesHeld();

protected:
    // Starts the worker thread; throws std::system_error when it cannot.
    virtual void LaunchWorker();

    void WorkerLoop();

private:
    bool AllocateRings();
    // One pass (or one wait for samples); false when there was nothing to do.
    bool RunPass(std::vector<std::byte>& passBuffer);
    // The factor that brings a frame's samples to the processing's scaling.
    double GainOf(const DataFrameFooter& frame, double processingScaling) const;

    std::thread worker_;
    std::atomic<bool> running_ {false};
    std::atomic<bool> stop_ {false};
    std::mutex ringMutex_;
    std::condition_variable ringChanged_;
    std::atomic<GLwPassProcessing*> processing_ {nullptr};
    std::atomic<Numa::GLwProcessing*> library_ {nullptr};
    std::unique_ptr<GLwPassProcessing> adapter_;
    std::int64_t sampleCapacity_;
    std::int64_t footerCapacity_;
    std::unique_ptr<CircularBuffer<std::int16_t>> sampleRing_;
    std::unique_ptr<CircularBuffer<DataFrameFooter>> footerRing_;
    // Worker state; restart_ is set under ringMutex_ by resets.
    bool restart_ = true;
    std::int64_t wantSamples_ = 0;  // the worker sleeps until this many are held (0: not waiting)
    DataFrameFooter held_ {};
    std::atomic<std::uint64_t> sampleOffset_ {0};
    std::atomic<double> processingScaling_ {0.0};
    // A pass's runs of one gain (first sample, factor), in order; the worker's.
    struct GainRun {
        std::int64_t first;
        double gain;
    };
    std::vector<GainRun> gainRuns_;
    const bool simulated_;
    const bool realTimeProcess_;  // read once: the worker's priority step follows it
};

}  // namespace KVX_API
