#pragma once
// Frames from the instrument's data endpoint: a ring of 64 transfers of 16 frames each
// stays queued, so the driver always holds about 75 ms of buffers while the host is busy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/frames/IFrameSource.hpp"
#include "api/frames/OverlappedIO.hpp"

namespace KVX_API {

class USBFrameSource : public IFrameSource {
public:
    static constexpr int kMaxFailedWaits = 10;  // 10 x 4 s without data: the device is gone
    static constexpr std::uint32_t kMaxGivenUpWaits = 8;

    // `abandon`, when given, ends a wait early once set (the process-wide disconnect flag).
    USBFrameSource(kvx::usb::Device* device, kvx::usb::Endpoint* endpoint, const std::atomic<bool>* abandon = nullptr);
    ~USBFrameSource() override;

    void Start(const std::atomic<bool>* running) override;
    void Stop() override;
    IFrame* GetFrames(bool* disconnected, std::int32_t* code, DataTransferEventCallback callback) override;
    void ReleaseFrames(IFrame* block, bool* disconnected, std::int32_t* code,
                       DataTransferEventCallback callback) override;

    // Wait time-out of one transfer and the slice it is waited in (4,000 ms in 50 ms slices).
    void SetWaitTimeout(unsigned totalMs, unsigned sliceMs);
    std::size_t CurrentIndex() const { return current_; }
    std::uint32_t GivenUpWaits() const { return givenUp_; }

private:
    bool Running() const { return running_ && running_->load(); }
    static std::int32_t FailureCode(std::int32_t transferCode, std::uint32_t systemError);

    kvx::usb::Device* device_;
    kvx::usb::Endpoint* endpoint_;
    const std::atomic<bool>* abandon_;
    std::vector<std::unique_ptr<USBFrame>> blocks_;
    std::size_t current_ = 0;
    const std::atomic<bool>* running_ = nullptr;
    std::uint64_t finishFailures_ = 0;
    std::chrono::steady_clock::time_point lastFinishFailure_ {};
    bool anyFinishFailure_ = false;
    std::uint32_t givenUp_ = 0;
};

}  // namespace KVX_API
