/*
 * Keeps status, ready flag and frame settings under one mutex and wakes waiters through a
 * condition variable, while refusing or discarding frame data. The IQ variant adds fixed answers
 * for records and a real power calculation on samples handed to it.
 */
#include "api/connection/InactiveConsumer.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

#include "numa/Vec.hpp"

namespace KVX_API {

void InactiveConsumer::SetStatus(int code)
{
    {
        std::lock_guard lock(m_);
        status_ = code;
    }
    // Notifying after the lock is released spares a woken waiter from blocking on the mutex at
    // once. Status 0 also wakes waiters, but they go on waiting unless ready is set.
    cv_.notify_all();
}

int InactiveConsumer::GetStatus()
{
    std::lock_guard lock(m_);
    return status_;
}

void InactiveConsumer::SetFrameIdCheck(bool on)
{
    std::lock_guard lock(m_);
    frameIdCheck_ = on;
}

bool InactiveConsumer::FrameIdCheck()
{
    std::lock_guard lock(m_);
    return frameIdCheck_;
}

bool InactiveConsumer::ValidateFrameHeader(const std::uint8_t*) { return false; }

void InactiveConsumer::SetFramesRequired(int n)
{
    std::lock_guard lock(m_);
    framesRequired_ = n;
}

int InactiveConsumer::GetFramesRequired()
{
    std::lock_guard lock(m_);
    return framesRequired_;
}

void InactiveConsumer::CopyFrame(const std::uint8_t*) {}

// The frame count and the frame id check survive a reset, and waiters are not woken.
void InactiveConsumer::Reset(bool)
{
    std::lock_guard lock(m_);
    status_ = 0;
    ready_ = false;
}

void InactiveConsumer::ClearReady()
{
    std::lock_guard lock(m_);
    ready_ = false;
}

void InactiveConsumer::SignalReady()
{
    {
        std::lock_guard lock(m_);
        ready_ = true;
    }
    cv_.notify_all();
}

bool InactiveConsumer::IsReady()
{
    std::lock_guard lock(m_);
    return ready_;
}

bool InactiveConsumer::WaitReady(int timeoutMs)
{
    std::unique_lock lock(m_);
    // A negative time-out counts as 0 and tests the condition once. The result is false for a
    // time-out and for a status change alike; GetStatus tells them apart. Ready is not consumed
    // here.
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                 [this] { return ready_ || status_ != 0; });
    return ready_;
}

Status IdleIQConsumer::GetAcqInfo(IQHeader* out)
{
    if (out == nullptr)
        return errorParameter;
    std::memset(out, 0, sizeof *out);
    return 0;
}

Status IdleIQConsumer::GetPowerdBm(double* out, const Numa::VecReal32& samples)
{
    if (out == nullptr || samples.size() == 0)
        return errorParameter;
    // The mean is removed first, so a constant offset adds no power. Samples +1 and -1 give a mean
    // square of 1, divided by 50 this is 0.02 W, or about 13 dBm. Equal samples give 0 W, and -300
    // then avoids the logarithm of zero.
    double mean = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        mean += samples[i];
    mean /= static_cast<double>(samples.size());
    double sq = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        sq += (samples[i] - mean) * (samples[i] - mean);
    const double watts = sq / static_cast<double>(samples.size()) / 50.0;
    *out = watts > 0.0 ? 10.0 * std::log10(watts * 1000.0) : -300.0;
    return 0;
}

Status IdleIQConsumer::GetADCData(Numa::VecReal32&, int, float, std::uint64_t*)
{
    return errorDataNotReady;  // no record is ever completed
}

}  // namespace KVX_API
