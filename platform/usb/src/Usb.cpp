#include "kvxusb/Usb.hpp"

#include <chrono>

namespace kvx::usb {

bool isInstrumentIdentity(std::uint16_t vid, std::uint16_t pid)
{
    if (vid == kVendorInstrument)
        return pid == kProductFamily300 || pid == kProductFamily500;
    return vid == kVendorCypress && pid == kProductFx3Stream;
}

void Overlapped::arm()
{
    std::lock_guard lock(m_);
    pending_ = true;
    done_ = false;
    ok_ = false;
    actual_ = 0;
}

void Overlapped::complete(bool ok, std::size_t actual)
{
    {
        std::lock_guard lock(m_);
        done_ = true;
        ok_ = ok;
        actual_ = actual;
    }
    cv_.notify_all();
}

bool Overlapped::pending() const
{
    std::lock_guard lock(m_);
    return pending_;
}

bool Overlapped::waitFor(unsigned ms)
{
    std::unique_lock lock(m_);
    // No timed wait for a poll: one costs the timer's slack (tens of microseconds) even when
    // it is already over, and the emulated bus polls every transfer in flight.
    if (ms == 0 || done_)
        return done_;
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
}

bool Overlapped::ok() const
{
    std::lock_guard lock(m_);
    return ok_;
}

std::size_t Overlapped::actual() const
{
    std::lock_guard lock(m_);
    return actual_;
}

void Overlapped::clear()
{
    std::lock_guard lock(m_);
    pending_ = false;
    done_ = false;
    ok_ = false;
    actual_ = 0;
}

bool Device::waitOverlapped(Endpoint*, Overlapped& ov, unsigned ms)
{
    if (!ov.pending())
        return true;
    return ov.waitFor(ms);
}

bool Device::finishOverlapped(Endpoint* ep, Overlapped& ov, std::size_t& length)
{
    if (!ov.pending()) {
        length = 0;
        return false;
    }
    // A transfer that has not completed yet cannot be collected.
    if (!ov.waitFor(0)) {
        length = 0;
        if (ep)
            ep->lastError = kErrorIoPending;
        return false;
    }
    const bool ok = ov.ok();
    length = ov.actual();
    ov.clear();
    return ok;
}

void Device::setRemovalHandler(std::function<void()> handler)
{
    std::lock_guard lock(handlerMutex_);
    removalHandler_ = std::move(handler);
}

void Device::notifyRemoved()
{
    std::function<void()> h;
    {
        std::lock_guard lock(handlerMutex_);
        h = removalHandler_;
    }
    if (h)
        h();
}

namespace {

std::mutex& backendMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<Backend>& installed()
{
    static std::shared_ptr<Backend> b;
    return b;
}

}  // namespace

std::shared_ptr<Backend> currentBackend()
{
    {
        std::lock_guard lock(backendMutex());
        if (installed())
            return installed();
    }
    return libusbBackend();
}

std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend)
{
    std::lock_guard lock(backendMutex());
    auto previous = std::move(installed());
    installed() = std::move(backend);
    return previous;
}

}  // namespace kvx::usb
