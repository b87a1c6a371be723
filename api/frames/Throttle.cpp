#include "api/frames/Throttle.hpp"

#include <chrono>

#include "platform/clock.hpp"

namespace KVX_API {

namespace {

std::int64_t nowNs(const kvx::platform::Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steadyNow().time_since_epoch()).count();
}

// Nanoseconds of recorded ticks at 112 MHz (125 / 14 ns a tick), exact over any replay.
std::int64_t ticksToNs(std::uint64_t ticks)
{
    return static_cast<std::int64_t>(ticks / 14 * 125 + ticks % 14 * 125 / 14);
}

constexpr std::uint64_t kFrameTicks = kFrameSamples;
constexpr std::int64_t kFrameNs = static_cast<std::int64_t>(kFrameSamples * 125 / 14);
constexpr std::int64_t kQueueNs = static_cast<std::int64_t>(kQueuedFrames) * kFrameNs;

}  // namespace

std::uint64_t SubMillisecondTimedThrottle::StepTo(std::uint64_t stamp) const
{
    const std::uint64_t step = stamp - lastStamp_;
    return stamp > lastStamp_ && step <= kQueuedFrames * kFrameTicks ? step : kFrameTicks;
}

std::uint64_t SubMillisecondTimedThrottle::Wait(IFrame& block)
{
    const std::uint32_t n = block.FrameCount();
    if (n == 0)
        return 0;
    auto& clock = kvx::platform::currentClock();
    std::int64_t now = nowNs(clock);
    const std::uint64_t first = FooterOf(block.Frame(0))->timeStamp;
    if (!started_) {
        started_ = true;
        origin_ = now;
        recorded_ = 0;
    } else {
        recorded_ += StepTo(first);
    }
    lastStamp_ = first;
    const std::int64_t due = origin_ + ticksToNs(recorded_);
    // The system's high-resolution sleep is precise to tens of microseconds, well inside
    // one block; it spares a core the busy loop.
    while (now < due) {
        clock.sleepFor(std::chrono::nanoseconds(due - now));
        now = nowNs(clock);
    }
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint64_t stamp = FooterOf(block.Frame(i))->timeStamp;
        recorded_ += StepTo(stamp);
        lastStamp_ = stamp;
    }
    const std::int64_t late = now - due;
    if (late <= kQueueNs)
        return 0;
    // Lost: the frames after this block that were due by now.
    started_ = false;
    return static_cast<std::uint64_t>(late / kFrameNs) - n + 1;
}

}  // namespace KVX_API
