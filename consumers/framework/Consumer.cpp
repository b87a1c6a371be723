/*
 * Keeps the state shared by the frame consumers: atomics for status, demand and the descriptor
 * gate, and a ready flag under mutex_. SignalReady sets the flag and WaitReady consumes it; a
 * non-zero status also ends that wait.
 */
#include "consumers/framework/Consumer.hpp"

#include <chrono>

#include "api/frames/DataFrame.hpp"

namespace KVX_API {

Consumer::Consumer(ConsumerContext* context) : context_(context)
{
    if (context_ != nullptr) {
        context_->deliveryMode = ConsumerContext::kLive;
        context_->cancelWait = false;
    }
}

Consumer::~Consumer() = default;

void Consumer::SetStatus(int code)
{
    // Stored before the lock is taken: a waiter tests its predicate under mutex_, so it either
    // sees the code or is already asleep when notified.
    status_.exchange(code);
    if (code != 0) {
        // Waiters give up on a failed consumer rather than sit out their time-out.
        std::lock_guard lock(mutex_);
        readyChanged_.notify_all();
        recordComplete_.notify_all();
    }
}

int Consumer::GetStatus() { return status_.load(); }

void Consumer::SetFrameIdCheck(bool on) { frameIdCheck_ = on; }

bool Consumer::ValidateFrameHeader(const std::uint8_t* frame)
{
    // With the gate off every frame passes, even a null one.
    if (!frameIdCheck_.load())
        return true;
    if (frame == nullptr || context_ == nullptr)
        return false;
    return FooterOf(frame)->frameDescriptor == context_->frameDescriptor.load();
}

void Consumer::SetFramesRequired(int n)
{
    if (n == framesRequired_.load())
        return;
    // A changed demand discards what is buffered; an unchanged one returned above and leaves it
    // alone.
    Reset(true);
    framesRequired_.exchange(n);
}

int Consumer::GetFramesRequired() { return framesRequired_.load(); }

bool Consumer::IsBufferFull() { return bufferFull_.load(); }

void Consumer::ClearReady()
{
    std::lock_guard lock(mutex_);
    ready_ = false;
}

void Consumer::SignalReady()
{
    std::lock_guard lock(mutex_);
    ready_ = true;
    readyChanged_.notify_all();
}

bool Consumer::IsReady()
{
    std::lock_guard lock(mutex_);
    return ready_;
}

bool Consumer::WaitReady(int timeoutMs)
{
    std::unique_lock lock(mutex_);
    if (timeoutMs > 0) {
        readyChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return ready_ || status_.load() != 0; });
    }
    // A wait ended by a failure or the time-out yields false unless the flag was set as well.
    const bool taken = ready_;
    ready_ = false;
    return taken;
}

}  // namespace KVX_API
