#pragma once
// Real time, except that a sleep through the clock passes at once and moves the clock on by
// its length (both clocks, for every thread). Waits that only let time pass, such as a
// synthesizer's lock settling or the next whole second at a connection, then cost nothing,
// while what is measured against the clock still sees all of that time go by.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace kvx::test {

class SkipClock : public kvx::platform::Clock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return std::chrono::steady_clock::now() + skipped();
    }
    std::chrono::system_clock::time_point systemNow() const override
    {
        return std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(skipped());
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        if (d > std::chrono::nanoseconds::zero())
            skipped_ += d.count();
    }

private:
    std::chrono::nanoseconds skipped() const { return std::chrono::nanoseconds(skipped_.load()); }
    mutable std::atomic<std::int64_t> skipped_ {0};
};

}  // namespace kvx::test
