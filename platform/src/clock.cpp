/*
 * Serves time through one replaceable process-wide clock. Readers load an atomic pointer that
 * starts at the system clock; a manual clock put in its place moves only when told to, under its
 * own mutex.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <thread>

namespace kvx::platform {
namespace {
Clock g_systemClock;
std::atomic<Clock*> g_clock {&g_systemClock};
const std::chrono::steady_clock::time_point g_processStart = std::chrono::steady_clock::now();
}  // namespace

void Clock::sleepFor(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

Clock& currentClock() { return *g_clock.load(std::memory_order_acquire); }

// The pointer is kept without ownership, so the clock must outlive its use here; null brings the
// system clock back.
void setClock(Clock* c) { g_clock.store(c ? c : &g_systemClock, std::memory_order_release); }

std::chrono::nanoseconds processElapsed()
{
    const auto d = currentClock().steadyNow() - g_processStart;
    // A manual clock advanced by a negative amount can read earlier than the process start; that
    // gives zero.
    return std::max(std::chrono::nanoseconds::zero(), std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

ManualClock::ManualClock() : steady_(std::chrono::steady_clock::now()), system_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point ManualClock::steadyNow() const
{
    std::lock_guard l(m_);
    return steady_;
}

std::chrono::system_clock::time_point ManualClock::systemNow() const
{
    std::lock_guard l(m_);
    return system_;
}

// Returns without waiting: a sleep of 5 s adds 5 s to both times.
void ManualClock::sleepFor(std::chrono::nanoseconds d) const { advance(d); }

void ManualClock::advance(std::chrono::nanoseconds d) const
{
    std::lock_guard l(m_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::setSystemTime(std::chrono::system_clock::time_point t)
{
    std::lock_guard l(m_);
    system_ = t;
}

}  // namespace kvx::platform
