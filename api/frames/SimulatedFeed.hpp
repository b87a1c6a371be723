#pragma once
// The simulated instrument's frame stream. Without a frame source, streaming consumers
// (IQ stream, IF stream, GLW, audio) still need a continuous stream of frames: one feed per
// connection hands each of its listeners frames of the simulated tone at the instrument's
// frame rate, paced by the platform clock. Its thread runs only while the simulated
// instrument runs and at least one consumer listens.
//
// A listener that comes to a running feed nobody listened to gets frames from its coming
// on: the feed owes no frames for the time it stood idle (a stream's set-up, say), which
// would reach the new listener as a burst at its start.
//
// Use: a consumer calls Register(this) when its stream starts in simulation and
// Unregister(this) when it ends; the connection object calls Start(toneHz) and Stop() as
// the simulated instrument starts and stops. Frames reach a listener through CopyFrame
// under the same gate as the producer's (frames wanted, buffer not full, status 0).
// Unregister waits for a frame being handed over, so a consumer must not call it while
// holding a lock its CopyFrame takes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "api/frames/IConsumer.hpp"

namespace KVX_API {

class SimulatedFeed {
public:
    // Frames of the tone repeat after this many frames (the tone is placed on a whole
    // number of cycles over them), so the feed computes them once per tone.
    static constexpr std::uint32_t kCycleFrames = 64;
    // Frames handed over per pacing step: one transfer's worth.
    static constexpr std::uint32_t kFramesPerStep = 16;
    // A feed further behind than this skips ahead, as the instrument's queue would overflow;
    // the first frame after the gap carries the discontinuity bit.
    static constexpr std::uint64_t kMaxLagFrames = kQueuedFrames;

    explicit SimulatedFeed(ConsumerContext* context);
    ~SimulatedFeed();
    SimulatedFeed(const SimulatedFeed&) = delete;
    SimulatedFeed& operator=(const SimulatedFeed&) = delete;

    void Register(IConsumer* consumer);
    // After it returns the consumer gets no more frames.
    void Unregister(IConsumer* consumer);
    // The simulated instrument starts streaming a tone at toneHz of the ADC stream (moved to
    // the nearest frequency that repeats over kCycleFrames frames); the frames' time stamps
    // are the instrument's clock at their time. A new tone costs one computation of its
    // frames here. Started again with the same tone while running, the stream goes on.
    void Start(double toneHz);
    void Stop();

    bool Running() const { return running_.load(); }
    // The tone actually streamed, after the move to the repeating grid.
    double ToneHz() const { return toneHz_.load(); }
    std::uint64_t FramesStreamed() const { return framesStreamed_.load(); }
    std::uint64_t FramesSkipped() const { return framesSkipped_.load(); }

    // The frequency kCycleFrames frames of a tone can hold whole cycles of, nearest toneHz.
    static double RepeatingTone(double toneHz);

private:
    void ThreadMain();
    static std::vector<std::uint8_t> BuildCycle(double toneHz);
    void Deliver(std::uint64_t frameNumber, std::uint64_t timeStamp, std::uint16_t status);
    bool Wanted() const { return running_ && !listeners_.empty(); }  // under m_

    ConsumerContext* context_;
    std::mutex m_;  // listeners_, running_ changes, the thread's wake-up
    std::condition_variable wake_;
    std::mutex deliverMutex_;  // held while frames are handed over; Unregister waits on it
    std::vector<IConsumer*> listeners_;
    std::atomic<bool> running_ {false};
    bool quit_ = false;
    std::uint64_t generation_ = 0;  // counts Start calls, so a paced run restarts its clock
    std::chrono::steady_clock::time_point startInstant_ {};  // of the latest Start
    std::uint64_t startStamp_ = 0;  // the instrument's clock at the latest Start
    std::chrono::steady_clock::time_point listenSince_ {};  // when the first listener came
    std::thread thread_;

    // kCycleFrames frames of the tone and its frequency, under deliverMutex_ (the feed
    // thread writes the footers while it hands the frames over).
    std::vector<std::uint8_t> cycle_;
    double cycleTone_ = -1.0;
    std::atomic<double> toneHz_ {0.0};
    std::uint64_t nextFrame_ = 0;  // frame number of the stream's next frame (feed thread)
    std::atomic<std::uint64_t> framesStreamed_ {0};
    std::atomic<std::uint64_t> framesSkipped_ {0};
};

}  // namespace KVX_API
