#pragma once
// Our USB device layer: one instrument device (open by index, identity, three bulk
// endpoints, a vendor reset request, synchronous and overlapped transfers, removal notice)
// and the FX3 bootloader enumerator, behind a back end that can be replaced at run time.
// The default back end is libusb-1.0; tests install an emulated instrument instead.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kvx::usb {

// USB identities of the instrument and of the FX3 bootloader.
inline constexpr std::uint16_t kVendorInstrument = 0xF7A1;
inline constexpr std::uint16_t kProductFamily300 = 0xA306;
inline constexpr std::uint16_t kProductFamily500 = 0xA500;
inline constexpr std::uint16_t kVendorCypress = 0x04B4;
inline constexpr std::uint16_t kProductFx3Stream = 0x00F1;
inline constexpr std::uint16_t kProductFx3Bootloader = 0x00F3;

// True for the identities the instrument driver interface exposes.
bool isInstrumentIdentity(std::uint16_t vid, std::uint16_t pid);

// System error codes an endpoint reports.
inline constexpr std::uint32_t kErrorNone = 0;
inline constexpr std::uint32_t kErrorIoPending = 997;  // overlapped transfer still running
inline constexpr std::uint32_t kErrorGenFailure = 31;  // transfer failed
inline constexpr std::uint32_t kErrorTimeout = 121;  // synchronous transfer timed out
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorDeviceGone = 1167;  // device not connected

// Time-out of synchronous transfers until a caller sets another.
inline constexpr unsigned kDefaultTimeoutMs = 5000;

enum class EndpointRole : std::uint8_t { DataIn, CommandIn, CommandOut };

// One bulk endpoint of the open device. Owned by the device; callers hold pointers.
class Endpoint {
public:
    Endpoint(EndpointRole role, std::uint8_t address) : role_(role), address_(address) {}
    EndpointRole role() const { return role_; }
    std::uint8_t address() const { return address_; }

    std::atomic<unsigned> timeoutMs {kDefaultTimeoutMs};
    std::atomic<std::uint32_t> lastError {kErrorNone};
    std::atomic<std::uint32_t> usbStatus {0};
    std::atomic<std::uint32_t> systemStatus {0};

private:
    EndpointRole role_;
    std::uint8_t address_;
};

// Completion record of one overlapped transfer (the event and the result).
class Overlapped {
public:
    Overlapped() = default;
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    // Back ends: arm before submitting, complete from the completion path.
    void arm();
    void complete(bool ok, std::size_t actual);

    bool pending() const;
    // Waits until completed or `ms` passed; true when completed.
    bool waitFor(unsigned ms);
    bool ok() const;
    std::size_t actual() const;
    // Forgets the result (after finish or when the caller gives up).
    void clear();

    // Back-end data of the running transfer.
    void* handle = nullptr;

private:
    // The state is atomic so that a poll (pending(), waitFor(0)) never takes the mutex: a
    // thread polling in a loop would otherwise hold off the completion it waits for. The
    // mutex only orders completion with a sleeping waiter.
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> pending_ {false};
    std::atomic<bool> done_ {false};
    std::atomic<bool> ok_ {false};
    std::atomic<std::size_t> actual_ {0};
};

// One device of the instrument driver interface. At most one is open at a time.
class Device {
public:
    virtual ~Device() = default;

    // Opaque identity of the open device (0 when none), compared with removal notices.
    virtual std::uintptr_t deviceHandle() const = 0;
    // Number of devices with an instrument identity present now.
    virtual int deviceCount() = 0;
    // Opens device `index` (closing another open one first).
    virtual bool open(std::uint8_t index) = 0;
    virtual void close() = 0;
    // Port reset of the open device, used before a second open attempt.
    virtual void reset() = 0;
    virtual bool isOpen() const = 0;
    // Vendor request 0x80 to the device (host to device, no data): the firmware reboots.
    virtual bool sendResetRequest() = 0;

    virtual std::uint16_t vendorId() const = 0;
    virtual std::uint16_t productId() const = 0;
    virtual std::wstring serialNumber() const = 0;
    virtual std::wstring productString() const = 0;
    virtual bool isUsb3Link() const = 0;

    // The endpoints of the open device, null when no device is open.
    virtual Endpoint* dataIn() = 0;
    virtual Endpoint* commandIn() = 0;
    virtual Endpoint* commandOut() = 0;

    // Starts a transfer of `length` bytes; false when it could not be started (the
    // endpoint's status values tell why). The buffer must outlive the transfer.
    virtual bool beginOverlapped(Endpoint* ep, std::uint8_t* buffer, std::size_t length, Overlapped& ov) = 0;
    // True when nothing is pending on `ov` or it completes within `ms`.
    virtual bool waitOverlapped(Endpoint* ep, Overlapped& ov, unsigned ms);
    // Collects a completed transfer: its success and byte count; forgets it.
    virtual bool finishOverlapped(Endpoint* ep, Overlapped& ov, std::size_t& length);
    // Synchronous transfer with the endpoint's time-out; `length` in: requested, out: moved.
    virtual bool transfer(Endpoint* ep, std::uint8_t* buffer, std::size_t& length) = 0;
    // Cancels every pending transfer of the endpoint and waits until they completed.
    virtual void abortEndpoint(Endpoint* ep) = 0;

    void setEndpointTimeout(Endpoint* ep, unsigned ms)
    {
        if (ep)
            ep->timeoutMs = ms;
    }
    unsigned endpointTimeout(const Endpoint* ep) const { return ep ? ep->timeoutMs.load() : 0; }
    std::uint32_t usbStatus(const Endpoint* ep) const { return ep ? ep->usbStatus.load() : 0; }
    std::uint32_t systemStatus(const Endpoint* ep) const { return ep ? ep->systemStatus.load() : 0; }
    std::uint32_t lastEndpointError(const Endpoint* ep) const { return ep ? ep->lastError.load() : 0; }

    // Called (from any thread) once when the open device is removed.
    void setRemovalHandler(std::function<void()> handler);

protected:
    void notifyRemoved();

private:
    std::mutex handlerMutex_;
    std::function<void()> removalHandler_;
};

// FX3 bootloaders on the bus (vendor 0x04B4, product 0x00F3).
class BootloaderEnumerator {
public:
    virtual ~BootloaderEnumerator() = default;
    virtual int numBootLoadersRunning() = 0;
    virtual bool isBootloaderPresent() = 0;
    // Loads a firmware image into a bootloader; `medium` selects RAM (0) or flash.
    virtual bool downloadFirmware(const std::filesystem::path& image, int medium) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual std::unique_ptr<Device> createDevice() = 0;
    virtual std::unique_ptr<BootloaderEnumerator> createBootloaderEnumerator() = 0;
};

// The back end in force (libusb unless another was installed).
std::shared_ptr<Backend> currentBackend();
// Installs `backend` for devices created from now on; nullptr restores libusb. Returns
// the previous one.
std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend);
// The libusb-1.0 back end (one per process).
std::shared_ptr<Backend> libusbBackend();

// Installs a back end for the guard's lifetime.
class ScopedBackend {
public:
    explicit ScopedBackend(std::shared_ptr<Backend> b) : previous_(installBackend(std::move(b))) {}
    ~ScopedBackend() { installBackend(previous_); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    std::shared_ptr<Backend> previous_;
};

}  // namespace kvx::usb
