#include "api/frames/OverlappedIO.hpp"

#include "toolbelt/Log.hpp"

namespace KVX_API {

OverlappedIO::OverlappedIO(kvx::usb::Device* device, kvx::usb::Endpoint* endpoint, std::uint32_t length)
    // Not zeroed: only a transfer that filled the whole buffer is ever read, and the 16 MiB a
    // frame source keeps in flight would be written once more at every stream start.
    : device_(device),
      endpoint_(endpoint),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(length)),
      length_(length)
{}

OverlappedIO::~OverlappedIO()
{
    AbortTransfer();
    std::uint32_t n = 0;
    FinishTransfer(&n);
}

void OverlappedIO::SetTimeout(unsigned totalMs, unsigned sliceMs)
{
    timeoutMs_ = totalMs;
    sliceMs_ = sliceMs;
}

bool OverlappedIO::BeginTransfer()
{
    if (ov_.pending() || !device_ || !endpoint_)
        return false;
    const bool started = device_->beginOverlapped(endpoint_, buffer_.get(), length_, ov_);
    claimed_ = started;
    const std::uint32_t nt = device_->systemStatus(endpoint_);
    const std::uint32_t usbd = device_->usbStatus(endpoint_);
    if (!started || nt != 0 || usbd != 0) {
        beginError_ = device_->lastEndpointError(endpoint_);
        KVX_LOG(LOG_ERROR, "BeginTransfer Failed.  NtStatus = %x Usbdstatus = %x", nt, usbd);
        device_->reset();
        device_->abortEndpoint(endpoint_);
        claimed_ = false;
        return false;
    }
    return true;
}

void OverlappedIO::AbortTransfer()
{
    if (!ov_.pending() || !device_)
        return;
    device_->abortEndpoint(endpoint_);
    if (device_->lastEndpointError(endpoint_) == kvx::usb::kErrorIoPending) {
        KVX_LOG(LOG_USBDETAIL, "AbortTransfer pending, context 0x%x, waiting...",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&ov_)));
        const bool done = ov_.waitFor(kDefaultTimeoutMs);
        KVX_LOG(LOG_USBDETAIL, "AbortTransfer, wait finished, ret %d", done ? 1 : 0);
    }
}

bool OverlappedIO::FinishTransfer(std::uint32_t* length)
{
    *length = 0;
    if (!ov_.pending()) {
        // Nothing pending, or an abort of the endpoint (our own stop) already collected it:
        // an empty block, not a device failure.
        claimed_ = false;
        return true;
    }
    std::size_t n = 0;
    const bool ok = device_->finishOverlapped(endpoint_, ov_, n);
    if (!ov_.pending())
        claimed_ = false;
    *length = static_cast<std::uint32_t>(n);
    return ok;
}

}  // namespace KVX_API
