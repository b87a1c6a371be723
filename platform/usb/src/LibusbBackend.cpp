// libusb-1.0 back end: enumeration of the instrument identities, the three bulk endpoints
// of interface 0, asynchronous bulk transfers completed on one event thread per process,
// and hotplug removal notices.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kvxusb/Usb.hpp"

namespace kvx::usb {
namespace {

// Declared early because Context stores pointers to it; onHotplug, which calls into it, is defined
// after the class is complete.
class LibusbDevice;

// The process's libusb context, its event thread and the open devices that hotplug
// notices are matched against.
class Context {
public:
    Context()
    {
        // On failure ctx_ stays null and no event thread starts. Callers test get() for null and
        // then report no devices or a failed open.
        if (libusb_init(&ctx_) != 0) {
            ctx_ = nullptr;
            return;
        }
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            for (std::uint16_t vid : {kVendorInstrument, kVendorCypress}) {
                libusb_hotplug_callback_handle h {};
                if (libusb_hotplug_register_callback(ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                                     vid, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                     &Context::onHotplug, this, &h) == LIBUSB_SUCCESS)
                    hotplug_.push_back(h);
            }
        }
        // Transfer callbacks and hotplug notices are delivered from this loop. The 100 ms limit
        // bounds how long it blocks before it looks at stop_ again.
        events_ = std::thread([this] {
            while (!stop_.load()) {
                timeval tv {0, 100000};
                libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            }
        });
    }

    ~Context()
    {
        if (!ctx_)
            return;
        // Order matters: callbacks are deregistered first, then the thread is told to stop, woken
        // and joined, and only then is the context it was using destroyed.
        for (auto h : hotplug_)
            libusb_hotplug_deregister_callback(ctx_, h);
        stop_ = true;
        libusb_interrupt_event_handler(ctx_);
        if (events_.joinable())
            events_.join();
        libusb_exit(ctx_);
    }

    libusb_context* get() const { return ctx_; }

    void track(LibusbDevice* d)
    {
        std::lock_guard lock(m_);
        open_.insert(d);
    }
    void untrack(LibusbDevice* d)
    {
        std::lock_guard lock(m_);
        open_.erase(d);
    }

private:
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event, void* user);

    libusb_context* ctx_ = nullptr;
    std::vector<libusb_hotplug_callback_handle> hotplug_;
    std::thread events_;
    std::atomic<bool> stop_ {false};
    // Guards open_, which is changed by threads opening or closing devices and walked by the
    // hotplug callback.
    std::mutex m_;
    std::set<LibusbDevice*> open_;
};

Context& context()
{
    // Built on first use, so libusb is not initialised until something needs the bus; the language
    // makes concurrent first calls construct it only once.
    static Context c;
    return c;
}

// Maps the return codes of libusb calls to the system error codes endpoints report. Codes without
// a counterpart, such as a pipe error, become kErrorGenFailure.
std::uint32_t systemErrorOf(int libusbStatus)
{
    switch (libusbStatus) {
    case LIBUSB_SUCCESS:
        return kErrorNone;
    case LIBUSB_ERROR_TIMEOUT:
        return kErrorTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
        return kErrorDeviceGone;
    case LIBUSB_ERROR_INTERRUPTED:
        return kErrorOperationAborted;
    default:
        return kErrorGenFailure;
    }
}

// Same mapping for the final status of an asynchronous transfer, which uses a different libusb
// enumeration. Stall, overflow and plain error all end as kErrorGenFailure.
std::uint32_t systemErrorOfTransfer(libusb_transfer_status s)
{
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
        return kErrorNone;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return kErrorTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
        return kErrorOperationAborted;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return kErrorDeviceGone;
    default:
        return kErrorGenFailure;
    }
}

// Devices with an instrument identity, in bus order; the caller frees the list.
std::vector<libusb_device*> instrumentDevices(libusb_device** list, ssize_t n)
{
    // The result borrows the list's pointers without taking references, so it must not be used
    // after the list is freed with unreferencing.
    std::vector<libusb_device*> out;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d {};
        if (libusb_get_device_descriptor(list[i], &d) != 0)
            continue;
        if (isInstrumentIdentity(d.idVendor, d.idProduct))
            out.push_back(list[i]);
    }
    return out;
}

