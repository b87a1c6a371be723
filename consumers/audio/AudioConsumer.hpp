#pragma once
// The audio consumer: turns the live ADC stream into listenable audio. It copies the
// samples of every frame of its channel into an input ring, hands blocks of 448,000 samples
// to the demodulation engine and delivers the 128 audio samples of each block three ways:
// into an output ring that the client drains with GetData, to the playback queue (unless
// muted), and to the client's data callback. A status thread reports frame statistics to
// the client's debug callback once a second.
//
// The audio follows the signal in the frames, not the calls that made them. Each frame's
// FrameDescriptor has a record of the centre, digital IF and sample scaling it was taken
// with: frames tuned to another centre than the channel's (a trace's or sweep's steps) are
// not demodulated; samples of another gain are brought to the units of the first frames, so
// a new reference level is no step in the audio; and only where the samples do not continue
// the ones before (a start, another tuning of the channel, frames skipped or lost) does the
// engine start afresh, giving the time of what is left of the old ones as silence.
//
// Threads: the producer (CopyFrame, Reset), the input, output and status workers, the
// engine's processing thread, and client threads. The settings (mode, offset, mute,
// callbacks, tuning) are atomics the workers read as they go.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "consumers/audio/AudioOutput.hpp"
#include "consumers/audio/AudioProcessing.hpp"
#include "consumers/framework/CircularBuffer.hpp"
#include "consumers/framework/Consumer.hpp"
#include "kvx_status.h"

namespace KVX_API {

class AudioConsumer : public Consumer {
public:
    using DataCallback = void (*)(const std::int16_t* samples, std::uint16_t count);
    using DebugCallback = void (*)(std::uint64_t framesReceived, std::uint64_t framesLost);

    // The input ring rides out 0.6 s of the input worker not running (a host hiccup) at
    // the full 112 MHz. Its storage is reserved, not resident: while the worker keeps up,
    // the samples are kept at the ring's front and only the pages of a few blocks are used.
    static constexpr int kRingFrames = 8192;
    static constexpr std::int64_t kInputRingCapacity = std::int64_t(kRingFrames) * kFrameSamples + 1;
    // Frames a replay in records hands over at a time.
    static constexpr int kFramesRequired = 800;
    static constexpr std::size_t kOutputRingSamples = 16384;
    static constexpr double kMaxFrequencyOffset = 2e7;

    explicit AudioConsumer(ConsumerContext* context, AudioSinkFactory sinks = DefaultAudioSinkFactory());
    ~AudioConsumer() override;

    // Starts audio with the engine (not owned) unless it is running. The engine is built for
    // the mode and offset before any frame is taken (a build for the same ones as before is
    // kept). 0, or errorFailed (nothing left running) when the engine cannot be built or a
    // worker cannot be started.
    int Start(AudioProcessing* engine);
    // Stops audio if it is running; the playback device stays open.
    void Stop();
    // Copies up to `requested` samples of the output ring out; never waits.
    std::uint16_t GetData(std::int16_t* samples, std::uint16_t requested);

    // IConsumer
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool force) override;
    bool IsActive() override;

    // Settings (the exports write and read them directly).
    void SetMode(std::uint32_t mode) { mode_ = mode; }
    std::uint32_t GetMode() const { return mode_.load(); }
    // errorParameter (and the old offset kept) beyond +-2e7 Hz.
    int SetFrequencyOffset(double hz);
    double GetFrequencyOffset() const { return frequencyOffset_.load(); }
    void SetMute(bool mute) { mute_ = mute; }
    bool GetMute() const { return mute_.load(); }
    void SetDataCallback(DataCallback callback) { dataCallback_ = callback; }
    void SetDebugCallback(DebugCallback callback) { debugCallback_ = callback; }
    // Counts the places where the samples did not continue the ones before and the engine
    // started afresh.
    std::uint64_t Restarts();
    // Tuning written by the connection object before every start and on every change: the
    // channel's centre is the client's; digitalIF serves frames without a record of theirs.
    void SetTuning(double iqBandwidth, double digitalIF, double sampleRate, double centerFreq);
    double IQBandwidth() const { return iqBandwidth_.load(); }
    double DigitalIFFreq() const { return digitalIF_.load(); }
    double SampleRate() const { return sampleRate_.load(); }
    double CenterFreq() const { return centerFreq_.load(); }

