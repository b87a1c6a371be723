#pragma once
// What the producer thread needs of a frame consumer, and the block of values the
// connection object shares with all its consumers. Frames are handed over in place as a
// pointer to the frame's 16,384 bytes; a consumer copies what it keeps.
#include <atomic>
#include <cstdint>

#include "api/frames/FrameScales.hpp"
#include "api/frames/SimulatedTone.hpp"

namespace KVX_API {

struct ConsumerContext {
    // Delivery modes of the producer.
    enum : std::uint32_t { kLive = 0, kReplayRealTime = 1, kReplayPasses = 2, kReplayClientPaced = 3 };

    std::atomic<bool> allocateBuffersAtConstruction {false};
    std::atomic<std::uint32_t> deliveryMode {kLive};
    // Set by the producer's disconnect so that a consumer waiting inside CopyFrame gives up;
    // cleared by the producer thread before each block.
    std::atomic<bool> cancelWait {false};
    std::atomic<std::uint16_t> frameDescriptor {0};
    // The sample scaling of each recent descriptor's frames.
    FrameScales frameScales;
    // Replay in passes: a client run waits for the IQ record it has not fetched yet. The
    // producer holds the next record back until it has.
    std::atomic<bool> iqClientWaiting {false};
    // A GLW worker runs: on a replay at the client's pace it takes the frames as they come,
    // so an IQ record the client has not fetched holds nothing back.
    std::atomic<bool> glwRunning {false};
    // The simulated instrument's sample count, shared by whatever makes its frames.
    SimulatedClock simulatedClock;
    // Blocks of frames the producer has taken in. Raised before a block's stamps become the
    // present time and its frames are handed over: a consumer armed when the count was n
    // knows that the frames of block n and before came before it.
    std::atomic<std::uint64_t> blocksTaken {0};
};

class IConsumer {
public:
    IConsumer() = default;
    IConsumer(const IConsumer&) = delete;
    IConsumer& operator=(const IConsumer&) = delete;

    virtual ~IConsumer() = default;
    virtual void SetStatus(int code) = 0;
    virtual int GetStatus() = 0;
    virtual void SetFrameIdCheck(bool on) = 0;
    virtual bool ValidateFrameHeader(const std::uint8_t* frame) = 0;
    virtual void SetFramesRequired(int n) = 0;
    virtual int GetFramesRequired() = 0;
    virtual void CopyFrame(const std::uint8_t* frame) = 0;
    virtual void Reset(bool force) = 0;
    virtual bool IsActive() = 0;
    virtual bool IsBufferFull() = 0;
    virtual void ClearReady() = 0;
    virtual void SignalReady() = 0;
    virtual bool IsReady() = 0;
    virtual bool WaitReady(int timeoutMs) = 0;
};

}  // namespace KVX_API