std::wstring readString(libusb_device_handle* h, std::uint8_t index)
{
    if (!h || index == 0)
        return {};
    unsigned char buf[256];
    // Language 0x0409 (US English), which the instrument firmware reports.
    const int n = libusb_get_string_descriptor(h, index, 0x0409, buf, sizeof buf);
    // A string descriptor starts with a length byte and a type byte, so fewer than two bytes, or
    // another type, yields an empty string.
    if (n < 2 || buf[1] != LIBUSB_DT_STRING)
        return {};
    // Trusts neither length alone: the smaller of the bytes received and the length the descriptor
    // claims bounds the loop.
    const int len = std::min<int>(n, buf[0]);
    std::wstring s;
    // Text starts after the two header bytes in little-endian 16-bit units. With len 10 the units
    // begin at 2, 4, 6 and 8; an odd trailing byte is dropped.
    for (int i = 2; i + 1 < len; i += 2) {
        char32_t c = static_cast<char32_t>(buf[i] | (buf[i + 1] << 8));
        // Combine UTF-16 surrogate pairs; lone surrogates become U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < len) {
            char32_t lo = static_cast<char32_t>(buf[i + 2] | (buf[i + 3] << 8));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // For example D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 and 0x10000
                // gives 0x1F600. The extra step of i skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else {
                // i is not advanced here, so the unit after the lone high surrogate is still
                // decoded on its own.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        s.push_back(static_cast<wchar_t>(c));
    }
    return s;
}

class LibusbDevice final : public Device {
public:
    ~LibusbDevice() override { close(); }

    std::uintptr_t deviceHandle() const override { return reinterpret_cast<std::uintptr_t>(handle_); }