    // State for callers and tests.
    bool Running();
    std::uint64_t FramesReceived() const { return framesReceived_.load(); }
    std::uint64_t FramesLost() const { return framesLost_.load(); }
    std::uint64_t ThreadStarts() const { return threadStarts_.load(); }
    std::int64_t InputSamples();
    AudioOutput& Output() { return *output_; }

protected:
    // Starts one worker thread (tests make it fail); throws std::system_error.
    virtual std::thread LaunchWorker(std::function<void()> body);
    // Called by the input worker each time before it takes blocks from the ring (tests hold
    // it there).
    virtual void BeforeInputRead() {}

private:
    bool AllocateBuffers();
    // What the record of a frame's FrameDescriptor says; under inputLock_.
    struct FrameTuning {
        bool known = false;  // centre and IF recorded
        double centre = 0.0;
        double digitalIF = 0.0;
        bool sameAs(const FrameTuning& o) const
        {
            return !known || !o.known || (centre == o.centre && digitalIF == o.digitalIF);
        }
    };
    void FollowDescriptor(std::uint16_t descriptor);
    // Reads one block and the scales of its samples; false when the ring holds less.
    bool ReadBlock(std::uint32_t length, std::vector<AudioProcessing::InputScale>& scales);
    void InputThread();
    void OutputThread();
    void StatusThread();
    void JoinWorkers();

    // The input and output workers' priority step, read once: whether the process runs in real time.
    const int workerPriority_;
    std::unique_ptr<AudioOutput> output_;
    std::atomic<AudioProcessing*> engine_ {nullptr};
    std::atomic<DataCallback> dataCallback_ {nullptr};
    std::atomic<DebugCallback> debugCallback_ {nullptr};

    std::mutex controlLock_;  // serialises Start, Stop and destruction
    std::mutex stateLock_;  // the running flag; held through CopyFrame
    bool running_ = false;
    std::atomic<bool> workersRun_ {false};
    std::atomic<bool> outputExited_ {true};
    std::atomic<std::uint64_t> threadStarts_ {0};
    std::thread inputThread_, outputThread_, statusThread_;

    std::mutex inputLock_;  // the input ring and the frame statistics
    std::condition_variable copyEvent_;
    std::uint64_t copies_ = 0;  // counts frames copied; the input thread waits for a change
    std::unique_ptr<CircularBuffer<std::int16_t>> inputRing_;
    std::vector<std::int16_t> inputBlock_;
    // Counter of the last frame seen since the start, taken or not.
    std::uint32_t lastFrameCounter_ = 0;
    bool haveCounter_ = false;
    // The descriptor of the last frame and what its record says; -1: none since the start.
    int descriptor_ = -1;
    FrameTuning tuning_;
    float factor_ = 1.0f;  // brings its samples to the units of the first frames
    double reference_ = 0.0;  // the scaling of the first frames with a record; 0: none yet
    // The last frame written to the ring: its tuning and the sample stamp the next frame
    // continues at; broken_: frames went elsewhere or were dropped since.
    bool haveWritten_ = false;
    bool broken_ = false;
    FrameTuning writtenTuning_;
    std::uint64_t nextStamp_ = 0;
    double segmentIF_ = 0.0;  // digital IF of the samples in the ring
    // Where a new factor starts, counted in samples written since the ring was last emptied.
    struct ScaleMark {
        std::int64_t position;
        float factor;
    };
    std::vector<ScaleMark> scaleMarks_;
    std::int64_t written_ = 0;
    std::int64_t reach_ = 0;  // how far into the ring's storage the samples have been written
    std::uint64_t restarts_ = 0;  // counts fresh starts; the input thread follows it
    // Samples of the channel dropped unread where the samples did not continue (less than a
    // block each time): the engine gives their time as silence once they make whole blocks.
    std::int64_t dropped_ = 0;
    std::atomic<std::uint64_t> framesReceived_ {0};
    std::atomic<std::uint64_t> framesLost_ {0};  // frames not taken: refused, or missing from the counters

    std::mutex outputLock_;  // the reader side of the output ring
    boost::lockfree::spsc_queue<std::int16_t, boost::lockfree::capacity<kOutputRingSamples>> outputRing_;
    std::vector<std::int16_t> outputBlock_;

    std::mutex statusLock_;
    std::condition_variable statusWake_;

    std::atomic<std::uint32_t> mode_ {0};
    std::atomic<double> frequencyOffset_ {0.0};
    std::atomic<bool> mute_ {false};
    std::atomic<double> iqBandwidth_ {0.0};
    std::atomic<double> digitalIF_ {0.0};
    std::atomic<double> sampleRate_ {0.0};
    std::atomic<double> centerFreq_ {0.0};
};

}  // namespace KVX_API
