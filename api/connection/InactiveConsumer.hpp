#pragma once
// The frame consumer held in a slot whose concrete consumer is not part of this build:
// it never asks for frames and is never ready, but keeps the status the producer gives
// it (a device loss reaches waiting clients through it) and wakes waiters on a change.
#include <condition_variable>
#include <mutex>

#include "api/frames/IConsumer.hpp"
#include "common/iq_consumer_interface.hpp"

namespace KVX_API {

class InactiveConsumer : public IConsumer {
public:
    // The context is taken as every consumer's is; this one needs nothing from it.
    explicit InactiveConsumer(ConsumerContext*) {}

    void SetStatus(int code) override;
    int GetStatus() override;
    void SetFrameIdCheck(bool on) override;
    bool ValidateFrameHeader(const std::uint8_t* frame) override;
    void SetFramesRequired(int n) override;
    int GetFramesRequired() override;
    void CopyFrame(const std::uint8_t* frame) override;
    void Reset(bool force) override;
    bool IsActive() override { return false; }
    bool IsBufferFull() override { return false; }
    void ClearReady() override;
    void SignalReady() override;
    bool IsReady() override;
    // Waits for ready or a status change, at most timeoutMs.
    bool WaitReady(int timeoutMs) override;
    bool FrameIdCheck();

private:
    std::mutex m_;
    std::condition_variable cv_;
    int status_ = 0;
    int framesRequired_ = 0;
    bool ready_ = false;
    bool frameIdCheck_ = true;
};

// The IQ slot's stand-in: also the IQ consumer interface the back-ends receive, answering
// as a consumer that has no completed record.
class IdleIQConsumer : public InactiveConsumer, public IQConsumerInterface {
public:
    using InactiveConsumer::InactiveConsumer;
    Status GetAcqInfo(IQHeader* out) override;
    Status GetPowerdBm(double* out, const Numa::VecReal32& samples) override;
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) override;
    void SetFrameIdCheck(bool on) override { InactiveConsumer::SetFrameIdCheck(on); }
};

}  // namespace KVX_API
