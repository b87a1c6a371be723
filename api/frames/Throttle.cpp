#include "api/frames/Throttle.hpp"

#include <chrono>
#include <cmath>

#include "platform/clock.hpp"

namespace KVX_API {

namespace {
std::int64_t nowTicks()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               kvx::platform::currentClock().steadyNow().time_since_epoch())
        .count();
}
}  // namespace

SubMillisecondTimedThrottle::SubMillisecondTimedThrottle(double periodSeconds)
    : ticksPerPeriod_(periodSeconds > 0 ? static_cast<std::int64_t>(std::floor(1e9 * periodSeconds)) : 0)
{}

bool SubMillisecondTimedThrottle::Wait()
{
    if (ticksPerPeriod_ < 1)
        return true;
    auto& clock = kvx::platform::currentClock();
    std::int64_t now = nowTicks();
    // The high-resolution sleep of the system is precise to tens of microseconds, well
    // inside one period; it spares a core the busy loop.
    while (now - lastRelease_ < ticksPerPeriod_) {
        clock.sleepFor(std::chrono::nanoseconds(ticksPerPeriod_ - (now - lastRelease_)));
        now = nowTicks();
    }
    // Releases stay on the period grid while we keep up, so sleep overshoot does not add
    // up into a slower rate; after a stall the grid restarts from now.
    const std::int64_t next = lastRelease_ + ticksPerPeriod_;
    lastRelease_ = (lastRelease_ != 0 && now - next < ticksPerPeriod_) ? next : now;
    return true;
}

}  // namespace KVX_API
