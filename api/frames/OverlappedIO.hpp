#pragma once
// One overlapped bulk-IN transfer of the data endpoint, with its own buffer, and the
// block of 16 frames that such a transfer fills.
#include <cstdint>
#include <memory>

#include "api/frames/IFrame.hpp"
#include "kvxusb/Usb.hpp"

namespace KVX_API {

class OverlappedIO {
public:
    static constexpr unsigned kDefaultTimeoutMs = 4000;

    OverlappedIO(kvx::usb::Device* device, kvx::usb::Endpoint* endpoint, std::uint32_t length);
    virtual ~OverlappedIO();
    OverlappedIO(const OverlappedIO&) = delete;
    OverlappedIO& operator=(const OverlappedIO&) = delete;

    // Starts a read of the whole buffer; false when one is pending or it could not start.
    bool BeginTransfer();
    // The system's error of the last start that failed (the recovery after it clears the
    // endpoint's own).
    std::uint32_t BeginError() const { return beginError_; }
    // Cancels a pending transfer (the device layer cancels the endpoint's transfers).
    void AbortTransfer();
    // Waits up to the time-out in slices; `keepWaiting` is asked between slices and may end
    // the wait early. True when the transfer completed (or none is pending).
    template <class KeepWaiting> bool WaitForTransfer(KeepWaiting keepWaiting);
    bool WaitForTransfer()
    {
        return WaitForTransfer([] { return true; });
    }
    // Collects the result and byte count of a completed transfer; with none pending,
    // length 0 and true.
    bool FinishTransfer(std::uint32_t* length);
    // Drops our claim on a transfer without touching the device.
    void ForgetTransfer() { claimed_ = false; }
    double Unused() const { return 0.0; }

    bool TransferPending() const { return ov_.pending(); }
    std::uint8_t* Buffer() { return buffer_.get(); }
    std::uint32_t Length() const { return length_; }
    void SetTimeout(unsigned totalMs, unsigned sliceMs);

protected:
    kvx::usb::Device* device_;
    kvx::usb::Endpoint* endpoint_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint32_t length_;
    kvx::usb::Overlapped ov_;
    bool claimed_ = false;  // we started the transfer and have not collected it
    std::uint32_t beginError_ = 0;
    unsigned timeoutMs_ = kDefaultTimeoutMs;
    unsigned sliceMs_ = 50;
};

template <class KeepWaiting> bool OverlappedIO::WaitForTransfer(KeepWaiting keepWaiting)
{
    if (!ov_.pending())
        return true;
    // Slices keep a stop or a device loss from waiting out the full time-out.
    const unsigned slices = sliceMs_ == 0 ? 1 : (timeoutMs_ + sliceMs_ - 1) / sliceMs_;
    for (unsigned i = 0; i < slices; ++i) {
        if (device_->waitOverlapped(endpoint_, ov_, sliceMs_ == 0 ? timeoutMs_ : sliceMs_))
            return true;
        if (!keepWaiting())
            return false;
    }
    return false;
}

// A transfer buffer of 16 frames.
class USBFrame : public IFrame, public OverlappedIO {
public:
    USBFrame(kvx::usb::Device* device, kvx::usb::Endpoint* endpoint)
        : IFrame(static_cast<std::uint32_t>(kFramesPerTransfer), static_cast<std::uint32_t>(kFrameBytes)),
          OverlappedIO(device, endpoint, static_cast<std::uint32_t>(kTransferBytes))
    {}
    std::uint8_t* Data() override { return Buffer(); }
};

}  // namespace KVX_API