    int deviceCount() override
    {
        auto* ctx = context().get();
        if (!ctx)
            return 0;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0)
            return 0;
        // Counted before the list is freed, because the filter reads descriptors through the
        // list's device pointers.
        const int count = static_cast<int>(instrumentDevices(list, n).size());
        libusb_free_device_list(list, 1);
        return count;
    }

    bool open(std::uint8_t index) override
    {
        close();
        auto* ctx = context().get();
        if (!ctx)
            return false;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0)
            return false;
        auto devs = instrumentDevices(list, n);
        bool ok = false;
        // The index is zero-based among instrument devices only, in the order of this fresh
        // listing, so plugging or unplugging a device can shift it. An index past the end fails.
        if (index < devs.size())
            ok = openDevice(devs[index]);
        // The 1 drops the list's device references; an opened device survives because openDevice
        // took its own.
        libusb_free_device_list(list, 1);
        return ok;
    }

    void close() override
    {
        if (!handle_)
            return;
        // Transfers are cancelled and collected while the handle is still open, since they refer
        // to it and to the endpoints released below.
        for (auto* ep : {dataIn(), commandIn(), commandOut()})
            abortEndpoint(ep);
        // Must precede the clearing of device_: untrack waits for a hotplug notice in progress,
        // and afterwards the event thread no longer reads this object through open_.
        context().untrack(this);
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_unref_device(device_);
        handle_ = nullptr;
        device_ = nullptr;
        // Destroys the Endpoint objects, so pointers handed out by dataIn(), commandIn() and
        // commandOut() are invalid from here on.
        eps_.clear();
        vid_ = pid_ = 0;
        serial_.clear();
        product_.clear();
        usb3_ = false;
    }

    void reset() override
    {
        if (handle_)
            libusb_reset_device(handle_);
    }

    bool isOpen() const override { return handle_ != nullptr; }

    bool sendResetRequest() override
    {
        // Host to device, vendor request, device recipient.
        constexpr std::uint8_t kVendorRequestOut = 0x40;
        if (!handle_)
            return false;
        // The request carries no data stage and waits at most 1000 ms. A timeout is not among the
        // errors accepted below, so it counts as failure.
        const int r = libusb_control_transfer(handle_, kVendorRequestOut, 0x80, 0, 0, nullptr, 0, 1000);
        // The device may drop off the bus before it acknowledges.
        return r >= 0 || r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_PIPE || r == LIBUSB_ERROR_IO;
    }

    std::uint16_t vendorId() const override { return vid_; }
    std::uint16_t productId() const override { return pid_; }
    std::wstring serialNumber() const override { return serial_; }
    std::wstring productString() const override { return product_; }
    bool isUsb3Link() const override { return usb3_; }

    Endpoint* dataIn() override { return role(EndpointRole::DataIn); }
    Endpoint* commandIn() override { return role(EndpointRole::CommandIn); }
    Endpoint* commandOut() override { return role(EndpointRole::CommandOut); }

    bool beginOverlapped(Endpoint* ep, std::uint8_t* buffer, std::size_t length, Overlapped& ov) override
    {
        // An Overlapped carries one transfer at a time, so a pending one is refused. The length
        // limit is the largest value that fits the int libusb takes.
        if (!handle_ || !ep || !owns(ep) || ov.pending() || length > 0x7FFFFFFF) {
            if (ep)
                ep->lastError = kErrorGenFailure;
            return false;
        }
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) {
            ep->lastError = kErrorGenFailure;
            return false;
        }
        // Armed and given its handle before submission, because the callback may run on the event
        // thread before libusb_submit_transfer returns.
        ov.arm();
        ov.handle = t;
        // The final 0 means no time-out: the endpoint's timeoutMs does not apply here, and an idle
        // transfer stays pending until data, an error or a cancel ends it.
        libusb_fill_bulk_transfer(t, handle_, ep->address(), buffer, static_cast<int>(length), &onTransfer, &ov, 0);
        {
            std::lock_guard lock(pendingMutex_);
            // Registered before submission so that an abort can find the transfer as soon as it is
            // running.
            pending_.insert({ep, &ov});
        }
        const int r = libusb_submit_transfer(t);
        // No callback follows a failed submission, so the registration, the transfer and the armed
        // state are all undone here.
        if (r != 0) {
            {
                std::lock_guard lock(pendingMutex_);
                pending_.erase({ep, &ov});
            }
            libusb_free_transfer(t);
            ov.handle = nullptr;
            ov.clear();
            ep->lastError = systemErrorOf(r);
            // libusb errors are negative; the status keeps the magnitude, so -4 is stored as 4.
            ep->systemStatus = static_cast<std::uint32_t>(-r);
            return false;
        }
        ep->lastError = kErrorIoPending;
        ep->systemStatus = 0;
        ep->usbStatus = 0;
        return true;
    }

    bool finishOverlapped(Endpoint* ep, Overlapped& ov, std::size_t& length) override
    {
        // With nothing pending, or a transfer still running, the base class answers and the libusb
        // transfer is left alone, because freeing one in flight is not allowed.
        if (!ov.pending() || !ov.waitFor(0))
            return Device::finishOverlapped(ep, ov, length);
        // The producer and an abort from another thread may finish the same transfer; only the
        // one that takes the handle under the lock frees it.
        libusb_transfer* t = nullptr;
        {
            std::lock_guard lock(pendingMutex_);
            pending_.erase({ep, &ov});
            t = static_cast<libusb_transfer*>(std::exchange(ov.handle, nullptr));
        }
        if (t) {
            // The status must be read before the transfer is freed. Success and byte count were
            // already copied into ov by onTransfer, so the base class can still collect them
            // afterwards.
            if (ep)
                ep->lastError = systemErrorOfTransfer(t->status);
            libusb_free_transfer(t);
        }
        return Device::finishOverlapped(ep, ov, length);
    }

    bool transfer(Endpoint* ep, std::uint8_t* buffer, std::size_t& length) override
    {
        if (!handle_ || !ep || !owns(ep) || length > 0x7FFFFFFF) {
            if (ep)
                ep->lastError = kErrorGenFailure;
            length = 0;
            return false;
        }
        // Starts at zero and is reported even on failure, so a transfer that timed out part-way
        // still tells the caller how many bytes moved.
        int actual = 0;
        const int r = libusb_bulk_transfer(handle_, ep->address(), buffer, static_cast<int>(length), &actual,
                                           ep->timeoutMs.load());
        length = static_cast<std::size_t>(std::max(actual, 0));
        ep->lastError = systemErrorOf(r);
        ep->systemStatus = r == 0 ? 0 : static_cast<std::uint32_t>(-r);
        return r == 0;
    }

    void abortEndpoint(Endpoint* ep) override
    {
        if (!ep)
            return;
        // Entries are copied out so that the waiting happens without pendingMutex_, which
        // finishOverlapped takes itself; collecting inside the loop would deadlock and change the
        // set being walked.
        std::vector<Overlapped*> mine;
        {
            // Cancel under the lock: a transfer is freed only after its handle was taken under it.
            std::lock_guard lock(pendingMutex_);
            for (auto& [e, ov] : pending_) {
                if (e != ep)
                    continue;
                mine.push_back(ov);
                // Transfers that already completed need no cancel, but they are still in the list
                // and are collected below.
                if (ov->handle && !ov->waitFor(0))
                    libusb_cancel_transfer(static_cast<libusb_transfer*>(ov->handle));
            }
        }
        // Cancelled transfers complete on the event thread; collect them so buffers are free.
        for (auto* ov : mine) {
            ov->waitFor(4000);
            std::size_t n = 0;
            finishOverlapped(ep, *ov, n);
        }
        // Collecting a cancelled transfer set kErrorOperationAborted; the endpoint is left with no
        // error for its next use.
        ep->lastError = kErrorNone;
    }

    void removed(libusb_device* dev)
    {
        // The exchange lets one notice through per open; openDevice re-arms it. device_ can be
        // read here because it is set before track() and cleared after untrack().
        if (dev == device_ && !removedNotified_.exchange(true))
            notifyRemoved();
    }

