#include "api/frames/USBFrameSource.hpp"

#include <mutex>

#include "toolbelt/Log.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"

namespace KVX_API {

namespace {
// Restarting transfers is serialised across every USB frame source of the process.
std::mutex& releaseMutex()
{
    static std::mutex m;
    return m;
}
}  // namespace

USBFrameSource::USBFrameSource(kvx::usb::Device* device, kvx::usb::Endpoint* endpoint, const std::atomic<bool>* abandon)
    : device_(device), endpoint_(endpoint), abandon_(abandon)
{
    blocks_.reserve(kTransfersInFlight);
    for (std::size_t i = 0; i < kTransfersInFlight; ++i)
        blocks_.push_back(std::make_unique<USBFrame>(device, endpoint));
}

USBFrameSource::~USBFrameSource() { Stop(); }

void USBFrameSource::SetWaitTimeout(unsigned totalMs, unsigned sliceMs)
{
    for (auto& b : blocks_)
        b->SetTimeout(totalMs, sliceMs);
}

void USBFrameSource::Start(const std::atomic<bool>* running)
{
    running_ = running;
    for (auto& b : blocks_) {
        b->SetValid(false);
        b->BeginTransfer();
    }
    current_ = 0;
}

IFrame* USBFrameSource::GetFrames(bool* disconnected, std::int32_t* code, DataTransferEventCallback callback)
{
    USBFrame& block = *blocks_[current_];
    block.SetValid(false);
    const auto keepWaiting = [this] { return Running() && !(abandon_ && abandon_->load()); };

    int failedWaits = 0;
    bool completed = false;
    bool givenUp = false;
    for (;;) {
        completed = block.WaitForTransfer(keepWaiting);
        if (!completed && callback && failedWaits >= 1 && givenUp_ < kMaxGivenUpWaits && callback()) {
            givenUp = true;
            break;
        }
        if (!completed && Running() && !(abandon_ && abandon_->load())) {
            if (++failedWaits >= kMaxFailedWaits) {
                KVX_LOG(LOG_ERROR, "USB data transfer wait for transfer failure");
                block.AbortTransfer();
                *disconnected = true;
                *code = errorDisconnectedTimeoutWaitingForADcData;
            }
        } else {
            failedWaits = 0;
            if (completed)
                break;
        }
        if (*disconnected || !Running() || (abandon_ && abandon_->load()))
            break;
    }

    if (!completed && !*disconnected && (!givenUp || !Running()))
        return nullptr;

    if (givenUp) {
        KVX_LOG(LOG_ALL_BUT_ERROR, "USBFrameSource::GetFrames() - wait for xfer failed -- reset event");
        // The request stays with the driver until it completes; the block is not reused
        // before that (see ReleaseFrames).
        block.ForgetTransfer();
        ++givenUp_;
        return &block;
    }

    givenUp_ = 0;
    std::uint32_t length = 0;
    const bool finished = block.FinishTransfer(&length);
    if (completed && !finished &&
        (device_->lastEndpointError(endpoint_) == kvx::usb::kErrorOperationAborted || !keepWaiting())) {
        // Cancelled by an abort of our own side (stop or disconnect): an empty block. The
        // owner marks the stop before it aborts, so the abort's failures never read as the
        // device's.
        return &block;
    }
    if (completed && !finished) {
        ++finishFailures_;
        const auto now = kvx::platform::currentClock().steadyNow();
        const bool recent = anyFinishFailure_ && now - lastFinishFailure_ < std::chrono::seconds(2);
        if (!recent) {
            if (finishFailures_ <= 1)
                KVX_LOG(LOG_CONNECTION, "USBFrameSource::GetFrames() - partial result");
            else
                KVX_LOG(LOG_CONNECTION, "USBFrameSource::GetFrames() - partial result (%d)",
                        static_cast<int>(finishFailures_));
            lastFinishFailure_ = now;
            anyFinishFailure_ = true;
            finishFailures_ = 0;
        }
        *disconnected = true;
        *code = FailureCode(errorDisconnectedIOFinishTransfer, device_->lastEndpointError(endpoint_));
        return nullptr;
    }
    if (finished && length == kTransferBytes)
        block.SetValid(true);
    return &block;
}

void USBFrameSource::ReleaseFrames(IFrame*, bool* disconnected, std::int32_t* code, DataTransferEventCallback callback)
{
    std::lock_guard lock(releaseMutex());
    USBFrame& block = *blocks_[current_];
    block.SetValid(false);
    // A block whose wait was given up still has its request with the driver: it is not
    // begun again until that request completes, so its buffer is never handed out twice.
    if (!block.TransferPending() && !block.BeginTransfer()) {
        if (callback && callback()) {
            KVX_LOG(LOG_ALL_BUT_ERROR, "USBFrameSource::ReleaseFrames() - begin xfer failed -- reset event");
            return;
        }
        KVX_LOG(LOG_ERROR, "Unable to start USB data transfer from driver.  NtStatus = %x Usbdstatus = %x",
                device_ ? device_->systemStatus(endpoint_) : 0u, device_ ? device_->usbStatus(endpoint_) : 0u);
        *disconnected = true;
        *code = FailureCode(errorDisconnectedIOBeginTransfer, block.BeginError());
    }
    current_ = (current_ + 1) % blocks_.size();
}

// A transfer that failed because the device left the bus reports the removal, whether the
// system's removal notice came before the failure or after it.
std::int32_t USBFrameSource::FailureCode(std::int32_t transferCode, std::uint32_t systemError)
{
    return systemError == kvx::usb::kErrorDeviceGone ? errorDisconnectedDeviceRemoved : transferCode;
}

void USBFrameSource::Stop()
{
    givenUp_ = 0;
    for (auto& b : blocks_)
        b->AbortTransfer();
    // Once more for the whole endpoint: a transfer whose record was cleared by another
    // thread's abort may still be listed by the device layer, and the blocks go away next.
    if (device_ && endpoint_)
        device_->abortEndpoint(endpoint_);
    for (auto& b : blocks_) {
        std::uint32_t n = 0;
        b->FinishTransfer(&n);
        b->SetValid(false);
    }
}

}  // namespace KVX_API
