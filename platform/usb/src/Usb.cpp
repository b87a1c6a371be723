/*
 * Tracks one asynchronous USB transfer between the thread that completes it and the one that
 * waits, and holds the process-wide choice of backend. A transfer is armed, completed with a
 * result, waited for, then collected by finishOverlapped, which resets it for the next arm(). The
 * removal handler and the installed backend are each swapped under a mutex of their own.
 */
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
    done_ = false;
    ok_ = false;
    actual_ = 0;
    // Set last, so a thread that sees pending_ turn true finds the old result already wiped.
    pending_ = true;
}

void Overlapped::complete(bool ok, std::size_t actual)
{
    {
        // Without the lock, done_ could change between a waiter's check and its sleep, and the
        // wake-up would be lost.
        std::lock_guard lock(m_);
        ok_ = ok;
        actual_ = actual;
        // Last: a poll that sees done_ sees the result too.
        done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

bool Overlapped::pending() const { return pending_.load(std::memory_order_acquire); }

bool Overlapped::waitFor(unsigned ms)
{
    // A poll answers from the flag alone: no timed wait (one costs the timer's slack even
    // when over) and no lock (a polling loop would hold off the completing thread).
    if (ms == 0 || done_.load(std::memory_order_acquire))
        return done_.load(std::memory_order_acquire);
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_.load(std::memory_order_acquire); });
}

bool Overlapped::ok() const { return ok_.load(std::memory_order_acquire); }

std::size_t Overlapped::actual() const { return actual_.load(std::memory_order_acquire); }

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
    // An unarmed transfer counts as over; finishOverlapped then returns false with length 0.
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
    // Comes after both reads, since clear() zeroes the result.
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
        // Copied so that the handler runs without the lock and may itself call setRemovalHandler.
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
    // A null backend makes currentBackend() fall back to libusbBackend().
    installed() = std::move(backend);
    return previous;
}

}  // namespace kvx::usb