private:
    // Runs on the event thread and only records the result. The transfer is freed later by
    // finishOverlapped, which may happen on another thread as soon as complete() publishes, so t
    // is not used after the call.
    static void LIBUSB_CALL onTransfer(libusb_transfer* t)
    {
        auto* ov = static_cast<Overlapped*>(t->user_data);
        ov->complete(t->status == LIBUSB_TRANSFER_COMPLETED, static_cast<std::size_t>(std::max(t->actual_length, 0)));
    }

    // The handle and identity are stored only after the last step that can fail, so a failed
    // attempt leaves isOpen() false. Each early return undoes what was acquired before it.
    bool openDevice(libusb_device* dev)
    {
        libusb_device_handle* h = nullptr;
        if (libusb_open(dev, &h) != 0)
            return false;
        // Lets libusb detach a kernel driver when the interface is claimed and reattach it on
        // release. The result is ignored because the claim below decides whether the device is
        // usable.
        libusb_set_auto_detach_kernel_driver(h, 1);
        if (libusb_claim_interface(h, 0) != 0) {
            libusb_close(h);
            return false;
        }
        libusb_device_descriptor d {};
        libusb_get_device_descriptor(dev, &d);
        if (!findEndpoints(dev)) {
            libusb_release_interface(h, 0);
            libusb_close(h);
            return false;
        }
        handle_ = h;
        // An own reference keeps the pointer valid after open() frees the device list; close()
        // gives it back.
        device_ = libusb_ref_device(dev);
        vid_ = d.idVendor;
        pid_ = d.idProduct;
        serial_ = readString(h, d.iSerialNumber);
        product_ = readString(h, d.iProduct);
        // The speed values are ordered, so faster links than SuperSpeed count as USB 3 too.
        usb3_ = libusb_get_device_speed(dev) >= LIBUSB_SPEED_SUPER;
        removedNotified_ = false;
        // Last step: from here the event thread may call removed(), so device_ and
        // removedNotified_ must already be set.
        context().track(this);
        return true;
    }

    // Command OUT is the first bulk OUT endpoint; command IN the bulk IN endpoint with the
    // same number (else the first bulk IN); data IN the other bulk IN endpoint.
    bool findEndpoints(libusb_device* dev)
    {
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_active_config_descriptor(dev, &cfg) != 0 || !cfg)
            return false;
        std::vector<std::uint8_t> outs, ins;
        if (cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0) {
            const auto& alt = cfg->interface[0].altsetting[0];
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                const auto& e = alt.endpoint[i];
                if ((e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;
                ((e.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? ins : outs).push_back(e.bEndpointAddress);
            }
        }
        // Only endpoint addresses were copied out, so the descriptor can go before the checks, and
        // no return path below has to free it.
        libusb_free_config_descriptor(cfg);
        // The three roles need at least one bulk OUT and two bulk IN endpoints.
        if (outs.empty() || ins.size() < 2)
            return false;
        const std::uint8_t out = outs.front();
        // With OUT 0x01 and INs 0x81 and 0x82, this looks for 0x81, leaving 0x82 for data. With
        // OUT 0x02 and INs 0x81 and 0x83 there is no match, so 0x81 takes commands and 0x83 data.
        auto cmdIn = std::find(ins.begin(), ins.end(), static_cast<std::uint8_t>((out & 0x0F) | LIBUSB_ENDPOINT_IN));
        if (cmdIn == ins.end())
            cmdIn = ins.begin();
        // Copied before the erase, which invalidates the iterator. What remains in front is the
        // data endpoint.
        const std::uint8_t cin = *cmdIn;
        ins.erase(cmdIn);
        eps_.clear();
        eps_.push_back(std::make_unique<Endpoint>(EndpointRole::DataIn, ins.front()));
        eps_.push_back(std::make_unique<Endpoint>(EndpointRole::CommandIn, cin));
        eps_.push_back(std::make_unique<Endpoint>(EndpointRole::CommandOut, out));
        return true;
    }

    // Gives null while no device is open, because eps_ is then empty; abortEndpoint accepts that.
    Endpoint* role(EndpointRole r)
    {
        for (auto& e : eps_)
            if (e->role() == r)
                return e.get();
        return nullptr;
    }
    // Compares by address, so an endpoint that belongs to another Device is refused even if its
    // role and USB address match.
    bool owns(const Endpoint* ep) const
    {
        return std::any_of(eps_.begin(), eps_.end(), [ep](const auto& e) { return e.get() == ep; });
    }

    libusb_device_handle* handle_ = nullptr;
    libusb_device* device_ = nullptr;
    std::vector<std::unique_ptr<Endpoint>> eps_;
    std::uint16_t vid_ = 0, pid_ = 0;
    std::wstring serial_, product_;
    bool usb3_ = false;
    std::atomic<bool> removedNotified_ {false};
    // Guards pending_ and the taking of a transfer's handle, so a cancel cannot meet a transfer
    // that is being freed.
    std::mutex pendingMutex_;
    // Transfers submitted and not yet collected, including completed ones. The pointers are not
    // owned: an Overlapped must stay alive until it is finished or aborted.
    std::set<std::pair<Endpoint*, Overlapped*>> pending_;
};

