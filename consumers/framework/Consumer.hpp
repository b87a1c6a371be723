#pragma once
// Base of the frame consumers: status, the FrameDescriptor gate, frame demand and the
// ready flag. Status, demand and the buffer-full flag are atomics so that the producer's
// per-frame test never blocks; the ready flag lives under the consumer mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "api/frames/IConsumer.hpp"

namespace KVX_API {

class Consumer : public IConsumer {
public:
    explicit Consumer(ConsumerContext* context);
    ~Consumer() override;

    void SetStatus(int code) override;
    int GetStatus() override;
    void SetFrameIdCheck(bool on) override;
    bool ValidateFrameHeader(const std::uint8_t* frame) override;
    void SetFramesRequired(int n) override;
    int GetFramesRequired() override;
    bool IsBufferFull() override;
    void ClearReady() override;
    void SignalReady() override;
    bool IsReady() override;
    // Waits up to timeoutMs (none for 0 or less) for the ready flag, then takes it.
    bool WaitReady(int timeoutMs) override;

    bool FrameIdCheck() const { return frameIdCheck_.load(); }
    ConsumerContext* Context() const { return context_; }

protected:
    ConsumerContext* context_;
    std::atomic<bool> frameIdCheck_ {true};
    std::atomic<int> status_ {0};
    std::atomic<int> framesRequired_ {0};
    bool ready_ = true;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    std::atomic<bool> bufferFull_ {false};
    std::condition_variable recordComplete_;
};

}  // namespace KVX_API