int LIBUSB_CALL Context::onHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event, void* user)
{
    auto* self = static_cast<Context*>(user);
    std::lock_guard lock(self->m_);
    // m_ is held for the whole walk, so a close() on another thread waits in untrack() until the
    // notice is through. Each open device compares dev with its own pointer.
    for (auto* d : self->open_)
        d->removed(dev);
    return 0;  // stay registered
}

class LibusbBootloaders final : public BootloaderEnumerator {
public:
    int numBootLoadersRunning() override
    {
        auto* ctx = context().get();
        if (!ctx)
            return 0;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0)
            return 0;
        int count = 0;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d {};
            // Both ids must match: other products of the same vendor, such as kProductFx3Stream,
            // are not counted. Unreadable descriptors are skipped.
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVendorCypress &&
                d.idProduct == kProductFx3Bootloader)
                ++count;
        }
        libusb_free_device_list(list, 1);
        return count;
    }
    bool isBootloaderPresent() override { return numBootLoadersRunning() > 0; }
    // Firmware download is done by the vendor's tools; the library never needs it.
    bool downloadFirmware(const std::filesystem::path&, int) override { return false; }
};

class LibusbBackend final : public Backend {
public:
    const char* name() const override { return "libusb"; }
    // The new device is closed and does not touch libusb yet; the shared context comes up with the
    // first count or open.
    std::unique_ptr<Device> createDevice() override { return std::make_unique<LibusbDevice>(); }
    std::unique_ptr<BootloaderEnumerator> createBootloaderEnumerator() override
    {
        return std::make_unique<LibusbBootloaders>();
    }
};

}  // namespace

std::shared_ptr<Backend> libusbBackend()
{
    // Repeated calls share this one object, which holds no state; the devices it creates meet in
    // context() instead.
    static auto b = std::make_shared<LibusbBackend>();
    return b;
}

}  // namespace kvx::usb
